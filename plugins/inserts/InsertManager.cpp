// The insert manager's lifetime, lookups, insert JSON, placeholders and the
// external plug-in state it captures for saving.
#include "plugins/inserts/InsertManager.h"

#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/external/ExternalPlugin.h"
#include "engine/EngineManager.h"
#include "plugins/builtin/TarnvellePlugin.h"
#include "plugins/inserts/AvailablePluginList.h"
#include "plugins/builtin/UnavailableInsertPlugin.h"
#include "plugins/inserts/ExternalParameterGestureRelay.h"
#include "plugins/inserts/KeyInput.h"
#include "plugins/inserts/ParameterSchema.h"
#include "plugins/inserts/PluginCatalog.h"
#include "plugins/scan/PluginScanner.h"
#include "diagnostics/OutputSinkSlots.h"
#include "plugins/inserts/PluginEditorWindow.h"

#include <iostream>

namespace
{
const juce::Identifier automationEnabledProp { "tvAutomationEnabledParams" };
constexpr int listedExternalParameters = 128;

// The endl flushes each line, so it has left the process even if a plug-in ends the run right
// after.
void insertLog(const juce::String& line)
{
    std::cout << line << std::endl;
    if (juce::Logger::getCurrentLogger() != nullptr)
        juce::Logger::writeToLog(line);
}

juce::var parseJsonArray(const juce::String& text)
{
    juce::var parsed;
    if (juce::JSON::parse(text, parsed).wasOk() && parsed.isArray())
        return parsed;
    return {};
}
} // namespace

void InsertManager::writeLog(const juce::String& line)
{
    insertLog(line);
}

InsertManager::InsertManager(EngineManager& engineManagerToUse, PluginScanner& scannerToUse)
    : engineManager(engineManagerToUse), scanner(scannerToUse), availablePlugins(std::make_unique<AvailablePluginList>(scannerToUse))
{
    // A previous run that ended while a native editor was opening left the
    // editor pedal behind: that editor now opens only when the user insists.
    const auto folder = scanner.getStateFolder();
    editorCrashGuard = std::make_unique<PluginEditorCrashGuard>(folder.getChildFile("plugin-editor-pedal.txt"),
                                                                folder.getChildFile("plugin-editor-crash-list.txt"));
    for (const auto& entry : editorCrashGuard->recoverFromPreviousRun())
    {
        const auto line = "[InsertManager] The previous run ended while the editor of " + entry.name
                          + " was opening; its editor now opens only on Open Anyway";
        insertLog(line);
        tarnvelle::breadcrumbSinkSlot().write(line);
    }
}

InsertManager::~InsertManager()
{
    // Windows close while the relays still exist. The relays are then destroyed in the body, not
    // with the members, because each holds a pointer to hostSetDepth, which must outlive them.
    closeAllEditorWindows();
    masterReference.clear();
    gestureRelays.clear();
}

juce::String InsertManager::trackAppIdOf(audioengine::Track& track) const
{
    return engineManager.getInsertHostAppId(track);
}

int InsertManager::countTrackInserts(const audioengine::Track& track)
{
    int count = 0;
    for (auto* plugin : track.getAllPlugins())
        if (InsertHost::isInsertPlugin(*plugin))
            ++count;
    return count;
}

// Counts external plug-ins on all hosts, the master included, that are still being created
// asynchronously; zero when no edit is loaded. Plug-ins are not filtered through isInsertPlugin
// here.
int InsertManager::getInitialisingExternalPluginCount() const
{
    auto* edit = engineManager.getEdit();
    if (edit == nullptr)
        return 0;
    int count = 0;
    for (auto* host : InsertHost::allHosts(*edit))
        for (auto* plugin : host->getAllPlugins())
            if (auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin); external != nullptr && external->isInitialisingAsync())
                ++count;
    return count;
}

//==============================================================================
juce::var InsertManager::serializeInsert(audioengine::Plugin& plugin, audioengine::Track& track)
{
    // A placeholder has JSON of its own, so it must be caught before the general path, which would
    // describe it as a built-in plug-in.
    if (auto* placeholder = dynamic_cast<tarnvelle::UnavailableInsertPlugin*>(&plugin))
        return placeholderJson(*placeholder, track);
    auto json = std::make_unique<juce::DynamicObject>();
    json->setProperty("id", ensureInsertAppId(plugin));
    // The master has no numeric app id of its own here and is written as 999; other tracks send
    // their app id as a number, not as text.
    json->setProperty("trackId", track.isMasterTrack() ? (juce::int64) 999 : trackAppIdOf(track).getLargeIntValue());
    auto* external = dynamic_cast<audioengine::ExternalPlugin*>(&plugin);
    const auto description = external != nullptr ? external->getPluginDescription() : juce::PluginDescription();
    json->setProperty("pluginType", external != nullptr ? description.createIdentifierString() : plugin.getPluginType());
    json->setProperty("bypassed", ! plugin.isEnabled());

    // Without a stored slot, the position among the track's inserts is reported: the third insert
    // reads 2. That number is not written back; getAllInserts is what stores slots.
    int slot = InsertHost::storedSlot(plugin);
    if (slot < 0)
    {
        slot = 0;
        for (auto* other : track.getAllPlugins())
        {
            if (other == &plugin)
                break;
            if (InsertHost::isInsertPlugin(*other))
                ++slot;
        }
    }
    json->setProperty("slotIndex", slot);

    auto parameters = std::make_unique<juce::DynamicObject>();
    if (external != nullptr)
    {
        json->setProperty("isExternal", true);
        json->setProperty("pluginName", tarnvelle::catalog::displayNameOf(description));
        json->setProperty("manufacturer", description.manufacturerName);
        json->setProperty("format", description.pluginFormatName);
        json->setProperty("pluginId", description.createIdentifierString());
        json->setProperty("pluginPath", description.fileOrIdentifier);
        json->setProperty("pluginUniqueId", tarnvelle::catalog::hexUniqueId(description));
        // Only the first 128 parameters of an external plug-in are listed, which bounds the JSON
        // for plug-ins with thousands. A parameter past that limit is absent from the object, so a
        // missing id does not mean that the parameter does not exist.
        const auto& all = plugin.getAutomatableParameters();
        for (int i = 0; i < juce::jmin(listedExternalParameters, all.size()); ++i)
            parameters->setProperty(all[i]->paramID, (double) all[i]->getCurrentValue());
    }
    else
    {
        json->setProperty("isExternal", false);
        json->setProperty("pluginName", plugin.getName());
        for (auto* parameter : plugin.getAutomatableParameters())
            parameters->setProperty(parameter->paramID, (double) parameter->getCurrentValue());
        if (auto* builtIn = dynamic_cast<tarnvelle::TarnvellePlugin*>(&plugin))
        {
            // Text parameters share the object with the numeric ones, so an id used for both would
            // keep the text, which is set last. The keys in externalStringIds appear only once the
            // state holds them.
            for (const auto& id : builtIn->getStringParamIds())
                parameters->setProperty(id, builtIn->getStringParamValue(id));
            for (const auto& key : builtIn->externalStringIds)
                if (plugin.state.hasProperty(key))
                    parameters->setProperty(key, plugin.state.getProperty(key));
        }
    }
    // The unique_ptr owns the object until release hands it to the var, which counts references
    // from then on.
    json->setProperty("parameters", juce::var(parameters.release()));
    tarnvelle::keyinput::describeKeyInput(engineManager, plugin, *json);
    // The list is kept in the state as JSON text. When it is absent, does not parse or is not an
    // array, the property is left out instead of being sent empty.
    if (plugin.state.hasProperty(automationEnabledProp))
        if (const auto enabled = parseJsonArray(plugin.state.getProperty(automationEnabledProp).toString()); enabled.isArray())
            json->setProperty("automationEnabledParams", enabled);
    return juce::var(json.release());
}

// Lists the inserts of every host and repairs their slots on the way, so this read can write to
// the plug-ins' state. Slots are settled for a whole host before any of its inserts is serialised,
// so the JSON shows the final numbers. Without an edit the result is an empty array, not a void
// value.
juce::var InsertManager::getAllInserts()
{
    juce::Array<juce::var> list;
    if (auto* edit = engineManager.getEdit())
    {
        for (auto* host : InsertHost::allHosts(*edit))
        {
            std::set<int> taken;
            int lowestFree = 0;
            juce::Array<audioengine::Plugin*> inserts;
            for (auto* plugin : host->getAllPlugins())
            {
                if (! InsertHost::isInsertPlugin(*plugin))
                    continue;
                inserts.add(plugin);
                int slot = InsertHost::storedSlot(*plugin);
                // The first in list order keeps a contested slot. Stored slots 0, none, 0 become
                // 0, 1, 2: the second takes the lowest free slot, 1, and the third finds 0 taken
                // and gets 2.
                if (slot < 0 || taken.count(slot) > 0)
                {
                    slot = lowestFree;
                    // No undo manager is passed, so the repair never becomes an undo step of the
                    // user's.
                    plugin->state.setProperty(InsertHost::slotIndexProp, slot, nullptr);
                }
                taken.insert(slot);
                // Moves past slots taken out of order as well, so lowestFree is free among the
                // inserts seen so far. A later insert that stored this number is then the one that
                // moves.
                while (taken.count(lowestFree) > 0)
                    ++lowestFree;
            }
            for (auto* plugin : inserts)
                list.add(serializeInsert(*plugin, *host));
        }
    }
    return juce::var(list);
}

// A linear search over every host. Comparing ids goes through ensureInsertAppId, so inserts passed
// on the way that had no id are given one. Null means no edit or no match.
audioengine::Plugin* InsertManager::findPluginById(const juce::String& insertId)
{
    auto* edit = engineManager.getEdit();
    if (edit == nullptr)
        return nullptr;
    for (auto* host : InsertHost::allHosts(*edit))
        for (auto* plugin : host->getAllPlugins())
            if (InsertHost::isInsertPlugin(*plugin) && ensureInsertAppId(*plugin) == insertId)
                return plugin;
    return nullptr;
}

// Gives a void value both for an unknown id and for a plug-in that no track owns, since
// serializeInsert needs the track.
juce::var InsertManager::getInsertById(const juce::String& insertId)
{
    if (auto* plugin = findPluginById(insertId))
        if (auto* owner = plugin->getOwnerTrack())
            return serializeInsert(*plugin, *owner);
    return {};
}

juce::String InsertManager::getExternalPluginDescriptionXml(const juce::String& insertId)
{
    // The cast of a null pointer gives null, so an unknown id, a built-in plug-in and an external
    // one without a live instance all end in the empty string.
    auto* external = dynamic_cast<audioengine::ExternalPlugin*>(findPluginById(insertId));
    if (external == nullptr || external->getAudioPluginInstance() == nullptr)
        return {};
    if (auto xml = external->getFreshPluginDescription().createXml())
        return xml->toString();
    return {};
}

// Must run when the edit is swapped: the relays hold counted references to the old edit's plug-ins
// and would keep them alive. Dirty marks and state references go too, as they are keyed by the old
// inserts' ids. The project file and the legacy states stay, since takeOverPreparedProject sets
// those.
void InsertManager::resetForEditReplacement()
{
    gestureRelays.clear();
    std::lock_guard<std::mutex> guard(externalStateLock);
    externalStateDirtyIds.clear();
    externalStateRefs.clear();
}

// True means the function was queued and the caller must not run it as well; false means nothing
// was kept, because no editor call is active or the function is empty.
bool InsertManager::deferWhileExternalEditorCallIsActive(std::function<void()> function)
{
    if (externalEditorCallDepth <= 0 || function == nullptr)
        return false;
    deferredUntilExternalEditorCallEnds.push_back(std::move(function));
    return true;
}

void InsertManager::endExternalEditorCall()
{
    // Calls can nest: going from 2 to 1 keeps the work held, and only the step to 0 releases it.
    // The test keeps an unmatched end from driving the depth below zero.
    if (externalEditorCallDepth > 0)
        --externalEditorCallDepth;
    if (externalEditorCallDepth > 0 || deferredUntilExternalEditorCallEnds.empty())
        return;
    // Held work runs on a later turn: never inside the plug-in call that just ended.
    auto queued = std::move(deferredUntilExternalEditorCallEnds);
    // A moved-from vector is valid but its content is unspecified; clearing it makes sure no
    // function is queued twice.
    deferredUntilExternalEditorCallEnds.clear();
    juce::MessageManager::callAsync([weak = juce::WeakReference<InsertManager>(this), queued = std::move(queued)] {
        for (const auto& function : queued)
        {
            // Checked before each function, not once, because any of them may destroy the manager.
            // The queue lives in the lambda, so the loop itself stays valid until this return.
            if (weak == nullptr)
                return;
            if (function != nullptr)
                function();
        }
    });
}

//==============================================================================
// External plug-in state.
bool InsertManager::writeExternalPluginStateSidecar(const juce::MemoryBlock& state, const juce::File& projectFile, juce::String& error)
{
    // An empty File has no meaningful parent folder, so it is refused with a message before the
    // sidecar's folder is derived from it.
    if (projectFile.getFullPathName().isEmpty())
    {
        error = "No project file is selected for external plugin state.";
        return false;
    }
    return tarnvelle::plugin_state::writeSidecar(state, projectFile.getParentDirectory(), error);
}

// Makes the prepared project the active one. Taking over the same file again keeps the references
// and dirty marks, so unchanged plug-ins need no new capture; another file drops both. The legacy
// states are replaced in either case.
void InsertManager::takeOverPreparedProject(PreparedExternalPluginProject prepared)
{
    // A path that is empty or relative becomes an empty File instead of being resolved against the
    // working folder.
    const juce::File file(juce::File::isAbsolutePath(prepared.projectFilePath) ? juce::File(prepared.projectFilePath) : juce::File());
    std::lock_guard<std::mutex> guard(externalStateLock);
    // References written for another project do not name files beside this one.
    if (file != projectFile)
    {
        externalStateRefs.clear();
        externalStateDirtyIds.clear();
    }
    projectFile = file;
    legacyExternalStates = std::move(prepared.legacyStates);
}

juce::String InsertManager::getActiveProjectPath() const
{
    std::lock_guard<std::mutex> guard(externalStateLock);
    return projectFile.getFullPathName();
}

// Makes the next captureAllInsertsForExternalState read the plug-in's state afresh instead of
// reusing its last written reference. The id is not checked against the edit, so an unknown one is
// simply kept.
void InsertManager::markDirty(const juce::String& insertId)
{
    if (insertId.isEmpty())
        return;
    std::lock_guard<std::mutex> guard(externalStateLock);
    externalStateDirtyIds.insert(insertId);
}

bool InsertManager::isExternalStateDirty(const juce::String& insertId) const
{
    std::lock_guard<std::mutex> guard(externalStateLock);
    return externalStateDirtyIds.count(insertId) > 0;
}

namespace
{
juce::MemoryBlock captureState(audioengine::ExternalPlugin& plugin)
{
    // The flush must come first: the tree holds what the plug-in last stored there, and without it
    // the bytes would miss later changes made inside the plug-in.
    plugin.flushPluginStateToValueTree();
    juce::MemoryOutputStream stream;
    plugin.state.writeToStream(stream);
    return stream.getMemoryBlock();
}
} // namespace

// Returns the insert's JSON and, for an external plug-in, appends its state under the same id. A
// built-in plug-in gives JSON with no capture, and an unknown or unowned one gives a void value
// and leaves captures untouched.
juce::var InsertManager::captureInsertForExternalState(const juce::String& insertId, std::vector<ExternalPluginStateCapture>& captures)
{
    auto* plugin = findPluginById(insertId);
    auto* owner = plugin != nullptr ? plugin->getOwnerTrack() : nullptr;
    if (owner == nullptr)
        return {};
    auto result = serializeInsert(*plugin, *owner);
    if (auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin))
        captures.push_back({ insertId, captureState(*external) });
    return result;
}

// Pairs the JSON of all inserts with the external states that need writing. A plug-in is skipped
// only if it is clean, has a reference from an earlier write and has no open editor; its JSON then
// carries that reference. An open editor forces a capture even without a dirty mark, since changes
// made in it may not have been reported yet. With captureAll every external insert is read.
juce::var InsertManager::captureAllInsertsForExternalState(std::vector<ExternalPluginStateCapture>& captures, bool captureAll)
{
    // Runs before the loop so that ids and slots are settled; the loop below finds its JSON
    // elements by those ids.
    auto result = getAllInserts();
    auto* edit = engineManager.getEdit();
    if (edit == nullptr)
        return result;
    for (auto* host : InsertHost::allHosts(*edit))
        for (auto* plugin : host->getAllPlugins())
        {
            auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin);
            if (external == nullptr || ! InsertHost::isInsertPlugin(*plugin))
                continue;
            const auto id = ensureInsertAppId(*plugin);
            if (! captureAll && ! hasOpenEditorWindow(id))
            {
                juce::var reference;
                {
                    // The lock covers just the lookup. It must not be held during captureState,
                    // which calls into the plug-in: markDirty takes the same non-recursive mutex
                    // and would block if it were reached from there.
                    std::lock_guard<std::mutex> guard(externalStateLock);
                    if (externalStateDirtyIds.count(id) == 0)
                        if (const auto it = externalStateRefs.find(id); it != externalStateRefs.end())
                            reference = it->second;
                }
                if (! reference.isVoid())
                {
                    // The array element refers to a shared object, so setting the property changes
                    // the JSON already held in result.
                    if (auto* list = result.getArray())
                        for (auto& element : *list)
                            if (element.getProperty("id", {}).toString() == id)
                                if (auto* object = element.getDynamicObject())
                                    object->setProperty("externalStateRef", reference);
                    continue;
                }
            }
            captures.push_back({ id, captureState(*external) });
        }
    return result;
}

// Stores the new reference and clears the dirty mark under one lock, so a capture on another
// thread never sees one without the other. Ids not in the map keep their state.
void InsertManager::noteExternalStateWritten(const std::map<juce::String, juce::var>& references)
{
    std::lock_guard<std::mutex> guard(externalStateLock);
    for (const auto& [id, reference] : references)
    {
        externalStateRefs[id] = reference;
        externalStateDirtyIds.erase(id);
    }
}

// Dropping the reference as well as marking the id dirty makes sure the next capture reads the
// plug-in again and never points to an earlier file as if it were current.
void InsertManager::noteExternalStateWriteFailed(const juce::StringArray& insertIds)
{
    std::lock_guard<std::mutex> guard(externalStateLock);
    for (const auto& id : insertIds)
    {
        externalStateDirtyIds.insert(id);
        externalStateRefs.erase(id);
    }
}

juce::uint64 InsertManager::hashPluginState(const juce::MemoryBlock& bytes, const juce::Array<juce::AudioProcessorParameter*>& parameters)
{
    // 64-bit FNV-1a over the saved state, its length and every parameter's value.
    juce::uint64 hash = 0xcbf29ce484222325ull;
    auto mix = [&hash](juce::uint8 byte) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    };
    const auto* data = static_cast<const juce::uint8*>(bytes.getData());
    for (size_t i = 0; i < bytes.getSize(); ++i)
        mix(data[i]);
    // The length separates the state from the parameter values that follow. It is mixed lowest
    // byte first by shifting, so the order does not depend on the machine: 300 bytes gives 0x2C,
    // 0x01 and six zeros.
    const auto count = (juce::uint64) bytes.getSize();
    for (int i = 0; i < 8; ++i)
        mix((juce::uint8) (count >> (8 * i)));
    for (auto* parameter : parameters)
    {
        // A null entry is mixed as 0.0 instead of being skipped, so each parameter keeps its place
        // in the sequence.
        const float value = parameter != nullptr ? parameter->getValue() : 0.0f;
        juce::uint32 bits;
        // Copies the exact bit pattern, so even the smallest change of a value alters what is
        // mixed; 1.0 is 0x3F800000 and goes in as 00, 00, 80, 3F.
        std::memcpy(&bits, &value, sizeof(bits));
        for (int i = 0; i < 4; ++i)
            mix((juce::uint8) (bits >> (8 * i)));
    }
    return hash;
}

// Takes one reading for the editor change watch. The time of the last parameter change is filled
// in first, so it is there even when valid stays false because there is no live instance or its
// state call threw. The hash must be used only when valid is true.
tarnvelle::PluginEditorChangeWatch::Reading InsertManager::readPluginState(const juce::String& insertId)
{
    tarnvelle::PluginEditorChangeWatch::Reading reading;
    if (auto probe = editorStateProbes.find(insertId); probe != editorStateProbes.end() && probe->second != nullptr)
        reading.lastParameterChangeMs = probe->second->lastChangeMs.load();
    auto* external = dynamic_cast<audioengine::ExternalPlugin*>(findPluginById(insertId));
    auto* instance = external != nullptr ? external->getAudioPluginInstance() : nullptr;
    if (instance == nullptr)
        return reading;
    juce::MemoryBlock bytes;
    try
    {
        // This calls plug-in code, which may throw; the reading is then returned as not valid, so
        // a partly filled block is never hashed.
        instance->getStateInformation(bytes);
    }
    catch (...)
    {
        return reading;
    }
    const auto hash = hashPluginState(bytes, instance->getParameters());
    reading.stateHash = hash;
    reading.valid = true;
    return reading;
}

// Marks each named insert dirty, so its state is captured again, and answers with one result per
// distinct id. No processor is refreshed here: every result has success false and a text with the
// reason. Anything but an array gives an empty list.
juce::var InsertManager::refreshExternalPluginProcessors(const juce::var& insertIds)
{
    juce::Array<juce::var> results;
    const auto* list = insertIds.getArray();
    if (list == nullptr)
        return results;
    juce::StringArray distinct;
    for (const auto& entry : *list)
    {
        const auto id = entry.toString().trim();
        if (id.isEmpty() || distinct.contains(id))
            continue;
        distinct.add(id);
        markDirty(id);
        // Stops after 32 distinct ids; blanks and repeats do not count towards the limit, and
        // later ids are neither marked nor answered.
        if (distinct.size() >= 32)
            break;
    }
    for (const auto& id : distinct)
    {
        auto* external = dynamic_cast<audioengine::ExternalPlugin*>(findPluginById(id));
        juce::String error;
        if (external == nullptr)
            error = "External insert not found";
        else if (external->getAudioPluginInstance() == nullptr)
            error = "Hosted processor is unavailable";
        else
            error = "Processor refresh is only required for Audio Units";
        auto result = std::make_unique<juce::DynamicObject>();
        result->setProperty("insertId", id.substring(0, 160));
        result->setProperty("success", false);
        result->setProperty("error", tarnvelle::sanitizeForUi(error, 160));
        results.add(juce::var(result.release()));
    }
    return results;
}

//==============================================================================
// Gesture relays.
void InsertManager::attachGestureRelay(const juce::String& insertId, std::function<double()> clockForTests)
{
    auto* plugin = findPluginById(insertId);
    if (plugin == nullptr)
        return;
    juce::WeakReference<InsertManager> weak(this);
    // The sink holds the manager weakly and looks up onAutomationRequest at each event, so a
    // handler set or removed after attaching takes effect, and a late event finds null instead of
    // a destroyed manager.
    auto sink = [weak](const juce::var& event) {
        if (weak != nullptr && weak->onAutomationRequest != nullptr)
            weak->onAutomationRequest(event);
    };
    // The relay gets the address of hostSetDepth, not its value, so it sees at each change whether
    // the host itself is setting parameters.
    gestureRelays[insertId] = std::make_unique<ExternalParameterGestureRelay>(insertId, std::move(sink), &hostSetDepth, plugin,
                                                                              std::move(clockForTests));
    // The mark outlasts the relay: after detaching, the next capture still reads this plug-in's
    // state, even if no change was reported.
    markDirty(insertId);
}

void InsertManager::detachGestureRelay(const juce::String& insertId)
{
    gestureRelays.erase(insertId);
}

// The map keeps ownership: the pointer is valid only until the insert is detached, attached again
// or the edit is reset, so it should not be stored.
ExternalParameterGestureRelay* InsertManager::getGestureRelay(const juce::String& insertId) const
{
    const auto it = gestureRelays.find(insertId);
    return it == gestureRelays.end() ? nullptr : it->second.get();
}
