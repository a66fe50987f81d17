// How one recorded take lands on a track's MIDI regions: what it replaces or
// overwrites, which regions receive it, and which new regions it needs.
#include "recording/midirec/MidiTakeModel.h"

#include <algorithm>
#include <set>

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

Note withPerformance(Note note, double placedStart)
{
    note.startTicks = placedStart;
    if (! note.performance.has_value())
        note.performance = Performance { placedStart, note.durationTicks, note.velocity, note.pitch };
    return note;
}
} // namespace

Result compose(const std::vector<Region>& regions, const Take& take, const Settings& settings)
{
    const Take t = clampToRecordRange(applyInputFilter(take, settings.inputFilter));
    const double S = t.recordStartTicks, E = t.recordEndTicks;

    std::vector<Region> working = regions;
    std::stable_sort(working.begin(), working.end(),
                     [](const Region& a, const Region& b) { return a.startTicks < b.startTicks; });

    std::vector<size_t> changeable;
    for (size_t i = 0; i < working.size(); ++i)
        if (! working[i].looped && working[i].startTicks < E && working[i].endTicks > S)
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

    std::set<size_t> changed;

    // Clearing what the take replaces or overwrites.
    for (auto index : changeable)
    {
        auto& region = working[index];
        const double oS = std::max(region.startTicks, S), oE = std::min(region.endTicks, E);
        const auto notesBefore = region.notes.size(), eventsBefore = region.controllers.size();

        if (! settings.merge)
        {
            const auto inOverlap = [&](double local) {
                const double u = timelineTick(region, local);
                return oS <= u && u < oE;
            };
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

        if (region.notes.size() != notesBefore || region.controllers.size() != eventsBefore)
            changed.insert(index);
    }

    const auto regionHolding = [&](double u) -> Region* {
        for (auto index : changeable)
            if (working[index].startTicks <= u && u < working[index].endTicks)
            {
                changed.insert(index);
                return &working[index];
            }
        return nullptr;
    };

    std::vector<Note> asideNotes;
    for (const auto& note : t.notes)
    {
        if (auto* region = regionHolding(note.startTicks))
            region->notes.push_back(withPerformance(note, localTick(*region, note.startTicks)));
        else
            asideNotes.push_back(note);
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
                region.notes.push_back(withPerformance(note, note.startTicks - A));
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
        if (changed.count(index) != 0)
            result.changedRegions.push_back(working[index]);

    return result;
}
} // namespace tarnvelle::midirec
