#pragma once

#include "platform/RecordedTemporaryFile.h"
#include "services/NetworkTransfers.h"

#include <juce_core/juce_core.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>

// The page's only way to the file system: listing, reads, writes, atomic
// verified writes, guarded deletion and network transfers. Every operation
// answers a JSON value ({success, ...} objects, or a listing) and never throws.
// The operations are plain synchronous calls; the bridge runs them on its
// worker lanes (downloads and uploads on the network lane, the rest on the
// local-IO lane), and the few members shared between threads have their own
// locks.
class FileSystemManager
{
public:
    struct Folders
    {
        juce::File documentsAppFolder;      // <documents>/Tarnvelle Pro
        juce::File configurationAppFolder;  // <configuration>/Tarnvelle Pro
    };

    // Folders from the user's documents and configuration folders.
    FileSystemManager();
    // Explicit folders, for tests that need them elsewhere.
    explicit FileSystemManager(Folders folders, tarnvelle::TransferLimits limits = tarnvelle::TransferLimits());
    ~FileSystemManager();

    using Progress = std::function<void(juce::int64 bytesReceived, juce::int64 totalBytes)>;

    // Folder getters: {path}.
    juce::var getSessionsDir() const;
    juce::var getAppDataDir() const;
    juce::var getAppSupportDir() const;

    const juce::File& documentsAppFolder() const { return documentsFolder; }
    const juce::File& configurationAppFolder() const { return configurationFolder; }
    const juce::File& sessionsFolder() const { return sessionsDir; }

    // Write roots: folders chosen by the user that atomic writes may target.
    void registerAllowedWriteRoot(const juce::String& path);
    bool isAllowedAtomicWriteTarget(const juce::File& target) const;
    juce::StringArray allowedWriteRoots() const;

    // Plain operations.
    juce::var readFile(const juce::String& path) const;
    juce::var writeFile(const juce::String& path, const juce::String& contents) const;
    juce::var readFileBase64(const juce::String& path) const;
    juce::var writeFileBase64(const juce::String& path, const juce::String& base64) const;
    juce::var fileExists(const juce::String& path) const;
    juce::var ensureDir(const juce::String& path) const;
    juce::var listDir(const juce::String& path) const;
    juce::var copyFile(const juce::String& sourcePath, const juce::String& destPath) const;
    juce::var renameFile(const juce::String& sourcePath, const juce::String& destPath) const;
    juce::var copyFileIfDifferent(const juce::String& sourcePath, const juce::String& destPath) const;

    // Guarded deletion of a file or a folder tree.
    juce::var deleteFileOrDir(const juce::String& path) const;

    // Atomic verified writes: the target is replaced only by content whose
    // size and SHA-256 match what the caller declared.
    juce::var beginAtomicWrite(const juce::String& targetPath, juce::int64 expectedBytes, const juce::String& sha256) const;
    juce::var appendAtomicWriteChunk(const juce::String& writeId, juce::int64 offset, const juce::String& base64) const;
    juce::var commitAtomicWrite(const juce::String& writeId) const;
    juce::var abortAtomicWrite(const juce::String& writeId) const;
    // A write that need not outlive a crash (`durable` false) is neither
    // synced nor read back: its content was checked before it was written.
    juce::var writeFileAtomic(const juce::String& targetPath, const juce::MemoryBlock& data, const juce::String& sha256,
                              bool durable = true) const;
    // Every temporary file a write makes is recorded in the journal of the
    // configuration folder first, and each write to a target removes the
    // recorded temporaries that writers killed mid-way left beside it. This
    // start-up pass removes every recorded temporary whose writer has gone;
    // it reads only the journal and answers how many files went. Nothing
    // that was not recorded is ever removed, whatever its name.
    int removeAbandonedTemporaries() const;
    // The journal this service records its temporary files in.
    const std::shared_ptr<tarnvelle::TemporaryFileJournal>& temporaryFileJournal() const { return journal; }
    static constexpr const char* temporaryFileJournalName = "temporary-files.journal";

    // Network transfers (blocking; run them off the message thread).
    juce::var downloadFile(const juce::String& url, const juce::String& destPath) const;
    juce::var downloadFile(const juce::String& url, const juce::String& destPath, Progress progress) const;
    juce::var uploadFile(const juce::String& localPath, const juce::String& url, const juce::String& contentType) const;

    // Stops every running transfer and any started later (shutdown).
    void cancelAllTransfers() { transfers->cancelAll(); }
    tarnvelle::NetworkTransfers& networkTransfers() const { return *transfers; }

    // Standard RFC 4648 base64 as the page sends it; false on any malformed text.
    static bool decodeStandardBase64(const juce::String& text, juce::MemoryBlock& out);

    // Limits of the atomic writes.
    static constexpr juce::int64 maxAtomicWriteBytes = 268435456;
    static constexpr juce::int64 maxDeclaredAtomicBytes = 536870912;
    static constexpr int maxAtomicChunkBytes = 8192;
    static constexpr int maxOpenAtomicWrites = 16;
    static constexpr juce::int64 atomicWriteIdleMs = 120000;

    // Wall clock of the transaction expiry (milliseconds since 1970); tests
    // replace it to age transactions without waiting.
    void setClockForTesting(std::function<juce::int64()> nowMs) { wallClock = std::move(nowMs); }
    int openAtomicWriteCountForTesting() const;

private:
    // One open atomic write; its temporary file goes with it unless it was
    // renamed onto the target.
    struct AtomicWriteState
    {
        AtomicWriteState(const juce::File& t, std::shared_ptr<tarnvelle::TemporaryFileJournal> journal)
            : target(t), temporary(t, std::move(journal)) {}

        juce::File target;
        tarnvelle::RecordedTemporaryFile temporary;
        juce::int64 expectedSize = 0;
        juce::int64 bytesWritten = 0;
        juce::String expectedDigest;
        juce::int64 lastActivity = 0;
        juce::String targetStamp; // the target on disk when the write began
    };

    juce::int64 nowMs() const;
    // Open writes that a newer write to their target replaced or that expired,
    // with the reason their writer is given; under the transaction lock.
    void noteEndedWrite(const juce::String& writeId, const juce::String& reason) const;
    juce::String endedWriteReason(const juce::String& writeId) const;
    juce::StringArray protectedFolderPaths() const;
    juce::StringArray listedSessionPaths() const;

    juce::File documentsFolder;
    juce::File configurationFolder;
    juce::File sessionsDir;
    std::shared_ptr<tarnvelle::TemporaryFileJournal> journal;

    juce::CriticalSection writeRootLock;
    juce::StringArray writeRoots;

    juce::CriticalSection transactionLock;
    mutable std::map<juce::String, std::unique_ptr<AtomicWriteState>> transactions;
    mutable std::deque<std::pair<juce::String, juce::String>> endedWrites;

    std::unique_ptr<tarnvelle::NetworkTransfers> transfers;
    std::function<juce::int64()> wallClock;

    JUCE_DECLARE_NON_COPYABLE(FileSystemManager)
};
