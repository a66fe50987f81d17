#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "windows/InAppOverlay.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

class EngineManager;
class PluginScanner;

namespace tarnvelle::plugin_state
{
// Content-addressed state files: "plugin-state/sha256-<digest>.tvs-plugin-state"
// inside a project folder, referenced as {version, path, sha256, size}.
juce::var makeReference(const juce::MemoryBlock& state);
// Writes the state file into the folder unless an identical one is there.
bool writeSidecar(const juce::File& projectFolder, const juce::MemoryBlock& state, juce::String& error);
// The bytes of a referenced state file, only when the reference is well formed,
// the file lies inside the folder, has exactly "size" bytes and its digest matches.
std::optional<juce::MemoryBlock> readVerifiedSidecar(const juce::File& projectFolder, const juce::var& reference);
// 64 lower-case hexadecimal digits.
juce::String sha256Hex(const juce::MemoryBlock& bytes);
// Copies every referenced state file from one project folder to another,
// verifying each; a references value that is no array copies nothing.
bool copySidecars(const juce::File& sourceRoot, const juce::File& destinationRoot, const juce::var& references, juce::String& error);
} // namespace tarnvelle::plugin_state

// Plug-in inserts on tracks. Holds what the main window's pushes, timer,
// shutdown and session restore ask of it; hosting plug-ins arrives with the
// inserts. Until then an insert of a restored session is kept as an inactive
// placeholder when its entry asks to be kept, so the page still lists it.
class InsertManager
{
public:
    InsertManager(EngineManager& engineManagerToUse, PluginScanner& scannerToUse)
        : engineManager(engineManagerToUse), scanner(scannerToUse) {}

    void setMainWindow(juce::Component::SafePointer<juce::Component> window) { mainWindow = window; }

    juce::var getAllInserts() const;
    void closeAllEditorWindows() {}
    // The main page's overlay areas, kept for the editor windows (also those opened later).
    void setInAppOverlays(const juce::Array<InAppOverlay>& overlays) { inAppOverlays = overlays; }
    const juce::Array<InAppOverlay>& getInAppOverlays() const noexcept { return inAppOverlays; }
    // Answers whether an open native editor changed its plug-in's state since last asked.
    bool pollPluginEditorChange(double /*editChangeTime*/, bool /*hydrationInProgress*/, double /*nowMs*/) { return false; }
    // Forgets the change watch, the placeholders and the changed-insert record of the edit being replaced.
    void resetForEditReplacement();

    // The on-screen keyboard: notes go to the MIDI tracks that listen now.
    void virtualMidiNoteOn(int note, int velocity);
    void virtualMidiNoteOff(int note);
    void virtualMidiAllNotesOff();

    //==============================================================================
    // Restoring inserts of a session document.

    // Runs the function after the native plug-in editor call on the stack has
    // returned; false (and nothing queued) when no such call is active.
    bool deferWhileExternalEditorCallIsActive(std::function<void()> function);
    void beginExternalEditorCall() { ++externalEditorCalls; }
    void endExternalEditorCall();

    // External inserts of the current edit still initialising asynchronously.
    int getInitialisingExternalPluginCount() const { return initialisingExternalPlugins; }

    // The scanned description matching a stored external insert; none for
    // built-in types and for plug-ins the scan does not know.
    std::optional<juce::PluginDescription> findExternalPluginDesc(const juce::String& pluginType, const juce::var& resolveHints) const;

    // Creates an insert; answers its JSON (with "id", and "unavailable" for a
    // placeholder) or a creation error without "id".
    juce::var createInsert(const juce::String& trackId, const juce::String& pluginType, int slotIndex,
                           const juce::String& savedInsertId, const juce::var& externalStateRef, const juce::var& resolveHints,
                           const std::optional<juce::ValueTree>& preparedState, const juce::var& placeholderDescription);

    juce::var setInsertBypass(const juce::String& insertId, bool bypassed);
    juce::var setAutomationEnabledParams(const juce::String& insertId, const juce::var& parameterIds);
    juce::var setInsertParameter(const juce::String& insertId, const juce::String& parameterId, const juce::var& value);

    // A placeholder's facts, in host and slot order, for activation passes.
    struct UnavailableInsert
    {
        juce::String insertId, reason, savedInsertText;
    };
    std::vector<UnavailableInsert> getUnavailableInserts() const;
    // Replaces a placeholder whose plug-in can now be created; false keeps it.
    bool activateUnavailableInsert(const juce::String& insertId, const std::optional<juce::ValueTree>& preparedState);

    //==============================================================================
    // External plug-in state of the session's project.
    struct PreparedExternalPluginProject
    {
        juce::String projectFilePath;
        std::map<juce::String, juce::MemoryBlock> legacyStates;
        juce::var legacyStateRefs;
        juce::String error;
    };

    // Writes a state file into the project file's folder.
    static bool writeExternalPluginStateSidecar(const juce::MemoryBlock& state, const juce::File& projectFile, juce::String& error);
    void takeOverPreparedProject(PreparedExternalPluginProject prepared);
    juce::String getActiveProjectPath() const;
    const std::map<juce::String, juce::MemoryBlock>& getLegacyStates() const { return legacyStates; }
    void clearLegacyStates() { legacyStates.clear(); }

    //==============================================================================
    // Seams standing in for plug-in hosting (set by tests and, later, by the inserts).
    int initialisingExternalPlugins = 0;
    std::map<juce::String, juce::PluginDescription> scannedExternalPlugins; // by plug-in type
    std::function<juce::var(const juce::String& trackId, const juce::String& pluginType, int slotIndex,
                            const juce::String& savedInsertId, const std::optional<juce::ValueTree>& preparedState)>
        createInsertHook;
    std::function<bool(const juce::String& insertId, const std::optional<juce::ValueTree>& preparedState)> activateHook;
    // Why a kept insert is inactive; plug-ins cannot be hosted by this version yet.
    juce::String placeholderReason { "unsupported_by_this_version" };

private:
    juce::Array<InAppOverlay> inAppOverlays;

    struct Placeholder
    {
        juce::String insertId, trackId, pluginType, pluginName, reason;
        int slotIndex = -1;
        bool bypassed = false;
        juce::var savedInsert;
    };

    juce::var placeholderJson(const Placeholder& placeholder) const;
    Placeholder* findPlaceholder(const juce::String& insertId);

    EngineManager& engineManager;
    PluginScanner& scanner;
    juce::Component::SafePointer<juce::Component> mainWindow;

    std::vector<Placeholder> placeholders;
    int nextInsertNumber = 1;
    int externalEditorCalls = 0;
    std::vector<std::function<void()>> afterEditorCall;

    mutable std::mutex externalStateLock;
    juce::String activeProjectPath;
    std::map<juce::String, juce::MemoryBlock> legacyStates;
};
