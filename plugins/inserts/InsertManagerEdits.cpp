// Changes to existing inserts: slots, transfers, bypass, deletion, automation
// enables, key inputs and parameters; and the list of plug-ins on offer.
#include "plugins/inserts/InsertManager.h"

#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/PluginCache.h"
#include "audioengine/plugins/external/ExternalPlugin.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "plugins/builtin/TarnvellePlugin.h"
#include "plugins/builtin/UnavailableInsertPlugin.h"
#include "plugins/inserts/AvailablePluginList.h"
#include "plugins/inserts/ExternalParameterGestureRelay.h"
#include "plugins/inserts/HostedParameterText.h"
#include "plugins/inserts/KeyInput.h"
#include "plugins/inserts/ParameterSchema.h"
#include "plugins/inserts/PluginCatalog.h"
#include "plugins/scan/KnownListRules.h"
#include "plugins/scan/PluginScanner.h"
#include "plugins/scan/SearchFolders.h"

#include <cmath>

namespace
{
// Key in the plug-in's own state for the automation enables. setAutomationEnabledParams writes one
// JSON string here, and removes the property when the request carries no array.
const juce::Identifier automationEnabledProp { "tvAutomationEnabledParams" };

juce::String slotErrorText()
{
    return "Insert slot must be between 0 and " + juce::String(InsertHost::highestSlot) + ".";
}

// Names the page may set on a plug-in's state: never the engine's own
// properties nor the program's ("tv..."), whatever the request says.
bool isWritableStateName(const juce::String& name)
{
    static const juce::StringArray reserved { "type", "id", "enabled", "sidechainSourceID", "state", "uniqueId", "uid", "filename",
                                              "name", "manufacturer", "programNum", "windowX", "windowY", "windowLocked",
                                              "presetName", "presetMetadata" };
    // Three tests run in turn: reserved or prefixed names, then the first character, then the full
    // character set. "gain_2" passes; "9gain" fails on its first character, "gain-2" on the
    // hyphen, and "tvAnything" or "TVmode" on the prefix, which ignores case. setInsertParameter
    // asks this only for names a built-in plug-in has not declared as text.
    if (name.isEmpty() || reserved.contains(name) || name.startsWithIgnoreCase("tv") || name.startsWithIgnoreCase("tarnvelle"))
        return false;
    if (! (juce::CharacterFunctions::isLetter(name[0]) || name[0] == '_'))
        return false;
    return name.containsOnly("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_");
}

// The insert's JSON lists the first 128 parameters; the one just set is
// always there, with the value the plug-in took.
juce::var withParameterValue(juce::var insert, const juce::String& paramId, float value)
{
    // An answer that is not an object, such as the void returned for a plug-in without an owner
    // track, passes through unchanged.
    if (auto* object = insert.getDynamicObject())
    {
        auto* parameters = object->getProperty("parameters").getDynamicObject();
        if (parameters == nullptr)
        {
            // The new object is handed to the insert's JSON first and then fetched again, so the
            // raw pointer refers to an object the JSON already owns.
            object->setProperty("parameters", juce::var(new juce::DynamicObject()));
            parameters = object->getProperty("parameters").getDynamicObject();
        }
        parameters->setProperty(paramId, (double) value);
    }
    return insert;
}
} // namespace

//==============================================================================
juce::var InsertManager::moveInsert(const juce::String& insertId, int newSlot, juce::String& error)
{
    // Moves an insert within its own track in two stages: the stored slot numbers are shifted,
    // then the plug-in's child tree is moved so that list order agrees with them. A void result
    // with no error text means the insert or its track was not found; a refusal fills in the
    // error.
    auto* plugin = findPluginById(insertId);
    auto* track = plugin != nullptr ? plugin->getOwnerTrack() : nullptr;
    if (track == nullptr)
        return {};
    if (newSlot < 0 || newSlot > InsertHost::highestSlot)
    {
        error = slotErrorText();
        return {};
    }
    const int current = InsertHost::storedSlot(*plugin);
    // The shift below needs a valid starting slot and a plug-in that sits directly in this track's
    // list, so anything else is refused before a property changes.
    if (current < 0 || current > InsertHost::highestSlot || ! track->getPluginList().contains(plugin) || ! InsertHost::isInsertPlugin(*plugin))
    {
        error = "The insert could not be moved to the requested slot.";
        return {};
    }
    if (newSlot == current)
        return serializeInsert(*plugin, *track);
    // The index is taken before any slot is rewritten, so this refusal also leaves the track
    // untouched.
    auto parent = plugin->state.getParent();
    const int currentIndex = parent.indexOf(plugin->state);
    if (currentIndex < 0)
    {
        error = "The insert could not be moved to the requested slot.";
        return {};
    }

    // Inserts between the old and new slot close the gap by one step; those outside that span keep
    // their slots. Moving slot 1 to 3 turns 2 into 1 and 3 into 2; moving 3 to 1 turns 1 into 2
    // and 2 into 3. Only properties change here, so currentIndex stays valid.
    for (auto* other : track->getAllPlugins())
    {
        if (other == plugin || ! InsertHost::isInsertPlugin(*other))
            continue;
        const int s = InsertHost::storedSlot(*other);
        if (current < newSlot && s > current && s <= newSlot)
            other->state.setProperty(InsertHost::slotIndexProp, s - 1, nullptr);
        else if (newSlot < current && s >= newSlot && s < current)
            other->state.setProperty(InsertHost::slotIndexProp, s + 1, nullptr);
    }
    plugin->state.setProperty(InsertHost::slotIndexProp, newSlot, nullptr);

    // This comes after the slots are rewritten, since the position is worked out from the new
    // numbering. The answer is an index into the plug-in list, while moveChild needs an index
    // among the parent's children, which can include other kinds of child; hence the translation
    // through the state of the plug-in found there.
    const int position = InsertHost::densePositionForSlot(*track, newSlot, plugin);
    auto& list = track->getPluginList();
    int targetIndex = position < list.size() ? parent.indexOf(list[position]->state) : parent.getNumChildren();
    if (targetIndex < 0)
        targetIndex = parent.getNumChildren();
    // moveChild takes the index the child has once it has left its old place. With children A, B,
    // C, D, putting A before D gives a target of 3, which becomes 2 and yields B, C, A, D.
    if (currentIndex < targetIndex)
        --targetIndex;
    // When only slot numbers changed and the child order already fits, playback is not restarted.
    if (targetIndex != currentIndex)
    {
        parent.moveChild(currentIndex, juce::jmin(targetIndex, parent.getNumChildren() - 1), nullptr);
        track->edit.restartPlayback();
    }
    return serializeInsert(*plugin, *track);
}

juce::var InsertManager::transferInsert(const juce::String& insertId, const juce::String& trackId, int newSlot, juce::String& error)
{
    // Moves an insert to another track by building a second plug-in from its state, placing that,
    // and only then removing the first. The insert id is carried over, so callers keep using the
    // same one. Errors follow moveInsert: void without text means something was not found.
    auto* plugin = findPluginById(insertId);
    auto* edit = engineManager.getEdit();
    if (plugin == nullptr || edit == nullptr)
        return {};
    // The master track is not looked up by findTrackById but taken from the edit, so its id has to
    // be recognised first.
    audioengine::Track* destination = EngineManager::isMasterTrackId(trackId) ? static_cast<audioengine::Track*>(edit->getMasterTrack())
                                                                               : engineManager.findTrackById(trackId);
    if (destination == nullptr)
        return {};
    // A move within one track must shift the neighbours' slots and needs no new plug-in, so it
    // goes to moveInsert. This also keeps the maximum check below from refusing a move inside a
    // full track.
    if (destination == plugin->getOwnerTrack())
        return moveInsert(insertId, newSlot, error);
    if (newSlot < 0 || newSlot > InsertHost::highestSlot)
    {
        error = slotErrorText();
        return {};
    }
    if (countTrackInserts(*destination) >= InsertHost::maxInserts)
    {
        error = "Destination track already has the maximum of " + juce::String(InsertHost::maxInserts) + " inserts.";
        return {};
    }

    // The new plug-in is made and placed before the old one goes, so that a
    // failure leaves the insert where it was with everything it holds.
    plugin->flushPluginStateToValueTree();
    // The flush has to come first: it writes the running plug-in's current state into the tree,
    // and the copy would otherwise hold older settings. The copy also preserves the enabled flag,
    // read back after the original has been switched off.
    auto copiedState = plugin->state.createCopy();
    audioengine::Plugin::Ptr made;
    if (auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin))
    {
        auto saved = std::optional<juce::ValueTree>(copiedState);
        auto outcome = loadFirstCopy(*destination, external->getPluginDescription(), saved);
        if (outcome.plugin != nullptr)
        {
            // The loaded copy's identity with everything else the insert carried.
            auto state = outcome.plugin->state;
            for (int i = 0; i < copiedState.getNumProperties(); ++i)
            {
                const auto name = copiedState.getPropertyName(i);
                // Properties the loaded copy already has win, so its own engine id survives; only
                // missing ones are filled in from the old insert.
                if (! state.hasProperty(name))
                    state.setProperty(name, copiedState.getProperty(name), nullptr);
            }
            made = outcome.plugin;
        }
    }
    else
    {
        // Without its old id the copied state gets a fresh one from the engine, so the new plug-in
        // does not share an id with the original, which is still in the edit at this point.
        copiedState.removeProperty("id", nullptr);
        made = edit->getPluginCache().createNewPlugin(copiedState);
    }
    if (made == nullptr)
    {
        error = "The insert could not be moved to the requested track.";
        return {};
    }
    made->state.setProperty(InsertHost::appInsertIdProp, insertId, nullptr);

    // No plug-in is left out of the count here, unlike in moveInsert, because the new one is not
    // yet in the destination's list.
    const int position = InsertHost::densePositionForSlot(*destination, newSlot, nullptr);
    if (destination->getPluginList().insertPlugin(made, position) == nullptr)
    {
        error = "The insert could not be moved to the requested track.";
        return {};
    }
    made->state.setProperty(InsertHost::slotIndexProp, newSlot, nullptr);
    // A bypassed insert arrives bypassed; a state without the property counts as enabled.
    made->setEnabled(copiedState.getProperty("enabled", true));

    // The editor window and the gesture relay are found by insert id and belong to the old
    // plug-in, so both go before it is removed.
    closeEditorWindow(insertId);
    gestureRelays.erase(insertId);
    plugin->setEnabled(false);
    plugin->removeFromParent();

    juce::var keyDescription;
    // The side-chain source travelled with the state as an engine track id. It is turned back into
    // the kind and trackId form that setInsertKeyInput also reads; if there is no source, or it is
    // not an audio track, the description stays void.
    if (const auto source = made->getSidechainSourceID(); source.isValid())
        if (auto* sourceTrack = dynamic_cast<audioengine::AudioTrack*>(audioengine::findTrackForID(*edit, source)))
        {
            // release() passes the object to the var, which counts references and frees it from
            // then on.
            auto key = std::make_unique<juce::DynamicObject>();
            key->setProperty("kind", "track");
            key->setProperty("trackId", engineManager.getTrackAppId(*sourceTrack).getLargeIntValue());
            keyDescription = juce::var(key.release());
        }
    tarnvelle::keyinput::restoreKeyInput(engineManager, *made, keyDescription);
    return serializeInsert(*made, *destination);
}

juce::var InsertManager::setInsertBypass(const juce::String& insertId, bool bypassed)
{
    markDirty(insertId);
    auto* plugin = findPluginById(insertId);
    if (plugin == nullptr)
        return {};
    // Bypass is the engine's enabled flag inverted; the plug-in stays in its slot with its state.
    plugin->setEnabled(! bypassed);
    if (auto* owner = plugin->getOwnerTrack())
        return serializeInsert(*plugin, *owner);
    return {};
}

void InsertManager::removeLanesTargeting(const juce::String& insertId)
{
    // Drops each lane aimed at this insert, on whichever track it is filed, along with its pending
    // write value and the points of the engine curve it drove. The plug-in must still be findable
    // by id, or the lanes go but the curves are left alone.
    for (auto& [trackKey, lanes] : engineManager.automationLanesByTrack)
    {
        juce::ignoreUnused(trackKey);
        // Counting down lets lanes.remove(i) run inside the loop: the entries that move up have
        // already been visited.
        for (int i = lanes.size(); --i >= 0;)
        {
            const auto target = lanes[i].getProperty("target", {});
            if (target.getProperty("type", {}).toString() != "INSERT" || target.getProperty("insertId", {}).toString() != insertId)
                continue;
            engineManager.laneWriteValues.erase(lanes[i].getProperty("id", {}).toString());
            if (auto* plugin = findPluginById(insertId))
            {
                auto paramId = target.getProperty("paramId", {}).toString();
                // A lane target may name its parameter under either key; paramId wins, and
                // parameterId is read only if that is empty.
                if (paramId.isEmpty())
                    paramId = target.getProperty("parameterId", {}).toString();
                if (auto parameter = plugin->getAutomatableParameterByID(paramId))
                {
                    auto& curve = parameter->getCurve();
                    if (curve.isBypassed())
                        curve.setBypass(false);
                    curve.removeAllPoints(nullptr);
                }
            }
            lanes.remove(i);
        }
    }
}

bool InsertManager::deleteInsert(const juce::String& insertId)
{
    auto* plugin = findPluginById(insertId);
    if (plugin == nullptr)
        return false;
    closeEditorWindow(insertId);
    gestureRelays.erase(insertId);
    // This has to precede removeFromParent, because removeLanesTargeting looks the plug-in up by
    // id to clear its curves. An empty id is kept out, since it would match lanes whose target has
    // no insertId.
    if (insertId.isNotEmpty())
        removeLanesTargeting(insertId);
    // The extra reference keeps the plug-in alive until this function returns, even if the track's
    // list held the last one.
    audioengine::Plugin::Ptr keep(plugin);
    plugin->setEnabled(false);
    plugin->removeFromParent();
    return true;
}

juce::var InsertManager::setAutomationEnabledParams(const juce::String& insertId, const juce::var& parameterIds)
{
    // A placeholder for an unavailable plug-in is answered with a refusal before the ordinary
    // lookup, so its state is not written to.
    if (auto* placeholder = findPlaceholder(insertId))
        return unavailableInsertRefusal(placeholder->getName(), "automation enables");
    auto* plugin = findPluginById(insertId);
    if (plugin == nullptr)
        return {};
    // An array and no array mean different things: an empty array is stored as an empty JSON list,
    // while a non-array value removes the property altogether.
    if (const auto* list = parameterIds.getArray())
    {
        juce::StringArray ids;
        for (const auto& element : *list)
        {
            const auto text = element.toString();
            // Empty entries and repeats are dropped and the first order is kept, so "a", "b", "",
            // "a" is stored as a list of "a" and "b".
            if (text.isNotEmpty())
                ids.addIfNotAlreadyThere(text);
        }
        juce::Array<juce::var> array;
        for (const auto& id : ids)
            array.add(id);
        plugin->state.setProperty(automationEnabledProp, juce::JSON::toString(juce::var(array), true), nullptr);
    }
    else
    {
        plugin->state.removeProperty(automationEnabledProp, nullptr);
    }
    if (auto* owner = plugin->getOwnerTrack())
        return serializeInsert(*plugin, *owner);
    return {};
}

juce::var InsertManager::setInsertKeyInput(const juce::String& insertId, const juce::var& keyInput, juce::String& error)
{
    auto* plugin = findPluginById(insertId);
    if (plugin == nullptr)
        return {};
    juce::String source;
    // A value that is not an object, null included, skips this block and hands setKeyInput an
    // empty source. An object must be of kind "track".
    if (keyInput.getDynamicObject() != nullptr)
    {
        if (keyInput.getProperty("kind", "").toString() != "track")
        {
            error = R"(A key input names a track (kind "track").)";
            return {};
        }
        source = keyInput.getProperty("trackId", {}).toString();
    }
    // setKeyInput returns a text only when it refuses, and that text becomes the caller's error.
    if (auto refused = tarnvelle::keyinput::setKeyInput(engineManager, *plugin, source))
    {
        error = *refused;
        return {};
    }
    if (auto* owner = plugin->getOwnerTrack())
        return serializeInsert(*plugin, *owner);
    return {};
}

//==============================================================================
juce::var InsertManager::getInsertParameterSchema(const juce::String& insertId, const juce::String& query,
                                                  const juce::StringArray& parameterIds, int offset, int limit,
                                                  bool includePluginIdentity)
{
    // The cast gives null both for an unknown id and for a built-in plug-in, so either one gets a
    // void answer.
    auto* external = dynamic_cast<audioengine::ExternalPlugin*>(findPluginById(insertId));
    if (external == nullptr)
        return {};
    tarnvelle::parameterschema::Request request;
    request.insertId = insertId;
    request.query = query;
    request.parameterIds = parameterIds;
    request.offset = offset;
    request.limit = limit;
    request.includePluginIdentity = includePluginIdentity;
    return tarnvelle::parameterschema::build(*external, request);
}

juce::var InsertManager::setInsertParameter(const juce::String& insertId, const juce::String& paramId, const juce::var& value)
{
    markDirty(insertId);
    // Sets one value along one of three paths: an engine parameter, a hosted parameter without an
    // engine counterpart, or, for built-in plug-ins only, a named property in the state.
    if (auto* placeholder = findPlaceholder(insertId))
        return unavailableInsertRefusal(placeholder->getName(), "parameters");
    auto* plugin = findPluginById(insertId);
    if (plugin == nullptr)
        return {};
    auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin);
    auto answer = [this, plugin]() -> juce::var {
        if (auto* owner = plugin->getOwnerTrack())
            return serializeInsert(*plugin, *owner);
        return {};
    };

    auto parameter = plugin->getAutomatableParameterByID(paramId);
    auto* instance = external != nullptr ? external->getAudioPluginInstance() : nullptr;
    juce::AudioProcessorParameter* hosted = nullptr;
    if (instance != nullptr)
    {
        // The id is built from the parameter and its index, so the search walks the instance's own
        // list and stops at the first match.
        const auto& all = instance->getParameters();
        for (int i = 0; i < all.size() && hosted == nullptr; ++i)
            if (all[i] != nullptr && tarnvelle::parameterschema::hostedParameterId(*all[i], i) == paramId)
                hosted = all[i];
    }
    // A parameter the plug-in keeps from automation has no engine parameter
    // but is set all the same, on its own 0..1 scale.
    const bool hostedOnly = parameter == nullptr && hosted != nullptr && ! hosted->isAutomatable();

    if (parameter != nullptr || hostedOnly)
    {
        double number = 0.0;
        // Text sent to an external plug-in is converted through the hosted parameter to a
        // normalised number, which needs a live instance. A refusal is returned as a validation
        // error, while a conversion with no value gives void.
        if (external != nullptr && value.isString())
        {
            if (instance == nullptr || hosted == nullptr)
                return {};
            const auto description = external->getPluginDescription();
            const auto converted = tarnvelle::parametertext::valueForText(*instance, *hosted, value.toString(),
                                                                           description.pluginFormatName == "VST",
                                                                           description.createIdentifierString());
            if (converted.refusal.isNotEmpty())
                return tarnvelle::makeEngineError(tarnvelle::bridge::errorcode::validation, converted.refusal);
            if (! converted.normalised.has_value())
                return {};
            number = *converted.normalised;
        }
        else if (value.isBool())
        {
            number = (bool) value ? 1.0 : 0.0;
        }
        else
        {
            number = (double) value;
            // NaN and infinity are turned away here, because clamping cannot be relied on to make
            // NaN a usable value.
            if (! std::isfinite(number))
                return {};
        }

        if (hostedOnly)
        {
            const float clamped = juce::jlimit(0.0f, 1.0f, (float) number);
            // The lambda holds locals by reference and the value is read back on the next line, so
            // runHostSet has to finish the call before it returns.
            runHostSet({ insertId }, [&] { hosted->setValue(clamped); });
            return withParameterValue(answer(), paramId, juce::jlimit(0.0f, 1.0f, hosted->getValue()));
        }

        const auto& range = parameter->valueRange;
        // jlimit needs its lower bound not to exceed the upper one; jmax guarantees that even for
        // a range whose end lies below its start.
        const float clamped = juce::jlimit(range.start, juce::jmax(range.end, range.start), (float) number);
        const float snapped = parameter->snapToState(clamped);

        // The program's own change: judged before, then quiet for the change watch.
        runHostSet({ insertId }, [&] {
            parameter->parameterChangeGestureBegin();
            parameter->setParameter(snapped, juce::sendNotification);
            // A plug-in may keep another value than the one sent (a stepped
            // or on/off parameter rounds it) without telling; the engine
            // then holds what the plug-in took.
            if (hosted != nullptr && ! parameter->isAutomationActive())
                if (const auto took = juce::jlimit(0.0f, 1.0f, hosted->getValue()); std::isfinite(took) && took != parameter->getCurrentValue())
                    parameter->setParameter(took, juce::sendNotification);
            parameter->parameterChangeGestureEnd();
        });
        return withParameterValue(answer(), paramId, parameter->getCurrentValue());
    }

    // State properties are written for built-in plug-ins only; an unknown parameter id on an
    // external one ends here.
    if (external != nullptr)
        return {};
    // Void, arrays and objects are not stored; the caller gets the insert as it stands.
    if (! (value.isString() || value.isBool() || value.isInt() || value.isInt64() || value.isDouble()))
        return answer();
    auto* builtIn = dynamic_cast<tarnvelle::TarnvellePlugin*>(plugin);
    const bool declaredText = builtIn != nullptr && builtIn->getStringParamIds().contains(paramId);
    if (! declaredText && ! isWritableStateName(paramId))
        return {};
    // An undeclared but permitted name is recorded on the plug-in before its value is written; a
    // repeat adds no second entry.
    if (builtIn != nullptr && ! declaredText)
        builtIn->externalStringIds.addIfNotAlreadyThere(paramId);
    plugin->state.setProperty(paramId, value, nullptr);
    return answer();
}

//==============================================================================
juce::var InsertManager::getAvailablePlugins() const
{
    // The plug-ins that failed in this session are passed along so that the list can take them
    // into account.
    return availablePlugins->build(failedThisSession);
}
