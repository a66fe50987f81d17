/*
 * Feeds a wave input's blocks to its consumers and keeps the settings that decide monitoring and
 * take file names. On the device thread, deliverInput picks this device's channels and
 * deliverToConsumers passes them on while the device is enabled. Monitor mode and file mask are
 * stored under the device ID, and a new mode restarts playback of the active edits.
 */
#include "audioengine/devices/WaveInputDevice.h"

#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"

namespace audioengine
{
WaveInputDevice::WaveInputDevice (Engine& e, juce::String n, juce::String id, std::vector<int> deviceChannels)
    : InputDevice (e, std::move (n), std::move (id), physicalAudio), channels (std::move (deviceChannels))
{
    auto& storage = engine.getPropertyStorage();
    // A stored value outside the enum is clamped, so 7 becomes 2 (on); with nothing stored the
    // mode is 1 (automatic).
    monitorMode = (MonitorMode) juce::jlimit (0, 2, (int) storage.getProperty ("waveInputMonitorMode_" + deviceID, 1));
    fileMask = storage.getProperty ("waveInputFileMask_" + deviceID, juce::String()).toString();
}

// Reads nothing from storage: the mode stays automatic and the mask empty.
WaveInputDevice::WaveInputDevice (Engine& e, juce::String n, juce::String id, std::vector<int> deviceChannels, Type t)
    : InputDevice (e, std::move (n), std::move (id), t), channels (std::move (deviceChannels))
{
}

void WaveInputDevice::setMonitorMode (MonitorMode m)
{
    // The exchange returns the former mode, so setting the same mode again neither saves nor
    // interrupts playback. The new mode must be in place before saveProps reads it.
    if (monitorMode.exchange (m) != m)
    {
        saveProps();
        changed();

        // Which tracks hear the input is settled when a graph is built.
        for (auto* edit : engine.getActiveEdits())
            edit->restartPlayback();
    }
}

bool WaveInputDevice::shouldMonitor (bool targetIsRecordEnabled) const
{
    switch (getMonitorMode())
    {
        case MonitorMode::on:        return true;
        case MonitorMode::automatic: return targetIsRecordEnabled;
        case MonitorMode::off:       break;
    }
    return false;
}

void WaveInputDevice::setRecordingFileMask (const juce::String& mask)
{
    fileMask = mask.trim();
    saveProps();
}

// With the mask "%edit%_%track%", edit "Song" and track "Vox", the first candidate is
// "Song_Vox_1.wav", then "Song_Vox_2.wav". Nothing is created here, so a second call before the
// file is written returns the same name.
juce::File WaveInputDevice::getNextTakeFile (const juce::String& editName, const juce::String& trackName) const
{
    // Names come from the user: keep them to one legal file-name component each.
    auto clean = [] (const juce::String& s, const char* fallback)
    {
        auto legal = juce::File::createLegalFileName (s.trim()).replaceCharacter ('/', '_');
        return legal.isEmpty() ? juce::String (fallback) : legal;
    };

    auto mask = getEffectiveFileMask();

    if (mask.isEmpty())
        mask = engine.getEngineBehaviour().getDefaultRecordingFolder().getChildFile ("%edit%_%track%_Take_%take%").getFullPathName();

    mask = mask.replace ("%edit%", clean (editName, "Untitled")).replace ("%track%", clean (trackName, "Track"));

    // Without a take number each pass would try the same path, and the loop would never end once
    // that file exists.
    if (! mask.contains ("%take%"))
        mask += "_%take%";

    // Gaps are filled: if takes 1 and 3 exist, this returns take 2.
    for (int take = 1;; ++take)
    {
        auto path = mask.replace ("%take%", juce::String (take));

        if (! path.endsWithIgnoreCase (".wav"))
            path += ".wav";

        auto file = juce::File::isAbsolutePath (path)
                        ? juce::File (path)
                        : engine.getEngineBehaviour().getDefaultRecordingFolder().getChildFile (path);

        // A link, even one to nothing, is taken: the take is never written through it.
        if (! file.exists() && ! file.isSymbolicLink())
            return file;
    }
}

void WaveInputDevice::saveProps()
{
    InputDevice::saveProps();
    auto& storage = engine.getPropertyStorage();
    storage.setProperty ("waveInputMonitorMode_" + deviceID, (int) getMonitorMode());
    storage.setProperty ("waveInputFileMask_" + deviceID, fileMask);
}

bool WaveInputDevice::addConsumer (Consumer* c) { return c != nullptr && consumers.add (c); }
void WaveInputDevice::removeConsumer (Consumer* c) { consumers.remove (c); }

void WaveInputDevice::deliverInput (const float* const* deviceInputs, int numDeviceInputs, int numFrames) noexcept
{
    int n = 0;

    // Packs the channels that exist to the front: for channels 2 and 3 on a device with three
    // inputs, only input 2 is passed on, as channel 0. At most two fit.
    for (auto ch : channels)
        if (ch < numDeviceInputs && n < (int) channelPointers.size())
            channelPointers[(size_t) n++] = deviceInputs[ch];

    if (n == 0)
        return;

    InputBufferView view;
    view.channels = channelPointers.data();
    view.numChannels = n;
    view.numFrames = numFrames;
    deliverToConsumers (view);
}

void WaveInputDevice::deliverToConsumers (const InputBufferView& view) noexcept
{
    // Blocks arriving while disabled are dropped, not queued.
    if (isEnabled())
        consumers.forEach ([&view] (Consumer& c) { c.acceptInputBuffer (view); });
}
} // namespace audioengine
