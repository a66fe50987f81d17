// WAV and MP3 input and the mono WAV writer of the analysis library. Files
// made by sox and lame (tools/packages.txt) check the decoders against real
// encoders; damaged files must end in a coded exception.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analysis/Audio.h"
#include "analysis/AudioFile.h"
#include "tests/analysis/Signals.h"
#include "tests/support/RequiredPackage.h"

using namespace kivora;

namespace {

// Checks loaders and writer against bytes built in memory by float_wav, files written by save_wav,
// and files that sox or lame derive from those. Tests that touch the disk do so under one
// directory per process, so two runs of the binary at once do not overwrite each other's files.
// Failures go through expect_code, which pins the code and, where given, the exact message. Within
// a test, names such as sox.wav and damage.wav are reused, so a step must finish with a file
// before the next one overwrites it.
std::string temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    // Static, so the path is fixed at the first call and later changes to TMPDIR have no effect.
    // An unset and an empty TMPDIR both fall back to /tmp.
    static const std::string path = std::string(dir && *dir ? dir : "/tmp") + "/kivora-files-" + std::to_string(getpid());
    // The comma expression gives the static a value, which makes mkdir run once per process. It
    // must come after path, which it uses.
    static const bool made = (std::system(("mkdir -p '" + path + "'").c_str()), true);
    (void)made;
    return path;
}

std::string temp_path(const std::string& name) {
    return temp_dir() + "/" + name;
}

// True only when the shell reports exit status zero. The redirection is appended to the text, so
// it covers the last command of a compound line; callers pass a single command.
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The stream buffer iterators take raw bytes without skipping whitespace. A file that cannot be
// opened gives an empty vector, not an error.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces an existing file. The stream is closed on return, so a loader called next sees the
// whole content.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Catches KivoraException alone; another type passes through to the test framework, which fails
// the test. An empty message means the text is not compared. The checks are nonfatal, so the
// caller's clean-up after this call still runs.
template <typename Fn>
void expect_code(Fn fn, int code, const std::string& message = {}) {
    try {
        fn();
        ADD_FAILURE() << "no exception";
    } catch (const KivoraException& e) {
        EXPECT_EQ(e.code(), code) << e.what();
        if (!message.empty()) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// Appends the low byte first: 44100 is 0xAC44 and becomes 44 AC 00 00 with four bytes. `bytes`
// must not exceed 4, since a shift by 32 or more is undefined for a 32-bit value.
void le(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 32-bit float WAV of interleaved frames; `data_size` overrides the data
// chunk's declared length and `channels` may be anything.
std::vector<uint8_t> float_wav(const std::vector<float>& interleaved, int channels, int rate,
                               int64_t data_size = -1) {
    std::vector<uint8_t> w;
    const uint32_t bytes = static_cast<uint32_t>(interleaved.size() * 4);
    w.insert(w.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size counts what follows its own field: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36. It uses the real sample bytes even when data_size lies, so the data
    // chunk alone is wrong.
    le(w, 36 + bytes, 4);
    w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    le(w, 16, 4);
    // Format tag 3 is IEEE float; integer PCM would be 1.
    le(w, 3, 2);
    le(w, static_cast<uint32_t>(channels), 2);
    le(w, static_cast<uint32_t>(rate), 4);
    // Computed in int: 65535 channels at 8000 Hz give 2,097,120,000, just below the int limit. A
    // higher rate with that many channels would overflow.
    le(w, static_cast<uint32_t>(rate * channels * 4), 4);
    // Two bytes are kept, so 65535 channels give 262,140 cut to 65,532.
    le(w, static_cast<uint32_t>(channels * 4), 2);
    le(w, 32, 2);
    w.insert(w.end(), {'d', 'a', 't', 'a'});
    // A negative data_size selects the true length; zero would be written as a declared length of
    // zero.
    le(w, data_size < 0 ? bytes : static_cast<uint32_t>(data_size), 4);
    for (float f : interleaved) {
        uint32_t u;
        // Copies the bit pattern, which a cast to uint32_t would not: 0.25f is 0x3E800000 and is
        // stored as 00 00 80 3E.
        std::memcpy(&u, &f, 4);
        le(w, u, 4);
    }
    return w;
}

}  // namespace

TEST(AnalysisFiles, FormatDetectionAndDispatch) {
    // Detection needs the twelve bytes up to the E of WAVE, so these eleven must stay Unknown and
    // one more byte must turn them into WAV.
    const std::vector<uint8_t> riff11 = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'};
    std::vector<uint8_t> riff12 = riff11;
    riff12.push_back('E');
    EXPECT_EQ(detect_format(riff12.data(), riff12.size()), AudioFileType::Wav);
    EXPECT_EQ(detect_format(riff11.data(), riff11.size()), AudioFileType::Unknown);
    const std::vector<uint8_t> eleven = {'R', 'I', 'F', 'F', 3, 0, 0, 0, 'W', 'A', 'V'};
    // The same eleven bytes fail in two ways: load_buffer stops at format detection, while
    // load_buffer_wav is told the format and fails in the parser.
    expect_code([&] { load_buffer(eleven.data(), eleven.size()); }, InvalidFormat, "Unknown or unsupported audio format");
    expect_code([&] { load_buffer_wav(eleven.data(), eleven.size()); }, DecodeFailed, "Failed to parse WAV data");

    std::vector<uint8_t> sync(12, 0);
    // An MPEG frame starts with eleven set bits: 0xFF and the top three bits of the next byte.
    // 0xFB is 1111 1011 and qualifies; 0xDF below is 1101 1111 and misses the third.
    sync[0] = 0xFF;
    sync[1] = 0xFB;
    EXPECT_EQ(detect_format(sync.data(), sync.size()), AudioFileType::Mp3);
    sync[1] = 0xDF;
    EXPECT_EQ(detect_format(sync.data(), sync.size()), AudioFileType::Unknown);
    // A ten-byte ID3 header declaring a tag size of zero, then two zero bytes. The tag is enough
    // for detection, but no frame follows, so decoding it further down finds no samples.
    std::vector<uint8_t> id3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(detect_format(id3.data(), id3.size()), AudioFileType::Mp3);
    // A null pointer must give Unknown even with a nonzero length, so it has to be tested before
    // the bytes are looked at.
    EXPECT_EQ(detect_format(nullptr, 100), AudioFileType::Unknown);
    expect_code([&] { load_buffer(nullptr, 0); }, InvalidFormat);
    expect_code([&] { load_buffer_mp3(id3.data(), id3.size()); }, DecodeFailed, "No audio samples in MP3 data");
}

TEST(AnalysisFiles, ChannelsMixDown) {
    // Mixing is the mean of the channels: (0.3 + 0.6 + 0.9) / 3 = 0.6 and (0 + 0 + 0.3) / 3 = 0.1.
    // Three channels would expose a mix that handles just pairs.
    const auto three = float_wav({0.3f, 0.6f, 0.9f, 0.0f, 0.0f, 0.3f}, 3, 8000);
    const LoadedAudio a = load_buffer_wav(three.data(), three.size());
    ASSERT_EQ(a.samples.size(), 2u);
    EXPECT_NEAR(a.samples[0], 0.6f, 1e-6f);
    EXPECT_NEAR(a.samples[1], 0.1f, 1e-6f);
    EXPECT_EQ(a.sample_rate, 8000);
    // Opposite samples cancel to exactly 0, and (0.5 + 0.25) / 2 = 0.375. These values are exact
    // in binary, so no wide tolerance is needed.
    const auto stereo = float_wav({1.0f, -1.0f, 0.5f, 0.25f}, 2, 44100);
    const Audio b = Audio::from_memory(stereo.data(), stereo.size());
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0], 0.0f);
    EXPECT_FLOAT_EQ(b[1], 0.375f);
    EXPECT_EQ(b.sample_rate(), 44100);
}

TEST(AnalysisFiles, FileErrorsAndSizeLimit) {
    const std::string missing = temp_path("missing.wav");
    expect_code([&] { load_audio(missing); }, FileNotFound, "Cannot open file: " + missing);
    expect_code([&] { Audio::from_file(missing); }, FileNotFound);
    // A directory exists, so the answer is a failed read and not a missing file.
    expect_code([&] { load_wav(temp_dir()); }, DecodeFailed, "Failed to read file: " + temp_dir());

    // A named pipe is refused without being opened for reading. A writer
    // keeps turning up, so a reader that did open it gets an empty file and
    // a different answer instead of waiting for ever.
    const std::string pipe = temp_path("pipe.wav");
    // mkfifo fails if the name already exists, which is why the pipe is removed after use.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::atomic<bool> stopping{false};
    // The lambda holds references to pipe and stopping, so the thread must be joined before either
    // goes out of scope.
    std::thread writer([&] {
        while (!stopping) {
            // With O_NONBLOCK, opening a pipe for writing fails at once while nobody reads it, so
            // this loop cannot hang and join() returns soon after stopping is set.
            const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0)
                ::close(w);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    expect_code([&] { load_audio(pipe); }, DecodeFailed, "Failed to read file: " + pipe);
    stopping = true;
    writer.join();
    std::remove(pipe.c_str());

    // Sparse: no disk space is used, and the limit is checked before reading.
    const std::string big = temp_path("big.wav");
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // 600 MiB, against a default limit of 500 MiB (524,288,000 bytes).
    ASSERT_EQ(::ftruncate(fd, 629145600), 0);
    ::close(fd);
    expect_code([&] { load_audio(big); }, InvalidParameter,
                "File too large: 629145600 bytes (max: 524288000 bytes)");
    expect_code([&] { Audio::from_file(big); }, InvalidParameter);
    // A caller's limit replaces the default: this one is above 500 MiB and one byte below the file
    // size, so the refusal also pins the boundary.
    expect_code([&] { load_audio(big, AudioLoadOptions{629145599}); }, InvalidParameter);
    std::remove(big.c_str());

    const std::string text = temp_path("text.wav");
    write_bytes(text, std::vector<uint8_t>(20, 'x'));
    // With a limit of 0 the twenty bytes still get as far as format detection, so 0 does not mean
    // that zero bytes are allowed.
    expect_code([&] { load_audio(text, AudioLoadOptions{0}); }, InvalidFormat);
}

TEST(AnalysisFiles, WriterChecksConversionAndBytes) {
    const std::string path = temp_path("out.wav");
    // A file left here earlier would make the later check that refused writes create nothing
    // meaningless.
    std::remove(path.c_str());
    const float one = 1.0f;
    expect_code([&] { save_wav(path, nullptr, 1, 44100, 16); }, InvalidParameter, "Samples pointer is null");
    expect_code([&] { save_wav(path, &one, 0, 44100, 16); }, InvalidParameter, "No samples to save");
    expect_code([&] { save_wav(path, std::vector<float>{}, 44100, 16); }, InvalidParameter, "No samples to save");
    expect_code([&] { save_wav(path, &one, 1, 0, 16); }, InvalidParameter, "Invalid sample rate");
    expect_code([&] { save_wav(path, &one, 1, 44100, 8); }, InvalidParameter, "bits_per_sample must be 16 or 24");
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a refused write created the file";
    // The writer does not create parent directories.
    expect_code([&] { save_wav(temp_path("no/such/dir.wav"), &one, 1, 44100, 16); }, DecodeFailed,
                "Failed to create WAV file: " + temp_path("no/such/dir.wav"));

    // One sample per rule: both full-scale ends, a half, a value over range, one that shows the
    // rounding direction, and NaN.
    save_wav(path, std::vector<float>{1.0f, -1.0f, 0.5f, 2.0f, -0.99999f, std::nanf("")}, 22050, 16);
    auto bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), 44u + 12u);
    // The size field is 36 + 12 = 48. The rate 22050 is 0x5622, and the byte rate 22050 * 2 =
    // 44100 is 0xAC44, both low byte first.
    const uint8_t header16[] = {'R', 'I', 'F', 'F', 48, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                1, 0, 1, 0, 0x22, 0x56, 0, 0, 0x44, 0xAC, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 12, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes.data(), header16, 44), 0);
    // The narrowing to int16_t restores the sign: bytes 01 80 make 0x8001, which reads as -32767.
    auto s16 = [&](size_t i) { return static_cast<int16_t>(bytes[44 + 2 * i] | (bytes[45 + 2 * i] << 8)); };
    EXPECT_EQ(s16(0), 32767);
    // The scale is 32767 on both sides, so -32768 is not reached. In the same way 0.5 gives
    // 16383.5, cut to 16383, and 2.0 is clamped to 1.0 first.
    EXPECT_EQ(s16(1), -32767);
    EXPECT_EQ(s16(2), 16383);
    EXPECT_EQ(s16(3), 32767);
    EXPECT_EQ(s16(4), -32766);  // truncated toward zero
    EXPECT_EQ(s16(5), 0);

    save_wav(path, std::vector<float>{1.0f, -1.0f}, 48000, 24);
    bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), 50u);
    EXPECT_EQ(bytes[34], 24);
    EXPECT_EQ(bytes[32], 3);  // block align
    const std::vector<uint8_t> data(bytes.begin() + 44, bytes.end());
    // 1.0 becomes 8388607, or 0x7FFFFF, and -1.0 becomes -8388607, or 0x800001 in 24-bit two's
    // complement, stored low byte first.
    EXPECT_EQ(data, (std::vector<uint8_t>{0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80}));

    // What the writer makes, the reader takes back within one step.
    const auto tone = testsignals::sine(1000.0, 0.1, 22050, 0.7);
    save_wav(path, tone, 22050, 24);
    const LoadedAudio back = load_wav(path);
    // Fatal, because the loop below indexes both vectors by the length of tone.
    ASSERT_EQ(back.samples.size(), tone.size());
    for (size_t i = 0; i < tone.size(); ++i)
        ASSERT_NEAR(back.samples[i], tone[i], 2.0 / 8388607.0);
}

TEST(AnalysisFiles, SoxFormatsLoadWithinOneStep) {
    TARNVELLE_REQUIRE_PACKAGE(tarnvelle::test::hasProgram("sox"), "sox", "sox is not installed");
    // The reference is a 16-bit file; every other format sox derives from it
    // holds the same values exactly, so each must load within one step of
    // its own resolution.
    const std::string ref = temp_path("ref.wav");
    const auto tone = testsignals::sine(440.0, 0.5, 44100, 0.8);
    save_wav(ref, tone, 44100, 16);
    // Compared with the loaded file and not with tone, so that the loss from writing 16 bits is
    // not charged to the other formats.
    const LoadedAudio reference = load_wav(ref);
    struct Case {
        const char* args;
        double step;
    };
    for (const Case c : {Case{"-b 16 -e signed-integer", 1.0 / 32768}, Case{"-b 24 -e signed-integer", 1.0 / 8388608},
                         Case{"-b 32 -e floating-point", 1e-7}, Case{"-b 64 -e floating-point", 1e-7},
                         Case{"-b 8 -e unsigned-integer", 1.0 / 128}, Case{"-b 32 -e signed-integer", 1e-7}}) {
        const std::string out = temp_path("sox.wav");
        // -D turns off sox's dither, whose added noise could exceed one step when bits are
        // reduced. The format options stand before the output name, so they apply to the output.
        ASSERT_TRUE(run("sox -D '" + ref + "' " + c.args + " '" + out + "'")) << c.args;
        const LoadedAudio got = load_audio(out);
        ASSERT_EQ(got.sample_rate, 44100) << c.args;
        ASSERT_EQ(got.samples.size(), reference.samples.size()) << c.args;
        double worst = 0.0;
        for (size_t i = 0; i < got.samples.size(); ++i)
            worst = std::max(worst, std::fabs(static_cast<double>(got.samples[i]) - reference.samples[i]));
        EXPECT_LE(worst, c.step) << c.args;
    }
    // Two identical channels mix to the mono signal.
    const std::string st = temp_path("stereo.wav");
    // sox copies the mono channel into both, and the mean of two equal values is that value.
    ASSERT_TRUE(run("sox '" + ref + "' -c 2 '" + st + "'"));
    const LoadedAudio two = load_wav(st);
    ASSERT_EQ(two.samples.size(), reference.samples.size());
    EXPECT_NEAR(two.samples[1000], reference.samples[1000], 1.0 / 32768);
}

TEST(AnalysisFiles, LameMp3DecodesToTheTone) {
    TARNVELLE_REQUIRE_PACKAGE(tarnvelle::test::hasProgram("lame"), "lame", "lame is not installed");
    const std::string wav = temp_path("tone.wav");
    const std::string mp3 = temp_path("tone.mp3");
    const auto tone = testsignals::sine(440.0, 2.0, 44100, 0.5);
    save_wav(wav, tone, 44100, 16);
    ASSERT_TRUE(run("lame --quiet -b 128 '" + wav + "' '" + mp3 + "'"));
    const LoadedAudio a = load_audio(mp3);
    EXPECT_EQ(a.sample_rate, 44100);
    // Encoder delay and padding: at most a couple of 1,152-sample frames.
    EXPECT_NEAR(static_cast<double>(a.samples.size()), static_cast<double>(tone.size()), 2.0 * 1152 + 600);
    size_t crossings = 0;
    // Skips 0.1 s (4,410 samples) at each end, where encoder delay and padding would distort the
    // count. Adding to i instead of subtracting from size() keeps a very short result from
    // wrapping round.
    for (size_t i = 4410; i + 4410 < a.samples.size(); ++i)
        if ((a.samples[i - 1] < 0.0f) != (a.samples[i] < 0.0f))
            ++crossings;
    // 8820 is the two skipped ends together. A sine crosses zero twice per cycle, so about 1.8 s
    // should hold some 1,584 crossings: 1584 / 2 / 1.8 = 440.
    const double seconds = static_cast<double>(a.samples.size() - 8820) / 44100.0;
    EXPECT_NEAR(crossings / 2.0 / seconds, 440.0, 2.0);
    double peak = 0.0;
    for (float v : a.samples)
        peak = std::max(peak, std::fabs(static_cast<double>(v)));
    // Ten percent allows for lossy coding yet still catches a wrong sample scale.
    EXPECT_NEAR(peak, 0.5, 0.05);

    // A stereo file with both channels equal mixes to the same tone; with a
    // tag in front it is still found as MP3.
    const std::string mp3s = temp_path("tone-stereo.mp3");
    ASSERT_TRUE(run("lame --quiet -m j -b 192 --add-id3v2 --tt kivora '" + wav + "' '" + mp3s + "'"));
    const auto bytes = read_bytes(mp3s);
    ASSERT_EQ(detect_format(bytes.data(), bytes.size()), AudioFileType::Mp3);
    const Audio s = Audio::from_memory(bytes.data(), bytes.size());
    EXPECT_NEAR(static_cast<double>(s.size()), static_cast<double>(tone.size()), 2.0 * 1152 + 600);
}

TEST(AnalysisFiles, DamagedFilesEndInCodedErrors) {
    // Truncations, random byte flips and header lies; each load must either
    // succeed with sane samples or throw the library's exception.
    TARNVELLE_REQUIRE_PACKAGE(tarnvelle::test::hasProgram("lame"), "lame", "lame is not installed");
    std::vector<std::vector<uint8_t>> sources;
    sources.push_back(float_wav(testsignals::sine(300.0, 0.05, 8000), 1, 8000));
    const std::string wav = temp_path("damage.wav");
    save_wav(wav, testsignals::sine(300.0, 0.2, 22050), 22050, 24);
    sources.push_back(read_bytes(wav));
    const std::string mp3 = temp_path("damage.mp3");
    // Reuses damage.wav, which is fine because its 24-bit bytes are already in memory.
    save_wav(wav, testsignals::sine(300.0, 0.5, 44100), 44100, 16);
    ASSERT_TRUE(run("lame --quiet --add-id3v2 '" + wav + "' '" + mp3 + "'"));
    sources.push_back(read_bytes(mp3));
    // A fixed seed: mt19937 gives the same sequence everywhere, so a failing flip can be
    // reproduced.
    std::mt19937 rng(7);
    // Other exception types are not caught and so fail the test. The code range keeps damaged
    // content from being reported under an unrelated error.
    auto try_load = [](const std::vector<uint8_t>& b) {
        try {
            const LoadedAudio a = load_buffer(b.data(), b.size());
            EXPECT_GT(a.sample_rate, 0);
            EXPECT_FALSE(a.samples.empty());
        } catch (const KivoraException& e) {
            EXPECT_GE(e.code(), 2);
            EXPECT_LE(e.code(), 3);
        }
    };
    for (const auto& src : sources) {
        // For a 44-byte WAV header the cuts fall after WAVE, after the fmt chunk's size, after the
        // header and one byte into the data. Each source must hold at least 45 bytes, or the end
        // iterator would pass its end.
        for (size_t cut : {size_t{12}, size_t{20}, size_t{44}, size_t{45}, src.size() / 2, src.size() - 1})
            try_load(std::vector<uint8_t>(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(cut)));
        for (int round = 0; round < 200; ++round) {
            std::vector<uint8_t> b = src;
            for (int k = 0; k < 8; ++k) {
                // Mostly in the headers, where a flip changes the structure.
                const size_t at = (k % 2 == 0) ? rng() % std::min<size_t>(b.size(), 64) : rng() % b.size();
                // Flips a single bit; hitting the same bit twice in a round restores it.
                b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            try_load(b);
        }
    }
    // Header lies about the data and the channels.
    const std::vector<float> frames(64, 0.25f);
    try_load(float_wav(frames, 1, 8000, 0x7FFFFFF0));
    // Zero channels would leave nothing to divide by when mixing, and 65535 is the largest value
    // the field holds. With 1025 channels one frame needs 4,100 bytes, but 256 are present.
    for (int channels : {0, 65535, 1025}) {
        const auto b = float_wav(frames, channels, 8000);
        expect_code([&] { load_buffer(b.data(), b.size()); }, DecodeFailed);
    }
    const auto lying = float_wav(frames, 1, 8000, 0x7FFFFFF0);
    const LoadedAudio a = load_buffer(lying.data(), lying.size());
    // The declared length is about 2 GB, yet the result holds just the 64 samples that are there.
    EXPECT_EQ(a.samples.size(), frames.size());
    const std::vector<uint8_t> empty;
    expect_code([&] { load_buffer_wav(empty.data(), 0); }, DecodeFailed, "Failed to parse WAV data");
    // No bytes at all is a decoding failure, unlike the bare ID3 tag earlier, which decodes to no
    // samples.
    expect_code([&] { load_buffer_mp3(empty.data(), 0); }, DecodeFailed, "Failed to decode MP3 data");
}
