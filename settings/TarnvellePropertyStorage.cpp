/*
 * Finds the settings folder, and on first use opens the engine's settings file there through
 * openCheckedPropertiesFile, so a damaged file is set aside instead of being parsed. The opened
 * object is kept as a member and handed out by reference to later callers.
 */
#include "settings/TarnvellePropertyStorage.h"

#include "platform/AppFolders.h"
#include "settings/CheckedPropertiesFile.h"

namespace tarnvelle::settings
{
TarnvellePropertyStorage::TarnvellePropertyStorage(const juce::String& name, juce::File folderOverride)
    : applicationName(name), settingsFolderOverride(std::move(folderOverride))
{
}

TarnvellePropertyStorage::~TarnvellePropertyStorage() = default;

juce::PropertiesFile::Options TarnvellePropertyStorage::engineSettingsOptions()
{
    juce::PropertiesFile::Options options;
    // These names do not decide the path here, since getPropertiesFile passes an explicit file to
    // the opener.
    options.applicationName = appfolders::applicationFolderName;
    options.filenameSuffix = "xml";
    options.folderName = appfolders::applicationFolderName;
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 2000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

juce::File TarnvellePropertyStorage::getAppPrefsFolder()
{
    // An override is used as it stands, without a subfolder named after the application.
    auto folder = settingsFolderOverride != juce::File()
                      ? settingsFolderOverride
                      : juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile(applicationName);
    folder.createDirectory();
    return folder;
}

juce::PropertiesFile& TarnvellePropertyStorage::getPropertiesFile()
{
    // The object is created once and never replaced, so a returned reference stays valid as long
    // as this storage lives.
    if (propertiesFile == nullptr)
    {
        const auto file = getAppPrefsFolder().getChildFile("Settings.xml");
        propertiesFile = openCheckedPropertiesFile(file, engineSettingsOptions());
        juce::Logger::writeToLog("Settings file: " + file.getFullPathName());
    }
    return *propertiesFile;
}
} // namespace tarnvelle::settings
