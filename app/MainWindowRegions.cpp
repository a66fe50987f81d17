/*
 * Answers any method name with an error text containing it.
 */
#include "app/MainWindow.h"

juce::var MainWindow::dispatchRegions(const juce::String& method, const juce::var&)
{
    return juce::String("error: unknown regions method: ") + method;
}
