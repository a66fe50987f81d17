#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <memory>
#include <optional>

namespace tarnvelle::settings
{
// Keys of the application settings file ("~/Tarnvelle Pro/Tarnvelle Pro.settings").
namespace keys
{
inline constexpr const char* pluginSearchFolders = "pluginSearchFolders";
inline constexpr const char* chosenDriverType = "tarnvelleChosenDriverType";
inline constexpr const char* chosenBufferSizes = "tarnvelleChosenBufferSizes";
inline constexpr const char* autoLowLatencyMonitoring = "autoLowLatencyMonitoring";
inline constexpr const char* requestedOutputDevice = "tarnvelleRequestedOutputDevice";
inline constexpr const char* recordingLatency = "tarnvelleRecordingLatency";
inline constexpr const char* meterPreFader = "tarnvelleMeterPreFader";
inline constexpr const char* installUpdateVersion = "installUpdateVersion";
inline constexpr const char* installUpdateOnLaunch = "installUpdateOnLaunch"; // old form; only removed
} // namespace keys

inline constexpr int maxPluginSearchFolders = 32;

// Options of the application settings file: XML, saved 3000 ms after a change,
// per user, case-sensitive keys, no inter-process lock.
juce::PropertiesFile::Options appSettingsOptions();

// Empty in the product; with it empty every opener uses the default file.
juce::File& appSettingsFolderOverrideForTests();

// The application settings file every opener uses.
juce::File appSettingsFile();

// A new object that reads the file afresh. The caller saves what it wrote
// (at once: the save delay is never relied on) and destroys the object.
std::unique_ptr<juce::PropertiesFile> openAppSettings();

// "pluginSearchFolders": lines trimmed; blank, relative and repeated folders
// dropped; at most the first 32 folders kept.
juce::StringArray parsePluginSearchFolders(const juce::String& storedText);
juce::StringArray readPluginSearchFolders(const juce::PropertiesFile& settings);

// Writes the list joined by newlines; an empty list removes the key.
void writePluginSearchFolders(juce::PropertiesFile& settings, const juce::StringArray& folders);

// Says once per key and process, in the log, that a stored value cannot be
// read and its default is used.
void noteUnreadableSetting(const juce::String& key, const juce::String& why);

inline constexpr int maximumChosenBufferSize = 1 << 16;

// "tarnvelleChosenBufferSizes": the size chosen for "<type>|<name>", 0 when
// none was chosen or the stored value cannot be read (a text that is not a
// JSON object, a size that is no whole number from 1 to 65,536).
int chosenBufferSize(const juce::String& storedText, const juce::String& deviceType, const juce::String& deviceName);

// "tarnvelleChosenBufferSizes": the stored text with member "<type>|<name>"
// set to size. A stored text that is not a JSON object is replaced by a new
// object. Nothing (no change) for an empty type or name or a size below 1.
std::optional<juce::String> withChosenBufferSize(const juce::String& storedText, const juce::String& deviceType,
                                                 const juce::String& deviceName, int bufferSize);

// What the user set (or a calibration measured) for recording on one pair of
// devices: the adjustment in ms and whether new takes are shifted by it.
struct RecordingLatency
{
    double manualAdjustMs = 0.0;
    bool shiftNewTakes = false;
};

inline constexpr double maximumRecordingLatencyMs = 500.0;

// "tarnvelleRecordingLatency": the values kept for `deviceKey` ("<type>|<input>|<output>"),
// nothing when none are kept or the stored value cannot be read (a text that
// is not a JSON object, a member that is no object, an adjustment that is no
// finite number from -500 to 500).
std::optional<RecordingLatency> recordingLatencyFor(const juce::String& storedText, const juce::String& deviceKey);

// "tarnvelleRecordingLatency": the stored text with member `deviceKey` set. A
// stored text that is not a JSON object is replaced by a new object. Nothing
// (no change) for an empty key.
std::optional<juce::String> withRecordingLatency(const juce::String& storedText, const juce::String& deviceKey,
                                                 const RecordingLatency& latency);
} // namespace tarnvelle::settings
