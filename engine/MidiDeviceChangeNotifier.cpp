/*
 * Compares successive MIDI device lists by name and reports what came or went while the transport
 * is active. Each timer tick reads the source and passes a differing list to handleDeviceList,
 * which first makes it the new baseline and only then asks for the activity. A change seen while
 * idle is therefore absorbed and not reported once playback starts.
 */
#include "engine/MidiDeviceChangeNotifier.h"

namespace
{
// Devices that share a name count as one: if one of two goes, nothing is reported.
bool containsName(const MidiDeviceChangeNotifier::DeviceList& list, const juce::String& name)
{
    for (const auto& info : list)
        if (info.name == name)
            return true;
    return false;
}
} // namespace

MidiDeviceChangeNotifier::~MidiDeviceChangeNotifier()
{
    // The watch goes first, so no tick reaches the callbacks being dropped.
    stopTimer();
    deviceListSource = nullptr;
    transportActivity = nullptr;
    changed = nullptr;
    previous.clear();
}

void MidiDeviceChangeNotifier::handleDeviceList(const DeviceList& list)
{
    if (! initialised)
    {
        previous = list;
        initialised = true;
        return;
    }

    Change change;
    for (const auto& info : list)
        if (! containsName(previous, info.name))
            change.added.add(info.name);
    for (const auto& info : previous)
        if (! containsName(list, info.name))
            change.removed.add(info.name);
    previous = list;

    if ((change.added.isEmpty() && change.removed.isEmpty()) || transportActivity == nullptr)
        return;
    change.activity = transportActivity();
    if (change.activity != TransportActivity::none && changed != nullptr)
        changed(change);
}

void MidiDeviceChangeNotifier::startWatching(DeviceListSource source)
{
    deviceListSource = std::move(source);
    startTimer(pollIntervalMs);
}

void MidiDeviceChangeNotifier::pollDeviceList()
{
    if (deviceListSource == nullptr)
        return;
    const auto list = deviceListSource();
    // The first poll goes through even with an empty list, since it sets the baseline. A list that
    // differs only in order or identifiers also goes through, but yields no added or removed
    // names.
    if (initialised && list == previous)
        return;
    handleDeviceList(list);
}

juce::var MidiDeviceChangeNotifier::toEventData(const Change& change)
{
    const auto names = [](const juce::StringArray& items) {
        juce::Array<juce::var> list;
        for (const auto& item : items)
            list.add(item);
        return juce::var(list);
    };
    auto* o = new juce::DynamicObject();
    o->setProperty("added", names(change.added));
    o->setProperty("removed", names(change.removed));
    // Only recording has its own text; handleDeviceList holds back changes whose activity is none,
    // so those do not reach the callback.
    o->setProperty("activity", change.activity == TransportActivity::recording ? "recording" : "playing");
    return juce::var(o);
}
