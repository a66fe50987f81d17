// Native file drops on the main page.
#include "app/webview/NativeFileDrop.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

using namespace tarnvelle;

namespace
{
struct Pushed
{
    juce::String event;
    juce::var payload;
};

// Gives the handler real files on disk, a selection list and a push function that records events
// in order. The push lambda captures this, so the fixture must not be copied or moved.
struct DropFixture
{
    test::TempFolder folder;
    SelectedMidiFiles selected;
    std::vector<Pushed> pushes;
    PagePush push = [this](const juce::String& e, const juce::var& p) { pushes.push_back({ e, p }); };
};
} // namespace

// Extensions are matched without regard to case. Both files go to the page in the order they were
// dropped, but only the MIDI path enters the selected list.
TEST(NativeFileDrop, AudioAndMidiInCapitalsArePushedAndOnlyMidiIsSelected)
{
    DropFixture f;
    const auto wav = f.folder.write("A.WAV", "RIFF");
    const auto midi = f.folder.write("B.MIDI", "MThd");
    handleNativeFileDrop("drop", { wav.getFullPathName(), midi.getFullPathName() }, 10, 20, f.selected, f.push);

    ASSERT_EQ(f.pushes.size(), 1u);
    EXPECT_EQ(f.pushes[0].event, "nativeAudioFilesDropped");
    const auto& payload = f.pushes[0].payload;
    const auto dropId = payload["dropId"].toString();
    // The id is 32 lowercase hexadecimal digits and differs from drop to drop, even for the same
    // files.
    EXPECT_EQ(dropId.length(), 32);
    EXPECT_TRUE(dropId.containsOnly("0123456789abcdef"));
    ASSERT_EQ(payload["files"].size(), 2);
    EXPECT_EQ(payload["files"][0]["path"].toString(), wav.getFullPathName());
    EXPECT_EQ(payload["files"][1]["name"].toString(), "B.MIDI");
    EXPECT_EQ(static_cast<int>(payload["clientX"]), 10);
    EXPECT_EQ(static_cast<int>(payload["clientY"]), 20);
    EXPECT_EQ(f.selected.get(), juce::StringArray({ midi.getFullPathName() }));

    // The same files again: a new id, and the MIDI file is not added twice.
    handleNativeFileDrop("drop", { wav.getFullPathName(), midi.getFullPathName() }, 0, 0, f.selected, f.push);
    ASSERT_EQ(f.pushes.size(), 2u);
    EXPECT_NE(f.pushes[1].payload["dropId"].toString(), dropId);
    EXPECT_EQ(f.selected.get().size(), 1);
}

// The unsupported text file and the .wav path that was never written are both refused. When no
// path is left, no event is sent at all, not even one with an empty file list.
TEST(NativeFileDrop, NothingAcceptedPushesNothing)
{
    DropFixture f;
    const auto text = f.folder.write("notes.txt", "x");
    const auto gone = f.folder / "gone.wav";
    handleNativeFileDrop("drop", { text.getFullPathName(), f.folder.file().getFullPathName(), gone.getFullPathName() }, 1, 2,
                         f.selected, f.push);
    EXPECT_TRUE(f.pushes.empty());
}

// A phase other than "drop" reports the drag itself under a different event name, with phase and
// position, and does so even when no paths are given.
TEST(NativeFileDrop, OtherPhasesPushTheDragState)
{
    DropFixture f;
    handleNativeFileDrop("move", {}, 5, 6, f.selected, f.push);
    ASSERT_EQ(f.pushes.size(), 1u);
    EXPECT_EQ(f.pushes[0].event, "nativeAudioFileDrag");
    EXPECT_EQ(f.pushes[0].payload["phase"].toString(), "move");
    EXPECT_EQ(static_cast<int>(f.pushes[0].payload["clientY"]), 6);
}

// The list is filled to its limit with 0.mid to 63.mid. The 65th entry pushes out the oldest, so
// index 0 becomes 1.mid and the dropped file lands at index 63. Adding to the list directly does
// not require the files to exist.
TEST(NativeFileDrop, TheSelectedListKeepsTheNewest64)
{
    DropFixture f;
    for (int i = 0; i < 64; ++i)
        f.selected.add("/music/" + juce::String(i) + ".mid");
    const auto midi = f.folder.write("new.mid", "MThd");
    handleNativeFileDrop("drop", { midi.getFullPathName() }, 0, 0, f.selected, f.push);
    const auto list = f.selected.get();
    ASSERT_EQ(list.size(), 64);
    EXPECT_EQ(list[0], "/music/1.mid");
    EXPECT_EQ(list[63], midi.getFullPathName());
}
