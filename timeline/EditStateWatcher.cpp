/*
 * Turns callbacks from the edit tree into counter steps, so that a number read earlier differs
 * once something relevant has changed. placementOf first rules out plug-in and transport subtrees
 * and finds the clip concerned; the callback then steps the counters that the change calls for.
 * bumpGlobal steps changeCount itself, while bumpClip and bumpClipsWithin leave that to their
 * caller. Attaching to another tree resets none of the counters.
 */
#include "timeline/RegionManager.h"

#include "audioengine/core/Identifiers.h"
#include "audioengine/model/EditUtilities.h"
#include "engine/EditProperties.h"

// The watcher classifies every change of the edit tree by what it can do to
// the region list: one clip's text, every text (tempo, track colours and ids),
// the list's membership or order, or nothing at all (plug-ins, transport).
namespace
{
namespace IDs = audioengine::IDs;
const juce::Identifier lastSignificantChange { "lastSignificantChange" };

bool isInside(juce::ValueTree tree, const juce::Identifier& type)
{
    for (; tree.isValid(); tree = tree.getParent())
        if (tree.hasType(type))
            return true;
    return false;
}

// Where a changed tree lies, from one walk up to the root: every note a
// recording adds comes through here.
struct Placement
{
    bool ignored = false;   // inside a plug-in or the transport
    juce::ValueTree clip;   // the nearest clip holding it, or itself
};

Placement placementOf(juce::ValueTree tree)
{
    Placement place;
    // The walk goes on past the clip to the root, because a plug-in or transport higher up still
    // overrules it. Of nested clips the innermost is kept.
    for (; tree.isValid(); tree = tree.getParent())
    {
        if (tree.hasType(IDs::PLUGIN) || tree.hasType(IDs::TRANSPORT))
            return { true, {} };
        if (! place.clip.isValid() && audioengine::Clip::isClipState(tree))
            place.clip = tree;
    }
    return place;
}

juce::uint64 clipKeyOf(const juce::ValueTree& clipState)
{
    // juce::var converts to int64 but not to uint64, hence the two casts. Clips without an id
    // share key 0.
    return (juce::uint64) (juce::int64) clipState.getProperty(IDs::id, 0);
}
} // namespace

RegionManager::EditStateWatcher::~EditStateWatcher()
{
    detach();
}

void RegionManager::EditStateWatcher::attachTo(const juce::ValueTree& tree)
{
    // Assigning to a ValueTree that still has listeners calls valueTreeRedirected, so the listener
    // goes before watched changes.
    detach();
    watched = tree;
    if (watched.isValid())
        watched.addListener(this);
}

void RegionManager::EditStateWatcher::detach()
{
    if (watched.isValid())
        watched.removeListener(this);
    watched = {};
}

void RegionManager::EditStateWatcher::bumpGlobal(const juce::ValueTree&, const juce::Identifier&)
{
    ++changeCount;
    ++globalCount;
}

void RegionManager::EditStateWatcher::bumpClip(const juce::ValueTree& clipState, bool withContent)
{
    const auto key = clipKeyOf(clipState);
    ++versions[key];
    if (withContent)
        ++contentVersions[key];
}

void RegionManager::EditStateWatcher::bumpClipsWithin(const juce::ValueTree& tree)
{
    for (const auto& child : tree)
    {
        // The descent stops at a clip: clips nested inside it get no step here.
        if (audioengine::Clip::isClipState(child))
            bumpClip(child, true);
        else
            bumpClipsWithin(child);
    }
}

juce::uint64 RegionManager::EditStateWatcher::versionOf(juce::uint64 clipKey) const
{
    auto found = versions.find(clipKey);
    return found == versions.end() ? 0 : found->second;
}

juce::uint64 RegionManager::EditStateWatcher::contentVersionOf(juce::uint64 clipKey) const
{
    auto found = contentVersions.find(clipKey);
    return found == contentVersions.end() ? 0 : found->second;
}

void RegionManager::EditStateWatcher::valueTreePropertyChanged(juce::ValueTree& tree, const juce::Identifier& property)
{
    if (property == lastSignificantChange)
        return;
    const auto place = placementOf(tree);
    if (place.ignored)
        return;

    if (place.clip.isValid())
    {
        ++changeCount;
        // A property of the clip itself, such as its name, steps only versions[key], say from 4 to
        // 5; one of a note inside it has place.clip != tree and steps contentVersions[key] as
        // well.
        bumpClip(place.clip, place.clip != tree);
        return;
    }

    if (isInside(tree, IDs::TEMPOSEQUENCE)
        || (audioengine::TrackList::isTrack(tree) && (property == IDs::colour || property == tarnvelle::props::tvAppTrackId)))
        bumpGlobal(tree, property);
}

void RegionManager::EditStateWatcher::valueTreeChildAdded(juce::ValueTree& parent, juce::ValueTree& child)
{
    // The parent is placed, not the child: removals come through here too, and a removed child no
    // longer leads up to the edit.
    const auto place = placementOf(parent);
    if (place.ignored)
        return;

    // Tested before place.clip, so a clip put inside another clip steps its own key and not the
    // outer one's.
    if (audioengine::Clip::isClipState(child))
    {
        ++changeCount;
        bumpClip(child, true);
    }
    else if (place.clip.isValid())
    {
        ++changeCount;
        bumpClip(place.clip, true);
    }
    else if (audioengine::TrackList::isTrack(child))
    {
        ++changeCount;
        bumpClipsWithin(child);
    }
    else if (isInside(parent, IDs::TEMPOSEQUENCE))
    {
        bumpGlobal(parent, child.getType());
    }
}

void RegionManager::EditStateWatcher::valueTreeChildRemoved(juce::ValueTree& parent, juce::ValueTree& child, int)
{
    valueTreeChildAdded(parent, child);
}

void RegionManager::EditStateWatcher::valueTreeChildOrderChanged(juce::ValueTree& parent, int, int)
{
    const auto place = placementOf(parent);
    if (place.ignored)
        return;

    if (place.clip.isValid())
    {
        ++changeCount;
        bumpClip(place.clip, true);
        return;
    }

    // A new order of clips or tracks changes no clip's text, so only changeCount steps. The edit
    // node counts even when it holds neither.
    bool holdsClipsOrTracks = parent.hasType(IDs::EDIT);
    for (const auto& child : parent)
        if (audioengine::Clip::isClipState(child) || audioengine::TrackList::isTrack(child))
            holdsClipsOrTracks = true;

    if (holdsClipsOrTracks)
        ++changeCount;
    else if (isInside(parent, IDs::TEMPOSEQUENCE))
        bumpGlobal(parent, {});
}

void RegionManager::EditStateWatcher::valueTreeParentChanged(juce::ValueTree&)
{
    ++changeCount;
    ++globalCount;
}

void RegionManager::EditStateWatcher::valueTreeRedirected(juce::ValueTree&)
{
    ++changeCount;
    ++globalCount;
}
