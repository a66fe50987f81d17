#pragma once

#include "audioengine/core/Time.h"
#include "audioengine/devices/MidiInputDevice.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <optional>
#include <set>
#include <vector>

namespace audioengine
{
class AudioTrack;
class Clip;
class DeviceManager;
class Edit;
class MidiClip;

// Records MIDI from one input onto a track. The input thread stamps each
// message with the edit time of the next block and pushes it into a lock-free
// FIFO; the message thread drains it into the take, on a short timer so that a
// long take never fills the FIFO. With a loop, passes can be handed over as
// clips while recording goes on.
class MidiTakeRecorder : private MidiInputDevice::Consumer,
                         private juce::Timer
{
public:
    MidiTakeRecorder (Edit&, MidiInputDevice&, AudioTrack& target, TimePosition punchIn);
    ~MidiTakeRecorder() override;

    // Fails when the input has no room for one more recorder.
    juce::Result start();
    bool isRecording() const { return recording; }

    // Seconds recorded events are moved by: minus the output latency, never positive.
    double getRecordedEventTimeAdjustment() const;

    // Each ended pass below endedPasses, not handed over before and holding an
    // event, becomes a MIDI clip over the loop; its pass number is appended.
    juce::ReferenceCountedArray<Clip> commitLoopPasses (TimeRange loop, int endedPasses, std::vector<int>& passNumbers);
    // The same passes as their events, in seconds on the timeline, without
    // making clips of them: for a caller that only reads them and would
    // remove the clips again.
    std::vector<juce::MidiMessageSequence> takeLoopPasses (TimeRange loop, int endedPasses, std::vector<int>& passNumbers);
    // The events of one pass so far, in seconds from the pass start.
    juce::MidiMessageSequence getRecordedLoopPass (TimeRange loop, int pass);

    // Ends the take. Without a loop the events become one clip from the punch-in
    // to the stop; with one, one clip over the loop with a take per remaining
    // pass, the last current. A discarded take creates nothing.
    juce::ReferenceCountedObjectPtr<MidiClip> stop (bool discard, TimePosition stopTime, std::optional<TimeRange> loop = {});

    // Messages the FIFO had no room for.
    int getDroppedMessages() const { return dropped.load(); }

    // How often the message thread empties the FIFO while recording: its
    // 2,047 places then hold any stream below about 40,000 messages a second.
    static constexpr int drainIntervalMs = 50;

private:
    Edit& edit;
    MidiInputDevice& input;
    DeviceManager& devices;
    juce::ReferenceCountedObjectPtr<AudioTrack> track;
    TimePosition punchIn;
    bool recording = false;

    // Fixed-capacity FIFO written by the input thread, read on the message thread.
    juce::AbstractFifo fifo { 2048 };
    std::vector<juce::MidiMessage> fifoSlots = std::vector<juce::MidiMessage> (2048);
    std::atomic<int> dropped { 0 };
    juce::SpinLock writeLock;   // only between input threads (all_midi_in merges several), held for one copy

    juce::MidiMessageSequence recorded;   // edit seconds, message thread only
    std::set<int> handedOver;

    void handleIncomingMidiMessage (const juce::MidiMessage&) override;
    void timerCallback() override { drain(); }
    void drain();
    juce::MidiMessageSequence passEvents (TimeRange loop, int pass, bool closeHangingNotes);
};
} // namespace audioengine
