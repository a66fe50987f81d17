/*
 * Builds the audio engine with its devices, formats and monitors, owns the current edit and takes
 * it all down again. The constructors delegate to one that first gathers a Construction, builds
 * the engine from it and then runs setUpAfterEngine. createNewEdit replaces the edit and raises
 * editGeneration, by which other code notices the change. Device changes go through a timer that
 * refreshes the input assignments and sets deviceSetupReady. prepareToShutdown unhooks callbacks
 * before it frees the edit and closes the devices, and the destructor runs it again in case nobody
 * has.
 */
#include "engine/EngineManager.h"
#include "engine/MeterTaps.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "audioengine/plugins/PluginManager.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/LogLine.h"
#include "engine/AudioFormats.h"
#include "engine/devices/PrewarmAudioDeviceType.h"
#include "engine/EnginePropertyStorage.h"
#include "engine/MetronomeClick.h"
#include "errors/InterfacePlaces.h"
#include "monitoring/AudioDropoutMonitor.h"
#include "monitoring/BootPhase.h"
#include "plugins/builtin/TarnvellePlugins.h"
#include "settings/AppSettings.h"

#include <iostream>

namespace
{
using tarnvelle::logEverywhere;
} // namespace

//==============================================================================
// Feeds the MIDI activity ring from every physical MIDI input, on the input's
// own thread: one clock read, the mapping and one push, nothing that blocks.
struct EngineManager::HardwareMidiInputListener : public audioengine::MidiInputDevice::Listener
{
    explicit HardwareMidiInputListener(MidiActivityRing& r) : ring(r) {}

    void handleIncomingMidiMessage(const juce::MidiMessage& message) override
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();
        // Messages that map to no event are dropped here and never reach the ring.
        if (auto event = MidiInputTap::Event::fromMessage(message, true, now))
            ring.push(*event);
    }

    MidiActivityRing& ring;
};

// Every physical MIDI input feeds the activity ring; adding the listener to an
// input that has it changes nothing, so devices that appear later are picked
// up by the next call.
void EngineManager::listenToHardwareMidiInputs()
{
    auto& devices = engine.getDeviceManager();
    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
        if (auto* device = devices.getMidiInDevice(i);
            device != nullptr && device->getDeviceType() == audioengine::InputDevice::physicalMidi)
            device->addListener(hardwareMidiListener.get());
}

//==============================================================================
// The steps that must run before the engine exists (the MIDI listing and the
// behaviours), gathered so that the engine member can be built from them.
struct EngineManager::Construction
{
    explicit Construction(std::unique_ptr<audioengine::PropertyStorage> s) : storage(std::move(s))
    {
        auto started = juce::Time::getMillisecondCounterHiRes();
        // Timed because the first listing starts up JUCE's MIDI layer; the duration is kept for
        // the manager as well as printed.
        auto numInputs = juce::MidiInput::getAvailableDevices().size();
        auto numOutputs = juce::MidiOutput::getAvailableDevices().size();
        midiListMs = juce::Time::getMillisecondCounterHiRes() - started;
        std::cout << "[Tarnvelle][startup] MIDI device list (JUCE's first use, message thread) took "
                  << juce::roundToInt(midiListMs) << "ms (" << numInputs << " in, " << numOutputs << " out)"
                  << std::endl;

        auto engineBehaviourOwned = std::make_unique<TarnvelleEngineBehaviour>();
        // The bare pointer is taken before ownership moves on to the engine, so the manager can
        // still reach its own behaviour type afterwards.
        behaviour = engineBehaviourOwned.get();
        engineBehaviourPtr = std::move(engineBehaviourOwned);

        std::cout << "[Tarnvelle][startup] te::Engine construction starting" << std::endl;
        // Opens a boot phase that setUpAfterEngine ends once the engine member exists.
        tarnvelle::bootphase::begin("te::Engine construction");

        auto uiOwned = std::make_unique<TarnvelleUIBehaviour>();
        ui = uiOwned.get();
        uiPtr = std::move(uiOwned);
    }

    std::unique_ptr<audioengine::PropertyStorage> storage;
    std::unique_ptr<audioengine::EngineBehaviour> engineBehaviourPtr;
    std::unique_ptr<audioengine::UIBehaviour> uiPtr;
    // These two observe objects owned by the pointers above and later by the engine; they must not
    // be deleted or used after it.
    TarnvelleEngineBehaviour* behaviour = nullptr;
    TarnvelleUIBehaviour* ui = nullptr;
    double midiListMs = 0.0;
};

EngineManager::EngineManager()
    : EngineManager(std::unique_ptr<audioengine::PropertyStorage>(std::make_unique<EnginePropertyStorage>(
          std::make_unique<tarnvelle::settings::TarnvellePropertyStorage>("Tarnvelle Pro", juce::File()))))
{
}

EngineManager::EngineManager(std::unique_ptr<audioengine::PropertyStorage> storage)
    : EngineManager(Construction(std::move(storage)))
{
}

// Moving the owning pointers into the engine leaves the bare ones in c unchanged. Members are
// initialised in the order they are declared, so engine has to be declared before audioDevices,
// which is built from it.
EngineManager::EngineManager(Construction&& c)
    : hardwareMidiListener(std::make_unique<HardwareMidiInputListener>(midiActivityRing)),
      engineBehaviour(c.behaviour),
      uiBehaviour(c.ui),
      engine(std::move(c.storage), std::move(c.uiPtr), std::move(c.engineBehaviourPtr)),
      audioDevices(engine.getPropertyStorage(), engine.getDeviceManager())
{
    firstMidiListMs = c.midiListMs;
    setUpAfterEngine();
}

void EngineManager::setUpAfterEngine()
{
    audioInputHealth = std::make_unique<AudioInputHealth>();
    masterAutomationMode = "read";
    panDepth = -3.0;

    std::cout << "[Tarnvelle][startup] te::Engine constructed" << std::endl;
    tarnvelle::bootphase::end("te::Engine construction");
    tarnvelle::bootphase::begin("engine manager setup");

    // Metronome clicks.
    auto clickFolder = metronomeClickFolder();
    writeMetronomeClickWav(clickFolder, "click-big.wav", 880.0);
    writeMetronomeClickWav(clickFolder, "click-little.wav", 660.0);
    auto& storage = engine.getPropertyStorage();
    // The path is stored only when the file is there, so a failed write does not point the
    // metronome at a missing sample.
    if (auto big = clickFolder.getChildFile("click-big.wav"); big.existsAsFile())
        storage.setProperty("clickTrackSampleBig", big.getFullPathName());
    if (auto little = clickFolder.getChildFile("click-little.wav"); little.existsAsFile())
        storage.setProperty("clickTrackSampleSmall", little.getFullPathName());

    // Audio device types, each wrapped, in the order created.
    {
        juce::OwnedArray<juce::AudioIODeviceType> types;
        audioDevices.createAudioDeviceTypes(types);
        auto& deviceManager = audioDevices.getAudioDeviceManager();
        // Taking the first entry each time keeps the creation order and moves ownership out of the
        // array, which ends up empty.
        while (types.size() > 0)
        {
            auto wrapper = std::make_unique<PrewarmAudioDeviceType>(
                std::unique_ptr<juce::AudioIODeviceType>(types.removeAndReturn(0)));
            // The rule holds a bare pointer to the wrapped type. The wrapper owns that type, so
            // the rule must not be used beyond the wrapper's life.
            wrapper->setDefaultDeviceRule([inner = &wrapper->getInner()](bool forInput) {
                return installAsioDefaultDeviceRule(*inner, forInput);
            });
            deviceManager.addAudioDeviceType(std::move(wrapper));
        }
    }

    registerTarnvellePlugins(engine);
    registerTarnvelleAudioFormats(formatManager, true);
    // Clips play and takes record through the engine's own format manager.
    if (engine.getAudioFileFormatManager().getNumKnownFormats() == 0)
        registerTarnvelleAudioFormats(engine.getAudioFileFormatManager(), true);

    previewSynth = std::make_unique<MidiPreviewSynth>();
    // From here the audio device calls the synth; prepareToShutdown takes the callback out again
    // before the synth is destroyed.
    getAudioDeviceManager().addAudioCallback(previewSynth.get());
    getAudioDeviceManager().addChangeListener(this);

    // The function looks the edit up at each call instead of keeping a pointer, so it follows
    // replacements and gives null while there is no edit.
    dropoutPoller = std::make_unique<AudioDropoutPoller>(engine, [this] { return edit.get(); });
    dropoutPoller->start(1000);
    // The monitor is a shared instance that may outlive this manager, so prepareToShutdown has to
    // clear this callback, which captures this.
    AudioDropoutMonitor::instance().problemCallback = [this](AudioDropoutMonitor::Transport t) { handleDropoutNotice((int) t); };

    transportFollower = std::make_unique<tarnvelle::TransportAppStateFollower>();

    // Set before the probe and the watchdog start, so that they have a context to ask for from the
    // beginning.
    audioInputHealth->contextFunction = [this] { return makeInputHealthContext(); };
    audioInputHealth->attachProbe(getAudioDeviceManager());
    audioInputHealth->startWatchdog();

    std::cout << "[Tarnvelle][startup] EngineManager ctor complete" << std::endl;
    tarnvelle::bootphase::end("engine manager setup");
}

EngineManager::~EngineManager()
{
    // Does nothing if shutdown was already prepared, so an earlier explicit call is fine.
    prepareToShutdown();

    if (isSessionDeviceWorkerRunning())
    {
        // A worker stuck in a driver cannot be joined. Record the exit as clean
        // first, so the next start does not report it as a crash.
        logEverywhere("[session-audio] Exiting with a device-creating worker still running");
        DiagnosticManager::instance().markCleanShutdown();
        juce::Logger::setCurrentLogger(nullptr);
        // _Exit runs no destructors and flushes no streams, so pending console output has to be
        // written out here.
        std::cout.flush();
        std::_Exit(0);
    }

    stopTimer();
    getAudioDeviceManager().removeChangeListener(this);
    // Released by hand while the engine and its device manager still exist, since both objects
    // were connected to them.
    audioInputHealth.reset();
    dropoutPoller.reset();
}

//==============================================================================
AudioInputHealth::Context EngineManager::makeInputHealthContext() const
{
    AudioInputHealth::Context context;
    context.inputWanted = isHardwareInputWanted(true);

    auto& deviceManager = const_cast<EngineManager*>(this)->getAudioDeviceManager();
    // The remaining fields are filled only with a device open. Without one they keep their
    // defaults, so a closed device is not taken for one that lacks an input.
    if (deviceManager.getCurrentAudioDevice() != nullptr)
    {
        context.inputDeviceName = deviceManager.getAudioDeviceSetup().inputDeviceName;
        context.noInputDevice = context.inputDeviceName.isEmpty();
        if (context.noInputDevice)
        {
            context.armedWantsInput = isHardwareInputWanted(false);
            context.anyWantsInput = isHardwareInputWanted(true);
        }
    }
    return context;
}

void EngineManager::handleDropoutNotice(int monitorTransportState)
{
    // No notice interrupts a recording. The monitor's state covers the moment of the dropouts, and
    // the edit is asked again below because a recording may have started since.
    if (monitorTransportState == (int) AudioDropoutMonitor::Transport::recording || dropoutNoticeGiven
        || ! sessionAudioOpen)
        return;
    if (edit != nullptr && edit->getTransport().isRecording())
        return;

    auto* device = getAudioDeviceManager().getCurrentAudioDevice();
    if (device == nullptr)
        return;

    // Set only once a device is found, so a report without one does not use up the notice; while
    // it is set, later reports return early.
    dropoutNoticeGiven = true;
    auto bufferSize = device->getCurrentBufferSizeSamples();
    auto rate = device->getCurrentSampleRate();

    logEverywhere("[dropouts] Repeated dropouts at a " + juce::String(bufferSize)
                  + "-sample buffer: suggesting a larger one");

    if (onNotice)
    {
        juce::String latency;
        // 512 samples at 48000 Hz give 512 / 48000 * 1000 = 10.7 ms. Without a known rate the
        // figure is left out, which also avoids dividing by zero.
        if (rate > 0)
            latency = " (" + juce::String(bufferSize / rate * 1000.0, 1) + " ms)";

        // Only a size the device offers is suggested; at its largest there is none to suggest.
        int larger = 0;
        // Finds the smallest size above the current one in whatever order the device lists them:
        // at 256, a list of 128, 1024, 512 picks 1024 first and then 512.
        for (auto size : device->getAvailableBufferSizes())
            if (size > bufferSize && (larger == 0 || size < larger))
                larger = size;
        const auto remedy = larger > 0
                                ? juce::String("Choose a larger buffer in ") + tarnvelle::places::audioBufferSize + " ("
                                      + juce::String(larger) + " samples is the next size up), or turn off plug-ins you "
                                      "don't need while you record."
                                : juce::String("The device offers no larger buffer: turn off plug-ins you don't need "
                                               "while you record, or close other programs that keep the computer busy.");
        onNotice("audio-dropouts", "Audio is breaking up",
                 "Tarnvelle Pro can't keep up with the audio device at a buffer of " + juce::String(bufferSize)
                     + " samples" + latency + ", so playback and recording are dropping out. " + remedy);
    }
}

//==============================================================================
void EngineManager::createNewEdit()
{
    // The old edit is dismantled while it is still alive: holds and sounding notes are released
    // first, then the transport is stopped and its playback context freed, then those who watch
    // the edit let go, and only then is it destroyed.
    if (edit != nullptr)
    {
        if (bulkEditHold != nullptr)
            releaseBulkEdit("edit replaced");
        // No rebuild is asked for, because the graph is dropped a few lines further down.
        endHydrationGraphHold("edit replaced", false);

        stopActiveMidiPreview();
        virtualMidiAllNotesOff();

        if (edit->getLowLatencyMonitoring())
            edit->setLowLatencyMonitoring(false, {});

        auto& transport = edit->getTransport();
        if (transport.isPlaying())
            transport.stop(false, false, true);
        transport.freePlaybackContext();

        transportFollower->detach();
        // The cache is told about the live edit by pointer, which would dangle if it were not
        // cleared before the reset.
        engineBehaviour->getSequenceCache().setLiveEdit(nullptr);
        edit.reset();
    }

    edit = audioengine::Edit::createEmptyEdit(engine, emptyEditFile);

    if (edit != nullptr)
    {
        // Takes are named after the session's file.
        if (sessionProjectFile != juce::File())
            edit->setName(sessionProjectFile.getFileNameWithoutExtension());
        engineBehaviour->getSequenceCache().setLiveEdit(edit.get());
        transportFollower->attach(edit->getTransport());

        // Tracks that came with the empty edit are removed, so a new session starts without audio
        // tracks.
        for (auto* track : audioengine::getAudioTracks(*edit))
            edit->deleteTrack(track);
    }

    // From here the state is reset even if no edit could be created, so nothing of the previous
    // session lingers.
    midiRecordSettings = {};
    activeMidiRecordSettings.reset();
    loopPassMidiRecording.reset();
    applyMidiMergeToInputs();
    waitingForNote = false;
    midiThruTrackId.clear();

    if (edit != nullptr)
    {
        if (auto master = edit->getMasterVolumePlugin())
            master->setVolumeDb(0.0f);
        edit->setClickTrackEmphasiseBars(true);
        edit->setClickTrackVolume(0.7f);
    }

    // Raised on each call, also when creation failed. BoundedPlayback compares it with its saved
    // value and cancels an audition whose edit is gone.
    ++editGeneration;

    armedTracks.clear();
    monitoredTracks.clear();
    inputRoutes.clear();
    outputRoutes.clear();
    heldKeyboardNotes.clear();
    automationLanesByTrack.clear();
    laneWriteValues.clear();
    handbackPanTrackIds.clear();
    handbackInsertIds.clear();
    busTrackKeys.clear();
    masterAutomationMode = "read";

    if (edit == nullptr)
        return;

    auto& masterList = edit->getMasterPluginList();
    // Added before the playback context is allocated below, so that the context is built with the
    // meter taps already in the master list.
    MeterTaps::addMissing(masterList);

    enableAllWaveInputDevices();
    enableAllMidiInputDevices();
    allocatePlaybackContextUnlessRendering();

    edit->setAutomationReadEnabled(true);
    edit->setAutomationWriteEnabled(false);
}

void EngineManager::endHydrationGraphHold(const juce::String& reason, bool rebuild)
{
    juce::ignoreUnused(reason);
    if (hydrationGraphHold == nullptr)
        return;

    // Moved to a local first, so the member is already null while the hold is destroyed and a
    // nested call returns at the check above.
    auto hold = std::move(hydrationGraphHold);
    hold.reset();

    if (rebuild && edit != nullptr)
        edit->getTransport().editHasChanged();

    // A listed plug-in that the live graph runs, or will run once the pending
    // rebuild is in, stays prepared: the graph keeps a plug-in prepared at its
    // own rate and block size, so across the hold it is prepared once.
    const bool liveGraph = edit != nullptr && edit->getTransport().isPlayContextActive();
    // Works on a copy, so plug-ins deferred during this loop go into a fresh list and do not
    // disturb the one being walked.
    auto deferred = std::move(deferredPluginDeinits);
    deferredPluginDeinits.clear();
    // A plug-in is shut down unless a live graph exists and the edit still finds this same object
    // under its ID. One that was deleted, or replaced by another object with the same ID, is
    // therefore deinitialised.
    for (auto& plugin : deferred)
        if (plugin != nullptr && plugin->isInitialised()
            && ! (liveGraph && audioengine::findPluginForID(*edit, plugin->itemID) == plugin))
            plugin->baseClassDeinitialise();
}

void EngineManager::releaseBulkEdit(const juce::String& reason)
{
    juce::ignoreUnused(reason);
    // The local destroys the hold on return, when the member is already empty.
    auto hold = std::move(bulkEditHold);
}

bool EngineManager::allocatePlaybackContextUnlessRendering()
{
    if (edit == nullptr)
        return false;

    if (renderInProgress || edit->isRendering())
    {
        // Remembers that a context is still wanted; false here means "not during the render", not
        // that allocation failed.
        allocateAfterRender = true;
        return false;
    }

    return edit->getTransport().ensureContextAllocated();
}

void EngineManager::prepareToShutdown()
{
    if (shutdownPrepared)
        return;
    // Set before the work starts, so a nested or later call returns at once and each step runs a
    // single time.
    shutdownPrepared = true;

    // The poller and the monitor's callback reach back into this manager and its edit, so they are
    // silenced before anything is taken down.
    dropoutPoller->stop();
    AudioDropoutMonitor::instance().problemCallback = nullptr;

    abandonSessionAudioPrepares();
    stopTimer();
    // Removed before the devices close, so that closing them cannot start the refresh timer again.
    getAudioDeviceManager().removeChangeListener(this);

    stopActiveMidiPreview();
    getAudioDeviceManager().removeAudioCallback(previewSynth.get());
    audioInputHealth->stopWatchdog();
    audioInputHealth->detachProbe();

    if (edit != nullptr)
    {
        virtualMidiAllNotesOff();
        if (edit->getLowLatencyMonitoring())
            edit->setLowLatencyMonitoring(false, {});
        if (bulkEditHold != nullptr)
            releaseBulkEdit("shutdown");
        endHydrationGraphHold("shutdown", false);

        auto& transport = edit->getTransport();
        if (transport.isPlaying())
            transport.stop(false, false, true);
        transport.freePlaybackContext();
    }

    transportFollower->detach();
    engineBehaviour->getSequenceCache().setLiveEdit(nullptr);
    // The edit goes before the devices are closed, after its playback context has been freed.
    edit.reset();

    if (sessionAudioOpen)
    {
        audioDevices.closeDevices();
        sessionAudioOpen = false;
        deviceSetupReady = false;
    }
    else
        audioDevices.closeDevices();
}

//==============================================================================
void EngineManager::changeListenerCallback(juce::ChangeBroadcaster*)
{
    // Each further change restarts the 100 ms countdown, so a burst of device messages leads to
    // one refresh after the last of them.
    if (sessionAudioOpen)
        startTimer(100);
}

void EngineManager::timerCallback()
{
    // Makes the timer fire once; the MIDI wait below starts it again when needed.
    stopTimer();
    if (! sessionAudioOpen || edit == nullptr)
        return;

    // The MIDI inputs are listed once the engine has scanned them; a session
    // without an audio input is ready all the same.
    if (engine.getDeviceManager().getNumMidiInDevices() == 0)
    {
        // Reported as not ready while waiting, with another look every 25 ms until an input
        // appears.
        deviceSetupReady = false;
        startTimer(25);
        return;
    }

    refreshInputDevicesAndAssignments();
    // Set after the refresh, so whoever sees the flag finds the assignments already made.
    deviceSetupReady = true;
}

//==============================================================================
juce::PropertiesFile* EngineManager::getAppSettings()
{
    // Opened on first use and kept until a setting is written. The returned pointer belongs to the
    // cache and must not be held across writeAppSetting; it is null if the file could not be
    // opened, and the next call tries again.
    if (appSettingsCache == nullptr)
        appSettingsCache = tarnvelle::settings::openAppSettings();
    return appSettingsCache.get();
}

void EngineManager::writeAppSetting(const juce::String& key, const juce::var& value)
{
    // Writes through a newly opened file, not the cached one, whose contents may be older than
    // what is on disk.
    auto fresh = tarnvelle::settings::openAppSettings();
    if (fresh == nullptr)
        return;

    // A void value deletes the key, so later reads fall back to their default.
    if (value.isVoid())
        fresh->removeValue(key);
    else
        fresh->setValue(key, value);

    {
        // The lock covers both the check and the save, so no other thread changes the values in
        // between. An unchanged value leaves nothing to save.
        const juce::ScopedLock sl(fresh->getLock());
        if (fresh->needsToBeSaved())
            fresh->save();
    }

    // Dropped so that the next getAppSettings reads the file again and sees the new value.
    appSettingsCache.reset();
    fresh.reset();
}
