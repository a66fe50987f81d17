#pragma once

#include "audioengine/core/Time.h"
#include "audioengine/playback/graph/Programme.h"

#include <atomic>
#include <memory>
#include <optional>

namespace audioengine
{
class Edit;

// Plays an edit through its compiled graph. process() is what the device
// callback calls (tests call it directly). A stopped context keeps
// processing, so plug-in tails and injected MIDI are heard.
class EditPlaybackContext
{
public:
    explicit EditPlaybackContext (Edit&);
    ~EditPlaybackContext();

    Edit& edit;

    // Message thread: the device's rate and largest block; rebuilds the graph.
    void setDeviceFormat (double sampleRate, int maxBlockSize);
    double getSampleRate() const { return sampleRate; }
    int getMaxBlockSize() const { return maxBlockSize; }

    // Message thread: compiles a new graph and swaps it in at the next block.
    // With `goOnFrom`, playing goes on from there with the new graph's first
    // block, in one step with it; unlike a seek, nothing sounding is ended
    // (a tempo change moves the play head to its beat while held notes go on
    // to their new ends).
    void rebuild (std::optional<TimePosition> goOnFrom = std::nullopt);
    const Programme* getProgrammeForTesting() const noexcept { return programme.load(); }
    // Message thread: the clips the graph last built could not read.
    const std::vector<Programme::UnreadableClip>& getUnreadableClips() const noexcept { return unreadableClips; }

    struct ProcessBlock
    {
        const float* const* inputs = nullptr;
        int numInputChannels = 0;
        float* const* outputs = nullptr;
        int numOutputChannels = 0;
        int numSamples = 0;
    };

    // Processing thread: no allocation, no locks.
    void process (const ProcessBlock&) noexcept;

    // Transport side (message thread).
    // Playback loops when it starts before the loop end; loopDecidedAt moves
    // that test to a later point (a take that a count-in leads up to).
    void play (TimePosition from, std::optional<TimePosition> loopDecidedAt = std::nullopt);
    void stop();
    void seek (TimePosition);
    bool isPlaying() const noexcept { return playing.load(); }
    TimePosition getPosition() const noexcept;
    TimePosition getUnloopedPosition() const noexcept;
    void setLoopRange (TimeRange, bool looping);

private:
    double sampleRate = 44100.0;
    int maxBlockSize = 512;
    std::atomic<Programme*> programme { nullptr };
    std::vector<Programme::UnreadableClip> unreadableClips;
    juce::AudioBuffer<float> output;

    std::atomic<bool> playing { false }, notesOffPending { false };
    // Edit-time sample of the next block, tagged with a count of transport
    // writes: the processing thread only moves the position on if no stop,
    // seek or play changed it while its block ran, so those always win.
    std::atomic<juce::uint64> positionWord { 0 };
    std::atomic<juce::int64> playStart { 0 }, unlooped { 0 }, loopDecision { 0 };
    std::atomic<juce::int64> pendingSeek { -1 };
    std::atomic<juce::int64> loopStart { 0 }, loopEnd { 0 };
    std::atomic<bool> looping { false };
    // A wrap on the last sample of a block is told to the clip nodes in the
    // next block, which ends the notes they started before it. Processing
    // thread only.
    bool wrapToTell = false;

    juce::int64 getAudibleSample() const noexcept;
    juce::int64 loadPosition() const noexcept { return sampleOf (positionWord.load()); }
    void writePosition (juce::int64 sample) noexcept;

    static constexpr int sampleBits = 48;
    static juce::int64 sampleOf (juce::uint64 word) noexcept { return (juce::int64) (word << (64 - sampleBits)) >> (64 - sampleBits); }
    static juce::uint64 writesOf (juce::uint64 word) noexcept { return word >> sampleBits; }
    static juce::uint64 packPosition (juce::int64 sample, juce::uint64 writes) noexcept
    {
        return (writes << sampleBits) | ((juce::uint64) sample & ((juce::uint64 (1) << sampleBits) - 1));
    }
    juce::int64 toSamples (TimePosition t) const { return (juce::int64) std::llround (t.inSeconds() * sampleRate); }
};
} // namespace audioengine
