/*
 * Creates ids for edit items and converts them to and from text, vars and tree properties. Input
 * that is not a usable id yields a default EditItemID instead of an error. New ids come from one
 * atomic counter for the whole process, which ensureAllocatedAbove raises so that allocate does
 * not hand out ids up to the given one.
 */
#include "audioengine/core/EditItemID.h"
#include "audioengine/core/Identifiers.h"

#include <atomic>
#include <cmath>

namespace audioengine
{
namespace
{
std::atomic<std::uint64_t>& lastAllocatedID()
{
    static std::atomic<std::uint64_t> last { 1000 };
    return last;
}
} // namespace

juce::String EditItemID::toString() const
{
    return juce::String ((juce::uint64) id);
}

EditItemID EditItemID::fromString (const juce::String& text)
{
    auto t = text.trim();

    if (t.isEmpty() || ! t.containsOnly ("0123456789") || t.length() > 20)
        return {};

    std::uint64_t value = 0;

    for (auto c : t)
    {
        auto digit = (std::uint64_t) (c - '0');

        // Tested before multiplying, since the sum would wrap: twenty nines pass the length check
        // but stop here.
        if (value > (UINT64_MAX - digit) / 10)
            return {};

        value = value * 10 + digit;
    }

    return fromRawID (value);
}

EditItemID EditItemID::fromVar (const juce::var& v)
{
    if (v.isString())
        return fromString (v.toString());

    if (v.isInt() || v.isInt64())
    {
        auto n = (juce::int64) v;
        return n > 0 ? fromRawID ((std::uint64_t) n) : EditItemID();
    }

    if (v.isDouble())
    {
        auto d = (double) v;

        // Only whole numbers convert, so 12.5 gives no id.
        if (std::isfinite (d) && d > 0 && d < 9.0e18 && std::floor (d) == d)
            return fromRawID ((std::uint64_t) d);
    }

    return {};
}

EditItemID EditItemID::fromID (const juce::ValueTree& v)
{
    return fromVar (v.getProperty (IDs::id));
}

EditItemID EditItemID::fromProperty (const juce::ValueTree& v, const juce::Identifier& property)
{
    return fromVar (v.getProperty (property));
}

void EditItemID::writeID (juce::ValueTree& v, juce::UndoManager* um) const
{
    v.setProperty (IDs::id, toVar(), um);
}

EditItemID EditItemID::allocate()
{
    return fromRawID (++lastAllocatedID());
}

void EditItemID::ensureAllocatedAbove (std::uint64_t raw)
{
    auto& last = lastAllocatedID();
    auto current = last.load();

    // A failed exchange reloads current, so the loop also ends when another thread has raised the
    // counter far enough.
    while (current < raw && ! last.compare_exchange_weak (current, raw))
    {}
}
} // namespace audioengine
