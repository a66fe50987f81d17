/*
 * Checks the rules that keep region jobs consistent with an edit that may change while they run. A
 * job works from a snapshot of its region, which is later compared with the live region, and holds
 * a claim that marks the region as processing. Further tests cover the source file stamps, the
 * removal of leftover partial files, the choice of temp folder and the rate of progress messages.
 * The steps are called directly, so a test can put an edit between any two of them.
 */
#include "tests/timeline_jobs/JobFixture.h"

#include "timeline/ProgressThrottle.h"
#include "timeline/RegionAudioIO.h"
#include "timeline/SourceStamp.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tarnvelle::test
{
namespace
{
using Dependency = RegionManager::RegionAudioDependency;

struct RegionJobFramework : public JobFixture
{
    RegionJobFramework()
    {
        trackA = track();
        trackB = track();
        source = writeWav("source", 4.0, 1);
        // The region r1 covers 1.0 to 3.0 s on trackA, and the table of edits below is written
        // against these numbers.
        regionOver(source, trackA, "r1", 1.0, 2.0);
    }

    // The optional is dereferenced unchecked, so r1 must still exist as an audio region.
    RegionManager::RegionAudioSnapshot snapshot() { return *regions.snapshotRegionAudio(clip("r1"), "r1"); }

    juce::String trackA, trackB;
    juce::File source;
};

// A fresh fixture per table row.
struct Fresh : public RegionJobFramework
{
    // googletest leaves TestBody pure virtual. The empty body makes the fixture a type that a test
    // can create as a local object, for which just the constructors and destructors run.
    void TestBody() override {}
};

TEST_F(RegionJobFramework, SnapshotChecksFollowWhatTheResultDependsOn)
{
    // The three numbers are the expected answers for Placement, Slice and SliceAndLoop. Moving r1
    // from 1.0-3.0 s to 1.5-3.5 s keeps its 2 s of audio, so just Placement reports a change.
    // Trimming it to 1.0-2.5 s leaves 1.5 s, which changes all three. A new loop length matters to
    // SliceAndLoop alone.
    struct Case
    {
        const char* what;
        std::function<void(RegionJobFramework&)> edit;
        int placement, slice, sliceAndLoop;
    };
    const int same = RegionManager::regionUnchanged, gone = RegionManager::regionGone, changed = RegionManager::regionChanged;
    const Case cases[] = {
        { "nothing", [](auto&) {}, same, same, same },
        { "moved to another track", [](auto& f) { f.regions.transferRegion("r1", f.trackB, 1.0 * 1920, 3.0 * 1920); },
          changed, same, same },
        { "moved in time", [](auto& f) { f.regions.moveRegion("r1", 1.5 * 1920, 3.5 * 1920, 0); }, changed, same, same },
        { "trimmed", [](auto& f) { f.regions.moveRegion("r1", 1.0 * 1920, 2.5 * 1920, 0); }, changed, changed, changed },
        { "loop length", [](auto& f) { f.regions.setRegionLoop("r1", true, 960, 0, true, true); }, same, same, changed },
        { "deleted", [](auto& f) { f.regions.deleteRegion("r1"); }, gone, gone, gone },
        { "edit replaced", [](auto& f) { f.engine.createNewEdit(); }, gone, gone, gone },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The edits move, trim or delete r1 or replace the whole edit, so one row must not see
        // what another did.
        Fresh f;
        const auto before = f.snapshot();
        c.edit(f);
        EXPECT_EQ(f.regions.checkRegionAudio(before, Dependency::Placement), c.placement);
        EXPECT_EQ(f.regions.checkRegionAudio(before, Dependency::Slice), c.slice);
        EXPECT_EQ(f.regions.checkRegionAudio(before, Dependency::SliceAndLoop), c.sliceAndLoop);
    }
}

TEST_F(RegionJobFramework, SnapshotsExistOnlyForAudioRegions)
{
    const auto s = snapshot();
    EXPECT_EQ(s.trackId, trackA);
    EXPECT_EQ(s.sourceFile, source);
    EXPECT_DOUBLE_EQ(s.start, 1.0);
    EXPECT_DOUBLE_EQ(s.length, 2.0);
    midi(trackA, 5.0, 6.0, "m1");
    // The MIDI region exists, yet the optional comes back empty, so callers have to test it before
    // use.
    EXPECT_FALSE(regions.snapshotRegionAudio(clip("m1"), "m1").has_value());
}

TEST_F(RegionJobFramework, SourceStampsSeeChangesInSampledBytesOnly)
{
    auto empty = temp / "empty.bin";
    empty.create();
    // An empty file has the hash 0, which is why the file with content below must give another
    // value.
    EXPECT_EQ(stampOf(empty).hash, 0u);
    EXPECT_EQ(stampOf(empty).size, 0);

    juce::MemoryBlock bytes(1 << 20, true);
    auto file = temp / "data.bin";
    file.replaceWithData(bytes.getData(), bytes.getSize());
    const auto before = stampOf(file);
    EXPECT_NE(before.hash, 0u);
    EXPECT_FALSE(sourceChangedDuringRead(file, before));

    // Same size and time: a byte in the head is seen, one between samples is not.
    const auto time = file.getLastModificationTime();
    // A ninth of the 1048576 bytes is about 116508, so byte 300000 lies between 2/9 (233016) and
    // 3/9 (349525).
    static_cast<char*>(bytes.getData())[300000] = 1; // between the 1/9 samples
    file.replaceWithData(bytes.getData(), bytes.getSize());
    // Rewriting the file gives it a new modification time. Putting the old one back leaves the
    // content as the one difference.
    file.setLastModificationTime(time);
    EXPECT_FALSE(sourceChangedDuringRead(file, before));
    static_cast<char*>(bytes.getData())[10] = 1;
    file.replaceWithData(bytes.getData(), bytes.getSize());
    file.setLastModificationTime(time);
    EXPECT_TRUE(sourceChangedDuringRead(file, before));

    // Missing before and after is unchanged; appearing or vanishing is a change.
    auto missing = temp / "missing.bin";
    EXPECT_FALSE(sourceChangedDuringRead(missing, stampOrMissing(missing)));
    const auto missingStamp = stampOrMissing(missing);
    missing.create();
    EXPECT_TRUE(sourceChangedDuringRead(missing, missingStamp));
    // The stamp belongs to data.bin. Checking it against a path with no file plays the part of a
    // source that vanished.
    EXPECT_TRUE(sourceChangedDuringRead(temp / "gone.bin", before));
}

TEST_F(RegionJobFramework, StalePartialsAreSweptButYoungOnesAndOtherFilesStay)
{
    auto folder = temp / "jobs";
    folder.createDirectory();
    auto old = folder.getChildFile("a.wav.partial");
    auto young = folder.getChildFile("b.wav.partial");
    auto other = folder.getChildFile("c.wav");
    auto nested = folder.getChildFile("sub/d.wav.partial");
    for (auto f : { old, young, other, nested })
    {
        f.getParentDirectory().createDirectory();
        f.replaceWithText("x");
    }
    // The three files dated back by 60 s differ in one respect each: `old` qualifies, `other`
    // lacks the .partial ending and `nested` lies in a subfolder.
    const auto now = juce::Time::getCurrentTime();
    old.setLastModificationTime(now - juce::RelativeTime::seconds(60));
    other.setLastModificationTime(now - juce::RelativeTime::seconds(60));
    nested.setLastModificationTime(now - juce::RelativeTime::seconds(60));

    // The young file was written just before `now` was taken, so a limit of exactly `now` could
    // count it as stale. Two seconds of margin keep it on the young side.
    RegionManager::sweepStaleJobPartials(folder, now - juce::RelativeTime::seconds(2));
    EXPECT_FALSE(old.exists());
    EXPECT_TRUE(young.exists());
    EXPECT_TRUE(other.exists());
    EXPECT_TRUE(nested.exists());
    // A folder that does not exist must be accepted quietly.
    RegionManager::sweepStaleJobPartials(temp / "no-such-folder", now);
}

TEST_F(RegionJobFramework, ClaimsOfAReplacedEditAreNotReleasedByItsJobs)
{
    RegionManager::RegionProcessRequest old;
    juce::var error;
    ASSERT_TRUE(regions.prepareInvertPhase("r1", 0, old, error, "job"));
    EXPECT_TRUE(regions.isRegionProcessing("r1"));

    // Replacing the edit cancels the running job and drops its claim, so the id "r1" is free for a
    // region of the new edit.
    regions.prepareForEditReplacement();
    engine.createNewEdit();
    EXPECT_TRUE(old.job.isCancelled());
    EXPECT_FALSE(regions.isRegionProcessing("r1"));

    const auto t = track();
    regionOver(writeWav("other", 2.0, 1), t, "r1", 0.0, 1.0);
    RegionManager::RegionProcessRequest fresh;
    ASSERT_TRUE(regions.prepareInvertPhase("r1", 0, fresh, error, "job2"));
    // Both requests name the region "r1", so the claim value is what tells the old job from the
    // new one. With the id alone, the old job's end would free a region that the new job still
    // works on.
    EXPECT_NE(fresh.claim, old.claim);

    // The old job ends: the new claim stays.
    EXPECT_EQ(regions.applyRegionProcess(old, {}).toString(), "error: cancelled");
    EXPECT_TRUE(regions.isRegionProcessing("r1"));
    // This request is never applied, so it is discarded and released by hand, after which the
    // region no longer counts as processing.
    regions.discardRegionProcess(fresh, {});
    regions.releaseProcessedRegion(fresh);
    EXPECT_FALSE(regions.isRegionProcessing("r1"));
}
// The test works in the real temp directory. The names it plants must not exist beforehand,
// because symlink() and mkdir() fail on a name that is taken.
TEST(PrivateTempFolder, AFolderThatIsALinkOrOpenToOthersIsNotUsed)
{
    TempFolder elsewhere;
    const auto temp = juce::File::getSpecialLocation(juce::File::tempDirectory);
    const auto uid = juce::String((int) getuid());

    // Planted as a link: the user's own folder is used instead.
    ASSERT_EQ(symlink(elsewhere.file().getFullPathName().toRawUTF8(),
                      temp.getChildFile("tarnvelle_time_stretch").getFullPathName().toRawUTF8()), 0);
    auto folder = regionaudio::privateTempFolder("tarnvelle_time_stretch");
    EXPECT_EQ(folder, temp.getChildFile("tarnvelle_time_stretch-" + uid));
    struct stat info {};
    // lstat() does not follow links, so the mode checked is that of the entry itself and not of a
    // folder it might point to.
    ASSERT_EQ(lstat(folder.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder others may write to is not used either.
    const auto open = temp.getChildFile("tarnvelle_phase_invert");
    ASSERT_EQ(mkdir(open.getFullPathName().toRawUTF8(), 0777), 0);
    // mkdir() applies the umask, so with 022 the folder would end up as 0755. chmod() sets the
    // 0777 the case needs.
    chmod(open.getFullPathName().toRawUTF8(), 0777);
    EXPECT_EQ(regionaudio::privateTempFolder("tarnvelle_phase_invert"),
              temp.getChildFile("tarnvelle_phase_invert-" + uid));

    // A file planted at a name a job writes is not followed.
    const auto target = elsewhere / "victim.txt";
    target.replaceWithText("keep");
    const auto planted = folder.getChildFile("planted.wav.partial");
    ASSERT_EQ(symlink(target.getFullPathName().toRawUTF8(), planted.getFullPathName().toRawUTF8()), 0);
    // Creation has to fail when the name is taken, even by a link. Opening through the link would
    // overwrite the target's "keep".
    EXPECT_EQ(regionaudio::createExclusive(planted), nullptr);
    EXPECT_EQ(target.loadFileAsString(), "keep");
}

TEST(ProgressThrottle, PushesAtMostEveryHundredMillisecondsBelowOne)
{
    double now = 1000.0;
    ProgressThrottle throttle([&] { return now; });
    struct Step
    {
        double at, fraction;
        bool pushed;
    };
    // The steps share one throttle and must run in order. At 1099.9 only 99.9 ms have passed since
    // the push at 1000, at 1100 the full 100 ms have, so the limit is inclusive. The fraction 1.0
    // goes through at 1101 and 1102 regardless. 1150 is 48 ms after the latest push and is held
    // back, 1202 is 100 ms after it and passes.
    const Step steps[] = { { 1000, 0.1, true }, { 1050, 0.2, false }, { 1099.9, 0.3, false }, { 1100, 0.4, true },
                           { 1101, 1.0, true },  { 1102, 1.0, true },  { 1150, 0.9, false },  { 1202, 0.9, true } };
    for (const auto& step : steps)
    {
        now = step.at;
        EXPECT_EQ(throttle.shouldPush(step.fraction), step.pushed) << step.at;
    }
}
} // namespace
} // namespace tarnvelle::test
