#include "engine/MeterManager.h"

#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/model/TrackOutput.h"
#include "audioengine/plugins/PluginList.h"
#include "audioengine/plugins/builtin/LevelMeterPlugin.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"
#include "engine/MeterTaps.h"
#include "settings/AppSettings.h"

#include <cmath>
#include <vector>

namespace
{
using audioengine::LevelMeasurer;
using audioengine::LevelMeterPlugin;

// Binds one client of an entry to a meter: a client bound to another
// instance leaves it first; a missing client is made and registered.
void bindClient(std::unique_ptr<LevelMeasurer::Client>& client, juce::ReferenceCountedObjectPtr<LevelMeterPlugin>& bound,
                LevelMeterPlugin* meter)
{
    if (bound.get() != meter)
    {
        if (bound != nullptr && client != nullptr)
            bound->measurer.removeClient(*client);
        bound = meter;
        if (meter != nullptr && client != nullptr)
            meter->measurer.addClient(*client);
    }
    if (meter != nullptr && client == nullptr)
    {
        client = std::make_unique<LevelMeasurer::Client>();
        meter->measurer.addClient(*client);
    }
}
} // namespace

//==============================================================================
MeterManager::MeterClientEntry::MeterClientEntry() = default;
MeterManager::MeterClientEntry::~MeterClientEntry() = default;

// The meters read where the user last chose, also after a restart.
MeterManager::MeterManager(EngineManager& engine) : engineManager(engine)
{
    if (auto* settings = engineManager.getAppSettings())
        engineManager.setMeterTapsBeforeFader(settings->getBoolValue(tarnvelle::settings::keys::meterPreFader, false));
}

MeterManager::~MeterManager()
{
    releaseAllClients();
}

// The engine manager keeps the side, so that tracks it makes get their taps
// there at once.
bool MeterManager::isPreFaderMetering() const noexcept
{
    return engineManager.areMeterTapsBeforeFader();
}

double MeterManager::toLinear(float decibels, float gainOffsetDb)
{
    if (! (decibels > -100.0f) || ! (decibels + gainOffsetDb > -100.0f))
        return 0.0;
    return juce::jmin(1.0, std::pow(10.0, (double) (decibels + gainOffsetDb) * 0.05));
}

void MeterManager::releaseEntry(MeterClientEntry& entry)
{
    if (entry.peakMeter != nullptr && entry.peakClient != nullptr)
        entry.peakMeter->measurer.removeClient(*entry.peakClient);
    if (entry.rmsMeter != nullptr && entry.rmsClient != nullptr)
        entry.rmsMeter->measurer.removeClient(*entry.rmsClient);
    entry.peakMeter = nullptr;
    entry.rmsMeter = nullptr;
    entry.peakClient.reset();
    entry.rmsClient.reset();
}

void MeterManager::releaseAllClients()
{
    for (auto& [id, entry] : trackClients)
        releaseEntry(*entry);
    trackClients.clear();
    if (masterEntry != nullptr)
        releaseEntry(*masterEntry);
    masterEntry.reset();
}

//==============================================================================
MeterManager::MeterClientEntry* MeterManager::ensureClient(audioengine::LevelMeterPlugin* peak, audioengine::LevelMeterPlugin* rms,
                                                           std::unique_ptr<MeterClientEntry>& slot)
{
    if (peak == nullptr)
        return nullptr;

    const bool isNew = slot == nullptr;
    auto entry = isNew ? std::make_unique<MeterClientEntry>() : std::move(slot);
    bindClient(entry->peakClient, entry->peakMeter, peak);
    bindClient(entry->rmsClient, entry->rmsMeter, rms);
    if (rms == nullptr)
        entry->rmsClient.reset(); // unregistered by the bind above
    slot = std::move(entry);
    return slot.get();
}

MeterManager::MeterClientEntry* MeterManager::ensureTrackClient(audioengine::AudioTrack& track)
{
    auto& list = track.getPluginList();
    auto meters = MeterTaps::find(list);
    if (meters.peak == nullptr)
        return nullptr;
    // Tracks get both meters when they are made; one that came another way
    // gets its RMS meter here, appended so the first peak meter stays put.
    if (meters.rms == nullptr || meters.rms->measurer.getMode() != LevelMeasurer::Mode::rms)
        meters = MeterTaps::addMissing(list);
    if (isPreFaderMetering())
    {
        MeterTaps::place(list, true);
        meters = MeterTaps::find(list); // moving may change which meter comes first
    }
    return ensureClient(meters.peak, meters.rms, trackClients[(juce::int64) track.itemID.getRawID()]);
}

MeterManager::MeterClientEntry* MeterManager::ensureMasterClient(audioengine::Edit& edit)
{
    auto& list = edit.getMasterPluginList();
    auto meters = MeterTaps::find(list);
    if (meters.peak == nullptr)
        return nullptr;
    if (meters.rms == nullptr || meters.rms->measurer.getMode() != LevelMeasurer::Mode::rms)
        meters = MeterTaps::addMissing(list);
    return ensureClient(meters.peak, meters.rms, masterEntry);
}

void MeterManager::repositionMeterTapsForTrack(audioengine::AudioTrack& track)
{
    MeterTaps::place(track.getPluginList(), isPreFaderMetering());
}

void MeterManager::setPreFaderMetering(bool enabled)
{
    if (enabled == isPreFaderMetering())
        return;
    engineManager.setMeterTapsBeforeFader(enabled);
    engineManager.writeAppSetting(tarnvelle::settings::keys::meterPreFader, enabled);
    if (auto* edit = engineManager.getEdit())
        for (auto* track : audioengine::getAudioTracks(*edit))
            repositionMeterTapsForTrack(*track);
}

//==============================================================================
void MeterManager::addTrackLevels(juce::Array<juce::var>& levels, juce::int64 trackId, audioengine::LevelMeasurer::Client& peak,
                                  audioengine::LevelMeasurer::Client* rms, float gainOffsetDb, bool audible, bool silenced)
{
    const auto pL = peak.getAndClearAudioLevel(0);
    const auto pR = peak.getAndClearAudioLevel(1);
    double peakL = 0.0, peakR = 0.0, rmsL = 0.0, rmsR = 0.0;

    if (silenced)
    {
        if (rms != nullptr)
        {
            rms->getAndClearAudioLevel(0);
            rms->getAndClearAudioLevel(1);
        }
    }
    else
    {
        peakL = toLinear(pL, gainOffsetDb);
        peakR = toLinear(pR, gainOffsetDb);
        if (rms != nullptr)
        {
            rmsL = toLinear(rms->getAndClearAudioLevel(0), gainOffsetDb);
            rmsR = toLinear(rms->getAndClearAudioLevel(1), gainOffsetDb);
        }
        else
        {
            rmsL = peakL;
            rmsR = peakR;
        }
    }

    // Made once: a key made from text looks its name up in the string pool.
    static const juce::Identifier trackIdKey { "trackId" }, peakLKey { "peakL" }, peakRKey { "peakR" },
        rmsLKey { "rmsL" }, rmsRKey { "rmsR" }, audibleKey { "audible" };
    auto* level = new juce::DynamicObject();
    level->setProperty(trackIdKey, trackId);
    level->setProperty(peakLKey, peakL);
    level->setProperty(peakRKey, peakR);
    level->setProperty(rmsLKey, rmsL);
    level->setProperty(rmsRKey, rmsR);
    level->setProperty(audibleKey, audible);
    levels.add(juce::var(level));
}

juce::var MeterManager::getMeterLevels()
{
    auto* edit = engineManager.getEdit();
    if (edit == nullptr)
        return {};

    // Entries of an edit that was replaced without a release point at its
    // plug-ins, never at this edit's: start over.
    if (entriesEditGeneration != engineManager.editGeneration)
    {
        releaseAllClients();
        entriesEditGeneration = engineManager.editGeneration;
    }

    const auto tracks = audioengine::getAudioTracks(*edit);

    // Entries whose track is gone are released. Each frame stamps the entries
    // of the tracks it finds instead of building a set of 400 ids anew.
    const auto frame = ++frameCount;
    for (auto* track : tracks)
        if (auto found = trackClients.find((juce::int64) track->itemID.getRawID());
            found != trackClients.end() && found->second != nullptr)
            found->second->lastFrameSeen = frame;
    for (auto it = trackClients.begin(); it != trackClients.end();)
    {
        if (it->second == nullptr || it->second->lastFrameSeen != frame)
        {
            if (it->second != nullptr)
                releaseEntry(*it->second);
            it = trackClients.erase(it);
        }
        else
        {
            ++it;
        }
    }

    // Every track gets its taps, listed or not; the second pass would find the
    // same entries, so they are kept from the first.
    std::vector<MeterClientEntry*> entries;
    entries.reserve((size_t) tracks.size());
    for (auto* track : tracks)
        entries.push_back(ensureTrackClient(*track));
    ensureMasterClient(*edit);

    juce::Array<juce::var> levels;
    levels.ensureStorageAllocated(tracks.size() + 1);
    // Asked once per frame: per track it made every frame quadratic in the track count.
    const bool anyTrackSolo = edit->areAnyTracksSolo();
    const bool preFader = isPreFaderMetering();
    for (int i = 0; i < tracks.size(); ++i)
    {
        auto* track = tracks[i];
        const auto appId = track->state.getProperty(tarnvelle::props::tvAppTrackId).toString();
        if (appId.isEmpty())
            continue;
        auto* entry = entries[(size_t) i];
        if (entry == nullptr || entry->peakClient == nullptr)
            continue;
        // After the fader the meter shows what leaves the track: nothing
        // from a track that is muted, soloed out or sent nowhere. Before
        // it, the signal is shown whatever happens to it later.
        const bool audible = track->isAudible(anyTrackSolo);
        const bool silenced = track->getOutput().getOutputName() == audioengine::TrackOutput::noOutputName
                              || (! audible && ! preFader);
        addTrackLevels(levels, appId.getLargeIntValue(), *entry->peakClient, entry->rmsClient.get(), 0.0f,
                       audible, silenced);
    }

    if (auto* entry = ensureMasterClient(*edit); entry != nullptr && entry->peakClient != nullptr)
    {
        auto master = edit->getMasterVolumePlugin();
        const auto gain = master != nullptr ? master->getVolumeDb() : 0.0f;
        addTrackLevels(levels, masterTrackId, *entry->peakClient, entry->rmsClient.get(), gain, true, false);
    }

    auto* object = new juce::DynamicObject();
    object->setProperty("tracks", levels);
    object->setProperty("preFader", isPreFaderMetering());
    return juce::var(object);
}
