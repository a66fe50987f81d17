// The session's devices on real ALSA with null PCMs: several hinted devices
// are listed, one on a missing card refuses to open. The null PCM is not
// paced, so nothing here depends on time.
#include "tests/engine_devices/SessionDeviceFixture.h"

#include "bridge/commands/DeviceCommands.h"
#include "engine/devices/DeviceManager.h"
#include "engine/devices/LatencyCalibrator.h"

#include <cstdlib>

using namespace tarnvelle::test;

namespace
{
// Written before the engine session first asks ALSA for its devices.
struct HintedNullPcms
{
    HintedNullPcms()
    {
        const auto home = juce::File(std::getenv("HOME"));
        home.getChildFile(".asoundrc")
            .replaceWithText("pcm.!default {\n    type null\n}\n"
                             "pcm.tvnullone {\n    type null\n    hint {\n        show on\n        description \"Null One\"\n    }\n}\n"
                             "pcm.tvnulltwo {\n    type null\n    hint {\n        show on\n        description \"Null Two\"\n    }\n}\n"
                             "pcm.tvmissing {\n    type hw\n    card 7\n    hint {\n        show on\n        description \"Missing Card\"\n    }\n}\n"
                             "ctl.!default {\n    type hw\n    card 0\n}\n");
    }
};

struct AlsaSessionTest : public ::testing::Test
{
    HintedNullPcms pcms;
    LogCapture log;
    EngineManager manager;
    DeviceManager devices { manager };

    AlsaSessionTest()
    {
        manager.createNewEdit();
        manager.setChosenDriverTypeSetting("ALSA");
    }
    ~AlsaSessionTest() override { manager.prepareToShutdown(); }

    juce::var open(const juce::String& input, const juce::String& output, double rate)
    {
        juce::var result;
        manager.prepareSessionAudioDevicesAsync(input, output, rate, [&](const juce::var& r) { result = r; });
        return result;
    }

    // The listed output whose name contains the text (names or descriptions, as ALSA gives them).
    juce::String output(const juce::String& part)
    {
        for (auto& name : listed(false))
            if (name.containsIgnoreCase(part))
                return name;
        return {};
    }

    juce::StringArray listed(bool inputs)
    {
        juce::StringArray names;
        auto list = devices.getAudioDevices();
        for (auto& entry : *list.getArray())
            if ((bool) entry["isInput"] == inputs)
                names.add(entry["id"].toString());
        return names;
    }
};
} // namespace

TEST_F(AlsaSessionTest, HintedNullDevicesAreListedAndOneOpensAtTheSessionRate)
{
    ASSERT_TRUE((bool) open("__none__", {}, 0)["success"]);
    const auto one = output("Null One"), two = output("Null Two"), missing = output("Missing");
    ASSERT_TRUE(one.isNotEmpty() && two.isNotEmpty() && missing.isNotEmpty()) << listed(false).joinIntoString(", ");

    auto result = open("__none__", one, 48000);
    ASSERT_TRUE((bool) result["success"]) << juce::JSON::toString(result);
    EXPECT_EQ(result["outputDeviceId"].toString(), one);
    EXPECT_EQ((double) result["sampleRate"], 48000.0);
    EXPECT_EQ(manager.getAudioDeviceManager().getCurrentAudioDeviceType(), "ALSA");
}

TEST_F(AlsaSessionTest, TheDeviceOnAMissingCardRefusesAndTheSessionStaysOnItsOutput)
{
    ASSERT_TRUE((bool) open("__none__", {}, 0)["success"]);
    const auto one = output("Null One"), two = output("Null Two"), missing = output("Missing");
    ASSERT_TRUE((bool) open("__none__", one, 48000)["success"]);
    auto result = open("__none__", missing, 48000);
    EXPECT_FALSE((bool) result["success"]);
    EXPECT_FALSE(result["error"].toString().isEmpty());
    EXPECT_FALSE(manager.sessionAudioOpen);

    // The page opens another output: the session is back.
    result = open("__none__", two, 48000);
    EXPECT_TRUE((bool) result["success"]) << juce::JSON::toString(result);
    EXPECT_EQ(result["outputDeviceId"].toString(), two);
}
