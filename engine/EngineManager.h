#pragma once

#include "audioengine/core/Time.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/playback/TransportControl.h"
#include "engine/AudioDropoutPoller.h"
#include "engine/EditProperties.h"
#include "engine/MidiPreviewSynth.h"
#include "engine/TarnvelleBehaviours.h"
#include "engine/TransportAppStateFollower.h"
#include "engine/devices/AudioInputHealth.h"
#include "engine/devices/DeviceActionTypes.h"
#include "engine/devices/EngineAudioDevices.h"
#include "engine/routing/MidiActivityRing.h"
#include "recording/midirec/MidiTakeModel.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <array>
#include <deque>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnvelle
{
class TarnvelleChannelPan;
}
namespace audioengine
{
class AuxSendPlugin;
class AutomationCurve;
} // namespace audioengine
class PrewarmAudioDeviceType;

// The hub of the engine session: owns the engine and its one in-memory edit,
// and offers the track, transport and routing operations the bridge calls.
// Message thread only unless a member says otherwise.
class EngineManager : public juce::ChangeListener,
                      public juce::Timer
{
public:
    using TimePosition = audioengine::TimePosition;
    using AudioTrack = audioengine::AudioTrack;

    //==============================================================================
    // Callback slots, set by the main window; each may be empty.
    std::function<void(const juce::String& id, const juce::String& title, const juce::String& message)> onNotice;
    std::array<std::function<void()>, 3> recordingStopHooks;
    std::array<std::function<void()>, 2> trackListChangedHooks;
    std::function<bool(TimePosition)> recordingSeekHook;
    std::function<void(std::function<void()>)> runUnderHostEdit;
    std::function<void(const juce::String& trackId, const juce::String& code, const juce::String& message)> onMidiInputWarning;
    std::function<void()> onRecordingInterruptedBySeek;

    //==============================================================================
    EngineManager();
    explicit EngineManager(std::unique_ptr<audioengine::PropertyStorage> storage);
    ~EngineManager() override;

    audioengine::Engine& getEngine() { return engine; }
    audioengine::Edit* getEdit() const { return edit.get(); }
    juce::AudioFormatManager& getFormatManager() { return formatManager; }
    juce::AudioDeviceManager& getAudioDeviceManager() { return audioDevices.getAudioDeviceManager(); }
    EngineAudioDevices& getEngineAudioDevices() { return audioDevices; }
    TarnvelleEngineBehaviour& getEngineBehaviour() { return *engineBehaviour; }
    TarnvelleUIBehaviour& getUIBehaviour() { return *uiBehaviour; }
    tarnvelle::TransportAppStateFollower& getTransportFollower() { return *transportFollower; }
    MidiActivityRing& getMidiActivityRing() { return midiActivityRing; }
    AudioInputHealth& getAudioInputHealth() { return *audioInputHealth; }
    AudioDropoutPoller& getDropoutPoller() { return *dropoutPoller; }
    MidiPreviewSynth& getPreviewSynth() { return *previewSynth; }

    //==============================================================================
    // Edit and graph holds
    void createNewEdit();
    void endHydrationGraphHold(const juce::String& reason, bool rebuild);
    void releaseBulkEdit(const juce::String& reason);
    // "engine.beginBulkEdit": with an edit whose transport neither plays nor
    // records, notes the activity time and takes one reallocation hold unless
    // one exists. Answers whether a hold exists afterwards.
    bool beginBulkEdit(juce::int64 nowMs);
    bool hasBulkEditHold() const noexcept { return bulkEditHold != nullptr; }
    // A request that keeps the hold; callable from any thread.
    void noteBulkEditActivity(juce::int64 nowMs) noexcept { lastBulkEditActivityMs.store(nowMs); }
    // The clock of the bulk-edit activity: monotonic, so that a wall-clock
    // jump neither ends a hold early nor keeps it for ever.
    static juce::int64 bulkEditClockMs() noexcept;
    bool allocatePlaybackContextUnlessRendering();
    void prepareToShutdown();

    // Settings
    juce::PropertiesFile* getAppSettings();
    void writeAppSetting(const juce::String& key, const juce::var& value);

    // The dropout monitor's callback (public so that it can be driven directly).
    void handleDropoutNotice(int monitorTransportState);

    // The engine's device manager changed: re-check inputs shortly.
    void changeListenerCallback(juce::ChangeBroadcaster*) override;
    // One-shot device-change timer.
    void timerCallback() override;

    //==============================================================================
    // Track model and JSON
    juce::String makeUniqueAppTrackId() const;
    juce::String getTrackAppId(AudioTrack& track) const;
    juce::String getInsertHostAppId(audioengine::Track& track) const;
    AudioTrack* findTrackById(const juce::String& id) const;
    AudioTrack* findTrackByNativeKey(const juce::String& key) const;
    audioengine::Track* findInsertHostById(const juce::String& id) const;
    bool isBusTrack(const juce::String& id) const;
    bool isMonoAudioTrack(const AudioTrack& track) const;
    bool isMidiTrack(const AudioTrack& track) const;
    juce::var serializeTrack(AudioTrack& track) const;
    juce::var serializeMasterTrack() const;
    juce::var getAllTracks() const;
    // Each track's JSON, the master's last, as the text the framework's
    // multi-line writer makes of getAllTracks()'s items placed at that indent.
    // The strings are overwritten in place so that their storage is reused.
    void writeAllTrackTexts(std::vector<std::string>& texts, int indent) const;
    void writeTrackText(AudioTrack& track, std::string& out, int indent) const;
    juce::var getAllBusTracks() const;
    static juce::uint32 parseHexColor(const juce::String& text);
    static juce::String nativeKeyOf(const audioengine::Track& track);
    // True when the id's leading decimal number (blanks skipped) is 999.
    static bool isMasterTrackId(const juce::String& id);
    // "linear" or "musical" from a page's time-base text; unknown texts take the track type's default.
    static juce::String normalizeTimeBase(const juce::String& value, const juce::String& trackType);

    //==============================================================================
    // Track operations
    juce::var createTrack(const juce::String& type, const juce::String& name, int index, const juce::String& id,
                          const juce::String& color, const juce::String& timeBase, int channelCount);
    juce::var createBusTrack(const juce::String& name, const juce::String& id, int channelCount);
    // The refusal of a track or bus past the edit's track limit.
    juce::var fullEditError() const;
    bool deleteTrack(const juce::String& id);
    juce::var setTrackName(const juce::String& id, const juce::String& name);
    juce::var setTrackMute(const juce::String& id, bool muted);
    juce::var setTrackSolo(const juce::String& id, bool soloed);
    juce::var setTrackSoloSafe(const juce::String& id, bool soloSafe);
    juce::var setTrackPanLink(const juce::String& id, const juce::var& link, const juce::var& inverse);
    juce::var setTrackGain(const juce::String& id, double gainDb);
    juce::var setTrackPan(const juce::String& id, double pan, int channelIndex);
    bool setPanDepth(double depthDb);
    // Moves an audio track: a negative index moves it first unless it already
    // is; otherwise the index counts in the list without the track, clamped to
    // its end. Answers the track's JSON, void without an edit or such a track.
    juce::var moveTrackToIndex(const juce::String& id, int newIndex);
    // Moves each named audio track to the end in list order (unknown ids,
    // empty ids and the master are skipped).
    void moveTracksToEnd(const juce::StringArray& ids);
    double getPanDepth() const { return panDepth; }
    void applyPanLawToTrack(AudioTrack& track);
    tarnvelle::TarnvelleChannelPan* ensureChannelPanPlugin(AudioTrack& track, bool force);
    // The side of the fader where tracks carry their level-meter taps; tracks
    // are made with them there (the meter manager sets it).
    void setMeterTapsBeforeFader(bool before) noexcept { meterTapsBeforeFader = before; }
    bool areMeterTapsBeforeFader() const noexcept { return meterTapsBeforeFader; }
    bool shouldTrackBeSoloIsolated(const AudioTrack& track) const;

    //==============================================================================
    // Transport, tempo and loop
    double ticksToTime(double ticks) const;
    double timeToTicks(TimePosition time) const;
    bool play();
    void pause();
    void stop();
    void seekToTicks(double ticks);
    void setTempo(double bpm);
    void setTimeSignature(int numerator, int denominator);
    void setLoopRange(double startTicks, double endTicks);
    void setLoopEnabled(bool enabled);
    void clearLoop();
    juce::var getTransportState();
    static juce::var getPluginWindowTransportState(const juce::var& fullState, bool includePosition);
    std::optional<std::pair<double, double>> getLoopTickRange() const { return loopTickRange; }
    // Puts back a range taken away earlier (an audition restores the loop it cleared).
    void setLoopTickRange(std::optional<std::pair<double, double>> range) { loopTickRange = range; }

    // The capabilities object answered by "getCapabilities": fixed for this build.
    juce::var getCapabilities() const;

    //==============================================================================
    // Inputs, routing, arming and automation (engine/routing/). Per-track state
    // is keyed by the track's engine item id in decimal (nativeKeyOf).

    // Input devices and MIDI input settings (EngineManagerInputDevices.cpp).
    void enableAllWaveInputDevices();
    void enableAllMidiInputDevices();
    void listenToHardwareMidiInputs();
    juce::String getPreferredInputDeviceName() const;
    juce::String getPreferredMidiInputDeviceName() const;
    void completeInitialMidiScan();
    void removeLegacyVirtualKeyboardDevice();
    void refreshInputDevicesAndAssignments();
    void applyMidiMergeToInputs();
    juce::var setMidiRecordSettings(const juce::var& settings);
    // Recording start freezes the settings for its take; the take's settings
    // are then in effect until the next start or a new edit.
    void beginMidiTakeSettings();

    // Track input assignment (EngineManagerInputSync.cpp).
    void syncTrackInputAssignments(bool recordingStart);
    bool setMidiThruTrack(const juce::String& trackId);
    void armTrackInputNotices();
    static juce::String trackInputReplacedNoticeMessage(const juce::String& requested, const juce::String& active,
                                                        const juce::StringArray& trackNames);
    void reportMidiInputWarning(const AudioTrack& track, const juce::String& key, const juce::String& code,
                                const juce::String& message);
    std::vector<AudioTrack*> getInputListeners(const AudioTrack& track) const;
    const juce::String& getInputIssue() const noexcept { return inputIssue; }

    // Arming and input monitoring (EngineManagerArming.cpp).
    bool isTrackArmed(const juce::String& key) const;
    bool isTrackInputMonitored(const juce::String& key) const;
    bool takesAudioInput(const AudioTrack& track) const;
    bool recordsFromHardwareInput(const AudioTrack& track) const;
    bool isHardwareInputWanted(bool includeMonitoring) const;
    bool isAudioTrackArmed() const { return isHardwareInputWanted(false); }
    juce::String noAudioInputArmRefusal(const AudioTrack& track) const;
    juce::var setTrackArm(const juce::String& id, bool armed);
    juce::var setTrackInputMonitor(const juce::String& id, bool enabled);
    void restoreSessionTrackArms(const juce::var& sessionTracks);
    void updateLowLatencyMonitoringState();
    // The disarm of a sync when the session lost its audio input: answers
    // whether any track was released.
    bool disarmHardwareTracksWithoutInput();
    bool sessionHasNoAudioInput() const;
    // The routed-monitor gate: recording while the transport plays or starts,
    // otherwise true.
    bool liveInputGate() const;

    // On-screen keyboard and MIDI panic (EngineManagerKeyboard.cpp).
    void virtualMidiNoteOn(int note, int velocity);
    void virtualMidiNoteOff(int note);
    void virtualMidiAllNotesOff();
    void panicAllInstrumentTracks();

    // Track routing and feedback (EngineManagerRouting.cpp, EngineManagerFeedback.cpp).
    juce::var setTrackOutputRouting(const juce::String& id, const juce::var& routing);
    juce::var setTrackInputRouting(const juce::String& id, const juce::var& routing);
    void applyRoutedInputSources();
    bool updateRoutedInputRenderFlags();
    // The tracks whose output goes to `target` (by a stored route or as
    // derived), their stored routes into it forgotten; `deleteTrack` sends
    // them to the master once `target` is gone.
    std::vector<AudioTrack*> releaseOutputsInto(const AudioTrack& target);
    bool trackFeeds(const AudioTrack& from, const AudioTrack& to, bool includeSidechains) const;
    juce::String feedRoutePhrase(const AudioTrack& a, const AudioTrack& b) const;
    std::optional<juce::String> sendFeedbackRefusal(const AudioTrack& source, const AudioTrack& destination) const;

    // Automation lanes (EngineManagerAutomation.cpp): the page's lanes, stored
    // as sent per track key ("master" for the master) and put onto the curves
    // of the parameters they target.
    juce::var setAutomationLane(const juce::var& lane);
    // A live write: the lane is stored shared, and a value holds the
    // parameter at the written value until the closing setAutomationLane.
    juce::var setAutomationLaneDuringWrite(const juce::var& lane, std::optional<double> value);
    juce::var storeAutomationLane(const juce::var& lane, bool duringWrite);
    juce::var getAutomationLanes(const juce::String& trackId) const;
    bool deleteAutomationLane(const juce::String& laneId);
    juce::var setAutomationLaneBypass(const juce::String& laneId, bool bypassed);
    void setAutomationSuspended(bool suspended);
    void applyLaneToCurveOnly(const juce::var& lane);
    audioengine::AutomatableParameter::Ptr resolveLaneParameter(const juce::var& lane);
    static void setCurveBypass(audioengine::AutomationCurve& curve, bool bypassed);
    // "off" while suspended; else the mode of the lane's track (the master's
    // for 999), "read" when the track is gone.
    juce::String effectiveAutomationMode(const juce::var& lane) const;
    audioengine::AuxSendPlugin* findSendByAppId(const juce::String& appSendId) const;

    // Modes and mutes (EngineManagerAutomationModes.cpp).
    void syncTrackMuteFlag(AudioTrack& track);
    void syncSendMuteFlag(audioengine::AuxSendPlugin& send);
    void syncMuteFlagsForLane(const juce::var& lane);
    // Automation mode of a track ("off", "read", "touch", "latch",
    // "touch_latch", "write", any case); "999" is the master.
    juce::var setTrackAutomationMode(const juce::String& id, const juce::String& mode);
    static bool isAutomationMode(const juce::String& mode);

    // Hand-backs (EngineManagerAutomationHandbacks.cpp): a control that a
    // change stops driving keeps its last automated value as its setting.
    struct DrivenAutomationControl
    {
        juce::String kind, trackId, sendId, insertId, parameterId;
        int channelIndex = 0;
        float value = 0.0f;
        juce::var lane;
    };
    using DrivenAutomationControls = std::map<juce::String, DrivenAutomationControl>;
    DrivenAutomationControls collectDrivenAutomationControls();
    void commitAutomationHandbacks(const DrivenAutomationControls& before);
    void reapplySendAutomation(const juce::String& sendId);
    // Filled by hand-backs, emptied by the main window after each command.
    juce::StringArray handbackPanTrackIds, handbackInsertIds;

    //==============================================================================
    // Session audio devices (engine/devices/). Every change of the audio
    // devices is a device action queued here; one runs at a time and its
    // callbacks run once, on the message thread.
    using DeviceCreationPlan = tarnvelle::sessionaudio::DeviceCreationPlan;
    using DeviceActionOptions = tarnvelle::sessionaudio::DeviceActionOptions;
    using SessionPrepareRequest = tarnvelle::sessionaudio::SessionPrepareRequest;
    using SessionPrepareToken = tarnvelle::sessionaudio::SessionPrepareToken;
    using InputOpenFallback = tarnvelle::sessionaudio::InputOpenFallback;
    using DriverTypeNames = tarnvelle::sessionaudio::DriverTypeNames;
    using DeviceActionCallback = tarnvelle::sessionaudio::DeviceActionCallback;
    using PlanFunction = std::function<std::optional<DeviceCreationPlan>()>;

    void runDeviceActionAsync(const juce::String& kind, const juce::String& inputId, const juce::String& outputId,
                              double sampleRate, PlanFunction plan, std::function<juce::var()> apply,
                              DeviceActionCallback callback, DeviceActionOptions options);
    void runDeviceActionAsync(const juce::String& kind, const juce::String& inputId, const juce::String& outputId,
                              double sampleRate, PlanFunction plan, std::function<juce::var()> apply,
                              DeviceActionCallback callback);
    void prepareSessionAudioDevicesAsync(const juce::String& inputId, const juce::String& outputId, double sampleRate,
                                         DeviceActionCallback callback);
    void runQueuedSessionPrepare();
    juce::var prepareSessionAudioDevices(const juce::String& inputId, const juce::String& outputId, double sampleRate);

    // The busy hold: while it stands, only actions carrying its id run.
    int takeDeviceBusyHold(std::function<bool()> stillBusy);
    void releaseDeviceBusyHold(int holdId);
    int getDeviceBusyHoldId() const noexcept { return deviceBusyHoldId; }
    bool isDeviceActionInFlight() const noexcept { return sessionPrepareInFlight.has_value(); }
    size_t getQueuedDeviceActionCount() const noexcept { return sessionPrepareQueue.size(); }

    // Worker-built devices: switched off on this platform, so no thread is
    // ever started unless a platform layer or a test turns the switch on with
    // the further worker types, the types that hold their endpoints
    // exclusively and the types whose devices the worker also opens.
    void enableSessionDevicesOnWorker(const juce::StringArray& workerTypes, const juce::StringArray& exclusiveTypes,
                                      const juce::StringArray& openTypes);
    bool createsSessionDevicesOnWorker(const juce::String& typeName) const;
    bool opensSessionDevicesOnWorker(const juce::String& typeName) const;
    // The rate a worker opens at: the requested one when the device lists it
    // exactly, else the lowest listed rate of at least 44,100 Hz, else the
    // first listed, else 0.
    static double workerOpenRate(const juce::Array<double>& rates, double requested);
    // How long an action waits for its worker before it fails (60,000 ms).
    void setSessionPrepareDeadlineMs(int ms) noexcept { sessionPrepareDeadlineMs = ms; }
    std::optional<DeviceCreationPlan> planSessionPrepare(const juce::String& inputId, const juce::String& outputId);
    void addOpenOnWorker(std::optional<DeviceCreationPlan>& plan, double sampleRate) const;
    bool isSessionDeviceWorkerRunning() const;
    void prewarmStartupDevice();
    void openLaunchDeviceForSessionOpen();
    void closeOpenStandbyDevicesOnWorker();
    void releaseStandbyDevices();

    // Outcomes of asynchronous actions, cancelling, closing and readiness.
    void finishSessionPrepare(int id, PrewarmAudioDeviceType* type, double workerMs);
    void failSessionPrepare(int id);
    void cancelSessionAudioPrepares(const juce::String& reason);
    void abandonSessionAudioPrepares();
    void closeSessionAudioDevices();
    juce::var getDeviceSetupReadiness() const;

    // Driver type choice and saved driver settings.
    juce::AudioIODeviceType* findSessionAudioDeviceType();
    juce::AudioIODeviceType* platformDefaultDeviceType() const;
    juce::AudioIODeviceType* findDeviceTypeByName(const juce::String& name) const;
    void refuseSavedDriverType(const juce::String& savedName, const juce::String& usingName);
    void setChosenDriverTypeSetting(const juce::String& name);
    static juce::var retryOnPlatformTypeResult(const juce::String& error);
    void setChosenBufferSize(const juce::String& typeName, const juce::String& deviceName, int size);
    void rememberCurrentDriverTypeNames();
    static bool holdsEndpointsExclusively(const juce::String& typeName);
    // The saved driver choice: the application setting, else the stored setup's type.
    juce::String savedDriverTypeName(bool& anythingSaved);
    const juce::String& getRefusedDriverType() const noexcept { return refusedDriverType; }
    juce::String requestedDriverType;
    tarnvelle::sessionaudio::PendingBufferSize pendingBufferSize;
    std::map<juce::String, DriverTypeNames> rememberedDriverTypeNames;

    // The session sample rate and its block.
    void updateSampleRateBlock(bool force);
    juce::String describeSampleRateBlock() const;
    juce::var serializeSampleRateBlock() const;
    bool isSampleRateBlocked() const { return sampleRateBlocked; }
    void stopTransportForSampleRateBlock();
    bool sessionRateNeedsReopen(double rate);
    void setSessionSampleRateAsync(double rate, DeviceActionCallback callback);
    juce::String reopenAudioDevice(double rate, const juce::String& reason);
    void wireDeviceChangeReporting() {}
    double getSessionSampleRate() const noexcept { return sessionSampleRate; }
    void forgetInputOpenFallback() { inputOpenFallback.reset(); }
    bool isSessionClosed() const noexcept { return sessionClosedMark; }

    static int installAsioDefaultDeviceRule(const juce::AudioIODeviceType& inner, bool forInput);

    //==============================================================================
    // Note previews (EngineManagerPreviews.cpp): the track's first enabled
    // instrument sounds the note, else the built-in preview voice.
    void previewMidiNoteOn(const juce::String& trackId, int note, int velocity);
    void previewMidiNoteOff(const juce::String& trackId, int note);
    void stopActiveMidiPreview();

    //==============================================================================
    // State shared with the session audio, recording and hydration code.
    int editGeneration = 0;
    bool meterTapsBeforeFader = false;
    std::unique_ptr<audioengine::TransportControl::ReallocationInhibitor> hydrationGraphHold;
    std::vector<audioengine::Plugin::Ptr> deferredPluginDeinits;
    std::unique_ptr<audioengine::TransportControl::ReallocationInhibitor> bulkEditHold;
    // Written from worker lanes by requests that keep the hold.
    std::atomic<juce::int64> lastBulkEditActivityMs { 0 };

    bool sessionAudioOpen = false;
    bool deviceSetupReady = false;
    bool shutdownPrepared = false;
    bool renderInProgress = false;
    bool allocateAfterRender = false;
    bool dropoutNoticeGiven = false;
    bool sampleRateBlocked = false;
    std::set<juce::String> busTrackKeys;
    juce::String masterAutomationMode { "read" };
    bool masterAutomationTrim = false;
    double firstMidiListMs = 0.0;

    // The MIDI record settings, and the copy frozen when engine recording
    // starts (held until the next start or a new edit).
    tarnvelle::midirec::Settings midiRecordSettings;
    std::optional<tarnvelle::midirec::Settings> activeMidiRecordSettings;
    const tarnvelle::midirec::Settings& effectiveMidiRecordSettings() const
    {
        return activeMidiRecordSettings.has_value() ? *activeMidiRecordSettings : midiRecordSettings;
    }
    bool waitingForNote = false;
    // The text of the last recording refusal; the bridge answers "recording.start" with it.
    juce::String lastRecordingError;
    // A position held back for the transport until recording prepares.
    std::optional<TimePosition> pendingRestorePosition;
    juce::String midiThruTrackId;
    std::optional<juce::var> loopPassMidiRecording;
    bool automationSuspended = false;

    // Per-edit tables, keyed by native key.
    std::map<juce::String, bool> armedTracks, monitoredTracks;
    std::map<juce::String, juce::var> inputRoutes, outputRoutes;
    // Keyboard note -> the tracks its note-on reached, in edit order.
    std::map<int, std::vector<audioengine::EditItemID>> heldKeyboardNotes;
    std::map<juce::String, juce::Array<juce::var>> automationLanesByTrack;
    // Lane id -> the value being written on it, in lane units.
    std::map<juce::String, double> laneWriteValues;
    std::map<juce::String, juce::String> inputInUse;
    std::map<juce::String, juce::String> lastMidiWarning;
    juce::String inputIssue;
    bool noAudioInputState = false;
    bool refreshingInputs = false;

    // Transport fields
    bool transportStarting = false;
    std::optional<TimePosition> pendingDevicePosition;
    std::optional<TimePosition> countInRecordStart;
    bool countInHoldActive = false;
    bool countInPreRollSeen = false;
    bool countInHoldPastStart = false;

    static constexpr double ticksPerBeat = tarnvelle::ticksPerBeat;

    //==============================================================================
    // Session restore
    // Routing changes made while a batch is open only mark their follow-up work;
    // closing the outermost batch runs each marked follow-up once.
    void openRoutingBatch() { ++routingBatchDepth; }
    void closeRoutingBatch();
    int routingBatchDepth = 0;
    bool routedInputsFollowUpPending = false;
    bool inputAssignmentFollowUpPending = false;
    // Track-input notices are held until the page is ready; a session device
    // close holds them again and forgets what was said.
    void disarmTrackInputNotices();
    bool trackInputNoticesArmed = false;
    std::set<juce::String> trackInputNoticesGiven;   // requested input names already noticed
    struct PendingInputNotice
    {
        juce::String active;
        juce::StringArray trackNames;
    };
    std::map<juce::String, PendingInputNotice> pendingInputReplacementNotices;
    // A session without a loop range leaves no range for a later loop enable.
    void forgetLoopTickRange() { loopTickRange.reset(); }
    // The session's project file, named by the page; its folder holds the takes.
    juce::File sessionProjectFile;
    // Names the session's file (none: an unsaved session): takes go into its
    // folder under its name, and the edit, made now or later, is named after it.
    void setSessionProjectFile(const juce::File& file);
    // Where new takes are written: the session's "audio-files", or the
    // engine's recordings folder for a session not saved yet.
    juce::File getTakeFolder();

private:
    template <typename Fields>
    void writeTrackFields(AudioTrack& track, Fields& fields) const;
    MidiActivityRing midiActivityRing;
    struct HardwareMidiInputListener;
    std::unique_ptr<HardwareMidiInputListener> hardwareMidiListener;

    TarnvelleEngineBehaviour* engineBehaviour = nullptr;
    TarnvelleUIBehaviour* uiBehaviour = nullptr;
    audioengine::Engine engine;
    EngineAudioDevices audioDevices;
    std::unique_ptr<audioengine::Edit> edit;
    juce::File emptyEditFile;
    juce::AudioFormatManager formatManager;

    std::unique_ptr<AudioInputHealth> audioInputHealth;
    std::unique_ptr<MidiPreviewSynth> previewSynth;
    juce::String activePreviewTrackId;
    int activePreviewNote = -1;
    bool activePreviewUsesVoice = false;
    std::unique_ptr<AudioDropoutPoller> dropoutPoller;
    std::unique_ptr<tarnvelle::TransportAppStateFollower> transportFollower;
    std::unique_ptr<juce::PropertiesFile> appSettingsCache;

    double panDepth = -3.0;
    std::optional<std::pair<double, double>> loopTickRange;

    // The device-action pipeline; message thread only.
    std::optional<SessionPrepareRequest> sessionPrepareInFlight;
    std::deque<SessionPrepareRequest> sessionPrepareQueue;
    int deviceActionCallbackDepth = 0;
    int deviceBusyHoldId = 0;
    int deviceBusyHoldCounter = 0;
    std::function<bool()> deviceBusyHoldStillBusy;
    std::shared_ptr<SessionPrepareToken> sessionPrepareToken;
    int nextSessionPrepareId = 0;
    int sessionPrepareDeadlineMs = 60000;
    std::optional<tarnvelle::sessionaudio::LateSessionPrepare> lateSessionPrepare;
    bool sessionClosedMark = true;
    bool standbyOpenedForSession = false;
    bool sessionDevicesOnWorker = false;
    juce::StringArray workerDeviceTypeNames, exclusiveDeviceTypeNames, workerOpenTypeNames;
    std::vector<std::shared_ptr<std::atomic<bool>>> sessionDeviceWorkerFlags;
    std::optional<InputOpenFallback> inputOpenFallback;
    double sessionSampleRate = 0.0;
    std::optional<tarnvelle::sessionaudio::SampleRateBlock> sampleRateBlock;
    juce::String refusedDriverType;
    bool savedChoiceFlag = false;
    juce::String platformDefaultTypeName;

    void startSessionPrepare(SessionPrepareRequest request);
    std::optional<juce::var> refusalFor(const SessionPrepareRequest& request) const;
    juce::var applyDeviceAction(SessionPrepareRequest& request);
    void deliverDeviceActionResult(SessionPrepareRequest& request, const juce::var& result);
    void applyAndDeliver(SessionPrepareRequest& request);
    void putSessionPrepareInFlight(SessionPrepareRequest request, const juce::String& label);
    void settleThenApply(SessionPrepareRequest request, const DeviceCreationPlan& plan);
    // The worker path of an action: true when it took the request.
    bool startOnWorker(SessionPrepareRequest& request, DeviceCreationPlan& plan);
    std::shared_ptr<std::atomic<bool>> addSessionDeviceWorkerFlag(bool dropFinished);
    void armSessionPrepareDeadline(int id);
    bool endStaleBusyHold();
    void bringInputsUpToDateAfterOpen();
    juce::var sessionPrepareResult(bool open, const juce::String& error);

    struct Construction;
    explicit EngineManager(Construction&&);

    void setUpAfterEngine();
    AudioInputHealth::Context makeInputHealthContext() const;
    void stopEditTransport();
    void startEditTransport();
    void clearCountInFields();
    // The count-in click (1 to the bar's beats) that sounded last at `position`.
    int countInBeatAt(TimePosition position) const;
    void applyLoopTicks(double startTicks, double endTicks);
    AudioTrack* findTrackForSetter(const juce::String& id, bool& isMaster) const;
    // The frame of the simple track setters: the master answers as it is and
    // an unknown id answers null; otherwise the change, then the track's JSON.
    template <typename Change>
    juce::var changeTrackForSetter(const juce::String& id, Change&& change)
    {
        bool master = false;
        auto* track = findTrackForSetter(id, master);
        if (master)
            return serializeMasterTrack();
        if (track == nullptr)
            return {};
        change(*track);
        return serializeTrack(*track);
    }

    JUCE_DECLARE_NON_COPYABLE(EngineManager)
};
