/*
 * Renders an edit block by block and keeps the play head that goes with it. The message thread
 * plays, stops and seeks by writing atomics, which process() reads as it renders. rebuild() builds
 * a new programme and publishes it with one pointer exchange, and the old one goes to the engine's
 * retirement. The audible position is worked out from where playback started and how many samples
 * have run since, less the graph's latency.
 */
#include "audioengine/playback/EditPlaybackContext.h"
#include "audioengine/core/RealtimeScope.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/playback/TransportControl.h"

#include <utility>

namespace audioengine
{
EditPlaybackContext::EditPlaybackContext (Edit& e) : edit (e)
{
    output.setSize (2, maxBlockSize);
}

EditPlaybackContext::~EditPlaybackContext()
{
    // The device has stopped calling by now.
    delete programme.exchange (nullptr);
}

void EditPlaybackContext::setDeviceFormat (double rate, int block)
{
    if (rate <= 0 || block <= 0)
        return;

    // Read before sampleRate changes, since the stored position counts samples at the old rate:
    // sample 44100 at 44.1 kHz is one second and becomes sample 48000 at 48 kHz.
    auto seconds = getPosition();
    sampleRate = rate;
    maxBlockSize = block;
    output.setSize (2, maxBlockSize);
    writePosition (toSamples (seconds));
    rebuild();
}

// Raises the write count in the top 16 bits even when the sample stays the same, so that a
// compare-exchange in process() still holding the older word fails. The loop retries if process()
// moves the position in between.
void EditPlaybackContext::writePosition (juce::int64 sample) noexcept
{
    auto word = positionWord.load();
    while (! positionWord.compare_exchange_weak (word, packPosition (sample, writesOf (word) + 1)))
    {
    }
}

void EditPlaybackContext::rebuild (std::optional<TimePosition> goOnFrom)
{
    auto* current = programme.load();
    std::optional<juce::int64> from;

    if (goOnFrom.has_value())
    {
        // Stopped, the position is simply written.
        if (playing.load())
            from = toSamples (*goOnFrom);
        else
            writePosition (toSamples (*goOnFrom));
    }
    // A move the graph playing now has not made yet is made by the next one.
    else if (current != nullptr)
    {
        // Taken by exchange, so that either process() or the next graph makes the move, not both;
        // -1 means there is none.
        if (auto pending = current->goOnFrom.exchange (-1); pending >= 0)
            from = pending;
    }

    CreateNodeParams params;
    params.sampleRate = sampleRate;
    params.blockSize = maxBlockSize;
    params.startTime = TimePosition::fromSeconds ((double) (from.has_value() ? *from : loadPosition()) / sampleRate);
    params.looping = looping.load() && loopEnd.load() > loopStart.load();
    params.loopStart = TimePosition::fromSeconds ((double) loopStart.load() / sampleRate);

    // The graph playing now hands its sounding notes on to the next.
    auto* next = new Programme (edit, params, current);
    unreadableClips = next->unreadableClips;

    // Set before the graph is published, so the first block to see the new graph also sees the
    // move.
    if (from.has_value())
        next->goOnFrom = *from;

    auto* old = programme.exchange (next);

    if (old != nullptr)
        edit.engine.getRetirement().retire (std::unique_ptr<Programme> (old));
}

void EditPlaybackContext::process (const ProcessBlock& block) noexcept
{
    Retirement::ProcessingScope epoch (edit.engine.getRetirement());
    RealtimeScope realtime;

    auto numSamples = std::min (block.numSamples, output.getNumSamples());
    auto* graph = programme.load();

    for (int ch = 0; ch < block.numOutputChannels; ++ch)
        if (block.outputs[ch] != nullptr)
            juce::FloatVectorOperations::clear (block.outputs[ch], block.numSamples);

    if (graph == nullptr || numSamples <= 0)
        return;

    output.clear (0, numSamples);

    bool allNotesOff = notesOffPending.exchange (false);
    auto word = positionWord.load();
    auto seekTo = pendingSeek.exchange (-1);
    auto goOnFrom = graph->goOnFrom.exchange (-1);
    // A seek of the user's wins over where a new graph goes on from.
    bool endsNotes = seekTo >= 0;

    if (seekTo < 0 && goOnFrom >= 0 && playing.load())
        seekTo = goOnFrom;

    if (seekTo >= 0)
    {
        // The count is kept, as this is not a transport write. If the transport has written since
        // word was read, the exchange fails and loads the newer word, and pos below starts from
        // that.
        auto next = packPosition (seekTo, writesOf (word));
        if (positionWord.compare_exchange_strong (word, next))
            word = next;
        playStart = seekTo;
        loopDecision = seekTo;
        unlooped = 0;
        allNotesOff = allNotesOff || endsNotes;
    }

    auto isPlayingNow = playing.load();
    auto pos = sampleOf (word);
    bool ownsPosition = true;
    int done = 0;
    bool wrapped = std::exchange (wrapToTell, false);

    while (done < numSamples)
    {
        // With a loop end at sample 48000, pos 47900 and 512 samples to go, the first pass renders
        // 100 samples and the second renders 412 from the loop start.
        auto n = numSamples - done;
        auto lEnd = loopEnd.load(), lStart = loopStart.load();
        bool loopActive = isPlayingNow && looping.load() && lEnd > lStart && loopDecision.load() < lEnd;

        // A loop end inside the block splits it at that exact sample.
        if (loopActive && pos < lEnd && pos + n > lEnd)
            n = (int) (lEnd - pos);

        ProcessState state;
        state.isPlaying = isPlayingNow;
        // Sent with the first slice alone; repeated after a loop split, it would reach notes begun
        // earlier in the same block.
        state.sendAllNotesOff = allNotesOff && done == 0;
        state.loopWrapped = wrapped;
        state.transportLooping = looping.load() && lEnd > lStart;
        state.transportLoopStart = TimePosition::fromSeconds ((double) lStart / sampleRate);
        state.editTime = isPlayingNow ? TimeRange (TimePosition::fromSeconds ((double) pos / sampleRate),
                                                   TimePosition::fromSeconds ((double) (pos + n) / sampleRate))
                                      : TimeRange::emptyRange (TimePosition::fromSeconds ((double) pos / sampleRate));

        state.unloopedSample = playStart.load() + unlooped.load();
        state.inputs = block.inputs;
        state.numInputChannels = block.numInputChannels;
        state.inputOffset = done;

        juce::AudioBuffer<float> view (output.getArrayOfWritePointers(), 2, done, n);
        graph->process (state, view, 0, n);
        done += n;
        wrapped = false;

        if (isPlayingNow)
        {
            pos += n;
            unlooped += n;

            if (loopActive && pos >= lEnd)
            {
                pos = lStart;
                wrapped = true;
            }

            // A transport write during this block wins over the block's advance.
            if (ownsPosition)
            {
                auto next = packPosition (pos, writesOf (word));
                // A failed exchange loads the newer word, so without ownsPosition the next slice
                // would succeed and overwrite the transport's position. The rest of the block
                // renders on from the local pos.
                ownsPosition = positionWord.compare_exchange_strong (word, next);
                if (ownsPosition)
                    word = next;
            }
        }
    }

    for (int ch = 0; ch < block.numOutputChannels; ++ch)
        if (block.outputs[ch] != nullptr)
            juce::FloatVectorOperations::copy (block.outputs[ch], output.getReadPointer (std::min (ch, 1)), numSamples);

    wrapToTell = wrapped;
}

void EditPlaybackContext::play (TimePosition from, std::optional<TimePosition> loopDecidedAt)
{
    auto start = toSamples (from);
    // A seek or graph move not yet taken would pull playback away from the new start, so both are
    // dropped first.
    pendingSeek = -1;

    if (auto* graph = programme.load())
        graph->goOnFrom = -1;

    writePosition (start);
    playStart = start;
    // Played from 8 s with the decision at 12 s and a loop end at 10 s, this gives 12 s, which is
    // past the end, so playback runs straight on.
    loopDecision = loopDecidedAt.has_value() ? std::max (start, toSamples (*loopDecidedAt)) : start;
    unlooped = 0;
    playing = true;
}

void EditPlaybackContext::stop()
{
    if (playing.load())
    {
        // The sources hold where the listener is.
        // A seek (or a new graph's move) the processing thread has not taken
        // yet is where it stops.
        auto audible = getAudibleSample();
        auto seekTo = pendingSeek.exchange (-1);

        if (auto* graph = programme.load(); graph != nullptr && seekTo < 0)
            seekTo = graph->goOnFrom.exchange (-1);

        // Cleared after audible was read: once stopped, getAudibleSample() answers with the stored
        // position, which runs ahead by the latency.
        playing = false;
        writePosition (seekTo >= 0 ? seekTo : audible);
        notesOffPending = true;
    }
}

void EditPlaybackContext::seek (TimePosition t)
{
    // While playing, a newer seek replaces one not yet taken. As -1 stands for no seek, process()
    // does not take up a target below zero.
    if (playing.load())
        pendingSeek = toSamples (t);
    else
        writePosition (toSamples (t));
}

juce::int64 EditPlaybackContext::getAudibleSample() const noexcept
{
    if (! playing.load())
        return loadPosition();

    // The output lags the sources by the graph latency: the position holds
    // at the play start until that has passed, and wraps that much later.
    auto* graph = programme.load();
    auto latency = graph != nullptr ? (juce::int64) graph->graphLatency : 0;
    auto u = playStart.load() + std::max<juce::int64> (0, unlooped.load() - latency);
    auto lStart = loopStart.load(), lEnd = loopEnd.load();

    // Start 0, unlooped 1100 and latency 100 give u = 1000; in a loop from 200 to 800 that becomes
    // 200 + 800 % 600 = 400.
    if (looping.load() && lEnd > lStart && loopDecision.load() < lEnd && u >= lEnd)
        u = lStart + (u - lStart) % (lEnd - lStart);

    return u;
}

TimePosition EditPlaybackContext::getPosition() const noexcept
{
    return TimePosition::fromSeconds ((double) getAudibleSample() / sampleRate);
}

TimePosition EditPlaybackContext::getUnloopedPosition() const noexcept
{
    // Counts on past the loop end without wrapping, so times taken over several passes of a loop
    // keep growing.
    auto* graph = programme.load();
    auto latency = graph != nullptr && playing.load() ? (juce::int64) graph->graphLatency : 0;
    return TimePosition::fromSeconds ((double) (playStart.load() + std::max<juce::int64> (0, unlooped.load() - latency)) / sampleRate);
}

void EditPlaybackContext::setLoopRange (TimeRange r, bool shouldLoop)
{
    loopStart = toSamples (r.getStart());
    loopEnd = toSamples (r.getEnd());
    looping = shouldLoop;
}
} // namespace audioengine
