#pragma once

#include "audioengine/model/MidiList.h"

#include <juce_data_structures/juce_data_structures.h>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace audioengine
{
class Edit;
class MidiClip;
} // namespace audioengine

namespace tarnvelle
{
// Keeps the playable sequences built for the MIDI clips of the current edit,
// so that a graph rebuild only rebuilds clips whose content changed. Message
// thread only.
class MidiPlaybackSequenceCache : private juce::ValueTree::Listener
{
public:
    struct Entry
    {
        struct Slot
        {
            // Never changed once built: graphs hold it while they play.
            std::shared_ptr<const juce::MidiMessageSequence> sequence;
        };
        std::array<Slot, 3> slots; // one per MidiList::TimeBase, in its order
    };

    MidiPlaybackSequenceCache() = default;
    ~MidiPlaybackSequenceCache() override;

    // Stops listening to the previous edit, empties the cache, then listens
    // to the given edit (none when null).
    void setLiveEdit(audioengine::Edit* edit);

    // The sequence of a clip: from the cache when it may be used, else built.
    juce::MidiMessageSequence getSequence(const audioengine::MidiList& list, audioengine::MidiClip& clip,
                                          audioengine::MidiList::TimeBase timeBase, bool generateMPE);
    // The same without a copy: the cache's own while the clip is unchanged.
    std::shared_ptr<const juce::MidiMessageSequence> getSharedSequence(const audioengine::MidiList& list,
                                                                       audioengine::MidiClip& clip,
                                                                       audioengine::MidiList::TimeBase timeBase,
                                                                       bool generateMPE);

    // For tests: how many sequences were built, and what is stored.
    int getNumBuilds() const { return numBuilds; }
    size_t getNumEntries() const { return entries.size(); }
    bool hasEntryFor(std::uint64_t clipId) const { return entries.count(clipId) > 0; }

private:
    juce::ValueTree liveEditState;
    audioengine::Edit* liveEdit = nullptr;
    std::unordered_map<std::uint64_t, Entry> entries;
    int numBuilds = 0;

    bool canUseCacheFor(const audioengine::MidiList&, audioengine::MidiClip&, bool generateMPE) const;
    void changedAt(const juce::ValueTree& tree);
    void dropClip(const juce::ValueTree& clipState);

    void valueTreePropertyChanged(juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded(juce::ValueTree& parent, juce::ValueTree& child) override;
    void valueTreeChildRemoved(juce::ValueTree& parent, juce::ValueTree& child, int) override;
    void valueTreeChildOrderChanged(juce::ValueTree& parent, int, int) override;
    void valueTreeParentChanged(juce::ValueTree&) override;
    void valueTreeRedirected(juce::ValueTree&) override;
};
} // namespace tarnvelle
