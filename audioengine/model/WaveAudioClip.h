#pragma once

#include "audioengine/model/Clip.h"

#include <juce_core/juce_core.h>

namespace audioengine
{
// An audio clip ("AUDIOCLIP") playing one file. The source property is the
// file's full path.
class WaveAudioClip : public Clip
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<WaveAudioClip>;

    WaveAudioClip (const juce::ValueTree&, ClipTrack&);

    static juce::ValueTree create (const juce::String& name, const juce::File&, ClipPosition);

    bool isAudio() const override { return true; }

    juce::File getOriginalFile() const;
    juce::File getAudioFile() const { return getOriginalFile(); }
    void setSourceFile (const juce::File&);
    // Seconds from the file header; 0 when it is missing or unreadable.
    double getSourceLength() const;

    float getGainDb() const;
    void setGainDb (float);            // clamped to -100..+24
    float getGain() const;
    TimeDuration getFadeIn() const;
    TimeDuration getFadeOut() const;
    void setFadeIn (TimeDuration);     // seconds, >= 0
    void setFadeOut (TimeDuration);

    // Looping over a range of the source, in source seconds.
    void setLoopRange (TimeRange);
    TimeRange getLoopRange() const;
    bool isLooping() const;
    void disableLooping();

    // Stored flags; the engine never switches them on and they never move a clip.
    bool getAutoTempo() const;
    void setAutoTempo (bool, juce::UndoManager*);
    bool getAutoPitch() const;
    void setAutoPitch (bool, juce::UndoManager*);
};
} // namespace audioengine
