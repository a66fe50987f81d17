/*
 * Converts between seconds, beats, bpm and time signatures by finding the section that covers a
 * position and working linearly inside it. Sequence searches its lists on each call, while
 * Position keeps a time plus a section index that it steps along. The cursor holds seconds only,
 * so beats are converted on the way in and out. The searches rely on both lists being sorted by
 * start, which the caller must ensure.
 */
#include "audioengine/model/TempoSnapshot.h"

#include <algorithm>

namespace audioengine::tempo
{
Sequence::Sequence() : sections ({ Section{} }), timeSigs ({ TimeSigSection{} }) {}

Sequence::Sequence (std::vector<Section> s, std::vector<TimeSigSection> t) : sections (std::move (s)), timeSigs (std::move (t))
{
    // The lookups begin at begin() + 1 and step back one, so neither list may be empty.
    if (sections.empty())
        sections.push_back ({});

    if (timeSigs.empty())
        timeSigs.push_back ({});
}

int Sequence::sectionIndexForTime (double seconds) const
{
    // Skipping the first section makes 0 the lowest result. With starts 0, 4 and 10, time 4 gives
    // 1, as a boundary belongs to the later section, and -1 gives 0.
    auto it = std::upper_bound (sections.begin() + 1, sections.end(), seconds,
                                [] (double t, const Section& s) { return t < s.startTime; });
    return (int) (it - sections.begin()) - 1;
}

int Sequence::sectionIndexForBeat (double beats) const
{
    auto it = std::upper_bound (sections.begin() + 1, sections.end(), beats,
                                [] (double b, const Section& s) { return b < s.startBeat; });
    return (int) (it - sections.begin()) - 1;
}

TimePosition Sequence::toTime (BeatPosition b) const
{
    auto& s = sections[(size_t) sectionIndexForBeat (b.inBeats())];
    return TimePosition::fromSeconds (s.startTime + (b.inBeats() - s.startBeat) / s.beatsPerSecond);
}

BeatPosition Sequence::toBeats (TimePosition t) const
{
    auto& s = sections[(size_t) sectionIndexForTime (t.inSeconds())];
    return BeatPosition::fromBeats (s.startBeat + (t.inSeconds() - s.startTime) * s.beatsPerSecond);
}

double Sequence::getBpmAt (TimePosition t) const
{
    return sections[(size_t) sectionIndexForTime (t.inSeconds())].bpm;
}

Sequence::TimeSignature Sequence::getTimeSignatureAt (TimePosition t) const
{
    auto it = std::upper_bound (timeSigs.begin() + 1, timeSigs.end(), t.inSeconds(),
                                [] (double x, const TimeSigSection& s) { return x < s.startTime; });
    auto& s = *(it - 1);
    return { s.numerator, s.denominator };
}

//==============================================================================
void Sequence::Position::updateIndex()
{
    auto& s = sequence->sections;

    // Mostly the cursor moves forward by a block: step instead of searching.
    while (index + 1 < (int) s.size() && time >= s[(size_t) index + 1].startTime)
        ++index;

    // After a jump backwards; both loops together settle on the section sectionIndexForTime would
    // find.
    while (index > 0 && time < s[(size_t) index].startTime)
        --index;
}

void Sequence::Position::set (TimePosition t)
{
    time = t.inSeconds();
    updateIndex();
}

void Sequence::Position::set (BeatPosition b)
{
    set (sequence->toTime (b));
}

void Sequence::Position::add (double seconds)
{
    time += seconds;
    updateIndex();
}

void Sequence::Position::addBeats (double beats)
{
    // Going through beats respects tempo changes: with 120 bpm until 1 s and 60 bpm after, beat 1
    // plus 2 is beat 3, at 2 s.
    set (BeatPosition::fromBeats (getBeats().inBeats() + beats));
}

BeatPosition Sequence::Position::getBeats() const
{
    auto& s = sequence->sections[(size_t) index];
    return BeatPosition::fromBeats (s.startBeat + (time - s.startTime) * s.beatsPerSecond);
}

double Sequence::Position::getTempo() const
{
    return sequence->sections[(size_t) index].bpm;
}

Sequence::TimeSignature Sequence::Position::getTimeSignature() const
{
    // Time signatures change at their own times, so the tempo index is no help here.
    return sequence->getTimeSignatureAt (TimePosition::fromSeconds (time));
}
} // namespace audioengine::tempo
