// The MIDI editor window around a modal dialog of the main page: a normal
// editor remembers whether it stood in front of the main window, a floating
// one is left alone. The stacking is the stand-in window manager's list.
#include "tests/webview/WebViewTestSupport.h"
#include "windows/MidiEditorWindow.h"
#include "windows/MidiEditorWindowHost.h"
#include "windows/TarnvelleWindowChrome.h"

#include <gtest/gtest.h>

// Xlib's macros (None, Bool) come after the headers that use those names.
#include "tests/support/RecordingWindowManager.h"

using namespace tarnvelle::midieditorwindow;

TEST(MidiEditorOwnerModal, ANormalEditorRemembersStandingInFrontAndAFloatingOneIsLeftAlone)
{
    tarnvelle::test::useWebViewTestHost();
    juce::DocumentWindow owner("owner", juce::Colours::black, 0, true);
    owner.setBounds(100, 100, 600, 400);
    owner.setVisible(true);

    MidiEditorWindowHostImpl host;
    host.owner = juce::Component::SafePointer<juce::Component>(&owner);
    host.editorOptionsFactory = [](juce::Component::SafePointer<juce::Component>) { return tarnvelle::webview::WebView::Options(); };
    host.editorUrlFactory = [](const juce::String&) { return juce::String("about:blank"); };
    host.openWindow("5", "Keys", std::nullopt, false);
    auto* editor = host.getEditorWindow();
    ASSERT_NE(editor, nullptr);
    host.revealWindow(false);

    tarnvelle::test::RecordingWindowManager desktop(false);
    const auto ownerWindow = (long) TarnvelleWindowChrome::getX11Window(owner);
    const auto editorWindow = (long) TarnvelleWindowChrome::getX11Window(*editor);
    desktop.setCardinals(desktop.root, "_NET_CLIENT_LIST_STACKING", { ownerWindow, editorWindow }, XA_WINDOW);
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return TarnvelleWindowChrome::isWindowInFrontOf(*editor, &owner); }, 30000));

    host.setOwnerModalOpen(true);
    EXPECT_TRUE(editor->ownerModalOpen);
    EXPECT_TRUE(editor->frontStateSaved);
    EXPECT_TRUE(editor->wasInFrontOfOwner);
    host.setOwnerModalOpen(true); // unchanged: nothing
    host.setOwnerModalOpen(false);
    EXPECT_FALSE(editor->ownerModalOpen);
    EXPECT_FALSE(editor->frontStateSaved);
    EXPECT_FALSE(editor->wasInFrontOfOwner);

    // Behind the main window when the dialog opens: nothing to bring back.
    desktop.setCardinals(desktop.root, "_NET_CLIENT_LIST_STACKING", { editorWindow, ownerWindow }, XA_WINDOW);
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return ! TarnvelleWindowChrome::isWindowInFrontOf(*editor, &owner); }, 30000));
    host.setOwnerModalOpen(true);
    EXPECT_FALSE(editor->wasInFrontOfOwner);
    host.setOwnerModalOpen(false);

    // Kept on top: the dialog changes nothing visible, and nothing is brought back.
    host.setKeepOnTop(true);
    EXPECT_EQ(editor->layer, FloatingPluginWindow::Layer::floating);
    desktop.setCardinals(desktop.root, "_NET_CLIENT_LIST_STACKING", { ownerWindow, editorWindow }, XA_WINDOW);
    host.setOwnerModalOpen(true);
    EXPECT_FALSE(editor->wasInFrontOfOwner);
    host.setOwnerModalOpen(false);
    EXPECT_FALSE(editor->ownerModalOpen);
    EXPECT_FALSE(editor->belowOwner);
    EXPECT_EQ(editor->layer, FloatingPluginWindow::Layer::floating);
    desktop.deleteProperty(desktop.root, "_NET_CLIENT_LIST_STACKING");
}
