#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace tarnvelle
{
// The program's record of the temporary files it makes beside the files it
// writes: one small file in the configuration folder, shared by every process
// of this user. A temporary that a writer killed mid-way left behind is
// removed later only when it stands here, its writer has gone and the file
// on disk is still the one recorded. A name alone never decides: the folders
// written to also hold the user's own files, and "Vocals_temp2.wav" beside
// "Vocals.wav" is theirs.
//
// One line per temporary, a JSON object: the temporary's and its target's
// full paths, the writer's process id and start time (so that a reused pid
// is not taken for the writer), and the file's device and inode once it
// exists. Every change rereads and rewrites the whole record under a
// lock on a file beside it, through a new file renamed over the old one, so
// processes never lose each other's lines and a crash leaves the old record
// or the new one. A damaged record is trusted only up to its first damaged
// line; the rest is set aside in a file beside it, and nothing it names is
// removed.
class TemporaryFileJournal
{
public:
    // `journalFile` is the record; the start-up pass removes files only inside
    // `foldersSwept` (at any depth).
    TemporaryFileJournal(juce::File journalFile, juce::Array<juce::File> foldersSwept);

    // The record of this process's own configuration folder, which writers
    // without a service of their own use; none until the application installs it.
    static void installForThisProcess(std::shared_ptr<TemporaryFileJournal> journal);
    static std::shared_ptr<TemporaryFileJournal> forThisProcess();

    // Records a temporary before it is made. The recorded temporaries of the
    // same target whose writers have gone are removed first: the caller is
    // about to replace that target, so it may clear beside it. Answers "" or
    // why the record could not be written; a write may still go ahead
    // unrecorded, since what is not recorded is only never removed.
    juce::String record(const juce::File& temporary, const juce::File& target);
    // Adds the made file's identity to its line.
    juce::String noteCreated(const juce::File& temporary, juce::int64 device, juce::int64 inode);
    // Drops the line of a temporary that was renamed onto its target or removed.
    void forget(const juce::File& temporary);

    struct SweepReport
    {
        int removed = 0;             // temporaries of writers that have gone
        int runningWriters = 0;      // lines kept: their writers still run
        int keptForTargets = 0;      // lines kept for the next write to their target (outside the swept folders)
        int leftAlone = 0;           // lines dropped without removing their file (see the log)
        int setAside = 0;            // damaged lines moved out of the record
    };

    // One line of the record.
    struct Line;

    // The start-up pass: every line whose writer has gone is dealt with.
    // Reads only the record; never walks a folder.
    SweepReport removeAbandoned();

    // This process's start as the record names writers (Unix milliseconds).
    static juce::int64 startOfThisProcess();

    const juce::File& file() const { return journalFile; }
    juce::File setAsideFile() const;

    // Lines beyond this are refused: something is making temporaries without end.
    static constexpr int maximumLines = 1024;

private:
    using Edit = std::function<bool(juce::Array<Line>& lines, SweepReport& report)>;

    // Runs `edit` on the record under its lock; writes it back when `edit`
    // answers true. Answers "" or why the record could not be read or written.
    juce::String update(const Edit& edit, SweepReport& report) const;
    juce::Array<Line> read(SweepReport& report) const;
    juce::String write(const juce::Array<Line>& lines) const;
    void sweep(juce::Array<Line>& lines, SweepReport& report, const juce::File* onlyTarget) const;

    juce::File journalFile;
    juce::Array<juce::File> foldersSwept;
};
} // namespace tarnvelle
