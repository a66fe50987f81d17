#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <memory>

namespace tarnvelle::settings
{
// The engine's property storage: "Settings.xml" in the configuration folder,
// XML, saved 2000 ms after a change, opened on first access and kept.
// It stands alone until the engine layer provides its storage base class.
class TarnvellePropertyStorage
{
public:
    explicit TarnvellePropertyStorage(const juce::String& applicationName, juce::File settingsFolderOverride = {});
    virtual ~TarnvellePropertyStorage();

    const juce::String& getApplicationName() const { return applicationName; }

    // The override when set, else "<user application data>/Tarnvelle Pro"; created if missing.
    virtual juce::File getAppPrefsFolder();

    // Opened on the first call (logging "Settings file: <path>"), then kept.
    virtual juce::PropertiesFile& getPropertiesFile();

    static juce::PropertiesFile::Options engineSettingsOptions();

private:
    juce::String applicationName;
    juce::File settingsFolderOverride;
    std::unique_ptr<juce::PropertiesFile> propertiesFile;

    JUCE_DECLARE_NON_COPYABLE(TarnvellePropertyStorage)
};
} // namespace tarnvelle::settings
