// The one-dialog chooser slot: a replaced dialog's request is answered as
// dismissed before the next dialog opens, stale answers are dropped, and a
// slot that goes away answers nothing. The framework's dialog runs a fake
// zenity first on PATH: its arguments, the folder it starts in, the paths it
// prints and what a ":" in a chosen name does to several chosen files.
#include "platform/FileChooserSlot.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using tarnvelle::FileChooserDialog;
using tarnvelle::FileChooserRequest;
using tarnvelle::FileChooserSlot;

namespace
{
// A dialog the test finishes by hand; it records what happened to it.
struct FakeDialogLog
{
    juce::StringArray events;
    std::vector<FileChooserDialog::Finished> finishers;
};

class FakeDialog : public FileChooserDialog
{
public:
    FakeDialog(FakeDialogLog& l, const juce::String& n) : log(l), name(n) {}
    ~FakeDialog() override { log.events.add("closed " + name); }
    void open(Finished finished) override
    {
        log.events.add("opened " + name);
        log.finishers.push_back(std::move(finished));
    }

private:
    FakeDialogLog& log;
    juce::String name;
};

struct SlotFixture : ::testing::Test
{
    void SetUp() override
    {
        slot = std::make_unique<FileChooserSlot>();
        slot->setDialogFactory([this](const FileChooserRequest& request) {
            return std::make_unique<FakeDialog>(log, request.title);
        });
    }

    FileChooserSlot::Answer recordAnswer(const juce::String& name)
    {
        return [this, name](const juce::Array<juce::File>& chosen) {
            juce::StringArray paths;
            for (auto& f : chosen)
                paths.add(f.getFullPathName());
            log.events.add("answered " + name + " [" + paths.joinIntoString(",") + "]");
        };
    }

    void launch(const juce::String& name) { slot->launch({ name, {}, {}, 0, nullptr }, recordAnswer(name)); }

    FakeDialogLog log;
    std::unique_ptr<FileChooserSlot> slot;
};
} // namespace

TEST_F(SlotFixture, AReplacedDialogIsClosedAndAnsweredAsDismissedBeforeTheNextOpens)
{
    launch("first");
    ASSERT_TRUE(slot->isOpen());
    launch("second");
    EXPECT_EQ(log.events, juce::StringArray({ "opened first", "closed first", "answered first []", "opened second" }));

    // A late word from the replaced dialog reaches nobody; the open one answers once.
    log.finishers[0]({ juce::File("/tmp/late.wav") });
    log.finishers[1]({ juce::File("/tmp/a.wav") });
    log.finishers[1]({ juce::File("/tmp/again.wav") });
    EXPECT_EQ(log.events.size(), 5);
    EXPECT_EQ(log.events[4], "answered second [/tmp/a.wav]");
    EXPECT_FALSE(slot->isOpen());

    // A finished dialog is not answered again when it is replaced.
    launch("third");
    EXPECT_EQ(log.events.joinIntoString("|"),
              "opened first|closed first|answered first []|opened second|answered second [/tmp/a.wav]"
              "|closed second|opened third");
}

TEST_F(SlotFixture, AGoneSlotAnswersNothingAndWithoutADialogTheRequestIsDismissed)
{
    launch("first");
    slot.reset();
    EXPECT_EQ(log.events.joinIntoString("|"), "opened first|closed first");

    // Without any dialog to show, the request is answered as dismissed at once.
    FileChooserSlot none;
    none.setDialogFactory([](const FileChooserRequest&) { return std::unique_ptr<FileChooserDialog>(); });
    bool dismissed = false;
    none.launch({}, [&](const juce::Array<juce::File>& chosen) { dismissed = chosen.isEmpty(); });
    EXPECT_TRUE(dismissed);
    EXPECT_FALSE(none.isOpen());
}

namespace
{
// A zenity that logs its working folder and arguments, then prints the
// scripted answer of its call number (or sleeps when told to).
struct FakeZenity : ::testing::Test
{
    void SetUp() override
    {
        const auto bin = temp / "bin";
        bin.createDirectory();
        const auto script = bin.getChildFile("zenity");
        script.replaceWithText("#!/bin/sh\n"
                               "d=\"$FAKE_ZENITY_DIR\"\n"
                               "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$d/count\"\n"
                               "{ echo \"call $n\"; echo \"cwd $(pwd)\"; for a in \"$@\"; do echo \"arg $a\"; done; } >> \"$d/log\"\n"
                               "[ -f \"$d/sleep-$n\" ] && exec sleep \"$(cat \"$d/sleep-$n\")\"\n"
                               "[ -f \"$d/answer-$n\" ] && cat \"$d/answer-$n\"\n"
                               "exit 0\n",
                               false, false, "\n");
        script.setExecutePermission(true);
        ::setenv("FAKE_ZENITY_DIR", temp.file().getFullPathName().toRawUTF8(), 1);
        const auto path = juce::SystemStats::getEnvironmentVariable("PATH", "/usr/bin:/bin");
        ::setenv("PATH", (bin.getFullPathName() + ":" + path).toRawUTF8(), 1);
        ::unsetenv("KDE_FULL_SESSION");
    }

    juce::StringArray loggedCall(int n) const
    {
        juce::StringArray lines, call;
        lines.addLines((temp / "log").loadFileAsString());
        bool inside = false;
        for (auto& line : lines)
        {
            if (line.startsWith("call "))
                inside = line == "call " + juce::String(n);
            else if (inside)
                call.add(line);
        }
        return call;
    }

    // Opens a framework dialog in the slot and waits for its answer.
    std::optional<juce::Array<juce::File>> choose(FileChooserSlot& slot, const FileChooserRequest& request)
    {
        std::optional<juce::Array<juce::File>> answer;
        slot.launch(request, [&answer](const juce::Array<juce::File>& chosen) { answer = chosen; });
        tarnvelle::test::runMessageLoopUntil([&] { return answer.has_value(); }, 20000);
        return answer;
    }

    tarnvelle::test::TempFolder temp;
};
} // namespace

TEST_F(FakeZenity, TheFrameworkDialogStartsZenityInTheStartFolderAndReadsTheChosenPaths)
{
    const auto music = temp / "music";
    music.createDirectory();
    const auto a = temp.write("music/a.wav", "a"), b = temp.write("music/b b.wav", "b");
    (temp / "answer-1").replaceWithText(a.getFullPathName() + ":" + b.getFullPathName() + "\n", false, false, "\n");
    (temp / "answer-2").replaceWithText(music.getChildFile("out.wav").getFullPathName() + "\n", false, false, "\n");

    const auto workingFolder = juce::File::getCurrentWorkingDirectory();
    FileChooserSlot slot;

    FileChooserRequest open { "Import Audio File", music, "*.wav;*.aif", 0, nullptr };
    open.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles
               | juce::FileBrowserComponent::canSelectMultipleItems;
    const auto opened = choose(slot, open);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, juce::Array<juce::File>({ a, b }));
    const auto first = loggedCall(1);
    EXPECT_TRUE(first.contains("cwd " + music.getFullPathName())) << first.joinIntoString("\n");
    for (auto* arg : { "arg --file-selection", "arg --title=Import Audio File", "arg --multiple", "arg --separator=:",
                       "arg --file-filter=*.wav *.aif" })
        EXPECT_TRUE(first.contains(arg)) << arg << "\n" << first.joinIntoString("\n");
    // The process keeps its own working folder.
    EXPECT_EQ(juce::File::getCurrentWorkingDirectory(), workingFolder);

    FileChooserRequest save { "Save file", music.getChildFile("export.wav"), {}, 0, nullptr };
    save.flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
               | juce::FileBrowserComponent::warnAboutOverwriting;
    const auto saved = choose(slot, save);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, juce::Array<juce::File>({ music.getChildFile("out.wav") }));
    const auto second = loggedCall(2);
    for (auto* arg : { "arg --save", "arg --confirm-overwrite", "arg --filename=export.wav" })
        EXPECT_TRUE(second.contains(arg)) << arg << "\n" << second.joinIntoString("\n");
    EXPECT_TRUE(second.contains("cwd " + music.getFullPathName()));

    // Nothing printed: dismissed.
    const auto dismissed = choose(slot, save);
    ASSERT_TRUE(dismissed.has_value());
    EXPECT_TRUE(dismissed->isEmpty());
}

TEST_F(FakeZenity, ANameWithTheSeparatorArrivesSplitInPiecesThatNameNoChosenFile)
{
    // zenity separates several chosen paths with ":", so a chosen name that
    // holds one cannot be told from two paths: its pieces come back instead.
    const auto music = temp / "music";
    music.createDirectory();
    const auto colon = temp.write("music/take:2.wav", "x");
    const auto plain = temp.write("music/plain.wav", "y");
    (temp / "answer-1").replaceWithText(colon.getFullPathName() + ":" + plain.getFullPathName(), false, false, "\n");

    FileChooserSlot slot;
    FileChooserRequest open { "Import Audio File", music, {}, 0, nullptr };
    open.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles
               | juce::FileBrowserComponent::canSelectMultipleItems;
    const auto chosen = choose(slot, open);
    ASSERT_TRUE(chosen.has_value());
    ASSERT_EQ(chosen->size(), 3);
    EXPECT_EQ((*chosen)[0], music.getChildFile("take"));
    EXPECT_FALSE((*chosen)[0].exists());
    EXPECT_FALSE((*chosen)[1].exists()); // "2.wav", read against the working folder
    EXPECT_FALSE(chosen->contains(colon));
    EXPECT_EQ((*chosen)[2], plain);
}

TEST_F(FakeZenity, ASecondDialogEndsTheSleepingFirstWhichIsAnsweredDismissed)
{
    (temp / "sleep-1").replaceWithText("30", false, false, "\n");
    const auto folder = temp / "chosen";
    folder.createDirectory();
    (temp / "answer-2").replaceWithText(folder.getFullPathName(), false, false, "\n");

    FileChooserSlot slot;
    FileChooserRequest request { "Choose a folder", temp.file(), {}, 0, nullptr };
    request.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories;

    std::optional<juce::Array<juce::File>> first;
    slot.launch(request, [&first](const juce::Array<juce::File>& chosen) { first = chosen; });
    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return loggedCall(1).size() > 0; }, 30000));
    EXPECT_FALSE(first.has_value());

    const auto second = choose(slot, request);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->isEmpty());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, juce::Array<juce::File>({ folder }));
    EXPECT_TRUE(loggedCall(2).contains("arg --directory"));
}
