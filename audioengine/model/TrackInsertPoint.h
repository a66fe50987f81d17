#pragma once

#include "audioengine/core/EditItemID.h"

namespace audioengine
{
class Track;

// Where a new or moved track goes: after `precedingTrack`, or at the start
// when it is null. atEnd() places it after every track.
struct TrackInsertPoint
{
    TrackInsertPoint (Track* parentTrack, Track* preceding) : parent (parentTrack), precedingTrack (preceding) {}

    static TrackInsertPoint atEnd() { TrackInsertPoint p (nullptr, nullptr); p.end = true; return p; }

    Track* parent = nullptr;          // folders do not exist; always null
    Track* precedingTrack = nullptr;
    bool end = false;
};
} // namespace audioengine
