/*
 * Opens the application's settings file and converts the structured values kept in it as text. The
 * functions for buffer sizes and recording latency are pure conversions: the caller passes the
 * stored text in and writes back the text they return. Readers check every value and fall back to
 * a default, logging the reason once per key, while writers limit or refuse values before they are
 * stored. Plugin folders are kept as plain lines, the two device settings as JSON objects keyed by
 * device.
 */
#include "settings/AppSettings.h"

#include "platform/AppFolders.h"
#include "platform/JsonReader.h"
#include "settings/CheckedPropertiesFile.h"

#include <cmath>
#include <mutex>
#include <set>

namespace tarnvelle::settings
{
juce::PropertiesFile::Options appSettingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = appfolders::applicationFolderName;
    options.filenameSuffix = "settings";
    options.folderName = appfolders::applicationFolderName;
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    // Changes are written about three seconds after they are made, so code that needs a value on
    // disk at once has to call save itself.
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    // Without a process lock, nothing here coordinates two processes that write the file.
    options.processLock = nullptr;
    return options;
}

// Returns a reference so that tests can assign a folder. A default-constructed File means no
// override.
juce::File& appSettingsFolderOverrideForTests()
{
    static juce::File folder;
    return folder;
}

juce::File appSettingsFile()
{
    const auto options = appSettingsOptions();
    const auto& override = appSettingsFolderOverrideForTests();
    if (override != juce::File())
        return override.getChildFile(options.applicationName + "." + options.filenameSuffix);
    return options.getDefaultFile();
}

// Each call gives the caller a separate object read from the file, so a change in one is not seen
// by another that is already open.
std::unique_ptr<juce::PropertiesFile> openAppSettings()
{
    return openCheckedPropertiesFile(appSettingsFile(), appSettingsOptions());
}

// Keeps the stored order and drops blank lines, relative paths and repeats. "/a", "b" and " /a "
// on three lines give just "/a".
juce::StringArray parsePluginSearchFolders(const juce::String& storedText)
{
    juce::StringArray folders;
    juce::Array<juce::File> seen;

    for (auto line : juce::StringArray::fromLines(storedText))
    {
        line = line.trim();
        if (line.isEmpty() || ! juce::File::isAbsolutePath(line))
            continue;

        const juce::File folder(line);
        // Compares File objects rather than the text, so the platform's own rules for path
        // equality apply.
        if (seen.contains(folder))
            continue;

        seen.add(folder);
        folders.add(folder.getFullPathName());
        // The limit counts accepted folders; skipped lines do not use it up.
        if (folders.size() >= maxPluginSearchFolders)
            break;
    }
    return folders;
}

juce::StringArray readPluginSearchFolders(const juce::PropertiesFile& settings)
{
    return parsePluginSearchFolders(settings.getValue(keys::pluginSearchFolders));
}

void writePluginSearchFolders(juce::PropertiesFile& settings, const juce::StringArray& folders)
{
    // Removing the key and storing an empty list read back the same, as an empty array. The line
    // breaks written below are what parsePluginSearchFolders splits on.
    if (folders.isEmpty())
        settings.removeValue(keys::pluginSearchFolders);
    else
        settings.setValue(keys::pluginSearchFolders, folders.joinIntoString("\n"));
}

// Logs the first problem of each key per process, so a setting read often does not fill the log. A
// later problem under the same key is dropped even if its reason differs.
void noteUnreadableSetting(const juce::String& key, const juce::String& why)
{
    static std::mutex lock;
    static std::set<juce::String> noted;
    {
        const std::lock_guard<std::mutex> guard(lock);
        // insert reports false for a key already present. The guard's scope ends before the log is
        // written, so the lock is not held during output.
        if (! noted.insert(key).second)
            return;
    }
    juce::Logger::writeToLog("[Tarnvelle][settings] The setting \"" + key + "\" cannot be read (" + why
                             + "); its default is used until it is set again");
}

// Returns 0 when there is no usable choice. A device without an entry is normal and stays silent;
// a damaged text or value is noted.
int chosenBufferSize(const juce::String& storedText, const juce::String& deviceType, const juce::String& deviceName)
{
    if (storedText.isEmpty() || deviceType.isEmpty() || deviceName.isEmpty())
        return 0;
    const auto read = JsonReader::read(storedText);
    if (read.failed() || ! read.value.isObject() || read.value.isArray())
    {
        noteUnreadableSetting(keys::chosenBufferSizes, read.failed() ? read.error : juce::String("it is not a JSON object"));
        return 0;
    }
    const auto value = read.value.getProperty(deviceType + "|" + deviceName, {});
    if (value.isVoid())
        return 0;
    // A value of another type, such as the text "256", becomes 0 and fails the range test below.
    const double size = (value.isInt() || value.isInt64() || value.isDouble()) ? (double) value : 0.0;
    // Written as a negated whole so that NaN, for which each comparison is false, is refused too.
    // 256 passes, while 256.5 fails the floor test.
    if (! (size >= 1.0 && size <= (double) maximumChosenBufferSize && size == std::floor(size)))
    {
        noteUnreadableSetting(keys::chosenBufferSizes, "the size of " + deviceType + "|" + deviceName + " is not a buffer size");
        return 0;
    }
    return (int) size;
}

// nullopt means there is nothing to store. Otherwise the result is the complete new text, with the
// other devices' entries carried over.
std::optional<juce::String> withChosenBufferSize(const juce::String& storedText, const juce::String& deviceType,
                                                 const juce::String& deviceName, int bufferSize)
{
    if (deviceType.isEmpty() || deviceName.isEmpty() || bufferSize <= 0)
        return std::nullopt;

    auto parsed = JsonReader::parse(storedText);
    // Text that is empty or not an object is replaced by a new object, so the new choice can still
    // be stored.
    if (! parsed.isObject() || parsed.isArray())
        parsed = juce::var(new juce::DynamicObject());

    parsed.getDynamicObject()->setProperty(deviceType + "|" + deviceName, bufferSize);
    return juce::JSON::toString(parsed, true);
}

std::optional<RecordingLatency> recordingLatencyFor(const juce::String& storedText, const juce::String& deviceKey)
{
    if (storedText.isEmpty() || deviceKey.isEmpty())
        return std::nullopt;
    const auto read = JsonReader::read(storedText);
    if (read.failed() || ! read.value.isObject() || read.value.isArray())
    {
        noteUnreadableSetting(keys::recordingLatency, read.failed() ? read.error : juce::String("it is not a JSON object"));
        return std::nullopt;
    }
    const auto entry = read.value.getProperty(deviceKey, {});
    if (entry.isVoid())
        return std::nullopt;
    // getProperty answers its default when entry is not an object, so both values can be fetched
    // before entry's own type is tested.
    const auto ms = entry.getProperty("manualAdjustMs", {});
    const bool isNumber = ms.isInt() || ms.isInt64() || ms.isDouble();
    // A missing shiftNewTakes counts as false, but one present with another type, such as 1, makes
    // the whole entry unreadable.
    const auto shift = entry.getProperty("shiftNewTakes", false);
    // A value exactly at the limit is accepted; one beyond it is refused, not cut back.
    if (! entry.isObject() || entry.isArray() || ! isNumber || ! std::isfinite((double) ms)
        || std::abs((double) ms) > maximumRecordingLatencyMs || ! shift.isBool())
    {
        noteUnreadableSetting(keys::recordingLatency, "the latency kept for " + deviceKey + " is not an adjustment");
        return std::nullopt;
    }
    return RecordingLatency { (double) ms, (bool) shift };
}

std::optional<juce::String> withRecordingLatency(const juce::String& storedText, const juce::String& deviceKey,
                                                 const RecordingLatency& latency)
{
    if (deviceKey.isEmpty())
        return std::nullopt;

    auto parsed = JsonReader::parse(storedText);
    if (! parsed.isObject() || parsed.isArray())
        parsed = juce::var(new juce::DynamicObject());

    auto* entry = new juce::DynamicObject();
    // Unlike the reader, the writer brings a value beyond the limit back to it. NaN and infinity
    // become 0 first, since they have no sensible nearest value.
    entry->setProperty("manualAdjustMs", juce::jlimit(-maximumRecordingLatencyMs, maximumRecordingLatencyMs,
                                                      std::isfinite(latency.manualAdjustMs) ? latency.manualAdjustMs : 0.0));
    entry->setProperty("shiftNewTakes", latency.shiftNewTakes);
    // The var takes ownership of the new entry, which replaces the device's former one as a whole.
    parsed.getDynamicObject()->setProperty(deviceKey, juce::var(entry));
    return juce::JSON::toString(parsed, true);
}
} // namespace tarnvelle::settings
