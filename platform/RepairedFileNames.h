#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// File names are bytes, and a name that is not UTF-8 (written by an older
// system, an archive, a camera) reaches the page with each stray byte as
// U+FFFD, the form every text the bridge serves takes. The page can show
// such a file but not name it back: its path then names nothing. This turns
// a path the page sent back into the file it was shown for: where a
// component with U+FFFD names nothing, the folder's one entry whose repaired
// name it is stands in for it. Two entries that repair alike are not told
// apart, and the path is left as it is.
juce::File fileForRepairedPath(const juce::File& file);
} // namespace tarnvelle
