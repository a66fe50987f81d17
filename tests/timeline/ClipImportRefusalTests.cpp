// Clip imports that could not give a usable, truthful pool entry: ids no
// region could name, paths that are not regular files, headers that claim
// more audio than the file holds, files that decode to no audio, and an id
// whose regions play another file.
#include "tests/services/FifoWithWriter.h"
#include "tests/support/RequiredPackage.h"
#include "tests/timeline/RegionFixture.h"

#include <cmath>
#include <limits>
#include <random>

using namespace tarnvelle::test;

namespace
{
// Writes the lowest byte first, as RIFF fields need: 44100 is 0xAC44 and goes out in four bytes as
// 44 ac 00 00. The count must not exceed 4, because shifting a 32-bit value by 32 or more is
// undefined.
void putLittleEndian(juce::MemoryOutputStream& out, juce::uint32 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.writeByte((char) ((value >> (8 * i)) & 0xff));
}

// A 16-bit mono WAV at 44.1 kHz whose data chunk claims dataBytesClaimed
// while only dataBytesPresent follow the 44-byte header.
juce::MemoryBlock wavClaiming(juce::uint32 dataBytesClaimed, int dataBytesPresent)
{
    juce::MemoryOutputStream out;
    out.write("RIFF", 4);
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk and 8 of the
    // data chunk's header make 36, plus the data. The sum is 32-bit, so a claim of 0xffffffff
    // wraps to 35, while 0xffffff00 still fits as 0xffffff24.
    putLittleEndian(out, dataBytesClaimed + 36, 4);
    out.write("WAVEfmt ", 8);
    putLittleEndian(out, 16, 4);
    putLittleEndian(out, 1, 2);      // PCM
    putLittleEndian(out, 1, 2);      // mono
    putLittleEndian(out, 44100, 4);
    // Bytes per second: 44100 frames of 2 bytes.
    putLittleEndian(out, 88200, 4);
    putLittleEndian(out, 2, 2);      // bytes per frame
    putLittleEndian(out, 16, 2);
    out.write("data", 4);
    putLittleEndian(out, dataBytesClaimed, 4);
    // A changing byte pattern, so the samples present are not plain silence.
    for (int i = 0; i < dataBytesPresent; ++i)
        out.writeByte((char) (i * 7));
    return out.getMemoryBlock();
}

// A WAV of the given rate and sample format (1 integer PCM, 3 float) whose
// data chunk holds these bytes.
juce::MemoryBlock wavOf(juce::uint32 rate, int format, int bits, const juce::MemoryBlock& data)
{
    // Unlike wavClaiming, both size fields here follow from the real data size, so a refusal of
    // such a file is about its rate or its samples and not about a false length.
    juce::MemoryOutputStream out;
    out.write("RIFF", 4);
    putLittleEndian(out, (juce::uint32) data.getSize() + 36, 4);
    out.write("WAVEfmt ", 8);
    putLittleEndian(out, 16, 4);
    putLittleEndian(out, (juce::uint32) format, 2);
    putLittleEndian(out, 1, 2);
    putLittleEndian(out, rate, 4);
    putLittleEndian(out, rate * (juce::uint32) bits / 8, 4);
    putLittleEndian(out, (juce::uint32) bits / 8, 2);
    putLittleEndian(out, (juce::uint32) bits, 2);
    out.write("data", 4);
    putLittleEndian(out, (juce::uint32) data.getSize(), 4);
    out << data;
    return out.getMemoryBlock();
}

// Writes the raw bytes of the whole list repeat times over, in order. Counts in the expected
// messages scale with it: a list with 3 bad values repeated 100 times holds 300 of them.
juce::MemoryBlock floats(std::initializer_list<float> values, int repeat = 1)
{
    juce::MemoryOutputStream out;
    for (int r = 0; r < repeat; ++r)
        for (auto v : values)
            out.write(&v, sizeof(v));
    return out.getMemoryBlock();
}

juce::MemoryBlock silence16(int frames)
{
    // Two bytes per mono frame; the true argument zero-fills the block, which would otherwise hold
    // whatever was in memory.
    juce::MemoryBlock block((size_t) frames * 2, true);
    return block;
}

// "fLaC" and a STREAMINFO block claiming two seconds of 16-bit stereo at
// 44.1 kHz, and not one audio frame after it.
juce::MemoryBlock flacHeaderOnly()
{
    const unsigned char bytes[] = {
        'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22,   // last metadata block: STREAMINFO, 34 bytes
        0x10, 0x00, 0x10, 0x00,                       // block sizes 4096
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00,           // frame sizes unknown
        0x0a, 0xc4, 0x42, 0xf0, 0x00, 0x01, 0x58, 0x88, // 44100 Hz, 2 channels, 16 bits, 88200 samples
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 // MD5
    };
    // MemoryBlock copies the bytes, so the local array may go out of scope.
    return { bytes, sizeof(bytes) };
}

juce::MemoryBlock randomBytes(size_t n)
{
    // The fixed seed gives the same noise on every run. With a random one, some run could happen
    // to produce bytes that a decoder accepts, and the test would fail now and then.
    std::mt19937 generator(91);
    juce::MemoryBlock block(n);
    for (size_t i = 0; i < n; ++i)
        static_cast<unsigned char*>(block.getData())[i] = (unsigned char) generator();
    return block;
}

using ClipImport = RegionFixture;
} // namespace

TEST_F(ClipImport, RefusalsLeaveThePoolAsItWas)
{
    const auto first = writeWav("first", 1.0);
    ASSERT_TRUE((bool) regions.importClip("c", first.getFullPathName())["success"]);
    // Taken after the successful import, so that any later change of the number must come from one
    // of the refusals.
    const auto generation = regions.getClipPoolGeneration();

    FifoWithWriter pipe(temp / "pipe.wav");
    ASSERT_TRUE(pipe.ok());
    const auto folder = temp / "folder.wav";
    // A directory with an audio file's extension: the name alone must not let it through, and it
    // gets the same message as a path that does not exist.
    folder.createDirectory();
    const auto other = writeWav("other", 2.0).getFullPathName();
    const auto pipePath = pipe.path().getFullPathName();

    struct Case { juce::String clipId, path, error; };
    // The last three cases use id "c", which is already in the pool and has no regions. A valid
    // file would re-point that id, so these show that a bad path is refused before the existing
    // entry is touched.
    const Case cases[] = {
        { "", other, "Clip id must be a non-empty text" },
        { "  ", other, "Clip id must be a non-empty text" },
        { "c", pipePath, "\"" + pipePath + "\" is a named pipe, not a regular file." },
        { "c", "/dev/null", "\"/dev/null\" is a device, not a regular file." },
        { "c", folder.getFullPathName(), "Clip file does not exist: " + folder.getFullPathName() },
    };
    for (auto& c : cases)
    {
        const auto reply = regions.importClip(c.clipId, c.path);
        EXPECT_FALSE((bool) reply["success"]) << c.path;
        EXPECT_EQ(reply["error"].toString(), c.error) << c.path;
    }

    // The size and the path alone would miss an entry that was changed and put back; the unchanged
    // generation rules that out.
    EXPECT_EQ(regions.getClipPoolGeneration(), generation);
    ASSERT_EQ(regions.getClipPool().size(), 1u);
    EXPECT_EQ(regions.getClipPool().at("c"), first);
}

TEST_F(ClipImport, TheLengthComesFromTheDataPresentNotTheHeader)
{
    // A file with no frame at all is refused, never a clip of 0 s.
    struct Case { const char* name; juce::uint32 claimed; int present; double seconds; };
    // Expected lengths are the bytes present divided by 2 bytes per frame: 100 bytes give 50
    // frames, and 4096 - 44 = 4052 bytes give 2026 frames. The claims near the 32-bit limit
    // include two whose RIFF size wraps to a tiny number. The last case has a true header and must
    // give its length by the same rule.
    const Case cases[] = {
        { "four-gigabytes", 0xffffff00u, 100, 50.0 / 44100.0 },   // 144 bytes in all
        { "four-gigabytes-in-four-kilobytes", 0xfffffffeu, 4096 - 44, 2026.0 / 44100.0 },
        { "all-of-four-gigabytes", 0xffffffffu, 4096 - 44, 2026.0 / 44100.0 },
        { "honest", 200, 200, 100.0 / 44100.0 },
    };

    const auto t = track("audio", 1);
    // Regions go on one track at 0, 2, 4 and 6, each 1 long, so none overlaps its neighbour.
    double start = 0.0;
    for (auto& c : cases)
    {
        const auto file = temp / (juce::String(c.name) + ".wav");
        const auto bytes = wavClaiming(c.claimed, c.present);
        ASSERT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));

        const auto reply = regions.importClip(c.name, file.getFullPathName());
        ASSERT_TRUE((bool) reply["success"]) << c.name << ": " << reply["error"].toString();
        EXPECT_NEAR((double) reply["durationSec"], c.seconds, 1e-9) << c.name;

        // The region list reads the length through the engine's own file facts.
        const juce::String regionId = juce::String("r-") + c.name;
        audio(t, start, start + 1.0, regionId, c.name);
        start += 2.0;
        // The region is far longer than the audio in its clip, so this value must come from the
        // file and not from the region's own length. The tolerance of 1e-6 ms matches the 1e-9 s
        // used above.
        EXPECT_NEAR((double) element(regionId)["clipDuration"]["millis"], c.seconds * 1000.0, 1e-6) << c.name;
    }

    // Kept in a named variable because getArray returns a pointer into it, which must stay valid
    // for the whole loop.
    const auto clips = regions.getAllClips();
    for (auto& entry : *clips.getArray())
        if (entry["id"] == "four-gigabytes")
            EXPECT_NEAR((double) entry["durationSec"], 50.0 / 44100.0, 1e-9);

    // Read again after the four good imports, each of which may have moved it; from here on
    // nothing may.
    const auto generation = regions.getClipPoolGeneration();
    // Neither file has a data byte after its header, yet one claims almost 4 GB and the other
    // claims none. Both must get the same refusal, which shows that the claim plays no part in it.
    for (const auto& [name, claimed] : { std::pair("no-data", 0xffffff00u), std::pair("no-data-claimed", 0u) })
    {
        const auto file = temp / (juce::String(name) + ".wav");
        const auto bytes = wavClaiming(claimed, 0);
        ASSERT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));
        const auto reply = regions.importClip(name, file.getFullPathName());
        EXPECT_FALSE((bool) reply["success"]) << name;
        EXPECT_EQ(reply["error"].toString(), "Clip file holds no audio: " + file.getFullPathName()) << name;
    }
    EXPECT_EQ(regions.getClipPoolGeneration(), generation);
    EXPECT_EQ(regions.getClipPool().count("no-data"), 0u);
}

TEST_F(ClipImport, AnIdWhoseRegionsPlayAnotherFileIsNotTakenOver)
{
    const auto t = track();
    const auto played = writeWav("played", 1.0);
    const auto replacement = writeWav("replacement", 2.0);
    ASSERT_TRUE((bool) regions.importClip("c", played.getFullPathName())["success"]);
    // From here on region "r" plays clip "c", which is what makes the next import a conflict.
    // Without the region the same call would succeed, as the end of this test shows.
    audio(t, 0, 1, "r", "c");

    const auto refused = regions.importClip("c", replacement.getFullPathName());
    EXPECT_FALSE((bool) refused["success"]);
    EXPECT_EQ(refused["error"].toString(),
              "Clip id \"c\" is used by regions of another file; import this file under a new id");

    // What the page lists afterwards is what is really in the pool.
    const auto clips = regions.getAllClips();
    // One entry means the refused file was not added under some other id either.
    ASSERT_EQ(clips.size(), 1);
    EXPECT_EQ(clips[0]["url"].toString(), played.getFullPathName());
    EXPECT_DOUBLE_EQ((double) clips[0]["durationSec"], 1.0);
    EXPECT_EQ(element("r")["clipId"].toString(), "c");

    // The same file again, or the new file under a new id, is fine.
    EXPECT_TRUE((bool) regions.importClip("c", played.getFullPathName())["success"]);
    EXPECT_TRUE((bool) regions.importClip("c2", replacement.getFullPathName())["success"]);

    // Without regions on it the id is re-pointed, and the listing keeps the new file.
    ASSERT_TRUE(regions.deleteRegion("r"));
    const auto replaced = regions.importClip("c", replacement.getFullPathName());
    EXPECT_TRUE((bool) replaced["success"]);
    const auto listed = regions.getAllClips();
    for (auto& entry : *listed.getArray())
        if (entry["id"] == "c")
            EXPECT_EQ(entry["url"].toString(), replacement.getFullPathName());
}

TEST_F(ClipImport, FilesThatDecodeToNoPlayableAudioAreRefused)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();
    struct Case { const char* name; juce::MemoryBlock bytes; juce::String error; };
    // Each error is the middle part of the message; the loop adds "Clip file " and the path around
    // it. The counts follow from the data: 3 of 6 values are not finite, times 100 is 300; in
    // huge.wav 3.0e38 and -20 lie beyond 16, times 10 is 20, and the larger one is the peak
    // reported. The rates 7999 and 768001 are one step outside the allowed range.
    const Case cases[] = {
        { "noise.mp3", randomBytes(80000), "holds no decodable audio frames" },
        { "nan.wav", wavOf(44100, 3, 32, floats({ 0.25f, nan, -0.25f, inf, -inf, 0.5f }, 100)),
          "holds 300 samples that are not a finite number (NaN or infinity)" },
        { "huge.wav", wavOf(44100, 3, 32, floats({ 0.25f, 3.0e38f, -0.25f, -20.0f }, 10)),
          "decodes to 20 samples beyond 16 times full scale (up to 3.000e+38), which is not audio" },
        { "header-only.flac", flacHeaderOnly(), "holds no decodable audio frames" },
        { "absurd-rate.wav", wavOf(2147483647u, 1, 16, silence16(100)),
          "has a sample rate of 2147483647 Hz, outside the 8 kHz to 768 kHz that can be played" },
        { "slow-rate.wav", wavOf(7999, 1, 16, silence16(100)),
          "has a sample rate of 7999 Hz, outside the 8 kHz to 768 kHz that can be played" },
        { "fast-rate.wav", wavOf(768001, 1, 16, silence16(100)),
          "has a sample rate of 768001 Hz, outside the 8 kHz to 768 kHz that can be played" },
    };

    const auto generation = regions.getClipPoolGeneration();
    for (auto& c : cases)
    {
        const auto file = temp / c.name;
        ASSERT_TRUE(file.replaceWithData(c.bytes.getData(), c.bytes.getSize()));
        const auto reply = regions.importClip(c.name, file.getFullPathName());
        // On a wrong success the reported length is printed, which shows what the importer took
        // the file for.
        EXPECT_FALSE((bool) reply["success"]) << c.name << " imported as " << reply["durationSec"].toString() << " s";
        const auto error = reply["error"].toString();
        EXPECT_EQ(error, "Clip file " + c.error + ": " + file.getFullPathName()) << c.name;
    }
    EXPECT_EQ(regions.getClipPoolGeneration(), generation);
    // This test has imported nothing else so far, so a single entry here would be a leftover of a
    // refusal.
    EXPECT_TRUE(regions.getClipPool().empty());

    // The edges of what can be played, loud float audio within the bound,
    // and audio from the real encoders import as they did.
    struct Good { const char* name; juce::MemoryBlock bytes; double seconds; };
    // Each file lasts 0.1 s: 800 frames at 8000 Hz, 76800 at 768000 Hz, and 2 values times 2205 =
    // 4410 frames at 44100 Hz. The rates are the exact limits, so both ends of the range are
    // inclusive, and 15.9 stays just under the bound of 16.
    Good good[] = {
        { "slowest.wav", wavOf(8000, 1, 16, silence16(800)), 0.1 },
        { "fastest.wav", wavOf(768000, 1, 16, silence16(76800)), 0.1 },
        { "hot.wav", wavOf(44100, 3, 32, floats({ 1.5f, -15.9f }, 2205)), 0.1 },
    };
    for (auto& g : good)
    {
        const auto file = temp / g.name;
        ASSERT_TRUE(file.replaceWithData(g.bytes.getData(), g.bytes.getSize()));
        const auto reply = regions.importClip(g.name, file.getFullPathName());
        EXPECT_TRUE((bool) reply["success"]) << g.name << ": " << reply["error"].toString();
        EXPECT_NEAR((double) reply["durationSec"], g.seconds, 1e-9) << g.name;
    }

    // Serves as the input for lame further down.
    const auto tone = writeWav("tone", 1.0, 2, 0.5f);
    {
        juce::FlacAudioFormat flac;
        juce::AudioBuffer<float> buffer(2, 44100);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample(ch, i, 0.5f * (float) std::sin(i * 0.05));
        // The writer takes over the released stream and deletes it. Its destructor finishes the
        // FLAC file, so the enclosing block must end before the import reads it.
        std::unique_ptr<juce::AudioFormatWriter> writer(
            flac.createWriterFor((temp / "tone.flac").createOutputStream().release(), 44100, 2, 16, {}, 0));
        ASSERT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
    }
    const auto flacReply = regions.importClip("tone.flac", (temp / "tone.flac").getFullPathName());
    EXPECT_TRUE((bool) flacReply["success"]) << flacReply["error"].toString();
    // FLAC keeps the exact frame count, 44100 at 44100 Hz, so the tight tolerance holds here but
    // not for the MP3 below.
    EXPECT_NEAR((double) flacReply["durationSec"], 1.0, 1e-9);

    // Placed last so that the checks above have already run on a machine without lame.
    TARNVELLE_REQUIRE_PACKAGE(hasProgram("lame"), "lame", "lame encodes the MP3 that must import");
    const auto mp3 = temp / "tone.mp3";
    // The single quotes keep a path with spaces as one argument to the shell.
    const auto command = "lame --quiet -b 128 '" + tone.getFullPathName() + "' '" + mp3.getFullPathName() + "'";
    ASSERT_EQ(std::system(command.toRawUTF8()), 0);
    const auto mp3Reply = regions.importClip("tone.mp3", mp3.getFullPathName());
    EXPECT_TRUE((bool) mp3Reply["success"]) << mp3Reply["error"].toString();
    // MP3 stores audio in fixed-size frames and encoders pad the ends, so the decoded length can
    // differ a little from the source.
    EXPECT_NEAR((double) mp3Reply["durationSec"], 1.0, 0.1);
}
