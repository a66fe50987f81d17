// Key detection on progressions rendered from MIDI by a General MIDI
// synthesizer (fluidsynth with Debian's GM soundfont): real instrument
// timbres rather than summed sines. Skipped where the synthesizer or the
// soundfont is not installed.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/KeyRefinement.h"
#include "analysis/MusicAnalyzer.h"
#include "tests/support/RequiredPackage.h"

using namespace kivora;

namespace {

// Used both for the availability check and as the synthesizer's argument, so the file tested for
// is the file rendered with.
const char* const kSoundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// The process id keeps test processes running side by side from overwriting each other's files. An
// empty TMPDIR is treated like an unset one. Callers append the extension.
std::string temp_path(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "-" + std::to_string(getpid());
}

// A format-0 MIDI file at 120 BPM: each chord held for one 4/4 bar on a
// piano, with a closed hi-hat on every beat; the progression is played twice.
void write_midi(const std::string& path, const std::vector<std::vector<int>>& chords) {
    std::vector<unsigned char> track;
    // Writes a MIDI variable-length number: seven bits per byte, most significant group first,
    // with the top bit set on all but the last byte. Groups are collected lowest first and then
    // emitted in reverse. 480 becomes 0x83 0x60.
    auto delta = [&](uint32_t ticks) {
        unsigned char buf[4];
        int n = 0;
        buf[n++] = ticks & 0x7f;
        while (ticks >>= 7)
            buf[n++] = static_cast<unsigned char>((ticks & 0x7f) | 0x80);
        while (n)
            track.push_back(buf[--n]);
    };
    // Ticks count from the previous event, not from the start of the track, so the order of calls
    // determines the timing.
    auto event = [&](uint32_t ticks, std::initializer_list<unsigned char> bytes) {
        delta(ticks);
        track.insert(track.end(), bytes);
    };
    event(0, {0xff, 0x51, 0x03, 0x07, 0xa1, 0x20});  // 500,000 us per quarter
    event(0, {0xc0, 0x00});                          // acoustic grand piano
    // Ticks per quarter note. The same value goes into the file header, which ties these deltas to
    // the tempo event.
    const uint32_t quarter = 480;
    for (int round = 0; round < 2; ++round)
        for (const auto& notes : chords) {
            for (const int note : notes)
                event(0, {0x90, static_cast<unsigned char>(note), 80});
            // Each hi-hat sounds for 60 ticks and the next follows 420 later, so beats stay 480
            // apart. The first one starts together with the chord.
            for (int beat = 0; beat < 4; ++beat) {
                event(beat == 0 ? 0 : quarter - 60, {0x99, 42, 70});
                event(60, {0x89, 42, 0});
            }
            // The last hi-hat ended at tick 1500 of the bar, so 420 more completes 1920, or four
            // quarters. Only the first note-off carries this wait; the others follow at 0 so that
            // the chord ends together. A chord needs at least one note.
            event(quarter - 60, {0x80, static_cast<unsigned char>(notes[0]), 0});
            for (size_t i = 1; i < notes.size(); ++i)
                event(0, {0x80, static_cast<unsigned char>(notes[i]), 0});
        }
    event(quarter, {0xff, 0x2f, 0x00});

    std::ofstream out(path, std::ios::binary);
    // MIDI files store numbers with the high byte first, so the bytes are split by hand, whatever
    // the host's order.
    auto u32 = [&](uint32_t v) {
        const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                    static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        out.write(reinterpret_cast<const char*>(b), 4);
    };
    out.write("MThd", 4);
    u32(6);
    const unsigned char header[6] = {0, 0, 0, 1, static_cast<unsigned char>(quarter >> 8), static_cast<unsigned char>(quarter & 0xff)};
    out.write(reinterpret_cast<const char*>(header), 6);
    out.write("MTrk", 4);
    // The chunk length precedes the data, which is why the whole track is collected in memory
    // first.
    u32(static_cast<uint32_t>(track.size()));
    out.write(reinterpret_cast<const char*>(track.data()), static_cast<std::streamsize>(track.size()));
}

// Renders the MIDI file to 44.1 kHz stereo floats and mixes it to mono.
std::vector<float> render(const std::string& midi) {
    const std::string raw = temp_path("kivora-render") + ".raw";
    const pid_t child = fork();
    if (child == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execlp("fluidsynth", "fluidsynth", "-ni", "-q", "-g", "0.7", "-r", "44100", "-T", "raw", "-O", "float", "-F",
               raw.c_str(), kSoundFont, midi.c_str(), static_cast<char*>(nullptr));
        // Reached only if execlp fails. _exit skips the exit handlers and stream flushing
        // inherited from the test process. The parent then finds no samples, and the length check
        // in expect_key reports it.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> stereo;
    float frame[2];
    // Samples arrive as interleaved left and right floats. An incomplete pair at the end fails the
    // read and is left out.
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame))
        stereo.push_back(0.5f * (frame[0] + frame[1]));
    std::remove(raw.c_str());
    return stereo;
}

// The progression is played twice, so each half holds roughly one pass and must give the key by
// itself. With an odd count the extra sample goes to the second half.
std::vector<Key> key_of_halves(const std::vector<float>& samples) {
    const size_t half = samples.size() / 2;
    std::vector<Key> keys;
    for (const auto& [from, count] : {std::pair<size_t, size_t>{0, half}, {half, samples.size() - half}}) {
        MusicAnalyzer analyzer(Audio::from_buffer(samples.data() + from, count, 44100), MusicAnalyzerConfig{});
        const auto chords = analyzer.chords();
        keys.push_back(refine_key_with_chords(analyzer.key(), chords));
    }
    return keys;
}

void expect_key(const std::vector<std::vector<int>>& chords, PitchClass tonic, Mode mode) {
    TARNVELLE_REQUIRE_PACKAGE(tarnvelle::test::hasProgram("fluidsynth"), "fluidsynth", "fluidsynth is not installed");
    TARNVELLE_REQUIRE_PACKAGE(tarnvelle::test::hasReadableFile(kSoundFont), "fluid-soundfont-gm",
                              std::string("the GM sound font ") + kSoundFont + " is missing");
    const std::string midi = temp_path("kivora-progression") + ".mid";
    write_midi(midi, chords);
    const std::vector<float> audio = render(midi);
    // Removed before the assertion, because a failing ASSERT returns from the function at once.
    std::remove(midi.c_str());
    // Eight bars of two seconds plus the closing quarter make 16.5 seconds, so 15 leaves some
    // slack while still catching a failed or truncated rendering.
    ASSERT_GT(audio.size(), 44100u * 15) << "the synthesizer rendered too little";
    for (const Key& k : key_of_halves(audio)) {
        EXPECT_EQ(k.tonic, tonic) << k.to_string();
        EXPECT_EQ(k.mode, mode) << k.to_string();
    }
}

}  // namespace

TEST(AnalysisRenderedMidi, OneFourFiveOneInCMajor) {
    expect_key({{48, 60, 64, 67}, {53, 60, 65, 69}, {55, 59, 62, 67}, {48, 60, 64, 67}}, C, Mode::Major);
}

TEST(AnalysisRenderedMidi, OneFourFiveOneInAMinor) {
    // The third chord holds note 56, G sharp, the raised seventh of A minor.
    expect_key({{45, 57, 60, 64}, {50, 57, 62, 65}, {52, 56, 59, 64}, {45, 57, 60, 64}}, A, Mode::Minor);
}

TEST(AnalysisRenderedMidi, OneFourFiveOneInEMajor) {
    expect_key({{40, 52, 56, 59}, {45, 57, 61, 64}, {47, 59, 63, 66}, {40, 52, 56, 59}}, E, Mode::Major);
}

TEST(AnalysisRenderedMidi, MinorOneFourMajorFiveOneInCMinor) {
    // Differs from the C major test only in the thirds of the first, second and last chords: 63
    // for 64 and 68 for 69. The G major chord is identical, so those thirds must decide the mode.
    expect_key({{48, 60, 63, 67}, {53, 60, 65, 68}, {55, 59, 62, 67}, {48, 60, 63, 67}}, C, Mode::Minor);
}
