/*
 * Joins strerror's text and the number, such as "No such file or directory (OS error 2)".
 */
#include "platform/OsErrorText.h"

#include <cstring>

namespace tarnvelle
{
juce::String osErrorText(int error)
{
    return juce::String(std::strerror(error)).trim() + " (OS error " + juce::String(error) + ")";
}
} // namespace tarnvelle
