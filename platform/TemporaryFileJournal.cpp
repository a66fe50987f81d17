/*
 * Keeps a record of temporary files being written, so that those whose writer ended midway can be
 * removed later. A writer's line is added by record(), completed with the file's device and inode
 * by noteCreated() and taken out by forget(). Each of these, like removeAbandoned(), passes an
 * edit to update(), which locks, reads the whole record, applies the edit and writes the record
 * back if something changed. sweep() makes the decisions: a file is deleted only when its writer
 * no longer runs and the file still matches its line.
 */
#include "platform/TemporaryFileJournal.h"

#include "platform/CanonicalPath.h"
#include "platform/OsErrorText.h"
#include "platform/ProcessIdentity.h"
#include "platform/FileWrite.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvelle
{
// One JSON line of the record. The pid alone would not identify a writer, since the system reuses
// pids; together with the start time it does. Device and inode identify the file itself, so that
// another file which later takes the same path is not mistaken for it.
struct TemporaryFileJournal::Line
{
    juce::String temporary;
    juce::String target;
    int pid = 0;
    juce::int64 start = 0;   // the writer's start, Unix milliseconds
    juce::int64 device = -1; // -1 until the file exists
    juce::int64 inode = -1;
};

namespace
{
// A damaged record's remainder is kept for a look, never trusted; this much
// of it is enough.
constexpr size_t setAsideLimitBytes = 65536;
// A record this long is not what the program writes.
constexpr juce::int64 longestRecordBytes = 1 << 20;

void logLine(const juce::String& text)
{
    std::cout << "[Tarnvelle][files] " << text << std::endl;
}

// A relative path would name a different file depending on the working directory of the process
// that sweeps, so a line holding one counts as damaged.
bool isAbsoluteAndPlain(const juce::String& path)
{
    return path.startsWithChar('/') && ! canonicalpath::hasDotComponent(path);
}

// Takes whole numbers only. The parser yields an int or an int64 depending on size, so both pass;
// a missing member, a string or a fraction such as 1.5 gives nothing.
std::optional<juce::int64> integerMember(const juce::var& object, const char* name)
{
    const auto value = object.getProperty(name, {});
    if (! value.isInt() && ! value.isInt64())
        return std::nullopt;
    return (juce::int64) value;
}

// A line the program could have written, or nothing.
std::optional<TemporaryFileJournal::Line> parseLine(const juce::String& text)
{
    juce::var parsed;
    if (juce::JSON::parse(text, parsed).failed() || ! parsed.isObject())
        return std::nullopt;
    TemporaryFileJournal::Line line;
    const auto temporary = parsed.getProperty("temporary", {});
    const auto target = parsed.getProperty("target", {});
    const auto start = integerMember(parsed, "start");
    const auto pid = integerMember(parsed, "pid");
    // The upper limit on the pid is the largest 32-bit int, so the cast below cannot change the
    // value.
    if (! temporary.isString() || ! target.isString() || ! start || *start <= 0 || ! pid || *pid <= 0 || *pid > 0x7fffffff)
        return std::nullopt;
    line.temporary = temporary.toString();
    line.target = target.toString();
    line.start = *start;
    line.pid = (int) *pid;
    if (! isAbsoluteAndPlain(line.temporary) || ! isAbsoluteAndPlain(line.target))
        return std::nullopt;
    const auto device = integerMember(parsed, "device");
    const auto inode = integerMember(parsed, "inode");
    // Both or neither: a line with only one of the two, or with a negative one, is refused as a
    // whole. With neither, the fields keep their -1, meaning that the file's identity was never
    // recorded.
    if (parsed.hasProperty("device") || parsed.hasProperty("inode"))
    {
        if (! device || ! inode || *device < 0 || *inode < 0)
            return std::nullopt;
        line.device = *device;
        line.inode = *inode;
    }
    return line;
}

juce::String lineText(const TemporaryFileJournal::Line& line)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("temporary", line.temporary);
    object->setProperty("target", line.target);
    object->setProperty("pid", line.pid);
    object->setProperty("start", line.start);
    if (line.inode >= 0)
    {
        object->setProperty("device", line.device);
        object->setProperty("inode", line.inode);
    }
    // The var takes over the new object by reference count. The last argument keeps everything on
    // one line, which read() relies on because it splits the record at line breaks.
    return juce::JSON::toString(juce::var(object), true);
}

std::mutex& processLock()
{
    static std::mutex lock;
    return lock;
}

std::mutex& installedLock()
{
    static std::mutex lock;
    return lock;
}

std::shared_ptr<TemporaryFileJournal>& installedJournal()
{
    static std::shared_ptr<TemporaryFileJournal> journal;
    return journal;
}
} // namespace

TemporaryFileJournal::TemporaryFileJournal(juce::File file, juce::Array<juce::File> folders)
    : journalFile(std::move(file)), foldersSwept(std::move(folders))
{
}

void TemporaryFileJournal::installForThisProcess(std::shared_ptr<TemporaryFileJournal> journal)
{
    const std::lock_guard<std::mutex> guard(installedLock());
    installedJournal() = std::move(journal);
}

std::shared_ptr<TemporaryFileJournal> TemporaryFileJournal::forThisProcess()
{
    // Hands out a shared pointer of its own, so the caller's journal stays alive even if another
    // one is installed meanwhile.
    const std::lock_guard<std::mutex> guard(installedLock());
    return installedJournal();
}

juce::int64 TemporaryFileJournal::startOfThisProcess()
{
    // Read again in a forked child: it is a writer of its own.
    static std::mutex lock;
    static int pid = 0;
    static juce::int64 start = 0;
    const std::lock_guard<std::mutex> guard(lock);
    // The stored pid starts at 0, which getpid() never returns here, so the first call always
    // reads the start time.
    if (pid != (int) ::getpid())
    {
        pid = (int) ::getpid();
        start = processidentity::processStartTimeUnixMs(pid);
    }
    return start;
}

juce::File TemporaryFileJournal::setAsideFile() const
{
    return journalFile.getSiblingFile(journalFile.getFileName() + ".damaged");
}

// Adds a line for a temporary that is about to be written, and first clears away what ended
// writers left for the same target. An empty answer means the line was recorded; anything else is
// the reason it was not.
juce::String TemporaryFileJournal::record(const juce::File& temporary, const juce::File& target)
{
    Line line;
    line.temporary = temporary.getFullPathName();
    line.target = target.getFullPathName();
    line.pid = (int) ::getpid();
    line.start = startOfThisProcess();
    SweepReport report;
    bool full = false;
    const auto error = update([&](juce::Array<Line>& lines, SweepReport& r) {
        const auto before = lines.size();
        sweep(lines, r, &target);
        // Lines kept for a later write to their target go first: their writers have gone.
        for (int i = 0; i < lines.size() && lines.size() >= maximumLines;)
            if (! processidentity::isRunning(lines[i].pid, lines[i].start))
                lines.remove(i);
            else
                ++i;
        // Still full here means that the loop reached the end and found each remaining line's
        // writer running, so there is nothing left to give up.
        full = lines.size() >= maximumLines;
        if (! full)
            lines.add(line);
        // When full, the new line is not added, but lines dropped on the way still have to be
        // written back.
        return ! full || lines.size() != before;
    }, report);
    if (error.isNotEmpty())
        return error;
    if (full)
        logLine("the record of temporary files holds " + juce::String(maximumLines) + " lines of running writers; "
                + temporary.getFullPathName().quoted() + " is not recorded");
    return full ? juce::String("the record of temporary files is full") : juce::String();
}

// Completes this process's line once the file exists and its device and inode are known. Without a
// matching line the record stays as it is and the answer is still empty.
juce::String TemporaryFileJournal::noteCreated(const juce::File& temporary, juce::int64 device, juce::int64 inode)
{
    SweepReport report;
    const auto path = temporary.getFullPathName();
    return update([&](juce::Array<Line>& lines, SweepReport&) {
        for (auto& line : lines)
            if (line.temporary == path && line.pid == (int) ::getpid())
            {
                line.device = device;
                line.inode = inode;
                return true;
            }
        return false;
    }, report);
}

// The pid is part of the match, so another process's line for the same path stays. A failure is
// not reported: a line left behind is dropped by a later sweep once its writer has ended and its
// file is gone.
void TemporaryFileJournal::forget(const juce::File& temporary)
{
    SweepReport report;
    const auto path = temporary.getFullPathName();
    update([&](juce::Array<Line>& lines, SweepReport&) {
        const auto before = lines.size();
        lines.removeIf([&](const Line& line) { return line.temporary == path && line.pid == (int) ::getpid(); });
        return lines.size() != before;
    }, report);
}

TemporaryFileJournal::SweepReport TemporaryFileJournal::removeAbandoned()
{
    SweepReport report;
    const auto error = update([&](juce::Array<Line>& lines, SweepReport& r) {
        const auto before = lines.size();
        sweep(lines, r, nullptr);
        // A sweep only takes lines out and never alters one, so comparing the counts is enough to
        // notice a change.
        return lines.size() != before;
    }, report);
    if (error.isNotEmpty())
        logLine("temporary files of earlier runs were not looked at: " + error);
    else if (report.removed + report.leftAlone + report.setAside + report.keptForTargets > 0)
        logLine("temporary files of writers that ended mid-way: " + juce::String(report.removed) + " removed, "
                + juce::String(report.leftAlone) + " left alone, " + juce::String(report.keptForTargets)
                + " kept for the next write to their target, " + juce::String(report.setAside)
                + " damaged lines set aside; " + juce::String(report.runningWriters) + " of running writers kept");
    return report;
}

// Goes through the lines and rebuilds the list from those to keep. A line that is not added to the
// kept ones is forgotten, whether its file was removed, was already gone or was left alone. With a
// target, only that target's lines are judged; with nullptr, all are.
void TemporaryFileJournal::sweep(juce::Array<Line>& lines, SweepReport& report, const juce::File* onlyTarget) const
{
    const auto targetPath = onlyTarget != nullptr ? onlyTarget->getFullPathName() : juce::String();
    juce::Array<Line> kept;
    for (const auto& line : lines)
    {
        if (onlyTarget != nullptr && line.target != targetPath)
        {
            kept.add(line);
            continue;
        }
        // Asked before the file is looked at: a running writer may still be filling it, or may be
        // about to create it.
        if (processidentity::isRunning(line.pid, line.start))
        {
            ++report.runningWriters;
            kept.add(line);
            continue;
        }

        const juce::File temporary(line.temporary);
        // Only counts and logs. The line is not kept afterwards, so a file left alone is reported
        // once and later sweeps no longer consider it.
        const auto leaveAlone = [&](const juce::String& why) {
            ++report.leftAlone;
            logLine("left " + line.temporary.quoted() + " alone: " + why);
        };

        // The program makes its temporaries beside their targets.
        if (temporary.getParentDirectory() != juce::File(line.target).getParentDirectory())
        {
            leaveAlone("it does not lie beside the file it was written for");
            continue;
        }

        struct stat info {};
        // lstat() looks at the entry itself, so a symbolic link put in the file's place is seen as
        // a link and fails the regular-file test below.
        if (::lstat(line.temporary.toRawUTF8(), &info) != 0)
        {
            if (errno != ENOENT)
                leaveAlone("it could not be looked at: " + osErrorText(errno));
            continue; // already gone
        }

        // At start-up only inside the program's own folders; elsewhere (a
        // folder the user chose to save in) the next write to its target,
        // which checks that target, removes it.
        const bool inSweptFolder = std::any_of(foldersSwept.begin(), foldersSwept.end(),
                                               [&](const juce::File& folder) { return temporary.isAChildOf(folder); });
        if (onlyTarget == nullptr && ! inSweptFolder)
        {
            ++report.keptForTargets;
            kept.add(line);
            continue;
        }

        // The file is unlinked only after every test has passed. Inode numbers are unique only
        // within one device, so both must match: with device 5 and inode 42 recorded, a file on
        // device 5 with inode 43 stays.
        if (! S_ISREG(info.st_mode))
            leaveAlone("it is no longer a regular file");
        else if (info.st_uid != ::geteuid())
            leaveAlone("it belongs to another user");
        else if (line.inode >= 0 && ((juce::int64) info.st_dev != line.device || (juce::int64) info.st_ino != line.inode))
            leaveAlone("it is not the file that was recorded");
        // Nothing is written into a temporary before its identity is recorded,
        // so one recorded without it must still be empty.
        else if (line.inode < 0 && info.st_size != 0)
            leaveAlone("it is not the file that was recorded");
        else if (::unlink(line.temporary.toRawUTF8()) == 0)
            ++report.removed;
        else
            leaveAlone(juce::String("it could not be removed: ") + osErrorText(errno));
    }
    lines.swapWith(kept);
}

// Answers the lines up to the first damaged one. A missing record, or one that cannot be opened or
// is not a regular file of this user, gives an empty list, so no file is removed on its account.
juce::Array<TemporaryFileJournal::Line> TemporaryFileJournal::read(SweepReport& report) const
{
    juce::Array<Line> lines;
    // O_NONBLOCK matters if the path is a named pipe: opening it would otherwise wait for a writer
    // while the locks are held. The type is checked on the open descriptor, so it is the type of
    // what is actually read.
    const int fd = ::open(journalFile.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
    {
        if (errno != ENOENT)
            logLine("the record of temporary files " + journalFile.getFullPathName().quoted()
                    + " could not be opened (" + osErrorText(errno) + "); none of the files it names is removed");
        return lines;
    }
    struct stat info {};
    juce::MemoryBlock bytes;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
    {
        // The size bounds both the memory taken and the bytes read, whatever the file claims to
        // hold.
        const auto size = std::min<juce::int64>(info.st_size, longestRecordBytes);
        bytes.setSize((size_t) size);
        juce::int64 got = 0;
        while (got < size)
        {
            const auto n = ::read(fd, static_cast<char*>(bytes.getData()) + got, (size_t) (size - got));
            if (n <= 0)
                break;
            got += n;
        }
        // Shrinks the block to what arrived; after a short read the rest would be uninitialised
        // memory parsed as text.
        bytes.setSize((size_t) got);
    }
    else
        logLine("the record of temporary files is not a regular file of this user; none of the files it names is removed");
    ::close(fd);

    const auto text = bytes.toString();
    auto texts = juce::StringArray::fromLines(text);
    // The last line of a whole record ends with a line break.
    if (texts.size() > 0 && texts[texts.size() - 1].isEmpty())
        texts.remove(texts.size() - 1);

    int sound = 0;
    for (; sound < texts.size(); ++sound)
    {
        auto line = parseLine(texts[sound]);
        if (! line)
            break;
        lines.add(*line);
    }
    if (sound < texts.size())
    {
        juce::StringArray rest;
        for (int i = sound; i < texts.size(); ++i)
            rest.add(texts[i]);
        // update() compares this count to learn that the record has to be rewritten without the
        // damaged part.
        report.setAside += rest.size();
        auto kept = rest.joinIntoString("\n");
        if ((size_t) kept.getNumBytesAsUTF8() > setAsideLimitBytes)
            kept = juce::String::fromUTF8(kept.toRawUTF8(), (int) setAsideLimitBytes);
        filewrite::replaceFileWithText(setAsideFile(), kept + "\n", "\n", { nullptr, true });
        logLine("the record of temporary files is damaged from its line " + juce::String(sound + 1) + ": "
                + juce::String(rest.size()) + " lines were set aside in " + setAsideFile().getFullPathName().quoted()
                + " and none of the files they name is removed");
    }
    return lines;
}

// Writes the lines to a second file and renames it over the record, so the record is replaced in
// one step and a failed write leaves the old one in place. An empty list gives an empty record,
// not a missing one.
juce::String TemporaryFileJournal::write(const juce::Array<Line>& lines) const
{
    juce::String text;
    for (const auto& line : lines)
        text << lineText(line) << "\n";

    // A fixed name of the program's own beside the record, written only under
    // the lock.
    const auto next = journalFile.getSiblingFile(journalFile.getFileName() + ".new");
    // O_TRUNC clears whatever an interrupted write left under this name.
    const int fd = ::open(next.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return juce::String("the record could not be written: ") + osErrorText(errno);
    const int error = filewrite::writeAll(fd, text.toRawUTF8(), text.getNumBytesAsUTF8());
    const bool ok = error == 0;
    // Not synced: after a crash of the system a line lost only leaves a
    // temporary behind, and a stale one names a file that is gone or has
    // another inode, which is never removed.
    ::close(fd);
    // The rename is tried only after a complete write.
    if (! ok || ::rename(next.getFullPathName().toRawUTF8(), journalFile.getFullPathName().toRawUTF8()) != 0)
    {
        ::unlink(next.getFullPathName().toRawUTF8());
        return juce::String("the record could not be written: ") + osErrorText(ok ? errno : error);
    }
    return {};
}

// The one way to the record, with both locks held from the read to the write so that no other
// change falls in between. The edit answers whether it changed the lines. It must not call
// record(), noteCreated(), forget() or removeAbandoned() itself: the process lock is not
// recursive.
juce::String TemporaryFileJournal::update(const Edit& edit, SweepReport& report) const
{
    // Threads of this process first, then other processes through the lock file.
    const std::lock_guard<std::mutex> guard(processLock());
    if (! journalFile.getParentDirectory().isDirectory() && journalFile.getParentDirectory().createDirectory().failed())
        return "the folder of the record could not be made";
    // A file of its own rather than the record: write() replaces the record by renaming, and a
    // lock on the old file would not hold back a process that opens the new one.
    const auto lockPath = journalFile.getSiblingFile(journalFile.getFileName() + ".lock").getFullPathName();
    const int lockFd = ::open(lockPath.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0)
        return juce::String("the record's lock could not be opened: ") + osErrorText(errno);
    // Waits as long as another process holds the lock; a signal that interrupts the wait only
    // starts it again.
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR)
    {
    }

    // Compared with the later count instead of with zero, so a report that already carries a
    // number does not cause a needless write.
    const int setAsideBefore = report.setAside;
    auto lines = read(report);
    juce::String error;
    // A damaged record is written again with its sound lines only.
    if (edit(lines, report) || report.setAside > setAsideBefore)
        error = write(lines);

    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    return error;
}
} // namespace tarnvelle
