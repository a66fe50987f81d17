#pragma once

#include "audioengine/core/EditItemID.h"

#include <juce_core/juce_core.h>

namespace audioengine
{
// Where a take's file went when its folder (or the file itself) was moved or
// removed while recording: the take is kept through the file it was writing
// either way.
struct TakeRelocation
{
    EditItemID track;
    juce::File recordedAs;   // where it was made
    juce::File keptAt;       // where the take is now
    bool removed = false;    // written again at keptAt, its own file having been deleted
};
} // namespace audioengine
