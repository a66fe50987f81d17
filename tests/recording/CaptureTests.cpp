// The auxiliary input capture on the stepped device: channels and format of
// the file, numbering, cancel, the exclusion with timeline takes, the
// private folder that a foreign or linked folder of the same name never is,
// and a placed capture moved to where takes go.
#include "RecorderFixture.h"

#include "recording/AuxiliaryInputCapture.h"
#include "tests/support/TempFolder.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnvelle::test;

namespace
{
// One input more than a stereo file can hold, so the test sees that the capture limits its
// channels.
audioengine::PacedAudioDeviceType::Options threeInputs()
{
    auto o = recorderDeviceOptions();
    o.numInputChannels = 3;
    o.typeName = "Paced Capture";
    return o;
}

// Opens the stepped device and puts a RecordingManager on its engine. Nothing is captured until a
// test calls step, so lengths are exact to the sample.
struct CaptureTest : public SessionDeviceFixture
{
    CaptureTest() : SessionDeviceFixture({ threeInputs() }) {}

    juce::File temp = juce::File::getSpecialLocation(juce::File::tempDirectory);
    // The two places a capture can go: the shared name, or the one ending in the effective user id
    // when the shared one is not accepted.
    juce::File shared = temp.getChildFile("Tarnvelle Pro");
    juce::File own = temp.getChildFile("Tarnvelle Pro-" + juce::String((int) ::geteuid()));
    std::unique_ptr<RecordingManager> recorder;

    void SetUp() override
    {
        // Files left by an earlier run would shift the numbering, so both folders go first. A link
        // is removed as a link, which leaves its target alone.
        for (auto& f : { shared, own })
            if (f.isSymbolicLink())
                f.deleteFile();
            else
                f.deleteRecursively();
        ASSERT_EQ(open("In", "Out", 48000.0)["success"], juce::var(true));
        device()->setInputGenerator(inputSignal);
        recorder = std::make_unique<RecordingManager>(engine());
    }

    // The recorder was built on engine(), so it goes while the fixture's engine still exists.
    void TearDown() override { recorder.reset(); }

    AuxiliaryInputCapture& capture() { return recorder->getAuxiliaryCapture(); }

    // Answers whether the capture started, so that a test can stop at once with ASSERT; the reason
    // for a failure is already reported here.
    bool begin()
    {
        juce::String error;
        const bool ok = recorder->beginAuxiliaryInputCapture(error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
};
} // namespace

TEST_F(CaptureTest, ThreeInputsGiveTwoChannelsOf24BitWavInNumberedFiles)
{
    ASSERT_TRUE(begin());
    juce::String error;
    // A second begin is refused with a message and leaves the running capture alone: its ten
    // blocks arrive in full below.
    EXPECT_FALSE(recorder->beginAuxiliaryInputCapture(error));
    EXPECT_EQ(error, "An input capture is already active");
    device()->step(10);

    // finish(false) ends the capture and describes the kept file; finish(true) cancels. A void
    // answer means there is no file to use.
    const auto first = capture().finish(false);
    ASSERT_TRUE(first.isObject());
    EXPECT_EQ(first["fileName"].toString(), "input-capture.wav");
    EXPECT_EQ((int) first["channelCount"], 2);
    EXPECT_EQ((double) first["sampleRate"], 48000.0);
    // Ten blocks of 512 are 5,120 samples, about 106.67 ms at 48 kHz.
    EXPECT_DOUBLE_EQ((double) first["durationMs"], 10.0 * 512.0 * 1000.0 / 48000.0);
    EXPECT_EQ(first["mimeType"].toString(), "audio/wav");
    const juce::File file(first["filePath"].toString());
    // The reported size must match the disk, so the file has its final length by the time finish
    // returns.
    EXPECT_EQ((juce::int64) first["sizeBytes"], file.getSize());
    EXPECT_EQ(file.getParentDirectory().getFileName(), "Input Captures");

    juce::WavAudioFormat wav;
    // The reader takes over the released stream, and the true has it deleted even if no reader can
    // be made.
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(file.createInputStream().release(), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->numChannels, 2u);
    EXPECT_EQ(reader->bitsPerSample, 24u);
    EXPECT_EQ(reader->lengthInSamples, 10 * 512);

    // The first file stays, so the next one is numbered; a cancel deletes its own.
    ASSERT_TRUE(begin());
    // No block was stepped for this capture; even so it gives a file and uses up a number.
    EXPECT_EQ(capture().finish(false)["fileName"].toString(), "input-capture(2).wav");
    ASSERT_TRUE(begin());
    device()->step(2);
    // The file exists while the capture runs, so its absence after the cancel proves a deletion.
    EXPECT_TRUE(file.getSiblingFile("input-capture(3).wav").existsAsFile());
    EXPECT_TRUE(capture().finish(true).isVoid());
    EXPECT_FALSE(file.getSiblingFile("input-capture(3).wav").exists());
    EXPECT_TRUE(capture().finish(false).isVoid()) << "nothing runs";
}

TEST_F(CaptureTest, CapturesAndTimelineTakesExcludeEachOther)
{
    ASSERT_TRUE(begin());
    // The refused recording leaves its reason in lastRecordingError, while a refused capture
    // returns it through its argument.
    EXPECT_FALSE(recorder->startRecording(20.0));
    EXPECT_EQ(engine().lastRecordingError, "Finish the active Ilvaro input capture before recording to the timeline");
    // The cancel also lifts the exclusion; without it the recording below could not start.
    capture().finish(true);

    const auto id = engine().createTrack("audio", "Vox", 1000, {}, {}, {}, 2).getProperty("id", {}).toString();
    ASSERT_TRUE((bool) engine().setTrackArm(id, true)["isArmed"]);
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;
    juce::String error;
    EXPECT_FALSE(recorder->beginAuxiliaryInputCapture(error));
    EXPECT_EQ(error, "Stop timeline recording before capturing an Ilvaro sample");
    recorder->stopRecording(true);
}

TEST_F(CaptureTest, ALinkedSharedFolderIsPassedOverAndAPlantedLinkIsNotFollowed)
{
    const auto elsewhere = temp.getChildFile("elsewhere");
    ASSERT_TRUE(elsewhere.createDirectory());
    // The call creates a link at the shared name that points to elsewhere. The capture must then
    // use the folder with the user id.
    ASSERT_TRUE(elsewhere.createSymbolicLink(shared, true));

    // A link planted at the first capture name of the private folder.
    const auto folder = own.getChildFile("Input Captures");
    ASSERT_TRUE(folder.createDirectory());
    const auto victim = temp.getChildFile("victim.txt");
    ASSERT_TRUE(victim.replaceWithText("keep"));
    // The link takes up the first capture name and points to the victim. Writing through it would
    // destroy the text, so the name must count as taken and the file becomes number 2.
    ASSERT_TRUE(victim.createSymbolicLink(folder.getChildFile("input-capture.wav"), true));

    ASSERT_TRUE(begin());
    device()->step(2);
    const auto result = capture().finish(false);
    ASSERT_TRUE(result.isObject());
    const juce::File file(result["filePath"].toString());
    EXPECT_EQ(file.getParentDirectory(), folder);
    EXPECT_EQ(file.getFileName(), "input-capture(2).wav");
    EXPECT_EQ(victim.loadFileAsString(), "keep");
    // Not even a subfolder may have been made behind the linked shared folder.
    EXPECT_TRUE(elsewhere.findChildFiles(juce::File::findFilesAndDirectories, true).isEmpty());

    // lstat looks at the folder's own entry and would not follow a link; the mask leaves the
    // permission bits. 0700 is expected although the test itself made the folder with a plain
    // createDirectory.
    struct stat info {};
    ASSERT_EQ(::lstat(own.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(CaptureTest, APlacedCaptureMovesToWhereTakesGoUnderANameOfItsOwn)
{
    // An empty File stands for a capture that did not start; ASSERT cannot be used in a lambda
    // that returns a value.
    const auto captureOnce = [&] {
        if (! begin())
            return juce::File();
        device()->step(4);
        return juce::File(capture().finish(false)["filePath"].toString());
    };

    // Before a first save takes go to the recordings folder, and so does a
    // placed capture; a file of that name there is never replaced.
    const auto recordings = engine().getTakeFolder();
    ASSERT_EQ(recordings, engine().getEngineBehaviour().getDefaultRecordingFolder());
    const auto earlier = recordings.getChildFile("input-capture.wav");
    // Takes up the name the placed capture would like, so it has to become number 2 and leave this
    // text alone.
    ASSERT_TRUE(earlier.replaceWithText("an earlier capture"));
    const auto first = captureOnce();
    const auto kept = AuxiliaryInputCapture::keepWithTakes(first, recordings);
    EXPECT_EQ(kept, recordings.getChildFile("input-capture(2).wav"));
    EXPECT_TRUE(kept.existsAsFile());
    EXPECT_FALSE(first.exists()) << "moved, not copied";
    EXPECT_EQ(earlier.loadFileAsString(), "an earlier capture");

    // A saved session's takes go to its audio-files.
    TempFolder session;
    // From here on getTakeFolder answers the audio-files folder beside the project file.
    engine().setSessionProjectFile(session.file().getChildFile("Song.tvs"));
    const auto audioFiles = session.file().getChildFile("audio-files");
    EXPECT_EQ(engine().getTakeFolder(), audioFiles);
    // The earlier capture was moved away, so this one is input-capture.wav again, and that name is
    // still free in audio-files.
    EXPECT_EQ(AuxiliaryInputCapture::keepWithTakes(captureOnce(), engine().getTakeFolder()), audioFiles.getChildFile("input-capture.wav"));

    // Files that are not captures stay where they are.
    const auto own = session.file().getChildFile("mine.wav");
    // Outside the capture folder a file is not touched: keepWithTakes answers the path it was
    // given.
    ASSERT_TRUE(own.replaceWithText("x"));
    EXPECT_EQ(AuxiliaryInputCapture::keepWithTakes(own, audioFiles), own);
    // This one has the right folder and a fitting name, so only its being a link can keep it from
    // being moved.
    const auto link = AuxiliaryInputCapture::captureFolder().getChildFile("input-capture(9).wav");
    ASSERT_TRUE(own.createSymbolicLink(link, true));
    EXPECT_EQ(AuxiliaryInputCapture::keepWithTakes(link, audioFiles), link) << "a link is never followed out of the folder";
    EXPECT_TRUE(own.existsAsFile());
    link.deleteFile();
    // These two lie in the default recording folder, not in the temporary session. Left there,
    // they would change the number the next run expects.
    earlier.deleteFile();
    kept.deleteFile();
    engine().setSessionProjectFile({});
}
