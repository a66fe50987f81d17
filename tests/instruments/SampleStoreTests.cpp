/*
 * Takes a sample store through loading, installing, refusing, failing and shutting down. Each test
 * has its own store on a temporary folder, a fake downloader that copies files from a map keyed by
 * address, and a callback that records each status. The usual path is to serve a file, build a
 * definition from its address, install it, and settle, which runs the message loop until the id
 * reaches a final state. Instruments can also be written straight to the folder and acquired. Test
 * hooks belong to the class rather than to one store, so the fixture clears them at the end.
 */
#include "instruments/SampleInstrumentData.h"
#include "instruments/SampleInstrumentFiles.h"
#include "instruments/SampleInstrumentStore.h"
#include "tests/instruments/SampleContentFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace tarnvelle::test
{
using instruments::ContentStatus;
using instruments::SampleInstrumentStore;

namespace
{
struct StoreTest : public ::testing::Test
{
    TempFolder root;
    SampleInstrumentStore store;
    // Filled by the callback without a lock, so it relies on statuses being delivered on the
    // message thread.
    std::vector<std::pair<juce::String, ContentStatus>> statuses;

    // Zone files served by the fake downloader, by address.
    std::map<juce::String, juce::File> served;
    // Counts attempts, including those that end in a 404. It is atomic because the downloader runs
    // on the store's workers.
    std::atomic<int> downloads { 0 };

    StoreTest()
    {
        store.setContentRoot(root.file());
        store.setStatusCallback([this](const juce::String& id, const ContentStatus& s) { statuses.push_back({ id, s }); });
        store.setDownloader([this](const juce::String& url, const juce::File& destination,
                                   const std::function<void(juce::int64, juce::int64)>& progress)
        {
            ++downloads;
            // The query is cut off, so b.flac?sig=1 finds the file served as b.flac.
            auto it = served.find(url.upToFirstOccurrenceOf("?", false, false));
            // The var that is returned takes over this reference-counted object, so nothing
            // deletes it by hand.
            auto* reply = new juce::DynamicObject();
            if (it == served.end())
            {
                reply->setProperty("success", false);
                reply->setProperty("error", "Download failed with status 404");
                return juce::var(reply);
            }
            // Slow enough for the message thread to see each step.
            progress(it->second.getSize() / 2, it->second.getSize());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            it->second.copyFileTo(destination);
            progress(it->second.getSize(), it->second.getSize());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            reply->setProperty("success", true);
            return juce::var(reply);
        });
    }

    ~StoreTest() override
    {
        // The maps and lists that the callbacks use are declared after the store and so are
        // destroyed before it. The store must therefore be idle before this body ends.
        store.beginShutdown();
        runMessageLoopUntil([this] { return ! store.isBusy(); }, 10000);
        // Left in place, a hook would run in the next test with references to locals that are
        // gone.
        SampleInstrumentStore::setTestHooks({});
    }

    ContentStatus settle(const juce::String& id)
    {
        // Ready, failed and missing end the wait. An unknown id does not, so something must have
        // asked for it first.
        runMessageLoopUntil([&] {
            const auto s = store.getStatus(id).state;
            return s != ContentStatus::checking && s != ContentStatus::downloading && s != ContentStatus::unknown;
        }, 10000);
        runMessageLoopFor(20);
        return store.getStatus(id);
    }

    // Writes the source file and returns the address it is served under. Call it before the
    // install that uses the address, since the worker reads the map without a lock.
    juce::String serve(const juce::String& name, const SampleContent::Fill& fill, int frames = 4800, double rate = 48000.0,
                       int channels = 1)
    {
        const auto url = "https://example.invalid/" + name;
        const auto extension = name.fromLastOccurrenceOf(".", false, false);
        // A name with another extension, or none, still gets WAV data.
        served[url] = SampleContent::writeZone(root.file().getChildFile("served").getChildFile(name), rate, channels, frames, fill,
                                               extension == "flac" || extension == "aiff" || extension == "ogg" ? extension : "wav");
        return url;
    }

    static juce::var definition(const std::vector<std::pair<juce::String, int>>& zones, const juce::String& revision = {})
    {
        juce::Array<juce::var> list;
        for (auto& [url, note] : zones)
        {
            auto* z = new juce::DynamicObject();
            z->setProperty("url", url);
            z->setProperty("note", note);
            list.add(juce::var(z));
        }
        auto* d = new juce::DynamicObject();
        d->setProperty("zones", list);
        // An empty revision is left out altogether, so the store sees a definition without that
        // property.
        if (revision.isNotEmpty())
            d->setProperty("revision", revision);
        return juce::var(d);
    }

    juce::StringArray zoneFiles(const juce::String& id)
    {
        juce::StringArray names;
        // The pattern leaves out the manifest, and sorting makes the result independent of the
        // order in which the disk lists files.
        for (auto& f : root.file().getChildFile(SampleInstrumentStore::safeFolderName(id)).findChildFiles(juce::File::findFiles, false, "zone-*"))
            names.add(f.getFileName());
        names.sort(false);
        return names;
    }
};
} // namespace

TEST_F(StoreTest, FolderNamesAndZoneExtensions)
{
    // Each character that is not kept becomes one underscore, so "!?" gives two. An empty id still
    // gets a folder name, and 100 characters are cut to 96.
    const std::pair<juce::String, juce::String> names[] = {
        { "a/b c", "a_b_c" }, { "", "instrument" }, { "!?", "__" }, { "grand-piano_2", "grand-piano_2" },
        { juce::String::repeatedString("x", 100), juce::String::repeatedString("x", 96) } };
    for (auto& [id, expected] : names)
        EXPECT_EQ(SampleInstrumentStore::safeFolderName(id), expected) << id;

    // The query and fragment are dropped and the case is lowered before the extension is judged. A
    // dot in a folder name does not count, and an extension such as exe falls back to wav.
    const std::pair<const char*, const char*> extensions[] = {
        { "https://h/a/x.FLAC?sig=1", "flac" }, { "https://h/a/x.mp3#t", "mp3" }, { "https://h/a/x", "wav" },
        { "https://h/a.b/", "wav" }, { "https://h/a/x.exe", "wav" }, { "https://h/a/x.aif", "aif" } };
    for (auto& [url, expected] : extensions)
        EXPECT_EQ(instruments::zoneExtension(url), expected) << url;

    EXPECT_EQ(instruments::canonicalSamplerInstrumentId("alto-sax"), "saxophone-alto");
    EXPECT_EQ(instruments::canonicalSamplerInstrumentId("synth-pad"), "string-ensemble");
    // Aliases match by exact case, so this one comes back unchanged.
    EXPECT_EQ(instruments::canonicalSamplerInstrumentId("Alto-Sax"), "Alto-Sax");
}

TEST_F(StoreTest, AcquireQueuesOneLoadAndTellsTheMessageThreadAtOnce)
{
    // Written straight into the store's folder, so that acquire finds an installed instrument and
    // downloads nothing.
    SampleContent::writeZone(root / "piano/zone.wav", 48000.0, 1, 480, SampleContent::constant(0.5f));
    (root / "piano/instrument.json").replaceWithText("{\"zones\":[{\"note\":60,\"file\":\"zone.wav\"}]}");
    std::atomic<int> decodes { 0 };
    std::atomic<bool> decodeMayRun { false };
    // The decode waits until the first news has been looked at: a worker that
    // finished first would make that news "ready".
    SampleInstrumentStore::setTestHooks({ [&] {
                                             ++decodes;
                                             while (! decodeMayRun.load())
                                                 std::this_thread::yield();
                                         },
                                          {} });

    store.acquire("piano");
    // Copied before the message loop has run, so it holds just what acquire reported during the
    // call itself.
    const auto told = statuses;
    // The first load cannot have finished, as its decode is held, so this call has to join it. The
    // decode count of 1 below proves that.
    store.acquire("piano");
    store.acquire("");
    // Released ahead of the assertion: a failed ASSERT leaves the test at once, and the worker
    // would go on spinning on a local that no longer exists.
    decodeMayRun = true;
    ASSERT_EQ(told.size(), 1u) << "told before acquire returns";
    EXPECT_EQ(told[0].second.state, ContentStatus::checking);

    EXPECT_EQ(settle("piano").state, ContentStatus::ready);
    EXPECT_EQ(decodes.load(), 1);
    EXPECT_EQ(store.getStatus("").state, ContentStatus::unknown);

    // From another thread the notification is posted.
    statuses.clear();
    // The thread has been joined but the message loop has not run since, so a posted status cannot
    // have arrived yet.
    std::thread([this] { store.acquire("elsewhere"); }).join();
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(settle("elsewhere").state, ContentStatus::missing);
    EXPECT_FALSE(statuses.empty());
}

TEST_F(StoreTest, TheWorkersCarryTheirNames)
{
    // Each worker names itself once it runs, which may be a moment after the store starts it.
    const auto loaders = [] {
        int count = 0;
        // Linux lists each thread of the process here, with its name in "comm". The kernel keeps
        // 15 characters of a name, and this one has 14, so it can be compared whole.
        for (auto& task : juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false, "*"))
            if (task.getChildFile("comm").loadFileAsString().trim() == "TV Sample Load")
                ++count;
        return count;
    };
    // At least two rather than exactly two, since another store in the process may have loaders of
    // its own.
    EXPECT_TRUE(runMessageLoopUntil([&] { return loaders() >= 2; }, 30000)) << loaders();
}

TEST_F(StoreTest, ShutdownRefusesNewWorkAndEndsIdle)
{
    // Holds one job inside its decode, so that the shutdown comes while work is under way.
    std::atomic<bool> entered { false }, release { false };
    SampleInstrumentStore::setTestHooks({ [&] {
        entered = true;
        while (! release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }, {} });
    SampleContent::writeZone(root / "slow/zone.wav", 48000.0, 1, 480, SampleContent::constant(0.5f));
    (root / "slow/instrument.json").replaceWithText("{\"zones\":[{\"note\":60,\"file\":\"zone.wav\"}]}");
    store.acquire("slow");
    // Without this wait the shutdown could come before the worker has picked up the job, and the
    // busy check below would prove nothing.
    runMessageLoopUntil([&] { return entered.load(); }, 5000);

    store.beginShutdown();
    store.acquire("late");
    // The answer is there without running the loop: after shutdown an acquire is settled as
    // missing on the spot, while an install is refused with a text.
    EXPECT_EQ(store.getStatus("late").state, ContentStatus::missing);
    EXPECT_EQ(store.install("late2", definition({ { serve("a.wav", SampleContent::constant(0.5f)), 60 } })), "Tarnvelle is closing");
    EXPECT_TRUE(store.isBusy());

    release = true;
    EXPECT_TRUE(runMessageLoopUntil([&] { return ! store.isBusy(); }, 30000));
    // Late messages get a chance to arrive, to show that the store stays idle once it has become
    // idle.
    runMessageLoopFor(50);
    EXPECT_FALSE(store.isBusy());
}

TEST_F(StoreTest, InstallWritesZonesAndACrLfManifest)
{
    const auto a = serve("a.wav", SampleContent::constant(0.25f));
    const auto b = serve("b.flac", SampleContent::constant(0.5f));
    ASSERT_EQ(store.install("keys", definition({ { a, 60 }, { b + "?sig=1", 72 } }, "one")), "");
    // The state changes inside install, before the loop runs. That is why settle can follow an
    // install directly without mistaking an earlier ready for the new result.
    EXPECT_EQ(store.getStatus("keys").state, ContentStatus::downloading);
    ASSERT_EQ(settle("keys").state, ContentStatus::ready) << store.getStatus("keys").error;
    EXPECT_EQ(store.getStatus("keys").progress, 1.0);

    // Progress rises, to 0.95 at most, then ready at 1.
    double last = 0;
    int steps = 0;
    for (auto& [id, s] : statuses)
        if (s.state == ContentStatus::downloading)
        {
            EXPECT_GE(s.progress, last);
            EXPECT_LE(s.progress, 0.95 + 1e-9);
            last = s.progress;
            ++steps;
        }
    EXPECT_GT(steps, 1);
    EXPECT_GT(last, 0.0);

    const auto manifest = (root / "keys/instrument.json").loadFileAsString();
    EXPECT_TRUE(manifest.contains("\r\n"));
    // With each CR LF pair taken out, a line feed that remains would be one without its carriage
    // return.
    EXPECT_FALSE(manifest.replace("\r\n", "").containsChar('\n'));
    EXPECT_EQ(zoneFiles("keys").size(), 2);
    // Names start with the note, so after sorting the second file is the one for note 72, which
    // came from the FLAC address.
    EXPECT_TRUE(zoneFiles("keys")[1].endsWith(".flac"));
    // The loudest zone sets one gain for the whole instrument: 1 / 0.5 = 2. The quieter zone alone
    // would have given 1 / 0.25 = 4.
    EXPECT_NEAR(store.get("keys")->normalisationGain, 2.0f, 1e-3);

    // The same revision again sends nothing.
    const int before = downloads.load();
    // The second address now lacks its query, yet nothing is fetched, because the equal revision
    // settles the matter.
    EXPECT_EQ(store.install("keys", definition({ { a, 60 }, { b, 72 } }, "one")), "");
    runMessageLoopFor(50);
    EXPECT_EQ(downloads.load(), before);

    // A new revision fetches only the zone that changed and removes the stale one.
    const auto c = serve("c.wav", SampleContent::constant(0.5f));
    EXPECT_EQ(store.install("keys", definition({ { a, 60 }, { c, 72 } }, "two")), "");
    EXPECT_EQ(settle("keys").state, ContentStatus::ready);
    // Note 60 keeps its address and its file, so the one extra download is c.wav.
    EXPECT_EQ(downloads.load(), before + 1);
    auto files = zoneFiles("keys");
    EXPECT_EQ(files.size(), 2);
    for (auto& f : files)
        EXPECT_FALSE(f.endsWith(".flac"));
    EXPECT_EQ(store.get("keys")->revision, "two");
}

TEST_F(StoreTest, ZonesDecodeFromEveryFormat)
{
    // One cycle takes about 126 frames, near 350 Hz at 44.1 kHz, a pitch that lossy formats carry
    // with little change in level.
    const auto sine = [](int, int i) { return 0.4f * (float) std::sin(i * 0.05); };
    std::vector<std::pair<juce::String, int>> zones;
    int note = 40;
    for (const juce::String format : { "wav", "aiff", "flac", "ogg" })
    {
        const auto name = "tone." + format;
        const auto url = "https://example.invalid/" + name;
        served[url] = SampleContent::writeZone(root.file().getChildFile("served").getChildFile(name), 44100.0, 1, 44100, sine, format);
        // The four written formats take notes 40 to 43, which leaves 44 for the MP3, so a failure
        // message names the format by its note.
        zones.push_back({ url, note++ });
    }

    // The fixture has no MP3 writer, so the lame command line tool encodes a WAV. A machine
    // without it fails this test instead of skipping it.
    const auto wav = SampleContent::writeZone(root / "served/for-mp3.wav", 44100.0, 1, 44100, sine);
    juce::ChildProcess lame;
    ASSERT_TRUE(lame.start(juce::StringArray { "lame", "--quiet", wav.getFullPathName(), (root / "served/tone.mp3").getFullPathName() }));
    lame.waitForProcessToFinish(30000);
    ASSERT_EQ(lame.getExitCode(), 0u);
    served["https://example.invalid/tone.mp3"] = root / "served/tone.mp3";
    zones.push_back({ "https://example.invalid/tone.mp3", note });

    ASSERT_EQ(store.install("formats", definition(zones)), "");
    ASSERT_EQ(settle("formats").state, ContentStatus::ready) << store.getStatus("formats").error;
    const auto data = store.get("formats");
    ASSERT_EQ(data->zones.size(), 5u);
    for (auto& zone : data->zones)
    {
        EXPECT_EQ(zone.sampleRate, 44100.0) << zone.rootNote;
        // The tolerance leaves room for the lossy formats, whose decoded peak differs a little
        // from 0.4.
        EXPECT_NEAR(zone.peak, 0.4f, 0.05f) << zone.rootNote;
        // A lower bound, because an MP3 encoder pads its output and the decoded file may be longer
        // than the source.
        EXPECT_GE(zone.audio.getNumSamples(), 44100) << zone.rootNote;
    }
}

TEST_F(StoreTest, AFailedReinstallKeepsThePlayableData)
{
    const auto a = serve("a.wav", SampleContent::constant(0.5f));
    store.install("organ", definition({ { a, 60 } }, "one"));
    ASSERT_EQ(settle("organ").state, ContentStatus::ready);
    auto data = store.get("organ");

    // This address was not served, so the fake downloader answers with its 404 text, which the
    // store puts behind its own prefix.
    store.install("organ", definition({ { "https://example.invalid/missing.wav", 60 } }, "two"));
    const auto status = settle("organ");
    EXPECT_EQ(status.state, ContentStatus::failed);
    EXPECT_EQ(status.error, "The download failed: Download failed with status 404");
    // Compares the pointers, so the old data must be the very same object and not a reload with
    // equal content.
    EXPECT_EQ(store.get("organ"), data);
}

TEST_F(StoreTest, InstallRefusesBadDefinitions)
{
    juce::Array<juce::var> many;
    // 129 zones are refused with the same text as an empty list.
    for (int i = 0; i < 129; ++i)
        many.add(definition({ { "https://h/x.wav", 60 } })["zones"][0]);
    auto* tooMany = new juce::DynamicObject();
    tooMany->setProperty("zones", many);

    // Each entry breaks one rule: there must be zones but not too many, the address must be https,
    // and the note must lie in 0 to 127.
    const std::pair<juce::var, const char*> cases[] = {
        { definition({}), "The instrument has no samples to download" },
        { juce::var(tooMany), "The instrument has no samples to download" },
        { definition({ { "http://h/x.wav", 60 } }), "The instrument's sample address is not usable" },
        { definition({ { "https://h/x.wav", 128 } }), "The instrument's sample note is out of range" },
        { definition({ { "https://h/x.wav", -1 } }), "The instrument's sample note is out of range" } };
    for (auto& [d, text] : cases)
        EXPECT_EQ(store.install("bad", d), text);
    EXPECT_EQ(store.install("", definition({ { "https://h/x.wav", 60 } })), "No instrument id");
    // A refusal is told through the return value alone and leaves no failed state behind on the
    // id.
    EXPECT_EQ(store.getStatus("bad").state, ContentStatus::unknown);
}

TEST_F(StoreTest, LoadingClampsNotesChannelsAndLength)
{
    // Ninety seconds, or 720,000 frames, in six channels. The second channel is louder than the
    // rest so that the gain shows whether it was measured.
    SampleContent::writeZone(root / "big/six.wav", 8000.0, 6, 8000 * 90, [](int ch, int) { return ch == 1 ? 0.5f : 0.1f; });
    (root / "big/instrument.json").replaceWithText("{\"zones\":[{\"note\":200,\"file\":\"six.wav\"}]}");
    store.acquire("big");
    ASSERT_EQ(settle("big").state, ContentStatus::ready);
    // The pointer from get is gone after this line, so the reference relies on the store still
    // holding the data.
    const auto& zone = store.get("big")->zones[0];
    EXPECT_EQ(zone.rootNote, 127);
    EXPECT_EQ(zone.audio.getNumChannels(), 2);
    // Cut to 60 seconds: 8000 * 60 = 480,000 frames.
    EXPECT_EQ(zone.audio.getNumSamples(), 8000 * 60);
    // 1 / 0.5 = 2 comes from the second channel. The first one alone would have given 1 / 0.1 =
    // 10.
    EXPECT_NEAR(store.get("big")->normalisationGain, 2.0f, 1e-3);
}

TEST_F(StoreTest, BrokenFoldersLoadAsIncomplete)
{
    // A valid zone outside the broken folders. The manifest that points to it with "../" therefore
    // fails because of its path, not because the file is absent.
    SampleContent::writeZone(root / "z/zone.wav", 48000.0, 1, 480, SampleContent::constant(0.5f));
    const std::pair<const char*, const char*> manifests[] = {
        { "not json", "The downloaded instrument is incomplete" },
        { "{\"zones\":[]}", "The downloaded instrument is incomplete" },
        { "{\"zones\":[{\"note\":60,\"file\":\"../z/zone.wav\"}]}", "The downloaded instrument is incomplete" },
        { "{\"zones\":[{\"note\":60,\"file\":\"a\\\\b.wav\"}]}", "The downloaded instrument is incomplete" },
        { "{\"zones\":[{\"note\":60,\"file\":\"absent.wav\"}]}", "The downloaded instrument is incomplete" } };

    int i = 0;
    for (auto& [text, error] : manifests)
    {
        // Each manifest gets an id of its own, so no case can be answered by the state of the one
        // before.
        const auto id = "broken" + juce::String(i++);
        (root.file().getChildFile(id).getChildFile("instrument.json")).create();
        root.file().getChildFile(id).getChildFile("instrument.json").replaceWithText(text);
        store.acquire(id);
        const auto status = settle(id);
        EXPECT_EQ(status.state, ContentStatus::failed) << text;
        EXPECT_EQ(status.error, error) << text;
    }
    store.acquire("nothing-here");
    // No folder at all is missing, whereas a folder with an unusable manifest is failed.
    EXPECT_EQ(settle("nothing-here").state, ContentStatus::missing);
}

TEST_F(StoreTest, ADamagedHeaderFailsAndALaterInstallRuns)
{
    // A WAV whose header claims 1e9 samples per second.
    const auto url = serve("huge-rate.wav", SampleContent::constant(0.5f));
    juce::MemoryBlock bytes;
    served[url].loadFileAsData(bytes);
    auto* header = static_cast<uint8_t*>(bytes.getData());
    const char tag[] = "fmt ";
    // The array also holds a terminating zero, so the search is given just the four letters.
    const auto* found = std::search(header, header + bytes.getSize(), tag, tag + 4);
    ASSERT_NE(found, header + bytes.getSize());
    const auto fmt = found - header;
    const uint32_t rate = 1000000000u;
    // In a WAV the sample rate lies 12 bytes past the start of the "fmt " tag, after the tag, the
    // chunk size, the format and the channel count. It is stored low byte first, so 1,000,000,000
    // (0x3B9ACA00) is written as 00 CA 9A 3B.
    for (int k = 0; k < 4; ++k)
        header[fmt + 12 + k] = (uint8_t) (rate >> (8 * k));
    served[url].replaceWithData(bytes.getData(), bytes.getSize());

    store.install("rate", definition({ { url, 60 } }));
    auto status = settle("rate");
    EXPECT_EQ(status.state, ContentStatus::failed);
    // The name starts with the note and the zone's index. The part after that is not fixed here,
    // so the check covers the two ends.
    EXPECT_TRUE(status.error.startsWith("This sample could not be read (zone-60-0-")) << status.error;
    EXPECT_TRUE(status.error.endsWith(".wav)")) << status.error;
    EXPECT_TRUE(zoneFiles("rate").isEmpty()) << "the unreadable zone is deleted";

    // A job that throws ends failed, never stuck.
    SampleInstrumentStore::setTestHooks({ [] { throw std::runtime_error("decoder blew up"); }, {} });
    store.install("rate", definition({ { serve("ok.wav", SampleContent::constant(0.5f)), 60 } }));
    status = settle("rate");
    EXPECT_EQ(status.state, ContentStatus::failed);
    EXPECT_TRUE(status.error.startsWith("This sample could not be read (zone-60-0-"));

    SampleInstrumentStore::setTestHooks({});
    // The same id is used for the third time, which shows that neither failure blocks a later
    // install.
    EXPECT_EQ(store.install("rate", definition({ { serve("ok2.wav", SampleContent::constant(0.5f)), 60 } })), "");
    EXPECT_EQ(settle("rate").state, ContentStatus::ready);
}

// Two installs started at once on a content root not made yet both make
// their folders: the one whose parent the other made first does not fail.
TEST_F(StoreTest, InstallsStartedTogetherOnAFreshContentRootBothFinish)
{
    const auto a = serve("a.wav", SampleContent::constant(0.25f));
    // Whether the two workers collide is a matter of timing, so the attempt is repeated, each time
    // on a root whose three folder levels do not exist.
    for (int round = 0; round < 40; ++round)
    {
        store.setContentRoot(root / ("fresh-" + juce::String(round) + "/Content/Instruments"));
        // New ids each round, so that a ready state from an earlier round cannot pass for this
        // one.
        const auto piano = "piano-" + juce::String(round), organ = "organ-" + juce::String(round);
        ASSERT_EQ(store.install(piano, definition({ { a, 60 } })), "");
        // Started before either is waited for, so that both workers can be making the same parent
        // folders.
        ASSERT_EQ(store.install(organ, definition({ { a, 48 } })), "");
        for (const auto& id : { piano, organ })
            ASSERT_EQ(settle(id).state, ContentStatus::ready) << "round " << round << ", " << id << ": " << store.getStatus(id).error;
    }
}
} // namespace tarnvelle::test
