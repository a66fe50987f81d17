#include "audioengine/render/EditRenderer.h"
#include "audioengine/core/RealtimeScope.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/playback/TransportControl.h"
#include "audioengine/playback/graph/Programme.h"
#include "audioengine/render/FixedPointConversion.h"
#include "audioengine/render/ParallelProgramme.h"
#include "audioengine/render/RenderWavFile.h"
#include "audioengine/render/WholeFileClose.h"

#include <algorithm>
#include <typeinfo>

namespace audioengine
{
namespace
{
constexpr float silenceThreshold = 3.16e-5f;   // -90 dBFS

// Why the render's file could not be written, where it was going.
juce::String writeFailure (const juce::File& partial)
{
    auto text = "Couldn't write the rendered audio to " + partial.getParentDirectory().getFullPathName();
    return partial.getBytesFreeOnVolume() < 65536 ? text + ": the disk is full" : text;
}

// The files of the range that a graph could not read, for a failure that
// is theirs: ": the audio file \"/x.wav\" does not exist" (and how many more).
juce::String unreadableText (const std::vector<UnreadableClip>& unreadable, TimeRange range)
{
    std::vector<juce::String> files;

    for (auto& u : unreadable)
    {
        if (! u.time.overlaps (range))
            continue;
        auto text = u.file == juce::File() ? juce::String ("a clip has no audio file")
                                           : "the audio file \"" + u.file.getFullPathName() + "\" " + u.reason;
        if (std::find (files.begin(), files.end(), text) == files.end())
            files.push_back (text);
    }

    if (files.empty())
        return {};

    auto text = ": " + files.front();
    if (files.size() > 1)
        text << " (and " << (int) files.size() - 1 << (files.size() == 2 ? " more file" : " more files") << ")";
    return text;
}

// Past the range end the tail stops once it has stayed silent for the hold
// time. Answers true when the samples just written end the tail.
bool tailHasEnded (const juce::AudioBuffer<float>& written, int skip, int usable, juce::int64 outputEnd,
                   juce::int64 rangeEnd, juce::int64 holdSamples, juce::int64& silentSince)
{
    if (outputEnd <= rangeEnd || holdSamples <= 0)
        return false;
    if (written.getMagnitude (skip, usable) >= silenceThreshold)
    {
        silentSince = outputEnd;
        return false;
    }
    return outputEnd - std::max (silentSince, rangeEnd) >= holdSamples;
}

class RenderThread : public juce::Thread
{
public:
    RenderThread (EditRenderer::Handle& h, const Renderer::Parameters& p, std::unique_ptr<Programme> g,
                  std::unique_ptr<juce::AudioFormatWriter> w, std::unique_ptr<RenderWavFile> wav, juce::OutputStream* stream,
                  juce::File tempFile, EditRenderer::Tap t,
                  std::function<void (juce::File, juce::String)> cb, std::unique_ptr<ParallelProgramme> par)
        : juce::Thread ("Render"), handle (h), params (p), graph (std::move (g)), writer (std::move (w)), wavFile (std::move (wav)),
          fileStream (stream), partialFile (std::move (tempFile)), tap (std::move (t)), callback (std::move (cb)), parallel (std::move (par))
    {}

    ~RenderThread() override
    {
        stopThread (-1);
        releasePool();
    }

    void run() override
    {
        auto error = parallel != nullptr && parallel->canRunAhead() ? renderInRuns() : renderAll();

        // A file shorter than what was written lost its end as it closed.
        const auto whole = wavFile != nullptr ? closeWholly (wavFile, fileStream, partialFile)
                                              : closeWholly (writer, fileStream, partialFile);
        fileStream = nullptr;
        releasePool();

        if (error.isEmpty() && ! whole)
            error = writeFailure (partialFile);

        juce::File written;

        if (error.isEmpty() && params.destFile != juce::File())
        {
            if (partialFile.moveFileTo (params.destFile))
                written = params.destFile;
            else
                error = "Couldn't write the file " + params.destFile.getFullPathName();
        }

        if (error.isNotEmpty())
            partialFile.deleteFile();
        else
            handle.progress = 1.0f;

        params.edit->decrementRenderCount();
        callback (written, error);
    }

private:
    EditRenderer::Handle& handle;
    Renderer::Parameters params;
    std::unique_ptr<Programme> graph;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    std::unique_ptr<RenderWavFile> wavFile;   // instead of the writer for plain stereo WAV integers
    juce::OutputStream* fileStream;           // the file's stream, owned by the writer or wavFile
    juce::File partialFile;
    EditRenderer::Tap tap;
    std::function<void (juce::File, juce::String)> callback;
    std::unique_ptr<ParallelProgramme> parallel;   // null: this thread alone

    // The pool goes back as soon as the last block is done, for the next render.
    void releasePool()
    {
        if (parallel != nullptr)
        {
            const auto leased = ! parallel->runsOnCallingThread();
            parallel.reset();

            if (leased)
                params.edit->engine.getRenderWorkerPool().endLease();
        }
    }

    // A processed block waiting to be handed to the tap and the file. With
    // several threads it is handed over while the helpers process the next
    // block, so the file's conversion and writing leave the block's serial part.
    struct Finished
    {
        juce::AudioBuffer<float>* buffer = nullptr;
        int skip = 0, usable = 0;
    };

    bool deliver (Finished& f)
    {
        if (f.buffer == nullptr)
            return true;

        juce::AudioBuffer<float> out (f.buffer->getArrayOfWritePointers(), 2, f.skip, f.usable);
        f.buffer = nullptr;

        if (tap)
            tap (out, out.getNumSamples());

        return writeToFile (out);
    }

    // As writeFromAudioSampleBuffer writes it (integer formats in the same
    // pieces of 2,048 frames, the same conversion), without converting one
    // sample at a time or allocating for every block.
    static constexpr int fixedFrames = 2048;
    std::vector<int> fixedScratch = std::vector<int> (2 * fixedFrames);

    bool writeToFile (const juce::AudioBuffer<float>& out)
    {
        if (wavFile != nullptr)
            return wavFile->write (out.getReadPointer (0), out.getReadPointer (1), out.getNumSamples());

        if (writer == nullptr)
            return true;

        if (writer->isFloatingPoint() || out.getNumChannels() != 2)
            return writer->writeFromAudioSampleBuffer (out, 0, out.getNumSamples());

        int* fixed[2] { fixedScratch.data(), fixedScratch.data() + fixedFrames };

        for (int start = 0; start < out.getNumSamples(); start += fixedFrames)
        {
            auto n = std::min (fixedFrames, out.getNumSamples() - start);

            for (int ch = 0; ch < 2; ++ch)
                convertFloatsToFixed (out.getReadPointer (ch, start), fixed[ch], n);

            const int* channels[3] { fixed[0], fixed[1], nullptr };

            if (! writer->write (channels, n))
                return false;
        }

        return true;
    }

    // The render's range in samples, shared by both ways of rendering it.
    struct Span
    {
        double rate;
        int block;
        juce::int64 start, end, tailEnd, holdSamples, total;
    };

    Span span() const
    {
        Span s;
        s.rate = params.sampleRateForAudio;
        s.block = std::max (1, params.blockSizeForAudio);
        s.start = (juce::int64) std::llround (params.time.getStart().inSeconds() * s.rate);
        s.end = (juce::int64) std::llround (params.time.getEnd().inSeconds() * s.rate);
        s.tailEnd = s.end + (juce::int64) std::llround (std::max (0.0, params.endAllowance) * s.rate);
        s.holdSamples = (juce::int64) std::llround (std::max (0.0, params.tailSilenceHold) * s.rate);
        s.total = std::max<juce::int64> (1, s.tailEnd - s.start);
        return s;
    }

    juce::String renderAll()
    {
        const auto [rate, block, start, end, tailEnd, holdSamples, total] = span();
        juce::int64 silentSince = end;

        // Two buffers: one being processed while the other is written.
        juce::AudioBuffer<float> buffers[2] { { 2, block }, { 2, block } };
        int current = 0;
        Finished waiting;
        bool writeFailed = false;
        auto& retirement = params.edit->engine.getRetirement();

        // Sources start at the range start; the first L output samples (the
        // graph's latency) are discarded, so file sample 0 is the range start
        // on every path.
        auto latency = (juce::int64) graph->graphLatency;
        juce::int64 written = 0;   // output samples, file sample 0 = range start

        for (auto pos = start; written < tailEnd - start;)
        {
            if (handle.cancelled.load() || threadShouldExit())
                return "Render cancelled";

            auto remaining = (tailEnd - start) - written + std::max<juce::int64> (0, latency - (pos - start));
            auto n = (int) std::min<juce::int64> (block, remaining);
            auto& buffer = buffers[current];
            buffer.clear();

            {
                Retirement::ProcessingScope epoch (retirement);
                RealtimeScope realtime;
                ProcessState state;
                state.isRendering = true;
                state.isPlaying = true;
                state.sendAllNotesOff = pos == start;
                state.editTime = { TimePosition::fromSeconds ((double) pos / rate), TimePosition::fromSeconds ((double) (pos + n) / rate) };

                if (parallel != nullptr)
                {
                    parallel->process (state, buffer, 0, n, [&]
                    {
                        // Taps and writers are not processing code: they may allocate.
                        RealtimeScope::Exclusion outside;
                        writeFailed = ! deliver (waiting);
                    });
                }
                else
                {
                    graph->process (state, buffer, 0, n);
                }
            }

            if (parallel == nullptr)
                writeFailed = ! deliver (waiting);

            if (writeFailed)
                return writeFailure (partialFile);

            // The part of this block that is past the pre-roll.
            auto skip = (int) juce::jlimit<juce::int64> (0, n, latency - (pos - start));
            auto usable = n - skip;
            pos += n;

            if (usable <= 0)
                continue;

            waiting = { &buffer, skip, usable };
            current = 1 - current;
            written += usable;
            auto outputEnd = start + written;

            if (tailHasEnded (buffer, skip, usable, outputEnd, end, holdSamples, silentSince))
                break;

            handle.progress = std::min (0.999f, (float) ((double) written / (double) total));
        }

        if (! deliver (waiting))
            return writeFailure (partialFile);

        return {};
    }

    // The same blocks, with states and sizes as renderAll gives them, when
    // every track can run ahead of the master: the helpers process all tracks
    // through a run of blocks while this thread sums, finishes and writes the
    // previous run block by block.
    juce::String renderInRuns()
    {
        const auto [rate, block, start, end, tailEnd, holdSamples, total] = span();
        auto latency = (juce::int64) graph->graphLatency;
        // Blocks are read until this many samples have passed the sources:
        // the range, its tail and the pre-roll the latency discards.
        auto limit = tailEnd + latency;
        juce::int64 silentSince = end, written = 0, next = start;

        const auto perRun = parallel->getBlocksPerRun();
        struct Run
        {
            std::vector<ProcessState> states;
            std::vector<int> sizes;
            std::vector<juce::int64> positions;
            int count = 0;
        };
        Run runs[2];

        for (auto& r : runs)
        {
            r.states.resize ((size_t) perRun);
            r.sizes.resize ((size_t) perRun);
            r.positions.resize ((size_t) perRun);
        }

        auto plan = [&] (Run& r)
        {
            for (r.count = 0; r.count < perRun && next < limit; ++r.count)
            {
                auto n = (int) std::min<juce::int64> (block, limit - next);
                auto& state = r.states[(size_t) r.count];
                state = {};
                state.isRendering = true;
                state.isPlaying = true;
                state.sendAllNotesOff = next == start;
                state.editTime = { TimePosition::fromSeconds ((double) next / rate), TimePosition::fromSeconds ((double) (next + n) / rate) };
                r.sizes[(size_t) r.count] = n;
                r.positions[(size_t) r.count] = next;
                next += n;
            }
        };

        juce::AudioBuffer<float> buffer (2, block);
        enum class Outcome { running, done, cancelled, writeFailed };
        auto outcome = Outcome::running;
        auto finished = [&outcome] { return outcome != Outcome::running; };

        // The master's part of a processed run, then the file's.
        auto finishRun = [&] (int slot)
        {
            auto& r = runs[slot];
            parallel->sumRun (slot, r.sizes.data(), r.count);

            for (int b = 0; b < r.count && ! finished(); ++b)
            {
                if (handle.cancelled.load() || threadShouldExit())
                {
                    outcome = Outcome::cancelled;
                    return;
                }

                auto n = r.sizes[(size_t) b];
                auto pos = r.positions[(size_t) b];
                buffer.clear();
                parallel->finishRunBlock (b, r.states[(size_t) b], buffer, 0, n);

                auto skip = (int) juce::jlimit<juce::int64> (0, n, latency - (pos - start));
                auto usable = n - skip;

                if (usable <= 0)
                    continue;

                {
                    RealtimeScope::Exclusion outside;
                    Finished f { &buffer, skip, usable };

                    if (! deliver (f))
                    {
                        outcome = Outcome::writeFailed;
                        return;
                    }
                }

                written += usable;
                auto outputEnd = start + written;

                if (tailHasEnded (buffer, skip, usable, outputEnd, end, holdSamples, silentSince))
                    outcome = Outcome::done;

                handle.progress = std::min (0.999f, (float) ((double) written / (double) total));
            }
        };

        auto& retirement = params.edit->engine.getRetirement();
        int slot = 0, previous = -1;
        plan (runs[slot]);

        while (! finished())
        {
            if (handle.cancelled.load() || threadShouldExit())
                return "Render cancelled";

            auto haveRun = runs[slot].count > 0;

            if (! haveRun && previous < 0)
                break;

            {
                Retirement::ProcessingScope epoch (retirement);
                RealtimeScope realtime;

                if (haveRun)
                {
                    auto& r = runs[slot];
                    auto taken = parallel->processRun (slot, r.states.data(), r.sizes.data(), r.count, [&]
                    {
                        if (previous >= 0)
                            finishRun (previous);
                    });

                    // The blocks it left are planned again as the next run.
                    if (taken < r.count)
                    {
                        next = r.positions[(size_t) taken];
                        r.count = taken;
                    }
                }
                else
                {
                    finishRun (previous);
                }
            }

            if (! haveRun)
                break;

            previous = slot;
            slot = 1 - slot;
            plan (runs[slot]);
        }

        if (outcome == Outcome::cancelled)
            return "Render cancelled";

        if (outcome == Outcome::writeFailed)
            return writeFailure (partialFile);

        return {};
    }
};
} // namespace

EditRenderer::Handle::~Handle()
{
    cancelled = true;

    if (thread != nullptr)
        thread->stopThread (-1);
}

std::shared_ptr<EditRenderer::Handle> EditRenderer::render (const Renderer::Parameters& p,
                                                            std::function<void (juce::File, juce::String)> callback)
{
    return render (p, nullptr, std::move (callback));
}

std::shared_ptr<EditRenderer::Handle> EditRenderer::render (const Renderer::Parameters& p, Tap tap,
                                                            std::function<void (juce::File, juce::String)> callback)
{
    auto handle = std::make_shared<Handle>();

    // Failures before the thread starts still answer once, from a thread of
    // their own, as a render does.
    auto fail = [&] (juce::String error)
    {
        struct FailThread : juce::Thread
        {
            FailThread (std::function<void()> f) : juce::Thread ("Render"), fn (std::move (f)) {}
            void run() override { fn(); }
            std::function<void()> fn;
        };

        handle->thread = std::make_unique<FailThread> ([callback, error] { callback ({}, error); });
        handle->thread->startThread();
        return handle;
    };

    if (p.edit == nullptr)
        return fail ("No edit to render");

    if (! (p.sampleRateForAudio > 0) || p.time.isEmpty() || ! std::isfinite (p.time.getEnd().inSeconds()))
        return fail ("Nothing to render");

    if (p.bitDepth != 16 && p.bitDepth != 24 && p.bitDepth != 32)
        return fail ("Unsupported bit depth: " + juce::String (p.bitDepth));

    auto& edit = *p.edit;
    bool liveTransportRuns = false;

    for (auto* e : edit.engine.getActiveEdits())
        liveTransportRuns = liveTransportRuns || e->getTransport().isPlaying() || e->getTransport().isRecording();

    edit.getTransport().freePlaybackContext();

    CreateNodeParams params;
    params.sampleRate = p.sampleRateForAudio;
    params.blockSize = std::max (1, p.blockSizeForAudio);
    params.forRendering = true;
    params.tracksToDo = p.tracksToDo;
    params.silentTracks = p.silentTracks;
    params.usePlugins = p.usePlugins;
    params.useMasterPlugins = p.useMasterPlugins;

    auto graph = std::make_unique<Programme> (edit, params);

    if (p.checkNodesForAudio && ! graph->hasAudioInRange (p.time))
        return fail ("Didn't find any audio to render" + unreadableText (graph->unreadableClips, p.time));

    std::unique_ptr<juce::AudioFormatWriter> writer;
    std::unique_ptr<RenderWavFile> wavFile;
    juce::OutputStream* fileStream = nullptr;
    juce::File partial;

    if (p.destFile != juce::File())
    {
        if (! p.destFile.getParentDirectory().createDirectory())
            return fail ("Couldn't create the folder " + p.destFile.getParentDirectory().getFullPathName());

        partial = p.destFile.getSiblingFile (p.destFile.getFileName() + ".partial");
        partial.deleteFile();

        // Written in pieces of 256 KiB: the kernel's page-cache work per
        // write costs a third less than in the stream's usual 32 KiB.
        std::unique_ptr<juce::OutputStream> stream (partial.createOutputStream (256 * 1024));

        if (stream == nullptr)
            return fail ("Couldn't write to " + p.destFile.getFullPathName());

        fileStream = stream.get();

        // The frames a render can write at most: the range and its tail.
        auto rate = p.sampleRateForAudio;
        auto maxFrames = (juce::int64) std::llround (p.time.getEnd().inSeconds() * rate) - (juce::int64) std::llround (p.time.getStart().inSeconds() * rate)
                       + (juce::int64) std::llround (std::max (0.0, p.endAllowance) * rate);

        // The framework's own WAV format, named or not, writes what the
        // render's file writes; a format of another kind writes its own.
        const auto plainWav = p.audioFormat == nullptr || typeid (*p.audioFormat) == typeid (juce::WavAudioFormat);

        if (plainWav && RenderWavFile::suits (rate, p.bitDepth, maxFrames))
        {
            wavFile = RenderWavFile::create (std::move (stream), rate, p.bitDepth);

            if (wavFile == nullptr)
            {
                partial.deleteFile();
                return fail ("Couldn't write to " + p.destFile.getFullPathName());
            }
        }
        else
        {
            juce::WavAudioFormat wav;
            auto* format = p.audioFormat != nullptr ? p.audioFormat : &wav;
            writer.reset (format->createWriterFor (stream.get(), p.sampleRateForAudio, 2, p.bitDepth, {}, 0));

            if (writer == nullptr)
            {
                stream.reset();
                partial.deleteFile();
                return fail ("Couldn't create a writer for " + p.destFile.getFullPathName());
            }

            stream.release();   // the writer owns it now
        }
    }

    // Several threads only while nothing plays live: a live callback keeps
    // the cores it needs. The pool serves one render at a time; others run
    // on their own thread, with the same result.
    std::unique_ptr<ParallelProgramme> parallel;

    if (p.allowMultipleThreads && ! liveTransportRuns && graph->nodes.size() > 1)
    {
        auto& pool = edit.engine.getRenderWorkerPool();
        auto helpers = pool.tryLease();

        if (helpers > 0)
            parallel = std::make_unique<ParallelProgramme> (*graph, pool);
        else if (helpers == 0)
            pool.endLease();
    }

    // On one thread, tracks that all go straight into the master are summed
    // in slices all the same (no helper involved): that costs less than
    // block by block, all tracks at a time.
    if (parallel == nullptr && ParallelProgramme::slicesAlone (*graph))
        parallel = std::make_unique<ParallelProgramme> (*graph, edit.engine.getRenderWorkerPool(), ParallelProgramme::OnCallingThread {});

    edit.incrementRenderCount();
    handle->thread = std::make_unique<RenderThread> (*handle, p, std::move (graph), std::move (writer), std::move (wavFile), fileStream, partial,
                                                     std::move (tap), std::move (callback), std::move (parallel));
    handle->thread->startThread();
    return handle;
}
} // namespace audioengine
