// Insert creation: built-in plug-ins by type, external plug-ins copy after
// copy behind the instantiation pedal, and placeholders for kept inserts.
#include "plugins/inserts/InsertManager.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/plugins/PluginCache.h"
#include "audioengine/plugins/external/ExternalPlugin.h"
#include "diagnostics/DiagnosticManager.h"
#include "engine/EngineManager.h"
#include "platform/ProcessIdentity.h"
#include "platform/RecordedTemporaryFile.h"
#include "plugins/inserts/KeyInput.h"
#include "plugins/inserts/PluginCatalog.h"
#include "plugins/scan/InstantiationPedal.h"
#include "plugins/scan/KnownListRules.h"
#include "plugins/scan/LibraryChecks.h"
#include "plugins/scan/PluginFaultRecorder.h"
#include "plugins/scan/PluginScanner.h"

#include <unistd.h>

namespace
{
// Going through uint32 keeps a negative id at eight digits instead of sign-extending it to
// sixteen: -1 gives "ffffffff" and 6699 gives "1a2b". Zero is spelled out as "0".
juce::String hexOrZero(int value)
{
    return value == 0 ? juce::String("0") : juce::String::toHexString((juce::int64) (juce::uint32) value).toLowerCase();
}

// The kept insert's description, naming the requested type when it names none,
// so that the placeholder can find its plug-in again.
juce::var withType(const juce::var& keep, const juce::String& pluginType)
{
    // Works on a clone, so the caller's description keeps its contents. A keep that is no object
    // starts from an empty one, so the result is an object in either case.
    juce::DynamicObject::Ptr source = keep.getDynamicObject() != nullptr ? keep.getDynamicObject()->clone()
                                                                         : juce::DynamicObject::Ptr(new juce::DynamicObject());
    // A type already named in the kept description wins over the requested one.
    if (source->getProperty("pluginType").toString().isEmpty())
        source->setProperty("pluginType", pluginType);
    return juce::var(source.get());
}

juce::String quoted(const juce::String& text)
{
    return "\"" + text + "\"";
}

// Replaced whole through a temporary file, so a start-up never reads half a pedal.
bool replacePedalText(const juce::File& pedal, const juce::String& text)
{
    // The folder has to exist before a file can be written into it; on a first run it may not.
    pedal.getParentDirectory().createDirectory();
    tarnvelle::RecordedTemporaryFile temporary(pedal);
    // The order matters: a failed write stops here, and the pedal that was there before stays as
    // it was.
    return temporary.writeText(text) && temporary.overwriteTargetFileWithTemporary();
}

// The key on the first line, then the writer's process id and start time, so
// that a start-up meeting the pedal of a process still running leaves it alone.
bool writePedal(const juce::File& pedal, const juce::String& key)
{
    const auto pid = (int) getpid();
    return replacePedalText(pedal, key + "\n" + tarnvelle::pedalfile::processLine(pid, tarnvelle::processidentity::processStartTimeUnixMs(pid)));
}

// A plug-in whose processor is still being made on another thread keeps the
// pedal until that ends (or the plug-in goes), unless a later instantiation
// wrote it since; it outlives the insert manager on purpose. One still
// waiting when JUCE shuts down is deleted then, not left behind.
class PedalHandOff : private juce::Timer, private juce::DeletedAtShutdown
{
public:
    // Nothing keeps the pointer: the object owns itself from here on and ends either in its own
    // timer callback or through DeletedAtShutdown.
    static void schedule(std::function<bool()> stillLatest, juce::File pedal, audioengine::Plugin::Ptr plugin, juce::PluginDescription copy)
    {
        new PedalHandOff(std::move(stillLatest), std::move(pedal), std::move(plugin), std::move(copy));
    }

private:
    PedalHandOff(std::function<bool()> check, juce::File file, audioengine::Plugin::Ptr p, juce::PluginDescription c)
        : stillLatest(std::move(check)), pedal(std::move(file)), plugin(std::move(p)), copy(std::move(c))
    {
        // Asks again every 20 ms until the processor is made. Timer callbacks run on the message
        // thread, so the pedal is never touched from the thread that makes the processor.
        startTimer(20);
    }

    void timerCallback() override
    {
        auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin.get());
        // The reference held here counts as one, so a count of 1 means everyone else has let the
        // plug-in go and there is nothing left to wait for.
        if (external != nullptr && external->isInitialisingAsync() && plugin->getReferenceCount() > 1)
            return;
        stopTimer();
        // loadFirstCopy made the same call while the processor was still being made; it is
        // repeated now that the wait is over.
        tarnvelle::pluginfault::noteExternalPluginLoaded(copy);
        // When a later instantiation has written the pedal, it names another plug-in and must
        // stay. Otherwise the file goes, provided this process wrote it.
        if (stillLatest())
            tarnvelle::pedalfile::removeIfWrittenByThisProcess(pedal);
        // The plug-in's reference is dropped while this object is still whole. After the delete no
        // member may be touched, so these have to remain the last two statements.
        plugin = nullptr;
        delete this;
    }

    std::function<bool()> stillLatest;
    juce::File pedal;
    audioengine::Plugin::Ptr plugin;
    juce::PluginDescription copy;
};
} // namespace

// Failures of insert creation come back as a value, not as an exception. The kinds passed in from
// here are "missing" for a plug-in that can't be found and "internal" for trouble with tracks,
// slots or ids; createExternal builds its "plugin" kind by itself because it carries more fields.
// The returned var takes over the released object.
juce::var InsertManager::makeInsertCreationError(const juce::String& message, const juce::String& failureKind)
{
    auto error = std::make_unique<juce::DynamicObject>();
    error->setProperty("creationError", message);
    error->setProperty("failureKind", failureKind);
    return juce::var(error.release());
}

// Unlike a creation error, this nests a code and a message under "error". With a plug-in named
// Comp and "bypass" as the subject, the message reads: Comp is not available, so its bypass cannot
// be changed.
juce::var InsertManager::unavailableInsertRefusal(const juce::String& pluginName, const juce::String& what)
{
    auto inner = std::make_unique<juce::DynamicObject>();
    inner->setProperty("code", "VALIDATION");
    inner->setProperty("message", pluginName + " is not available, so its " + what + " cannot be changed.");
    auto outer = std::make_unique<juce::DynamicObject>();
    outer->setProperty("error", juce::var(inner.release()));
    return juce::var(outer.release());
}

// Called once a copy has loaded, or is loading on another thread. The first case removes the pedal
// at once, the second passes it to a PedalHandOff that removes it later.
void InsertManager::releaseInstantiationPedal(audioengine::Plugin::Ptr plugin, const juce::PluginDescription& copy)
{
    // The pedal covers the instantiation only: left longer, a process that
    // ends meanwhile, or another plug-in's crash, would be blamed on this one.
    auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin.get());
    // A plug-in that is not external has no processor to wait for, so it counts as finished.
    if (external == nullptr || ! external->isInitialisingAsync())
    {
        clearInstantiationPedal();
        return;
    }
    // The check is taken now, right after this instantiation's own write, so that it can tell a
    // later write from this one when the timer finally asks.
    PedalHandOff::schedule(pedalWriteClock.clearCheckForLatestWrite(), scanner.getInstantiationPedalFile(), std::move(plugin), copy);
}

// Runs a call into a plug-in's code with the pedal naming that plug-in, so a crash inside the call
// is blamed on it. Afterwards the pedal is what it was before: the earlier text, or no file.
void InsertManager::underCrashBracket(const juce::PluginDescription& copy, const juce::String& insertId, const juce::String& action,
                                      const std::function<void()>& call)
{
    DiagnosticManager::instance().notePluginAction(
        action, DiagnosticManager::pluginBreadcrumbDetails(copy.name, copy.pluginFormatName, copy.createIdentifierString(), insertId));
    // An instantiation still finishing on another thread keeps its pedal: it
    // is put back as it was once the call returns. Its hand-off runs on this
    // thread, so it cannot act in between, and the write clock is left alone.
    const auto pedal = scanner.getInstantiationPedalFile();
    const bool held = pedal.existsAsFile();
    // The old text must be read before writePedal replaces it on the next line; afterwards it
    // would be gone.
    const auto heldText = held ? pedal.loadFileAsString() : juce::String();
    writePedal(pedal, copy.fileOrIdentifier);
    call();
    if (held)
        replacePedalText(pedal, heldText);
    else
        clearInstantiationPedal();
}

// Goes through the check for the writing process, because another running copy of the program may
// have a pedal of its own at this path.
void InsertManager::clearInstantiationPedal()
{
    tarnvelle::pedalfile::removeIfWrittenByThisProcess(scanner.getInstantiationPedalFile());
}

// Blocks a shell when the scan knows one of the same name and major version with a higher minor
// version. With 14.0 and 14.12 both scanned, 14.0 is blocked and 14.12 is not; a 15.0 beside them
// blocks neither, since majors are not compared with each other.
bool InsertManager::shouldBlockWaveShellAtCreation(const juce::PluginDescription& d) const
{
    const auto own = tarnvelle::pluginscan::parseWaveShellVersion(d.fileOrIdentifier);
    // A path that doesn't parse as a shell has no name or a negative major, and is let through.
    if (own.name.isEmpty() || own.major < 0)
        return false;
    for (const auto& s : scanner.getPluginTypesSnapshot())
    {
        // Entries from the same file carry the same version and can't be newer, so they are passed
        // over before any parsing.
        if (s.fileOrIdentifier == d.fileOrIdentifier)
            continue;
        const auto other = tarnvelle::pluginscan::parseWaveShellVersion(s.fileOrIdentifier);
        // Names are compared without regard to case, so a differently written file name still
        // counts as the same shell.
        if (other.name.isNotEmpty() && other.name.equalsIgnoreCase(own.name) && other.major == own.major && other.minor > own.minor)
            return true;
    }
    return false;
}

std::optional<juce::PluginDescription> InsertManager::findExternalPluginDesc(const juce::String& pluginType,
                                                                             const juce::var& resolveHints) const
{
    // An exact match among the scanned plug-ins settles it, and the hints are not looked at. The
    // catalog search with its hints and preferred folders is the fallback for an identifier that
    // has no entry of its own.
    if (const auto it = scannedExternalPlugins.find(pluginType); it != scannedExternalPlugins.end())
        return it->second;
    return tarnvelle::catalog::findDescription(scanner.getPluginTypesSnapshot(), pluginType, resolveHints,
                                               tarnvelle::catalog::inFolders(PluginScanner::standardSearchFolders()));
}

//==============================================================================
juce::var InsertManager::createInsert(const juce::String& trackId, const juce::String& pluginType, int slotIndex,
                                      const juce::String& insertId, const juce::var& externalStateRef, const juce::var& resolveHints,
                                      const std::optional<tarnvelle::hydration::PreparedExternalPluginState>& prepared,
                                      const juce::var& keep, juce::String* stateProblem)
{
    // The placeholder's own type can't be asked for by name. In this function a placeholder comes
    // about through the keep description instead.
    if (pluginType == "tvUnavailableInsert")
        return makeInsertCreationError(quoted(pluginType) + " is not a plug-in.", "missing");

    // Tells a kept external insert from a fresh request. It decides whether a plug-in that can't
    // be found or loaded becomes a placeholder or an error.
    const bool externalFlag = keep.getDynamicObject() != nullptr && (bool) keep.getProperty("isExternal", false);

    auto* edit = engineManager.getEdit();
    auto* host = engineManager.findInsertHostById(trackId);
    if (edit == nullptr || host == nullptr)
        return makeInsertCreationError("Tarnvelle couldn't find the track to add this insert to (track " + trackId + ").", "internal");

    // Slots count from 0, so a track is full at highestSlot + 1 inserts. If highestSlot were 9, a
    // count of 9 would still let the tenth insert in and a count of 10 would refuse the next.
    if (countTrackInserts(*host) > InsertHost::highestSlot)
        return makeInsertCreationError("Track '" + host->getName() + "' already has the maximum of "
                                           + juce::String(InsertHost::maxInserts) + " inserts.",
                                       "internal");

    // Ids are unique across the whole edit: a lookup by id finds the first match anywhere.
    if (insertId.isNotEmpty())
        for (auto* other : InsertHost::allHosts(*edit))
            for (auto* plugin : other->getAllPlugins())
                if (InsertHost::isInsertPlugin(*plugin) && plugin->state.getProperty(InsertHost::appInsertIdProp).toString() == insertId)
                    return makeInsertCreationError("An insert with this ID already exists on the track.", "internal");

    const auto slotError = "Insert slot must be between 0 and " + juce::String(InsertHost::highestSlot) + ".";
    int slot = slotIndex;
    // A negative slot asks for automatic placement: behind the last insert if there is room,
    // otherwise in the lowest gap.
    if (slot < 0)
    {
        std::set<int> held;
        int highest = -1;
        for (auto* plugin : host->getAllPlugins())
            if (InsertHost::isInsertPlugin(*plugin))
            {
                const int stored = InsertHost::storedSlot(*plugin);
                highest = juce::jmax(highest, stored);
                held.insert(stored);
            }
        // With stored slots 0, 1 and 4 this gives 5: gaps are left alone as long as there is room
        // at the end. A track holding plug-ins but no inserts has a highest of -1 and also gets 0.
        slot = host->getAllPlugins().isEmpty() ? 0 : highest + 1;
        if (slot > InsertHost::highestSlot)
        {
            slot = -1;
            // The slot test in the condition ends the search at the first free slot. If
            // highestSlot were 9 and slots 0, 1 and 9 were held, the end would be 10, out of
            // range, and the search would settle on 2.
            for (int candidate = 0; candidate <= InsertHost::highestSlot && slot < 0; ++candidate)
                if (held.count(candidate) == 0)
                    slot = candidate;
            // Still negative means that no slot in the range is free.
            if (slot < 0)
                return makeInsertCreationError(slotError, "internal");
        }
    }
    else if (slot > InsertHost::highestSlot)
    {
        return makeInsertCreationError(slotError, "internal");
    }

    // The external lookup comes before the built-in one, so a type that matches a scanned plug-in
    // never reaches createBuiltIn.
    if (const auto description = findExternalPluginDesc(pluginType, resolveHints))
        return createExternal(*host, *description, pluginType, slot, insertId, externalStateRef, prepared, externalFlag, keep,
                              stateProblem);

    // The kept insert says it was external and no description was found for it. Its data is kept
    // in a placeholder instead of being lost with an error.
    if (externalFlag)
        return keepMissingPlugin(*host, pluginType, slot, insertId, withType(keep, pluginType), resolveHints, externalStateRef);
    return createBuiltIn(*host, pluginType, slot, insertId, keep, externalStateRef);
}

juce::var InsertManager::createBuiltIn(audioengine::Track& host, const juce::String& pluginType, int slot, const juce::String& insertId,
                                       const juce::var& keep, const juce::var& externalStateRef)
{
    // An empty description leaves the type name as the one thing to go by, which is enough for a
    // built-in plug-in.
    auto plugin = host.edit.getPluginCache().createNewPlugin(pluginType, juce::PluginDescription());
    // An external wrapper made from an empty description names no plug-in file, so it counts as
    // not found just like a null result.
    if (plugin == nullptr || dynamic_cast<audioengine::ExternalPlugin*>(plugin.get()) != nullptr)
    {
        // hasProperty tells an explicit false from a missing entry. A keep that says "isExternal":
        // false was a built-in insert, so it survives as a placeholder; a keep without the entry
        // gets the error below. A true value does not arrive here, because createInsert has
        // already dealt with it.
        if (keep.getDynamicObject() != nullptr && keep.getDynamicObject()->hasProperty("isExternal")
            && ! (bool) keep.getProperty("isExternal", false))
            return createUnavailableInsert(host, slot, insertId, withType(keep, pluginType), externalStateRef, "unsupported_by_this_version", {});
        return makeInsertCreationError(quoted(pluginType) + " isn't installed, or wasn't found by the last plug-in scan.", "missing");
    }
    if (! placeInsert(host, *plugin, slot, insertId))
        return makeInsertCreationError("Track '" + host.getName() + "' has no room for another plug-in.", "internal");
    return serializeInsert(*plugin, host);
}

// Puts a made plug-in into the track's list and stamps it with its slot and id. On false the track
// refused it and none of these properties has been written.
bool InsertManager::placeInsert(audioengine::Track& host, audioengine::Plugin& plugin, int slot, const juce::String& insertId)
{
    // Slots may have gaps while the plug-in list has none, so the slot is first turned into a list
    // position.
    const int position = InsertHost::densePositionForSlot(host, slot, nullptr);
    if (host.getPluginList().insertPlugin(audioengine::Plugin::Ptr(&plugin), position) == nullptr)
        return false;
    // Passing no undo manager keeps the slot and the id out of the undo history; undoing a later
    // edit can't strip them from the insert.
    plugin.state.setProperty(InsertHost::slotIndexProp, slot, nullptr);
    if (insertId.isNotEmpty())
        plugin.state.setProperty(InsertHost::appInsertIdProp, insertId, nullptr);
    // Comes after the given id has been written, so that a restored insert keeps its id and one
    // without an id still ends up with one.
    ensureInsertAppId(plugin);
    return true;
}

// Finds the state an external plug-in should start with. A state reference is tried first, and
// when there is one its result is final, even if it is empty; the legacy states are looked up only
// without a reference. No value means the plug-in starts from its fresh state.
std::optional<juce::ValueTree> InsertManager::savedStateFor(const juce::String& insertId, const juce::var& externalStateRef,
                                                            const std::optional<tarnvelle::hydration::PreparedExternalPluginState>& prepared,
                                                            juce::String* stateProblem) const
{
    if (externalStateRef.getDynamicObject() != nullptr)
    {
        // The path is copied under the lock, which is released again before any state file is
        // read. Reading under the lock would hold up the other users of externalStateLock.
        const auto file = [this] {
            std::lock_guard<std::mutex> guard(externalStateLock);
            return projectFile;
        }();
        // A project that has no file yet gives an empty folder, which can't match a prepared
        // state.
        const auto folder = file.getFullPathName().isNotEmpty() ? file.getParentDirectory() : juce::File();
        // Hydration read and verified the file on a worker already, but only
        // a state read beside this very project names this project's file.
        if (prepared.has_value() && folder != juce::File() && prepared->folder == folder)
        {
            if (stateProblem != nullptr)
                *stateProblem = prepared->problem;
            // A copy is handed out, so changes made to the returned tree don't reach the prepared
            // one.
            if (prepared->state.has_value())
                return prepared->state->createCopy();
            // A prepared state that came out empty is not read again from disk; its problem has
            // already been passed on above.
            return std::nullopt;
        }
        return tarnvelle::plugin_state::readVerifiedState(folder, externalStateRef, stateProblem);
    }
    if (insertId.isNotEmpty())
        if (const auto it = legacyExternalStates.find(insertId); it != legacyExternalStates.end())
        {
            // The stream reads the stored block in place without copying it, which holds because
            // the map entry outlives the stream.
            juce::MemoryInputStream stream(it->second, false);
            // Bytes that don't form a valid tree are treated as if no state had been stored.
            if (auto tree = juce::ValueTree::readFromStream(stream); tree.isValid())
                return tree;
        }
    return std::nullopt;
}

// Tries the copies of one product in order of preference until one loads. The outcome holds that
// plug-in and its description, or a null plug-in with the reasons collected on the way. The
// plug-in is not on the track yet: createExternal places it. Its processor may also still be in
// the making on another thread.
InsertManager::LoadOutcome InsertManager::loadFirstCopy(audioengine::Track& host, const juce::PluginDescription& requested,
                                                        const std::optional<juce::ValueTree>& savedState)
{
    LoadOutcome outcome;
    const auto preference = tarnvelle::catalog::inFolders(PluginScanner::standardSearchFolders());
    const auto copies = tarnvelle::catalog::withCopiesInPreferredOrder(scanner.getPluginTypesSnapshot(), preference);
    // The requested description, the known copies, the format order and the folder preference
    // together decide which copy is tried first.
    auto candidates = tarnvelle::catalog::orderLoadCandidates(requested, copies, tarnvelle::catalog::defaultFormatOrder(), preference);
    const auto pedal = scanner.getInstantiationPedalFile();
    // A product whose requested copy crashed the program stays blocked in
    // every format: its other copies are not tried in its place.
    const bool requestedBlocked = scanner.isInstantiationBlocked(requested);

    for (const auto& copy : candidates)
    {
        const auto label = copy.pluginFormatName.isNotEmpty() ? copy.pluginFormatName : juce::String("Unknown format");
        const auto id = copy.createIdentifierString();
        const bool designer = tarnvelle::pluginscan::isStandaloneTarnvelleFxDesigner(copy);
        const bool olderWaveShell = shouldBlockWaveShellAtCreation(copy);
        const bool failedBefore = failedThisSession.contains(id);
        const bool crashBlocked = scanner.isInstantiationBlocked(copy);
        // requestedBlocked doesn't change inside the loop, so when it is set each candidate is
        // skipped and no plug-in code runs.
        if (requestedBlocked || designer || olderWaveShell || failedBefore || crashBlocked)
        {
            // The first reason that has a text is kept. A copy skipped just for an earlier failure
            // gives an empty text, so the reason of a later copy can still take its place.
            if (outcome.firstBlockDetail.isEmpty())
                outcome.firstBlockDetail = requestedBlocked ? scanner.instantiationBlockDetail(requested)
                                           : crashBlocked   ? scanner.instantiationBlockDetail(copy)
                                           : designer       ? "not supported by Tarnvelle Pro"
                                           : olderWaveShell ? "a newer version is installed"
                                                            : "";
            // Remembered apart from the block details, so createExternal can still name the
            // earlier failure when no other reason has turned up.
            outcome.failedEarlier = outcome.failedEarlier || failedBefore;
            outcome.attempts.add(label + ": unavailable or blocked");
            continue;
        }

        // On disk before the plug-in's code runs, so a crash inside it is blamed on it.
        DiagnosticManager::instance().notePluginAction(
            "native.inserts.create.instantiate",
            DiagnosticManager::pluginBreadcrumbDetails(copy.name, copy.pluginFormatName, copy.createIdentifierString(), {}));
        // Noted before the pedal is written. A hand-off still waiting for an earlier plug-in then
        // finds that it no longer has the latest write and leaves this pedal alone.
        pedalWriteClock.noteWrite();
        writePedal(pedal, copy.fileOrIdentifier);

        auto tree = audioengine::ExternalPlugin::create(host.edit.engine, copy);
        // A saved state of another shape is not used: the fresh tree made above stands, and the
        // plug-in loads without its saved settings.
        if (savedState.has_value() && savedState->hasType("PLUGIN") && savedState->getProperty("type").toString() == "vst")
        {
            // A state saved from another copy of the product now names this one.
            auto retargeted = savedState->createCopy();
            // The id belongs to the plug-in the state was saved from, so it is not carried over to
            // the new one.
            retargeted.removeProperty("id", nullptr);
            retargeted.setProperty("uniqueId", hexOrZero(copy.uniqueId), nullptr);
            retargeted.setProperty("uid", hexOrZero(copy.deprecatedUid), nullptr);
            retargeted.setProperty("filename", copy.fileOrIdentifier, nullptr);
            retargeted.setProperty("name", copy.name, nullptr);
            retargeted.setProperty("manufacturer", copy.manufacturerName, nullptr);
            tree = retargeted;
        }

        auto plugin = host.edit.getPluginCache().createNewPlugin(tree);
        auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin.get());
        juce::String failure;
        if (external == nullptr)
        {
            outcome.attempts.add(label + ": wrapper creation failed");
            failure = "wrapper creation failed";
        }
        else if (external->getAudioPluginInstance() == nullptr && ! external->isInitialisingAsync())
        {
            // The format's message is generic when the library itself did not
            // load; the system loader says why (a library it needs is missing).
            failure = tarnvelle::pluginscan::libraryLoadError(tarnvelle::pluginscan::pluginLibraryFile(copy.fileOrIdentifier));
            // From the most to the least specific: the system loader's reason, the format's
            // message, a fixed text. The last one matters, because the code below takes an empty
            // failure for success.
            if (failure.isEmpty())
                failure = external->getLoadError().trim();
            if (failure.isEmpty())
                failure = "processor instantiation failed";
            outcome.attempts.add(label + ": " + failure);
        }
        if (failure.isNotEmpty())
        {
            // Candidates come in order of preference, so the first failure is the one to report.
            if (outcome.firstFailure.isEmpty())
                outcome.firstFailure = failure;
            // While the id is on this list, later calls skip the copy instead of running into the
            // same failure again.
            failedThisSession.addIfNotAlreadyThere(id);
            // The plug-in returned control, so it did not crash; a pedal left behind would blame
            // it for whatever ends the program next.
            clearInstantiationPedal();
            plugin = nullptr;
            continue;
        }
        // The fault recorder can now tell this plug-in's code from ours.
        tarnvelle::pluginfault::noteExternalPluginLoaded(copy);
        // Ends the pedal's cover now, or once the processor is made if that is still going on.
        releaseInstantiationPedal(plugin, copy);
        outcome.plugin = plugin;
        outcome.copy = copy;
        break;
    }
    return outcome;
}

// Loads the plug-in with its state, places it and describes it as JSON. When no copy loads, a kept
// external insert becomes a placeholder and a fresh request gets an error listing the attempts.
juce::var InsertManager::createExternal(audioengine::Track& host, const juce::PluginDescription& requested, const juce::String& pluginType,
                                        int slot, const juce::String& insertId, const juce::var& externalStateRef,
                                        const std::optional<tarnvelle::hydration::PreparedExternalPluginState>& prepared,
                                        bool externalFlag, const juce::var& keep, juce::String* stateProblem)
{
    // The state has to be found first, because it goes into the tree from which the plug-in is
    // made.
    const auto saved = savedStateFor(insertId, externalStateRef, prepared, stateProblem);
    auto outcome = loadFirstCopy(host, requested, saved);

    if (outcome.plugin == nullptr)
    {
        clearInstantiationPedal();
        if (externalFlag)
        {
            const auto source = withType(keep, pluginType);
            // A failure from this attempt outranks a block. If the first copy was blocked and the
            // second failed to load, the placeholder shows the second one's message.
            if (outcome.firstFailure.isNotEmpty())
                return createUnavailableInsert(host, slot, insertId, source, externalStateRef, "failed_to_load", outcome.firstFailure);
            if (outcome.firstBlockDetail.isNotEmpty())
                return createUnavailableInsert(host, slot, insertId, source, externalStateRef, "blocked", outcome.firstBlockDetail);
            // What is left are copies skipped for an earlier failure, or no candidates at all; in
            // the second case the detail stays empty.
            return createUnavailableInsert(host, slot, insertId, source, externalStateRef, "failed_to_load",
                                           outcome.failedEarlier ? "failed to load earlier in this session" : "");
        }
        auto error = std::make_unique<juce::DynamicObject>();
        // The attempts are joined in the order they were made, for example: Tried VST3:
        // unavailable or blocked; VST: processor instantiation failed.
        error->setProperty("creationError", "Could not load " + tarnvelle::catalog::displayNameOf(requested) + ". Tried "
                                                + (outcome.attempts.isEmpty() ? juce::String("No compatible scanned format is available.")
                                                                              : outcome.attempts.joinIntoString("; ")));
        error->setProperty("pluginName", tarnvelle::catalog::displayNameOf(requested));
        error->setProperty("requestedPluginId", pluginType);
        juce::Array<juce::var> attempts;
        for (const auto& attempt : outcome.attempts)
            attempts.add(attempt);
        error->setProperty("attempts", attempts);
        error->setProperty("failureKind", "plugin");
        return juce::var(error.release());
    }

    auto& plugin = *outcome.plugin;
    tarnvelle::keyinput::restoreKeyInput(engineManager, plugin, {});
    if (! placeInsert(host, plugin, slot, insertId))
    {
        clearInstantiationPedal();
        return makeInsertCreationError("Track '" + host.getName() + "' has no room for another plug-in.", "internal");
    }

    // During a hydration hold the graph is not rebuilt, so the plug-in is
    // prepared here and released when the hold ends.
    auto* external = dynamic_cast<audioengine::ExternalPlugin*>(&plugin);
    // Each condition is needed: a processor that is ready, a hold in force, a plug-in of the
    // current edit, and no earlier preparation that this one would double.
    if (external != nullptr && external->getAudioPluginInstance() != nullptr && engineManager.hydrationGraphHold != nullptr
        && engineManager.getEdit() == &plugin.edit && ! plugin.isInitialised())
    {
        auto& devices = engineManager.getAudioDeviceManager();
        auto* device = devices.getCurrentAudioDevice();
        // Without an open device the rate is 0, and the preparation is skipped whatever the block
        // size.
        const double rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
        const int block = device != nullptr ? device->getCurrentBufferSizeSamples() : 256;
        if (rate > 0 && block > 0)
        {
            plugin.baseClassInitialise({ audioengine::TimePosition(), rate, block });
            // One entry for one initialise call, so that the end of the hold can balance it.
            engineManager.deferredPluginDeinits.push_back(outcome.plugin);
        }
    }

    // From here on the copy that loaded is described, which may be in another format than the one
    // requested.
    const auto& copy = outcome.copy;
    auto json = std::make_unique<juce::DynamicObject>();
    json->setProperty("id", ensureInsertAppId(plugin));
    // The master track goes by the fixed id 999, which closeEditorWindowsForTrack recognises as
    // well.
    json->setProperty("trackId", host.isMasterTrack() ? (juce::int64) 999 : engineManager.getInsertHostAppId(host).getLargeIntValue());
    // This is the loaded copy's identifier, so it can differ from the type the caller asked for.
    json->setProperty("pluginType", copy.createIdentifierString());
    json->setProperty("bypassed", ! plugin.isEnabled());
    json->setProperty("slotIndex", slot);
    json->setProperty("isExternal", true);
    json->setProperty("pluginName", tarnvelle::catalog::displayNameOf(copy));
    json->setProperty("manufacturer", copy.manufacturerName);
    json->setProperty("format", copy.pluginFormatName);
    json->setProperty("pluginId", copy.createIdentifierString());
    json->setProperty("pluginPath", copy.fileOrIdentifier);
    json->setProperty("pluginUniqueId", tarnvelle::catalog::hexUniqueId(copy));
    tarnvelle::keyinput::describeKeyInput(engineManager, plugin, *json);
    json->setProperty("parameters", juce::var(new juce::DynamicObject()));
    return juce::var(json.release());
}
