#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <memory>

namespace tarnvelle::settings
{
// Settings files are read by the framework's XML reader, which recurses once
// per nesting level and reads a file of any size whole. A settings file is a
// few kilobytes a few levels deep; one far larger, far deeper, or not a
// properties document at all cannot be read. Such a file is moved aside,
// kept whole beside the original under the suffix ".unreadable", the reason
// is logged, and the file opens with every key at its default; the first
// setting written then makes a new file.
inline constexpr juce::int64 maximumSettingsFileBytes = 1024 * 1024;
inline constexpr int maximumSettingsFileDepth = 64;

// Why the file cannot be read as settings; empty when it may be handed to
// the framework's reader (a missing or empty file included). Never recurses.
juce::String unreadableSettingsFileReason(const juce::File& file);

// Opens the properties file at `file`, first moving an unreadable file aside.
std::unique_ptr<juce::PropertiesFile> openCheckedPropertiesFile(const juce::File& file,
                                                                const juce::PropertiesFile::Options& options);
} // namespace tarnvelle::settings
