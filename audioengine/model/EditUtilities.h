#pragma once

#include "audioengine/core/EditItemID.h"
#include "audioengine/core/Time.h"
#include "audioengine/model/Clip.h"
#include "audioengine/plugins/Plugin.h"

namespace audioengine
{
class AudioTrack;
class Edit;
class Track;

// Audio tracks in edit order.
juce::Array<AudioTrack*> getAudioTracks (const Edit&);
// Audio tracks in edit order, then the master: the index base of render masks.
juce::Array<Track*> getAllTracks (const Edit&);

template <typename TrackType>
juce::Array<TrackType*> getTracksOfType (const Edit& edit, bool /*recursive*/)
{
    juce::Array<TrackType*> result;

    for (auto* t : getAllTracks (edit))
        if (auto* typed = dynamic_cast<TrackType*> (t))
            result.add (typed);

    return result;
}

// Every plug-in of every list; the master volume when asked.
Plugin::Array getAllPlugins (const Edit&, bool includeMasterVolume);
Track* findTrackForID (const Edit&, EditItemID);
Plugin::Ptr findPluginForID (const Edit&, EditItemID);
Clip* findClipForID (const Edit&, EditItemID);

// Splits a clip at a time strictly inside it. Answers the right piece (a copy
// of the whole state with a new id, starting at the time, its offset moved
// on); the left piece then ends at the time. A refused split (time not
// inside, or the track's clip limit) answers null and changes nothing.
Clip::Ptr split (Clip&, TimePosition);

namespace TrackList
{
    bool isTrack (const juce::ValueTree&);
}
} // namespace audioengine
