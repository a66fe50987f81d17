/*
 * Filters, clamps and orders recorded MIDI for the composers. Filtering and clamping each build a
 * new take and leave their input alone, and both carry the record range along, which clamping
 * needs. Controller events hold their kind as text, so the filter goes through a name table to
 * reach the enumeration. Sorting works in place and is stable: notes equal in start and pitch, and
 * events on one tick, keep their incoming order.
 */
#include "recording/midirec/MidiTakeModel.h"

#include <algorithm>

namespace tarnvelle::midirec
{
const std::vector<MessageTypeName>& messageTypeNames()
{
    // A function-local static: built once, thread-safe, never changed.
    static const std::vector<MessageTypeName> table {
        { MessageType::notes, "notes" },
        { MessageType::controllers, "controllers" },
        { MessageType::pitchBend, "pitchBend" },
        { MessageType::channelPressure, "channelPressure" },
        { MessageType::polyPressure, "polyPressure" },
        { MessageType::programChange, "programChange" },
    };
    return table;
}

bool InputFilter::keeps(MessageType type) const
{
    if (mode == Mode::all)
        return true;
    // An empty list keeps nothing under Mode::only and everything under Mode::allExcept.
    const bool listed = std::find(types.begin(), types.end(), type) != types.end();
    return mode == Mode::only ? listed : ! listed;
}

std::optional<MessageType> messageTypeOf(const Controller& event)
{
    // Events write this kind as "cc" while the table calls it "controllers", so the lookup below
    // would miss it.
    if (event.type == "cc")
        return MessageType::controllers;
    for (const auto& entry : messageTypeNames())
        if (event.type == entry.name)
            return entry.type == MessageType::notes ? std::nullopt : std::optional<MessageType>(entry.type);
    return std::nullopt;
}

Take applyInputFilter(const Take& take, const InputFilter& filter)
{
    Take result;
    result.recordStartTicks = take.recordStartTicks;
    result.recordEndTicks = take.recordEndTicks;
    if (filter.keeps(MessageType::notes))
        result.notes = take.notes;
    for (const auto& event : take.controllers)
    {
        const auto type = messageTypeOf(event);
        if (! type.has_value() || filter.keeps(*type))
            result.controllers.push_back(event);
    }
    return result;
}

Take clampToRecordRange(const Take& take)
{
    const double s = take.recordStartTicks, e = take.recordEndTicks;
    Take result;
    result.recordStartTicks = s;
    result.recordEndTicks = e;

    for (const auto& note : take.notes)
    {
        const double end = note.startTicks + note.durationTicks;
        // For a range of 960 to 1920, a note at 480 lasting 960 becomes one at 960 lasting 480.
        // The negated tests here and below also drop notes whose times are NaN.
        if (! (end > s && note.startTicks < e))
            continue;
        const double newStart = std::max(note.startTicks, s);
        const double newLength = std::min(end, e) - newStart;
        if (! (newLength > 0.0))
            continue;
        auto copy = note;
        copy.startTicks = newStart;
        copy.durationTicks = newLength;
        result.notes.push_back(std::move(copy));
    }

    for (const auto& event : take.controllers)
        if (s <= event.ticks && event.ticks < e)
            result.controllers.push_back(event);

    return result;
}

// Control change 64 on channel 1 gives "cc:64:1", a pitch bend there "pitchBend::1". compose
// groups events by this text, so the channel part keeps equal controllers on different channels
// apart.
juce::String laneKey(const Controller& event)
{
    return event.type + ":" + (event.controller >= 0 ? juce::String(event.controller) : juce::String()) + ":"
           + juce::String(event.channel);
}

void sortNotes(std::vector<Note>& notes)
{
    // Notes mostly come in order, or as two ordered runs (a region's notes
    // with a take's appended): a stable merge of the runs gives what a stable
    // sort gives, moving far fewer notes.
    const auto firstOutOfOrder = std::is_sorted_until(notes.begin(), notes.end(), byStart);
    if (firstOutOfOrder == notes.end())
        return;
    if (std::is_sorted(firstOutOfOrder, notes.end(), byStart))
        std::inplace_merge(notes.begin(), firstOutOfOrder, notes.end(), byStart);
    else
        std::stable_sort(notes.begin(), notes.end(), byStart);
}

void sortControllers(std::vector<Controller>& controllers)
{
    std::stable_sort(controllers.begin(), controllers.end(), byTicks);
}
} // namespace tarnvelle::midirec
