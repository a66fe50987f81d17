#pragma once

#include "audioengine/plugins/Plugin.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <functional>
#include <map>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace audioengine::bench
{
// A plain gain, the lightest work a typical insert does.
class BenchGainPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "benchGain";
    explicit BenchGainPlugin (PluginCreationInfo i) : Plugin (i) {}
    juce::String getName() const override { return "Gain"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}
    void applyToBuffer (const PluginRenderContext& rc) override
    {
        for (int ch = 0; ch < rc.destChannels.size(); ++ch)
            rc.destBuffer->applyGain (ch, rc.bufferStartSample, rc.bufferNumSamples, 0.9f);
    }
};

// A stereo WAV of quiet noise, written in blocks so long files stay cheap.
inline juce::File writeNoise (const juce::File& file, double rate, double seconds, int bits = 16)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), rate, 2, bits, {}, 0));
    juce::AudioBuffer<float> block (2, 65536);
    juce::Random random (1);
    auto total = (juce::int64) (rate * seconds);

    for (juce::int64 done = 0; done < total; done += block.getNumSamples())
    {
        auto n = (int) std::min<juce::int64> (block.getNumSamples(), total - done);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                block.setSample (ch, i, random.nextFloat() * 0.2f - 0.1f);

        writer->writeFromAudioSampleBuffer (block, 0, n);
    }

    return file;
}

// Wall-clock seconds of one piece of work, for benchmarks that time a run
// against an outside tool in the same iteration.
inline double secondsOf (const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of this process (every thread) and of its waited-for children.
inline double cpuSecondsOf (int who)
{
    rusage usage {};
    getrusage (who, &usage);
    return (double) usage.ru_utime.tv_sec + (double) usage.ru_stime.tv_sec
         + ((double) usage.ru_utime.tv_usec + (double) usage.ru_stime.tv_usec) / 1.0e6;
}

inline double processCpuSeconds()  { return cpuSecondsOf (RUSAGE_SELF); }
inline double childrenCpuSeconds() { return cpuSecondsOf (RUSAGE_CHILDREN); }
inline double threadCpuSeconds()   { return cpuSecondsOf (RUSAGE_THREAD); }

// The one-minute load average when a figure was taken: figures from a busy
// machine are not comparable with quiet ones.
inline double loadAverage()
{
    double load[1] {};
    return getloadavg (load, 1) == 1 ? load[0] : -1.0;
}

// Runs a tool to its end; its CPU time lands in childrenCpuSeconds().
inline bool runTool (const juce::StringArray& command)
{
    juce::ChildProcess child;
    return child.start (command, 0) && child.waitForProcessToFinish (600000) && child.getExitCode() == 0;
}

// Stereo 48 kHz tracks as users bring them, made by sox (and lame) once per
// benchmark process, each file distinct: every track's clip is its own file.
// `distinct24` is sixteen 24-bit WAVs; `userFormats` mixes 24- and 16-bit
// and 32-bit float WAVs with a FLAC and an MP3 track. soxInputs are the same
// files for `sox -m`, except that sox, which cannot read MP3 here, gets the
// WAV the MP3 was encoded from.
struct MixMaterial
{
    enum Kind { distinct24 = 0, userFormats = 1 };

    juce::StringArray trackFiles, soxInputs;
    juce::Array<juce::File> floorFiles;   // trackFiles, for the read() floor
    juce::String error;

    static const MixMaterial& get (Kind kind, double seconds = 180.0, int tracks = 16)
    {
        struct Cache
        {
            juce::File folder = juce::File::createTempFile ("bench-mix-material");
            std::map<int, MixMaterial> made;
            Cache() { folder.createDirectory(); }
            ~Cache() { folder.deleteRecursively(); }
        };

        static Cache cache;
        auto key = (int) kind * 100000 + tracks;
        auto found = cache.made.find (key);

        if (found == cache.made.end())
            found = cache.made.emplace (key, make (cache.folder.getChildFile (juce::String (key)), kind, seconds, tracks)).first;

        return found->second;
    }

private:
    static MixMaterial make (const juce::File& folder, Kind kind, double seconds, int tracks)
    {
        MixMaterial m;
        folder.createDirectory();

        if (! juce::File ("/usr/bin/sox").existsAsFile() || (kind == userFormats && ! juce::File ("/usr/bin/lame").existsAsFile()))
        {
            m.error = "sox or lame is not installed (tools/install-deps.sh installs them)";
            return m;
        }

        // Each track: noise on the left, its own tone on the right. Repeatable
        // (-R): every run makes the same files, so two builds' outputs can be
        // compared byte for byte; each track's noise is a later stretch of the
        // one noise sequence, so the tracks' noises are unrelated.
        auto synth = [&] (const juce::File& out, juce::StringArray encoding, int track)
        {
            juce::StringArray c { "/usr/bin/sox", "-R", "-n", "-r", "48000", "-c", "2" };
            c.addArray (encoding);
            const auto skip = juce::String (0.37 * track);
            c.addArray ({ out.getFullPathName(), "synth", juce::String (seconds + 0.37 * track), "whitenoise", "sine",
                          juce::String (55 + 37 * track), "vol", "0.25", "trim", skip });
            return c;
        };

        std::vector<juce::StringArray> commands;
        juce::StringArray mp3FromWav;

        for (int t = 0; t < tracks; ++t)
        {
            juce::StringArray encoding { "-b", "24" };
            juce::String extension = ".wav";

            if (kind == userFormats)
            {
                switch (t % 8)
                {
                    case 1: case 4:  encoding = { "-b", "16" }; break;
                    case 2: case 6:  encoding = { "-e", "floating-point", "-b", "32" }; break;
                    case 7:          extension = t == 7 ? ".flac" : ".mp3";
                                     encoding = { "-b", t == 7 ? "24" : "16" }; break;
                    default: break;
                }
            }

            auto file = folder.getChildFile ("track" + juce::String (t) + (extension == ".mp3" ? ".wav" : extension));
            commands.push_back (synth (file, encoding, t));
            m.soxInputs.add (file.getFullPathName());

            if (extension == ".mp3")
            {
                auto mp3 = file.withFileExtension (".mp3");
                mp3FromWav = { "/usr/bin/lame", "--quiet", "-b", "192", file.getFullPathName(), mp3.getFullPathName() };
                m.trackFiles.add (mp3.getFullPathName());
                m.floorFiles.add (mp3);
            }
            else
            {
                m.trackFiles.add (file.getFullPathName());
                m.floorFiles.add (file);
            }
        }

        // All at once: the machine has the cores and set-up time is not measured.
        std::vector<std::unique_ptr<juce::ChildProcess>> running;

        for (auto& c : commands)
        {
            running.push_back (std::make_unique<juce::ChildProcess>());

            if (! running.back()->start (c, 0))
                m.error = "could not start sox";
        }

        for (auto& p : running)
            if (! p->waitForProcessToFinish (600000) || p->getExitCode() != 0)
                m.error = "sox could not make the material";

        if (m.error.isEmpty() && ! mp3FromWav.isEmpty() && ! runTool (mp3FromWav))
            m.error = "lame could not make the MP3 track";

        return m;
    }
};

// The floor of reading the files: read() of every byte through a reused
// buffer, as the kernel copies them from the page cache. Wall and CPU seconds
// of the calling thread.
struct ReadFloor { double seconds = 0, cpuSeconds = 0; };

inline ReadFloor readFloorOf (const juce::Array<juce::File>& files)
{
    std::vector<char> buffer (1 << 20);
    auto cpu = threadCpuSeconds();
    auto wall = secondsOf ([&]
    {
        for (auto& f : files)
        {
            auto fd = ::open (f.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);

            if (fd < 0)
                continue;

            while (::read (fd, buffer.data(), buffer.size()) > 0) {}

            ::close (fd);
        }
    });

    return { wall, threadCpuSeconds() - cpu };
}

// The same reads shared among `threads` threads (file i on thread i % threads),
// as many at once as the render pool uses: what reading the page cache from
// several cores together costs the machine, the floor under the pool's own
// CPU over one core's. CPU seconds are every thread's together.
inline ReadFloor parallelReadFloorOf (const juce::Array<juce::File>& files, int threads)
{
    std::atomic<long> cpuMicros { 0 };
    auto wall = secondsOf ([&]
    {
        std::vector<std::thread> readers;

        for (int t = 0; t < threads; ++t)
        {
            readers.emplace_back ([&, t]
            {
                juce::Array<juce::File> share;

                for (int i = t; i < files.size(); i += threads)
                    share.add (files[i]);

                cpuMicros += (long) (readFloorOf (share).cpuSeconds * 1.0e6);
            });
        }

        for (auto& r : readers)
            r.join();
    });

    return { wall, (double) cpuMicros.load() * 1.0e-6 };
}
} // namespace audioengine::bench
