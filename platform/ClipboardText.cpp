#include "platform/ClipboardText.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace tarnvelle
{
void copyTextToClipboard(const juce::String& text)
{
    juce::SystemClipboard::copyTextToClipboard(text);
    // The framework leaves its claim on the selection in the display
    // connection's buffer until the next event pass; reading is a round trip
    // that sends it, so other programs see the text once the caller answers.
    juce::SystemClipboard::getTextFromClipboard();
}
} // namespace tarnvelle
