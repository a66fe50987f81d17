#pragma once

#include "audioengine/core/EditItemID.h"
#include "audioengine/core/Time.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace audioengine
{
// A clip whose file a playback or render graph could not read (it plays as
// silence), with why in AudioFileOpener's words.
struct UnreadableClip
{
    EditItemID clip;
    juce::File file;
    juce::String reason;
    TimeRange time;   // where the clip lies on the timeline
};

// What a graph found when it was built: the clips it could not read, and
// those it read.
struct GraphClips
{
    std::vector<UnreadableClip> unreadable;
    std::vector<EditItemID> readable;
};
} // namespace audioengine
