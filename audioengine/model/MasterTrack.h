#pragma once

#include "audioengine/model/Track.h"

namespace audioengine
{
// The master: its plug-in list (limit counted) is processed after the sum of
// the tracks, before the master volume, which sits outside the list. It has
// no mute and no solo.
class MasterTrack : public Track
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<MasterTrack>;

    MasterTrack (Edit& e, const juce::ValueTree& v) : Track (e, v) {}

    bool isMasterTrack() const override { return true; }
};
} // namespace audioengine
