// A real main window driven through its dispatch, for the app rows that
// reach the window itself.
#pragma once

#include "app/window/MainWindow.h"
#include "tests/webview/WebViewTestSupport.h"

#include <gtest/gtest.h>

namespace tarnvelle::test
{
struct AppFixture : ::testing::Test
{
    void SetUp() override
    {
        useWebViewTestHost();
        window = std::make_unique<MainWindow>("Tarnvelle Pro");
        window->setPushScriptSink([](const juce::String&) {});
    }

    void TearDown() override { window.reset(); }

    juce::var call(const juce::String& method, const juce::var& params = {})
    {
        return window->dispatchCommand(method, params, {});
    }

    std::unique_ptr<MainWindow> window;
};
} // namespace tarnvelle::test
