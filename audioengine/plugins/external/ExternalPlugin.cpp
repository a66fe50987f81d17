#include "audioengine/plugins/external/ExternalPlugin.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/core/RealtimeScope.h"
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/plugins/PluginManager.h"
#include "audioengine/plugins/external/ExternalParameter.h"
#include "audioengine/plugins/external/HostPlayHead.h"
#include "audioengine/plugins/external/InstanceDeleter.h"
#include "audioengine/plugins/external/Vst2Effect.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <set>

namespace audioengine
{
namespace
{
constexpr int latencyPollMs = 50;
constexpr double flushSeconds = 10.0;
constexpr float quietLevel = 1.0e-8f;   // -160 dBFS, well below a 24-bit file's last bit
constexpr int midiBufferBytes = 32768;   // room for about 2,000 short events a block
constexpr juce::int64 largestSavedState = 512 * 1024 * 1024;

// The saved state is the framework's base64 form, "<size>.<characters>". It
// is checked strictly before decoding: the framework's decoder allocates the
// stated size and skips characters it does not know, so a damaged text would
// reach the plug-in as garbage, or not fit in memory.
bool decodeSavedState (const juce::String& text, juce::MemoryBlock& out)
{
    static const juce::String alphabet (".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+");

    auto dot = text.indexOfChar ('.');
    auto sizeText = text.substring (0, dot);

    if (dot <= 0 || sizeText.length() > 12 || ! sizeText.containsOnly ("0123456789"))
        return false;

    auto size = sizeText.getLargeIntValue();
    auto characters = text.substring (dot + 1);

    if (size <= 0 || size > largestSavedState || characters.length() != (int) ((size * 8 + 5) / 6)
        || ! characters.containsOnly (alphabet))
        return false;

    return out.fromBase64Encoding (text) && (juce::int64) out.getSize() == size;
}

void addChannelNames (const juce::AudioChannelSet& set, const juce::String& prefix, juce::StringArray& names)
{
    for (int i = 0; i < set.size(); ++i)
        names.add (prefix + juce::AudioChannelSet::getChannelTypeName (set.getTypeOfChannel (i)));
}
} // namespace

//==============================================================================
struct ExternalPlugin::Hosting : private juce::AudioProcessorListener,
                                 private juce::Timer
{
    explicit Hosting (ExternalPlugin& p) : owner (p), playHead (p.edit) {}
    ~Hosting() override { stopTimer(); }

    ExternalPlugin& owner;
    juce::PluginDescription description;
    bool describedByKnownList = false;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    // The prepared instance, published to the processing thread.
    std::atomic<juce::AudioPluginInstance*> processing { nullptr };
    juce::String loadError;
    bool initialisingAsync = false;

    // Layout chosen when the instance came: main input, key, main output.
    int totalInputs = 0, totalOutputs = 0, mainOutputs = 0, keyInputs = 0;
    // The output width while an instance is there, 0 without one. A render
    // thread asks for it while an instance created asynchronously may arrive
    // on the message thread.
    std::atomic<int> instanceMainOutputs { 0 };
    juce::StringArray inputNames, outputNames;
    bool producesMidi = false;

    juce::Array<ExternalParameter*> parameters;   // owned by the plug-in's list

    // Processing thread only, sized when prepared.
    HostPlayHead playHead;
    juce::AudioBuffer<float> scratch;
    juce::MidiBuffer midi;

    std::atomic<bool> panicPending { false }, latencyChanged { false };
    // What the timer last read of a latency the plug-in reports without
    // telling the host (a VST2 plug-in's own field); -1 for none.
    int latencySeen = -1;

    // The latency the instance reports now, in samples: a VST2 plug-in's own
    // field, which the framework's copy may not have caught up with.
    int reportedLatency() const
    {
        if (instance == nullptr)
            return 0;

        auto own = vst2::reportedLatency (*instance);
        return std::max (0, own >= 0 ? own : instance->getLatencySamples());
    }

    void listenTo (juce::AudioPluginInstance& p)
    {
        p.addListener (this);
        startTimer (latencyPollMs);
    }

    void stopListening (juce::AudioPluginInstance& p)
    {
        stopTimer();
        p.removeListener (this);
    }

private:
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}

    // Any thread, the processing one included: only an atomic here. A timer
    // on the message thread asks for the rebuild.
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.latencyChanged)
            latencyChanged = true;
    }

    void timerCallback() override
    {
        // A plug-in that moved its latency without a word is noticed here.
        auto now = instance != nullptr && owner.isInitialised() ? reportedLatency() : -1;
        auto moved = latencySeen >= 0 && now >= 0 && now != latencySeen;
        latencySeen = now;

        if (latencyChanged.exchange (false) || moved)
            owner.edit.restartPlayback();
    }
};

//==============================================================================
ExternalPlugin::ExternalPlugin (PluginCreationInfo info) : Plugin (info), hosting (std::make_shared<Hosting> (*this))
{
    auto& h = *hosting;
    auto& manager = engine.getPluginManager();

    auto& desc = h.description;
    desc.name = state.getProperty (IDs::name).toString();
    desc.manufacturerName = state.getProperty (IDs::manufacturer).toString();
    desc.fileOrIdentifier = state.getProperty (IDs::filename).toString();
    desc.uniqueId = (int) state.getProperty (IDs::uniqueId).toString().getHexValue32();
    desc.deprecatedUid = (int) state.getProperty (IDs::uid).toString().getHexValue32();

    if (desc.fileOrIdentifier.isEmpty())
    {
        h.loadError = "The plug-in names no file";
        return;
    }

    // The known list's entry carries the format and the rest of the description.
    for (auto& known : manager.knownPluginList.getTypes())
    {
        if (known.fileOrIdentifier == desc.fileOrIdentifier
            && (known.uniqueId == desc.uniqueId || (desc.deprecatedUid != 0 && known.deprecatedUid == desc.deprecatedUid)))
        {
            desc = known;
            h.describedByKnownList = true;
            break;
        }
    }

    juce::AudioPluginFormat* format = nullptr;

    for (auto* f : manager.pluginFormatManager.getFormats())
    {
        if (h.describedByKnownList ? f->getName() == desc.pluginFormatName
                                   : f->fileMightContainThisPluginType (desc.fileOrIdentifier))
        {
            format = f;
            break;
        }
    }

    if (format == nullptr)
    {
        auto file = juce::File::isAbsolutePath (desc.fileOrIdentifier) ? juce::File (desc.fileOrIdentifier) : juce::File();
        h.loadError = file != juce::File() && ! file.exists() ? "The plug-in file was not found: " + desc.fileOrIdentifier
                                                              : "No plug-in format can load " + desc.fileOrIdentifier;
        return;
    }

    desc.pluginFormatName = format->getName();

    // Created at the open device's format when there is one; initialise()
    // prepares it for whatever the graph runs at.
    double rate = 44100.0;
    int block = 512;

    if (auto* device = engine.getDeviceManager().getAudioDeviceManager().getCurrentAudioDevice())
    {
        rate = device->getCurrentSampleRate() > 0 ? device->getCurrentSampleRate() : rate;
        block = device->getCurrentBufferSizeSamples() > 0 ? device->getCurrentBufferSizeSamples() : block;
    }

    auto describeFailure = [name = desc.name] (const juce::String& error)
    {
        auto trimmed = error.trim();
        return trimmed.isNotEmpty() ? trimmed : "The plug-in " + name + " could not be created";
    };

    if (format->requiresUnblockedMessageThreadDuringCreation (desc))
    {
        h.initialisingAsync = true;
        std::weak_ptr<Hosting> weak = hosting;

        manager.pluginFormatManager.createPluginInstanceAsync (desc, rate, block,
            [weak, describeFailure] (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error)
            {
                // A plug-in deleted meanwhile: the instance goes with this call.
                if (auto alive = weak.lock())
                {
                    alive->initialisingAsync = false;

                    if (instance != nullptr)
                        alive->owner.setUpInstance (std::move (instance));
                    else
                        alive->loadError = describeFailure (error);

                    alive->owner.edit.restartPlayback();
                    alive->owner.changed();
                }
            });

        return;
    }

    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> instance;

    if (manager.createPluginInstance)
        instance = manager.createPluginInstance (desc, rate, block, error);
    else
        error = "No plug-in instance can be created";

    if (instance != nullptr)
        setUpInstance (std::move (instance));
    else
        h.loadError = describeFailure (error);
}

ExternalPlugin::~ExternalPlugin()
{
    notifyListenersOfDeletion();
    deletePluginInstance();
}

juce::ValueTree ExternalPlugin::create (Engine&, const juce::PluginDescription& desc)
{
    auto v = Plugin::create (xmlTypeName);
    v.setProperty (IDs::uniqueId, juce::String::toHexString (desc.uniqueId).toLowerCase(), nullptr);
    v.setProperty (IDs::uid, juce::String::toHexString (desc.deprecatedUid).toLowerCase(), nullptr);
    v.setProperty (IDs::filename, desc.fileOrIdentifier, nullptr);
    v.setProperty (IDs::name, desc.name, nullptr);
    v.setProperty (IDs::manufacturer, desc.manufacturerName, nullptr);
    EditItemID::allocate().writeID (v, nullptr);
    return v;
}

juce::String ExternalPlugin::getName() const
{
    auto name = state.getProperty (IDs::name).toString();
    return name.isNotEmpty() ? name : juce::String ("Plug-in");
}

//==============================================================================
void ExternalPlugin::setUpInstance (std::unique_ptr<juce::AudioPluginInstance> newInstance)
{
    auto& h = *hosting;
    auto& p = *newInstance;
    h.instance = std::move (newInstance);
    h.loadError = {};

    // Main buses as the plug-in has them; a second input bus of one or two
    // channels becomes the key, and further input buses stay off.
    if (p.getBusCount (true) >= 2)
    {
        auto layout = p.getBusesLayout();
        juce::Array<juce::AudioChannelSet> candidates;

        if (auto* bus = p.getBus (true, 1))
            candidates.addArray ({ bus->getLastEnabledLayout(), bus->getDefaultLayout() });

        candidates.addArray ({ juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono() });

        for (auto& key : candidates)
        {
            if (key.size() < 1 || key.size() > 2)
                continue;

            auto withKey = layout;
            withKey.inputBuses.getReference (1) = key;

            for (int i = 2; i < withKey.inputBuses.size(); ++i)
                withKey.inputBuses.getReference (i) = juce::AudioChannelSet::disabled();

            if (p.setBusesLayout (withKey))
                break;
        }
    }

    auto layout = p.getBusesLayout();
    h.inputNames.clear();
    h.outputNames.clear();

    // A VST2 plug-in names no buses: its inputs beyond its main channels (as
    // many as it has outputs) are its key, when there are one or two of them.
    const auto mainOut = layout.getMainOutputChannels();
    const auto extraInputs = layout.inputBuses.size() == 1 ? layout.getMainInputChannels() - mainOut : 0;
    const auto vst2Key = vst2::isVst2 (p) && mainOut > 0 && extraInputs >= 1 && extraInputs <= 2;

    if (vst2Key)
    {
        addChannelNames (juce::AudioChannelSet::canonicalChannelSet (mainOut), {}, h.inputNames);
        addChannelNames (juce::AudioChannelSet::canonicalChannelSet (extraInputs), "Key ", h.inputNames);
    }
    else
    {
        for (int i = 0; i < layout.inputBuses.size(); ++i)
            addChannelNames (layout.inputBuses[i], i == 0 ? juce::String() : i == 1 ? juce::String ("Key ") : "Input " + juce::String (i + 1) + " ",
                          h.inputNames);
    }

    addChannelNames (layout.getMainOutputChannelSet(), {}, h.outputNames);
    h.keyInputs = vst2Key ? extraInputs : layout.inputBuses.size() > 1 ? layout.inputBuses[1].size() : 0;
    h.totalInputs = p.getTotalNumInputChannels();
    h.totalOutputs = p.getTotalNumOutputChannels();
    h.mainOutputs = layout.getMainOutputChannels();
    h.instanceMainOutputs = h.mainOutputs;
    h.producesMidi = p.producesMidi();

    // Saved state that does not decode is never handed over: the plug-in
    // keeps its defaults.
    juce::MemoryBlock saved;

    if (decodeSavedState (state.getProperty (IDs::state).toString(), saved))
        p.setStateInformation (saved.getData(), (int) saved.getSize());

    // One engine parameter per automatable hosted one; an id seen before
    // (two parameters reporting one id, or one the plug-in has already)
    // keeps the first. A set, so that a plug-in with a hundred thousand
    // parameters is not searched once per parameter.
    std::set<juce::String> ids;

    for (auto* existing : getAutomatableParameters())
        ids.insert (existing->paramID);

    for (auto* hosted : p.getParameters())
    {
        if (hosted == nullptr || ! hosted->isAutomatable())
            continue;

        juce::String id;

        if (auto* withID = dynamic_cast<juce::HostedAudioProcessorParameter*> (hosted))
            id = withID->getParameterID();

        if (id.isEmpty())
            id = juce::String (hosted->getParameterIndex());

        if (! ids.insert (id).second)
            continue;

        ExternalParameter::Ptr param (new ExternalParameter (*this, *hosted, id));
        addParam (param);
        h.parameters.add (param.get());
    }

    if (! h.describedByKnownList)
    {
        auto fresh = p.getPluginDescription();
        fresh.fileOrIdentifier = h.description.fileOrIdentifier;
        h.description = fresh;
    }

    h.listenTo (p);

    // Created late (asynchronously) for a graph that already initialised it.
    if (isInitialised())
        prepareInstance (getSampleRate(), getBlockSize());
}

void ExternalPlugin::prepareInstance (double sampleRate, int blockSize)
{
    auto& h = *hosting;
    auto* p = h.instance.get();

    if (p == nullptr || sampleRate <= 0 || blockSize <= 0)
        return;

    h.processing = nullptr;
    p->setPlayHead (&h.playHead);
    // A render runs it offline; the mode takes effect as it is prepared.
    const auto offline = edit.isForRendering() || isProcessingOffline();
    p->setNonRealtime (offline);
    p->prepareToPlay (sampleRate, blockSize);

    h.totalInputs = p->getTotalNumInputChannels();
    h.totalOutputs = p->getTotalNumOutputChannels();
    h.scratch.setSize (std::max (1, std::max (h.totalInputs, h.totalOutputs)), blockSize, false, false, true);
    h.midi.ensureSize (midiBufferBytes);

    // Some plug-ins settle their latency only once they process (a render's
    // graph is aligned before it runs), and some ring on with what they last
    // played through being switched off and on: for a render the plug-in
    // first processes silence until it is quiet (ten seconds at most), then
    // starts again from its reset.
    if (offline)
    {
        // The transport it sees meanwhile is stopped at the start, whatever played last.
        MidiMessageArray noMidi (1);
        h.playHead.update ({ nullptr, {}, 0, blockSize, noMidi, TimeRange::emptyRange ({}), false, true }, sampleRate);
        const auto most = std::max (1, (int) std::ceil (flushSeconds * sampleRate / blockSize));

        for (int b = 0; b < most; ++b)
        {
            h.scratch.clear();
            h.midi.clear();
            p->processBlock (h.scratch, h.midi);

            if (h.scratch.getMagnitude (0, blockSize) < quietLevel)
                break;
        }

        h.midi.clear();
        p->reset();
    }

    // Preparing is part of building a graph, which asks for the latency next:
    // what the plug-in reported meanwhile needs no rebuild of its own.
    h.latencyChanged = false;
    h.latencySeen = h.reportedLatency();
    h.processing.store (p, std::memory_order_release);
}

void ExternalPlugin::initialise (const PluginInitialisationInfo& info)
{
    prepareInstance (info.sampleRate, info.blockSizeSamples);
}

void ExternalPlugin::deinitialise()
{
    auto& h = *hosting;
    h.processing = nullptr;

    if (h.instance != nullptr)
        h.instance->releaseResources();
}

void ExternalPlugin::applyToBuffer (const PluginRenderContext& rc)
{
    auto& h = *hosting;
    auto* p = h.processing.load (std::memory_order_acquire);

    // Without an instance the audio passes through unchanged.
    if (p == nullptr || rc.destBuffer == nullptr || rc.bufferNumSamples <= 0)
        return;

    auto& dest = *rc.destBuffer;
    auto start = rc.bufferStartSample;
    auto n = std::min (rc.bufferNumSamples, h.scratch.getNumSamples());
    auto rate = getSampleRate();

    h.playHead.update (rc, rate);

    h.midi.clear();

    if (h.panicPending.exchange (false))
        for (int channel = 1; channel <= 16; ++channel)
            h.midi.addEvent (juce::MidiMessage::allNotesOff (channel), 0);

    for (auto& m : rc.bufferForMidiMessages)
        h.midi.addEvent (m, juce::jlimit (0, n - 1, (int) std::llround (m.getTimeStamp() * rate)));

    // The plug-in's inputs in order (main, then key) take the buffer's
    // channels as the graph laid them out; missing ones are silent.
    for (int ch = 0; ch < h.scratch.getNumChannels(); ++ch)
    {
        if (ch < h.totalInputs && ch < dest.getNumChannels())
            h.scratch.copyFrom (ch, 0, dest, ch, start, n);
        else
            h.scratch.clear (ch, 0, n);
    }

    juce::AudioBuffer<float> block (h.scratch.getArrayOfWritePointers(), h.scratch.getNumChannels(), n);

    {
        // What the plug-in does inside these calls is not the engine's code.
        RealtimeScope::Exclusion hostedCode;

        for (auto* param : h.parameters)
            param->pushCurrentValueToHosted();

        p->processBlock (block, h.midi);
    }

    auto outputs = std::min (h.mainOutputs, dest.getNumChannels());

    for (int ch = 0; ch < outputs; ++ch)
        dest.copyFrom (ch, start, block, ch, 0, n);

    // A mono output (an instrument's, say) fills every channel.
    if (h.mainOutputs == 1)
        for (int ch = 1; ch < dest.getNumChannels(); ++ch)
            dest.copyFrom (ch, start, block, 0, 0, n);

    // The plug-in's MIDI output replaces the MIDI for what follows it.
    if (h.producesMidi)
    {
        auto& out = rc.bufferForMidiMessages;
        out.clear();

        for (const auto meta : h.midi)
            out.add (meta.getMessage(), meta.samplePosition / rate);
    }
}

//==============================================================================
void ExternalPlugin::getChannelNames (juce::StringArray* ins, juce::StringArray* outs)
{
    auto& h = *hosting;

    if (h.instance == nullptr)
    {
        Plugin::getChannelNames (ins, outs);
        return;
    }

    if (ins != nullptr)
        ins->addArray (h.inputNames);

    if (outs != nullptr)
        outs->addArray (h.outputNames);
}

bool ExternalPlugin::takesAudioInput()
{
    return hosting->instance == nullptr || hosting->totalInputs > 0;
}

bool ExternalPlugin::takesMidiInput()
{
    auto& h = *hosting;
    return h.instance != nullptr ? h.instance->acceptsMidi() : h.description.isInstrument;
}

bool ExternalPlugin::isSynth()
{
    return hosting->description.isInstrument;
}

bool ExternalPlugin::producesAudioWhenNoAudioInput()
{
    auto& h = *hosting;
    return isSynth() || (h.instance != nullptr && h.totalInputs == 0 && h.mainOutputs > 0);
}

bool ExternalPlugin::canSidechain()
{
    auto& h = *hosting;
    return h.instance != nullptr && h.keyInputs >= 1 && h.keyInputs <= 2;
}

int ExternalPlugin::getNumOutputChannelsGivenInputs (int numInputs)
{
    auto outputs = hosting->instanceMainOutputs.load();
    return outputs > 0 ? outputs : numInputs;
}

double ExternalPlugin::getLatencySeconds()
{
    auto& h = *hosting;

    if (h.instance == nullptr)
        return 0.0;

    // A negative report counts as none.
    auto rate = getSampleRate() > 0 ? getSampleRate() : 44100.0;
    return h.reportedLatency() / rate;
}

double ExternalPlugin::getTailLength() const
{
    auto& h = *hosting;
    return h.instance != nullptr ? h.instance->getTailLengthSeconds() : 0.0;
}

void ExternalPlugin::restorePluginStateFromValueTree (const juce::ValueTree& v)
{
    Plugin::restorePluginStateFromValueTree (v);

    if (! v.hasProperty (IDs::state))
        return;

    state.setProperty (IDs::state, v.getProperty (IDs::state), nullptr);
    juce::MemoryBlock saved;

    if (hosting->instance != nullptr && decodeSavedState (v.getProperty (IDs::state).toString(), saved))
        hosting->instance->setStateInformation (saved.getData(), (int) saved.getSize());
}

void ExternalPlugin::midiPanic()
{
    hosting->panicPending = true;
}

void ExternalPlugin::flushPluginStateToValueTree()
{
    // Without an instance the saved state stays as it was loaded.
    if (hosting->instance == nullptr)
        return;

    juce::MemoryBlock data;
    hosting->instance->getStateInformation (data);

    if (data.isEmpty())
        state.removeProperty (IDs::state, nullptr);
    else
        state.setProperty (IDs::state, data.toBase64Encoding(), nullptr);
}

//==============================================================================
juce::AudioPluginInstance* ExternalPlugin::getAudioPluginInstance() const { return hosting->instance.get(); }
juce::String ExternalPlugin::getLoadError() const { return hosting->loadError; }
bool ExternalPlugin::isInitialisingAsync() const { return hosting->initialisingAsync; }
juce::PluginDescription ExternalPlugin::getPluginDescription() const { return hosting->description; }
const juce::Array<ExternalParameter*>& ExternalPlugin::getExternalParameters() const { return hosting->parameters; }

juce::PluginDescription ExternalPlugin::getFreshPluginDescription() const
{
    auto& h = *hosting;
    return h.instance != nullptr ? h.instance->getPluginDescription() : h.description;
}

void ExternalPlugin::deletePluginInstance()
{
    auto& h = *hosting;
    h.processing = nullptr;
    h.instanceMainOutputs = 0;

    if (h.instance == nullptr)
        return;

    for (auto* p : h.parameters)
        p->detachFromHosted();

    h.stopListening (*h.instance);
    h.instance->setPlayHead (nullptr);
    auto instance = std::move (h.instance);
    auto& manager = engine.getPluginManager();

    if (manager.releasedInstanceCallback)
        manager.releasedInstanceCallback (std::move (instance));
    else
        manager.getInstanceDeleter().deleteLater (std::move (instance));
}
} // namespace audioengine
