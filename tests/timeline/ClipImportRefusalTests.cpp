// Clip imports that could not give a usable, truthful pool entry: ids no
// region could name, paths that are not regular files, headers that claim
// more audio than the file holds, files that decode to no audio, and an id
// whose regions play another file; and a file that changed while its content
// was checked.
#include "tests/services/FifoWithWriter.h"
#include "tests/support/RequiredPackage.h"
#include "tests/timeline/RegionFixture.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>

using namespace tarnvelle::test;

namespace
{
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
    putLittleEndian(out, dataBytesClaimed + 36, 4);
    out.write("WAVEfmt ", 8);
    putLittleEndian(out, 16, 4);
    putLittleEndian(out, 1, 2);      // PCM
    putLittleEndian(out, 1, 2);      // mono
    putLittleEndian(out, 44100, 4);
    putLittleEndian(out, 88200, 4);
    putLittleEndian(out, 2, 2);      // bytes per frame
    putLittleEndian(out, 16, 2);
    out.write("data", 4);
    putLittleEndian(out, dataBytesClaimed, 4);
    for (int i = 0; i < dataBytesPresent; ++i)
        out.writeByte((char) (i * 7));
    return out.getMemoryBlock();
}

// A WAV of the given rate and sample format (1 integer PCM, 3 float) whose
// data chunk holds these bytes.
juce::MemoryBlock wavOf(juce::uint32 rate, int format, int bits, const juce::MemoryBlock& data)
{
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
    return { bytes, sizeof(bytes) };
}

juce::MemoryBlock randomBytes(size_t n)
{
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
    const auto generation = regions.getClipPoolGeneration();

    FifoWithWriter pipe(temp / "pipe.wav");
    ASSERT_TRUE(pipe.ok());
    const auto folder = temp / "folder.wav";
    folder.createDirectory();
    const auto other = writeWav("other", 2.0).getFullPathName();
    const auto pipePath = pipe.path().getFullPathName();

    struct Case { juce::String clipId, path, error; };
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

    EXPECT_EQ(regions.getClipPoolGeneration(), generation);
    ASSERT_EQ(regions.getClipPool().size(), 1u);
    EXPECT_EQ(regions.getClipPool().at("c"), first);
}

TEST_F(ClipImport, TheLengthComesFromTheDataPresentNotTheHeader)
{
    // A file with no frame at all is refused, never a clip of 0 s.
    struct Case { const char* name; juce::uint32 claimed; int present; double seconds; };
    const Case cases[] = {
        { "four-gigabytes", 0xffffff00u, 100, 50.0 / 44100.0 },   // 144 bytes in all
        { "four-gigabytes-in-four-kilobytes", 0xfffffffeu, 4096 - 44, 2026.0 / 44100.0 },
        { "all-of-four-gigabytes", 0xffffffffu, 4096 - 44, 2026.0 / 44100.0 },
        { "honest", 200, 200, 100.0 / 44100.0 },
    };

    const auto t = track("audio", 1);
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
        EXPECT_NEAR((double) element(regionId)["clipDuration"]["millis"], c.seconds * 1000.0, 1e-6) << c.name;
    }

    const auto clips = regions.getAllClips();
    for (auto& entry : *clips.getArray())
        if (entry["id"] == "four-gigabytes")
            EXPECT_NEAR((double) entry["durationSec"], 50.0 / 44100.0, 1e-9);

    const auto generation = regions.getClipPoolGeneration();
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
    audio(t, 0, 1, "r", "c");

    const auto refused = regions.importClip("c", replacement.getFullPathName());
    EXPECT_FALSE((bool) refused["success"]);
    EXPECT_EQ(refused["error"].toString(),
              "Clip id \"c\" is used by regions of another file; import this file under a new id");

    // What the page lists afterwards is what is really in the pool.
    const auto clips = regions.getAllClips();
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
        EXPECT_FALSE((bool) reply["success"]) << c.name << " imported as " << reply["durationSec"].toString() << " s";
        const auto error = reply["error"].toString();
        EXPECT_EQ(error, "Clip file " + c.error + ": " + file.getFullPathName()) << c.name;
    }
    EXPECT_EQ(regions.getClipPoolGeneration(), generation);
    EXPECT_TRUE(regions.getClipPool().empty());

    // The edges of what can be played, loud float audio within the bound,
    // and audio from the real encoders import as they did.
    struct Good { const char* name; juce::MemoryBlock bytes; double seconds; };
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

    const auto tone = writeWav("tone", 1.0, 2, 0.5f);
    {
        juce::FlacAudioFormat flac;
        juce::AudioBuffer<float> buffer(2, 44100);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample(ch, i, 0.5f * (float) std::sin(i * 0.05));
        std::unique_ptr<juce::AudioFormatWriter> writer(
            flac.createWriterFor((temp / "tone.flac").createOutputStream().release(), 44100, 2, 16, {}, 0));
        ASSERT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
    }
    const auto flacReply = regions.importClip("tone.flac", (temp / "tone.flac").getFullPathName());
    EXPECT_TRUE((bool) flacReply["success"]) << flacReply["error"].toString();
    EXPECT_NEAR((double) flacReply["durationSec"], 1.0, 1e-9);

    TARNVELLE_REQUIRE_PACKAGE(hasProgram("lame"), "lame", "lame encodes the MP3 that must import");
    const auto mp3 = temp / "tone.mp3";
    const auto command = "lame --quiet -b 128 '" + tone.getFullPathName() + "' '" + mp3.getFullPathName() + "'";
    ASSERT_EQ(std::system(command.toRawUTF8()), 0);
    const auto mp3Reply = regions.importClip("tone.mp3", mp3.getFullPathName());
    EXPECT_TRUE((bool) mp3Reply["success"]) << mp3Reply["error"].toString();
    EXPECT_NEAR((double) mp3Reply["durationSec"], 1.0, 0.1);
}

// The content is checked away from the message thread and the pool entry made
// afterwards: a file that is no longer the one checked (rewritten in place at
// the same size within the same second, another file moved over it, gone) is
// not trusted, and what changed in the session meanwhile is looked at again.
TEST_F(ClipImport, AnEntryIsMadeOnlyForTheFileWhoseContentWasChecked)
{
    const auto good = wavOf(44100, 3, 32, floats({ 0.25f, -0.25f }, 2205));
    const auto nans = wavOf(44100, 3, 32, floats({ 0.25f, std::numeric_limits<float>::quiet_NaN() }, 2205));
    ASSERT_EQ(good.getSize(), nans.getSize());
    const auto rewriteInPlace = [](const juce::File& file, const juce::MemoryBlock& bytes) {
        auto* out = std::fopen(file.getFullPathName().toRawUTF8(), "r+b");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::fwrite(bytes.getData(), 1, bytes.getSize(), out), bytes.getSize());
        std::fclose(out);
    };
    const auto nanRefusal = [](const juce::File& file) {
        return "Clip file holds 2205 samples that are not a finite number (NaN or infinity): " + file.getFullPathName();
    };

    struct Case
    {
        const char* name;
        std::function<void(const juce::File&)> meanwhile;
        bool trusted;
        std::function<juce::String(const juce::File&)> error; // of the answer, or of a fresh import when not trusted
    };
    const Case cases[] = {
        { "unchanged", [](const juce::File&) {}, true, {} },
        { "rewritten in place", [&](const juce::File& f) { rewriteInPlace(f, nans); }, false, nanRefusal },
        { "another moved over it", [&](const juce::File& f) {
              const auto other = f.getSiblingFile("other.wav");
              ASSERT_TRUE(other.replaceWithData(nans.getData(), nans.getSize()));
              ASSERT_TRUE(other.moveFileTo(f));
          }, false, nanRefusal },
        { "removed", [](const juce::File& f) { ASSERT_TRUE(f.deleteFile()); }, false,
          [](const juce::File& f) { return "Clip file does not exist: " + f.getFullPathName(); } },
        { "a region of another file took the id", [&](const juce::File&) { audio(track(), 0, 1, "r-other", "c"); }, true,
          [](const juce::File&) { return juce::String("Clip id \"c\" is used by regions of another file; import this file under a new id"); } },
        { "the session was replaced", [&](const juce::File&) { engine.createNewEdit(); }, true,
          [](const juce::File& f) { return "Clip import ended because the session was replaced: " + f.getFullPathName(); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        regions.prepareForEditReplacement();
        engine.createNewEdit();
        ASSERT_TRUE(regions.getClipPool().empty());
        ASSERT_TRUE((bool) regions.importClip("c", writeWav("former", 1.0).getFullPathName())["success"]);
        const auto file = temp / "checked.wav";
        ASSERT_TRUE(file.replaceWithData(good.getData(), good.getSize()));

        RegionManager::ClipImportRequest request;
        ASSERT_TRUE(regions.prepareClipImport("c", file.getFullPathName(), request).isVoid());
        const auto check = RegionManager::checkClipImport(request, {});
        c.meanwhile(file);
        const auto generation = regions.getClipPoolGeneration();
        const auto reply = regions.applyClipImport(request, check);

        ASSERT_EQ(reply.has_value(), c.trusted);
        if (reply.has_value() && ! c.error)
        {
            EXPECT_TRUE((bool) (*reply)["success"]) << (*reply)["error"].toString();
            EXPECT_EQ(regions.getClipPool().at("c"), file);
            continue;
        }
        EXPECT_EQ(regions.getClipPoolGeneration(), generation) << "nothing changed in the pool";
        if (regions.getClipPool().count("c") > 0)
            EXPECT_NE(regions.getClipPool().at("c"), file);
        const auto answer = reply.has_value() ? *reply : regions.importClip("c2", file.getFullPathName());
        EXPECT_FALSE((bool) answer["success"]);
        EXPECT_EQ(answer["error"].toString(), c.error(file));
    }
}

// A region made for an id whose import refused a file that is there (a pipe,
// a device, samples that are no audio) is missing and says why in the
// engine's words; one whose file is simply missing says nothing more, for the
// user to locate. A file found for it, or one that imports under the id,
// ends the reason.
TEST_F(ClipImport, ARegionOfAFileTheImportRefusedSaysWhyAndAMissingOneDoesNot)
{
    FifoWithWriter pipe(temp / "pipe.wav");
    ASSERT_TRUE(pipe.ok());
    const auto nans = temp / "nans.wav";
    const auto nanBytes = wavOf(44100, 3, 32, floats({ 0.25f, std::numeric_limits<float>::quiet_NaN() }, 100));
    ASSERT_TRUE(nans.replaceWithData(nanBytes.getData(), nanBytes.getSize()));
    const auto noise = temp / "noise.mp3";
    const auto noiseBytes = randomBytes(80000);
    ASSERT_TRUE(noise.replaceWithData(noiseBytes.getData(), noiseBytes.getSize()));

    struct Case { const char* clipId; juce::String path; juce::String reason; };
    const Case cases[] = {
        { "pipe", pipe.path().getFullPathName(), "is a named pipe, not a regular file" },
        { "device", "/dev/null", "is a device, not a regular file" },
        { "nans", nans.getFullPathName(), "holds 100 samples that are not a finite number (NaN or infinity)" },
        { "noise", noise.getFullPathName(), "holds no decodable audio frames" },
        { "gone", (temp / "gone.wav").getFullPathName(), {} },
    };
    // Made as a session's restore makes them: the id's import came first.
    const auto place = [this](const juce::String& trackId, double start, const juce::String& regionId, const juce::String& clipId) {
        return regions.createRegion(trackId, start * ticksPerSecond, (start + 1.0) * ticksPerSecond, clipId, {}, 0, 0, regionId,
                                    false, 0, 0, 0, 0, 0, 0, false);
    };
    const auto t = track();
    double start = 0.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.clipId);
        EXPECT_FALSE((bool) regions.importClip(c.clipId, c.path)["success"]);
        const auto regionId = juce::String("r-") + c.clipId;
        ASSERT_FALSE(place(t, start, regionId, c.clipId).isVoid());
        start += 2.0;
        const auto listed = element(regionId);
        EXPECT_TRUE((bool) listed["audioMissing"]);
        EXPECT_EQ(listed["audioMissingReason"].toString(), c.reason);
        EXPECT_EQ(listed.hasProperty("audioMissingReason"), c.reason.isNotEmpty());
    }

    // A file found for a region (the page's Locate…) ends its reason.
    ASSERT_TRUE((bool) regions.importClip("found", writeWav("found", 1.0).getFullPathName())["success"]);
    ASSERT_FALSE(regions.setRegionClipId("r-pipe", "found").isVoid());
    EXPECT_FALSE(element("r-pipe").hasProperty("audioMissing"));
    EXPECT_FALSE(element("r-pipe").hasProperty("audioMissingReason"));

    // So does a file that imports under the id, for regions made afterwards.
    ASSERT_TRUE((bool) regions.importClip("nans", writeWav("sound", 1.0).getFullPathName())["success"]);
    audio(t, start, start + 1.0, "r-sound", "nans");
    EXPECT_FALSE(element("r-sound").hasProperty("audioMissing"));

    // A new session forgets the refusals of the last.
    regions.prepareForEditReplacement();
    engine.createNewEdit();
    ASSERT_FALSE(place(track(), 0.0, "r-after", "device").isVoid());
    EXPECT_TRUE((bool) element("r-after")["audioMissing"]);
    EXPECT_FALSE(element("r-after").hasProperty("audioMissingReason"));
}
