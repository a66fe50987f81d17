#pragma once

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <optional>
#include <utility>

// Small pieces shared by the source files of FileSystemManager.
namespace tarnvelle::fileservice
{
// An object with its members in the order given.
juce::var makeObject(std::initializer_list<std::pair<const char*, juce::var>> members);
juce::var failure(const juce::String& error);

// The page's path text as a file: absolute ("/" or "~" first) or nothing, so a
// relative text never resolves against the working folder. A name the page
// was shown with U+FFFD for bytes that are not UTF-8 names that file.
std::optional<juce::File> absoluteFile(const juce::String& pathText);

// Lower-case hexadecimal SHA-256 of a block, or of a file's content (empty
// text when the file cannot be read or is not a regular file).
juce::String sha256Hex(const void* data, size_t size);
juce::String sha256HexOfFile(const juce::File& file);

// A declared digest, trimmed and lower-cased; valid when 64 hex digits.
juce::String normaliseDigest(const juce::String& text);
bool isValidDigest(const juce::String& normalised);

// Flushes a file's data to the disk (by path, after its stream is closed).
bool syncFile(const juce::File& file);

// Creates a folder with its missing parents and answers "" or the
// framework's message for the level that could not be made. A creation that
// fails part-way takes away the levels it made. With created given, the
// folders this call made are appended (outermost first), so a caller whose
// later step fails can take them away with removeCreatedFolders: a failed
// call leaves no empty folders behind.
juce::String createFolder(const juce::File& folder, juce::Array<juce::File>* created = nullptr);
// Removes the folders, innermost first, each only while it is still empty.
void removeCreatedFolders(const juce::Array<juce::File>& created);
} // namespace tarnvelle::fileservice
