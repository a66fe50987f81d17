// Clip imports that could not give a usable, truthful pool entry: ids no
// region could name, paths that are not regular files, headers that claim
// more audio than the file holds, and an id whose regions play another file.
#include "tests/services/FifoWithWriter.h"
#include "tests/timeline/RegionFixture.h"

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
