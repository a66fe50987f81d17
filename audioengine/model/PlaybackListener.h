#pragma once

namespace audioengine
{
// What the model needs of the object that plays an edit: a request to
// rebuild the playback graph after a structural change, and whether it plays.
// The playback layer's transport implements it, so model/ never depends on
// playback/.
class PlaybackListener
{
public:
    virtual ~PlaybackListener() = default;

    virtual void editHasChanged() = 0;
    virtual bool isPlaying() const = 0;
    virtual bool isPlayContextActive() const = 0;
};
} // namespace audioengine
