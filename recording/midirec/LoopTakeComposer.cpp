// Loop recordings deliver one take per pass: joining them with notes captured
// live for the same passes, and turning passes into regions over the loop.
#include "recording/midirec/MidiTakeModel.h"

namespace tarnvelle::midirec
{
// Pass numbers index the recorded list from 0. With three recorded passes and three expected,
// captured pass 1 joins the second entry, while a capture numbered 3 or -1 is appended as a take
// of its own. When the counts differ, every capture is appended, in ascending pass order.
std::vector<Take> combineLoopPasses(const std::vector<Take>& recorded, const std::map<std::int32_t, Take>& captured,
                                    std::int32_t expectedPasses)
{
    std::vector<Take> result = recorded;
    if (captured.empty())
        return result;

    // Captured notes join the recorded passes only when the numbering agrees.
    const bool merging = expectedPasses != 0 && (size_t) expectedPasses == recorded.size();
    for (const auto& [pass, take] : captured)
    {
        if (merging && pass >= 0 && pass < expectedPasses)
        {
            auto& target = result[(size_t) pass].notes;
            target.insert(target.end(), take.notes.begin(), take.notes.end());
            sortNotes(target);
        }
        else
        {
            result.push_back(take);
        }
    }
    return result;
}

std::vector<NewRegion> composeLoopTakes(const std::vector<Take>& passes, double loopStartTicks, double loopEndTicks,
                                        const Settings& settings)
{
    std::vector<NewRegion> result;
    for (const auto& pass : passes)
    {
        // Filtering and clamping come before the emptiness test, so a pass left with nothing
        // yields no region. Clamping uses each pass's own record range, not the loop bounds.
        const Take t = clampToRecordRange(applyInputFilter(pass, settings.inputFilter));
        if (t.notes.empty() && t.controllers.empty())
            continue;

        NewRegion region;
        region.startTicks = loopStartTicks;
        region.endTicks = loopEndTicks;
        for (auto note : t.notes)
        {
            note.startTicks -= loopStartTicks;
            // Filled after the shift, so it holds region-local ticks: with the loop starting at
            // 3840, a note at 4800 gets 960 in both places. A performance already present is kept.
            if (! note.performance.has_value())
                note.performance = Performance { note.startTicks, note.durationTicks, note.velocity, note.pitch };
            region.notes.push_back(std::move(note));
        }
        for (auto event : t.controllers)
        {
            event.ticks -= loopStartTicks;
            region.controllers.push_back(std::move(event));
        }
        sortNotes(region.notes);
        sortControllers(region.controllers);
        result.push_back(std::move(region));
    }
    return result;
}
} // namespace tarnvelle::midirec
