#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle::test
{
// A fresh folder below the (isolated) temporary folder, deleted with the object.
class TempFolder
{
public:
    TempFolder();
    ~TempFolder();

    const juce::File& file() const { return folder; }
    juce::File operator/(const juce::String& relative) const { return folder.getChildFile(relative); }

    // Writes text (creating parent folders) and answers the file.
    juce::File write(const juce::String& relative, const juce::String& text) const;

private:
    juce::File folder;
    JUCE_DECLARE_NON_COPYABLE(TempFolder)
};
} // namespace tarnvelle::test
