/*
 * Decides which plug-ins may take another track's audio as their key, and sets, clears, restores
 * and describes that source. setKeyInput asks refusal first, which relies on takesKeyInput and
 * trackFeeds, and changes wires and source only when no refusal text comes back. restoreKeyInput
 * sets its source through setKeyInput, so a stored source meets the same rules as a new one. The
 * plug-in holds the source as the engine's item id while callers use app track ids, so setKeyInput
 * translates one way and describeKeyInput the other.
 */
#include "plugins/inserts/KeyInput.h"

#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "audioengine/plugins/external/ExternalPlugin.h"
#include "engine/EngineManager.h"
#include "plugins/builtin/TarnvellePlugin.h"

#include <juce_audio_processors/juce_audio_processors.h>


namespace tarnvelle::keyinput
{
namespace
{
juce::String displayName(audioengine::Plugin& plugin)
{
    if (auto* external = dynamic_cast<audioengine::ExternalPlugin*>(&plugin))
    {
        const auto name = external->getPluginDescription().name;
        if (name.isNotEmpty())
            return name;
    }
    return plugin.getName();
}

// The track holding the plug-in, searched over the whole edit.
audioengine::Track* ownerOf(audioengine::Plugin& plugin)
{
    // Only the tracks' own plug-in lists are searched. A plug-in in none of them has no owner, and
    // takesKeyInput then answers false.
    for (auto* track : audioengine::getAllTracks(plugin.edit))
        if (track->getPluginList().contains(&plugin))
            return track;
    return nullptr;
}

} // namespace

bool trackFeeds(EngineManager& engine, audioengine::AudioTrack& a, audioengine::AudioTrack& b)
{
    // The routing's own feed search: outputs, routed inputs, sends and keys.
    return engine.trackFeeds(a, b, true);
}

bool takesKeyInput(audioengine::Plugin& plugin)
{
    auto* owner = ownerOf(plugin);
    if (owner == nullptr || owner->isMasterTrack())
        return false;
    if (dynamic_cast<tarnvelle::TarnvellePlugin*>(&plugin) != nullptr)
    {
        // A built-in plug-in takes a key exactly when it declares the external
        // key, which gives it the two key input channels.
        if (plugin.getAutomatableParameterByID("externalKey") == nullptr)
            return false;
        juce::StringArray inputs;
        plugin.getChannelNames(&inputs, nullptr);
        // The first two inputs carry the insert's own signal, so a key needs more than two: four
        // names pass, two do not. This branch returns here and does not ask canSidechain.
        return inputs.size() > 2;
    }
    else if (auto* external = dynamic_cast<audioengine::ExternalPlugin*>(&plugin))
    {
        // Without a loaded instance an external plug-in is treated as having no key input.
        if (external->getAudioPluginInstance() == nullptr)
            return false;
    }
    else
    {
        return false;
    }
    return plugin.canSidechain();
}

// The checks run from the plug-in to the source, and the first that fails supplies the text.
// Capability is tested before the empty source id, so even a request to clear is refused on a
// plug-in that takes no key.
std::optional<juce::String> refusal(EngineManager& engine, audioengine::Plugin& plugin, const juce::String& sourceId)
{
    const auto name = displayName(plugin);
    auto* owner = ownerOf(plugin);
    const auto ownerName = owner != nullptr ? owner->getName() : juce::String("its track");
    if (owner != nullptr && owner->isMasterTrack())
        return name + " on Master can't take a key input: Master plug-ins cannot take a key input.";
    if (! takesKeyInput(plugin))
        return name + " on " + ownerName + " has no side-chain input, so it can't take a key input.";
    if (sourceId.isEmpty())
        return std::nullopt;
    auto* source = engine.findTrackById(sourceId);
    auto* ownerAudio = dynamic_cast<audioengine::AudioTrack*>(owner);
    if (source == nullptr || ownerAudio == nullptr)
        return name + " on " + ownerName + " can't take its key from that track: it isn't in the session. Choose another key source.";
    if (source == ownerAudio)
        return name + " on " + ownerName + " can't take its key from " + ownerName
               + " itself: the audio would feed back on itself. Choose another key source.";
    if (engine.isBusTrack(sourceId))
        return name + " on " + ownerName + " can't take its key from " + source->getName()
               + ": only audio, instrument and aux tracks can be key sources.";
    // The owner comes first in this call because the harmful direction is owner to source. If
    // track A already feeds track B, keying a plug-in on A from B would close a loop.
    if (trackFeeds(engine, *ownerAudio, *source))
        return name + " on " + ownerName + " can't take its key from " + source->getName() + ": " + ownerName + " already feeds "
               + source->getName() + ", so the audio would feed back on itself. Choose another key source.";
    return std::nullopt;
}

std::optional<juce::String> setKeyInput(EngineManager& engine, audioengine::Plugin& plugin, const juce::String& sourceId)
{
    if (auto refused = refusal(engine, plugin, sourceId))
        return refused;
    if (sourceId.isEmpty())
    {
        plugin.setSidechainSourceID({});
        return std::nullopt;
    }

    // Source channels count from 0: 0 and 1 are the insert's own signal, 2 and 3 the key. A wire
    // from a channel above 1 means the key is already connected, and the existing wiring is then
    // left alone.
    bool keyWired = false;
    for (const auto& wire : plugin.getSidechainWires())
        keyWired = keyWired || wire.sourceChannel > 1;
    if (! keyWired)
    {
        juce::StringArray inputs;
        plugin.getChannelNames(&inputs, nullptr);
        auto* undo = &plugin.edit.getUndoManager();
        const int n = inputs.size();
        const std::initializer_list<std::pair<int, int>> one { { 0, 0 }, { 1, 0 } };
        const std::initializer_list<std::pair<int, int>> two { { 0, 0 }, { 1, 0 }, { 2, 1 }, { 3, 1 } };
        const std::initializer_list<std::pair<int, int>> three { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 2 } };
        const std::initializer_list<std::pair<int, int>> other { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 3 } };
        // Each pair runs from source channel to plug-in input. With two inputs, channels 0 and 1
        // share input 0 and the key channels 2 and 3 share input 1; with three, the main pair
        // stays separate and both key channels go to input 2. With four or more, channels 0 to 3
        // connect straight across and further inputs get no wire here.
        for (const auto& [from, to] : n == 1 ? one : n == 2 ? two : n == 3 ? three : other)
            plugin.makeConnection(from, to, undo);
    }
    // The lookup needs no null check, because refusal has already found this track for the same
    // id.
    plugin.setSidechainSourceID(engine.findTrackById(sourceId)->itemID);
    return std::nullopt;
}

void restoreKeyInput(EngineManager& engine, audioengine::Plugin& plugin, const juce::var& description)
{
    // The source is cleared directly, not through setKeyInput, so it is cleared even where refusal
    // would object. A description that is missing, of another kind or refused therefore leaves no
    // key instead of the previous one.
    plugin.setSidechainSourceID({});
    if (description.getDynamicObject() == nullptr || description.getProperty("kind", {}).toString() != "track")
        return;
    const auto trackId = description.getProperty("trackId", {}).toString();
    if (trackId.isNotEmpty())
        setKeyInput(engine, plugin, trackId);
}

void describeKeyInput(EngineManager& engine, audioengine::Plugin& plugin, juce::DynamicObject& json)
{
    const bool supported = takesKeyInput(plugin);
    json.setProperty("supportsKeyInput", supported);
    const auto sourceId = plugin.getSidechainSourceID();
    // supportsKeyInput is already written at this point, so a missing "keyInput" means that no
    // source is set or that it can't be named.
    if (! supported || ! sourceId.isValid())
        return;
    // The stored id may no longer lead to an audio track; the key is then left out of the
    // description, and the stored id is not changed.
    auto* source = dynamic_cast<audioengine::AudioTrack*>(audioengine::findTrackForID(plugin.edit, sourceId));
    if (source == nullptr)
        return;
    const auto appId = engine.getTrackAppId(*source);
    if (appId.isEmpty())
        return;
    auto key = std::make_unique<juce::DynamicObject>();
    key->setProperty("kind", "track");
    // The id is written as a number; restoreKeyInput reads it back through toString, so its
    // description may hold a number or text.
    key->setProperty("trackId", appId.getLargeIntValue());
    json.setProperty("keyInput", juce::var(key.release()));
}
} // namespace tarnvelle::keyinput
