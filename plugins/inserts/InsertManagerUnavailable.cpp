// Inactive inserts whose plug-in cannot be loaded: placeholders that keep the
// slot, the settings and the reason, and their activation in place once the
// plug-in can be created.
#include "plugins/inserts/InsertManager.h"

#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/MasterTrack.h"
#include "audioengine/plugins/PluginCache.h"
#include "diagnostics/LogLine.h"
#include "engine/EngineManager.h"
#include "plugins/builtin/UnavailableInsertPlugin.h"
#include "plugins/inserts/PluginCatalog.h"
#include "plugins/scan/KnownListRules.h"
#include "plugins/scan/PluginScanner.h"


using tarnvelle::UnavailableInsertPlugin;

namespace
{
// These fields make up the saved "identity". placeholderJson names them again by hand, so a key
// added here reaches the saved text but not the page until it is added there too.
const char* const identityKeys[] = { "pluginType", "isExternal", "pluginId", "pluginName", "manufacturer", "format", "pluginPath", "pluginUniqueId" };

using tarnvelle::logEverywhere;

// Turns a flat insert description into the nested form a placeholder stores: the identity fields
// move under "identity", while parameters and the optional entries stay beside it. The
// "parameters" object is present even when the source has none. activateUnavailableInsert flattens
// the identity again before it hands the description on, because this function looks for those
// fields at the top level.
juce::var savedInsertFrom(const juce::var& source, const juce::var& externalStateRef)
{
    auto identity = std::make_unique<juce::DynamicObject>();
    // Just the keys the source has are copied, so an absent field stays distinct from an empty
    // one. placeholderJson depends on this when it tests hasProperty and when it takes a missing
    // isExternal as true.
    for (auto* key : identityKeys)
        if (source.hasProperty(key))
            identity->setProperty(key, source.getProperty(key, {}));
    auto saved = std::make_unique<juce::DynamicObject>();
    saved->setProperty("identity", juce::var(identity.release()));
    // A nameless parameter would make the saved text unreadable: it is left out.
    auto parameters = std::make_unique<juce::DynamicObject>();
    if (auto* given = source.getProperty("parameters", {}).getDynamicObject())
        for (const auto& property : given->getProperties())
            if (property.name.toString().isNotEmpty())
                parameters->setProperty(property.name, property.value);
    saved->setProperty("parameters", juce::var(parameters.release()));
    // A void or non-object reference is left out entirely, so readers can test for an object to
    // learn whether there is stored plug-in state.
    if (externalStateRef.getDynamicObject() != nullptr)
        saved->setProperty("externalStateRef", externalStateRef);
    if (const auto enabled = source.getProperty("automationEnabledParams", {}); enabled.isArray())
        saved->setProperty("automationEnabledParams", enabled);
    return juce::var(saved.release());
}
} // namespace

// Builds a placeholder, fills its state and then puts it in the slot, so the saved settings and
// the reason are already there when placeInsert receives it. Returns the serialized insert, or a
// creation error when no session is open, the placeholder can't be made or the slot can't be
// filled.
juce::var InsertManager::createUnavailableInsert(audioengine::Track& host, int slot, const juce::String& insertId, const juce::var& source,
                                                 const juce::var& externalStateRef, const juce::String& reason, const juce::String& detail)
{
    auto* edit = engineManager.getEdit();
    if (edit == nullptr)
        return makeInsertCreationError("No session is open.", "internal");
    // The made pointer holds a reference until the function ends; placeholder is a plain pointer
    // to the same object and owns nothing.
    auto made = host.edit.getPluginCache().createNewPlugin(UnavailableInsertPlugin::xmlTypeName, juce::PluginDescription());
    auto* placeholder = dynamic_cast<UnavailableInsertPlugin*>(made.get());
    if (placeholder == nullptr)
        return makeInsertCreationError("Tarnvelle couldn't keep this insert in its slot.", "internal");

    // The whole saved insert goes into one property as single-line JSON text. No undo manager is
    // passed for this or the two properties below, so undo doesn't step through them.
    placeholder->state.setProperty(UnavailableInsertPlugin::savedInsertProp, juce::JSON::toString(savedInsertFrom(source, externalStateRef), true),
                                   nullptr);
    placeholder->state.setProperty(UnavailableInsertPlugin::reasonProp, reason, nullptr);
    placeholder->state.setProperty(UnavailableInsertPlugin::detailProp, detail, nullptr);
    if (! placeInsert(host, *placeholder, slot, insertId))
        return makeInsertCreationError("Tarnvelle couldn't keep this insert in its slot.", "internal");

    logEverywhere("[InsertManager] Kept unavailable plug-in " + placeholder->getName() + " inactive (" + reason
                   + (detail.isNotEmpty() ? ": " + detail : juce::String()) + ") appId=" + ensureInsertAppId(*placeholder)
                   + " slot=" + juce::String(slot));
    return serializeInsert(*placeholder, host);
}

juce::var InsertManager::keepMissingPlugin(audioengine::Track& host, const juce::String& pluginType, int slot, const juce::String& insertId,
                                           const juce::var& keep, const juce::var& hints, const juce::var& externalStateRef)
{
    // This call is made only to pick out the identity for the reason lookup, hence the empty state
    // reference. The full description and the real reference are saved by createUnavailableInsert.
    const auto identity = savedInsertFrom(keep, {}).getProperty("identity", {});
    const auto [reason, detail] = tarnvelle::unavailable::reasonForPluginNotInList(scanner, pluginType, hints, identity);
    return createUnavailableInsert(host, slot, insertId, keep, externalStateRef, reason, detail);
}

// Describes the placeholder with the identity, parameters and state reference saved for the real
// plug-in, and adds an "unavailable" object with the reason. activateUnavailableInsert looks for
// that object to recognise a placeholder in the result of createInsert.
juce::var InsertManager::placeholderJson(UnavailableInsertPlugin& placeholder, audioengine::Track& track)
{
    const auto saved = placeholder.getSavedInsert();
    const auto identity = saved.getProperty("identity", {});
    auto json = std::make_unique<juce::DynamicObject>();
    json->setProperty("id", ensureInsertAppId(placeholder));
    // The master track is given the fixed id 999, as a number like the other track ids.
    // activateUnavailableInsert uses the same id as text, so the two must agree.
    json->setProperty("trackId", track.isMasterTrack() ? (juce::int64) 999 : engineManager.getInsertHostAppId(track).getLargeIntValue());
    json->setProperty("pluginType", identity.getProperty("pluginType", "").toString());
    json->setProperty("bypassed", ! placeholder.isEnabled());
    // A negative stored slot is reported as slot 0.
    json->setProperty("slotIndex", juce::jmax(0, InsertHost::storedSlot(placeholder)));
    json->setProperty("isExternal", identity.getProperty("isExternal", true));
    for (const auto* key : { "pluginId", "pluginName", "manufacturer", "format", "pluginPath", "pluginUniqueId" })
        if (identity.hasProperty(key))
            json->setProperty(key, identity.getProperty(key, {}));
    const auto parameters = saved.getProperty("parameters", {});
    // The page gets an object here even if the saved text has no usable parameters.
    json->setProperty("parameters", parameters.getDynamicObject() != nullptr ? parameters : juce::var(new juce::DynamicObject()));
    if (const auto reference = saved.getProperty("externalStateRef", {}); reference.getDynamicObject() != nullptr)
        json->setProperty("externalStateRef", reference);
    if (const auto enabled = saved.getProperty("automationEnabledParams", {}); enabled.isArray())
        json->setProperty("automationEnabledParams", enabled);
    auto unavailable = std::make_unique<juce::DynamicObject>();
    unavailable->setProperty("reason", placeholder.state.getProperty(UnavailableInsertPlugin::reasonProp).toString());
    if (const auto detail = placeholder.state.getProperty(UnavailableInsertPlugin::detailProp).toString(); detail.isNotEmpty())
        unavailable->setProperty("detail", detail);
    json->setProperty("unavailable", juce::var(unavailable.release()));
    return juce::var(json.release());
}

UnavailableInsertPlugin* InsertManager::findPlaceholder(const juce::String& insertId)
{
    return dynamic_cast<UnavailableInsertPlugin*>(findPluginById(insertId));
}

// Walks the plug-ins of the hosts in the open edit and returns an empty list when there is none.
// The saved insert is handed over as its raw JSON text, which getInactiveInsertIdentities then
// parses.
std::vector<InsertManager::UnavailableInsert> InsertManager::getUnavailableInserts() const
{
    std::vector<UnavailableInsert> result;
    if (auto* edit = engineManager.getEdit())
        for (auto* host : InsertHost::allHosts(*edit))
            for (auto* plugin : host->getAllPlugins())
                if (auto* placeholder = dynamic_cast<UnavailableInsertPlugin*>(plugin))
                    result.push_back({ ensureInsertAppId(*placeholder), placeholder->state.getProperty(UnavailableInsertPlugin::reasonProp).toString(),
                                       placeholder->state.getProperty(UnavailableInsertPlugin::savedInsertProp).toString() });
    return result;
}

std::vector<tarnvelle::unavailable::InactiveInsertIdentity> InsertManager::getInactiveInsertIdentities() const
{
    std::vector<tarnvelle::unavailable::InactiveInsertIdentity> identities;
    for (const auto& inactive : getUnavailableInserts())
    {
        // Text that can't be parsed gives a void value, and getProperty on that returns its
        // default. Such an insert therefore stays in the list with empty identity fields instead
        // of being dropped.
        const auto identity = juce::JSON::parse(inactive.savedInsertText).getProperty("identity", {});
        identities.push_back({ inactive.insertId, inactive.reason, identity.getProperty("pluginType", {}).toString(),
                               identity.getProperty("pluginPath", {}).toString(), identity.getProperty("pluginUniqueId", {}).toString() });
    }
    return identities;
}

// Replaces a placeholder with the real plug-in under the same id and slot. The early checks return
// false with the placeholder still in its slot, at most with a newer reason. Past them the
// placeholder is taken out and createInsert is tried; if that fails, a new placeholder is built
// from the values read beforehand. True is returned only when the real plug-in is in place.
bool InsertManager::activateUnavailableInsert(const juce::String& insertId,
                                              const std::optional<tarnvelle::hydration::PreparedExternalPluginState>& prepared)
{
    auto* placeholder = findPlaceholder(insertId);
    auto* host = placeholder != nullptr ? placeholder->getOwnerTrack() : nullptr;
    if (host == nullptr)
        return false;
    const auto reason = placeholder->state.getProperty(UnavailableInsertPlugin::reasonProp).toString();
    // This reason is final: the plug-in list is not consulted and the stored reason stays as it
    // is.
    if (reason == "unsupported_by_this_version")
        return false;

    const auto saved = placeholder->getSavedInsert();
    const auto identity = saved.getProperty("identity", {});
    // The plug-in id is the preferred lookup key, and the plug-in type stands in when no id was
    // saved. The same key is used for the list lookup, the reason and createInsert.
    auto key = identity.getProperty("pluginId", {}).toString();
    if (key.isEmpty())
        key = identity.getProperty("pluginType", {}).toString();
    auto hintsObject = std::make_unique<juce::DynamicObject>();
    for (const auto* name : { "pluginPath", "pluginUniqueId" })
        if (const auto value = identity.getProperty(name, {}).toString(); value.isNotEmpty())
            hintsObject->setProperty(name, value);
    const juce::var hints(hintsObject.release());

    const auto found = findExternalPluginDesc(key, hints);
    if (! found.has_value())
    {
        // The reason is worked out afresh, since the one stored may no longer match the current
        // plug-in list.
        const auto [newReason, newDetail] = tarnvelle::unavailable::reasonForPluginNotInList(scanner, key, hints, identity);
        placeholder->state.setProperty(UnavailableInsertPlugin::reasonProp, newReason, nullptr);
        placeholder->state.setProperty(UnavailableInsertPlugin::detailProp, newDetail, nullptr);
        return false;
    }
    const bool designer = tarnvelle::pluginscan::isStandaloneTarnvelleFxDesigner(*found);
    // Being in the list is not enough: a plug-in may be found and still be barred from loading.
    // The reason then becomes "blocked", with a detail that tells the two cases apart.
    if (designer || scanner.isInstantiationBlocked(*found))
    {
        placeholder->state.setProperty(UnavailableInsertPlugin::reasonProp, "blocked", nullptr);
        placeholder->state.setProperty(UnavailableInsertPlugin::detailProp,
                                       designer ? juce::String("not supported by Tarnvelle Pro") : scanner.instantiationBlockDetail(*found),
                                       nullptr);
        return false;
    }
    // A plug-in recorded as failed in this session is not tried again, and its placeholder keeps
    // the reason it already has.
    if (failedThisSession.contains(found->createIdentifierString()))
        return false;

    // Everything needed after the removal is read now, while the placeholder is still in its
    // track. The host is kept as an id because the track is looked up again if creation fails.
    const auto hostId = host->isMasterTrack() ? juce::String("999") : engineManager.getInsertHostAppId(*host);
    const int slot = InsertHost::storedSlot(*placeholder);
    const bool wasDisabled = ! placeholder->isEnabled();
    const auto stateRef = saved.getProperty("externalStateRef", {});
    const auto parameters = saved.getProperty("parameters", {});
    const auto enabled = saved.getProperty("automationEnabledParams", {});
    const auto detail = placeholder->state.getProperty(UnavailableInsertPlugin::detailProp).toString();
    // Rebuilds the flat description that savedInsertFrom expects. If creation fails, this goes
    // through that function again, so the new placeholder keeps the same identity, parameters and
    // automation list.
    auto sourceObject = std::make_unique<juce::DynamicObject>();
    if (auto* fields = identity.getDynamicObject())
        for (const auto& property : fields->getProperties())
            sourceObject->setProperty(property.name, property.value);
    sourceObject->setProperty("parameters", parameters);
    if (enabled.isArray())
        sourceObject->setProperty("automationEnabledParams", enabled);
    const juce::var source(sourceObject.release());

    // Out of its slot first, so that the real insert may take the id and slot.
    audioengine::Plugin::Ptr keepAlive(placeholder);
    // wasDisabled has to be read before this line, or every activated insert would come back
    // bypassed. The keepAlive reference keeps the placeholder object valid once its parent lets go
    // of it.
    placeholder->setEnabled(false);
    placeholder->removeFromParent();

    juce::String stateProblem;
    const auto result = createInsert(hostId, key, slot, insertId, stateRef, hints, prepared, source, &stateProblem);
    // Failure shows either as a result that is no object or as an object with a non-empty
    // creationError.
    if (result.getDynamicObject() == nullptr || result.getProperty("creationError", "").toString().isNotEmpty())
    {
        audioengine::Track* track = nullptr;
        if (auto* edit = engineManager.getEdit())
            track = hostId == "999" ? static_cast<audioengine::Track*>(edit->getMasterTrack()) : engineManager.findTrackById(hostId);
        if (track != nullptr)
        {
            // The old reason and detail are used again, and the bypass is set anew because this is
            // a different placeholder object.
            createUnavailableInsert(*track, slot, insertId, source, stateRef, reason, detail);
            if (wasDisabled)
                setInsertBypass(insertId, true);
        }
        return false;
    }
    if (wasDisabled)
        setInsertBypass(insertId, true);
    // createInsert can succeed by making a placeholder itself. It has received the bypass above,
    // but the parameters and lanes below are meant for a real plug-in, so activation counts as not
    // done.
    if (result.getProperty("unavailable", {}).getDynamicObject() != nullptr)
        return false;

    if (enabled.isArray())
        setAutomationEnabledParams(insertId, enabled);
    // Saved values are applied after the plug-in was created with its state reference, so where
    // both cover a parameter the saved value is written last.
    if (auto* values = parameters.getDynamicObject())
        for (const auto& property : values->getProperties())
            setInsertParameter(insertId, property.name.toString(), property.value);
    // Lanes are grouped by track, but the match is made on the target's insert id, so the lanes of
    // all tracks are searched. This comes after the parameters, once the insert id belongs to the
    // real plug-in.
    for (const auto& [trackKey, lanes] : engineManager.automationLanesByTrack)
    {
        juce::ignoreUnused(trackKey);
        for (const auto& lane : lanes)
        {
            const auto target = lane.getProperty("target", {});
            if (target.getProperty("type", {}).toString() == "INSERT" && target.getProperty("insertId", {}).toString() == insertId)
            {
                engineManager.applyLaneToCurveOnly(lane);
                engineManager.syncMuteFlagsForLane(lane);
            }
        }
    }
    logEverywhere("[InsertManager] Activated " + found->name + " in place, appId=" + insertId);
    // Unreadable settings do not undo the activation: the plug-in stays in the slot and the
    // function still returns true.
    if (stateProblem.isNotEmpty())
        logEverywhere("[InsertManager] The settings of " + found->name + " (appId=" + insertId + ") could not be read: " + stateProblem
                      + "; it starts at its defaults");
    return true;
}
