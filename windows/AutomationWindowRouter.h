#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace tarnvelle::automationwindow
{
class AutomationWindowHost;

const juce::String& windowOnlyMessage();
// A JSON integer or double; a flag or a numeric text is no number.
bool isNumber(const juce::var& value);

// The bridge side of the automation window: the main page's
// "automationWindow." calls (open, close, query, hand over a state) and the
// window page's "automationWindowPage." calls (ready, size, focus, actions and
// keys, which go on to the main page as "automationWindowEvent").
// Message thread only.
class AutomationWindowRouter
{
public:
    using Push = std::function<void(const juce::String& event, const juce::var& data)>;

    explicit AutomationWindowRouter(AutomationWindowHost& host, Push push = {});

    juce::var handleMainCommand(const juce::String& method, const juce::var& params);
    juce::var handleWindowCommand(const juce::String& method, const juce::var& params);
    void closeAndNotify();
    void windowClosedByUser();
    void keyWindowChanged(bool isKey);

    bool isOpen() const noexcept { return open; }

private:
    void pushEvent(const juce::String& kind, const juce::String& name = {}, const juce::var& value = {});
    void stopWatch();

    AutomationWindowHost& host;
    Push push;
    bool open = false;
    juce::var state;
    bool watchingKeyWindow = false;
    bool keyWindowSeen = false;
};
} // namespace tarnvelle::automationwindow
