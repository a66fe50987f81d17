/*
 * Collects an edit's tracks and plug-ins, looks items up by id, and cuts a clip in two. The id
 * lookups forward to Edit, while getAllPlugins walks the list that getAllTracks builds, so its
 * plug-ins come out in track order with the master's after them. Only split changes the edit.
 */
#include "audioengine/model/EditUtilities.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/MasterTrack.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"

namespace audioengine
{
juce::Array<AudioTrack*> getAudioTracks (const Edit& edit)
{
    return edit.getAudioTrackList();
}

juce::Array<Track*> getAllTracks (const Edit& edit)
{
    juce::Array<Track*> all;

    for (auto* t : edit.getAudioTrackList())
        all.add (t);

    if (auto* m = edit.getMasterTrack())
        all.add (m);

    return all;
}

Plugin::Array getAllPlugins (const Edit& edit, bool includeMasterVolume)
{
    Plugin::Array plugins;

    for (auto* t : getAllTracks (edit))
        for (auto* p : t->getPluginList().getPlugins())
            plugins.add (p);

    // The master volume sits in no track's plug-in list, so the loop above can't reach it and it
    // is added last.
    if (includeMasterVolume)
        if (auto mv = edit.getMasterVolumePlugin())
            plugins.add (mv.get());

    return plugins;
}

Track* findTrackForID (const Edit& edit, EditItemID id)
{
    return edit.findTrackForID (id);
}

Plugin::Ptr findPluginForID (const Edit& edit, EditItemID id)
{
    return edit.findPluginForID (id);
}

Clip* findClipForID (const Edit& edit, EditItemID id)
{
    return edit.findClipForID (id);
}

Clip::Ptr split (Clip& clip, TimePosition time)
{
    auto pos = clip.getPosition();
    auto* track = clip.getClipTrack();

    if (track == nullptr || ! (pos.getStart() < time && time < pos.getEnd()) || ! track->canAddClip())
        return {};

    auto copy = clip.state.createCopy();
    // The copy still carries the left piece's id, so it needs its own before it enters the track.
    EditItemID::allocate().writeID (copy, nullptr);
    copy.setProperty (IDs::start, time.inSeconds(), nullptr);
    copy.setProperty (IDs::length, (pos.getEnd() - time).inSeconds(), nullptr);
    // Moving the offset on by the part cut away keeps the content in place: a clip from 2 s to 10
    // s with offset 1, split at 5, gives a right piece at 5 with length 5 and offset 4.
    copy.setProperty (IDs::offset, (pos.getOffset() + (time - pos.getStart())).inSeconds(), nullptr);

    // The right piece goes in first; only when it exists does the left change.
    auto right = track->insertClipWithState (copy, clip.state.getParent().indexOf (clip.state) + 1);

    if (right == nullptr)
        return {};

    clip.setEnd (time);
    return right;
}

bool TrackList::isTrack (const juce::ValueTree& v)
{
    return v.hasType (IDs::TRACK) || v.hasType (IDs::MASTERTRACK);
}
} // namespace audioengine
