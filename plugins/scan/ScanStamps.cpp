/*
 * Derives the values by which a changed plug-in file is noticed, and holds small helpers for scan
 * records. Plain files are told apart by date alone, while folders also get a stamp summed over
 * selected files inside them. Nothing is cached except the run id, so each call reads the disk
 * again.
 */
#include "plugins/scan/ScanStamps.h"

#include "platform/RecordedTemporaryFile.h"

namespace tarnvelle::pluginscan
{
namespace
{
// The three totals complement each other: swapping in an older file may leave newest alone but
// usually shifts size, and adding an empty file shows in count.
struct StampTotals
{
    juce::int64 newest = 0, size = 0, count = 0;

    void add(const juce::File& f)
    {
        newest = std::max(newest, f.getLastModificationTime().toMilliseconds());
        size += f.getSize();
        ++count;
    }
};
} // namespace

juce::PluginDescription fingerprintFor(const juce::String& formatName, const juce::String& id)
{
    juce::PluginDescription d;
    d.pluginFormatName = formatName;
    d.fileOrIdentifier = id;
    juce::int64 seconds = 0;
    if (juce::File::isAbsolutePath(id))
    {
        const juce::File f(id);
        if (f.exists())
            seconds = f.getLastModificationTime().toMilliseconds() / 1000;
    }
    // Cut to whole seconds: 1700000000999 ms becomes 1700000000000. Identifiers that are not
    // absolute paths, and missing files, get 0.
    d.lastFileModTime = juce::Time(seconds * 1000);
    return d;
}

// Looks at files directly in Contents and one folder below it, no deeper. Files of 10 and 20
// bytes, the newer dated 5000 ms, give "bundle:5000:30:2"; without any files the result is
// "bundle:0:0:0".
juce::String bundleContentStamp(const juce::File& bundle)
{
    StampTotals totals;
    const auto contents = bundle.getChildFile("Contents");
    for (const auto& entry : juce::RangedDirectoryIterator(contents, false, "*", juce::File::findFilesAndDirectories))
    {
        const auto f = entry.getFile();
        if (! entry.isDirectory())
        {
            totals.add(f);
            continue;
        }
        // From Resources only moduleinfo.json counts, so changes to other resources leave the
        // stamp as it was.
        if (f.getFileName().equalsIgnoreCase("Resources"))
        {
            const auto info = f.getChildFile("moduleinfo.json");
            if (info.existsAsFile())
                totals.add(info);
            continue;
        }
        for (const auto& inner : juce::RangedDirectoryIterator(f, false, "*", juce::File::findFiles))
            totals.add(inner.getFile());
    }
    return "bundle:" + juce::String(totals.newest) + ":" + juce::String(totals.size) + ":" + juce::String(totals.count);
}

juce::String contentStampFor(const juce::String&, const juce::String& id)
{
    if (! juce::File::isAbsolutePath(id))
        return {};
    const juce::File f(id);
    // A plug-in that is a single file has no stamp and relies on its fingerprint.
    return f.isDirectory() ? bundleContentStamp(f) : juce::String();
}

juce::String currentRunId()
{
    static const juce::String id = juce::Uuid().toString();
    return id;
}

juce::String describeReasonCodeForUser(const juce::String& code)
{
    if (code == "32_bit") return "32-bit plug-in";
    if (code == "other_processor") return "built for ARM processors only";
    if (code == "timeout") return "scan timed out";
    if (code == "crashed") return "crashed the scan";
    if (code == "no_types") return "no usable plug-in found";
    return {};
}

bool writeXmlAtomically(const juce::XmlElement& element, const juce::File& target)
{
    if (! target.getParentDirectory().createDirectory())
        return false;
    tarnvelle::RecordedTemporaryFile temp(target);
    // A failed write stops before the move, so the target keeps its old content.
    return temp.writeText(element.toString()) && temp.overwriteTargetFileWithTemporary();
}
} // namespace tarnvelle::pluginscan
