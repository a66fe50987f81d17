/*
 * Checks how settings get from disk to the application and back. The application's own settings
 * live in a file in the home folder, the engine's in an XML file in the configuration folder.
 * Lists, buffer sizes and latencies are stored as text within single values, and functions that
 * parse or extend that text are tested without a file. The tests work on real paths below the home
 * folder and delete the settings folder there, so they need a home folder of their own.
 */
#include "settings/AppSettings.h"
#include "settings/TarnvellePropertyStorage.h"

#include <gtest/gtest.h>

namespace settings = tarnvelle::settings;

namespace
{
juce::File home()
{
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory);
}

// Collects log lines for checking. JUCE keeps only a pointer to the current logger and does not
// own it, so a test must reset it before this object goes out of scope.
struct CapturingLogger : juce::Logger
{
    juce::StringArray lines;
    void logMessage(const juce::String& message) override { lines.add(message); }
};
} // namespace

TEST(AppSettings, DefaultsWithoutAFileAndTheFirstWriteCreatesItInTheHomeFolder)
{
    const auto expected = home().getChildFile("Tarnvelle Pro/Tarnvelle Pro.settings");
    // The test starts from a home folder without settings; a leftover file would hide the
    // defaults.
    ASSERT_FALSE(expected.exists());

    {
        // The scope destroys the settings object before the next check, because a JUCE properties
        // file saves pending changes when it is destroyed. Reading defaults must leave nothing to
        // save, so no file may appear.
        auto s = settings::openAppSettings();
        EXPECT_TRUE(settings::readPluginSearchFolders(*s).isEmpty());
        EXPECT_EQ(s->getValue(settings::keys::chosenBufferSizes, "{}"), "{}");
        EXPECT_FALSE(s->getBoolValue(settings::keys::autoLowLatencyMonitoring, false));
        EXPECT_EQ(s->getValue(settings::keys::chosenDriverType), "");
    }
    EXPECT_FALSE(expected.exists());

    {
        auto s = settings::openAppSettings();
        s->setValue(settings::keys::autoLowLatencyMonitoring, true);
        ASSERT_TRUE(s->saveIfNeeded());
    }
    ASSERT_TRUE(expected.existsAsFile());
    // JUCE's usual place for application data must stay unused.
    EXPECT_FALSE(juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile("Tarnvelle Pro/Tarnvelle Pro.settings").exists());

    auto xml = juce::parseXML(expected);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "PROPERTIES");
    auto* value = xml->getChildByName("VALUE");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->getStringAttribute("name"), "autoLowLatencyMonitoring");
    // A true value is stored as the text 1.
    EXPECT_EQ(value->getStringAttribute("val"), "1");

    // A fresh object sees the saved change.
    EXPECT_TRUE(settings::openAppSettings()->getBoolValue(settings::keys::autoLowLatencyMonitoring, false));
}

TEST(AppSettings, PluginSearchFoldersKeepTheFirst32DistinctAbsoluteFolders)
{
    juce::StringArray stored;
    stored.add("");                  // blank
    stored.add("relative/plugins");  // not absolute
    // The index runs to 37 but the names repeat after 35, so entries 35 to 37 name folders 0 to 2
    // again. Entry 0 ends in a slash and entry 35 does not, yet both mean the same folder, as the
    // slash and the blanks around it do not count.
    for (int i = 0; i < 38; ++i)
        stored.add("  /opt/plugins/" + juce::String(i % 35) + (i % 2 == 0 ? "/" : "") + "  "); // 35 distinct, trailing slashes vary
    ASSERT_EQ(stored.size(), 40);

    const auto folders = settings::parsePluginSearchFolders(stored.joinIntoString("\n"));
    // The blank and the relative entry take no place in the limit. Of the 35 distinct folders the
    // first 32 stay, in their stored order.
    ASSERT_EQ(folders.size(), 32);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(folders[i], "/opt/plugins/" + juce::String(i));
}

TEST(AppSettings, RemovingTheLastSearchFolderRemovesTheKey)
{
    auto s = settings::openAppSettings();
    settings::writePluginSearchFolders(*s, { "/opt/a", "/opt/b" });
    EXPECT_EQ(s->getValue(settings::keys::pluginSearchFolders), "/opt/a\n/opt/b");
    settings::writePluginSearchFolders(*s, {});
    // An empty list removes the key instead of storing an empty value.
    EXPECT_FALSE(s->containsKey(settings::keys::pluginSearchFolders));
}

TEST(AppSettings, ChosenBufferSizesReplaceAnythingThatIsNotAnObject)
{
    struct Case
    {
        juce::String stored;
        juce::String expected;
    };
    // An existing object keeps its entries and gains the new one. Any other text is replaced by a
    // fresh object, including an object with a single-quoted string, which is not valid JSON. The
    // 100,000 nested brackets check that depth alone cannot exhaust the stack.
    const Case cases[] = {
        { "{}", R"({"ALSA|default":256})" },
        { "[1, 2]", R"({"ALSA|default":256})" },
        { "not json", R"({"ALSA|default":256})" },
        { "", R"({"ALSA|default":256})" },
        { R"({"JACK|x":64})", R"({"JACK|x":64,"ALSA|default":256})" },
        { R"({"JACK|x":'64'})", R"({"ALSA|default":256})" },
        { juce::String::repeatedString("[", 100000) + juce::String::repeatedString("]", 100000), R"({"ALSA|default":256})" },
    };
    for (const auto& c : cases)
    {
        const auto result = settings::withChosenBufferSize(c.stored, "ALSA", "default", 256);
        ASSERT_TRUE(result.has_value());
        // Both sides are parsed and printed again, so spacing does not matter, but the order of
        // the entries does.
        EXPECT_EQ(juce::JSON::toString(juce::JSON::parse(*result), true), juce::JSON::toString(juce::JSON::parse(c.expected), true))
            << c.stored.substring(0, 20);
        // The value has to stay on one line.
        EXPECT_FALSE(result->containsChar('\n'));
    }
    // Without a driver type, a device name or a positive size there is nothing to store, and no
    // text is returned.
    EXPECT_FALSE(settings::withChosenBufferSize("{}", "", "default", 256).has_value());
    EXPECT_FALSE(settings::withChosenBufferSize("{}", "ALSA", "", 256).has_value());
    EXPECT_FALSE(settings::withChosenBufferSize("{}", "ALSA", "default", 0).has_value());
}

// A file that cannot be read opens with the defaults, says so once, and is
// kept whole beside the original; the first setting the user writes makes a
// new file. A file that can be read is never rewritten by reading it.
TEST(AppSettings, UnreadableFilesAreKeptAsideAndReadAsDefaults)
{
    CapturingLogger logger;
    juce::Logger::setCurrentLogger(&logger);
    const auto file = settings::appSettingsFile();
    // The inner tags are never closed, but the expected reason is the depth, so depth has to be
    // judged before the document is parsed as a whole.
    const auto deepXml = "<PROPERTIES>" + juce::String::repeatedString("<v>", 100000) + "</PROPERTIES>";
    // 50 MB: one value of a well-formed file, long enough.
    juce::MemoryOutputStream huge;
    huge << "<PROPERTIES><VALUE name=\"pluginSearchFolders\" val=\"/";
    // 50 × 1,024 × 1,024 bytes of one letter. The document around them is well formed, so its size
    // is the only ground for refusing it.
    juce::MemoryBlock filler(50 * 1024 * 1024);
    filler.fillWith('a');
    huge << filler << "\"/></PROPERTIES>";

    struct Case
    {
        const char* what;
        juce::MemoryBlock bytes;
        const char* reason;
    };
    // Cases hold raw bytes, because the binary one is not valid UTF-8. The terminating zero is not
    // counted.
    const auto text = [](const juce::String& t) { return juce::MemoryBlock(t.toRawUTF8(), t.getNumBytesAsUTF8()); };
    const Case cases[] = {
        { "cut short", text("<PROPERTIES><VALUE name="), "it is not a settings document" },
        { "binary", text(juce::String::fromUTF8("\x01\x02 binary \xff")), "it is not a settings document" },
        { "another document", text("<OTHER><VALUE name=\"pluginSearchFolders\" val=\"/x\"/></OTHER>"), "it is not a settings document" },
        { "100,000 deep", text(deepXml), "nested more than 64 levels deep" },
        { "50 MB", huge.getMemoryBlock(), "more than a settings file can" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        logger.lines.clear();
        // Each case starts with an empty folder. A file moved aside by the case before would
        // otherwise force a different name for the next one.
        file.getParentDirectory().deleteRecursively();
        file.getParentDirectory().createDirectory();
        ASSERT_TRUE(file.replaceWithData(c.bytes.getData(), c.bytes.getSize()));

        {
            // Opening moves the unreadable file aside and logs why; the object then answers with
            // defaults and writes nothing when it is destroyed.
            auto s = settings::openAppSettings();
            EXPECT_TRUE(settings::readPluginSearchFolders(*s).isEmpty());
            EXPECT_EQ(s->getValue(settings::keys::chosenDriverType), "");
        }
        EXPECT_TRUE(settings::openAppSettings()->getAllProperties().size() == 0);
        // The second opening finds no file, which is an ordinary start with defaults, so the
        // reason is logged only once.
        ASSERT_EQ(logger.lines.size(), 1) << logger.lines.joinIntoString("\n");
        EXPECT_TRUE(logger.lines[0].contains(c.reason)) << logger.lines[0];
        EXPECT_FALSE(file.exists()) << "reading writes nothing";
        const auto aside = file.getSiblingFile("Tarnvelle Pro.settings.unreadable");
        juce::MemoryBlock kept;
        ASSERT_TRUE(aside.loadFileAsData(kept));
        EXPECT_TRUE(kept == c.bytes) << "kept whole";

        auto s = settings::openAppSettings();
        s->setValue(settings::keys::chosenDriverType, "ALSA");
        // The first saved setting creates a new file under the original name, and the next opening
        // reads it.
        ASSERT_TRUE(s->saveIfNeeded());
        EXPECT_EQ(settings::openAppSettings()->getValue(settings::keys::chosenDriverType), "ALSA");
    }
    file.getParentDirectory().deleteRecursively();

    // A second unreadable file goes beside the first one moved aside, which stays as it was.
    file.getParentDirectory().createDirectory();
    // The name for moved files is already taken here, so the next one must get a number instead of
    // overwriting it.
    const auto first = file.getSiblingFile("Tarnvelle Pro.settings.unreadable");
    first.replaceWithText("moved aside before");
    file.replaceWithText("<PROPERTIES><VALUE name=");
    settings::openAppSettings();
    EXPECT_EQ(first.loadFileAsString(), "moved aside before");
    EXPECT_EQ(file.getSiblingFile("Tarnvelle Pro.settings.unreadable (2)").loadFileAsString(), "<PROPERTIES><VALUE name=");
    file.getParentDirectory().deleteRecursively();

    // A readable file with keys this version does not know: opening and
    // reading change nothing on disk.
    const juce::String readable = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n  <VALUE name=\"futureKey\" val=\"7\"/>\n"
                                  "  <VALUE name=\"autoLowLatencyMonitoring\" val=\"banana\"/>\n</PROPERTIES>\n";
    file.getParentDirectory().createDirectory();
    file.replaceWithText(readable);
    // The text is read back first because writing it may change the line endings; the later
    // comparison is with what is really on disk.
    const auto written = file.loadFileAsString();
    // A value that is not a boolean reads as false, and the unknown key stays readable.
    EXPECT_FALSE(settings::openAppSettings()->getBoolValue(settings::keys::autoLowLatencyMonitoring, false));
    EXPECT_EQ(settings::openAppSettings()->getValue("futureKey"), "7");
    EXPECT_EQ(file.loadFileAsString(), written);
    file.getParentDirectory().deleteRecursively();
    // The logger is a local object, so JUCE must let go of it before the test returns.
    juce::Logger::setCurrentLogger(nullptr);
}

TEST(EnginePropertyStorage, SettingsXmlInTheConfigurationFolderWithItsPathLogged)
{
    CapturingLogger logger;
    juce::Logger::setCurrentLogger(&logger);

    settings::TarnvellePropertyStorage storage("Tarnvelle Pro");
    auto& props = storage.getPropertiesFile();
    // Two calls must return the same object. A second one would read the file again and log its
    // path twice, which the count of one line below would show.
    EXPECT_EQ(&props, &storage.getPropertiesFile()); // opened once, then kept

    const auto expected = home().getChildFile(".config/Tarnvelle Pro/Settings.xml");
    EXPECT_EQ(props.getFile(), expected);
    ASSERT_EQ(logger.lines.size(), 1);
    EXPECT_EQ(logger.lines[0], "Settings file: " + expected.getFullPathName());

    props.setValue("countInMode", 1);
    ASSERT_TRUE(props.saveIfNeeded());
    EXPECT_TRUE(expected.existsAsFile());
    // No development variant of the file may appear beside it.
    EXPECT_FALSE(expected.getSiblingFile("Settings.dev.xml").exists());
    juce::Logger::setCurrentLogger(nullptr);
}

TEST(AppSettings, TheRecordingLatencyIsReadPerDeviceAndAnUnreadableValueIsNone)
{
    const juce::String key = "ALSA|Mic|Out";
    // The stored text is an array and not an object, so it is replaced and the new entry still
    // gets written.
    const auto written = settings::withRecordingLatency("[1]", key, { 7.5, true });
    ASSERT_TRUE(written.has_value());
    const auto kept = settings::recordingLatencyFor(*written, key);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->manualAdjustMs, 7.5);
    EXPECT_TRUE(kept->shiftNewTakes);
    EXPECT_FALSE(settings::recordingLatencyFor(*written, "ALSA|In|Out").has_value()) << "another device";
    // Writing limits the adjustment: 900 ms is stored as 500. Reading does not limit but refuses,
    // as the value of 501 below shows.
    EXPECT_EQ(settings::recordingLatencyFor(*settings::withRecordingLatency(*written, key, { 900.0, false }), key)->manualAdjustMs, 500.0);
    // An empty device key gives no text to store.
    EXPECT_FALSE(settings::withRecordingLatency(*written, "", { 1.0, true }).has_value());

    // Types are strict on reading: a number in quotes or a 1 in place of true makes the whole
    // entry count as absent, as does text that is not an object.
    for (auto* stored : { "", "not json", "[]", R"({"ALSA|Mic|Out": 5})", R"({"ALSA|Mic|Out": {"manualAdjustMs": "5", "shiftNewTakes": true}})",
                          R"({"ALSA|Mic|Out": {"manualAdjustMs": 501, "shiftNewTakes": true}})",
                          R"({"ALSA|Mic|Out": {"manualAdjustMs": 5, "shiftNewTakes": 1}})" })
        EXPECT_FALSE(settings::recordingLatencyFor(stored, key).has_value()) << stored;
}
