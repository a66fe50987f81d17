// Track identities, lookups and the track JSON the page sees.
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"

#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"

#include <cmath>
#include <juce_graphics/juce_graphics.h>

namespace props = tarnvelle::props;

namespace
{

// A deep copy that shares nothing with the stored value.
juce::var cloneVar(const juce::var& value)
{
    return juce::JSON::parse(tarnvelle::JsonWriter::toCompact(value));
}

// The leading decimal number of a text (leading blanks skipped), 0 when none.
juce::int64 leadingInteger(const juce::String& text)
{
    auto t = text.trimStart();
    juce::int64 value = 0;
    int digits = 0;
    for (auto c : t)
    {
        if (c < '0' || c > '9')
            break;
        if (value > (std::numeric_limits<juce::int64>::max() - 9) / 10)
            break;
        value = value * 10 + (c - '0');
        ++digits;
    }
    return digits > 0 ? value : 0;
}

bool hasLeadingDigits(const juce::String& text)
{
    auto t = text.trimStart();
    return t.isNotEmpty() && t[0] >= '0' && t[0] <= '9';
}

float faderGainOf(audioengine::VolumeAndPanPlugin* volume)
{
    if (volume == nullptr)
        return 0.0f;
    auto p = volume->getSliderPos();
    return p > 0.0f ? 20.0f * std::log(p) + 6.0f : -100.0f;
}
} // namespace

bool EngineManager::isMasterTrackId(const juce::String& id)
{
    return hasLeadingDigits(id) && leadingInteger(id) == 999;
}

juce::String EngineManager::nativeKeyOf(const audioengine::Track& track)
{
    return track.itemID.toString();
}

juce::String EngineManager::makeUniqueAppTrackId() const
{
    auto now = juce::Time::currentTimeMillis();
    for (juce::int64 candidate = now; candidate < now + 10000; ++candidate)
    {
        auto text = juce::String(candidate);
        if (text == "999")
            continue;

        bool taken = false;
        if (edit != nullptr)
            for (auto* track : audioengine::getAudioTracks(*edit))
                if (track->state.getProperty(props::tvAppTrackId).toString() == text)
                {
                    taken = true;
                    break;
                }

        if (! taken)
            return text;
    }
    return {};
}

juce::String EngineManager::getTrackAppId(AudioTrack& track) const
{
    auto id = track.state.getProperty(props::tvAppTrackId).toString();
    if (id.isEmpty())
    {
        id = makeUniqueAppTrackId();
        if (id.isNotEmpty())
            track.state.setProperty(props::tvAppTrackId, id, nullptr);
    }
    return id;
}

juce::String EngineManager::getInsertHostAppId(audioengine::Track& track) const
{
    if (track.isMasterTrack())
        return "999";
    if (auto* audio = dynamic_cast<AudioTrack*>(&track))
        return getTrackAppId(*audio);
    return {};
}

EngineManager::AudioTrack* EngineManager::findTrackById(const juce::String& id) const
{
    if (edit == nullptr)
        return nullptr;

    AudioTrack* found = nullptr;
    for (auto* track : audioengine::getAudioTracks(*edit))
    {
        if (getTrackAppId(*track) == id)
        {
            if (found != nullptr)
                return nullptr; // an ambiguous id finds nothing
            found = track;
        }
    }
    return found;
}

EngineManager::AudioTrack* EngineManager::findTrackByNativeKey(const juce::String& key) const
{
    if (edit == nullptr)
        return nullptr;
    for (auto* track : audioengine::getAudioTracks(*edit))
        if (nativeKeyOf(*track) == key)
            return track;
    return nullptr;
}

audioengine::Track* EngineManager::findInsertHostById(const juce::String& id) const
{
    if (edit == nullptr)
        return nullptr;
    if (isMasterTrackId(id))
        return edit->getMasterTrack();
    return findTrackById(id);
}

bool EngineManager::isBusTrack(const juce::String& id) const
{
    auto* track = findTrackById(id);
    if (track == nullptr)
        return false;
    return track->state.getProperty(props::tvTrackType).toString() == "bus"
           || busTrackKeys.count(nativeKeyOf(*track)) > 0;
}

bool EngineManager::isMonoAudioTrack(const AudioTrack& track) const
{
    return track.state.getProperty(props::tvTrackType).toString() == "audio"
           && (int) track.state.getProperty(props::tvChannelCount, 1) < 2;
}

bool EngineManager::isMidiTrack(const AudioTrack& track) const
{
    return track.state.getProperty(props::tvTrackType).toString() == "midi";
}

juce::uint32 EngineManager::parseHexColor(const juce::String& text)
{
    auto t = text;
    while (t.startsWithChar('#'))
        t = t.substring(1);
    if (t.length() == 6)
        t = "ff" + t;

    juce::uint32 value = 0;
    for (auto c : t)
    {
        int digit = juce::CharacterFunctions::getHexDigitValue(c);
        if (digit >= 0)
            value = (value << 4) | (juce::uint32) digit;
    }
    return value;
}

juce::var EngineManager::serializeTrack(AudioTrack& track) const
{
    auto& state = track.state;
    auto key = nativeKeyOf(track);
    auto storedType = state.getProperty(props::tvTrackType).toString();
    auto isBus = storedType == "bus" || busTrackKeys.count(key) > 0;

    juce::String typeBeforeBusRule = storedType;
    if (typeBeforeBusRule.isEmpty())
        typeBeforeBusRule = track.getName().containsIgnoreCase("Master") ? "master" : "audio";

    auto* volume = track.getVolumePlugin();
    auto channelCount = juce::jlimit(1, 2, (int) state.getProperty(props::tvChannelCount, 1));
    auto pan = volume != nullptr ? volume->getPan() : 0.0f;

    auto* o = new juce::DynamicObject();
    juce::var json(o);
    o->setProperty("id", leadingInteger(getTrackAppId(track)));
    o->setProperty("name", track.getName());
    o->setProperty("type", isBus ? juce::String("bus") : typeBeforeBusRule);
    o->setProperty("isBus", isBus);
    o->setProperty("timeBase", state.hasProperty(props::tvTimeBase)
                                   ? state.getProperty(props::tvTimeBase).toString()
                                   : normalizeTimeBase("", typeBeforeBusRule));
    o->setProperty("isMuted", state.hasProperty(props::tvUserMuted) ? (bool) state.getProperty(props::tvUserMuted)
                                                                    : track.isMuted(false));
    o->setProperty("isSoloed", track.isSolo());
    o->setProperty("isSoloSafe", (bool) state.getProperty(props::tvSoloSafe, false));
    o->setProperty("isArmed", armedTracks.count(key) > 0 && armedTracks.at(key));
    o->setProperty("inputMonitor", monitoredTracks.count(key) > 0 && monitoredTracks.at(key));
    o->setProperty("automationMode", state.getProperty(props::tvAutomationMode, "read").toString());
    o->setProperty("automationTrim", (bool) state.getProperty(props::tvAutomationTrim, false));

    auto colour = track.getColour();
    o->setProperty("color", colour.getAlpha() != 0 ? juce::var(juce::String::toHexString((int) (colour.getARGB() & 0xffffff))
                                                                   .paddedLeft('0', 6)
                                                                   .toUpperCase())
                                                   : juce::var());
    o->setProperty("faderGain", faderGainOf(volume));
    o->setProperty("pan", pan);
    o->setProperty("channelCount", channelCount);

    juce::Array<juce::var> channelPans;
    if ((int) state.getProperty(props::tvChannelCount, 1) > 1)
    {
        auto parts = juce::StringArray::fromTokens(state.getProperty(props::tvChannelPans, "-1,1").toString(), ",", "");
        channelPans.add(parts.size() > 0 && parts[0].trim().isNotEmpty() ? parts[0].getDoubleValue() : -1.0);
        channelPans.add(parts.size() > 1 && parts[1].trim().isNotEmpty() ? parts[1].getDoubleValue() : 1.0);
    }
    else
    {
        channelPans.add(pan);
    }
    o->setProperty("channelPans", channelPans);
    o->setProperty("panLink", (bool) state.getProperty(props::tvPanLink, false));

    if (state.hasProperty(props::tarnvelleRealTimeProperties))
    {
        auto parsed = tarnvelle::JsonReader::parse(state.getProperty(props::tarnvelleRealTimeProperties).toString());
        if (parsed.getDynamicObject() != nullptr)
            o->setProperty("realTimeProperties", parsed);
    }

    o->setProperty("panInverse", (bool) state.getProperty(props::tvPanInverse, false));
    o->setProperty("inputRouting", inputRoutes.count(key) > 0 ? inputRoutes.at(key) : juce::var());

    if (inputInUse.count(key) > 0)
        o->setProperty("inputUsing", inputInUse.at(key));

    auto refusal = noAudioInputArmRefusal(track);
    if (refusal.isNotEmpty())
        o->setProperty("recordEnableRefusal", refusal);

    o->setProperty("outputRouting", outputRoutes.count(key) > 0 ? outputRoutes.at(key) : juce::var());

    if (auto* destination = track.getOutput().getDestinationTrack())
        o->setProperty("outputDestinationTrackId", leadingInteger(getTrackAppId(*destination)));

    juce::Array<juce::var> lanes;
    if (automationLanesByTrack.count(key) > 0)
        for (auto& lane : automationLanesByTrack.at(key))
            lanes.add(cloneVar(lane));
    o->setProperty("automationLanes", lanes);

    return json;
}

juce::var EngineManager::serializeMasterTrack() const
{
    auto* o = new juce::DynamicObject();
    juce::var json(o);

    audioengine::VolumeAndPanPlugin* volume = nullptr;
    if (edit != nullptr)
        volume = edit->getMasterVolumePlugin().get();

    o->setProperty("id", 999);
    o->setProperty("name", "Master");
    o->setProperty("type", "master");
    o->setProperty("isBus", false);
    o->setProperty("timeBase", "linear");
    o->setProperty("isMuted", false);
    o->setProperty("isSoloed", false);
    o->setProperty("isSoloSafe", false);
    o->setProperty("isArmed", false);
    o->setProperty("inputMonitor", false);
    o->setProperty("automationMode", masterAutomationMode);
    o->setProperty("automationTrim", masterAutomationTrim);
    o->setProperty("color", "ef4444");
    o->setProperty("channelCount", 2);
    o->setProperty("faderGain", faderGainOf(volume));
    o->setProperty("pan", volume != nullptr ? volume->getPan() : 0.0f);
    o->setProperty("channelPans", juce::Array<juce::var> { -1, 1 });
    o->setProperty("inputRouting", juce::var());
    o->setProperty("outputRouting", juce::var());

    juce::Array<juce::var> lanes;
    if (automationLanesByTrack.count("master") > 0)
        for (auto& lane : automationLanesByTrack.at("master"))
            lanes.add(cloneVar(lane));
    o->setProperty("automationLanes", lanes);
    return json;
}

juce::var EngineManager::getAllTracks() const
{
    juce::Array<juce::var> result;
    if (edit == nullptr)
        return result;

    for (auto* track : audioengine::getAudioTracks(*edit))
        result.add(serializeTrack(*track));
    if (edit->getMasterTrack() != nullptr)
        result.add(serializeMasterTrack());
    return result;
}

juce::var EngineManager::getAllBusTracks() const
{
    juce::Array<juce::var> result;
    if (edit == nullptr)
        return result;

    for (auto* track : audioengine::getAudioTracks(*edit))
        if (track->state.getProperty(props::tvTrackType).toString() == "bus" || busTrackKeys.count(nativeKeyOf(*track)) > 0)
            result.add(serializeTrack(*track));
    return result;
}

juce::String EngineManager::normalizeTimeBase(const juce::String& value, const juce::String& trackType)
{
    auto v = value.toLowerCase();
    if (v == "time" || v == "linear")
        return "linear";
    if (v == "ticks" || v == "musical")
        return "musical";
    return trackType == "midi" ? "musical" : "linear";
}
