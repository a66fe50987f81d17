/*
 * Caches the playable MIDI sequences of one edit by clip id and time base, and listens to the
 * edit's ValueTree to know when they are stale. A request that passes canUseCacheFor is built at
 * most once until a change drops it; others are built afresh and not stored. A change inside a
 * clip drops that clip alone, while one elsewhere empties the cache unless it concerns plug-ins or
 * the transport. Nothing is cached until setLiveEdit has been given an edit.
 */
#include "engine/MidiPlaybackSequenceCache.h"

#include "audioengine/model/Clip.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/MidiClip.h"

namespace tarnvelle
{
namespace
{
// Made once: a type named by text is looked up in the string pool on every
// call, and these are asked for each change of the edit.
const juce::Identifier& pluginType()
{
    static const juce::Identifier type { "PLUGIN" };
    return type;
}

bool isPluginOrTransport(const juce::ValueTree& v)
{
    static const juce::Identifier transportType { "TRANSPORT" };
    return v.hasType(pluginType()) || v.hasType(transportType);
}
} // namespace

MidiPlaybackSequenceCache::~MidiPlaybackSequenceCache()
{
    setLiveEdit(nullptr);
}

void MidiPlaybackSequenceCache::setLiveEdit(audioengine::Edit* edit)
{
    // The listener comes off before liveEditState is reassigned, because assigning to a ValueTree
    // that has listeners triggers valueTreeRedirected. The entries go too, as clip ids of another
    // edit could match them.
    if (liveEditState.isValid())
        liveEditState.removeListener(this);

    entries.clear();
    liveEdit = edit;
    liveEditState = edit != nullptr ? edit->state : juce::ValueTree();

    if (liveEditState.isValid())
        liveEditState.addListener(this);
}

bool MidiPlaybackSequenceCache::canUseCacheFor(const audioengine::MidiList& list, audioengine::MidiClip& clip,
                                               bool generateMPE) const
{
    // Only changes below the live edit's tree reach the listener, so a clip outside it could go
    // stale unnoticed.
    if (liveEdit == nullptr || &clip.edit != liveEdit || ! clip.state.isAChildOf(liveEditState))
        return false;
    // The entries have no lock, so a call from another thread builds its own sequence.
    if (! juce::MessageManager::existsAndIsCurrentThread())
        return false;
    // The key holds only the clip id and time base, so an MPE build or a foreign list would be
    // mistaken for the clip's normal sequence.
    if (generateMPE || &list != &clip.getSequence())
        return false;
    // An installed playback list lives outside the tree, so no change of the
    // tree says when it was replaced.
    if (clip.hasPlaybackMidiList())
        return false;
    if (clip.hasSelectedEventsFilter() || clip.getGrooveTemplateName().isNotEmpty())
        return false;
    if (clip.canSendBankChanges() && clip.containsProgramChange())
        return false;
    return true;
}

juce::MidiMessageSequence MidiPlaybackSequenceCache::getSequence(const audioengine::MidiList& list,
                                                                 audioengine::MidiClip& clip,
                                                                 audioengine::MidiList::TimeBase timeBase,
                                                                 bool generateMPE)
{
    return *getSharedSequence(list, clip, timeBase, generateMPE);
}

std::shared_ptr<const juce::MidiMessageSequence> MidiPlaybackSequenceCache::getSharedSequence(
    const audioengine::MidiList& list, audioengine::MidiClip& clip, audioengine::MidiList::TimeBase timeBase,
    bool generateMPE)
{
    if (! canUseCacheFor(list, clip, generateMPE))
    {
        ++numBuilds;
        return std::make_shared<const juce::MidiMessageSequence>(
            audioengine::MidiList::createDefaultPlaybackMidiSequence(list, clip, timeBase, generateMPE));
    }

    // The id must be converted exactly as in dropClip, or a changed clip would keep its old entry.
    // The time base serves directly as the index into the three slots.
    auto id = (std::uint64_t) (juce::int64) clip.state.getProperty("id");
    auto& slot = entries[id].slots[(size_t) timeBase];

    if (slot.sequence == nullptr)
    {
        ++numBuilds;
        slot.sequence = std::make_shared<const juce::MidiMessageSequence>(
            audioengine::MidiList::createDefaultPlaybackMidiSequence(list, clip, timeBase, false));
    }

    return slot.sequence;
}

// Erasing gives up only the cache's share; a graph still playing the sequence keeps it alive
// through its own pointer.
void MidiPlaybackSequenceCache::dropClip(const juce::ValueTree& clipState)
{
    entries.erase((std::uint64_t) (juce::int64) clipState.getProperty("id"));
}

void MidiPlaybackSequenceCache::changedAt(const juce::ValueTree& tree)
{
    if (entries.empty())
        return;

    // Clips are looked for before plug-ins, so a property change of a plug-in inside a clip still
    // drops that clip.
    for (auto v = tree; v.isValid(); v = v.getParent())
    {
        if (audioengine::Clip::isClipState(v))
        {
            dropClip(v);
            return;
        }
    }

    // Transport and plug-in changes never alter what a clip plays.
    for (auto v = tree; v.isValid(); v = v.getParent())
        if (isPluginOrTransport(v))
            return;

    // What is left could bear on any clip, so all sequences are rebuilt on their next request.
    entries.clear();
}

void MidiPlaybackSequenceCache::valueTreePropertyChanged(juce::ValueTree& tree, const juce::Identifier&)
{
    // Properties of the edit's root itself are ignored; only those of nodes below it count.
    if (tree != liveEditState)
        changedAt(tree);
}

void MidiPlaybackSequenceCache::valueTreeChildAdded(juce::ValueTree& parent, juce::ValueTree& child)
{
    if (audioengine::Clip::isClipState(child))
        dropClip(child);
    else if (! child.hasType(pluginType()))
        changedAt(parent);
}

// A removed child has already lost its parent, so the search for an enclosing clip has to start
// from the former parent.
void MidiPlaybackSequenceCache::valueTreeChildRemoved(juce::ValueTree& parent, juce::ValueTree& child, int)
{
    if (audioengine::Clip::isClipState(child))
        dropClip(child);
    else if (! child.hasType(pluginType()))
        changedAt(parent);
}

void MidiPlaybackSequenceCache::valueTreeChildOrderChanged(juce::ValueTree& parent, int, int)
{
    changedAt(parent);
}

void MidiPlaybackSequenceCache::valueTreeParentChanged(juce::ValueTree&)
{
    entries.clear();
}

void MidiPlaybackSequenceCache::valueTreeRedirected(juce::ValueTree&)
{
    entries.clear();
}
} // namespace tarnvelle
