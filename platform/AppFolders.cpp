/*
 * Appends one shared folder name to three of JUCE's special locations; the functions only build
 * paths and do not create the folders or check that they exist.
 */
#include "platform/AppFolders.h"

namespace tarnvelle::appfolders
{
juce::File configurationFolder()
{
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile(applicationFolderName);
}

juce::File documentsFolder()
{
    return juce::File::getSpecialLocation(juce::File::userDocumentsDirectory).getChildFile(applicationFolderName);
}

juce::File homeSettingsFolder()
{
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(applicationFolderName);
}
} // namespace tarnvelle::appfolders
