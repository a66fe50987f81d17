#pragma once

#include <juce_core/juce_core.h>

#include <cmath>

#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/PluginList.h"
#include "audioengine/plugins/builtin/LevelMeterPlugin.h"
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"

// Reads the level meters the engine keeps on every track and on the master and
// turns them into the meter JSON the page draws. Each read resets the meters,
// so a value is the loudest since the previous read. Only the peak meter that
// track creation adds is read: the RMS values repeat the peaks.
class MeterManager
{
public:
    static constexpr juce::int64 masterTrackId = 999;

    explicit MeterManager(EngineManager& engine) : engineManager(engine) {}

    EngineManager& getEngineManager() noexcept { return engineManager; }

    // {tracks, preFader}; void without an edit.
    juce::var getMeterLevels()
    {
        auto* edit = engineManager.getEdit();
        if (edit == nullptr)
            return {};

        juce::Array<juce::var> tracks;
        for (auto* track : audioengine::getAudioTracks(*edit))
        {
            const auto appId = track->state.getProperty(tarnvelle::props::tvAppTrackId).toString();
            if (appId.isEmpty())
                continue;
            if (auto* meter = peakMeterOf(track->getPluginList()))
                tracks.add(levelsOf(appId.getLargeIntValue(), *meter, track->isAudible()));
        }
        if (auto* meter = peakMeterOf(edit->getMasterPluginList()))
            tracks.add(levelsOf(masterTrackId, *meter, true));

        auto* object = new juce::DynamicObject();
        object->setProperty("tracks", tracks);
        object->setProperty("preFader", false);
        return juce::var(object);
    }

    // A level in dB as the page's 0..1 scale; -100 dB and below is silence.
    static double toLinear(float decibels)
    {
        return decibels > -100.0f ? juce::jmin(1.0, std::pow(10.0, decibels * 0.05)) : 0.0;
    }

private:
    static audioengine::LevelMeterPlugin* peakMeterOf(const audioengine::PluginList& list)
    {
        static const juce::Identifier rmsMeterFlag { "tvRmsMeter" };
        for (auto* plugin : list.getPlugins())
            if (auto* meter = dynamic_cast<audioengine::LevelMeterPlugin*>(plugin))
                if (! (bool) meter->state.getProperty(rmsMeterFlag, false))
                    return meter;
        return nullptr;
    }

    static juce::var levelsOf(juce::int64 trackId, audioengine::LevelMeterPlugin& meter, bool audible)
    {
        const auto left = toLinear(meter.measurer.getAndClearAudioLevel(0));
        const auto right = toLinear(meter.measurer.getAndClearAudioLevel(1));
        auto* level = new juce::DynamicObject();
        level->setProperty("trackId", trackId);
        level->setProperty("peakL", left);
        level->setProperty("peakR", right);
        level->setProperty("rmsL", left);
        level->setProperty("rmsR", right);
        level->setProperty("audible", audible);
        return juce::var(level);
    }

    EngineManager& engineManager;
};
