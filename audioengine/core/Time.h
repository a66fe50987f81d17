/*
 * Gives seconds and beats separate value types for places and for lengths, and builds one range
 * template on top of both pairs. The operators allow just the combinations that make sense, so
 * adding two positions, or mixing seconds with beats, does not compile. Each type wraps one double
 * and the arithmetic is unchecked, so infinities and NaN pass through until isFinite is asked.
 * Converting between seconds and beats needs a tempo and has no operator here.
 */
#pragma once

#include <cmath>
#include <algorithm>

namespace audioengine
{
struct TimeDuration;
struct BeatDuration;

// Seconds on the edit's timeline. Positions and durations are distinct types so
// that a length can never be passed where a place on the timeline is meant.
struct TimePosition
{
    double seconds = 0.0;

    constexpr TimePosition() = default;
    static constexpr TimePosition fromSeconds (double s) { TimePosition p; p.seconds = s; return p; }
    constexpr double inSeconds() const { return seconds; }

    // Compares the doubles, so the ordering is partial: a NaN is neither less than, equal to nor
    // greater than another value.
    constexpr auto operator<=> (const TimePosition&) const = default;
};

struct TimeDuration
{
    double seconds = 0.0;

    constexpr TimeDuration() = default;
    static constexpr TimeDuration fromSeconds (double s) { TimeDuration d; d.seconds = s; return d; }
    constexpr double inSeconds() const { return seconds; }

    constexpr auto operator<=> (const TimeDuration&) const = default;
    // Durations are signed, so a negative length is a valid value and moves a position backwards
    // when added.
    constexpr TimeDuration operator-() const { return fromSeconds (-seconds); }
};

constexpr TimePosition operator+ (TimePosition p, TimeDuration d) { return TimePosition::fromSeconds (p.seconds + d.seconds); }
constexpr TimePosition operator- (TimePosition p, TimeDuration d) { return TimePosition::fromSeconds (p.seconds - d.seconds); }
// The sign keeps the direction: 2 s minus 5 s gives a duration of -3 s.
constexpr TimeDuration operator- (TimePosition a, TimePosition b) { return TimeDuration::fromSeconds (a.seconds - b.seconds); }
constexpr TimeDuration operator+ (TimeDuration a, TimeDuration b) { return TimeDuration::fromSeconds (a.seconds + b.seconds); }
constexpr TimeDuration operator- (TimeDuration a, TimeDuration b) { return TimeDuration::fromSeconds (a.seconds - b.seconds); }
constexpr TimeDuration operator* (TimeDuration a, double f) { return TimeDuration::fromSeconds (a.seconds * f); }
// The divisor is not checked; a zero gives an infinite or NaN duration, which isFinite detects.
constexpr TimeDuration operator/ (TimeDuration a, double f) { return TimeDuration::fromSeconds (a.seconds / f); }
inline TimePosition& operator+= (TimePosition& p, TimeDuration d) { p.seconds += d.seconds; return p; }
inline TimePosition& operator-= (TimePosition& p, TimeDuration d) { p.seconds -= d.seconds; return p; }
inline TimeDuration& operator+= (TimeDuration& a, TimeDuration d) { a.seconds += d.seconds; return a; }

// The explicit way across the type boundary: a duration becomes the position that far from zero,
// and toDuration reverses it.
constexpr TimePosition toPosition (TimeDuration d) { return TimePosition::fromSeconds (d.seconds); }
constexpr TimeDuration toDuration (TimePosition p) { return TimeDuration::fromSeconds (p.seconds); }

// Quarter-note beats on the edit's musical timeline.
struct BeatPosition
{
    double beats = 0.0;

    constexpr BeatPosition() = default;
    static constexpr BeatPosition fromBeats (double b) { BeatPosition p; p.beats = b; return p; }
    constexpr double inBeats() const { return beats; }

    constexpr auto operator<=> (const BeatPosition&) const = default;
};

struct BeatDuration
{
    double beats = 0.0;

    constexpr BeatDuration() = default;
    static constexpr BeatDuration fromBeats (double b) { BeatDuration d; d.beats = b; return d; }
    constexpr double inBeats() const { return beats; }

    constexpr auto operator<=> (const BeatDuration&) const = default;
    constexpr BeatDuration operator-() const { return fromBeats (-beats); }
};

constexpr BeatPosition operator+ (BeatPosition p, BeatDuration d) { return BeatPosition::fromBeats (p.beats + d.beats); }
constexpr BeatPosition operator- (BeatPosition p, BeatDuration d) { return BeatPosition::fromBeats (p.beats - d.beats); }
constexpr BeatDuration operator- (BeatPosition a, BeatPosition b) { return BeatDuration::fromBeats (a.beats - b.beats); }
constexpr BeatDuration operator+ (BeatDuration a, BeatDuration b) { return BeatDuration::fromBeats (a.beats + b.beats); }
constexpr BeatDuration operator- (BeatDuration a, BeatDuration b) { return BeatDuration::fromBeats (a.beats - b.beats); }
constexpr BeatDuration operator* (BeatDuration a, double f) { return BeatDuration::fromBeats (a.beats * f); }
inline BeatPosition& operator+= (BeatPosition& p, BeatDuration d) { p.beats += d.beats; return p; }

constexpr BeatPosition toPosition (BeatDuration d) { return BeatPosition::fromBeats (d.beats); }
constexpr BeatDuration toDuration (BeatPosition p) { return BeatDuration::fromBeats (p.beats); }

// A half-open range [start, end). The constructors order their ends, so a
// range is never negative.
template <typename Position, typename Duration>
struct RangeOf
{
    // Both fields are public, and assigning to them directly bypasses the ordering done by the
    // constructors.
    Position start, end;

    constexpr RangeOf() = default;
    // Swapped ends are accepted: 5 and 2 give [2, 5).
    constexpr RangeOf (Position s, Position e) : start (std::min (s, e)), end (std::max (s, e)) {}
    // A negative length reaches back from s: a start of 4 with length -1 gives [3, 4).
    constexpr RangeOf (Position s, Duration length) : RangeOf (s, s + length) {}

    static constexpr RangeOf between (Position a, Position b) { return { a, b }; }
    static constexpr RangeOf emptyRange (Position p) { return { p, p }; }

    constexpr Position getStart() const { return start; }
    constexpr Position getEnd() const { return end; }
    constexpr Duration getLength() const { return end - start; }
    constexpr Position getCentre() const { return start + getLength() * 0.5; }
    // Written as a negated comparison, so a range with a NaN end counts as empty too.
    constexpr bool isEmpty() const { return ! (start < end); }

    // The end is excluded: [1, 3) contains 1 but not 3, so a position on the border of two
    // adjacent ranges belongs to the later one only.
    constexpr bool contains (Position p) const { return ! (p < start) && p < end; }
    constexpr bool containsInclusive (Position p) const { return ! (p < start) && ! (end < p); }
    // Shared ends count as inside, so a range contains itself, and [1, 3) contains the empty range
    // at 3.
    constexpr bool contains (RangeOf other) const { return ! (other.start < start) && ! (end < other.end); }
    // Ranges that merely touch do not overlap: for [0, 2) and [2, 4) the test 2 < 2 fails. An
    // empty range strictly inside another one does.
    constexpr bool overlaps (RangeOf other) const { return other.start < end && start < other.end; }
    constexpr bool intersects (RangeOf other) const { return overlaps (other); }

    // Disjoint ranges give an empty range at the later start: [0, 2) and [5, 6) yield s = 5 and e
    // = 2, hence [5, 5). Without that case the ordering constructor would turn the gap into [2,
    // 5).
    constexpr RangeOf getIntersectionWith (RangeOf other) const
    {
        auto s = std::max (start, other.start);
        auto e = std::min (end, other.end);
        return e < s ? RangeOf (s, s) : RangeOf (s, e);
    }

    // Covers any gap between the two: [0, 1) and [4, 5) give [0, 5).
    constexpr RangeOf getUnionWith (RangeOf other) const { return { std::min (start, other.start), std::max (end, other.end) }; }
    // A start beyond the end drags the end along: [2, 5) with start 7 becomes [7, 7). withEnd
    // mirrors this, so end 1 gives [1, 1).
    constexpr RangeOf withStart (Position s) const { return { s, std::max (s, end) }; }
    constexpr RangeOf withEnd (Position e) const { return { std::min (start, e), e }; }
    constexpr RangeOf withLength (Duration d) const { return { start, start + d }; }
    constexpr RangeOf movedToStartAt (Position s) const { return { s, s + getLength() }; }
    constexpr RangeOf operator+ (Duration d) const { return { start + d, end + d }; }
    constexpr RangeOf operator- (Duration d) const { return { start - d, end - d }; }

    constexpr bool operator== (const RangeOf&) const = default;
};

using TimeRange = RangeOf<TimePosition, TimeDuration>;
using BeatRange = RangeOf<BeatPosition, BeatDuration>;

inline bool isFinite (TimePosition p) { return std::isfinite (p.seconds); }
inline bool isFinite (TimeDuration d) { return std::isfinite (d.seconds); }
inline bool isFinite (BeatPosition p) { return std::isfinite (p.beats); }
} // namespace audioengine
