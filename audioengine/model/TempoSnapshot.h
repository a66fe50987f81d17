#pragma once

#include "audioengine/core/Time.h"

#include <vector>

namespace audioengine::tempo
{
// An immutable picture of the tempo map, built on the message thread and read
// by processing threads without locks. Tempo sections are constant; the first
// one also extends before beat 0.
class Sequence
{
public:
    struct Section { double startTime = 0, startBeat = 0, bpm = 120, beatsPerSecond = 2; };
    struct TimeSigSection { double startBeat = 0, startTime = 0; int numerator = 4, denominator = 4; };
    struct TimeSignature { int numerator = 4, denominator = 4; };

    Sequence();
    Sequence (std::vector<Section>, std::vector<TimeSigSection>);

    const std::vector<Section>& getSections() const { return sections; }
    const std::vector<TimeSigSection>& getTimeSigSections() const { return timeSigs; }

    TimePosition toTime (BeatPosition) const;
    BeatPosition toBeats (TimePosition) const;
    double getBpmAt (TimePosition) const;
    TimeSignature getTimeSignatureAt (TimePosition) const;

    int sectionIndexForTime (double seconds) const;
    int sectionIndexForBeat (double beats) const;

    // A cursor over one snapshot: lock-free and allocation-free, so each
    // plug-in can keep its own on the audio thread.
    class Position
    {
    public:
        explicit Position (const Sequence& s) : sequence (&s) {}

        void set (TimePosition);
        void set (BeatPosition);
        void add (double seconds);
        void addBeats (double beats);

        TimePosition getTime() const { return TimePosition::fromSeconds (time); }
        BeatPosition getBeats() const;
        double getTempo() const;
        TimeSignature getTimeSignature() const;

    private:
        const Sequence* sequence;
        double time = 0;
        int index = 0;

        void updateIndex();
    };

private:
    std::vector<Section> sections;
    std::vector<TimeSigSection> timeSigs;
};
} // namespace audioengine::tempo

namespace audioengine
{
using TempoSnapshot = tempo::Sequence;
}
