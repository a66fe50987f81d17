#include "engine/LocalStorageMirror.h"

namespace
{
bool allValuesAre(const juce::var& object, bool nullAllowed)
{
    for (const auto& property : object.getDynamicObject()->getProperties())
        if (! property.value.isString() && ! (nullAllowed && property.value.isVoid()))
            return false;
    return true;
}
} // namespace

bool LocalStorageMirror::apply(const juce::var& params)
{
    const auto replace = params.getProperty("replace", {});
    const auto set = params.getProperty("set", {});
    const bool hasReplace = replace.getDynamicObject() != nullptr;
    const bool hasSet = set.getDynamicObject() != nullptr;
    if (! hasReplace && ! hasSet)
        return false;
    // A member that is there but is no object (a text, a list) is no content
    // either; it refuses the whole call rather than being skipped.
    if ((! hasReplace && ! replace.isVoid()) || (! hasSet && ! set.isVoid()))
        return false;

    // JSON null arrives as a void value.
    if ((hasReplace && ! allValuesAre(replace, false)) || (hasSet && ! allValuesAre(set, true)))
        return false;

    if (hasReplace)
    {
        entries.clear();
        for (const auto& property : replace.getDynamicObject()->getProperties())
            entries[property.name.toString()] = property.value.toString();
    }
    if (hasSet)
    {
        for (const auto& property : set.getDynamicObject()->getProperties())
        {
            if (property.value.isVoid())
                entries.erase(property.name.toString());
            else
                entries[property.name.toString()] = property.value.toString();
        }
    }
    return true;
}

juce::StringPairArray LocalStorageMirror::toStringPairs() const
{
    juce::StringPairArray pairs(false);
    for (const auto& [key, value] : entries)
        pairs.set(key, value);
    return pairs;
}
