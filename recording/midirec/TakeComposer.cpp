// How one recorded take lands on a track's MIDI regions: what it replaces or
// overwrites, which regions receive it, and which new regions it needs.
#include "recording/midirec/MidiTakeModel.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarnvelle::midirec
{
namespace
{
struct Lane
{
    double firstTicks = 0.0;
    double lastTicks = 0.0;
    bool isSwitch = false;
};

// Sustain to legato pedals release on their own event, not at the take end.
bool isSwitchLane(const Controller& event, MergeReleaseMode mode)
{
    return mode != MergeReleaseMode::latch && event.type == "cc" && event.controller >= 64 && event.controller <= 69;
}

double timelineTick(const Region& region, double localTicks)
{
    return localTicks + region.startTicks - region.offsetTicks;
}

double localTick(const Region& region, double timelineTicks)
{
    return timelineTicks - region.startTicks + region.offsetTicks;
}

// The take's events as clampToRecordRange(applyInputFilter(take, filter))
// gives them, without its notes: those are cut to the range one by one as
// they are placed (see clampedNote), so a take of thousands of notes is
// copied once, into the regions, instead of twice more on the way there.
Take filteredEventsInRecordRange(const Take& take, const InputFilter& filter)
{
    const double s = take.recordStartTicks, e = take.recordEndTicks;
    Take result;
    result.recordStartTicks = s;
    result.recordEndTicks = e;
    for (const auto& event : take.controllers)
    {
        const auto type = messageTypeOf(event);
        if ((! type.has_value() || filter.keeps(*type)) && s <= event.ticks && event.ticks < e)
            result.controllers.push_back(event);
    }
    return result;
}

// A note cut to [s, e) as clampToRecordRange cuts it; false when nothing is left.
bool clampedNote(const Note& note, double s, double e, double& newStart, double& newLength)
{
    const double end = note.startTicks + note.durationTicks;
    if (! (end > s && note.startTicks < e))
        return false;
    newStart = std::max(note.startTicks, s);
    newLength = std::min(end, e) - newStart;
    return newLength > 0.0;
}

// The lone changeable region's notes: its own (without those starting in the
// cleared overlap, when one is given) followed by the take's placed so far,
// stably sorted. Both runs are mostly in order already, and then one stable
// merge gives the sorted notes with each copied once.
void mergeLoneRegionNotes(Region& region, const Region& source, const std::pair<double, double>* cleared)
{
    const auto kept = [&](const Note& n) {
        if (cleared == nullptr)
            return true;
        const double u = timelineTick(region, n.startTicks);
        return ! (cleared->first <= u && u < cleared->second);
    };
    const auto placed = std::move(region.notes);
    region.notes.clear();
    region.notes.reserve(source.notes.size() + placed.size());
    if (std::is_sorted(placed.begin(), placed.end(), byStart))
    {
        auto next = placed.begin();
        const Note* previous = nullptr;
        bool inOrder = true;
        for (const auto& note : source.notes)
        {
            if (! kept(note))
                continue;
            // A start that is no number orders with nothing: the sort below decides.
            if (std::isnan(note.startTicks) || (previous != nullptr && byStart(note, *previous)))
            {
                inOrder = false;
                break;
            }
            previous = &note;
            // Ties go to the region's own notes: the stable sort keeps them first.
            while (next != placed.end() && byStart(*next, note))
                region.notes.push_back(*next++);
            region.notes.push_back(note);
        }
        if (inOrder)
        {
            region.notes.insert(region.notes.end(), next, placed.end());
            return;
        }
        region.notes.clear();
    }
    for (const auto& note : source.notes)
        if (kept(note))
            region.notes.push_back(note);
    region.notes.insert(region.notes.end(), placed.begin(), placed.end());
    sortNotes(region.notes);
}

// Placed in place: a note is large enough that moving it in and out costs.
void placeWithPerformance(Note& note, double placedStart)
{
    note.startTicks = placedStart;
    if (! note.performance.has_value())
        note.performance = Performance { placedStart, note.durationTicks, note.velocity, note.pitch };
}
} // namespace

Result compose(const std::vector<Region>& regions, const Take& take, const Settings& settings)
{
    const Take t = filteredEventsInRecordRange(take, settings.inputFilter);
    const bool keepNotes = settings.inputFilter.keeps(MessageType::notes);
    const double S = t.recordStartTicks, E = t.recordEndTicks;

    // Only a region the take can change can end up in the result: the others
    // are copied without their content. A lone changeable region (a loop
    // pass over its region) starts with the take's notes alone; its own are
    // merged in once, at the end, and only when it changed (see
    // mergeLoneRegionNotes), instead of copied in and moved again by the sort.
    const auto isChangeable = [&](const Region& r) { return ! r.looped && r.startTicks < E && r.endTicks > S; };
    const auto lone = std::count_if(regions.begin(), regions.end(), isChangeable) == 1;
    const Region* loneSource = nullptr;
    std::vector<Region> working;
    working.reserve(regions.size());
    for (const auto& from : regions)
    {
        if (isChangeable(from) && ! lone)
        {
            working.push_back(from);
            continue;
        }
        auto& region = working.emplace_back(from.frameOnly());
        if (isChangeable(from))
        {
            loneSource = &from;
            region.controllers.reserve(from.controllers.size() + t.controllers.size());
            region.controllers.insert(region.controllers.end(), from.controllers.begin(), from.controllers.end());
        }
    }
    std::stable_sort(working.begin(), working.end(),
                     [](const Region& a, const Region& b) { return a.startTicks < b.startTicks; });

    std::vector<size_t> changeable;
    for (size_t i = 0; i < working.size(); ++i)
        if (isChangeable(working[i]))
            changeable.push_back(i);

    std::map<juce::String, Lane> lanes;
    for (const auto& event : t.controllers)
    {
        const auto key = laneKey(event);
        auto found = lanes.find(key);
        if (found == lanes.end())
            lanes.emplace(key, Lane { event.ticks, event.ticks, isSwitchLane(event, settings.mergeReleaseMode) });
        else
        {
            found->second.firstTicks = std::min(found->second.firstTicks, event.ticks);
            found->second.lastTicks = std::max(found->second.lastTicks, event.ticks);
        }
    }

    std::vector<char> changed(working.size(), 0);
    std::pair<double, double> loneOverlap { 0.0, 0.0 };

    // Clearing what the take replaces or overwrites.
    for (auto index : changeable)
    {
        auto& region = working[index];
        const double oS = std::max(region.startTicks, S), oE = std::min(region.endTicks, E);
        const auto notesBefore = region.notes.size(), eventsBefore = region.controllers.size();
        bool lostNotes = false;

        if (! settings.merge)
        {
            const auto inOverlap = [&](double local) {
                const double u = timelineTick(region, local);
                return oS <= u && u < oE;
            };
            if (loneSource != nullptr)
            {
                // Its notes are not copied yet: those that go are left out then.
                loneOverlap = { oS, oE };
                lostNotes = std::any_of(loneSource->notes.begin(), loneSource->notes.end(),
                                        [&](const Note& n) { return inOverlap(n.startTicks); });
            }
            region.notes.erase(std::remove_if(region.notes.begin(), region.notes.end(),
                                              [&](const Note& n) { return inOverlap(n.startTicks); }),
                               region.notes.end());
            region.controllers.erase(std::remove_if(region.controllers.begin(), region.controllers.end(),
                                                    [&](const Controller& c) { return inOverlap(c.ticks); }),
                                     region.controllers.end());
        }
        else if (! lanes.empty())
        {
            region.controllers.erase(
                std::remove_if(region.controllers.begin(), region.controllers.end(),
                               [&](const Controller& c) {
                                   const auto lane = lanes.find(laneKey(c));
                                   if (lane == lanes.end())
                                       return false;
                                   const double u = timelineTick(region, c.ticks);
                                   if (lane->second.isSwitch)
                                       return lane->second.firstTicks <= u && u <= lane->second.lastTicks;
                                   return lane->second.firstTicks <= u && u < E;
                               }),
                region.controllers.end());
        }

        if (lostNotes || region.notes.size() != notesBefore || region.controllers.size() != eventsBefore)
            changed[index] = 1;
    }

    // The first changeable region (by start) holding tick u. Starts ascend, so
    // the candidates are those before the first start past u; among them the
    // first whose end lies past u is where the running maximum of the ends
    // first passes u. Two binary searches instead of a walk per event.
    std::vector<double> starts, endsSoFar;
    starts.reserve(changeable.size());
    endsSoFar.reserve(changeable.size());
    for (auto index : changeable)
    {
        starts.push_back(working[index].startTicks);
        endsSoFar.push_back(endsSoFar.empty() ? working[index].endTicks : std::max(endsSoFar.back(), working[index].endTicks));
    }
    const auto regionHolding = [&](double u) -> Region* {
        const auto candidates = (size_t) (std::upper_bound(starts.begin(), starts.end(), u) - starts.begin());
        const auto first = (size_t) (std::upper_bound(endsSoFar.begin(), endsSoFar.begin() + (std::ptrdiff_t) candidates, u)
                                     - endsSoFar.begin());
        if (first >= candidates)
            return nullptr;
        const auto index = changeable[first];
        changed[index] = 1;
        return &working[index];
    };

    // Each kept note's region (none: set aside) is found first, so that every
    // region grows once to hold its share rather than moving its notes as it
    // grows note by note.
    struct Placement
    {
        const Note* note;
        Region* region;
        double start, length;
    };
    std::vector<Placement> placements;
    placements.reserve(take.notes.size());
    std::vector<size_t> shares(working.size() + 1, 0);   // the last: set aside
    for (const auto& original : take.notes)
    {
        double start = 0.0, length = 0.0;
        if (! keepNotes || ! clampedNote(original, S, E, start, length))
            continue;
        auto* region = regionHolding(start);
        placements.push_back({ &original, region, start, length });
        ++shares[region != nullptr ? (size_t) (region - working.data()) : working.size()];
    }
    for (size_t i = 0; i < working.size(); ++i)
        if (shares[i] > 0)
            working[i].notes.reserve(working[i].notes.size() + shares[i]);
    std::vector<Note> asideNotes;
    asideNotes.reserve(shares.back());
    for (const auto& [original, region, start, length] : placements)
    {
        auto& placed = region != nullptr ? region->notes.emplace_back(*original) : asideNotes.emplace_back(*original);
        placed.startTicks = start;
        placed.durationTicks = length;
        if (region != nullptr)
            placeWithPerformance(placed, localTick(*region, start));
    }

    std::vector<Controller> asideEvents;
    for (const auto& event : t.controllers)
    {
        if (auto* region = regionHolding(event.ticks))
        {
            auto copy = event;
            copy.ticks = localTick(*region, event.ticks);
            region->controllers.push_back(std::move(copy));
        }
        else
        {
            asideEvents.push_back(event);
        }
    }

    for (auto index : changeable)
    {
        if (loneSource != nullptr)
        {
            if (changed[index] != 0)
                mergeLoneRegionNotes(working[index], *loneSource, settings.merge ? nullptr : &loneOverlap);
        }
        else
            sortNotes(working[index].notes);
        sortControllers(working[index].controllers);
    }

    // Stretches of the record range that no changeable region covers.
    std::vector<std::pair<double, double>> gaps;
    if (changeable.empty())
    {
        if (S < E)
            gaps.emplace_back(S, E);
    }
    else
    {
        double cursor = S;
        for (auto index : changeable)
        {
            const double oS = std::max(working[index].startTicks, S), oE = std::min(working[index].endTicks, E);
            if (cursor < oS)
                gaps.emplace_back(cursor, oS);
            cursor = std::max(cursor, oE);
        }
        if (cursor < E)
            gaps.emplace_back(cursor, E);
    }

    Result result;
    for (const auto& [A, B] : gaps)
    {
        NewRegion region;
        region.startTicks = A;
        region.endTicks = B;
        for (const auto& note : asideNotes)
            if (A <= note.startTicks && note.startTicks < B)
                placeWithPerformance(region.notes.emplace_back(note), note.startTicks - A);
        for (const auto& event : asideEvents)
            if (A <= event.ticks && event.ticks < B)
            {
                auto copy = event;
                copy.ticks = event.ticks - A;
                region.controllers.push_back(std::move(copy));
            }
        if (region.notes.empty() && region.controllers.empty())
            continue;
        sortNotes(region.notes);
        sortControllers(region.controllers);
        result.newRegions.push_back(std::move(region));
    }

    for (auto index : changeable)
        if (changed[index] != 0)
            result.changedRegions.push_back(std::move(working[index]));

    return result;
}
} // namespace tarnvelle::midirec
