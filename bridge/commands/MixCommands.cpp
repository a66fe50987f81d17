/*
 * Routes bus, send and pan-depth requests by method prefix to one of three handlers, which read
 * their parameters, change the engine or the send manager and then push the affected lists. The
 * two managers are kept in step here: deleting a bus also removes the sends into it, and a new pan
 * depth is reapplied to the sends. Both steps follow the engine's own change and are skipped when
 * the engine turns that change down.
 */
#include "bridge/commands/MixCommands.h"

#include "bridge/BridgeMethodSets.h"
#include "engine/EngineManager.h"
#include "engine/routing/SendManager.h"
#include "errors/BridgeErrors.h"
#include "requests/RequestParameters.h"

namespace tarnvelle::commands
{
namespace
{
// The var takes a reference to the released object, so ownership passes to the reply without a
// manual delete.
juce::var successWith(const juce::Identifier& key, const juce::String& id)
{
    auto reply = std::make_unique<juce::DynamicObject>();
    reply->setProperty("success", true);
    reply->setProperty(key, id);
    return juce::var(reply.release());
}

// The page's number as it wrote it: -4 stays "-4", -4.25 "-4.25".
juce::String numberText(const juce::var& raw, double value)
{
    if (raw.isInt() || raw.isInt64())
        return raw.toString();
    // A whole number that arrived as a double is printed through an integer: -4.0 passes the floor
    // test and gives "-4", while -4.25 falls through to the plain conversion. The 1e15 limit keeps
    // the cast well inside 64 bits, and infinity or NaN fails the test and never reaches the cast.
    if (value == std::floor(value) && std::abs(value) < 1.0e15)
        return juce::String((juce::int64) value);
    return juce::String(value);
}

// The fader ends at -100 and +6 dB; a level beyond reads as that end.
constexpr double minLevelDb = -100.0, maxLevelDb = 6.0;
} // namespace

MixCommands::MixCommands(EngineManager& engineToUse, SendManager& sendsToUse, Hooks hooksToUse)
    : engine(engineToUse), sends(sendsToUse), hooks(std::move(hooksToUse))
{
}

// Matches the bare prefix, so an unknown name such as "buses.foo" is claimed here too and gets its
// unknown-method answer from dispatchBuses.
bool MixCommands::handles(const juce::String& method)
{
    return method.startsWith("buses.") || method.startsWith("sends.") || method == "mix.setPanDepth";
}

juce::var MixCommands::dispatch(const juce::String& method, const juce::var& params)
{
    if (method.startsWith("buses."))
        return dispatchBuses(method, params);
    if (method.startsWith("sends."))
        return dispatchSends(method, params);
    if (method == "mix.setPanDepth")
        return setPanDepth(params);
    return bridge::unknownMethodText(method);
}

juce::var MixCommands::dispatchBuses(const juce::String& method, const juce::var& params)
{
    // Answered before the parameters are looked at, so nothing in them can refuse a plain listing.
    if (method == "buses.getAll")
        return engine.getAllBusTracks();

    requests::RequestParameters p(params);
    if (method == "buses.create")
    {
        // A bus is mono or stereo: 6 reads as 2 and 0 as 1.
        const auto channelCount = p.clampedInteger("channelCount", 2, 1, 2);
        const auto busId = p.text("busId");
        const auto name = p.text("name");
        if (p.refused())
            return p.refusal();
        // The engine's answer is returned as it stands, and the track list is pushed whether or
        // not a bus was made.
        const auto result = engine.createBusTrack(name, busId, channelCount);
        call(hooks.pushTrackList);
        return result;
    }
    if (method == "buses.delete")
    {
        const auto trackId = p.text("trackId");
        if (p.refused())
            return p.refusal();
        // Only a bus is deleted here; any other track stays, with its editors.
        if (! engine.isBusTrack(trackId))
            return makeEngineError("NOT_FOUND", "Bus not found: " + trackId);
        // The editors close while the track still exists; after deleteTrack the id would no longer
        // name one.
        if (hooks.closeEditorWindowsForTrack != nullptr)
            hooks.closeEditorWindowsForTrack(trackId);
        if (! engine.deleteTrack(trackId))
            return makeEngineError("NOT_FOUND", "Bus not found: " + trackId);
        // Runs once the track is really gone, so a failed deletion leaves its sends alone. The
        // three pushes wait for both removals, so that the page sees the finished state and no
        // send into a missing bus.
        sends.deleteSendsToTrack(trackId);
        call(hooks.pushSendList);
        call(hooks.pushTrackList);
        call(hooks.pushRegionList);
        return successWith("trackId", trackId);
    }
    if (method == "buses.rename")
    {
        const auto name = p.text("name");
        const auto trackId = p.text("trackId");
        if (p.refused())
            return p.refusal();
        const auto result = engine.setTrackName(trackId, name);
        call(hooks.pushTrackList);
        return orNotFound(result, "Bus");
    }
    return bridge::unknownMethodText(method);
}

// Changes the pan law for the engine first and for the sends second. The engine decides which
// depths exist; an unknown one returns an error before any send is touched. The message quotes the
// raw parameter, so a page that sent -4 reads "-4 dB".
juce::var MixCommands::setPanDepth(const juce::var& params)
{
    requests::RequestParameters p(params);
    const auto depth = p.number("depthDb", -3.0);
    if (p.refused())
        return p.refusal();
    if (! engine.setPanDepth(depth))
        return makeEngineError("VALIDATION", "Unknown pan depth: " + numberText(p.value("depthDb"), depth) + " dB");
    // Has to follow engine.setPanDepth, so that the sends are worked out again under the new law
    // and not the old one.
    sends.reapplyAllPanMatrices();
    auto reply = std::make_unique<juce::DynamicObject>();
    // Reports the depth the engine now holds, not the number that was asked for.
    reply->setProperty("depthDb", engine.getPanDepth());
    return juce::var(reply.release());
}

juce::var MixCommands::dispatchSends(const juce::String& method, const juce::var& params)
{
    if (method == "sends.getAll")
        return sends.getAllSends();

    requests::RequestParameters p(params);
    // Read once for all the branches below. A refused id is remembered in p and comes out at the
    // refusal check of whichever branch runs.
    const auto sendId = p.text("sendId");
    // Anything but an array, a missing value included, reads as an empty array and is not refused.
    const auto pansOf = [&p](const juce::Identifier& key) {
        const auto value = p.value(key);
        return value.isArray() ? value : juce::var(juce::Array<juce::var>());
    };
    // Every setter pushes the list, also after a miss (the push sends nothing
    // when the text is unchanged).
    const auto pushed = [this](const juce::var& result, const juce::String& noun) {
        // The send manager's call is an argument of this lambda, so it has already run by now and
        // the pushed list shows its effect.
        call(hooks.pushSendList);
        return orNotFound(result, noun);
    };

    if (method == "sends.create")
    {
        const auto sourceTrackId = p.text("sourceTrackId");
        const auto destinationTrackId = p.text("destinationTrackId");
        const auto busNumber = p.clampedInteger("busNumber", 0);
        // The slot falls back to the bus number: busNumber 3 alone gives slot 3, and busNumber 3
        // with slotIndex 1 gives slot 1. The bus number has no other use here.
        const auto slotIndex = p.clampedInteger("slotIndex", busNumber);
        const auto levelDb = p.clampedNumber("levelDb", 0.0, minLevelDb, maxLevelDb);
        const auto preFader = p.flag("preFader");
        const auto pan = p.clampedNumber("pan", 0.0, -1.0, 1.0);
        const auto followMainPan = p.flag("followMainPan");
        const auto channelPans = pansOf("channelPans");
        if (p.refused())
            return p.refusal();
        return pushed(sends.createSend(sourceTrackId, destinationTrackId, slotIndex, levelDb, preFader, pan, followMainPan,
                                       sendId, channelPans),
                      "Send source/destination track");
    }
    if (method == "sends.delete")
    {
        if (p.refused())
            return p.refusal();
        // Unlike the setters, a miss returns at once and pushes nothing.
        if (! sends.deleteSend(sendId))
            return makeEngineError("NOT_FOUND", "Send not found");
        call(hooks.pushSendList);
        return successWith("sendId", sendId);
    }
    if (method == "sends.setLevel")
    {
        const auto levelDb = p.clampedNumber("levelDb", 0.0, minLevelDb, maxLevelDb);
        if (p.refused())
            return p.refusal();
        return pushed(sends.setSendLevel(sendId, levelDb), "Send");
    }
    if (method == "sends.setBypass")
    {
        const auto bypassed = p.flag("bypassed");
        if (p.refused())
            return p.refusal();
        return pushed(sends.setSendBypass(sendId, bypassed), "Send");
    }
    if (method == "sends.setPan")
    {
        const auto pan = p.clampedNumber("pan", 0.0, -1.0, 1.0);
        // Without a channelIndex the send manager receives -1, which cannot be the index of a real
        // channel.
        const auto channelIndex = p.clampedInteger("channelIndex", -1);
        if (p.refused())
            return p.refusal();
        return pushed(sends.setSendPan(sendId, channelIndex, pan), "Send");
    }
    if (method == "sends.setChannelPans")
    {
        const auto channelPans = pansOf("channelPans");
        if (p.refused())
            return p.refusal();
        return pushed(sends.setSendChannelPans(sendId, channelPans), "Send");
    }
    if (method == "sends.setPreFader")
    {
        const auto preFader = p.flag("preFader");
        if (p.refused())
            return p.refusal();
        return pushed(sends.setSendPreFader(sendId, preFader), "Send");
    }
    if (method == "sends.setFollowMainPan")
    {
        const auto follow = p.flag("followMainPan");
        if (p.refused())
            return p.refusal();
        return pushed(sends.setFollowMainPan(sendId, follow), "Send");
    }
    // Gives the send a new slot and names no track; sends.transfer also takes the track that
    // becomes its source.
    if (method == "sends.move")
    {
        const auto slot = p.clampedInteger("newSlotIndex", 0);
        if (p.refused())
            return p.refusal();
        return pushed(sends.moveSend(sendId, slot), "Send");
    }
    if (method == "sends.transfer")
    {
        const auto slot = p.clampedInteger("newSlotIndex", 0);
        const auto newSourceTrackId = p.text("newSourceTrackId");
        if (p.refused())
            return p.refusal();
        // The noun names both because either id may be the one that was not found.
        return pushed(sends.transferSend(sendId, newSourceTrackId, slot), "Send or target track");
    }
    return bridge::unknownMethodText(method);
}
} // namespace tarnvelle::commands
