// The MIDI device watcher: changes are reported by name, only while the
// transport plays or records.
#include "engine/MidiDeviceChangeNotifier.h"
#include "platform/JsonWriter.h"

#include <gtest/gtest.h>

using Activity = MidiDeviceChangeNotifier::TransportActivity;

namespace
{
MidiDeviceChangeNotifier::DeviceList devices(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    MidiDeviceChangeNotifier::DeviceList list;
    for (const auto& [name, id] : entries)
        list.add(juce::MidiDeviceInfo(name, id));
    return list;
}

struct WatcherFixture : public ::testing::Test
{
    WatcherFixture()
    {
        notifier.setTransportActivityFunction([this] { ++activityQueries; return activity; });
        notifier.setChangeCallback([this](const MidiDeviceChangeNotifier::Change& change) {
            pushes.add(tarnvelle::JsonWriter::toCompact(MidiDeviceChangeNotifier::toEventData(change)));
        });
    }

    MidiDeviceChangeNotifier notifier;
    Activity activity = Activity::none;
    int activityQueries = 0;
    juce::StringArray pushes;
};
} // namespace

TEST_F(WatcherFixture, IdleChangesAreAbsorbedAndPlayingOnesReportOnlyWhatChanged)
{
    notifier.handleDeviceList(devices({ { "Keys", "1" }, { "Pads", "2" }, { "Twin", "3" }, { "Twin", "4" } }));
    EXPECT_TRUE(pushes.isEmpty()); // the baseline reports nothing
    EXPECT_EQ(activityQueries, 0);

    // Unplugged while idle: nothing, and it is the new normal.
    notifier.handleDeviceList(devices({ { "Pads", "2" }, { "Twin", "3" }, { "Twin", "4" } }));
    EXPECT_TRUE(pushes.isEmpty());

    activity = Activity::playing;
    // One of two devices with the same name goes: nothing by name changed.
    notifier.handleDeviceList(devices({ { "Pads", "2" }, { "Twin", "4" } }));
    EXPECT_TRUE(pushes.isEmpty());

    notifier.handleDeviceList(devices({ { "Twin", "4" } }));
    ASSERT_EQ(pushes.size(), 1);
    EXPECT_EQ(pushes[0], R"({"added":[],"removed":["Pads"],"activity":"playing"})");

    // A rename is one removed and one added.
    notifier.handleDeviceList(devices({ { "Twin II", "4" } }));
    ASSERT_EQ(pushes.size(), 2);
    EXPECT_EQ(pushes[1], R"({"added":["Twin II"],"removed":["Twin"],"activity":"playing"})");

    activity = Activity::recording;
    notifier.handleDeviceList(devices({ { "Twin II", "4" }, { "Drums", "5" }, { "Keys", "1" } }));
    ASSERT_EQ(pushes.size(), 3);
    EXPECT_EQ(pushes[2], R"({"added":["Drums","Keys"],"removed":[],"activity":"recording"})");
}

TEST_F(WatcherFixture, TheTimerReadsItsSourceAndHandsOverOnlyChangedLists)
{
    auto current = devices({ { "Keys", "1" } });
    int reads = 0;
    notifier.startWatching([&] { ++reads; return current; });
    notifier.pollDeviceList(); // the first read is the baseline
    EXPECT_TRUE(notifier.isInitialised());

    activity = Activity::playing;
    notifier.pollDeviceList();
    EXPECT_EQ(activityQueries, 0); // unchanged: nothing to report

    current = devices({ { "Keys", "1" }, { "Pads", "2" } });
    notifier.pollDeviceList();
    EXPECT_EQ(reads, 3);
    ASSERT_EQ(pushes.size(), 1);
    EXPECT_EQ(pushes[0], R"({"added":["Pads"],"removed":[],"activity":"playing"})");
}
