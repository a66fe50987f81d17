#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <cstdint>
#include <functional>

namespace audioengine
{
// The identity of a track, clip or plug-in. Ids come from one process-wide
// counter that only grows, so an id is never handed out twice, not even to a
// different edit (a late finaliser can then never match a replaced edit's item).
class EditItemID
{
public:
    constexpr EditItemID() = default;

    static EditItemID fromRawID (std::uint64_t raw) { EditItemID i; i.id = raw; return i; }
    std::uint64_t getRawID() const { return id; }

    bool isValid() const { return id != 0; }
    bool isInvalid() const { return id == 0; }

    // Decimal text; an invalid id gives "0".
    juce::String toString() const;
    juce::var toVar() const { return juce::var ((juce::int64) id); }

    // Reads decimal text or a positive integral number; anything else is invalid.
    static EditItemID fromString (const juce::String&);
    static EditItemID fromVar (const juce::var&);

    // The "id" property of an item's state.
    static EditItemID fromID (const juce::ValueTree&);
    static EditItemID fromProperty (const juce::ValueTree&, const juce::Identifier&);
    void writeID (juce::ValueTree&, juce::UndoManager*) const;

    // A fresh id from the process-wide counter.
    static EditItemID allocate();
    // Keeps the counter above ids that arrive from a stored state.
    static void ensureAllocatedAbove (std::uint64_t raw);

    auto operator<=> (const EditItemID&) const = default;

private:
    std::uint64_t id = 0;
};
} // namespace audioengine

template <>
struct std::hash<audioengine::EditItemID>
{
    size_t operator() (const audioengine::EditItemID& i) const noexcept { return std::hash<std::uint64_t>() (i.getRawID()); }
};
