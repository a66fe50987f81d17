// The main window's composition: start-up sweeps, deduplicated state pushes
// held during hydration, the heartbeat's engine holds, and the window shown
// with its page on the virtual display.
#include "tests/window/WindowFixture.h"

#include "engine/EngineManager.h"
#include "plugins/inserts/PluginEditorWindow.h"
#include "plugins/scan/PluginFaultRecorder.h"
#include "recording/RecordingManager.h"
#include "render/TempRender.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <functional>
#include <vector>

using tarnvelle::test::TempFolder;

namespace
{
// The time is set after the write, because writing the file would stamp it with the current time
// again.
juce::File writeAged(const TempFolder& folder, const juce::String& name, double ageSeconds)
{
    auto file = folder.write(name, "x");
    file.setLastModificationTime(juce::Time::getCurrentTime() - juce::RelativeTime::seconds(ageSeconds));
    return file;
}
} // namespace

TEST(StartupSweeps, OnlyOldRequestFilesWithExactlyThirtyTwoHexDigitsGo)
{
    TempFolder folder;
    // Sixteen lower-case, six upper-case and ten more decimal digits make 32, so both letter cases
    // are covered by the one name that must go.
    const juce::String hex32 = "0123456789abcdefABCDEF0123456789";
    struct Case { juce::String name; double age; bool deleted; };
    const Case cases[] = {
        { "request-" + hex32 + ".json", 120, true },
        { "request-" + hex32.replaceCharacter('0', 'f') + ".json", 30, false },     // too recent
        { "request-" + hex32.substring(1) + ".json", 120, false },                  // 31 digits
        { "request-" + hex32 + "0.json", 120, false },                              // 33 digits
        { "request-" + hex32.replaceCharacter('a', 'g') + ".json", 120, false },    // not hexadecimal
        { "request-" + hex32 + ".jsonx", 120, false },
    };
    for (const auto& c : cases)
        writeAged(folder, c.name, c.age);
    // Name and age both qualify here, so the file survives just because the sweep does not go down
    // into subfolders.
    const auto sub = writeAged(folder, "sub/request-" + hex32 + ".json", 120);
    // Upper-casing keeps the name a valid match but distinct from the file above on a
    // case-sensitive file system.
    const auto sameNamedFolder = folder.file().getChildFile("request-" + hex32.toUpperCase() + ".json");
    sameNamedFolder.createDirectory();
    // The folder is aged past the cut-off as well, so being a folder is the one thing that can
    // spare it.
    sameNamedFolder.setLastModificationTime(juce::Time::getCurrentTime() - juce::RelativeTime::seconds(120));

    // The cut-off lies 60 seconds back: files aged 120 seconds are old enough, the one aged 30 is
    // not. The result counts the deleted files.
    EXPECT_EQ(MainWindow::sweepBridgeRequestFiles(folder.file(), juce::Time::getCurrentTime() - juce::RelativeTime::seconds(60)), 1);
    for (const auto& c : cases)
        EXPECT_EQ(folder.file().getChildFile(c.name).exists(), ! c.deleted) << c.name;
    EXPECT_TRUE(sub.existsAsFile());
    EXPECT_TRUE(sameNamedFolder.isDirectory());
    // A folder that does not exist counts as nothing to sweep and is no error.
    EXPECT_EQ(MainWindow::sweepBridgeRequestFiles(folder.file().getChildFile("missing"), juce::Time::getCurrentTime()), 0);
}

TEST(StartupSweeps, OldOwnRendersGoAndEverythingElseStays)
{
    TempFolder renders, temp;
    // One hour in milliseconds. The files aged 7200 seconds fall before the cut-off, the one aged
    // 60 seconds after it.
    const auto cutOff = juce::Time::currentTimeMillis() - 3600000;
    const auto oldMix = writeAged(renders, "tarnvelle_bounce_mix_12.wav", 7200);
    const auto oldRegion = writeAged(renders, "tarnvelle_bounce_region_3_4.wav", 7200);
    const auto newMix = writeAged(renders, "tarnvelle_bounce_mix_13.wav", 60);
    const auto foreign = writeAged(renders, "someone_else.wav", 7200);
    // A region render needs two numbers in its name, so this one with a single number is not
    // recognised as our own.
    const auto badRegion = writeAged(renders, "tarnvelle_bounce_region_3.wav", 7200);
    // The link has a matching name and points at an old file, so neither name nor age would
    // protect it. The sweep has to leave links alone.
    const auto link = renders.file().getChildFile("tarnvelle_bounce_mix_99.wav");
    foreign.createSymbolicLink(link, true);

    // The second folder uses another pattern, the prefix followed by digits alone. The next two
    // names break it with no digits and with a letter between them.
    const auto oldBounce = writeAged(temp, "tarnvelle_bounce_42.wav", 7200);
    const auto noDigits = writeAged(temp, "tarnvelle_bounce_.wav", 7200);
    const auto letter = writeAged(temp, "tarnvelle_bounce_4a2.wav", 7200);

    // The three are the old mix, the old region and the old bounce.
    EXPECT_EQ(MainWindow::sweepOwnRenderFiles(renders.file(), temp.file(), cutOff), 3);
    EXPECT_FALSE(oldMix.exists());
    EXPECT_FALSE(oldRegion.exists());
    EXPECT_FALSE(oldBounce.exists());
    for (const auto& kept : { newMix, foreign, badRegion, noDigits, letter })
        EXPECT_TRUE(kept.existsAsFile()) << kept.getFileName();
    EXPECT_TRUE(link.isSymbolicLink());
}

//==============================================================================
TEST_F(WindowFixture, StartsInvisibleBorderlessAndNeverSmallerThan960x600)
{
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->isUsingNativeTitleBar());
    EXPECT_EQ(window->getTitleBarHeight(), 0);
    EXPECT_EQ(window->getWindowMode(), 0);
    auto* constrainer = window->getConstrainer();
    ASSERT_NE(constrainer, nullptr);
    EXPECT_EQ(constrainer->getMinimumWidth(), 960);
    EXPECT_EQ(constrainer->getMinimumHeight(), 600);
    // Going through the constrainer is what raises the size: 300 x 200 is requested and at least
    // 960 x 600 must come out.
    window->setBoundsConstrained({ 0, 0, 300, 200 });
    EXPECT_GE(window->getWidth(), 960);
    EXPECT_GE(window->getHeight(), 600);
    // The constructor installs the plug-in fault recorder before anything can load a plug-in.
    EXPECT_TRUE(tarnvelle::pluginfault::isInstalled());
}

TEST_F(WindowFixture, IdenticalTrackListsArePushedOnceAndNoneDuringHydration)
{
    ASSERT_TRUE(window->createInitialEdit());
    window->pushTrackListIfChanged();
    window->pushTrackListIfChanged();
    EXPECT_EQ(pushesOf("trackList"), 1);

    window->setHydrationInProgress(true);
    // The new track makes the list really different, so the hydration flag alone can be what holds
    // the push back.
    window->getEngineManager().createTrack("audio", "Vocals", -1, {}, {}, {}, 2);
    window->pushTrackListIfChanged();
    window->pushMarkerListIfChanged();
    window->pushInsertListIfChanged();
    EXPECT_EQ(pushesOf("trackList"), 1);
    EXPECT_EQ(pushesOf("markerList"), 0);

    // The end of a hydration clears the texts: each list goes exactly once.
    window->setHydrationInProgress(false);
    window->clearListPushTexts();
    // This push carries the track made during hydration. The second call finds the text it has
    // just sent and stays silent.
    window->pushTrackListIfChanged();
    window->pushTrackListIfChanged();
    window->pushMarkerListIfChanged();
    EXPECT_EQ(pushesOf("trackList"), 2);
    EXPECT_EQ(pushesOf("markerList"), 1);

    // Cleared again with nothing changed: the same list goes once more.
    window->clearListPushTexts();
    // Clearing forgets what was sent, so even an unchanged list goes out again, which lifts the
    // count from 2 to 3.
    window->pushTrackListIfChanged();
    window->pushTrackListIfChanged();
    EXPECT_EQ(pushesOf("trackList"), 3);
}

TEST_F(WindowFixture, TheTrackListPushCarriesTheFrameworksTextOfEveryTrackFieldAfterEachChange)
{
    ASSERT_TRUE(window->createInitialEdit());
    auto& engine = window->getEngineManager();
    // Builds a routing object such as {type: bus, targetId: ...}. The returned var takes a counted
    // reference to the raw object and so owns it.
    const auto route = [](const juce::String& type, const juce::String& key, const juce::String& value) {
        auto* o = new juce::DynamicObject();
        o->setProperty("type", type);
        o->setProperty(key, value);
        return juce::var(o);
    };
    // The quotes here, and the accented letter, backslash and tab in the next name, all need care
    // when the push text is written as JSON.
    const auto bus = engine.createBusTrack("Bus \"A\"", {}, 2)["id"].toString();
    const auto vocals = engine.createTrack("audio", juce::String::fromUTF8("Vocals \xc3\xa9\\ \t"), -1, {}, "ff8800", "musical", 2)["id"].toString();
    const auto keys = engine.createTrack("midi", "Keys", -1, {}, {}, {}, 1)["id"].toString();
    engine.setTrackMute(vocals, true);
    engine.setTrackSolo(keys, true);
    engine.setTrackSoloSafe(bus, true);
    engine.setTrackGain(vocals, -4.25);
    engine.setTrackPan(vocals, 0.3, 1);
    const auto mono = engine.createTrack("audio", "Mono", -1, {}, {}, {}, 1)["id"].toString();
    engine.setTrackPan(mono, -0.37, 0);
    engine.setTrackPanLink(vocals, true, true);
    engine.setTrackAutomationMode(keys, "latch");
    engine.setTrackOutputRouting(vocals, route("bus", "targetId", bus));
    engine.setTrackInputRouting(keys, route("midi", "sourceId", "Keys In"));
    engine.setTrackArm(keys, true);
    engine.setTrackInputMonitor(vocals, true);
    // The fields the commands above do not reach, set as the engine keeps them.
    auto* keysTrack = engine.findTrackById(keys);
    // The value holds a character outside the basic plane, nested empty containers and a number
    // too big for 32 bits. The null undo manager keeps the change out of the undo history.
    keysTrack->state.setProperty(tarnvelle::props::tarnvelleRealTimeProperties,
                                 juce::String::fromUTF8("{\"mode\":\"\xf0\x9f\x8e\xb9\",\"depth\":[0.125,{},[]],\"big\":12345678901234}"), nullptr);
    keysTrack->state.setProperty(tarnvelle::props::tvAutomationTrim, true, nullptr);
    // The map is keyed by the track's native key, not by the id the page uses.
    engine.inputInUse[EngineManager::nativeKeyOf(*keysTrack)] = "Keys In";
    const auto lane = [](const juce::String& trackId, double value) {
        auto* point = new juce::DynamicObject();
        point->setProperty("ticks", 960);
        point->setProperty("value", value);
        auto* target = new juce::DynamicObject();
        target->setProperty("type", "TRACK");
        target->setProperty("parameterId", "volume");
        auto* o = new juce::DynamicObject();
        o->setProperty("id", "lane-" + trackId);
        o->setProperty("trackId", trackId);
        o->setProperty("target", juce::var(target));
        o->setProperty("points", juce::Array<juce::var> { juce::var(point) });
        return juce::var(o);
    };
    engine.setAutomationLane(lane(keys, -6.5));
    // The comparison further down proves little for a field that is unset everywhere, so each
    // listed field must first have a real value on at least one track.
    const auto allTracks = engine.getAllTracks();
    for (const auto& name : { "id", "name", "type", "isBus", "timeBase", "isMuted", "isSoloed", "isSoloSafe", "isArmed",
                              "inputMonitor", "automationMode", "automationTrim", "color", "faderGain", "pan",
                              "channelCount", "channelPans", "panLink", "realTimeProperties", "panInverse",
                              "inputRouting", "inputUsing", "outputRouting", "outputDestinationTrackId", "automationLanes" })
    {
        bool set = false;
        // Void, false and an empty array count as unset. One track with a real value is enough.
        for (const auto& track : *allTracks.getArray())
            set = set || (track.hasProperty(name) && ! track[name].isVoid() && track[name] != juce::var(false)
                          && ! (track[name].isArray() && track[name].size() == 0));
        EXPECT_TRUE(set) << name << " is set on no track";
    }

    // The envelope carries a resource path and not the list itself, so the text is fetched from
    // the stored snapshot. The last script is read, so this must run right after a track list
    // push. A missing snapshot gives an empty text, which fails the comparison.
    const auto pushedText = [&] {
        const auto envelope = tarnvelle::bridge::PushChannel::envelopeOfScript(scripts[scripts.size() - 1]);
        const auto path = juce::JSON::parse(envelope)["data"]["resourcePath"].toString();
        return window->findBridgeSnapshot(path).value_or("");
    };
    // The first step changes nothing and covers the initial push. Each later one alters the list,
    // so step i must bring the push count to i + 1. The keys track is never deleted, which keeps
    // the pointer to it usable.
    const auto steps = std::vector<std::function<void()>> {
        [] {},
        [&] { engine.setTrackName(keys, "Keys 2"); },
        // Changes that live outside the tracks' own state.
        [&] { engine.setAutomationLane(lane(keys, 0.1)); },
        [&] { engine.setTrackArm(keys, false); },
        [&] { engine.inputInUse[EngineManager::nativeKeyOf(*keysTrack)] = "Other In"; },
        [&] { engine.setTrackGain(bus, 3.0); },
        [&] { engine.deleteTrack(vocals); },
        [&] { engine.createTrack("audio", "Late", 0, {}, {}, {}, 2); },
    };
    for (size_t i = 0; i < steps.size(); ++i)
    {
        steps[i]();
        window->pushTrackListIfChanged();
        // Stops here if a push is missing, because the text read next would belong to an earlier
        // step.
        ASSERT_EQ(pushesOf("trackList"), (int) i + 1);
        EXPECT_EQ(pushedText(), juce::JSON::toString(engine.getAllTracks())) << "step " << i;
    }
}

TEST_F(WindowFixture, RegionJobProgressClampsOmitsAndIgnoresEmptyIds)
{
    // A fraction above 1 is cut to 1.0, a negative one is left out of the data, and an empty job
    // id sends no push at all, hence two pushes for three calls.
    window->pushRegionJobProgress("job1", "running", 1.5);
    window->pushRegionJobProgress("job2", "queued", -1.0);
    window->pushRegionJobProgress("", "running", 0.5);
    ASSERT_EQ(pushesOf("regionJobProgress"), 2);
    const auto first = juce::JSON::parse(tarnvelle::bridge::PushChannel::envelopeOfScript(scripts[0]));
    const auto second = juce::JSON::parse(tarnvelle::bridge::PushChannel::envelopeOfScript(scripts[1]));
    EXPECT_EQ((double) first["data"]["fraction"], 1.0);
    EXPECT_FALSE(second["data"].hasProperty("fraction"));
}

TEST_F(WindowFixture, AnIdleBulkEditIsReleasedOnTheFirstTickAfterTenSeconds)
{
    ASSERT_TRUE(window->createInitialEdit());
    auto& engine = window->getEngineManager();
    juce::int64 now = 100000;
    // The window reads its time from this function, so the test moves the clock by changing a
    // variable and never has to wait.
    window->wallNowMs = [&now] { return now; };

    // The hold is placed by hand, as if a bulk edit had begun, and its last activity is set to the
    // present moment.
    engine.bulkEditHold = std::make_unique<audioengine::TransportControl::ReallocationInhibitor>(engine.getEdit()->getTransport());
    engine.lastBulkEditActivityMs = now;
    // Exactly 10000 ms of idling still keeps the hold. The extra millisecond below makes it 10001
    // and lets the next tick release it.
    now += 10000;
    window->timerCallback();
    EXPECT_NE(engine.bulkEditHold, nullptr);
    now += 1;
    window->timerCallback();
    EXPECT_EQ(engine.bulkEditHold, nullptr);

    // Playback releases it at once, however recent the last bulk activity.
    engine.bulkEditHold = std::make_unique<audioengine::TransportControl::ReallocationInhibitor>(engine.getEdit()->getTransport());
    // No idle time has passed, so a release can come from playback alone.
    engine.lastBulkEditActivityMs = now;
    if (! engine.play())
        GTEST_SKIP() << "the transport cannot play here";
    window->timerCallback();
    EXPECT_EQ(engine.bulkEditHold, nullptr);
}

TEST_F(WindowFixture, EngineNoticesAndMidiInputWarningsReachThePage)
{
    auto& engine = window->getEngineManager();
    // Three separate sources, the engine, the audio input health and the MIDI inputs, must all end
    // up as the same recordingWarning event.
    engine.onNotice("AUDIO_DROPOUTS", "Dropouts", "The device dropped audio.");
    engine.getAudioInputHealth().noticeCallback({ "NO_INPUT_SIGNAL", "No input", "Nothing arrives." });
    engine.onMidiInputWarning("12", "MIDI_INPUT_BUSY", "In use.");
    // The check has to stop the test on failure, since the third script is read by its index.
    ASSERT_EQ(pushesOf("recordingWarning"), 3);
    const auto last = juce::JSON::parse(tarnvelle::bridge::PushChannel::envelopeOfScript(scripts[2]));
    EXPECT_EQ((int) last["data"]["trackId"], 12);
    // The MIDI warning is given no title, so the field is absent instead of empty.
    EXPECT_FALSE(last["data"].hasProperty("title"));
}

TEST_F(WindowFixture, ASampleContentStatusReachesTheOpenPluginWindowsPages)
{
    ASSERT_TRUE(window->createInitialEdit());
    const auto track = window->dispatchCommand("tracks.create", juce::JSON::parse(R"({"name": "Keys"})"), {});
    ASSERT_TRUE(track.isObject()) << juce::JSON::toString(track);
    const auto created = window->dispatchCommand(
        "inserts.create", juce::JSON::parse(R"({"pluginType": "EQ", "trackId": ")" + track["id"].toString() + "\"}"), {});
    const auto insertId = created["insertId"].toString();
    auto& inserts = window->getInsertManager();
    // The insert may not be known as soon as the command answers, so the message loop runs until
    // the manager can find it. The editor is opened after that.
    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return inserts.getInsertById(insertId).isObject(); }))
        << juce::JSON::toString(created);
    ASSERT_TRUE((bool) window->dispatchCommand("inserts.openEditor", juce::JSON::parse(R"({"insertId": ")" + insertId + "\"}"), {})["opened"]);
    auto* editor = inserts.getEditorWindow(insertId);
    ASSERT_NE(editor, nullptr);
    juce::StringArray windowScripts;
    // From here on the editor page's scripts are collected apart from those of the main window.
    editor->pushScriptSink = [&windowScripts](const juce::String& script) { windowScripts.add(script); };

    // A content marked as needing a connection: its status goes to the window's page.
    window->dispatchCommand("instruments.setContentNeedsConnection", juce::JSON::parse(R"({"id": "alto-sax", "needsConnection": true})"), {});
    // Setting the mark and taking it back each send a status, so two are expected.
    window->dispatchCommand("instruments.setContentNeedsConnection", juce::JSON::parse(R"({"id": "alto-sax", "needsConnection": false})"), {});
    juce::StringArray relayed;
    for (const auto& script : windowScripts)
    {
        // The editor's page gets other pushes too, so just the sample content statuses are picked
        // out.
        const auto envelope = juce::JSON::parse(tarnvelle::bridge::PushChannel::envelopeOfScript(script));
        if (envelope["event"] == "sampleContentStatus")
            relayed.add(envelope["data"]["id"].toString());
    }
    // The commands name alto-sax, while the pushed status carries the id saxophone-alto, once for
    // each of the two commands.
    EXPECT_EQ(relayed.joinIntoString(", "), "saxophone-alto, saxophone-alto") << windowScripts.joinIntoString("\n");
}

TEST_F(WindowFixture, AppFrontendReadySetsTheFlagTheBootWaitsFor)
{
    EXPECT_FALSE(window->frontendReady.load());
    EXPECT_EQ(window->dispatchCommand("app.frontendReady", {}, {}), juce::var(true));
    EXPECT_TRUE(window->frontendReady.load());
    // An unknown app command answers with a text, which tells it apart from the plain true above.
    EXPECT_TRUE(window->dispatchCommand("app.noSuchThing", {}, {}).isString());
}

//==============================================================================
// The window shown with the embedded page, photographed from the virtual display.
TEST_F(WindowFixture, TheShownWindowWithItsPageIsPhotographed)
{
    // Replaces the capturing sink, so pushes now run in the real page and are no longer collected.
    // The safe pointer turns null when the window is deleted, and later scripts are dropped.
    window->setPushScriptSink([safe = juce::Component::SafePointer<MainWindow>(window.get())](const juce::String& script) {
        if (safe != nullptr)
            safe->getMainWebView().evaluateJavascript(script);
    });
    window->loadFrontend();
    window->setVisible(true);
    auto& view = window->getMainWebView();
    // The page is asked again and again until its status text reads Connected. The element test
    // comes first because the script may run before the element exists.
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] {
        auto v = tarnvelle::test::evaluateAndWait(view, "document.getElementById('status') && document.getElementById('status').textContent==='Connected.'", 2000);
        return v.has_value() && static_cast<bool>(*v);
    }, 30000));
    tarnvelle::test::pumpUntil([] { return false; }, 1000); // let the page paint

    const juce::File folder(TARNVELLE_SCREENSHOT_DIR);
    folder.createDirectory();
    const auto png = folder.getChildFile("main-window.png");

    // Tests share the display: raise the window and photograph it until the page shows (or give up).
    auto distinctColours = [&] {
        // Removes the picture of the previous attempt, so a failed grab cannot be counted with old
        // pixels.
        png.deleteFile();
        window->toFront(true);
        tarnvelle::test::pumpUntil([] { return false; }, 300);
        const auto bounds = window->getScreenBounds();
        juce::ChildProcess grab;
        // The import tool photographs the root window cropped to the window's bounds, written as
        // width x height + x + y. If it cannot start, zero colours are reported and the attempt
        // counts as blank.
        if (! grab.start(juce::StringArray { "import", "-window", "root", "-crop",
                                             juce::String(bounds.getWidth()) + "x" + juce::String(bounds.getHeight()) + "+"
                                                 + juce::String(bounds.getX()) + "+" + juce::String(bounds.getY()),
                                             png.getFullPathName() }))
            return (size_t) 0;
        grab.waitForProcessToFinish(30000);
        // A missing or unreadable picture gives an invalid image, and the loops below then add no
        // colours.
        const auto image = juce::ImageFileFormat::loadFrom(png);
        std::set<juce::uint32> colours;
        // Every third pixel in both directions is enough to tell a drawn page from a blank one, at
        // a ninth of the reads.
        for (int y = 0; image.isValid() && y < image.getHeight(); y += 3)
            for (int x = 0; x < image.getWidth(); x += 3)
                colours.insert(image.getPixelAt(x, y).getARGB());
        return colours.size();
    };
    size_t colours = 0;
    // More than three distinct colours count as a drawn page. Up to ten attempts are made, as
    // another test's window may cover this one.
    for (int attempt = 0; attempt < 10 && colours <= 3; ++attempt)
        colours = distinctColours();
    ASSERT_TRUE(png.existsAsFile());
    EXPECT_GT(colours, 3u) << "the screenshot is blank";
}

TEST_F(WindowFixture, PastTheEndOfARangeWhoseLoopIsOffTheTimerSignalsOnceAndPlaybackGoesOn)
{
    ASSERT_TRUE(window->createInitialEdit());
    auto& engine = window->getEngineManager();
    engine.setLoopRange(960.0, 3840.0);
    // The range from 960 to 3840 ticks stays set while its looping is off, and the start at 4000
    // is already past its end.
    engine.setLoopEnabled(false);
    engine.seekToTicks(4000.0); // the position only moves with a running device, so start past the end
    if (! engine.play())
        GTEST_SKIP() << "the transport cannot play here";
    auto* edit = engine.getEdit();
    ASSERT_TRUE(edit->getTransport().isPlaying());

    // The second tick finds the position still past the end and must not signal again.
    window->timerCallback();
    window->timerCallback();
    EXPECT_EQ(pushesOf("selectionEnd"), 1);
    const auto selectionEnd = juce::JSON::parse(tarnvelle::bridge::PushChannel::envelopeOfScript(
        *std::find_if(scripts.begin(), scripts.end(), [](const juce::String& s) { return s.contains("selectionEnd"); })));
    EXPECT_FALSE((bool) selectionEnd["data"]["willLoop"]);
    EXPECT_FALSE((bool) selectionEnd["data"]["wasRecording"]);
    // A range kept with its looping off changes neither play nor position.
    EXPECT_TRUE(edit->getTransport().isPlaying());
    // One tick of slack allows for rounding when ticks are turned into time and back.
    EXPECT_GE(engine.timeToTicks(edit->getTransport().getPosition()), 4000.0 - 1.0);
}

TEST_F(WindowFixture, TheTimerShowsEveryPlayedNoteAndKeepsAllOfThemForALaterTakeOnlyWhileListening)
{
    ASSERT_TRUE(window->createInitialEdit());
    auto& engine = window->getEngineManager();
    auto& recorder = window->getRecordingManager();
    engine.midiThruTrackId = "17"; // a thru track listens without an armed track
    // Puts an event straight into the ring the timer drains, as if it came from hardware. Kinds 0
    // and 1 are the two halves of a note here and 2 is a controller.
    const auto play = [&engine](int kind, int number) {
        MidiInputTap::Event event;
        event.kind = (std::uint8_t) kind;
        event.number = (std::uint8_t) number;
        event.value = 90;
        event.hardware = true;
        event.timeMs = juce::Time::getMillisecondCounterHiRes();
        ASSERT_TRUE(engine.getMidiActivityRing().push(event));
    };

    // Stopped: shown, not kept.
    play(0, 60);
    // Both events of the note are shown, which gives two pushes, but with the transport stopped
    // the recorder keeps none.
    play(1, 60);
    window->timerCallback();
    EXPECT_EQ(pushesOf("midiInput"), 2);
    EXPECT_EQ(recorder.getRecentMidiEventCount(), 0u);

    if (! engine.play())
        GTEST_SKIP() << "the transport cannot play here";
    // Playing with a thru track set is enough for the recorder to listen, although no track is
    // armed.
    ASSERT_TRUE(recorder.isKeepingRecentMidi());

    // Playing: every event of the tick is kept (a controller too), notes are shown.
    play(0, 62);
    // The controller adds to the kept events but sends no midiInput push. The pushes therefore
    // rise by two to 4, while three events are kept.
    play(2, 7);
    play(1, 62);
    window->timerCallback();
    EXPECT_EQ(pushesOf("midiInput"), 4);
    EXPECT_EQ(recorder.getRecentMidiEventCount(), 3u);

    // A tick that drains nothing keeps nothing more.
    window->timerCallback();
    // The tick before emptied the ring, so the count would grow here if events were handed over
    // twice.
    EXPECT_EQ(recorder.getRecentMidiEventCount(), 3u);
}
