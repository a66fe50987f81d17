/*
 * Converts the MIDI record settings to and from JSON. read() overwrites just the fields for which
 * the JSON holds a usable value, so a partial object works as an update, while report() writes the
 * full set. Both use the same name tables, so a reported object can be read back.
 */
#include "recording/MidiRecordSettingsJson.h"

#include <algorithm>

namespace tarnvelle
{
namespace
{
// The position of a name is the number cast to and from the enum, so these tables must keep the
// order of the enumerators.
const char* const releaseModeNames[] = { "latch", "latchUntilNextEvent", "touch" };
const char* const filterModeNames[] = { "all", "only", "allExcept" };

// The match is exact, including case. A value that is not text or not in the table gives -1, which
// the callers take as "leave the field alone".
template <size_t N>
int indexOfName(const juce::var& value, const char* const (&names)[N])
{
    if (! value.isString())
        return -1;
    for (size_t i = 0; i < N; ++i)
        if (value.toString() == names[i])
            return (int) i;
    return -1;
}
} // namespace

void MidiRecordSettingsJson::read(const juce::var& json, midirec::Settings& settings)
{
    if (json.getDynamicObject() == nullptr)
        return;

    // Flags change only from real booleans: a text such as "false" would
    // otherwise read as true.
    if (const auto merge = json.getProperty("merge", {}); merge.isBool())
        settings.merge = (bool) merge;
    if (const auto wait = json.getProperty("waitForNote", {}); wait.isBool())
        settings.waitForNote = (bool) wait;

    if (const int mode = indexOfName(json.getProperty("mergeReleaseMode", {}), releaseModeNames); mode >= 0)
        settings.mergeReleaseMode = (midirec::MergeReleaseMode) mode;

    const auto filter = json.getProperty("inputFilter", {});
    // The flags and the release mode read above stay applied even when there is no filter object.
    if (filter.getDynamicObject() == nullptr)
        return;

    if (const int mode = indexOfName(filter.getProperty("mode", {}), filterModeNames); mode >= 0)
        settings.inputFilter.mode = (midirec::InputFilter::Mode) mode;

    // An array replaces the whole list: ["notes", "unknown", "notes"] leaves just the notes type,
    // and an empty array clears it. A missing or non-array value keeps the old list.
    if (const auto* types = filter.getProperty("types", {}).getArray())
    {
        auto& list = settings.inputFilter.types;
        list.clear();
        for (const auto& element : *types)
        {
            const auto text = element.toString();
            for (const auto& entry : midirec::messageTypeNames())
                if (text == entry.name && std::find(list.begin(), list.end(), entry.type) == list.end())
                    list.push_back(entry.type);
        }
    }
}

juce::var MidiRecordSettingsJson::report(const midirec::Settings& settings)
{
    const auto release = (int) settings.mergeReleaseMode;
    const auto mode = (int) settings.inputFilter.mode;

    auto filter = std::make_unique<juce::DynamicObject>();
    // A mode outside the table is reported as entry 0, so the lookup cannot run past the end.
    filter->setProperty("mode", filterModeNames[mode == 1 || mode == 2 ? mode : 0]);
    juce::Array<juce::var> types;
    const auto& listed = settings.inputFilter.types;
    for (const auto& entry : midirec::messageTypeNames())
        if (std::find(listed.begin(), listed.end(), entry.type) != listed.end())
            types.add(juce::String(entry.name));
    filter->setProperty("types", types);

    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty("merge", settings.merge);
    object->setProperty("mergeReleaseMode", releaseModeNames[release == 1 || release == 2 ? release : 0]);
    object->setProperty("waitForNote", settings.waitForNote);
    object->setProperty("inputFilter", juce::var(filter.release()));
    return juce::var(object.release());
}
} // namespace tarnvelle
