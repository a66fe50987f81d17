#pragma once

#include "audioengine/core/LockFreeFifo.h"
#include "audioengine/core/Time.h"
#include "audioengine/model/Clip.h"
#include "audioengine/model/MidiClip.h"
#include "audioengine/model/WaveAudioClip.h"
#include "audioengine/model/Track.h"
#include "audioengine/model/TrackOutput.h"

#include <atomic>
#include <memory>

namespace audioengine
{
// A track that holds clips, in the order of its clip children.
class ClipTrack : public Track
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<ClipTrack>;

    ClipTrack (Edit&, const juce::ValueTree&);
    ~ClipTrack() override;

    const juce::Array<Clip*>& getClips() const;
    int getNumClipStates() const;
    bool canAddClip() const;

    // Null at the edit's clip limit. deleteExisting clears the clip's range first.
    juce::ReferenceCountedObjectPtr<WaveAudioClip> insertWaveClip (const juce::String& name, const juce::File&,
                                                                   ClipPosition, bool deleteExistingClips = false);
    juce::ReferenceCountedObjectPtr<MidiClip> insertMIDIClip (const juce::String& name, TimeRange, void* selectionManager = nullptr);
    // The same holding a SEQUENCE made beforehand: its events are read once,
    // as the clip is made, rather than announced one by one to the edit.
    juce::ReferenceCountedObjectPtr<MidiClip> insertMIDIClip (const juce::String& name, TimeRange, const juce::ValueTree& sequence);
    // Places a clip state (a copy's, or a moved one's) after childIndex (-1 appends).
    Clip::Ptr insertClipWithState (const juce::ValueTree& clipState, int childIndex = -1);

    // Cuts [start, end): covered clips go, heads and tails are trimmed, and a
    // clip spanning the range is split in two.
    void deleteRegion (TimeRange);

    Clip* findClipForID (EditItemID) const;
    Clip* findClipForState (const juce::ValueTree&) const;

    void releaseObjects() override;
    void initialiseClips();

private:
    struct ClipList;
    std::unique_ptr<ClipList> clipList;
};

// The one track class of the system: audio, MIDI, aux and bus tracks differ
// only in the system's own properties.
class AudioTrack : public ClipTrack
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<AudioTrack>;

    AudioTrack (Edit&, const juce::ValueTree&);
    ~AudioTrack() override;

    bool isAudioTrack() const override { return true; }

    static juce::ValueTree create();

    TrackOutput& getOutput() { return output; }
    const TrackOutput& getOutput() const { return output; }

    // includeDestination: also muted when a track this one feeds is muted.
    bool isMuted (bool includeDestination) const;
    void setMute (bool);
    bool isSolo (bool includeIndirectSolo = false) const;
    void setSolo (bool);
    bool isSoloIsolate (bool includeIndirect = false) const;
    void setSoloIsolate (bool);
    // Not muted, and not silenced by another track's solo.
    bool isAudible() const;
    // The same, with Edit::areAnyTracksSolo() asked once by a caller that walks every track.
    bool isAudible (bool anyTrackSolo) const;

    // Tracks whose output goes to this one.
    juce::Array<AudioTrack*> getInputTracks() const;

    // Any thread: played (never recorded) at the start of the next block.
    // Dropped when the FIFO is full or no playback context exists.
    bool injectLiveMidiMessage (const juce::MidiMessage&);
    MultiProducerFifo<juce::MidiMessage>& getLiveMidiFifo() { return *liveMidi; }
    static constexpr int liveMidiCapacity = 512;

    // Gating flags read by the graph builder.
    EditItemID getGatedInputTrackID() const;
    bool isGatedInputAudibleWhenRendering() const;
    bool areClipsMutedWhenRendering() const;

    // Audio-thread copies kept in step with the tree.
    std::atomic<bool> muteCopy { false }, soloCopy { false }, soloIsolateCopy { false };

    // Processing threads: the channels on which the track's MIDI clips have
    // set a channel volume (bit channel - 1) or a pan (bit 16 + channel - 1)
    // since they were last put back at rest. Kept with the track, as its
    // instrument keeps those values, whatever graph or context plays it.
    std::atomic<juce::uint32> midiVolumeAndPanSet { 0 };

private:
    TrackOutput output;
    std::unique_ptr<MultiProducerFifo<juce::MidiMessage>> liveMidi;
    struct FlagWatcher;
    std::unique_ptr<FlagWatcher> flagWatcher;
};
} // namespace audioengine
