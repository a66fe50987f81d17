#pragma once

#include "plugins/inserts/InsertHost.h"
#include "plugins/inserts/PluginStateFiles.h"
#include "plugins/inserts/PreparedExternalPluginState.h"
#include "plugins/inserts/UnavailableInserts.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "platform/webview/WebViewOptions.h"
#include "windows/InAppOverlay.h"
#include "windows/PluginEditorChangeWatch.h"
#include "windows/PluginEditorCrashGuard.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

class EngineManager;
class PluginScanner;
class AvailablePluginList;
class ExternalParameterGestureRelay;

namespace tarnvelle
{
class UnavailableInsertPlugin;

namespace notenames
{
// A plug-in's key name made fit for display: white space collapsed, at most 64 characters.
juce::String cleanNoteName(const juce::String& raw);
}
} // namespace tarnvelle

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
    void setInAppOverlays(const juce::Array<InAppOverlay>& overlays);
    const juce::Array<InAppOverlay>& getInAppOverlays() const noexcept { return inAppOverlays; }
    // While the main page holds a modal question the editor windows are off
    // the screen (also those opened meanwhile); they come back after it.
    void setOwnerModalOpen(bool open);

    // The on-screen keyboard: notes go to the MIDI tracks that listen now.
    void virtualMidiNoteOn(int note, int velocity);
    void virtualMidiNoteOff(int note);
    void virtualMidiAllNotesOff();

    // The key names an external instrument insert gives its notes
    // {insertId, category, isInstrument, notes}; void without a loaded external insert.
    juce::var getInsertNoteNames(const juce::String& insertId);
    // A note on the track's built-in instruments, ended after durationMs (at least 1).
    void previewMidiNote(const juce::String& trackId, int note, int velocity, int durationMs = 200);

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
    // `prepared` is the state hydration read for this insert; it is used only
    // when it was read beside the present project file. `stateProblem`, when
    // given, receives why a referenced state could not be read (the insert is
    // then made at its plug-in's defaults).
    juce::var createInsert(const juce::String& trackId, const juce::String& pluginType, int slotIndex, const juce::String& insertId,
                           const juce::var& externalStateRef, const juce::var& resolveHints,
                           const std::optional<tarnvelle::hydration::PreparedExternalPluginState>& prepared,
                           const juce::var& keepWhenUnavailable, juce::String* stateProblem = nullptr);
    bool shouldBlockWaveShellAtCreation(const juce::PluginDescription&) const;
    void clearInstantiationPedal();
    static juce::var makeInsertCreationError(const juce::String& message, const juce::String& failureKind);
    static juce::var unavailableInsertRefusal(const juce::String& pluginName, const juce::String& what);
    // Identifier strings of copies that failed to instantiate in this run; only grows.
    juce::StringArray failedThisSession;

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
    // An edit found in a native editor that the next poll reports.
    bool pendingNativeChange = false;
    // Attaching a native editor to an external insert starts its relay.
    void attachGestureRelay(const juce::String& insertId, std::function<double()> clockForTests = {});
    void detachGestureRelay(const juce::String& insertId);
    ExternalParameterGestureRelay* getGestureRelay(const juce::String& insertId) const;

    //==============================================================================
    // An effect designer's chain and assistant chat, by insert id.
    juce::var getTarnvelleFxChain(const juce::String& insertId);
    // The normalised chain, or {ok: false, error}.
    juce::var setTarnvelleFxChain(const juce::String& insertId, const juce::var& chain);
    juce::var getTarnvelleFxChat(const juce::String& insertId);
    bool setTarnvelleFxChat(const juce::String& insertId, const juce::var& messages);

    //==============================================================================
    // Editor windows: one floating window per insert, a built-in page or the
    // page's chrome over the plug-in's native editor.
    class PluginEditorWindow;
    class EditorStateProbe;
    using PluginWindowOptionsFactory =
        std::function<tarnvelle::webview::WebViewOptions(const juce::String& insertId, juce::Component::SafePointer<juce::Component>)>;
    using PluginWindowUrlFactory = std::function<juce::String(const juce::String& surface, const juce::String& insertId)>;

    bool openInsertEditor(const juce::String& insertId);
    void tryAttachExternalEditor(const juce::String& insertId);
    bool handlePluginWindowCommand(const juce::String& source, const juce::String& method, const juce::var& params);
    void closeEditorWindow(const juce::String& insertId);
    void closeEditorWindowsForTrack(const juce::String& trackId);
    void closeAllEditorWindows();
    bool hasOpenEditorWindow(const juce::String& insertId) const { return editorWindows.count(insertId) > 0; }
    PluginEditorWindow* getEditorWindow(const juce::String& insertId) const;
    const std::map<juce::String, std::unique_ptr<PluginEditorWindow>>& getEditorWindows() const noexcept { return editorWindows; }

    // Judges every open native editor after the edit changed (at most every
    // 250 ms); true when the user edited a plug-in inside its editor.
    bool pollPluginEditorChange(juce::int64 timeOfLastEditChange, bool hydrationInProgress, double nowMs);
    // Runs a change the program makes to the parameters of these inserts, so
    // that the state change it causes is not taken for an edit in the editor.
    void runHostSet(const juce::StringArray& insertIds, const std::function<void()>& work);
    // Inserts that have both an editor window and a change-watch entry.
    juce::StringArray getWatchedEditorInsertIds() const;
    void scheduleEditorCrashGuardTick();
    void runEditorCrashGuardTick(double nowMs);
    // True when the plug-in's library needs GTK 2 (its editor is never opened then).
    bool editorNeedsGtk2(const juce::String& fileOrIdentifier);
    // The editors on the crash list as rows of the manager's "Blocked after a
    // crash" {id, name, format, blockedFor "editor"}, and taking one off it.
    juce::Array<juce::var> getEditorCrashBlockedRows() const;
    void unblockEditor(const juce::String& key);
    // The insert manager's line on standard output and in the session log.
    static void writeLog(const juce::String& line);

    // Forgets what belongs to the edit being replaced.
    void resetForEditReplacement();

    bool deferWhileExternalEditorCallIsActive(std::function<void()> function);
    void beginExternalEditorCall() { ++externalEditorCallDepth; }
    void endExternalEditorCall();

    PluginWindowOptionsFactory pluginWindowOptionsFactory;
    PluginWindowUrlFactory pluginWindowUrlFactory;
    juce::Component::SafePointer<juce::Component> pluginWindowOwner;
    std::unique_ptr<PluginEditorCrashGuard> editorCrashGuard;
    tarnvelle::PluginEditorChangeWatch editorChangeWatch;
    juce::int64 lastSeenEditChangeTime = -1;
    bool pendingChangeCheck = false;
    double lastChangeCheckMs = -1e300;
    // Milliseconds between a successful attach and the crash guard's tick.
    int editorCrashGuardTickMs = 3050;

    //==============================================================================
    // Unavailable placeholders: inactive inserts in their slots that pass
    // audio through and keep what the insert needs to come back in place.
    struct UnavailableInsert
    {
        juce::String insertId, reason, savedInsertText;
    };
    std::vector<UnavailableInsert> getUnavailableInserts() const;
    std::vector<tarnvelle::unavailable::InactiveInsertIdentity> getInactiveInsertIdentities() const;
    // The placeholder's insert JSON, or a creation error {creationError, failureKind}.
    juce::var createUnavailableInsert(audioengine::Track& host, int slot, const juce::String& insertId, const juce::var& source,
                                      const juce::var& externalStateRef, const juce::String& reason, const juce::String& detail);
    // True when the real plug-in now stands in the placeholder's place.
    bool activateUnavailableInsert(const juce::String& insertId,
                                   const std::optional<tarnvelle::hydration::PreparedExternalPluginState>& prepared);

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
    // The hash of an external plug-in's saved state and parameter values, and its last reported activity.
    tarnvelle::PluginEditorChangeWatch::Reading readPluginState(const juce::String& insertId);
    static juce::uint64 hashPluginState(const juce::MemoryBlock& state, const juce::Array<juce::AudioProcessorParameter*>& parameters);
    juce::var refreshExternalPluginProcessors(const juce::var& insertIds);

    //==============================================================================
    // Descriptions a test adds to what the scan found, by plug-in type.
    std::map<juce::String, juce::PluginDescription> scannedExternalPlugins;

private:
    juce::Array<InAppOverlay> inAppOverlays;
    bool ownerModalOpen = false;
    std::map<juce::String, bool> gtk2Libraries;
    std::map<juce::String, std::unique_ptr<PluginEditorWindow>> editorWindows;
    // The size a built-in type's page last asked its window for: the next
    // window of that type opens at it, with no grow once its page is ready.
    std::map<juce::String, juce::Rectangle<int>> builtinWindowSizes;
    std::map<juce::String, std::shared_ptr<EditorStateProbe>> editorStateProbes;

    juce::var createBuiltIn(audioengine::Track& host, const juce::String& pluginType, int slot, const juce::String& insertId,
                            const juce::var& keep, const juce::var& externalStateRef);
    juce::var createExternal(audioengine::Track& host, const juce::PluginDescription& requested, const juce::String& pluginType,
                             int slot, const juce::String& insertId, const juce::var& externalStateRef,
                             const std::optional<tarnvelle::hydration::PreparedExternalPluginState>& prepared, bool externalFlag,
                             const juce::var& keep, juce::String* stateProblem);
    std::optional<juce::ValueTree> savedStateFor(const juce::String& insertId, const juce::var& externalStateRef,
                                                 const std::optional<tarnvelle::hydration::PreparedExternalPluginState>& prepared,
                                                 juce::String* stateProblem) const;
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
    void releaseInstantiationPedal(juce::ReferenceCountedObjectPtr<audioengine::Plugin> plugin, const juce::PluginDescription& copy);
    // Runs a loaded plug-in's own code that makes or drives more than its
    // running instance (a second edit controller) as an instantiation runs:
    // under the instantiation pedal and after a breadcrumb, so that a crash in
    // it blocks the plug-in at the next start. Message thread only.
    void underCrashBracket(const juce::PluginDescription& copy, const juce::String& insertId, const juce::String& action,
                           const std::function<void()>& call);
    // A VST3 instrument's key names, asked once per plug-in and component state.
    std::map<int, juce::String> vst3KeyNamesOf(juce::AudioPluginInstance&, const juce::PluginDescription& copy, const juce::String& insertId);
    std::map<juce::String, std::map<int, juce::String>> vst3KeyNameCache;
    bool placeInsert(audioengine::Track& host, audioengine::Plugin& plugin, int slot, const juce::String& insertId);
    // A placeholder for a plug-in found in no scanned list, with the reason the scanner gives.
    juce::var keepMissingPlugin(audioengine::Track& host, const juce::String& pluginType, int slot, const juce::String& insertId,
                                const juce::var& keep, const juce::var& hints, const juce::var& externalStateRef);
    juce::var placeholderJson(tarnvelle::UnavailableInsertPlugin&, audioengine::Track&);
    tarnvelle::UnavailableInsertPlugin* findPlaceholder(const juce::String& insertId);
    void removeLanesTargeting(const juce::String& insertId);
    void markDirty(const juce::String& insertId);
    juce::String trackAppIdOf(audioengine::Track&) const;

    EngineManager& engineManager;
    PluginScanner& scanner;
    // Keeps what the offered list derives from an unchanged scanned list.
    std::unique_ptr<AvailablePluginList> availablePlugins;
    juce::Component::SafePointer<juce::Component> mainWindow;

    std::map<juce::String, std::unique_ptr<ExternalParameterGestureRelay>> gestureRelays;
    int externalEditorCallDepth = 0;
    std::vector<std::function<void()>> deferredUntilExternalEditorCallEnds;

    juce::File projectFile;
    std::map<juce::String, juce::MemoryBlock> legacyExternalStates;
    mutable std::mutex externalStateLock;
    std::set<juce::String> externalStateDirtyIds;
    std::map<juce::String, juce::var> externalStateRefs;
    tarnvelle::hydration::PedalWriteClock pedalWriteClock;

    JUCE_DECLARE_WEAK_REFERENCEABLE(InsertManager)
};
