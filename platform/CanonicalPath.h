#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace tarnvelle::canonicalpath
{
// Path comparisons for guards (deletion, write targets, write roots). JUCE's
// File compares path texts, keeps "/.." unnormalised and its child test follows
// symbolic links in parents without noticing, so every guard compares paths
// resolved by realpath instead.

// True when the path has a "." or ".." component (an empty component from a
// doubled separator does not count).
bool hasDotComponent(const juce::String& path);

// Resolves an absolute path the way the kernel will when the file is used:
// every symbolic link in the existing leading part is followed (realpath) and
// the part that does not exist yet is appended as written. With
// followFinalLink false, a final component that is itself a symbolic link is
// kept as the link (what rename and unlink act on). Answers nothing when the
// path is not absolute, has "." or ".." components, or cannot be resolved
// (a loop of links, a folder that cannot be searched).
std::optional<juce::String> resolve(const juce::String& absolutePath, bool followFinalLink = true);
std::optional<juce::String> resolve(const juce::File& file, bool followFinalLink = true);

// Component-wise tests on resolved paths ("/a/bc" is not inside "/a/b").
bool isInside(const juce::String& child, const juce::String& parent);      // strictly below
bool isSameOrInside(const juce::String& child, const juce::String& parent);
} // namespace tarnvelle::canonicalpath
