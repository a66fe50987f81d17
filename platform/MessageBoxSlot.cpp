/*
 * Keeps one AlertWindow reachable through a safe pointer: show() empties the slot through close()
 * before filling it, and the destructor dismisses a box that is still up.
 */
#include "platform/MessageBoxSlot.h"

namespace tarnvelle
{
MessageBoxSlot::~MessageBoxSlot()
{
    close();
}

juce::AlertWindow* MessageBoxSlot::show(const juce::String& title, const juce::String& message, juce::MessageBoxIconType icon,
                                        const std::vector<Button>& buttons, Callback callback)
{
    close();

    auto* alert = new juce::AlertWindow(title, message, icon);
    for (const auto& button : buttons)
        alert->addButton(button.text, button.result, button.shortcut);

    window = alert;
    // The lambda copies the callback, not the slot, so it does not need the slot to outlive the
    // box.
    alert->enterModalState(true, juce::ModalCallbackFunction::create([callback](int result) {
                               if (callback)
                                   callback(result);
                           }),
                           true);
    return alert;
}

void MessageBoxSlot::close()
{
    if (auto* alert = window.getComponent())
    {
        // Emptied first, so a close() made during the dismissal finds nothing to dismiss.
        window = nullptr;
        alert->exitModalState(0);
    }
}
} // namespace tarnvelle
