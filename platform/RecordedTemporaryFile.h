#pragma once

#include "platform/TemporaryFileJournal.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace tarnvelle
{
// A temporary file beside a target that is to be replaced in one rename.
// It is recorded in the journal before it is made, made exclusively (it never
// takes over a file that exists), and removed with its line when this object
// goes unless it has become the target. Its name is short (a dot and a few
// random characters), so any name the file system allows the target can be
// written.
class RecordedTemporaryFile
{
public:
    explicit RecordedTemporaryFile(const juce::File& target,
                                   std::shared_ptr<TemporaryFileJournal> journal = TemporaryFileJournal::forThisProcess());
    ~RecordedTemporaryFile();

    // Whether the empty temporary exists; else why it could not be made.
    bool createdOk() const { return made; }
    const juce::String& creationError() const { return error; }

    const juce::File& getFile() const { return temporary; }
    const juce::File& getTargetFile() const { return target; }

    // Writes `size` bytes as the temporary's whole content, synced, and
    // answers "" or the reason not every byte is on disk. The framework's
    // own replace calls would put a temporary of their own beside this one;
    // these write into the recorded file itself.
    juce::String write(const void* data, size_t size, bool durable = true);
    bool writeData(const void* data, size_t size);
    bool writeText(const juce::String& text);

    // Moves the temporary over the target in one rename (the temporary takes
    // an old target's permission bits), then makes the rename durable (when
    // asked).
    // Answers "" or the error text of a failed rename.
    juce::String replaceTarget(bool durable = true);
    bool overwriteTargetFileWithTemporary() { return replaceTarget().isEmpty(); }

    // Removes the temporary now (it is removed at the end anyway).
    void remove();

private:
    juce::File target;
    juce::File temporary;
    std::shared_ptr<TemporaryFileJournal> journal;
    juce::int64 device = -1, inode = -1;
    bool made = false;
    bool recorded = false;
    juce::String error;

    JUCE_DECLARE_NON_COPYABLE(RecordedTemporaryFile)
};
} // namespace tarnvelle
