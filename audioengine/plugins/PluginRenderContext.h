#pragma once

#include "audioengine/core/Time.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <vector>

namespace audioengine
{
// A fixed-capacity array of MIDI messages for one block, allocated once when
// a graph is built. Timestamps are seconds from the block start, in time
// order. Adding to a full array drops the message and counts it, so the
// audio thread never allocates here.
class MidiMessageArray
{
public:
    explicit MidiMessageArray (int capacity = 1024) { messages.resize ((size_t) capacity); }

    int size() const noexcept { return count; }
    bool isEmpty() const noexcept { return count == 0; }
    int getCapacity() const noexcept { return (int) messages.size(); }
    int getNumDropped() const noexcept { return dropped; }

    const juce::MidiMessage& operator[] (int i) const noexcept { return messages[(size_t) i]; }
    juce::MidiMessage& operator[] (int i) noexcept { return messages[(size_t) i]; }
    const juce::MidiMessage* begin() const noexcept { return messages.data(); }
    const juce::MidiMessage* end() const noexcept { return messages.data() + count; }

    void clear() noexcept { count = 0; }

    // Inserts in time order; equal times keep the order of adding.
    bool add (const juce::MidiMessage& m, double secondsFromBlockStart) noexcept
    {
        if (count >= (int) messages.size())
        {
            ++dropped;
            return false;
        }

        int i = count++;

        while (i > 0 && messages[(size_t) i - 1].getTimeStamp() > secondsFromBlockStart)
        {
            messages[(size_t) i] = messages[(size_t) i - 1];
            --i;
        }

        messages[(size_t) i] = m;
        messages[(size_t) i].setTimeStamp (secondsFromBlockStart);
        return true;
    }

    // All-notes-off on every channel, at the given time.
    void addAllNotesOff (double secondsFromBlockStart) noexcept
    {
        for (int ch = 1; ch <= 16; ++ch)
            add (juce::MidiMessage::allNotesOff (ch), secondsFromBlockStart);
    }

private:
    std::vector<juce::MidiMessage> messages;
    int count = 0, dropped = 0;
};

// What a plug-in is asked to process in one (part of a) block.
struct PluginRenderContext
{
    PluginRenderContext (juce::AudioBuffer<float>* buffer, juce::AudioChannelSet channels,
                         int startSample, int numSamples, MidiMessageArray& midi, TimeRange time,
                         bool playing, bool rendering)
        : destBuffer (buffer), destChannels (std::move (channels)), bufferStartSample (startSample),
          bufferNumSamples (numSamples), editTime (time), isPlaying (playing), isRendering (rendering),
          bufferForMidiMessages (midi)
    {}

    juce::AudioBuffer<float>* destBuffer = nullptr;   // may be null
    juce::AudioChannelSet destChannels;
    int bufferStartSample = 0, bufferNumSamples = 0;
    TimeRange editTime;                               // [t0, t1) of this block
    bool isPlaying = false, isScrubbing = false, isRendering = false;
    MidiMessageArray& bufferForMidiMessages;          // times in seconds from the block start
};
} // namespace audioengine
