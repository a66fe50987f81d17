/*
 * Turns the state of the playing audio device into one sample per poll and hands it to the dropout
 * monitor, which in turn calls back for session facts when it needs a report context. Each poll
 * first checks for a clock gap, then for a device change, and only then reads counters, load and
 * transport. The last device, overrun count and wall-clock time carry over between polls. The edit
 * is fetched anew each time through a callback, and may be absent.
 */
#include "engine/AudioDropoutPoller.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/PluginList.h"
#include "audioengine/plugins/external/ExternalPlugin.h"
#include "audioengine/playback/TransportControl.h"
#include "diagnostics/DiagnosticManager.h"
#include "engine/EditProperties.h"

#include <juce_audio_processors/juce_audio_processors.h>

AudioDropoutPoller::AudioDropoutPoller(audioengine::Engine& e, std::function<audioengine::Edit*()> edit, AudioDropoutMonitor& m)
    : engine(e), currentEdit(std::move(edit)), monitor(m)
{
    monitor.contextProvider = [this] { return reportContext(); };
}

// The provider captures this object, and the monitor may outlive it. It is therefore cleared here,
// after the timer has stopped.
AudioDropoutPoller::~AudioDropoutPoller()
{
    stopTimer();
    monitor.contextProvider = nullptr;
}

void AudioDropoutPoller::timerCallback()
{
    poll(juce::Time::getMillisecondCounterHiRes(), juce::Time::currentTimeMillis());
}

void AudioDropoutPoller::poll(double nowMs, juce::int64 wallClockMs)
{
    // The wall clock runs on while the system sleeps, the monotonic one does not.
    if (lastWallClockMs > 0 && wallClockMs - lastWallClockMs > 10000)
        monitor.noteWake("poll_gap", nowMs);
    // Zero means no earlier poll, so the first one never reports a gap. With a one-second timer, a
    // step from 5000 to 20000 is 15000 ms and counts as a wake; a clock set backwards does not.
    lastWallClockMs = wallClockMs;

    // Offered before the device check, so that pending reports also move on during polls that
    // return early because nothing is playing.
    monitor.offerPendingReports(nowMs);

    auto& devices = engine.getDeviceManager();
    auto& manager = devices.getAudioDeviceManager();
    auto* device = manager.getCurrentAudioDevice();
    if (device == nullptr || ! device->isPlaying())
    {
        // Forgetting the device makes the next playing poll count as a fresh start, even if the
        // same device object comes back.
        lastDevice = nullptr;
        return;
    }
    // The stored pointer is only compared, never followed, so it does no harm if that device has
    // since been deleted.
    if (device != lastDevice)
    {
        monitor.noteDeviceStart(nowMs);
        lastOverrunCount = 0;
    }
    lastDevice = device;

    AudioDropoutMonitor::Sample sample;
    sample.backend = manager.getCurrentAudioDeviceType();
    const auto setup = manager.getAudioDeviceSetup();
    sample.inputDeviceName = setup.inputDeviceName;
    sample.outputDeviceName = setup.outputDeviceName;
    sample.sampleRate = device->getCurrentSampleRate();
    sample.inputBufferSize = sample.outputBufferSize = sample.callbackBufferSize = device->getCurrentBufferSizeSamples();

    // The manager's total is the device's xruns plus the callbacks that
    // overran; read it between two equal device readings so the split holds.
    juce::int64 a = device->getXRunCount(), b = a;
    bool consistent = false;
    // With device readings 3 and 3 around a total of 5, the overruns are 2. If the second reading
    // is 4, an xrun fell in between and the round repeats with 4 as the first reading. After four
    // unsettled rounds the previous overrun count stands.
    for (int round = 0; round < 4 && ! consistent; ++round)
    {
        const juce::int64 total = devices.getXRunCount();
        b = device->getXRunCount();
        if (a == b)
        {
            consistent = true;
            lastOverrunCount = juce::jmax((juce::int64) 0, total - juce::jmax(b, (juce::int64) 0));
        }
        a = b;
    }
    sample.callbackOverruns = lastOverrunCount;
    sample.deviceXruns = juce::jmax(b, (juce::int64) 0);
    // JUCE gives a negative count when a device cannot count xruns. The sample then carries zero
    // xruns, and this flag tells that apart from a device that had none.
    sample.deviceCountsXruns = b >= 0;
    sample.load = juce::jlimit(0.0, 1.0, devices.getCpuUsage());
    const auto stats = devices.getCallbackStats();
    sample.callbackMaxMs = stats.maxSeconds * 1000.0;
    sample.callbackMeanMs = stats.meanSeconds * 1000.0;

    if (auto* edit = currentEdit ? currentEdit() : nullptr)
    {
        auto& transport = edit->getTransport();
        // Recording is tested first, so a transport that reports both states counts as recording.
        sample.transport = transport.isRecording() ? AudioDropoutMonitor::Transport::recording
                           : transport.isPlaying() ? AudioDropoutMonitor::Transport::playing
                                                   : AudioDropoutMonitor::Transport::stopped;
    }

    monitor.offerPendingReports(nowMs);
    monitor.recordSample(sample, nowMs);
}

// Without an edit, sessionKnown and the track and plug-in counts keep their defaults, while the
// device rate and memory figures are still filled in.
AudioDropoutMonitor::ReportContext AudioDropoutPoller::reportContext() const
{
    AudioDropoutMonitor::ReportContext context;
    if (auto* edit = currentEdit ? currentEdit() : nullptr)
    {
        context.sessionKnown = true;
        juce::Array<audioengine::Track*> hosts;
        for (auto* track : audioengine::getAudioTracks(*edit))
        {
            hosts.add(track);
            // Compared in lower case. A track without the property gives an empty string and so
            // counts as an audio track.
            const auto type = track->state.getProperty(tarnvelle::props::tvTrackType).toString().toLowerCase();
            if (type == "midi" || type == "instrument")
                context.instrumentTrackCount += 1;
            else if (type == "aux")
                context.auxTrackCount += 1;
            else if (type == "bus")
                context.busTrackCount += 1;
            else
                context.audioTrackCount += 1;
        }
        // The insert hosts: every audio track, then the master track.
        if (auto* master = edit->getMasterTrack())
            hosts.add(master);

        // Plug-ins of these types are left out of the insert count.
        static const juce::StringArray fixedTypes { "level", "volume", "auxsend", "auxreturn", "freezePoint", "insert",
                                                    "vca",   "rack",   "text",    "ReWire",    "tvLoudnessTap", "channelpan" };
        for (auto* host : hosts)
            for (auto* plugin : host->getPluginList().getPlugins())
            {
                if (plugin == nullptr || fixedTypes.contains(plugin->getPluginType()))
                    continue;
                context.insertCount += 1;
                if (auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin))
                {
                    context.thirdPartyPluginCount += 1;
                    const auto label = (external->getPluginDescription().pluginFormatName + " " + external->getName()).trim();
                    // The list stops at ten different labels: with nine present a tenth still goes
                    // in, with ten nothing more does. thirdPartyPluginCount is not capped and also
                    // counts repeats of the same plug-in.
                    if (context.thirdPartyPlugins.size() <= 9)
                        context.thirdPartyPlugins.addIfNotAlreadyThere(label);
                }
            }
    }
    if (auto* device = engine.getDeviceManager().getAudioDeviceManager().getCurrentAudioDevice())
        context.inputNominalRate = context.outputNominalRate = device->getCurrentSampleRate();

    // The newest memory sample of the run record.
    const auto samples = DiagnosticManager::instance().currentRunState()["memorySamples"];
    if (auto* list = samples.getArray(); list != nullptr && ! list->isEmpty())
    {
        // The last entry is taken as the newest. A field missing from it becomes -1, which keeps
        // "not measured" apart from a real zero.
        const auto& newest = list->getLast();
        context.lastRssMb = (double) newest.getProperty("rssMb", -1.0);
        context.threadCount = (int) newest.getProperty("threads", -1);
    }
    return context;
}
