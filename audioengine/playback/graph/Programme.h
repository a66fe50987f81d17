#pragma once

#include "audioengine/devices/TrackOutputInputDevice.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/playback/GraphClips.h"
#include "audioengine/playback/graph/ClickNode.h"
#include "audioengine/playback/graph/ClipAudioNode.h"
#include "audioengine/playback/graph/LatencyDelay.h"
#include "audioengine/playback/graph/MidiClipNode.h"
#include "audioengine/plugins/Plugin.h"

#include <map>
#include <memory>
#include <atomic>
#include <vector>

namespace audioengine
{
class Edit;

// What a graph is built for: live playback or an offline render, with the
// render's masks and switches.
struct CreateNodeParams
{
    double sampleRate = 44100.0;
    int blockSize = 512;
    bool forRendering = false;
    juce::BigInteger tracksToDo;     // over getAllTracks; empty = all
    juce::BigInteger silentTracks;   // processed, but not heard in the output sum
    bool usePlugins = true, useMasterPlugins = true;
    TimePosition startTime;          // where live sources are primed to start reading
    bool looping = false;            // live: and where a loop wrap will jump to
    TimePosition loopStart;
};

// One segment of processing: a contiguous edit-time range.
struct ProcessState
{
    TimeRange editTime;
    bool isPlaying = false, isRendering = false;
    bool sendAllNotesOff = false;     // a seek or stop: end every note first
    bool loopWrapped = false;         // clip nodes end the notes they started
    bool transportLooping = false;    // live: where a loop wrap will jump, so sources buffer it
    TimePosition transportLoopStart;
    // Live: the device's input for this segment (already at its first frame).
    const float* const* inputs = nullptr;
    int numInputChannels = 0, inputOffset = 0;
    // Live, while playing: the unlooped edit-time sample the segment's
    // sources read at (tracks' outputs are recorded against it).
    juce::int64 unloopedSample = 0;
};

// A compiled playback graph: tracks in an order where every source comes
// before what it feeds, each with preallocated buffers. Built on the message
// thread; processed with no allocation or locking, either whole by process()
// on one thread, or as beginBlock(), processTrack() for every track (on any
// threads, each after its waitsFor) and endBlock(). Every sum is taken in
// processing order, so both give the same samples.
class Programme
{
public:
    struct ChainItem
    {
        enum class Kind { plugin, volume, send, returnBus };
        Kind kind = Kind::plugin;
        Plugin::Ptr plugin;
        int bus = 0;
        float previous[4] { 0, 0, 0, 0 };
        bool started = false;
        // A volume's last targets and the law, pan and fader they came from.
        int volumeLaw = 0;
        float volumeInputs[2] { 0, 0 }, volumeTargets[2] { 0, 0 };
        bool volumeKnown = false;
        int latency = 0;                  // samples; kept as a delay while disabled
        bool lowLatencyBypass = false;    // skipped as latency 0 while a live input is monitored
        std::shared_ptr<LatencyDelay> bypassDelay;

        // Side-chain: the plug-in's input has numInputs channels (own 0-1,
        // key 2-3), filled through its wires from the key source's output.
        int numInputs = 2, numOutputs = 2, keySource = -1;
        std::vector<std::pair<int, int>> wires;
        std::shared_ptr<juce::AudioBuffer<float>> keyedInput;
        // The keyed input's channel set, made once: a discrete set's channel
        // bits lie beyond what a channel set holds without allocating.
        juce::AudioChannelSet keyedChannels;

        // Sends and returns: the delay that lines their signal up at the bus
        // and at the return's position, with a scratch buffer for it.
        std::shared_ptr<LatencyDelay> alignDelay;
        std::shared_ptr<juce::AudioBuffer<float>> alignScratch;

        // The key, delayed to line up with the plug-in's own input.
        std::shared_ptr<LatencyDelay> keyDelay;
        std::shared_ptr<juce::AudioBuffer<float>> keyScratch;

        // A send's contribution to its bus this block. A return sums the
        // contributions it hears into its bus buffer in one fixed order, so
        // the mix never depends on which send ran first.
        std::shared_ptr<juce::AudioBuffer<float>> sendOut;
        std::vector<const juce::AudioBuffer<float>*> busSources;
        std::shared_ptr<juce::AudioBuffer<float>> busSum;
    };

    struct TrackNode
    {
        AudioTrack::Ptr track;
        EditItemID id;
        std::vector<std::unique_ptr<ClipAudioNode>> audioClips;
        std::vector<std::unique_ptr<MidiClipNode>> midiClips;
        std::shared_ptr<SoundingMidiNotes> sounding = std::make_shared<SoundingMidiNotes>();
        // Taken over from the graph before: its first block ends the notes
        // that no clip here plays on.
        bool soundingTakenOver = false;
        std::vector<ChainItem> chain;
        juce::AudioBuffer<float> buffer, feedSum;
        MidiMessageArray midi { 1024 };
        int sourceWidth = 1;              // channels of the clip and feed sources
        std::vector<int> monitoredInputs; // device input channels heard on this track
        bool monitorsLiveInput = false;   // an audio or MIDI input plays live into it

        // Other tracks' outputs heard through their track-output inputs: the
        // source's processing index, and the delay that lines it up here.
        struct MonitoredTrack
        {
            EditItemID sourceID;
            int source = -1;
            std::shared_ptr<LatencyDelay> delay;
        };
        std::vector<MonitoredTrack> monitoredTracks;
        std::shared_ptr<juce::AudioBuffer<float>> monitorScratch;
        // This track's output as an input (live only; lives with the track).
        TrackOutputInputDevice* outputDevice = nullptr;
        int destination = -1;             // node index, -1 master, -2 nowhere
        bool gatedAtDestination = false;  // its signal reaches the destination as silence
        bool silentInOutput = false;
        bool feedHasSignal = false;
        std::vector<int> destinationChain, upstream;
        bool audible = true;
        // Its sends sound (it may be silenced by a solo while a soloed bus hears them).
        bool sendsAudible = true, mutedForSends = false, leadsToSolo = false;
        std::vector<int> sendTargets;     // processing indices of the returns its sends feed
        Plugin* trackMuteSource = nullptr; AutomatableParameter* trackMuteParam = nullptr;
        AutomatableParameter* faderParam = nullptr;
        int index = 0;                    // position in processing order
        std::shared_ptr<juce::AudioBuffer<float>> keyTap;   // its output before alignment, for keys and track inputs
        int chainLatency = 0, inputLatency = 0, outputLatency = 0;
        LatencyDelay clipDelay, outputDelay;

        // Tracks whose output this one reads within a block (all earlier in
        // the order): its feeds, keys, monitored tracks, the senders of the
        // buses it returns, and the previous track that must not run beside
        // others.
        std::vector<int> feeders, waitsFor;
        bool runsAlone = false;
        // Nothing but its clips and its volume shapes its output, and nothing
        // but the master hears it: a block that one clip reads straight from
        // its file at steady gains can go into the master sum in one pass.
        // In a render the volume may be followed by a plug-in that mixes
        // steadily (Plugin::steadyStereoMix), applied in the same pass.
        bool mayPassStraight = false;
        int steadyMixItem = -1;           // that plug-in's place in the chain
        // A plug-in called in chunks gets each chunk's MIDI from here.
        MidiMessageArray chunkMidi { 1024 }, chunkMidiOut { 1024 };
    };

    // Live, `replacing` is the graph this one takes over from: the notes
    // its tracks' clips started are ended by this one.
    Programme (Edit&, const CreateNodeParams&, const Programme* replacing = nullptr);
    ~Programme();

    // One segment into out (2 channels, added from outStart).
    void process (const ProcessState&, juce::AudioBuffer<float>& out, int outStart, int numSamples) noexcept;

    // The same in steps. beginBlock returns the samples the segment gets.
    int beginBlock (const ProcessState&, int numSamples) noexcept;
    void processTrack (int index, const ProcessState&, int numSamples) noexcept;
    void endBlock (const ProcessState&, juce::AudioBuffer<float>& out, int outStart, int numSamples) noexcept;
    // endBlock in two steps: each track's share of the master sum, taken in
    // processing order (a track once it has been processed, so the sum can
    // run beside later tracks), then the master chain and the output.
    void addToMasterSum (int index, int numSamples) noexcept;
    void finishBlock (const ProcessState&, juce::AudioBuffer<float>& out, int outStart, int numSamples) noexcept;
    // The master's part of a block whose tracks were processed earlier, their
    // outputs kept elsewhere: a cleared sum with the block's audibility, each
    // track's kept output added in processing order, then finishBlock.
    // Automation is left as it stands (the caller runs such graphs block by block).
    int beginMasterSum (int numSamples) noexcept;
    void addToMasterSum (int index, const juce::AudioBuffer<float>& output, int outputStart, int numSamples) noexcept;
    // Whether the track's output goes into the master sum, by the audibility
    // the last beginMasterSum or beginBlock took.
    bool isHeardInMaster (int index) const noexcept;

    // For blocks of a graph whose tracks all may pass straight, processed
    // apart from one another: which of the track's clips alone sounds in the
    // block, read straight from its file (its index), -1 when none sounds,
    // -2 when it is not that simple.
    // The frame it starts reading at goes to firstFrame.
    int straightClipIn (int index, TimeRange editTime, int numSamples, juce::int64& firstFrame) const noexcept;
    // The volume's multipliers for whole blocks at steady gains, the volume
    // taking them as processing blocks would; false (nothing taken) when it
    // is off or moves.
    bool takeSteadyVolume (int index, float gains[2]) noexcept;
    // The steady mix a track that may pass straight applies after its volume
    // in this block: 1 with its weights, 0 when there is none to apply (no
    // such plug-in, or it is off), -1 when the plug-in must process the block.
    int steadyMixOf (int index, float weights[4]) noexcept;

    // Whether anything can sound in the range (clips overlapping it, or
    // plug-ins that make sound without input).
    bool hasAudioInRange (TimeRange) const;

    const CreateNodeParams params;
    Edit& edit;
    std::vector<std::unique_ptr<TrackNode>> nodes;
    std::vector<ChainItem> masterChain;
    juce::AudioBuffer<float> masterSum;
    MidiMessageArray masterMidi { 256 };
    std::vector<Plugin::Ptr> plugins;   // every plug-in of the graph, each once
    std::vector<AutomatableParameter*> parameters;
    bool cycleBroken = false;
    // Clips whose files could not be read (they play as silence), and why;
    // and the clips whose files were read. The transport hears of both once
    // the graph is built (TransportControl::onGraphClips), whichever graph it
    // is: the live one, a render's.
    using UnreadableClip = audioengine::UnreadableClip;
    std::vector<UnreadableClip> unreadableClips;
    std::vector<EditItemID> readableClips;
    std::unique_ptr<ClickNode> click;   // live only
    // The sources of the plain WAV files the graph reads, by path (null where
    // a file is no such WAV). A graph built to replace this one goes on
    // reading each file that is unchanged through the same source.
    std::map<juce::String, std::shared_ptr<const WavFileSource>> wavSources;
    // Samples from a source reading edit time t to the output playing it.
    int graphLatency = 0;
    // Where the playing transport goes on from with this graph's first block,
    // with nothing ended (-1: where it is); taken once by the processing thread.
    std::atomic<juce::int64> goOnFrom { -1 };

private:
    // The master chain's chunk MIDI.
    MidiMessageArray chunkMidi { 1024 }, chunkMidiOut { 1024 };
    juce::AudioBuffer<float> silence;   // what a muted track's output input carries
    // The parameters with curve points, as of the curves' publish generation
    // curvesSeen (capacity for all, so remaking it never allocates).
    std::vector<AutomatableParameter*> curvedParameters;
    juce::uint64 curvesSeen = ~(juce::uint64) 0;

    void connectBuses (int block);
    // processTrack; when intoMaster, a track may add its share of the master
    // sum itself (answering true) as addToMasterSum would have added it.
    bool processTrack (int index, const ProcessState&, int numSamples, bool intoMaster) noexcept;
    bool sumStraightIntoMaster (TrackNode&, const ProcessState&, int numSamples) noexcept;
    // The volume item's gains this block would move to, left and right.
    static void volumeTargets (ChainItem&, float target[2]) noexcept;
    void processChain (std::vector<ChainItem>&, juce::AudioBuffer<float>&, MidiMessageArray&, int& width,
                       const ProcessState&, int numSamples, TrackNode* owner) noexcept;
    void updateAudibility() noexcept;
};
} // namespace audioengine
