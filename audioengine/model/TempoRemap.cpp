// Moving the edit with a tempo change so that musical positions stay.
#include "audioengine/core/Identifiers.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/model/TempoSequence.h"

namespace audioengine
{
namespace
{
// A missing property reads as 0, so it is tested separately: a value of 0 is then still written.
void setIfDifferent (juce::ValueTree& v, const juce::Identifier& property, double value)
{
    // Only real moves are written, so an unaffected item stays quiet.
    if (std::abs ((double) v.getProperty (property) - value) > 1.0e-12 || ! v.hasProperty (property))
        v.setProperty (property, value, nullptr);
}

// Walks down through tracks, the master entries and plugins only; a curve under another kind of
// child is not found. std::function is needed because the lambda calls itself.
template <typename Fn>
void forEachCurvePoint (juce::ValueTree& editState, Fn&& fn)
{
    std::function<void (juce::ValueTree&)> visit = [&] (juce::ValueTree& v)
    {
        for (auto child : v)
        {
            if (child.hasType (IDs::AUTOMATIONCURVE))
            {
                for (auto point : child)
                    if (point.hasType (IDs::POINT))
                        fn (point);
            }
            else if (child.hasType (IDs::TRACK) || child.hasType (IDs::MASTERTRACK) || child.hasType (IDs::MASTERVOLUME)
                     || child.hasType (IDs::PLUGIN))
            {
                visit (child);
            }
        }
    };

    visit (editState);
}
} // namespace

// Works in three steps: note the positions in beats under the old map, change the map, then write
// them back as seconds under the new one. When a constant 120 bpm becomes 60, a clip at 2 s is at
// beat 4 and moves to 4 s.
void TempoSequence::remapEditAround (const std::function<void()>& changeTempoMap)
{
    // A nested call only changes the map; the outermost one already holds the old beats and places
    // everything once at the end.
    if (remapDepth > 0)
    {
        changeTempoMap();
        return;
    }

    const juce::ScopedValueSetter<int> svs (remapDepth, remapDepth + 1);

    struct ClipBeats { Clip::Ptr clip; double startBeat, endBeat, contentStartBeat, lengthSeconds; };
    struct PointBeat { juce::ValueTree point; double beat; };

    std::vector<ClipBeats> clips;
    std::vector<PointBeat> points;

    for (auto* track : getAudioTracks (edit))
    {
        for (auto* c : track->getClips())
        {
            auto pos = c->getPosition();
            clips.push_back ({ c, toBeats (pos.getStart()).inBeats(), toBeats (pos.getEnd()).inBeats(),
                               toBeats (pos.getStartOfSource()).inBeats(), pos.getLength().inSeconds() });
        }
    }

    forEachCurvePoint (edit.state, [&] (juce::ValueTree& p)
    {
        auto t = (double) p.getProperty (IDs::t);

        // A point without a finite time has no beat to keep and is left as it is.
        if (std::isfinite (t))
            points.push_back ({ p, toBeats (TimePosition::fromSeconds (t)).inBeats() });
    });

    // The loop points live in TRANSPORT; read as the transport reads them.
    auto transportState = edit.state.getChildWithName (IDs::TRANSPORT);
    auto loopPoint = [&transportState] (const juce::Identifier& id)
    {
        auto t = (double) transportState.getProperty (id);
        return TimePosition::fromSeconds (std::isfinite (t) ? t : 0.0);
    };
    auto loop1 = toBeats (loopPoint (IDs::loopPoint1)).inBeats();
    auto loop2 = toBeats (loopPoint (IDs::loopPoint2)).inBeats();
    // Absent points read as 0, so without this flag the write-back would create loop points in an
    // edit that has none. If one is present, both are written.
    auto hadLoopPoints = transportState.hasProperty (IDs::loopPoint1) || transportState.hasProperty (IDs::loopPoint2);

    changeTempoMap();
    // toTime() below reads the snapshot, so it must reflect the new map before any position is
    // written.
    rebuildSnapshot();

    auto timeOf = [this] (double beat) { return toTime (BeatPosition::fromBeats (beat)).inSeconds(); };

    for (auto& c : clips)
    {
        auto start = timeOf (c.startBeat);
        setIfDifferent (c.clip->state, IDs::start, start);

        if (c.clip->isMidi())
        {
            // The end and the content's beat placement stay musical.
            setIfDifferent (c.clip->state, IDs::length, std::max (0.0, timeOf (c.endBeat) - start));
            // If the content starts at beat 3 and the clip at beat 4, the offset grows from 0.5 s
            // to 1 s when 120 bpm becomes 60.
            setIfDifferent (c.clip->state, IDs::offset, start - timeOf (c.contentStartBeat));
        }
        else
        {
            // Audio is not stretched: the length in seconds stays.
            setIfDifferent (c.clip->state, IDs::length, c.lengthSeconds);
        }
    }

    for (auto& p : points)
        setIfDifferent (p.point, IDs::t, timeOf (p.beat));

    if (hadLoopPoints)
    {
        setIfDifferent (transportState, IDs::loopPoint1, std::max (0.0, timeOf (loop1)));
        setIfDifferent (transportState, IDs::loopPoint2, std::max (0.0, timeOf (loop2)));
    }
}
} // namespace audioengine
