// Creating, deleting and changing tracks, and the pan law shared by all.
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"
#include "engine/MeterTaps.h"

#include "audioengine/core/Identifiers.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "errors/BridgeErrors.h"
#include "plugins/builtin/effects/TarnvelleChannelPan.h"
#include "requests/RequestParameters.h"

#include <cmath>
#include <juce_graphics/juce_graphics.h>

namespace props = tarnvelle::props;

namespace
{

float gainToFaderPosition(double gainDb)
{
    auto g = (float) gainDb;
    // Written as a negated comparison so that NaN also lands here and gives position 0, like -100
    // dB and below.
    if (! (g > -100.0f))
        return 0.0f;
    // The fader curve reaches its top, 1.0, at +6 dB, and higher gains are capped there. For 0 dB
    // it gives exp(-0.3), about 0.74, and for -20 dB exp(-1.3), about 0.27.
    return std::min(1.0f, std::exp((g - 6.0f) / 20.0f));
}

bool near(double a, double b)
{
    // Pan depths are compared with a small tolerance, so a value that picked up a rounding error
    // on its way here still matches.
    return std::abs(a - b) <= 1.0e-6;
}
} // namespace

EngineManager::AudioTrack* EngineManager::findTrackForSetter(const juce::String& id, bool& isMaster) const
{
    // A null result has two meanings, master or not found, so callers must look at isMaster before
    // they treat null as a missing track.
    isMaster = isMasterTrackId(id);
    return isMaster ? nullptr : findTrackById(id);
}

// An edit at its track limit refuses new tracks; the reply says so instead of answering nothing.
juce::var EngineManager::fullEditError() const
{
    return tarnvelle::makeEngineError("INVALID_STATE", "A session holds at most "
                                                           + juce::String(engine.getEngineBehaviour().getEditLimits().maxNumTracks)
                                                           + " tracks and buses");
}

//==============================================================================
juce::var EngineManager::createTrack(const juce::String& type, const juce::String& name, int index,
                                     const juce::String& requestedId, const juce::String& color,
                                     const juce::String& timeBase, int channelCount)
{
    if (edit == nullptr)
        return tarnvelle::makeEngineError("INVALID_STATE", "No edit loaded");
    if (type.equalsIgnoreCase("master"))
        return tarnvelle::makeEngineError("VALIDATION", "Cannot create a master track");

    // The track JSON writes the id back as a number, so only an id that reads
    // back as itself names one track: any other spelling would alias another
    // track's id (or the master's, or 0).
    auto id = requestedId.isEmpty() ? makeUniqueAppTrackId() : requestedId;
    // The flag covers every reason to refuse the id: a spelling that is not canonical, the
    // master's 999, or an id already in use. The check comes before the insertion, so a refusal
    // leaves the edit unchanged.
    bool duplicate = ! tarnvelle::requests::isCanonicalId(id) || id == "999";
    auto tracks = audioengine::getAudioTracks(*edit);
    for (auto* existing : tracks)
        if (getTrackAppId(*existing) == id)
            duplicate = true;
    if (duplicate)
        return tarnvelle::makeEngineError("VALIDATION", "Duplicate or invalid track ID: " + id);

    // Counted before the insertion, for both the place and the default name. With five tracks,
    // index 0 goes to the front, index 2 goes after tracks[1], and 5 or more goes to the end; an
    // unnamed track becomes "Track 6".
    auto numBefore = tracks.size();
    auto insertPoint = index <= 0           ? audioengine::TrackInsertPoint(nullptr, nullptr)
                       : index >= numBefore ? audioengine::TrackInsertPoint::atEnd()
                                            : audioengine::TrackInsertPoint(nullptr, tracks[index - 1]);

    auto track = edit->insertNewAudioTrack(insertPoint, nullptr);
    if (track == nullptr)
        return fullEditError();

    track->setName(name.isNotEmpty() ? name : "Track " + juce::String(numBefore + 1));
    if (color.isNotEmpty())
        track->setColour(juce::Colour(parseHexColor(color)));

    // Both meters from the start: the first meter frame then finds them and
    // asks for no graph rebuild.
    MeterTaps::addMissing(track->getPluginList());
    // Stored before anything asks for the track's id, since getTrackAppId would otherwise make up
    // another one. The null undo manager keeps this and the following properties out of the undo
    // history.
    track->state.setProperty(props::tvAppTrackId, id, nullptr);

    auto lowerType = type.toLowerCase();
    // "instrument" and "midi" are both stored as "midi", and a type that is not listed here
    // becomes "audio". The later steps test this stored word, not the type that was asked for.
    juce::String trackType = (lowerType == "instrument" || lowerType == "midi") ? "midi"
                             : lowerType == "aux"                              ? "aux"
                             : lowerType == "bus"                              ? "bus"
                                                                               : "audio";
    track->state.setProperty(props::tvTrackType, trackType, nullptr);
    track->state.setProperty(props::tvTimeBase, normalizeTimeBase(timeBase, trackType), nullptr);

    // A MIDI track gets two channels whatever the request says; the other types are clamped to one
    // or two.
    auto channels = trackType == "midi" ? 2 : juce::jlimit(1, 2, channelCount);
    track->state.setProperty(props::tvChannelCount, channels, nullptr);
    track->state.setProperty(props::tvAutomationMode, "read", nullptr);

    if (channels == 2)
    {
        // First channel hard left, second hard right. The channel count has to be stored by now,
        // because ensureChannelPanPlugin reads it and does nothing for a single channel.
        track->state.setProperty(props::tvChannelPans, "-1,1", nullptr);
        ensureChannelPanPlugin(*track, false);
    }

    // Needs the type and channel count in the state, which decide whether the track counts as mono
    // audio, and the pan plug-in in the list if there is to be one.
    applyPanLawToTrack(*track);
    if (meterTapsBeforeFader)
        MeterTaps::place(track->getPluginList(), true);

    if (trackType == "bus")
        busTrackKeys.insert(nativeKeyOf(*track));

    // Reads the stored type, so it comes after the type is set: a bus or aux track starts out
    // isolated from solo.
    track->setSoloIsolate(shouldTrackBeSoloIsolated(*track));
    return serializeTrack(*track);
}

juce::var EngineManager::createBusTrack(const juce::String& name, const juce::String& requestedId, int channelCount)
{
    // Without an edit the answer is void, while a bad or taken id gives an error object.
    if (edit == nullptr)
        return {};

    auto id = requestedId.isEmpty() ? makeUniqueAppTrackId() : requestedId;
    if (! tarnvelle::requests::isCanonicalId(id) || id == "999")
        return tarnvelle::makeEngineError("VALIDATION", "Invalid bus ID");
    for (auto* existing : audioengine::getAudioTracks(*edit))
        if (getTrackAppId(*existing) == id)
            return tarnvelle::makeEngineError("VALIDATION", "Duplicate bus ID: " + id);

    auto track = edit->insertNewAudioTrack(audioengine::TrackInsertPoint::atEnd(), nullptr);
    if (track == nullptr)
        return fullEditError();

    // Entered before the default name is worked out below, because that count includes the new bus
    // itself.
    busTrackKeys.insert(nativeKeyOf(*track));
    track->state.setProperty(props::tvAppTrackId, id, nullptr);
    track->state.setProperty(props::tvTrackType, "bus", nullptr);
    track->state.setProperty(props::tvTimeBase, "linear", nullptr);
    track->state.setProperty(props::tvChannelCount, juce::jlimit(1, 2, channelCount), nullptr);
    track->setSoloIsolate(shouldTrackBeSoloIsolated(*track));

    if (name.isNotEmpty())
    {
        track->setName(name);
    }
    else
    {
        // With two buses already in the edit the count is three, so an unnamed bus becomes "Bus
        // 3".
        int buses = 0;
        for (auto* t : audioengine::getAudioTracks(*edit))
            if (busTrackKeys.count(nativeKeyOf(*t)) > 0)
                ++buses;
        track->setName("Bus " + juce::String(buses));
    }

    MeterTaps::addMissing(track->getPluginList());
    if (meterTapsBeforeFader)
        MeterTaps::place(track->getPluginList(), true);
    return serializeTrack(*track);
}

bool EngineManager::deleteTrack(const juce::String& id)
{
    // Only the master is protected, and it is never found by app id; a track's
    // name (say "Master Vocals") does not decide.
    auto* track = findTrackById(id);
    if (edit == nullptr || track == nullptr)
        return false;

    // The key is copied while the track still exists; all per-track records of the manager are
    // filed under it and have to go with the track.
    auto key = nativeKeyOf(*track);
    armedTracks.erase(key);
    monitoredTracks.erase(key);
    inputRoutes.erase(key);
    outputRoutes.erase(key);
    automationLanesByTrack.erase(key);
    busTrackKeys.erase(key);

    // Plug-ins on other tracks may take their sidechain from this one, and the property is removed
    // so that none keeps naming a deleted track.
    for (auto* plugin : audioengine::getAllPlugins(*edit, false))
        if (plugin->getSidechainSourceID() == track->itemID)
            plugin->state.removeProperty(audioengine::IDs::sidechainSourceID, nullptr);

    // What played into the track plays to the master again: a route naming a
    // track that is gone leaves its source silent, and is refused when the
    // saved session is opened again.
    const auto released = releaseOutputsInto(*track);

    edit->deleteTrack(track);
    for (auto* source : released)
        source->getOutput().setOutputToDefaultDevice();

    // Both run after the delete and after the routes were erased, so they work from the tracks and
    // routes that remain.
    applyRoutedInputSources();
    syncTrackInputAssignments(false);
    return true;
}

juce::var EngineManager::setTrackName(const juce::String& id, const juce::String& name)
{
    auto* track = findTrackById(id);
    if (track == nullptr)
        return {};
    track->setName(name);
    return serializeTrack(*track);
}

juce::var EngineManager::setTrackMute(const juce::String& id, bool muted)
{
    return changeTrackForSetter(id, [&](AudioTrack& track) {
        // The user's wish is kept as its own property, which the track JSON prefers over the
        // engine's mute flag; syncTrackMuteFlag then brings that flag up to date.
        track.state.setProperty(props::tvUserMuted, muted, nullptr);
        syncTrackMuteFlag(track);
    });
}

juce::var EngineManager::setTrackSolo(const juce::String& id, bool soloed)
{
    return changeTrackForSetter(id, [&](AudioTrack& track) {
        if (track.isSolo() != soloed)
            track.setSolo(soloed);
    });
}

juce::var EngineManager::setTrackSoloSafe(const juce::String& id, bool soloSafe)
{
    return changeTrackForSetter(id, [&](AudioTrack& track) {
        track.state.setProperty(props::tvSoloSafe, soloSafe, nullptr);
        // The isolation is worked out again from all its reasons, not copied from soloSafe: a bus
        // or aux track stays isolated when its solo-safe setting is turned off.
        const auto isolate = shouldTrackBeSoloIsolated(track);
        if (track.isSoloIsolate() != isolate)
            track.setSoloIsolate(isolate);
    });
}

bool EngineManager::shouldTrackBeSoloIsolated(const AudioTrack& track) const
{
    auto type = track.state.getProperty(props::tvTrackType).toString();
    // The key set also catches a bus whose stored type does not say so, and solo-safe lets the
    // user isolate a track of another type.
    return type == "bus" || type == "aux" || busTrackKeys.count(nativeKeyOf(track)) > 0
           || (bool) track.state.getProperty(props::tvSoloSafe, false);
}

juce::var EngineManager::setTrackPanLink(const juce::String& id, const juce::var& link, const juce::var& inverse)
{
    return changeTrackForSetter(id, [&](AudioTrack& track) {
        // A void argument means "not given" and leaves the stored value as it is, so one call can
        // change the link, the inverse or both.
        if (! link.isVoid())
            track.state.setProperty(props::tvPanLink, (bool) link, nullptr);
        if (! inverse.isVoid())
            track.state.setProperty(props::tvPanInverse, (bool) inverse, nullptr);
    });
}

juce::var EngineManager::setTrackGain(const juce::String& id, double gainDb)
{
    auto position = gainToFaderPosition(gainDb);
    bool master = false;
    auto* track = findTrackForSetter(id, master);

    // The master has to be handled before the null check, since findTrackForSetter returns null
    // for it as well. Its fader is the edit's master volume plug-in, on the same curve as a
    // track's.
    if (master)
    {
        if (edit != nullptr)
            if (auto volume = edit->getMasterVolumePlugin())
                volume->volParam->setParameter(position, juce::sendNotification);
        return serializeMasterTrack();
    }

    if (track == nullptr)
        return {};
    if (auto* volume = track->getVolumePlugin())
        volume->volParam->setParameter(position, juce::sendNotification);
    return serializeTrack(*track);
}

juce::var EngineManager::setTrackPan(const juce::String& id, double requestedPan, int channelIndex)
{
    // NaN and infinities become centre, and everything else is clamped to -1 to 1 before it is
    // stored or sent to a plug-in.
    auto pan = std::isfinite(requestedPan) ? juce::jlimit(-1.0, 1.0, requestedPan) : 0.0;
    bool master = false;
    auto* track = findTrackForSetter(id, master);
    if (master)
        return serializeMasterTrack();
    if (track == nullptr)
        return tarnvelle::makeEngineError("NOT_FOUND", "Track not found: " + id);

    auto* volume = track->getVolumePlugin();

    if ((int) track->state.getProperty(props::tvChannelCount, 1) > 1)
    {
        auto entries = juce::StringArray::fromTokens(track->state.getProperty(props::tvChannelPans, "-1,1").toString(),
                                                     ",", "");
        // Fills up a short list with the default for the missing side: an empty text becomes "-1"
        // and "1", and "-0.5" becomes "-0.5" and "1".
        while (entries.size() < 2)
            entries.add(entries.isEmpty() ? "-1" : "1");

        // A negative index addresses the first channel and an index above 1 changes neither. With
        // "-1,1" stored, index 1 and pan 0.25 give "-1,0.25".
        if (channelIndex <= 1)
            entries.set(std::max(channelIndex, 0), juce::String(pan));

        track->state.setProperty(props::tvChannelPans, entries.joinIntoString(","), nullptr);

        // A two-channel track is panned by its channel pan plug-in, so the volume plug-in's own
        // pan is centred; otherwise both would act on the sound.
        if (volume != nullptr)
            volume->setPan(0.0f);

        if (auto* channelPan = ensureChannelPanPlugin(*track, false))
        {
            channelPan->panL->setParameter(entries[0].getFloatValue(), juce::sendNotification);
            channelPan->panR->setParameter(entries[1].getFloatValue(), juce::sendNotification);
        }
    }
    else if (volume != nullptr)
    {
        // Values within 0.005 of the middle snap to exact centre: 0.004 becomes 0, while 0.01 is
        // kept.
        volume->setPan(std::abs(pan) <= 0.005 ? 0.0f : (float) pan);
    }

    return serializeTrack(*track);
}

tarnvelle::TarnvelleChannelPan* EngineManager::ensureChannelPanPlugin(AudioTrack& track, bool force)
{
    if (edit == nullptr)
        return nullptr;
    // With force set the plug-in is made for a single-channel track too.
    if (! force && (int) track.state.getProperty(props::tvChannelCount, 1) <= 1)
        return nullptr;

    auto& list = track.getPluginList();
    // An existing plug-in is reused, so repeated calls do not stack a second one in the chain.
    if (auto* existing = list.findFirstPluginOfType<tarnvelle::TarnvelleChannelPan>())
        return existing;

    auto created = edit->getPluginCache().createNewPlugin(audioengine::Plugin::create(tarnvelle::TarnvelleChannelPan::xmlTypeName));
    auto* channelPan = dynamic_cast<tarnvelle::TarnvelleChannelPan*>(created.get());
    if (channelPan == nullptr)
        return nullptr;

    // The depth is set before the plug-in joins the chain, so it does not start there with a
    // different pan law.
    channelPan->depth->setParameter((float) panDepth, juce::sendNotification);

    auto* volume = track.getVolumePlugin();
    // Directly after the volume plug-in when there is one; -1 names no particular place.
    auto index = volume != nullptr ? list.indexOf(volume) + 1 : -1;
    if (list.insertPlugin(created, index) == nullptr)
        return nullptr;
    return channelPan;
}

void EngineManager::applyPanLawToTrack(AudioTrack& track)
{
    if (auto* channelPan = track.getPluginList().findFirstPluginOfType<tarnvelle::TarnvelleChannelPan>())
        channelPan->depth->setParameter((float) panDepth, juce::sendNotification);

    // A mono audio track is panned by its volume plug-in, so the depth has to reach that one as a
    // law number. Two-channel tracks take the depth through the channel pan above.
    if (isMonoAudioTrack(track))
    {
        if (auto* volume = track.getVolumePlugin())
        {
            // -2.5 dB selects law 1, -4.5 law 3 and -6 law 4; the remaining accepted depth, -3,
            // falls through to law 2.
            auto law = near(panDepth, -2.5) ? 1 : near(panDepth, -4.5) ? 3 : near(panDepth, -6.0) ? 4 : 2;
            volume->setPanLaw(law);
        }
    }
}

bool EngineManager::setPanDepth(double depthDb)
{
    // Only these four depths have a matching law; any other value is refused and the current depth
    // stays.
    if (! (near(depthDb, -2.5) || near(depthDb, -3.0) || near(depthDb, -4.5) || near(depthDb, -6.0)))
        return false;

    // Stored before the loop because applyPanLawToTrack reads the member. Without an edit the
    // value is still kept, and tracks created later pick it up.
    panDepth = depthDb;
    if (edit != nullptr)
        for (auto* track : audioengine::getAudioTracks(*edit))
            applyPanLawToTrack(*track);
    return true;
}
