/*
 * Records which plug-in files failed to scan, with the fingerprint and content stamp they had
 * then, and keeps the records in an XML file. The records live in a vector, and an index maps each
 * path to its position, so both have to change together under dataLock. saveIfChanged writes only
 * when something changed, and load accepts only records written under the same host identity.
 * unchangedSinceFailure compares a record with the file as it is now.
 */
#include "plugins/scan/FailureMemory.h"

#include "plugins/scan/BinaryArchitectures.h"
#include "plugins/scan/ScanStamps.h"

namespace tarnvelle::pluginscan
{
juce::String failureReasonName(FailureReason r)
{
    switch (r)
    {
        case FailureReason::timeout: return "timeout";
        case FailureReason::crashed: return "crashed";
        case FailureReason::no_types: return "no_types";
    }
    // Reached only by a value outside the enum.
    return "crashed";
}

std::optional<FailureReason> failureReasonFromName(const juce::String& name)
{
    if (name == "timeout") return FailureReason::timeout;
    if (name == "crashed") return FailureReason::crashed;
    if (name == "no_types") return FailureReason::no_types;
    return std::nullopt;
}

namespace
{
bool sameBuild(const juce::PluginDescription& a, const juce::PluginDescription& b)
{
    return a.pluginFormatName == b.pluginFormatName && a.fileOrIdentifier == b.fileOrIdentifier
        && a.lastFileModTime.toMilliseconds() == b.lastFileModTime.toMilliseconds();
}
} // namespace

bool unchangedSinceFailure(const FailedFile& record)
{
    const auto now = fingerprintFor(record.format, record.file);
    // The fingerprint is compared first, so the content stamp is computed only when format, path
    // and modification time still agree.
    if (! sameBuild(now, record.description))
        return false;
    return contentStampFor(record.format, record.file) == record.stamp;
}

FailureMemory::FailureMemory(juce::File f) : file(std::move(f)) {}

// Needs dataLock held by the caller. Required after any change that moves records, because the
// index stores positions.
void FailureMemory::reindexLocked()
{
    index.clear();
    for (size_t i = 0; i < records.size(); ++i)
        index.emplace(records[i].file, i); // the first record of a file wins
}

void FailureMemory::remember(const juce::String& format, const juce::String& path, FailureReason reason, const juce::String& name,
                             const juce::String& loadError)
{
    FailedFile record;
    record.format = format;
    record.file = path;
    record.reason = reason;
    record.reasonCode = failureReasonName(reason);
    // Fingerprint and stamp are taken before dataLock, so other threads aren't held up meanwhile.
    record.description = fingerprintFor(format, path);
    record.stamp = contentStampFor(format, path);
    record.failedAt = juce::Time::getCurrentTime().toISO8601(true);
    record.lastFailedRunId = currentRunId();
    record.failedRuns = 1;
    record.name = name;
    record.loadError = loadError;

    const juce::ScopedLock sl(dataLock);
    if (auto it = index.find(path); it != index.end())
    {
        auto& old = records[it->second];
        // Counts runs, not failures: the same build failing in runs A, A and B gives 1, 1 and 2.
        // Another build starts again at 1. An old record without a stamp is matched by its
        // fingerprint alone.
        if (sameBuild(old.description, record.description) && (old.stamp.isEmpty() || old.stamp == record.stamp))
            record.failedRuns = old.failedRuns + (old.lastFailedRunId != record.lastFailedRunId ? 1 : 0);
        // A failure may come without a name; the one learned earlier is kept then.
        if (record.name.isEmpty())
            record.name = old.name;
        // Replaced in place, so the index stays right without being rebuilt.
        old = std::move(record);
    }
    else
    {
        // The size before push_back is the position the new record will get.
        index.emplace(path, records.size());
        records.push_back(std::move(record));
    }
    changed = true;
}

bool FailureMemory::forget(const juce::String& path)
{
    const juce::ScopedLock sl(dataLock);
    // The decrement in the condition suits the unsigned counter: 3 records are visited as 2, 1, 0,
    // and an empty list not at all.
    for (auto i = records.size(); i-- > 0;)
    {
        if (records[i].file == path)
        {
            records.erase(records.begin() + (std::ptrdiff_t) i);
            // The records behind the erased one have moved down by one.
            reindexLocked();
            changed = true;
            return true;
        }
    }
    return false;
}

std::optional<FailedFile> FailureMemory::find(const juce::String& path) const
{
    const juce::ScopedLock sl(dataLock);
    if (auto it = index.find(path); it != index.end())
        return records[it->second];
    return std::nullopt;
}

std::vector<FailedFile> FailureMemory::entries() const
{
    const juce::ScopedLock sl(dataLock);
    // A copy, so the caller can go through it slowly without holding dataLock.
    return records;
}

bool FailureMemory::isChanged() const
{
    const juce::ScopedLock sl(dataLock);
    return changed;
}

bool FailureMemory::saveIfChanged()
{
    // Held until the file is written, so two saves can't finish in the wrong order. dataLock
    // covers only the building of the XML.
    const juce::ScopedLock saving(saveLock);
    juce::XmlElement root("PLUGIN_SCAN_FAILURES");
    {
        const juce::ScopedLock sl(dataLock);
        if (! changed)
            return true;
        // Cleared before the write, so that a failure remembered during it raises the flag again
        // for the next save.
        changed = false;
        root.setAttribute("version", 1);
        root.setAttribute("host", currentHostIdentity());
        for (const auto& r : records)
        {
            auto* e = root.createNewChildElement("FAILED");
            e->setAttribute("format", r.format);
            e->setAttribute("file", r.file);
            e->setAttribute("reason", failureReasonName(r.reason));
            e->setAttribute("reasonCode", r.reasonCode);
            // Empty texts are left out; load reads a missing attribute as empty.
            if (r.name.isNotEmpty())
                e->setAttribute("name", r.name);
            if (r.loadError.isNotEmpty())
                e->setAttribute("loadError", r.loadError);
            e->setAttribute("failedAt", r.failedAt);
            e->setAttribute("failedRuns", r.failedRuns);
            e->setAttribute("lastFailedRunId", r.lastFailedRunId);
            if (r.stamp.isNotEmpty())
                e->setAttribute("stamp", r.stamp);
            // The parent element takes ownership, hence release. The child is the PLUGIN element
            // that load looks for.
            e->addChildElement(r.description.createXml().release());
        }
    }

    if (writeXmlAtomically(root, file))
        return true;

    const juce::ScopedLock sl(dataLock);
    changed = true;
    return false;
}

void FailureMemory::load()
{
    auto xml = juce::parseXML(file);
    // A missing or unparsable file leaves the present records alone.
    if (xml == nullptr)
        return;

    std::vector<FailedFile> loaded;
    bool dropped = false;
    // After a change of version or architecture no old failure is taken over, so those files get a
    // new chance. If there were any, the flag makes the next save replace the file.
    if (xml->getStringAttribute("host") != currentHostIdentity())
    {
        dropped = xml->getNumChildElements() > 0;
    }
    else
    {
        for (auto* e : xml->getChildWithTagNameIterator("FAILED"))
        {
            FailedFile r;
            r.format = e->getStringAttribute("format");
            r.file = e->getStringAttribute("file");
            r.failedAt = e->getStringAttribute("failedAt");
            r.lastFailedRunId = e->getStringAttribute("lastFailedRunId");
            r.reasonCode = e->getStringAttribute("reasonCode");
            r.name = e->getStringAttribute("name");
            r.loadError = e->getStringAttribute("loadError");
            r.stamp = e->getStringAttribute("stamp");
            r.failedRuns = e->getIntAttribute("failedRuns", 1);
            // Keeps at least one run, since FailureCheckSnapshot skips records with less.
            if (r.failedRuns <= 0)
                r.failedRuns = 1;

            const auto reason = failureReasonFromName(e->getStringAttribute("reason"));
            auto* plugin = e->getChildByName("PLUGIN");
            // A record without a known reason, a path or a readable description can't be compared
            // later, so it is passed over.
            if (! reason || plugin == nullptr || r.file.isEmpty() || ! r.description.loadFromXml(*plugin))
                continue;
            if (r.format == "AudioUnit" && ! r.file.startsWith("AudioUnit:"))
            {
                dropped = true;
                continue;
            }
            r.reason = *reason;
            if (r.reasonCode.isEmpty())
                r.reasonCode = failureReasonName(r.reason);
            loaded.push_back(std::move(r));
        }
    }

    const juce::ScopedLock sl(dataLock);
    records = std::move(loaded);
    reindexLocked();
    // Only raised here, never cleared, so changes that were waiting to be saved before the load
    // still count.
    if (dropped)
        changed = true;
}
} // namespace tarnvelle::pluginscan
