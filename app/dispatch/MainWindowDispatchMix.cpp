// The bus, send, mix, automation and MIDI domains, served by the command
// classes over the engine and send managers; the window hands them its
// pushes and the calls of the insert and recording managers.
#include "app/window/MainWindow.h"

#include "engine/EngineManager.h"
#include "engine/routing/SendManager.h"
#include "plugins/inserts/InsertManager.h"
#include "recording/RecordingManager.h"

tarnvelle::commands::MixCommands::Hooks MainWindow::makeMixCommandHooks()
{
    tarnvelle::commands::MixCommands::Hooks hooks;
    hooks.pushTrackList = [this] { pushTrackListIfChanged(); };
    hooks.pushSendList = [this] { pushSendListIfChanged(); };
    // A deleted track takes its plug-in windows with it.
    hooks.closeEditorWindowsForTrack = [this](const juce::String& trackId) { insertManager.closeEditorWindowsForTrack(trackId); };
    hooks.pushRegionList = [this] { pushRegionListIfChanged(false); };
    return hooks;
}

tarnvelle::commands::AutomationCommands::Hooks MainWindow::makeAutomationCommandHooks()
{
    tarnvelle::commands::AutomationCommands::Hooks hooks;
    hooks.afterAutomationHandback = [this] { afterAutomationHandback(); };
    hooks.pushTransportState = [this] { pushTransportStateIfChanged(); };
    return hooks;
}

tarnvelle::commands::MidiCommands::Hooks MainWindow::makeMidiCommandHooks()
{
    tarnvelle::commands::MidiCommands::Hooks hooks;

    // The recording manager takes keyboard notes once recording fills it in;
    // until then the engine's wait-for-note flag is all there is to read.
    hooks.recordingWaitsForNote = [this] {
        return [this](auto& recording) {
            if constexpr (requires { recording.isWaitingForNote(); })
                return (bool) recording.isWaitingForNote();
            else
                return engineManager.waitingForNote;
        }(recordingManager);
    };
    hooks.recordingNoteOn = [this](int pitch, int velocity) {
        [&](auto& recording) {
            if constexpr (requires { recording.virtualMidiNoteOn(pitch, velocity); })
                recording.virtualMidiNoteOn(pitch, velocity);
        }(recordingManager);
    };
    hooks.recordingNoteOff = [this](int pitch) {
        [&](auto& recording) {
            if constexpr (requires { recording.virtualMidiNoteOff(pitch); })
                recording.virtualMidiNoteOff(pitch);
        }(recordingManager);
    };
    hooks.recordingAllNotesOff = [this] {
        [&](auto& recording) {
            if constexpr (requires { recording.virtualMidiAllNotesOff(); })
                recording.virtualMidiAllNotesOff();
        }(recordingManager);
    };

    hooks.keyboardNoteOn = [this](int pitch, int velocity) { insertManager.virtualMidiNoteOn(pitch, velocity); };
    hooks.keyboardNoteOff = [this](int pitch) { insertManager.virtualMidiNoteOff(pitch); };
    hooks.keyboardAllNotesOff = [this] { insertManager.virtualMidiAllNotesOff(); };

    // A timed preview note: the insert manager's own once it offers one,
    // else the engine's note preview with its note-off after the duration.
    hooks.previewNote = [this](const juce::String& trackId, int pitch, int velocity, int durationMs) {
        [&](auto& inserts) {
            if constexpr (requires { inserts.previewMidiNote(trackId, pitch, velocity, durationMs); })
            {
                inserts.previewMidiNote(trackId, pitch, velocity, durationMs);
            }
            else
            {
                engineManager.previewMidiNoteOn(trackId, pitch, velocity);
                juce::Component::SafePointer<MainWindow> window(this);
                juce::Timer::callAfterDelay(durationMs, [window, trackId, pitch] {
                    if (window != nullptr && ! window->hasTeardownStarted())
                        window->engineManager.previewMidiNoteOff(trackId, pitch);
                });
            }
        }(insertManager);
    };

    hooks.pushRegionList = [this](bool includeLive) { pushRegionListIfChanged(includeLive); };
    hooks.pushTransportState = [this] { pushTransportStateIfChanged(); };
    return hooks;
}
