/*
 * Gives typed access to the clip's file, gain, fades, loop and stretch flags, all held as
 * properties of its state tree. Nothing is cached: each getter reads the tree again and replaces
 * missing or unusable values with a default, so values that did not come through the setters are
 * handled too. Numeric setters ignore non-finite input and keep the previous value.
 */
#include "audioengine/model/WaveAudioClip.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/model/Edit.h"
#include "audioengine/engine/AudioFile.h"

namespace audioengine
{
WaveAudioClip::WaveAudioClip (const juce::ValueTree& v, ClipTrack& t) : Clip (v, t) {}

// Builds a detached tree; the clip exists once a WaveAudioClip is constructed on it. A negative
// length is stored as 0.
juce::ValueTree WaveAudioClip::create (const juce::String& name, const juce::File& file, ClipPosition pos)
{
    juce::ValueTree v (IDs::AUDIOCLIP);
    v.setProperty (IDs::name, name, nullptr);
    v.setProperty (IDs::source, file.getFullPathName(), nullptr);
    v.setProperty (IDs::start, pos.getStart().inSeconds(), nullptr);
    v.setProperty (IDs::length, std::max (0.0, pos.getLength().inSeconds()), nullptr);
    v.setProperty (IDs::offset, pos.getOffset().inSeconds(), nullptr);
    return v;
}

juce::File WaveAudioClip::getOriginalFile() const
{
    auto path = state.getProperty (IDs::source).toString();
    // A relative path has no base folder here, so it gives the empty File, which getSourceLength()
    // turns into 0.
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

void WaveAudioClip::setSourceFile (const juce::File& f)
{
    state.setProperty (IDs::source, f.getFullPathName(), nullptr);
}

double WaveAudioClip::getSourceLength() const
{
    auto file = getOriginalFile();

    if (file == juce::File())
        return 0.0;

    return AudioFile (edit.engine, file).getInfo().lengthInSeconds;
}

float WaveAudioClip::getGainDb() const
{
    auto g = (float) (double) state.getProperty (IDs::gain, 0.0);
    // A stored 30 reads as 24 dB, while NaN or infinity reads as 0 dB, which is unity gain.
    return std::isfinite (g) ? juce::jlimit (-100.0f, 24.0f, g) : 0.0f;
}

void WaveAudioClip::setGainDb (float db)
{
    if (std::isfinite (db))
        state.setProperty (IDs::gain, juce::jlimit (-100.0f, 24.0f, db), nullptr);
}

float WaveAudioClip::getGain() const
{
    // The same -100 is passed as the silence floor, so the lowest setting gives a gain of exactly
    // 0 and not a tiny remainder; 0 dB gives 1.
    return juce::Decibels::decibelsToGain (getGainDb(), -100.0f);
}

TimeDuration WaveAudioClip::getFadeIn() const
{
    auto f = (double) state.getProperty (IDs::fadeIn, 0.0);
    // The finite test comes first because std::max alone would let positive infinity through.
    return TimeDuration::fromSeconds (std::isfinite (f) ? std::max (0.0, f) : 0.0);
}

TimeDuration WaveAudioClip::getFadeOut() const
{
    auto f = (double) state.getProperty (IDs::fadeOut, 0.0);
    return TimeDuration::fromSeconds (std::isfinite (f) ? std::max (0.0, f) : 0.0);
}

void WaveAudioClip::setFadeIn (TimeDuration d)
{
    if (std::isfinite (d.inSeconds()))
        state.setProperty (IDs::fadeIn, std::max (0.0, d.inSeconds()), nullptr);
}

void WaveAudioClip::setFadeOut (TimeDuration d)
{
    if (std::isfinite (d.inSeconds()))
        state.setProperty (IDs::fadeOut, std::max (0.0, d.inSeconds()), nullptr);
}

void WaveAudioClip::setLoopRange (TimeRange r)
{
    if (! std::isfinite (r.getStart().inSeconds()) || ! std::isfinite (r.getEnd().inSeconds()))
        return;

    state.setProperty (IDs::loopStart, std::max (0.0, r.getStart().inSeconds()), nullptr);
    // An empty range stores length 0, which getLoopRange() reads as no loop.
    state.setProperty (IDs::loopLength, std::max (0.0, r.getLength().inSeconds()), nullptr);
}

TimeRange WaveAudioClip::getLoopRange() const
{
    auto s = (double) state.getProperty (IDs::loopStart, 0.0);
    auto l = (double) state.getProperty (IDs::loopLength, 0.0);

    // The length decides whether there is a loop, so a start on its own has no effect. Start 2
    // with length 3 gives 2 to 5 s.
    if (! std::isfinite (s) || ! std::isfinite (l) || l <= 0)
        return {};

    return { TimePosition::fromSeconds (std::max (0.0, s)), TimeDuration::fromSeconds (l) };
}

// Asks getLoopRange() and not the raw properties, so unusable stored values count as not looping
// too.
bool WaveAudioClip::isLooping() const { return getLoopRange().getLength().inSeconds() > 0; }

void WaveAudioClip::disableLooping()
{
    state.removeProperty (IDs::loopStart, nullptr);
    state.removeProperty (IDs::loopLength, nullptr);
}

bool WaveAudioClip::getAutoTempo() const { return (bool) state.getProperty (IDs::autoTempo, false); }
// Unlike the other setters, the two flag setters take an undo manager, so the caller decides
// whether the change can be undone.
void WaveAudioClip::setAutoTempo (bool b, juce::UndoManager* um) { state.setProperty (IDs::autoTempo, b, um); }
bool WaveAudioClip::getAutoPitch() const { return (bool) state.getProperty (IDs::autoPitch, false); }
void WaveAudioClip::setAutoPitch (bool b, juce::UndoManager* um) { state.setProperty (IDs::autoPitch, b, um); }
} // namespace audioengine
