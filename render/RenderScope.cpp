/*
 * Works out how far a render reaches, in time and across tracks. Two functions settle the tail
 * length and how long silence is held within it, from the enabled plug-ins. The others follow
 * outputs, aux buses and sidechains until no further track turns up: downstream for a stem mask,
 * upstream for the sources of a track, and to key tracks for a render already set up. Track masks
 * use positions in getAllTracks(edit), so a mask holds only while that order stays the same.
 */
#include "render/RenderScope.h"

#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/model/TempoSequence.h"
#include "audioengine/model/TrackOutput.h"
#include "audioengine/plugins/PluginList.h"
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "plugins/builtin/TarnvelleDelay.h"
#include "rack/TarnvelleFxDesigner.h"

#include <cmath>

namespace tarnvelle::renderscope
{
namespace
{
// The smallest positive tempo of the edit; 0 when there is none.
double slowestTempo(audioengine::Edit& edit)
{
    // Zero doubles as "none found yet", so the first positive tempo is always taken. Tempos of
    // 120, 0 and 90 give 90.
    double slowest = 0.0;
    for (auto* tempo : edit.getTempoSequence().getTempos())
        if (const auto bpm = tempo->getBpm(); bpm > 0.0 && (slowest <= 0.0 || bpm < slowest))
            slowest = bpm;
    return slowest;
}

template <typename PluginType>
juce::Array<PluginType*> pluginsOf(audioengine::AudioTrack& track, bool enabledOnly)
{
    juce::Array<PluginType*> found;
    for (auto* plugin : track.getPluginList().getPlugins())
        if (auto* typed = dynamic_cast<PluginType*>(plugin); typed != nullptr && (! enabledOnly || plugin->isEnabled()))
            found.add(typed);
    return found;
}

bool hasReturnOnBus(audioengine::AudioTrack& track, int bus, bool enabledOnly)
{
    for (auto* ret : pluginsOf<audioengine::AuxReturnPlugin>(track, enabledOnly))
        if (ret->getBusNumber() == bus)
            return true;
    return false;
}
} // namespace

double resolveTailSeconds(audioengine::Edit& edit, double requestedSeconds)
{
    // Written as a negated comparison so that NaN also ends here, as well as zero and negative
    // requests.
    if (! (requestedSeconds > 0.0))
        return 0.0;
    double tail = requestedSeconds;
    // The request is a lower limit that plug-ins can only raise. An infinite or NaN length is
    // skipped, as it would give a render without a usable end: a request of 2 s with tails of 5 s
    // and infinity gives 5 s.
    for (auto* plugin : audioengine::getAllPlugins(edit, true))
        if (plugin->isEnabled())
            if (const auto length = plugin->getTailLength(); std::isfinite(length))
                tail = std::max(tail, length);
    return tail;
}

void holdThroughRepeatGaps(audioengine::Edit& edit, audioengine::Renderer::Parameters& parameters)
{
    // Without an end allowance there is no tail to hold open, and tailSilenceHold keeps the value
    // it had.
    if (! (parameters.endAllowance > 0.0))
        return;
    double gap = 0.0;
    for (auto* plugin : audioengine::getAllPlugins(edit, true))
    {
        if (! plugin->isEnabled())
            continue;
        if (auto* designer = dynamic_cast<TarnvelleFxDesigner*>(plugin))
        {
            // The slowest tempo is used because a beat lasts longest there: 1 s at 60 bpm against
            // 0.5 s at 120.
            const auto bpm = slowestTempo(edit);
            // The lock covers the whole walk through the definitions, and is released before the
            // next plug-in is looked at.
            const juce::ScopedLock sl(designer->definitionsLock);
            gap = std::max(gap, longestChainDelaySeconds(designer->definitions, bpm));
        }
        else if (auto* delay = dynamic_cast<TarnvelleDelay*>(plugin))
        {
            gap = std::max(gap, delay->getLongestRepeatGapSeconds());
        }
    }
    // The longest single gap counts, not the sum: gaps of 0.75 s and 1.5 s give 1.5 s. With no
    // matching plug-in it is set to 0.
    parameters.tailSilenceHold = gap;
}

juce::BigInteger stemTrackMask(audioengine::Edit& edit, audioengine::AudioTrack& track, bool followRouting)
{
    juce::Array<audioengine::AudioTrack*> members { &track };
    if (followRouting)
    {
        const auto audioTracks = audioengine::getTracksOfType<audioengine::AudioTrack>(edit, true);
        // The list grows while it is walked, so it is indexed and its size read again each time; a
        // range-based loop could be left with stale iterators. Since a track is added only once, a
        // routing loop still ends.
        for (int i = 0; i < members.size(); ++i)
        {
            auto* member = members[i];
            if (auto* destination = member->getOutput().getDestinationTrack())
                members.addIfNotAlreadyThere(destination);
            // Disabled sends and returns count here too, unlike in auxReturnSources, so the mask
            // also covers paths that are switched off.
            for (auto* send : pluginsOf<audioengine::AuxSendPlugin>(*member, false))
                for (auto* candidate : audioTracks)
                    if (hasReturnOnBus(*candidate, send->getBusNumber(), false))
                        members.addIfNotAlreadyThere(candidate);
        }
    }

    juce::BigInteger mask;
    const auto all = audioengine::getAllTracks(edit);
    for (auto* member : members)
        if (const int index = all.indexOf(member); index >= 0)
            mask.setBit(index);
    return mask;
}

juce::Array<audioengine::AudioTrack*> auxReturnSources(audioengine::Edit& edit, audioengine::AudioTrack& track)
{
    const auto audioTracks = audioengine::getTracksOfType<audioengine::AudioTrack>(edit, true);
    // The track itself is the seed, which also keeps a feedback path from adding it again; it is
    // taken out at the end.
    juce::Array<audioengine::AudioTrack*> found { &track };
    for (int i = 0; i < found.size(); ++i)
    {
        auto* member = found[i];
        const auto returns = pluginsOf<audioengine::AuxReturnPlugin>(*member, true);
        for (auto* candidate : audioTracks)
        {
            if (found.contains(candidate))
                continue;
            // A candidate feeds the member through its direct output or through an enabled send
            // whose bus an enabled return of the member listens to. If B outputs to A, and A sends
            // to bus 3 where the track has a return, the first step finds A, the next finds B, and
            // the answer is A and B.
            bool feeds = candidate->getOutput().getDestinationTrack() == member && member != candidate;
            for (auto* send : pluginsOf<audioengine::AuxSendPlugin>(*candidate, true))
                for (auto* ret : returns)
                    feeds = feeds || send->getBusNumber() == ret->getBusNumber();
            if (feeds)
                found.add(candidate);
        }
    }
    found.removeFirstMatchingValue(&track);
    return found;
}

void addSilentKeySources(audioengine::Edit& edit, audioengine::Renderer::Parameters& parameters)
{
    const auto all = audioengine::getAllTracks(edit);
    // Passes repeat until one adds nothing, because a key source can itself be keyed from a track
    // earlier in the order. If track 2 is keyed from 0 and 0 from 1, the first pass adds 0, the
    // second adds 1 and the third ends the loop. tracksToDo must hold the wanted tracks
    // beforehand.
    for (bool added = true; added;)
    {
        added = false;
        for (int i = 0; i < all.size(); ++i)
        {
            auto* track = dynamic_cast<audioengine::AudioTrack*>(all[i]);
            if (track == nullptr || ! parameters.tracksToDo[i])
                continue;
            for (auto* plugin : track->getPluginList().getPlugins())
            {
                if (! plugin->isEnabled() || ! plugin->getSidechainSourceID().isValid())
                    continue;
                auto* source = audioengine::findTrackForID(edit, plugin->getSidechainSourceID());
                const int k = source != nullptr ? all.indexOf(source) : -1;
                // A source already being rendered is left alone, so a wanted track is never marked
                // silent for also serving as a key.
                if (k < 0 || parameters.tracksToDo[k])
                    continue;
                parameters.tracksToDo.setBit(k);
                parameters.silentTracks.setBit(k);
                added = true;
            }
        }
    }
}
} // namespace tarnvelle::renderscope
