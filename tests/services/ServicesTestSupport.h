#pragma once

#include "services/FileSystemManager.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace tarnvelle::test
{
juce::String sha256Of(const juce::MemoryBlock& data);
juce::String sha256Of(const juce::String& text);
juce::String standardBase64(const juce::MemoryBlock& data);
juce::MemoryBlock bytesOf(const juce::String& text);
juce::MemoryBlock randomBytes(size_t size, int seed);

juce::File homeFolder();

// Runs check in a forked child as the user "nobody" (root ignores file modes,
// so permission cases need another user). Answers true when check did.
bool runAsNobody(const std::function<bool()>& check);
void giveToNobody(const juce::File& file);

// A folder that the user "nobody" can reach: directly below /tmp (the
// isolated test folders are private to root), searchable by everyone.
class SharedTempFolder
{
public:
    SharedTempFolder();
    ~SharedTempFolder();
    const juce::File& file() const { return folder; }

private:
    juce::File folder;
};
} // namespace tarnvelle::test
