/*
 * Creates a folder under an unused name and deletes it with all its contents when the object goes.
 */
#include "tests/support/TempFolder.h"

namespace tarnvelle::test
{
TempFolder::TempFolder()
    : folder(juce::File::getSpecialLocation(juce::File::tempDirectory)
                 .getNonexistentChildFile("tv-folder", {}, false))
{
    folder.createDirectory();
}

TempFolder::~TempFolder()
{
    folder.deleteRecursively();
}

juce::File TempFolder::write(const juce::String& relative, const juce::String& text) const
{
    auto f = folder.getChildFile(relative);
    f.getParentDirectory().createDirectory();
    // Writes UTF-8 without a byte order mark and leaves line endings as given.
    f.replaceWithText(text, false, false, nullptr);
    return f;
}
} // namespace tarnvelle::test
