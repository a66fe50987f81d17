/*
 * Connects the audio hardware to the playing edits and keeps the lists of wave and MIDI inputs in
 * step with it. The device callback renders the contexts it finds in a fixed set of atomic slots,
 * mixes them into the outputs, then passes the inputs to the wave devices. Device changes and
 * errors just set flags and trigger an async update, which stops transports and rebuilds the lists
 * outside the callback. A sequence counter lets detachContext wait for a block in progress, so a
 * context can be resized once it returns.
 */
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/recording/EditInputDevices.h"

#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/playback/EditPlaybackContext.h"
#include "audioengine/playback/TransportControl.h"

#include <thread>
#include <vector>

namespace audioengine
{
namespace
{
// A function-local static exists from its first use, so factories can be registered before any
// DeviceManager is built. The list is shared by all of them.
std::vector<DeviceManager::DeviceTypeFactory>& extraFactories()
{
    static std::vector<DeviceManager::DeviceTypeFactory> factories;
    return factories;
}
} // namespace

//==============================================================================
// The engine's one callback on the framework device manager. It runs each
// attached context into the device outputs; the framework adds the other
// callbacks' outputs to it.
struct DeviceManager::EngineCallback : public juce::AudioIODeviceCallback
{
    explicit EngineCallback (DeviceManager& o) : owner (o) {}

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                           float* const* outputs, int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        // One clock for both ends of the block, even if another is installed meanwhile.
        auto& clock = *owner.callbackClock.load();
        auto start = clock.getSeconds();

        // Odd while inside: detachContext waits for the sequence to move on.
        owner.callbackSequence.fetch_add (1);

        // Cleared first because with no context attached nothing below writes to the outputs, and
        // the device would play whatever the buffers held.
        for (int ch = 0; ch < numOutputs; ++ch)
            if (outputs[ch] != nullptr)
                juce::FloatVectorOperations::clear (outputs[ch], numSamples);

        // The first occupied slot writes straight into the device outputs and alone decides the
        // edit position reported for this block.
        bool first = true;
        juce::int64 editSample = noEditSample;

        for (auto& slot : owner.contexts)
        {
            // Loaded once into a local, since detachContext may empty the slot at any moment; the
            // sequence counter keeps the context usable until this section ends.
            auto* context = slot.load();

            if (context == nullptr)
                continue;

            EditPlaybackContext::ProcessBlock block;
            block.inputs = inputs;
            block.numInputChannels = numInputs;
            block.numSamples = numSamples;

            if (first)
            {
                // Where this block's input sits in the edit, read before the block moves it on.
                if (context->isPlaying())
                    editSample = (juce::int64) std::llround (context->getUnloopedPosition().inSeconds() * context->getSampleRate());

                block.outputs = outputs;
                block.numOutputChannels = numOutputs;
                context->process (block);
                first = false;
            }
            else if (numSamples <= scratch.getNumSamples())
            {
                // Further edits play into the scratch buffer and are summed.
                block.outputs = scratch.getArrayOfWritePointers();
                // The scratch buffer may have fewer channels than this call has outputs; the
                // outputs beyond it get nothing from the further edits.
                block.numOutputChannels = juce::jmin (numOutputs, scratch.getNumChannels());
                context->process (block);

                for (int ch = 0; ch < block.numOutputChannels; ++ch)
                    if (outputs[ch] != nullptr)
                        juce::FloatVectorOperations::add (outputs[ch], scratch.getReadPointer (ch), numSamples);
            }
        }

        // Even again before the inputs are delivered, so detachContext waits for the contexts'
        // share of the block and not for the input consumers.
        owner.callbackSequence.fetch_add (1);

        // Inputs go to their consumers after the edits have had the block.
        owner.blockEditSample.store (editSample);

        if (numInputs > 0)
            owner.waveSlots.forEach ([&] (WaveInputDevice& d) { d.deliverInput (inputs, numInputs, numSamples); });

        // Where the next block starts if playback runs on: a block of 512 samples at edit sample
        // 72000 (1.5 s at 48 kHz) gives 72512. While the first context is not playing, both
        // positions hold noEditSample.
        owner.nextBlockEditSample.store (editSample != noEditSample ? editSample + numSamples : noEditSample);
        owner.samplesProcessed.fetch_add (numSamples);

        auto seconds = clock.getSeconds() - start;
        owner.stats.add (seconds);

        // A block overruns when it took longer than the audio it covers: 480 samples at 48 kHz
        // last 10 ms, so 10.5 ms counts. The time includes the input delivery above. The rate test
        // also avoids a division by zero before a device has started.
        if (rate > 0 && seconds > numSamples / rate)
            owner.overruns.fetch_add (1);
    }

    void audioDeviceAboutToStart (juce::AudioIODevice* device) override
    {
        rate = device->getCurrentSampleRate();
        owner.stampRate.store (rate);
        // Twice the reported buffer size leaves room for larger blocks: a 512-sample device gets
        // 1024. In a block beyond that, only the first context is rendered, as it does not need
        // the scratch buffer.
        auto block = juce::jmax (device->getCurrentBufferSizeSamples(), 1);
        // Sized once here: the callback itself never allocates.
        scratch.setSize (juce::jmax (2, device->getActiveOutputChannels().countNumberOfSetBits()), block * 2);
        owner.samplesProcessed = 0;

        // Resizing a context belongs on the message thread. If the device starts from another
        // thread this step is skipped, and initialise or attachContext applies the format instead.
        if (juce::MessageManager::existsAndIsCurrentThread())
            owner.applyFormatToContexts();
    }

    void audioDeviceStopped() override {}

    void audioDeviceError (const juce::String& message) override
    {
        {
            // The lock covers the text alone and is released before the flag is set, so a handler
            // that sees the flag also finds the message. If several errors arrive before it runs,
            // the last text wins.
            const juce::ScopedLock sl (owner.errorLock);
            owner.pendingErrorText = message;
        }
        owner.deviceErrorPending = true;
        owner.triggerAsyncUpdate();
    }

    DeviceManager& owner;
    double rate = 0;
    juce::AudioBuffer<float> scratch;
};

//==============================================================================
DeviceManager::DeviceManager (Engine& e) : engine (e), callback (std::make_unique<EngineCallback> (*this))
{
    deviceManager.addChangeListener (this);
}

DeviceManager::~DeviceManager()
{
    // The listener and any queued update go first, so closing the device cannot schedule a list
    // rebuild on an object that is being destroyed. MIDI ports are closed last because
    // closeDevices deals with the wave inputs only.
    deviceManager.removeChangeListener (this);
    cancelPendingUpdate();
    closeDevices();

    for (auto& d : midiInputs)
        d->closePort();
}

void DeviceManager::addExtraDeviceTypeFactory (DeviceTypeFactory f) { extraFactories().push_back (std::move (f)); }
void DeviceManager::clearExtraDeviceTypeFactories() { extraFactories().clear(); }

// The framework's own types come first, followed by those of the extra factories in order of
// registration. A factory may answer null to add nothing; otherwise the array takes ownership.
void DeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    deviceManager.createAudioDeviceTypes (types);

    for (auto& factory : extraFactories())
        if (auto type = factory())
            types.add (type.release());
}

void DeviceManager::ensureDeviceTypes()
{
    // A host that wrapped the types has added them already; otherwise add them
    // here, so the framework never creates its own set.
    if (deviceManager.getAvailableDeviceTypes().isEmpty())
    {
        juce::OwnedArray<juce::AudioIODeviceType> types;
        createAudioDeviceTypes (types);

        // Taking from the front keeps the order of the types while ownership moves from the array
        // to the device manager.
        while (types.size() > 0)
            deviceManager.addAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (types.removeAndReturn (0)));
    }
}

// Tries the stored setup, then the defaults, and answers an empty string or the error text. The
// callback is registered even after a failure, so a device opened later is served without another
// call here.
juce::String DeviceManager::initialise (int numInputChannels, int numOutputChannels)
{
    ensureDeviceTypes();

    auto setup = engine.getPropertyStorage().getXmlProperty ("audio_device_setup");

    // A stored element with another tag is treated as if nothing had been stored.
    if (setup != nullptr && ! setup->hasTagName ("DEVICESETUP"))
        setup.reset();

    auto error = deviceManager.initialise (numInputChannels, numOutputChannels, setup.get(), true);

    // A setup that names no device opens nothing: fall back to the defaults.
    if (error.isEmpty() && deviceManager.getCurrentAudioDevice() == nullptr && setup != nullptr)
        error = deviceManager.initialise (numInputChannels, numOutputChannels, nullptr, true);

    if (error.isEmpty() && deviceManager.getCurrentAudioDevice() == nullptr)
        error = "No audio device could be opened";

    if (error.isNotEmpty())
    {
        juce::Logger::writeToLog ("AudioDeviceManager init: " + error);
        lastDeviceError = error;
    }

    if (! callbackAdded)
    {
        deviceManager.addAudioCallback (callback.get());
        callbackAdded = true;
    }

    initialised = true;
    applyFormatToContexts();
    rebuildInputDeviceLists();
    return error;
}

// With the device gone, rebuildWaveInputs finds no channels, so every wave input is released. The
// MIDI inputs stay, as they do not depend on the audio device.
void DeviceManager::closeDevices()
{
    if (callbackAdded)
    {
        deviceManager.removeAudioCallback (callback.get());
        callbackAdded = false;
    }

    deviceManager.closeAudioDevice();
    rebuildWaveInputs();
}

void DeviceManager::saveSettings()
{
    // If the framework has no state and no device is open, neither branch runs and the setup
    // stored earlier is kept.
    if (auto xml = deviceManager.createStateXml())
        engine.getPropertyStorage().setXmlProperty ("audio_device_setup", *xml);
    else if (deviceManager.getCurrentAudioDevice() != nullptr)
    {
        // The framework writes nothing while the setup is its default; store it anyway.
        auto setup = deviceManager.getAudioDeviceSetup();
        // The tag is the one initialise accepts, and the attribute names are those the framework
        // reads back; changing either would make the stored setup ineffective.
        juce::XmlElement e ("DEVICESETUP");
        e.setAttribute ("deviceType", deviceManager.getCurrentAudioDeviceType());
        e.setAttribute ("audioOutputDeviceName", setup.outputDeviceName);
        e.setAttribute ("audioInputDeviceName", setup.inputDeviceName);
        e.setAttribute ("audioDeviceRate", setup.sampleRate);
        e.setAttribute ("audioDeviceBufferSize", setup.bufferSize);
        engine.getPropertyStorage().setXmlProperty ("audio_device_setup", e);
    }
}

void DeviceManager::addAudioCallback (juce::AudioIODeviceCallback* c) { deviceManager.addAudioCallback (c); }
// The framework takes its callback lock to remove, so no call follows the return.
void DeviceManager::removeAudioCallback (juce::AudioIODeviceCallback* c) { deviceManager.removeAudioCallback (c); }

//==============================================================================
juce::String DeviceManager::getDefaultAudioOutDeviceName() const
{
    if (auto* type = deviceManager.getCurrentDeviceTypeObject())
    {
        auto names = type->getDeviceNames (false);
        // A default index of -1 falls back to the first name, and an empty list gives an empty
        // string, since a StringArray answers that for an index out of range.
        return names[juce::jmax (0, type->getDefaultDeviceIndex (false))];
    }
    return {};
}

juce::String DeviceManager::getCurrentDeviceName() const
{
    auto* d = deviceManager.getCurrentAudioDevice();
    return d != nullptr ? d->getName() : juce::String();
}

juce::String DeviceManager::getCurrentDeviceTypeName() const
{
    auto* d = deviceManager.getCurrentAudioDevice();
    return d != nullptr ? d->getTypeName() : juce::String();
}

// Without a device this answers 44100, and getBlockSize answers 256, so callers always get usable
// figures. Code that must know whether a device is open has to test for the device itself, as
// attachContext does.
double DeviceManager::getSampleRate() const
{
    auto* d = deviceManager.getCurrentAudioDevice();
    return d != nullptr ? d->getCurrentSampleRate() : 44100.0;
}

int DeviceManager::getBlockSize() const
{
    auto* d = deviceManager.getCurrentAudioDevice();
    return d != nullptr ? d->getCurrentBufferSizeSamples() : 256;
}

int DeviceManager::getInputLatencySamples() const
{
    auto* d = deviceManager.getCurrentAudioDevice();
    return d != nullptr ? juce::jmax (0, d->getInputLatencyInSamples()) : 0;
}

int DeviceManager::getOutputLatencySamples() const
{
    auto* d = deviceManager.getCurrentAudioDevice();
    return d != nullptr ? juce::jmax (0, d->getOutputLatencyInSamples()) : 0;
}

juce::BigInteger DeviceManager::getActiveInputChannels() const
{
    auto* d = deviceManager.getCurrentAudioDevice();
    return d != nullptr ? d->getActiveInputChannels() : juce::BigInteger();
}

juce::String DeviceManager::getSetupInputDeviceName() const { return deviceManager.getAudioDeviceSetup().inputDeviceName; }
juce::String DeviceManager::getSetupOutputDeviceName() const { return deviceManager.getAudioDeviceSetup().outputDeviceName; }

double DeviceManager::getRecordAdjustmentMs() const
{
    auto value = (double) engine.getPropertyStorage().getProperty ("recordAdjustmentMs", 0.0);
    // Negative, infinite and NaN settings all become 0: a stored -5 gives 0, while 12.5 is
    // returned unchanged.
    return std::isfinite (value) ? juce::jmax (0.0, value) : 0.0;
}

double DeviceManager::getCpuUsage() const { return juce::jlimit (0.0, 1.0, deviceManager.getCpuUsage()); }

int DeviceManager::getXRunCount() const
{
    auto* d = deviceManager.getCurrentAudioDevice();
    // A device that cannot count reports -1, which is taken as 0 so that it does not lower the
    // sum: -1 from the device and 3 overruns of our own give 3.
    auto deviceXRuns = d != nullptr ? juce::jmax (0, d->getXRunCount()) : 0;
    return deviceXRuns + overruns.load();
}

//==============================================================================
void DeviceManager::attachContext (EditPlaybackContext& context)
{
    // Attaching twice must not fill two slots, or the context would be processed twice in each
    // block.
    for (auto& slot : contexts)
        if (slot.load() == &context)
            return;

    // The format is set before the slot is claimed, because the callback may process the context
    // as soon as the pointer is visible. A context that already has the rate and enough block size
    // is left alone.
    if (deviceManager.getCurrentAudioDevice() != nullptr
        && (context.getSampleRate() != getSampleRate() || context.getMaxBlockSize() < getBlockSize()))
        context.setDeviceFormat (getSampleRate(), getBlockSize());

    for (auto& slot : contexts)
    {
        // The exchange succeeds only on an empty slot; on failure it overwrites expected, which is
        // why that is reset for each slot.
        EditPlaybackContext* expected = nullptr;
        if (slot.compare_exchange_strong (expected, &context))
            return;
    }

    jassertfalse;   // more live edits than slots: this one stays silent
}

// After this returns, the callback no longer uses the context. It must not be called from inside
// the callback's context section, as it would wait for itself.
void DeviceManager::detachContext (EditPlaybackContext& context)
{
    bool found = false;

    for (auto& slot : contexts)
    {
        EditPlaybackContext* expected = &context;
        found = slot.compare_exchange_strong (expected, nullptr) || found;
    }

    if (! found)
        return;

    // A callback that loaded the pointer before it was cleared is still inside:
    // wait for it (at most one block).
    auto seq = callbackSequence.load();

    // An even value means no callback is in that section, and one that starts later finds the slot
    // empty. For an odd value any change is enough: if 7 was read, then 8 or a later number shows
    // that this block has finished with the contexts.
    if ((seq & 1) != 0)
        while (callbackSequence.load() == seq)
            std::this_thread::yield();
}

void DeviceManager::applyFormatToContexts()
{
    auto* device = deviceManager.getCurrentAudioDevice();

    if (device == nullptr)
        return;

    // A context prepared for larger blocks than the device uses needs no change: one set up for
    // 1024 samples stays attached when a device of the same rate runs at 512.
    for (auto& slot : contexts)
        if (auto* context = slot.load())
            if (context->getSampleRate() != device->getCurrentSampleRate()
                || context->getMaxBlockSize() < device->getCurrentBufferSizeSamples())
            {
                // Out of the callback while its buffers are resized.
                detachContext (*context);
                context->setDeviceFormat (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
                attachContext (*context);
            }
}

//==============================================================================
WaveInputDevice* DeviceManager::getWaveInDevice (int index) const
{
    // Any index outside the list, negative ones included, answers null.
    return juce::isPositiveAndBelow (index, (int) waveInputs.size()) ? waveInputs[(size_t) index].get() : nullptr;
}

MidiInputDevice* DeviceManager::getMidiInDevice (int index) const
{
    return juce::isPositiveAndBelow (index, (int) midiInputs.size()) ? midiInputs[(size_t) index].get() : nullptr;
}

InputDevice* DeviceManager::findInputDeviceForID (const juce::String& id) const
{
    for (auto& d : waveInputs)
        if (d->getDeviceID() == id)
            return d.get();

    for (auto& d : midiInputs)
        if (d->getDeviceID() == id)
            return d.get();

    return nullptr;
}

juce::String DeviceManager::getDefaultWaveInDeviceID() const
{
    auto stored = engine.getPropertyStorage().getProperty ("defaultWaveInDevice", juce::String()).toString();

    // A stored choice counts only while a device with that id is listed. Otherwise the first
    // device stands in and the property is not touched, so the choice applies again when the
    // device returns.
    if (stored.isNotEmpty() && findInputDeviceForID (stored) != nullptr)
        return stored;

    return waveInputs.empty() ? juce::String() : waveInputs.front()->getDeviceID();
}

juce::String DeviceManager::getDefaultMidiInDeviceID() const
{
    auto stored = engine.getPropertyStorage().getProperty ("defaultMidiInDevice", juce::String()).toString();

    if (stored.isNotEmpty() && findInputDeviceForID (stored) != nullptr)
        return stored;

    // The merged input is last in the list, so it becomes the default only when there is no other
    // MIDI input.
    return midiInputs.empty() ? juce::String() : midiInputs.front()->getDeviceID();
}

void DeviceManager::setMidiInputProvider (MidiInputProvider p)
{
    midiInputProvider = std::move (p);
    rebuildMidiInputs();
}

void DeviceManager::rebuildInputDeviceLists()
{
    // Cleared before the rebuild, so a change reported during it sets the flag again and is not
    // lost.
    listsDirty = false;
    rebuildWaveInputs();
    rebuildMidiInputs();
}

void DeviceManager::rebuildWaveInputs()
{
    // Pairs first, then monos; the framework hands active channels over packed,
    // so each device keeps packed indices and is named by device channel numbers.
    std::vector<std::pair<juce::String, std::vector<int>>> wanted;

    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        auto active = device->getActiveInputChannels();
        auto baseName = deviceManager.getAudioDeviceSetup().inputDeviceName;

        if (baseName.isEmpty())
            baseName = device->getName();

        std::vector<int> deviceChannels;
        for (int bit = 0; bit <= active.getHighestBit(); ++bit)
            if (active[bit])
                deviceChannels.push_back (bit);

        // Consecutive active channels are paired, and an odd one at the end gets no pair. With
        // device channels 0, 1 and 3 active, the packed indices are 0, 1 and 2: one pair {0, 1},
        // then monos named "(1)", "(2)" and "(4)".
        for (size_t i = 0; i + 1 < deviceChannels.size(); i += 2)
        {
            // Device channels 0 and 1 together carry the plain device name; other pairs add their
            // numbers counted from 1, so channels 2 and 3 give "(3+4)".
            auto a = deviceChannels[i], b = deviceChannels[i + 1];
            auto name = (a == 0 && b == 1) ? baseName
                                           : baseName + " (" + juce::String (a + 1) + "+" + juce::String (b + 1) + ")";
            wanted.push_back ({ name, { (int) i, (int) i + 1 } });
        }

        for (size_t i = 0; i < deviceChannels.size(); ++i)
            wanted.push_back ({ baseName + " (" + juce::String (deviceChannels[i] + 1) + ")", { (int) i } });
    }

    std::vector<std::unique_ptr<WaveInputDevice>> next;

    for (auto& [name, channels] : wanted)
    {
        // The id follows the device channel but the object holds packed indices, so both must
        // match to keep it. If channel 1 is switched off while 0 and 3 stay on, "(4)" moves from
        // packed index 2 to 1 and gets a new object.
        auto id = "wavein:" + name;
        std::unique_ptr<WaveInputDevice> kept;

        // A device that is still there keeps its object, so consumers stay attached.
        for (auto& old : waveInputs)
            if (old != nullptr && old->getDeviceID() == id && old->getChannels() == channels)
                kept = std::move (old);

        next.push_back (kept != nullptr ? std::move (kept) : std::make_unique<WaveInputDevice> (engine, name, id, channels));
    }

    // Kept devices have been moved out, so the entries still set here are the ones to drop. The
    // edits let go of them first, then the callback's slots, and the assignment below destroys
    // them last; in another order a pointer to a destroyed device could remain in use.
    releaseInputsAboutToGo (waveInputs);

    for (auto& old : waveInputs)
        if (old != nullptr)
            waveSlots.remove (old.get());   // waits for a block in progress

    waveInputs = std::move (next);

    for (auto& d : waveInputs)
        waveSlots.add (d.get());
}

void DeviceManager::rebuildMidiInputs()
{
    auto infos = midiInputProvider ? midiInputProvider() : juce::MidiInput::getAvailableDevices();
    // Devices that come from a provider are listed without opening a system port.
    auto openPorts = ! midiInputProvider;

    std::vector<std::unique_ptr<MidiInputDevice>> next;

    for (auto& info : infos)
    {
        auto id = "midiin:" + info.identifier;
        std::unique_ptr<MidiInputDevice> kept;

        for (auto& old : midiInputs)
            if (old != nullptr && old->getDeviceID() == id)
                kept = std::move (old);

        if (kept == nullptr)
        {
            kept = std::make_unique<MidiInputDevice> (engine, info.name, id, InputDevice::physicalMidi);

            if (openPorts)
                kept->openPort (info.identifier);
        }

        next.push_back (std::move (kept));
    }

    // The merged input also keeps its object across rebuilds. It has to be moved out before the
    // clean-up below, which treats whatever is left in the old list as vanished.
    std::unique_ptr<MidiInputDevice> merged;

    for (auto& old : midiInputs)
        if (old != nullptr && old->getDeviceID() == MidiInputDevice::allMidiInName)
            merged = std::move (old);

    if (merged == nullptr)
        merged = std::make_unique<MidiInputDevice> (engine, MidiInputDevice::allMidiInName,
                                                    MidiInputDevice::allMidiInName, InputDevice::virtualMidi);

    // Kept and new devices alike are given the merged input. It joins the list afterwards, so it
    // is never linked to itself.
    for (auto& d : next)
        d->setMergedInput (merged.get());

    releaseInputsAboutToGo (midiInputs);

    // Inputs that vanished stop their ports before they go.
    for (auto& old : midiInputs)
        if (old != nullptr)
            old->closePort();

    next.push_back (std::move (merged));
    midiInputs = std::move (next);
}

// Detaches every active edit from inputs that are about to be destroyed. The vector may contain
// nulls, left where a device was moved into the new list; those are skipped.
template <typename Owned>
void DeviceManager::releaseInputsAboutToGo (const std::vector<Owned>& goners)
{
    for (auto* edit : engine.getActiveEdits())
    {
        auto& transport = edit->getTransport();
        auto& inputs = transport.getEditInputDevices();
        bool recordingFromGoner = false;

        for (auto& old : goners)
            if (old != nullptr)
                if (auto* instance = inputs.findInstance (*old); instance != nullptr && instance->isRecording())
                    recordingFromGoner = true;

        // One stop per edit is enough, however many of its inputs vanish. It comes before the
        // instances are removed, so the recording ends while they still exist.
        if (recordingFromGoner)
            transport.stop (false, false, true);

        for (auto& old : goners)
            if (old != nullptr)
                inputs.removeInstance (*old);
    }
}

void DeviceManager::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // Only marks the lists and defers the work: several changes in a row lead to a single rebuild,
    // and it does not run inside the framework's notification.
    listsDirty = true;
    triggerAsyncUpdate();
}

void DeviceManager::rescanMidiDeviceList()
{
    listsDirty = true;
    triggerAsyncUpdate();
}

void DeviceManager::handleAsyncUpdate()
{
    // A lost device stops the transports (and their takes) before the input
    // lists change under them.
    if (deviceErrorPending.load())
        handleDeviceError();

    if (listsDirty)
        rebuildInputDeviceLists();
}

void DeviceManager::handleDeviceError()
{
    // Taking the flag with an exchange handles each reported error once; an error that arrives
    // later sets it again and triggers another update.
    if (! deviceErrorPending.exchange (false))
        return;

    juce::String text;
    {
        const juce::ScopedLock sl (errorLock);
        text = pendingErrorText;
    }

    if (text.isEmpty())
        text = "The audio device stopped working";

    lastDeviceError = text;
    juce::Logger::writeToLog ("Audio device error: " + text);

    // A device that fails under a running transport stops it; nothing keeps playing
    // against a clock that no longer runs.
    for (auto* edit : engine.getActiveEdits())
    {
        auto& transport = edit->getTransport();

        // Idle transports are left untouched, so an edit that was neither playing nor recording
        // sees no stop.
        if (transport.isPlaying() || transport.isRecording())
            transport.stop (false, false, true);
    }

    engine.getUIBehaviour().showWarningMessage ("Audio device error: " + text);

    // Called last, when the transports have been stopped and lastDeviceError already holds the
    // text.
    if (onDeviceError)
        onDeviceError (text);
}
} // namespace audioengine
