#pragma once

#include "app/window/MainWindow.h"
#include "bridge/PushChannel.h"
#include "tests/webview/WebViewTestSupport.h"

#include <gtest/gtest.h>

// A main window with its pushes captured as the scripts the page would run.
struct WindowFixture : ::testing::Test
{
    void SetUp() override
    {
        tarnvelle::test::useWebViewTestHost();
        window = std::make_unique<MainWindow>("Tarnvelle Pro");
        window->setPushScriptSink([this](const juce::String& script) { scripts.add(script); });
        window->quitApplication = [this] { ++quitCalls; };
    }

    void TearDown() override
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        window.reset();
    }

    // How many captured pushes carry the event name.
    int pushesOf(const juce::String& event) const
    {
        int count = 0;
        for (const auto& script : scripts)
            if (tarnvelle::bridge::PushChannel::envelopeOfScript(script).startsWith("{\"event\":\"" + event + "\""))
                ++count;
        return count;
    }

    std::unique_ptr<MainWindow> window;
    juce::StringArray scripts;
    int quitCalls = 0;
};
