/*
 * Turns incoming MIDI messages into clips. Messages go from handleIncomingMidiMessage through the
 * FIFO to drain, which shifts them by the output latency, drops what falls before the punch-in and
 * keeps the rest in `recorded`. passEvents cuts one loop pass out of that sequence without
 * altering it. takeLoopPasses, commitLoopPasses and stop build on it and share `handedOver`, so a
 * pass given out during recording is not made into a take again at the end.
 */
#include "audioengine/recording/MidiTakeRecorder.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/MidiClip.h"
#include "audioengine/model/MidiList.h"

#include <algorithm>
#include <array>

namespace audioengine
{
// The edit and input are held by plain reference and must outlive the recorder; the track is kept
// alive by its reference count. Nothing is received until start registers with the input.
MidiTakeRecorder::MidiTakeRecorder (Edit& e, MidiInputDevice& in, AudioTrack& target, TimePosition s)
    : edit (e), input (in), devices (e.engine.getDeviceManager()), track (&target), punchIn (s)
{
}

MidiTakeRecorder::~MidiTakeRecorder()
{
    stopTimer();
    // After stop, or a start that was refused, there is no registration left to take back.
    if (recording)
        input.removeConsumer (this);
}

juce::Result MidiTakeRecorder::start()
{
    if (recording)
        return juce::Result::ok();

    // Registering comes first, so a refusal leaves the recorder as it was: not recording, no timer
    // running.
    if (! input.addConsumer (this))
        return input.refuseRecorderBeyond (MidiInputDevice::maxConsumers);
    recording = true;
    startTimer (drainIntervalMs);
    return juce::Result::ok();
}

double MidiTakeRecorder::getRecordedEventTimeAdjustment() const
{
    auto rate = devices.getSampleRate();
    // With 480 samples of latency at 48,000 Hz this gives -0.01 s. An unknown rate moves nothing
    // rather than dividing by zero.
    return rate > 0 ? -(double) devices.getOutputLatencySamples() / rate : 0.0;
}

void MidiTakeRecorder::handleIncomingMidiMessage (const juce::MidiMessage& m)
{
    auto next = devices.getNextBlockEditSample();

    // Only a playing edit has a time to put the event at.
    if (next == DeviceManager::noEditSample)
        return;

    auto rate = devices.getCurrentSampleRateForStamps();
    const juce::SpinLock::ScopedLockType sl (writeLock);
    // Declared after the lock, so it is destroyed first: the write is published to the reader
    // while the lock is still held, and after the slot has been filled.
    auto scope = fifo.write (1);

    if (scope.blockSize1 + scope.blockSize2 == 0)
    {
        dropped.fetch_add (1);
        return;
    }

    auto& slot = fifoSlots[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)];
    slot = m;
    // Messages arriving before the same block share its start as their time: sample 96,000 at
    // 48,000 Hz becomes 2.0 s.
    slot.setTimeStamp ((double) next / rate);
}

void MidiTakeRecorder::drain()
{
    auto adjustment = getRecordedEventTimeAdjustment();
    // The slots stay reserved until this scope ends, so the input thread can't overwrite them
    // while they are copied below.
    auto scope = fifo.read (fifo.getNumReady());

    if (scope.blockSize1 + scope.blockSize2 == 0)
        return;

    auto take = [&] (int start, int size)
    {
        for (int i = start; i < start + size; ++i)
        {
            auto m = fifoSlots[(size_t) i];
            m.addToTimeStamp (adjustment);

            // Tested after the shift: with a punch-in at 10 s and 10 ms of latency, a message
            // stamped 10.005 s becomes 9.995 s and is left out.
            if (m.getTimeStamp() >= punchIn.inSeconds())
                recorded.addEvent (m);
        }
    };

    // addEvent puts each event after those not later than it, so the
    // recording stays in the order a stable sort by time gives.
    take (scope.startIndex1, scope.blockSize1);
    // The part that wrapped round to the start of the FIFO is newer, so it goes second to keep
    // messages of equal time in arrival order.
    take (scope.startIndex2, scope.blockSize2);
}

juce::MidiMessageSequence MidiTakeRecorder::passEvents (TimeRange loop, int pass, bool closeHangingNotes)
{
    juce::MidiMessageSequence out;
    auto length = loop.getLength().inSeconds();

    if (length <= 0)
        return out;

    // A loop from 4 s to 8 s has its pass 2 from 12 s to 16 s. An event at exactly 16 s belongs to
    // pass 3.
    auto passStart = loop.getStart().inSeconds() + pass * length;
    auto passEnd = passStart + length;
    // Notes held, by channel and note: a flag each rather than a set, which
    // allocated for every note of the pass.
    std::array<bool, 16 * 128> held {};
    // Channels count from 1, so channel 2, note 60 is index 188. Call it for note messages only: a
    // message without a channel reports 0, which would index outside the array.
    const auto heldAt = [] (const juce::MidiMessage& m) { return (size_t) (m.getChannel() - 1) * 128 + (size_t) m.getNoteNumber(); };

    // The recording is in time order: only the pass's own stretch is read,
    // not everything recorded before it.
    const auto begin = std::partition_point (recorded.begin(), recorded.end(),
                                             [&] (const juce::MidiMessageSequence::MidiEventHolder* e)
                                             { return e->message.getTimeStamp() < passStart; });

    for (auto it = begin; it != recorded.end(); ++it)
    {
        auto* e = *it;
        auto t = e->message.getTimeStamp();

        if (t >= passEnd)
            break;

        auto m = e->message;
        m.setTimeStamp (t - passStart);
        out.addEvent (m);

        // A note-on of velocity 0 counts as a note-off here, by JUCE's defaults.
        if (m.isNoteOn())
            held[heldAt (m)] = true;
        else if (m.isNoteOff())
            held[heldAt (m)] = false;
    }

    // A note still held at the pass end is cut there.
    if (closeHangingNotes)
        for (size_t k = 0; k < held.size(); ++k)
            if (held[k])
                out.addEvent (juce::MidiMessage::noteOff ((int) (k / 128) + 1, (int) (k % 128)).withTimeStamp (length));

    // Read in time order and added in order, the events need no sorting.
    out.updateMatchedPairs();
    return out;
}

// Leaves held notes open and does not mark the pass, so it can be asked for again while the pass
// is still growing.
juce::MidiMessageSequence MidiTakeRecorder::getRecordedLoopPass (TimeRange loop, int pass)
{
    drain();
    return passEvents (loop, pass, false);
}

std::vector<juce::MidiMessageSequence> MidiTakeRecorder::takeLoopPasses (TimeRange loop, int endedPasses,
                                                                        std::vector<int>& passNumbers)
{
    drain();
    std::vector<juce::MidiMessageSequence> passes;
    // A pass that could not become a clip is gone all the same.
    const bool clipsPossible = track->canAddClip() && std::isfinite (loop.getStart().inSeconds())
                               && std::isfinite (loop.getEnd().inSeconds());

    for (int pass = 0; pass < endedPasses; ++pass)
    {
        if (handedOver.count (pass) > 0)
            continue;

        auto events = passEvents (loop, pass, true);

        // An empty pass is not marked, so a later call looks at it again.
        if (events.getNumEvents() == 0)
            continue;

        handedOver.insert (pass);

        if (clipsPossible)
        {
            // passEvents gives times from the pass start; adding the loop start lays the passes
            // over the same stretch. With a loop from 4 s to 8 s, an event recorded at 13 s in
            // pass 2 lands at 5 s.
            events.addTimeToMessages (loop.getStart().inSeconds());
            passes.push_back (std::move (events));
            passNumbers.push_back (pass);
        }
    }

    return passes;
}

juce::ReferenceCountedArray<Clip> MidiTakeRecorder::commitLoopPasses (TimeRange loop, int endedPasses,
                                                                      std::vector<int>& passNumbers)
{
    // Kept apart from passNumbers, which gets a number only once its clip exists, so both results
    // match by index.
    std::vector<int> numbers;
    auto passes = takeLoopPasses (loop, endedPasses, numbers);
    juce::ReferenceCountedArray<Clip> clips;

    for (size_t i = 0; i < passes.size(); ++i)
    {
        if (auto clip = track->insertMIDIClip ("Pass " + juce::String (numbers[i] + 1), loop))
        {
            clip->getSequence().importMidiSequence (passes[i], &edit, loop.getStart(), nullptr);
            clips.add (clip.get());
            passNumbers.push_back (numbers[i]);
        }
    }

    return clips;
}

juce::ReferenceCountedObjectPtr<MidiClip> MidiTakeRecorder::stop (bool discard, TimePosition stopTime, std::optional<TimeRange> loop)
{
    if (! recording)
        return {};

    // The input is let go before the last drain, which then picks up what was still waiting in the
    // FIFO.
    input.removeConsumer (this);
    stopTimer();
    recording = false;
    drain();

    if (discard)
        return {};

    // A loop without length is treated as no loop; the pass count below divides by that length.
    if (! loop.has_value() || loop->getLength().inSeconds() <= 0)
    {
        juce::MidiMessageSequence events;

        for (auto* e : recorded)
            if (e->message.getTimeStamp() >= punchIn.inSeconds() && e->message.getTimeStamp() < stopTime.inSeconds())
                events.addEvent (e->message);

        if (events.getNumEvents() == 0 || stopTime <= punchIn)
            return {};

        events.updateMatchedPairs();
        auto clip = track->insertMIDIClip ("MIDI take", { punchIn, stopTime });

        if (clip != nullptr)
            clip->getSequence().importMidiSequence (events, &edit, punchIn, nullptr);

        return clip;
    }

    // One clip over the loop, a take per pass not handed over, the last current.
    auto length = loop->getLength().inSeconds();
    // With a loop from 4 s to 8 s and the last event at 13.5 s, floor (9.5 / 4) gives pass 2.
    // Events that all lie before the loop give a negative number, and no pass is visited.
    auto lastPass = recorded.getNumEvents() > 0
                        ? (int) std::floor ((recorded.getEndTime() - loop->getStart().inSeconds()) / length)
                        : -1;
    juce::ReferenceCountedObjectPtr<MidiClip> clip;
    int takes = 0;

    for (int pass = 0; pass <= lastPass; ++pass)
    {
        if (handedOver.count (pass) > 0)
            continue;

        auto events = passEvents (*loop, pass, true);

        if (events.getNumEvents() == 0)
            continue;

        // Made at the first pass that has events, so a take with nothing left to keep adds no clip
        // to the track.
        if (clip == nullptr)
            clip = track->insertMIDIClip ("MIDI take", *loop);

        if (clip == nullptr)
            return {};

        // The first pass uses the sequence the new clip already has; later ones add a take.
        auto* list = takes == 0 ? &clip->getSequence() : clip->addTake();

        if (list == nullptr)
            break;

        // Has to precede the import, which writes through getSequence() and not through `list`.
        if (takes > 0)
            clip->setCurrentTake (clip->getNumTakes (false) - 1);

        events.addTimeToMessages (loop->getStart().inSeconds());
        clip->getSequence().importMidiSequence (events, &edit, loop->getStart(), nullptr);
        ++takes;
    }

    return clip;
}
} // namespace audioengine
