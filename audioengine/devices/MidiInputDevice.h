#pragma once

#include "audioengine/devices/InputDevice.h"

namespace audioengine
{
// A physical MIDI input, or the virtual "all_midi_in" that merges them all.
// Messages arrive on the input's own thread through handleIncomingMidiMessage.
class MidiInputDevice : public InputDevice,
                        public juce::MidiInputCallback
{
public:
    // Each armed track takes a recorder on an input, beside the monitoring forwarder.
    static constexpr int maxConsumers = 128;

    static constexpr const char* allMidiInName = "all_midi_in";

    MidiInputDevice (Engine&, juce::String name, juce::String deviceID, Type);
    ~MidiInputDevice() override;

    // Called for every message on the input's thread. Adding twice is a no-op;
    // listeners are never removed, so the input thread reads them without a lock.
    struct Listener
    {
        virtual ~Listener() = default;
        virtual void handleIncomingMidiMessage (const juce::MidiMessage&) = 0;
    };
    bool addListener (Listener*);
    int getNumListeners() const { return numListeners.load(); }

    // Removable consumers (recorders): after removeConsumer returns, the
    // consumer is never called again.
    struct Consumer
    {
        virtual ~Consumer() = default;
        virtual void handleIncomingMidiMessage (const juce::MidiMessage&) = 0;
    };
    bool addConsumer (Consumer* c) { return c != nullptr && consumers.add (c); }
    void removeConsumer (Consumer* c) { consumers.remove (c); }

    // The engine's entry for one incoming message: what the framework's MIDI
    // callback calls, and what tests and virtual inputs call from their threads.
    void handleIncomingMidiMessage (const juce::MidiMessage&);
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& m) override { handleIncomingMidiMessage (m); }

    // A physical input passes its messages on to the merged input.
    void setMergedInput (MidiInputDevice* merged) { mergedInput.store (merged); }

    bool mergeRecordings() const;
    void setMergeRecordings (bool);
    bool replaceExisting() const;
    void setReplaceExisting (bool);
    // Whether a recording target's existing clips stay audible during a take.
    bool keepsRecordingTrackContentAudible() const { return keepContentAudible.load(); }
    void setKeepRecordingTrackContentAudible (bool b) { keepContentAudible.store (b); }

    // Opens the framework's port for this input (a no-op where no port exists).
    void openPort (const juce::String& identifier);
    void closePort();

private:
    static constexpr int maxListeners = 32;
    std::array<std::atomic<Listener*>, maxListeners> listeners {};
    std::atomic<int> numListeners { 0 };
    juce::SpinLock addLock;   // message thread only: serialises appends
    std::atomic<MidiInputDevice*> mergedInput { nullptr };
    std::atomic<bool> keepContentAudible { false };
    RealtimeSlots<Consumer, maxConsumers> consumers;
    std::unique_ptr<juce::MidiInput> port;
};
} // namespace audioengine
