#pragma once

#include "plugins/inserts/InsertHost.h"
#include "plugins/inserts/PluginStateFiles.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "windows/InAppOverlay.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

class EngineManager;
class PluginScanner;
class ExternalParameterGestureRelay;

namespace audioengine
{
class Plugin;
class Track;
} // namespace audioengine

namespace tarnvelle::hydration
{
// Counts the writes of the instantiation pedal, so that a delayed deletion
// leaves the file to a later writer. Message thread only.
struct PedalWriteClock
{
    std::shared_ptr<juce::uint64> counter = std::make_shared<juce::uint64>(0);

    void noteWrite() { ++*counter; }
    // True while no later write happened.
    std::function<bool()> clearCheckForLatestWrite() const
    {
        return [shared = counter, seen = *counter] { return *shared == seen; };
    }
};
} // namespace tarnvelle::hydration

// The plug-in inserts of the session's tracks: creation from built-in types
// and scanned copies, the insert JSON, edits, key inputs, parameters, the
// gesture relays of native editors and the external plug-in state files.
// Message thread only, except where a member says otherwise.
class InsertManager
{
public:
    InsertManager(EngineManager& engineManagerToUse, PluginScanner& scannerToUse);
    ~InsertManager();

    void setMainWindow(juce::Component::SafePointer<juce::Component> window) { mainWindow = window; }

    // Set by the main window: an insert's automation request and a key pressed in a plug-in window.
    std::function<void(const juce::var&)> onAutomationRequest, onPluginWindowKey;
    // The main page's overlay areas, kept for the editor windows (also those opened later).
    void setInAppOverlays(const juce::Array<InAppOverlay>& overlays) { inAppOverlays = overlays; }
    const juce::Array<InAppOverlay>& getInAppOverlays() const noexcept { return inAppOverlays; }

    // The on-screen keyboard: notes go to the MIDI tracks that listen now.
    void virtualMidiNoteOn(int note, int velocity);
    void virtualMidiNoteOff(int note);
    void virtualMidiAllNotesOff();

    //==============================================================================
    // Lookups and the insert JSON.
    juce::var serializeInsert(audioengine::Plugin&, audioengine::Track&);
    // Every insert in host order; repairs the stored slots of each track.
    juce::var getAllInserts();
    juce::var getInsertById(const juce::String& insertId);
    audioengine::Plugin* findPluginById(const juce::String& insertId);
    juce::String getExternalPluginDescriptionXml(const juce::String& insertId);
    static int countTrackInserts(const audioengine::Track&);
    // External inserts of the current edit whose processor is still being created.
    int getInitialisingExternalPluginCount() const;

    //==============================================================================
    // Creation.
    juce::var createInsert(const juce::String& trackId, const juce::String& pluginType, int slotIndex, const juce::String& insertId,
                           const juce::var& externalStateRef, const juce::var& resolveHints,
                           const std::optional<juce::ValueTree>& preparedState, const juce::var& keepWhenUnavailable);
    bool shouldBlockWaveShellAtCreation(const juce::PluginDescription&) const;
    void clearInstantiationPedal();
    static juce::var makeInsertCreationError(const juce::String& message, const juce::String& failureKind);
    static juce::var unavailableInsertRefusal(const juce::String& pluginName, const juce::String& what);
    // Identifier strings of copies that failed to instantiate in this run; only grows.
    juce::StringArray failedThisSession;
    // How long the instantiation pedal stays after a copy loaded.
    int pedalHandOffMs = 500;

    //==============================================================================
    // Edits.
    juce::var moveInsert(const juce::String& insertId, int newSlot, juce::String& error);
    juce::var transferInsert(const juce::String& insertId, const juce::String& trackId, int newSlot, juce::String& error);
    juce::var setInsertBypass(const juce::String& insertId, bool bypassed);
    bool deleteInsert(const juce::String& insertId);
    juce::var setAutomationEnabledParams(const juce::String& insertId, const juce::var& parameterIds);
    juce::var setInsertKeyInput(const juce::String& insertId, const juce::var& keyInput, juce::String& error);

    //==============================================================================
    // Catalog.
    std::optional<juce::PluginDescription> findExternalPluginDesc(const juce::String& pluginType, const juce::var& resolveHints) const;
    juce::var getAvailablePlugins() const;

    //==============================================================================
    // Parameters and gestures.
    juce::var getInsertParameterSchema(const juce::String& insertId, const juce::String& query, const juce::StringArray& parameterIds,
                                       int offset, int limit, bool includePluginIdentity);
    juce::var setInsertParameter(const juce::String& insertId, const juce::String& paramId, const juce::var& value);
    // Above 0 while the manager sets a parameter itself; the relays read it.
    int hostSetDepth = 0;
    bool pendingNativeChange = false;
    // Attaching a native editor to an external insert starts its relay.
    void attachGestureRelay(const juce::String& insertId, std::function<double()> clockForTests = {});
    void detachGestureRelay(const juce::String& insertId);
    ExternalParameterGestureRelay* getGestureRelay(const juce::String& insertId) const;

    //==============================================================================
    // Editor windows (none are opened by this version yet).
    void closeEditorWindow(const juce::String&) {}
    void closeAllEditorWindows() {}
    bool hasOpenEditorWindow(const juce::String&) const { return false; }
    bool openInsertEditor(const juce::String&) { return false; }
    // Answers whether an open native editor changed its plug-in's state since last asked.
    bool pollPluginEditorChange(double /*editChangeTime*/, bool /*hydrationInProgress*/, double /*nowMs*/) { return false; }
    // Forgets what belongs to the edit being replaced.
    void resetForEditReplacement();

    bool deferWhileExternalEditorCallIsActive(std::function<void()> function);
    void beginExternalEditorCall() { ++externalEditorCalls; }
    void endExternalEditorCall();

    //==============================================================================
    // Unavailable placeholders, kept in a list beside the edit.
    struct UnavailableInsert
    {
        juce::String insertId, reason, savedInsertText;
    };
    std::vector<UnavailableInsert> getUnavailableInserts() const;
    // Creates the placeholder's plug-in again; on success the placeholder goes.
    bool activateUnavailableInsert(const juce::String& insertId, const std::optional<juce::ValueTree>& preparedState);

    //==============================================================================
    // External plug-in state.
    struct PreparedExternalPluginProject
    {
        juce::String projectFilePath;
        std::map<juce::String, juce::MemoryBlock> legacyStates;
        juce::var legacyStateRefs;
        juce::String error;
    };
    struct ExternalPluginStateCapture
    {
        juce::String insertId;
        juce::MemoryBlock blob;
    };
    struct StateReading
    {
        juce::uint64 hash = 0;
        bool valid = false;
        double lastActivityMs = -1.0;
    };

    static bool writeExternalPluginStateSidecar(const juce::MemoryBlock& state, const juce::File& projectFile, juce::String& error);
    void takeOverPreparedProject(PreparedExternalPluginProject prepared);
    juce::String getActiveProjectPath() const;
    const std::map<juce::String, juce::MemoryBlock>& getLegacyStates() const { return legacyExternalStates; }
    void clearLegacyStates() { legacyExternalStates.clear(); }

    juce::var captureInsertForExternalState(const juce::String& insertId, std::vector<ExternalPluginStateCapture>& captures);
    juce::var captureAllInsertsForExternalState(std::vector<ExternalPluginStateCapture>& captures, bool captureAll);
    // The save job's report (any thread): written references, or the ids whose write failed.
    void noteExternalStateWritten(const std::map<juce::String, juce::var>& references);
    void noteExternalStateWriteFailed(const juce::StringArray& insertIds);
    bool isExternalStateDirty(const juce::String& insertId) const;
    // Something outside the manager changed the insert (an automation
    // hand-back): its external state is written again with the next save.
    void markExternalStateChanged(const juce::String& insertId) { markDirty(insertId); }
    StateReading readPluginState(const juce::String& insertId);
    juce::var refreshExternalPluginProcessors(const juce::var& insertIds);

    //==============================================================================
    // Descriptions a test adds to what the scan found, by plug-in type.
    std::map<juce::String, juce::PluginDescription> scannedExternalPlugins;

private:
    juce::Array<InAppOverlay> inAppOverlays;

    struct Placeholder
    {
        juce::String insertId, trackId, pluginType, pluginName, reason, detail;
        int slotIndex = -1;
        bool bypassed = false;
        juce::var savedInsert;
    };

    juce::var createBuiltIn(audioengine::Track& host, const juce::String& pluginType, int slot, const juce::String& insertId,
                            const juce::var& keep, const juce::var& externalStateRef);
    juce::var createExternal(audioengine::Track& host, const juce::PluginDescription& requested, const juce::String& pluginType,
                             int slot, const juce::String& insertId, const juce::var& externalStateRef,
                             const std::optional<juce::ValueTree>& preparedState, bool externalFlag, const juce::var& keep);
    std::optional<juce::ValueTree> savedStateFor(const juce::String& insertId, const juce::var& externalStateRef,
                                                 const std::optional<juce::ValueTree>& preparedState) const;
    // Tries the copies in order; the first that loads, with the attempt texts.
    struct LoadOutcome
    {
        juce::ReferenceCountedObjectPtr<audioengine::Plugin> plugin;
        juce::PluginDescription copy;
        juce::StringArray attempts;
        juce::String firstFailure, firstBlockDetail;
        bool failedEarlier = false;
    };
    LoadOutcome loadFirstCopy(audioengine::Track& host, const juce::PluginDescription& requested,
                              const std::optional<juce::ValueTree>& savedState);
    void schedulePedalHandOff();
    bool placeInsert(audioengine::Track& host, audioengine::Plugin& plugin, int slot, const juce::String& insertId);
    juce::var createPlaceholder(const juce::String& trackId, const juce::String& pluginType, int slot, const juce::String& insertId,
                                const juce::var& keep, const juce::var& externalStateRef, const juce::String& reason,
                                const juce::String& detail);
    juce::var placeholderJson(const Placeholder&) const;
    Placeholder* findPlaceholder(const juce::String& insertId);
    void removeLanesTargeting(const juce::String& insertId);
    void markDirty(const juce::String& insertId);
    juce::String trackAppIdOf(audioengine::Track&) const;

    EngineManager& engineManager;
    PluginScanner& scanner;
    juce::Component::SafePointer<juce::Component> mainWindow;

    std::map<juce::String, std::unique_ptr<ExternalParameterGestureRelay>> gestureRelays;
    std::vector<Placeholder> placeholders;
    int externalEditorCalls = 0;
    std::vector<std::function<void()>> afterEditorCall;

    juce::File projectFile;
    std::map<juce::String, juce::MemoryBlock> legacyExternalStates;
    mutable std::mutex externalStateLock;
    std::set<juce::String> externalStateDirtyIds;
    std::map<juce::String, juce::var> externalStateRefs;
    tarnvelle::hydration::PedalWriteClock pedalWriteClock;

    JUCE_DECLARE_WEAK_REFERENCEABLE(InsertManager)
};
