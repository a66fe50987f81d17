// Beats and key of a three-minute stereo 44.1 kHz track, as the application
// runs them (mono mixdown, beats of the whole, key of each half), reported as
// a multiple of real time with the process's peak memory; the full analysis
// of its mono mixdown with the time of each stage; and loading the track
// from WAV and MP3 files. When the aubio command-line tools are installed,
// their tempo tool runs on the same audio for comparison.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "analysis/AudioFile.h"
#include "analysis/KeyRefinement.h"
#include "analysis/MusicAnalyzer.h"
#include "analysis/Quick.h"
#include "tests/analysis/Signals.h"

namespace sig = kivora::testsignals;

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 180.0;

// Interleaved stereo: a I-vi-IV-V loop on the left, the same with a 120 BPM
// click on the right.
const std::vector<float>& stereo_track() {
    // Built on the first call and then shared. The benchmarks fetch it before their clocks start,
    // so making the signal is not part of the measured time.
    static const std::vector<float> track = [] {
        std::vector<float> mono;
        const std::vector<std::vector<int>> loop = {{48, 60, 64, 67}, {45, 57, 60, 64}, {53, 60, 65, 69}, {55, 59, 62, 67}};
        // The length is checked only between whole passes of the loop, so the signal can
        // overshoot; the resize below cuts it to exactly 180 x 44,100 = 7,938,000 samples per
        // channel.
        while (mono.size() < static_cast<size_t>(kSeconds * kRate))
            for (const auto& c : loop)
                sig::append_chord(mono, {c[0], c[1], c[2], c[3]}, 2.0, kRate);
        mono.resize(static_cast<size_t>(kSeconds * kRate));
        const auto clicks = sig::click_track(120.0, kSeconds, kRate);
        std::vector<float> stereo(mono.size() * 2);
        for (size_t i = 0; i < mono.size(); ++i) {
            stereo[2 * i] = mono[i];
            // The click is on one side only, so the mixdown 0.5 * (L + R) holds it at half
            // strength: m + 0.2 * click.
            stereo[2 * i + 1] = mono[i] + 0.4f * clicks[i];
        }
        return stereo;
    }();
    return track;
}

// Linux reports ru_maxrss in KiB, hence the division. It is the high-water mark of the whole
// process, so it also covers whatever ran earlier in the same run.
long peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// The mixdown is inside the timed region along with beat and key detection, because the
// application pays for it too.
void BeatsAndKeyOfThreeMinuteTrack(benchmark::State& state) {
    const auto& stereo = stereo_track();
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<float> mono(stereo.size() / 2);
        for (size_t i = 0; i < mono.size(); ++i)
            mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
        const auto beats = kivora::quick::detect_beats(mono.data(), mono.size(), kRate);
        benchmark::DoNotOptimize(beats.data());
        const size_t half = mono.size() / 2;
        // The second part takes the remainder, so an odd length loses no sample: 7 samples split
        // into 3 and 4.
        for (const auto& [from, count] : {std::pair<size_t, size_t>{0, half}, {half, mono.size() - half}}) {
            kivora::MusicAnalyzer analyzer(kivora::Audio::from_buffer(mono.data() + from, count, kRate),
                                           kivora::MusicAnalyzerConfig{});
            const auto chords = analyzer.chords();
            const kivora::Key key = kivora::refine_key_with_chords(analyzer.key(), chords);
            benchmark::DoNotOptimize(key);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Seconds of audio handled per second of work: three iterations taking 9 s in total give 180 *
    // 3 / 9 = 60.
    state.counters["realtime_x"] = kSeconds * static_cast<double>(state.iterations()) / seconds;
    state.counters["peak_rss_mb"] = static_cast<double>(peak_rss_mb());
}
BENCHMARK(BeatsAndKeyOfThreeMinuteTrack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The mixdown is done before the loop, so only detect_beats is timed. The gap to the benchmark
// above is the cost of the mixdown and the key.
void BeatsOnlyOfThreeMinuteTrack(benchmark::State& state) {
    const auto& stereo = stereo_track();
    std::vector<float> mono(stereo.size() / 2);
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto beats = kivora::quick::detect_beats(mono.data(), mono.size(), kRate);
        benchmark::DoNotOptimize(beats.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["realtime_x"] = kSeconds * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BeatsOnlyOfThreeMinuteTrack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::vector<float> mono_mixdown() {
    const auto& stereo = stereo_track();
    std::vector<float> mono(stereo.size() / 2);
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
    return mono;
}

void FullAnalysisOfThreeMinuteTrack(benchmark::State& state) {
    const std::vector<float> mono = mono_mixdown();
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const kivora::AnalysisResult r = kivora::quick::analyze(mono.data(), mono.size(), kRate);
        benchmark::DoNotOptimize(r.bpm);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["realtime_x"] = kSeconds * static_cast<double>(state.iterations()) / seconds;

    // Stage times from the progress reports, and the peak memory of one
    // analysis on its own, measured in a child process.
    kivora::MusicAnalyzer analyzer(kivora::Audio::from_buffer(mono.data(), mono.size(), kRate),
                                   kivora::MusicAnalyzerConfig{});
    std::string previous;
    auto mark = std::chrono::steady_clock::now();
    // A report marks the start of a stage, so a stage's time is known only when the next report
    // arrives. The first report therefore writes no counter and only sets the name and the mark.
    // The lambda holds references to locals, which is fine because analyze() runs below while they
    // are still in scope.
    analyzer.set_progress_callback([&](float, const char* stage) {
        const auto now = std::chrono::steady_clock::now();
        if (!previous.empty())
            state.counters["ms_" + previous] = std::chrono::duration<double, std::milli>(now - mark).count();
        previous = stage;
        mark = now;
    });
    // This run comes after the benchmark loop, so it adds nothing to the reported iteration time.
    benchmark::DoNotOptimize(analyzer.analyze().bpm);
    const pid_t child = fork();
    if (child == 0) {
        const kivora::AnalysisResult r = kivora::quick::analyze(mono.data(), mono.size(), kRate);
        // _exit skips exit handlers and the flushing of stdio buffers, so the child does not print
        // the parent's buffered report a second time.
        _exit(r.bpm > 0.0f ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    rusage usage{};
    // RUSAGE_CHILDREN covers only children already waited for, so waitpid must come first. The
    // peak is that of the largest such child, not a sum.
    getrusage(RUSAGE_CHILDREN, &usage);
    state.counters["child_peak_rss_mb"] = static_cast<double>(usage.ru_maxrss / 1024);
}
BENCHMARK(FullAnalysisOfThreeMinuteTrack)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

bool write_wav(const std::string& path, const std::vector<float>& interleaved);

// The process id keeps two runs at the same time from sharing a file. Within one run the same
// suffix gives the same path, so each benchmark removes its file when done.
std::string bench_path(const char* suffix) {
    return std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/kivora-load-" +
           std::to_string(getpid()) + suffix;
}

void load_file(benchmark::State& state, const std::string& path) {
    // Opened at the end so that tellg gives the size. The WAV holds 180 * 44,100 * 4 + 44 =
    // 31,752,044 bytes, reported as about 31.75 MB with a megabyte of 1e6 bytes.
    std::ifstream probe(path, std::ios::binary | std::ios::ate);
    const double megabytes = static_cast<double>(probe.tellg()) / 1e6;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const kivora::LoadedAudio a = kivora::load_audio(path);
        benchmark::DoNotOptimize(a.samples.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["MB_per_s"] = megabytes * static_cast<double>(state.iterations()) / seconds;
    state.counters["file_mb"] = megabytes;
}

void LoadThreeMinuteWav(benchmark::State& state) {
    const std::string path = bench_path(".wav");
    write_wav(path, stereo_track());
    load_file(state, path);
    std::remove(path.c_str());
}
BENCHMARK(LoadThreeMinuteWav)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void LoadThreeMinuteMp3(benchmark::State& state) {
    const std::string wav = bench_path(".wav");
    const std::string mp3 = bench_path(".mp3");
    write_wav(wav, stereo_track());
    // The shell's exit status decides: it is nonzero both when the encoder is missing and when
    // encoding fails. The WAV is only its input and can go at once.
    const bool made = std::system(("lame --quiet -b 192 '" + wav + "' '" + mp3 + "' >/dev/null 2>&1").c_str()) == 0;
    std::remove(wav.c_str());
    if (!made) {
        state.SkipWithError("lame not installed");
        // After SkipWithError the loop body runs zero times.
        for (auto _ : state) {
        }
        return;
    }
    load_file(state, mp3);
    std::remove(mp3.c_str());
}
BENCHMARK(LoadThreeMinuteMp3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

bool write_wav(const std::string& path, const std::vector<float>& interleaved) {
    std::ofstream out(path, std::ios::binary);
    // The bytes go out in the host's order, which matches WAV's little-endian fields on a
    // little-endian machine.
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t data_bytes = static_cast<uint32_t>(interleaved.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header: 44 header bytes - 8 = 36, plus the samples.
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    // Format 1 is integer PCM. The fields after it must agree with each other: 2 channels of 16
    // bits make a 4-byte frame, and 44,100 frames make 176,400 bytes per second.
    u16(1);
    u16(2);
    u32(kRate);
    u32(kRate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    // Clamping comes before scaling so that a sum of chord and click beyond 1.0 flattens at
    // 32,767; without it the conversion to 16 bits could wrap to the opposite sign.
    for (float v : interleaved)
        u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::max(-1.0f, std::min(1.0f, v)) * 32767.0f))));
    // Stream errors stick, so this one test covers all the writes above.
    return static_cast<bool>(out);
}

// The same file through aubio's tempo tool, when it is installed.
void AubioTempoOfThreeMinuteTrack(benchmark::State& state) {
    if (std::system("command -v aubio >/dev/null 2>&1") != 0) {
        state.SkipWithError("aubio-tools not installed");
        for (auto _ : state) {
        }
        return;
    }
    const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/kivora-bench-" +
                             std::to_string(getpid()) + ".wav";
    write_wav(path, stereo_track());
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Each iteration starts a new process, so the time includes fork, program start and
        // reading the file, which the in-process benchmarks do not pay for.
        const pid_t child = fork();
        if (child == 0) {
            // The tool's beat list would otherwise be mixed into the benchmark report.
            std::freopen("/dev/null", "w", stdout);
            execlp("aubio", "aubio", "tempo", "-i", path.c_str(), static_cast<char*>(nullptr));
            // Reached only when execlp fails, since on success it does not return; 127 is the
            // shell's code for a command not found.
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::remove(path.c_str());
    state.counters["realtime_x"] = kSeconds * static_cast<double>(state.iterations()) / seconds;
}
// Real time matters here: the work is done in a child process, whose CPU time is not part of this
// process's own.
BENCHMARK(AubioTempoOfThreeMinuteTrack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
