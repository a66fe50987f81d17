#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <optional>

// Content-addressed state files of external plug-in inserts:
// "plugin-state/sha256-<digest>.tvs-plugin-state" inside a project folder,
// referenced from the insert JSON as {version, path, sha256, size}. Every
// function touches only files and its arguments, so any thread may call it.
namespace tarnvelle::plugin_state
{
// 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
juce::String sha256Hex(const juce::MemoryBlock& bytes);

// {version 1, path, sha256, size} of a blob.
juce::var makeReference(const juce::MemoryBlock& state);

// A reference is valid only as makeReference writes it: version 1, a size of
// at least 0, a 64-digit digest (read lower-cased) and exactly the path that
// digest gives. The out-values are filled as they are read, also when invalid.
bool isValidReference(const juce::var& reference, juce::String& path, juce::String& sha256, juce::int64& size);

// Writes the blob under the root folder unless an identical file is there.
bool writeSidecar(const juce::MemoryBlock& state, const juce::File& rootFolder, juce::String& error);

// The bytes of a referenced file, only when the reference is valid, the file
// lies inside the root, has exactly "size" bytes and its digest matches.
// Otherwise `problem`, when given, says why in words for the user ("its state
// file is missing", "failed hash verification", ...).
std::optional<juce::MemoryBlock> readVerifiedSidecar(const juce::File& rootFolder, const juce::var& reference,
                                                     juce::String* problem = nullptr);

// The referenced file's verified bytes read as a plug-in state tree (the
// engine's binary value-tree form); none, with the problem, otherwise.
std::optional<juce::ValueTree> readVerifiedState(const juce::File& rootFolder, const juce::var& reference,
                                                 juce::String* problem = nullptr);

// Copies every referenced file from one root to another, verifying each; a
// references value that is no array copies nothing and succeeds.
bool copySidecars(const juce::File& sourceRoot, const juce::File& destinationRoot, const juce::var& references,
                  juce::String& error);
} // namespace tarnvelle::plugin_state
