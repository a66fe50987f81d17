#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace tarnvelle::midirec
{
// The MIDI message kinds a recording input filter can name.
struct MessageTypeName
{
    int type;
    const char* name;
};

// In the order the interface shows them.
const std::vector<MessageTypeName>& messageTypeNames();
} // namespace tarnvelle::midirec
