/*
 * Keeps an edit's sends as aux send plug-ins on their source tracks, each feeding a bus whose
 * number is stored on the destination track, where a return plug-in picks it up. Settings live as
 * properties on the send's state: the pan setters write them, applyPanMatrix turns them into
 * plug-in parameters, and serializeSend reports the result as JSON. Both of these take their pans
 * from effectivePansFor, so what is shown matches what is applied. A missing track, send or owner
 * gives void, while a route that would feed back gives an error object.
 */
#include "engine/routing/SendManager.h"

#include "audioengine/core/Identifiers.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"
#include "engine/routing/RouteValues.h"

namespace props = tarnvelle::props;
namespace IDs = audioengine::IDs;
using audioengine::AudioTrack;
using audioengine::AuxReturnPlugin;
using audioengine::AuxSendPlugin;

namespace
{
// The engine's own plug-ins that are no inserts. The insert layer sits above
// the engine session, so its predicate cannot be called from here.
bool isInsertPlugin(audioengine::Plugin& plugin)
{
    // Any type not named here counts as an insert, so a new built-in plug-in that is none has to
    // be added. Returns are listed, which keepReturnsAheadOfInserts relies on to tell them from
    // the inserts they must precede.
    static const juce::StringArray fixed { "volume", "level", "auxsend", "auxreturn", "freezePoint", "insert",
                                           "rack",   "vca",   "ReWire",  "text",      "channelpan",  "tvLoudnessTap" };
    return ! fixed.contains(plugin.getPluginType());
}

// Limits a pan to -1..1, so 1.7 becomes 1.0. NaN and infinities become centre, since limiting
// alone would let NaN through into the state.
double clampPan(double pan)
{
    return std::isfinite(pan) ? juce::jlimit(-1.0, 1.0, pan) : 0.0;
}

// A track without the property counts as mono.
int channelCountOf(const AudioTrack& track)
{
    return (int) track.state.getProperty(props::tvChannelCount, 1);
}

// Fills up with centre pans or cuts from the end, so the first channels keep their values.
void sizeTo(juce::Array<double>& pans, int size)
{
    while (pans.size() < size)
        pans.add(0.0);
    pans.resize(size);
}

// The position in the plug-in list of the first fader, or -1 when the track has none. The cast is
// there only because getPluginList is not const.
int indexOfFirstVolume(const AudioTrack& track)
{
    auto& list = const_cast<AudioTrack&>(track).getPluginList();
    for (int i = 0; i < list.size(); ++i)
        if (dynamic_cast<audioengine::VolumeAndPanPlugin*>(list[i]) != nullptr)
            return i;
    return -1;
}
} // namespace

//==============================================================================
juce::Array<double> SendManager::parsePans(const juce::String& text)
{
    // "-1,1" becomes { -1, 1 }, and a token that is no number reads as 0. An empty text gives an
    // empty array, which callers treat as "no pans stored" and replace with their own defaults.
    // Values are not clamped here; that happens before they are written.
    juce::Array<double> pans;
    if (text.isEmpty())
        return pans;
    for (auto& token : juce::StringArray::fromTokens(text, ",", ""))
        pans.add(token.getDoubleValue());
    return pans;
}

juce::String SendManager::pansToText(const juce::Array<double>& pans)
{
    juce::StringArray texts;
    for (auto pan : pans)
        texts.add(juce::String(pan));
    return texts.joinIntoString(",");
}

// Reading the id can write it: a send without one gets its itemID stored. The lookups and the
// serializer go through here, so they too may change the state.
juce::String SendManager::getSendAppId(AuxSendPlugin& send) const
{
    auto id = send.state.getProperty(props::tvAppSendId).toString();
    if (id.isEmpty())
    {
        // Fixed from its first read, so the page can hold on to it.
        id = send.itemID.toString();
        send.state.setProperty(props::tvAppSendId, id, nullptr);
    }
    return id;
}

AudioTrack* SendManager::ownerOf(AuxSendPlugin& send) const
{
    return dynamic_cast<AudioTrack*>(send.getOwnerTrack());
}

// With the fader at index 3, a pre-fader send goes in at 3 and pushes the fader to 4, while a
// post-fader send goes in at 4, or at 3 on a mono track. Without a fader the answer is -1.
int SendManager::sendChainPositionFor(AudioTrack& track, bool preFader) const
{
    const auto volume = indexOfFirstVolume(track);
    if (volume < 0)
        return -1;
    // A mono track's post-fader send also sits before the fader: its gain
    // follows the fader there instead (see applyPanMatrix).
    return preFader || engineManager.isMonoAudioTrack(track) ? volume : volume + 1;
}

juce::var SendManager::serializeSend(AuxSendPlugin& send, AudioTrack& source) const
{
    auto pans = effectivePansFor(send, source);
    juce::Array<juce::var> channelPans;
    for (auto pan : pans)
        channelPans.add(pan);

    const auto& state = send.state;
    // The user's own mute wins over the plug-in's enabled state, which stands in only for sends
    // that never had the property set.
    const bool bypassed = state.hasProperty(props::tvSendUserMuted) ? (bool) state.getProperty(props::tvSendUserMuted)
                                                                    : ! send.isEnabled();

    auto o = std::make_unique<juce::DynamicObject>();
    o->setProperty("id", const_cast<SendManager*>(this)->getSendAppId(send));
    o->setProperty("sourceTrackId", engineManager.getTrackAppId(source).getLargeIntValue());
    o->setProperty("destinationTrackId", state.getProperty(props::tvSendDestinationTrackId).toString().getLargeIntValue());
    o->setProperty("slotIndex", (int) state.getProperty(props::tvSendSlotIndex, 0));
    o->setProperty("levelDb", (double) send.getGainDb());
    // The single pan is the first channel's effective one, so for a send that follows the main pan
    // it shows the track's pan and not the stored tvSendPan.
    o->setProperty("pan", pans.isEmpty() ? 0.0 : pans[0]);
    o->setProperty("channelPans", channelPans);
    o->setProperty("bypassed", bypassed);
    o->setProperty("preFader", (bool) state.getProperty(props::tvSendPreFader, false));
    o->setProperty("followMainPan", (bool) state.getProperty(props::tvSendFollowMainPan, false));
    return juce::var(o.release());
}

// Void for a null send or one whose owner is not an audio track, so setters can pass on their
// result unchecked.
juce::var SendManager::jsonOf(AuxSendPlugin* send)
{
    if (send == nullptr)
        return {};
    auto* owner = ownerOf(*send);
    if (owner == nullptr)
        return {};
    return serializeSend(*send, *owner);
}

//==============================================================================
juce::var SendManager::getAllSends()
{
    juce::Array<juce::var> sends;
    if (auto* edit = engineManager.getEdit())
        for (auto* track : audioengine::getAudioTracks(*edit))
            for (auto* plugin : track->getAllPlugins())
                if (auto* send = dynamic_cast<AuxSendPlugin*>(plugin))
                    sends.add(serializeSend(*send, *track));
    return sends;
}

// Walks the tracks in edit order and returns the first match. The pointer is not owning: a caller
// that takes the plug-in out of its list must hold a Plugin::Ptr first.
AuxSendPlugin* SendManager::findSendById(const juce::String& sendId)
{
    if (auto* edit = engineManager.getEdit())
        for (auto* track : audioengine::getAudioTracks(*edit))
            for (auto* plugin : track->getAllPlugins())
                if (auto* send = dynamic_cast<AuxSendPlugin*>(plugin))
                    if (getSendAppId(*send) == sendId)
                        return send;
    return nullptr;
}

// One above the largest number in use, counting those stored on tracks as well as those on sends
// and returns. With a track at 2 and a send on 4 the answer is 5; an edit without any gives 0.
// Looking at the plug-ins too keeps a bus from being handed out again while a send or return still
// uses it.
int SendManager::allocateBusNumber() const
{
    int largest = -1;
    if (auto* edit = engineManager.getEdit())
        for (auto* track : audioengine::getAudioTracks(*edit))
        {
            largest = std::max(largest, (int) track->state.getProperty(props::tvAuxBusNumber, -1));
            for (auto* plugin : track->getAllPlugins())
            {
                if (auto* send = dynamic_cast<AuxSendPlugin*>(plugin))
                    largest = std::max(largest, send->getBusNumber());
                else if (auto* ret = dynamic_cast<AuxReturnPlugin*>(plugin))
                    largest = std::max(largest, ret->getBusNumber());
            }
        }
    return largest + 1;
}

// Moves returns that sit behind an insert in front of the first one, so that the inserts process
// what the sends bring in. Each pass moves one return: insert, A, B becomes A, insert, B and then
// A, B, insert, which keeps the returns in their order. The passes are limited to the number of
// plug-ins.
void SendManager::keepReturnsAheadOfInserts(AudioTrack& destination) const
{
    auto& list = destination.getPluginList();
    bool moved = false;

    for (int attempt = 0, n = list.size(); attempt < n; ++attempt)
    {
        // Read anew on each pass, because the move below changes the order.
        auto plugins = list.getPlugins();
        int firstInsert = -1, laterReturn = -1;
        for (int i = 0; i < plugins.size(); ++i)
        {
            if (firstInsert < 0 && isInsertPlugin(*plugins[i]))
                firstInsert = i;
            else if (firstInsert >= 0 && dynamic_cast<AuxReturnPlugin*>(plugins[i]) != nullptr)
            {
                laterReturn = i;
                break;
            }
        }
        if (laterReturn < 0)
            break;

        // The positions found above count plug-ins, while moveChild counts children of the list's
        // state, so both are translated through indexOf.
        auto& parent = list.state;
        parent.moveChild(parent.indexOf(plugins[laterReturn]->state), parent.indexOf(plugins[firstInsert]->state), nullptr);
        moved = true;
    }

    // Playback is restarted once after all the moves, and not at all when the order was already
    // right.
    if (moved)
        if (auto* edit = engineManager.getEdit())
            edit->restartPlayback();
}

// Null when the plug-in could not be inserted. The send comes back with only its bus set; level,
// pans and ids are up to the caller.
AuxSendPlugin* SendManager::insertSendPlugin(AudioTrack& source, int bus, bool preFader)
{
    auto created = source.getPluginList().insertPlugin(AuxSendPlugin::create(bus), sendChainPositionFor(source, preFader));
    return dynamic_cast<AuxSendPlugin*>(created.get());
}

// Callers hold a Plugin::Ptr across this call, since removal drops the list's hold on the plug-in.
// The send is left disabled, so its enabled state must be read beforehand if it still matters.
void SendManager::removeSend(AuxSendPlugin& send)
{
    send.setEnabled(false);
    send.removeFromParent();
}

// Makes the send on the source track and, where needed, the bus number and return on the
// destination. An empty sendId means the plug-in's itemID becomes the id.
juce::var SendManager::createSend(const juce::String& sourceTrackId, const juce::String& destinationTrackId, int slotIndex,
                                  double levelDb, bool preFader, double pan, bool followMainPan, const juce::String& sendId,
                                  const juce::var& channelPans)
{
    auto* source = engineManager.findTrackById(sourceTrackId);
    auto* destination = engineManager.findTrackById(destinationTrackId);
    if (source == nullptr || destination == nullptr)
        return {};

    // Checked before anything is written, so a refused send leaves no bus number or return behind.
    if (auto refusal = engineManager.sendFeedbackRefusal(*source, *destination))
        return tarnvelle::routing::feedbackError(*refusal);

    if (engineManager.getEdit() == nullptr)
        return {};

    // The number stays on the destination track, so later sends to it share the same bus.
    auto bus = (int) destination->state.getProperty(props::tvAuxBusNumber, -1);
    if (bus < 0)
    {
        bus = allocateBusNumber();
        destination->state.setProperty(props::tvAuxBusNumber, bus, nullptr);
    }

    // One return serves every send on the bus, so a second is added only if none with this number
    // exists. A new one goes in at position 0, ahead of any insert, and needs no reordering; an
    // existing one may have ended up behind an insert.
    bool hasReturn = false;
    for (auto* plugin : destination->getAllPlugins())
        if (auto* ret = dynamic_cast<AuxReturnPlugin*>(plugin))
            hasReturn = hasReturn || ret->getBusNumber() == bus;

    if (hasReturn)
        keepReturnsAheadOfInserts(*destination);
    else if (destination->getPluginList().insertPlugin(AuxReturnPlugin::create(bus), 0) == nullptr)
        return {};

    auto* send = insertSendPlugin(*source, bus, preFader);
    if (send == nullptr)
        return {};

    send->setGainDb((float) levelDb);

    auto& state = send->state;
    state.setProperty(props::tvAppSendId, sendId.isNotEmpty() ? sendId : send->itemID.toString(), nullptr);
    state.setProperty(props::tvSendDestinationTrackId, destinationTrackId, nullptr);
    state.setProperty(props::tvSendSlotIndex, std::max(slotIndex, 0), nullptr);
    state.setProperty(props::tvSendPan, clampPan(pan), nullptr);

    juce::String pansText;
    // Pans given as an array win and are stored as many as they come; effectivePansFor cuts or
    // fills them when reading. Without them a source of more than one channel starts hard left and
    // right, and pan is then kept only in tvSendPan. A mono source uses pan itself.
    if (auto* given = channelPans.getArray(); given != nullptr && ! given->isEmpty())
    {
        juce::Array<double> pans;
        for (auto& value : *given)
            pans.add(clampPan((double) value));
        pansText = pansToText(pans);
    }
    else if (channelCountOf(*source) > 1)
        pansText = "-1,1";
    else
        pansText = juce::String(clampPan(pan));
    state.setProperty(props::tvSendChannelPans, pansText, nullptr);
    state.setProperty(props::tvSendPreFader, preFader, nullptr);
    state.setProperty(props::tvSendFollowMainPan, followMainPan, nullptr);

    applyPanMatrix(*send, *source);
    // Goes by the send's id, so it has to come after tvAppSendId is stored.
    engineManager.reapplySendAutomation(getSendAppId(*send));
    return serializeSend(*send, *source);
}

bool SendManager::deleteSend(const juce::String& sendId)
{
    auto* send = findSendById(sendId);
    if (send == nullptr)
        return false;
    // Keeps the plug-in alive until the removal has finished.
    audioengine::Plugin::Ptr keep(send);
    removeSend(*send);
    return true;
}

// Clears the sends that feed a track, wherever in the edit they sit. The destination's return and
// bus number are left alone.
void SendManager::deleteSendsToTrack(const juce::String& trackId)
{
    auto* edit = engineManager.getEdit();
    // An empty id would match every send that has no destination stored, because a missing
    // property also reads as empty text.
    if (trackId.isEmpty() || edit == nullptr)
        return;

    // Collected first and removed afterwards, so the plug-in lists do not change while they are
    // being walked. The pointers also keep the sends alive in between.
    std::vector<audioengine::Plugin::Ptr> doomed;
    for (auto* track : audioengine::getAudioTracks(*edit))
        for (auto* plugin : track->getAllPlugins())
            if (auto* send = dynamic_cast<AuxSendPlugin*>(plugin))
                if (send->state.getProperty(props::tvSendDestinationTrackId).toString() == trackId)
                    doomed.emplace_back(send);

    // The cast holds because only sends were collected.
    for (auto& plugin : doomed)
        removeSend(static_cast<AuxSendPlugin&>(*plugin));
}

juce::var SendManager::setSendLevel(const juce::String& sendId, double levelDb)
{
    auto* send = findSendById(sendId);
    if (send == nullptr || ownerOf(*send) == nullptr)
        return {};
    const auto position = audioengine::decibelsToVolumeFaderPosition((float) levelDb);
    // Compared as fader positions, the unit the parameter holds, so setting the same level again
    // notifies nobody.
    if (position != send->gainParam->getCurrentValue())
    {
        send->gainParam->setParameter(position, juce::sendNotification);
        send->changed();
    }
    return jsonOf(send);
}

// The choice is stored as its own property, which serializeSend reads first; syncSendMuteFlag then
// brings the plug-in in line with it.
juce::var SendManager::setSendBypass(const juce::String& sendId, bool bypassed)
{
    auto* send = findSendById(sendId);
    if (send == nullptr || ownerOf(*send) == nullptr)
        return {};
    send->state.setProperty(props::tvSendUserMuted, bypassed, nullptr);
    engineManager.syncSendMuteFlag(*send);
    return jsonOf(send);
}

juce::var SendManager::setSendPreFader(const juce::String& sendId, bool preFader)
{
    auto* send = findSendById(sendId);
    auto* owner = send != nullptr ? ownerOf(*send) : nullptr;
    if (owner == nullptr)
        return {};

    send->state.setProperty(props::tvSendPreFader, preFader, nullptr);

    // Without a fader there is no before or after, so the plug-in stays where it is and only the
    // property changes.
    if (indexOfFirstVolume(*owner) >= 0)
    {
        // The position is counted with the send itself taken out of the list.
        audioengine::Plugin::Ptr keep(send);
        auto& list = owner->getPluginList();
        // In a stereo track's list of send, fader, insert, switching to post-fader finds the fader
        // at 0 once the send is out and puts it back at 1, right behind the fader. Counted with
        // the send still in, the position would be 2, behind the insert.
        list.state.removeChild(send->state, nullptr);
        list.insertPlugin(keep, sendChainPositionFor(*owner, preFader));
    }

    // Needed even if the plug-in did not move: on a mono track the property decides whether the
    // send carries the fader's gain.
    applyPanMatrix(*send, *owner);
    return jsonOf(send);
}

juce::var SendManager::moveSend(const juce::String& sendId, int slotIndex)
{
    auto* send = findSendById(sendId);
    if (send == nullptr || ownerOf(*send) == nullptr)
        return {};
    send->state.setProperty(props::tvSendSlotIndex, std::max(slotIndex, 0), nullptr);
    return jsonOf(send);
}

// Moves a send to another source track by building a copy there and removing the original.
// Destination, bus, level, pans, mute and id stay the same; the slot is the one given.
juce::var SendManager::transferSend(const juce::String& sendId, const juce::String& newSourceTrackId, int slotIndex)
{
    auto* send = findSendById(sendId);
    auto* newSource = engineManager.findTrackById(newSourceTrackId);
    auto* owner = send != nullptr ? ownerOf(*send) : nullptr;
    if (send == nullptr || newSource == nullptr || owner == nullptr)
        return {};

    const auto& old = send->state;
    const auto destinationId = old.getProperty(props::tvSendDestinationTrackId).toString();
    // Staying on the same track adds no new route, so it needs no check. If the destination track
    // is gone there is nothing to check against, and the send still moves.
    if (auto* destination = engineManager.findTrackById(destinationId); destination != nullptr && owner != newSource)
        if (auto refusal = engineManager.sendFeedbackRefusal(*newSource, *destination))
            return tarnvelle::routing::feedbackError(*refusal);

    // Keeping the bus means the destination's existing return goes on receiving the send.
    const auto bus = send->getBusNumber();
    const auto position = send->gainParam->getCurrentValue();
    // Position 0 is silence, which has no finite level in decibels, so -100 dB stands for it.
    const auto levelDb = position > 0.0f ? audioengine::volumeFaderPositionToDB(position) : -100.0f;
    const bool preFader = old.getProperty(props::tvSendPreFader, false);

    // The new send is made and filled before the old one goes, so a send
    // that cannot be created leaves the original in place.
    auto* created = insertSendPlugin(*newSource, bus, preFader);
    if (created == nullptr)
        return {};

    created->setGainDb(levelDb);
    auto& state = created->state;
    // All old settings have to be copied before removeSend, which disables the old plug-in: a
    // fallback to isEnabled() read after that would mark the new send as muted.
    state.setProperty(props::tvSendUserMuted, old.getProperty(props::tvSendUserMuted, ! send->isEnabled()), nullptr);
    state.setProperty(props::tvSendPan, old.getProperty(props::tvSendPan, 0.0), nullptr);
    state.setProperty(props::tvSendChannelPans, old.getProperty(props::tvSendChannelPans, juce::String()), nullptr);
    state.setProperty(props::tvSendPreFader, preFader, nullptr);
    state.setProperty(props::tvSendFollowMainPan, old.getProperty(props::tvSendFollowMainPan, false), nullptr);
    state.setProperty(props::tvSendDestinationTrackId, destinationId, nullptr);
    state.setProperty(props::tvSendSlotIndex, std::max(slotIndex, 0), nullptr);

    {
        audioengine::Plugin::Ptr keep(send);
        removeSend(*send);
    }
    // The id moves with the send, once the old plug-in no longer carries it.
    state.setProperty(props::tvAppSendId, sendId, nullptr);

    applyPanMatrix(*created, *newSource);
    engineManager.syncSendMuteFlag(*created);
    // Comes after the id is set on the new plug-in, as the automation is asked for by that id.
    engineManager.reapplySendAutomation(sendId);
    return serializeSend(*created, *newSource);
}

//==============================================================================
juce::Array<double> SendManager::effectivePansFor(AuxSendPlugin& send, AudioTrack& source) const
{
    // The pans a send really uses, two for a source of more than one channel and one otherwise.
    // They come from the track when the send follows its main pan, else from the send's own
    // properties.
    const auto channels = channelCountOf(source);
    juce::Array<double> pans;

    if ((bool) send.state.getProperty(props::tvSendFollowMainPan, false))
    {
        if (channels > 1)
        {
            pans = parsePans(source.state.getProperty(props::tvChannelPans, "-1,1").toString());
            // A track text with one pan gets centre for its second channel here, unlike the send's
            // own text below, where the missing one is hard right.
            sizeTo(pans, 2);
        }
        else
        {
            // A mono track keeps its pan in the fader plug-in, so it is read there; without a
            // fader the send is centred.
            auto* volume = source.getVolumePlugin();
            pans.add(volume != nullptr ? (double) volume->getPan() : 0.0);
        }
        return pans;
    }

    pans = parsePans(send.state.getProperty(props::tvSendChannelPans).toString());
    if (channels >= 2)
    {
        // One pan given for a stereo send is its first channel's, as
        // "sends.setPan" without a channel sets it; the second stays right.
        if (pans.isEmpty())
            pans = { -1.0, 1.0 };
        else if (pans.size() == 1)
            pans.add(1.0);
    }
    else if (pans.isEmpty())
        pans.add((double) send.state.getProperty(props::tvSendPan, 0.0));
    // The count is held to 1..2: a channel count of 0 still gives one pan and 6 gives two. A mono
    // source with "-0.3,0.7" stored uses only -0.3.
    sizeTo(pans, juce::jlimit(1, 2, channels));
    return pans;
}

// Has to run after any change to the pans, the pre-fader flag, the source track or the pan depth,
// because the plug-in works from what is written here and not from the tvSend properties.
void SendManager::applyPanMatrix(AuxSendPlugin& send, AudioTrack& source) const
{
    const auto pans = effectivePansFor(send, source);
    const auto depth = (float) engineManager.getPanDepth();
    auto& state = send.state;
    const bool mono = engineManager.isMonoAudioTrack(source);

    // Only a post-fader send on a mono track sits before the fader, so only
    // it carries the fader's gain itself.
    const bool follow = ! (bool) state.getProperty(props::tvSendPreFader, false) && mono;
    // Written only when missing or different, so repeated calls do not touch the state for
    // nothing.
    if (! state.hasProperty(IDs::sendFollowsTrackFader) || (bool) state.getProperty(IDs::sendFollowsTrackFader) != follow)
        state.setProperty(IDs::sendFollowsTrackFader, follow, nullptr);

    if (pans.size() >= 2)
    {
        state.setProperty(IDs::sendPanLaw, 0, nullptr);
        state.setProperty(IDs::sendPanDepth, depth, nullptr);
        // Comes after the law and depth are in the state, so the refresh sees the new values.
        send.refreshAudioThreadCopies();
        send.panLParam->setParameter((float) pans[0], juce::sendNotification);
        send.panRParam->setParameter((float) pans[1], juce::sendNotification);
    }
    else
    {
        // A single pan uses only panLParam. The law here is 1 for a mono audio track and 2 for any
        // other source, while two pans use 0.
        state.setProperty(IDs::sendPanLaw, mono ? 1 : 2, nullptr);
        state.setProperty(IDs::sendPanDepth, depth, nullptr);
        send.refreshAudioThreadCopies();
        send.panLParam->setParameter(pans.isEmpty() ? 0.0f : (float) pans[0], juce::sendNotification);
    }
}

// Sets one channel's pan and keeps the other. With "0.3" stored on a stereo send, setting channel
// 1 to 0.5 first completes the pair to 0.3 and 1.0 and then stores "0.3,0.5".
juce::var SendManager::setSendPan(const juce::String& sendId, int channelIndex, double pan)
{
    auto* send = findSendById(sendId);
    auto* owner = send != nullptr ? ownerOf(*send) : nullptr;
    if (owner == nullptr)
        return {};

    const auto channels = channelCountOf(*owner);
    const auto index = std::max(channelIndex, 0);
    auto pans = parsePans(send->state.getProperty(props::tvSendChannelPans).toString());
    if (pans.isEmpty())
        pans = channels > 1 ? juce::Array<double> { -1.0, 1.0 } : juce::Array<double> { 0.0 };
    else if (channels > 1 && pans.size() == 1)
        pans.add(1.0); // as the matrix reads one pan of a stereo send
    sizeTo(pans, juce::jlimit(1, 2, channels));
    // A negative channel was taken as the first; one beyond the send's channels changes no pan.
    if (index < pans.size())
        pans.set(index, clampPan(pan));

    send->state.setProperty(props::tvSendChannelPans, pansToText(pans), nullptr);
    // sizeTo left at least one pan, so the first can be read.
    send->state.setProperty(props::tvSendPan, pans[0], nullptr);
    applyPanMatrix(*send, *owner);
    return serializeSend(*send, *owner);
}

juce::var SendManager::setSendChannelPans(const juce::String& sendId, const juce::var& given)
{
    auto* send = findSendById(sendId);
    auto* owner = send != nullptr ? ownerOf(*send) : nullptr;
    if (owner == nullptr)
        return {};

    // Anything but an array, or an empty one, clears the stored text. effectivePansFor then falls
    // back to hard left and right for stereo, or to tvSendPan for mono, which is set to centre
    // below.
    juce::Array<double> pans;
    if (auto* array = given.getArray())
        for (auto& value : *array)
            pans.add(clampPan((double) value));

    send->state.setProperty(props::tvSendChannelPans, pansToText(pans), nullptr);
    send->state.setProperty(props::tvSendPan, pans.isEmpty() ? 0.0 : pans[0], nullptr);
    applyPanMatrix(*send, *owner);
    return serializeSend(*send, *owner);
}

juce::var SendManager::setFollowMainPan(const juce::String& sendId, bool follow)
{
    auto* send = findSendById(sendId);
    auto* owner = send != nullptr ? ownerOf(*send) : nullptr;
    if (owner == nullptr)
        return {};

    // Only the flag changes. The send's own pans stay stored, so they apply again once following
    // is switched off.
    send->state.setProperty(props::tvSendFollowMainPan, follow, nullptr);
    applyPanMatrix(*send, *owner);
    engineManager.reapplySendAutomation(getSendAppId(*send));
    return serializeSend(*send, *owner);
}

// Brings every send up to date at once, as a changed pan depth requires: applyPanMatrix copies the
// depth into each send.
void SendManager::reapplyAllPanMatrices()
{
    if (auto* edit = engineManager.getEdit())
        for (auto* track : audioengine::getAudioTracks(*edit))
            for (auto* plugin : track->getAllPlugins())
                if (auto* send = dynamic_cast<AuxSendPlugin*>(plugin))
                    applyPanMatrix(*send, *track);
}

void SendManager::onSourceTrackPanChanged(const juce::String& trackId)
{
    auto* track = engineManager.findTrackById(trackId);
    if (track == nullptr)
        return;
    for (auto* plugin : track->getAllPlugins())
        if (auto* send = dynamic_cast<AuxSendPlugin*>(plugin))
            if ((bool) send->state.getProperty(props::tvSendFollowMainPan, false))
                applyPanMatrix(*send, *track);
}
