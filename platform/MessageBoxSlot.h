#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace tarnvelle
{
// At most one message box at a time: showing a new one closes the previous
// one (its callback receives 0), and close() does the same. The box is an
// AlertWindow in a modal state that deletes itself when dismissed; the slot
// only holds a safe pointer to it.
class MessageBoxSlot
{
public:
    struct Button
    {
        juce::String text;
        int result;
        juce::KeyPress shortcut;
    };

    using Callback = std::function<void(int result)>;

    MessageBoxSlot() = default;
    ~MessageBoxSlot();

    juce::AlertWindow* show(const juce::String& title, const juce::String& message, juce::MessageBoxIconType icon,
                            const std::vector<Button>& buttons, Callback callback);

    void close();

    juce::AlertWindow* current() const { return window.getComponent(); }

private:
    juce::Component::SafePointer<juce::AlertWindow> window;

    JUCE_DECLARE_NON_COPYABLE(MessageBoxSlot)
};
} // namespace tarnvelle
