// Track identities, lookups and the track JSON the page sees.
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"

#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"
#include "platform/MultiLineJsonText.h"

#include <cmath>
#include <juce_graphics/juce_graphics.h>

namespace props = tarnvelle::props;

namespace
{

// A deep copy that shares nothing with the stored value.
juce::var cloneVar(const juce::var& value)
{
    // A plain copy of a var holding an object would only add a reference to the same object, so
    // the value is written out as text and parsed into new objects.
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
        // Stops before the next digit could overflow: up to this bound, value * 10 + 9 still fits.
        // A longer number yields the digits read so far, not a wrapped value.
        if (value > (std::numeric_limits<juce::int64>::max() - 9) / 10)
            break;
        value = value * 10 + (c - '0');
        ++digits;
    }
    // "12ab" gives 12, while "ab" and "-5" give 0, because a sign is not a digit.
    return digits > 0 ? value : 0;
}

bool hasLeadingDigits(const juce::String& text)
{
    auto t = text.trimStart();
    return t.isNotEmpty() && t[0] >= '0' && t[0] <= '9';
}

float faderGainOf(audioengine::VolumeAndPanPlugin* volume)
{
    // A track without a volume plug-in reads as 0 dB, that is unity gain, not silence.
    return volume != nullptr ? volume->getVolumeDb() : 0.0f;
}
} // namespace

bool EngineManager::isMasterTrackId(const juce::String& id)
{
    // Compares the leading number and not the text, so " 999" and "999x" also mean the master,
    // while "1999" does not.
    return hasLeadingDigits(id) && leadingInteger(id) == 999;
}

juce::String EngineManager::nativeKeyOf(const audioengine::Track& track)
{
    // The engine's own item id as text. The manager's per-track maps use it as their key, apart
    // from the app id, which is what the page uses.
    return track.itemID.toString();
}

juce::String EngineManager::makeUniqueAppTrackId() const
{
    auto now = juce::Time::currentTimeMillis();
    // Starts at the current time in milliseconds and steps to the next free number, so two tracks
    // made within the same millisecond get different ids. After 10000 taken candidates it gives up
    // with an empty text.
    for (juce::int64 candidate = now; candidate < now + 10000; ++candidate)
    {
        auto text = juce::String(candidate);
        if (text == "999")
            continue;

        bool taken = false;
        // Reads the property directly: getTrackAppId would call back into this method for a track
        // that has no id yet.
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
        // A track without an id gets one on first request and keeps it, so later calls return the
        // same text. This writes to the track's state although the method is const.
        id = makeUniqueAppTrackId();
        if (id.isNotEmpty())
            track.state.setProperty(props::tvAppTrackId, id, nullptr);
    }
    return id;
}

juce::String EngineManager::getInsertHostAppId(audioengine::Track& track) const
{
    // The master has no stored app id; its fixed one is given here. A track that is neither the
    // master nor an audio track yields an empty text.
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
        // Matches the exact text, so "012" does not find "12". The search goes on after a hit in
        // order to notice a second track with the same id.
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
    // Asked first, since the master is not found through the audio track list. This is the lookup
    // for callers that accept the master as well as a track.
    if (isMasterTrackId(id))
        return edit->getMasterTrack();
    return findTrackById(id);
}

bool EngineManager::isBusTrack(const juce::String& id) const
{
    auto* track = findTrackById(id);
    if (track == nullptr)
        return false;
    // Either sign is enough: the stored type, or the key noted in busTrackKeys.
    return track->state.getProperty(props::tvTrackType).toString() == "bus"
           || busTrackKeys.count(nativeKeyOf(*track)) > 0;
}

bool EngineManager::isMonoAudioTrack(const AudioTrack& track) const
{
    // A missing channel count reads as one channel, but the type must be stored as "audio"; a
    // track without a stored type does not pass.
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
    // Six digits carry no alpha, so an opaque one is put in front: "#ef4444" becomes "ffef4444"
    // and then 0xffef4444.
    if (t.length() == 6)
        t = "ff" + t;

    juce::uint32 value = 0;
    for (auto c : t)
    {
        int digit = juce::CharacterFunctions::getHexDigitValue(c);
        // Characters that are not hex digits are skipped. Each digit pushes the earlier ones up
        // four bits, so of more than eight digits the last eight remain.
        if (digit >= 0)
            value = (value << 4) | (juce::uint32) digit;
    }
    return value;
}

namespace
{
// The names of the track JSON's fields, made once: a name made from a literal
// is looked up in the framework's string pool, under its lock, every time.
struct TrackFieldNames
{
    const juce::Identifier id { "id" }, name { "name" }, type { "type" }, isBus { "isBus" }, timeBase { "timeBase" },
        isMuted { "isMuted" }, isSoloed { "isSoloed" }, isSoloSafe { "isSoloSafe" }, isArmed { "isArmed" },
        inputMonitor { "inputMonitor" }, automationMode { "automationMode" }, automationTrim { "automationTrim" },
        color { "color" }, faderGain { "faderGain" }, pan { "pan" }, channelCount { "channelCount" },
        channelPans { "channelPans" }, panLink { "panLink" }, realTimeProperties { "realTimeProperties" },
        panInverse { "panInverse" }, inputRouting { "inputRouting" }, inputUsing { "inputUsing" },
        recordEnableRefusal { "recordEnableRefusal" }, outputRouting { "outputRouting" },
        outputDestinationTrackId { "outputDestinationTrackId" }, automationLanes { "automationLanes" };

    static const TrackFieldNames& get()
    {
        // Built on the first call and shared from then on; the language makes this initialisation
        // safe across threads.
        static const TrackFieldNames names;
        return names;
    }
};

// Fields collected into a juce::var object: the track JSON that commands answer with.
struct TrackObjectFields
{
    // Not owned: serializeTrack holds the object through a juce::var for as long as this collector
    // is in use.
    juce::DynamicObject& object;

    template <typename Value>
    void add(const juce::Identifier& name, const Value& value)
    {
        object.setProperty(name, value);
    }
    void addNumbers(const juce::Identifier& name, const double* values, int count)
    {
        juce::Array<juce::var> numbers;
        for (int i = 0; i < count; ++i)
            numbers.add(values[i]);
        object.setProperty(name, numbers);
    }
    // Copies that share nothing with the stored lanes, which later edits change.
    void addLanes(const juce::Identifier& name, const juce::Array<juce::var>* stored)
    {
        juce::Array<juce::var> lanes;
        if (stored != nullptr)
            for (auto& lane : *stored)
                lanes.add(cloneVar(lane));
        object.setProperty(name, lanes);
    }
};

// The same fields written straight as the text the framework's writer makes
// of that object in its multi-line layout, placed at an indent.
struct TrackTextFields
{
    // Text is appended to whatever the string already holds; clearing it is the caller's job, as
    // writeAllTrackTexts does.
    std::string& out;
    int indent;
    bool first = true;

    void name(const juce::Identifier& name)
    {
        // The first field opens the object and each later one adds the comma before itself, so an
        // optional field can be left out without leaving a stray comma. At indent 4 the names
        // stand at 6 and the closing brace at 4.
        out += first ? '{' : ',';
        first = false;
        tarnvelle::MultiLineJsonText::appendLineEnd(out, indent + 2);
        out += '"';
        out += name.getCharPointer().getAddress(); // plain ASCII names
        out += "\": ";
    }
    // One overload per value type. A bare text literal would convert to bool sooner than to
    // juce::String, so texts have to be passed as juce::String.
    void add(const juce::Identifier& n, bool value) { name(n); tarnvelle::MultiLineJsonText::appendBool(out, value); }
    void add(const juce::Identifier& n, int value) { name(n); tarnvelle::MultiLineJsonText::appendInteger(out, value); }
    void add(const juce::Identifier& n, juce::int64 value) { name(n); tarnvelle::MultiLineJsonText::appendInteger(out, value); }
    void add(const juce::Identifier& n, double value) { name(n); tarnvelle::MultiLineJsonText::appendDouble(out, value); }
    void add(const juce::Identifier& n, float value) { add(n, (double) value); }
    void add(const juce::Identifier& n, const juce::String& value) { name(n); tarnvelle::MultiLineJsonText::appendString(out, value); }
    void add(const juce::Identifier& n, const juce::var& value)
    {
        name(n);
        tarnvelle::MultiLineJsonText::appendValue(out, value, indent + 2);
    }
    void addNumbers(const juce::Identifier& n, const double* values, int count)
    {
        name(n);
        out += '[';
        for (int i = 0; i < count; ++i)
        {
            tarnvelle::MultiLineJsonText::appendLineEnd(out, indent + 4);
            tarnvelle::MultiLineJsonText::appendDouble(out, values[i]);
            if (i < count - 1)
                out += ',';
        }
        // The closing bracket gets its own line only when there were numbers; an empty list is
        // written as "[]".
        if (count > 0)
            tarnvelle::MultiLineJsonText::appendLineEnd(out, indent + 2);
        out += ']';
    }
    // Writing reads the stored lanes only, so no copies are needed.
    void addLanes(const juce::Identifier& n, const juce::Array<juce::var>* stored)
    {
        add(n, stored != nullptr ? juce::var(*stored) : juce::var(juce::Array<juce::var>()));
    }
    void finish()
    {
        // With no field added, the opening brace is still missing and is written here. Call this
        // once, after the last field.
        if (first)
            out += '{';
        tarnvelle::MultiLineJsonText::appendLineEnd(out, indent);
        out += '}';
    }
};
} // namespace

// One list of fields for both forms, so the answer of a command and the
// track list the page is pushed cannot drift apart.
template <typename Fields>
void EngineManager::writeTrackFields(AudioTrack& track, Fields& fields) const
{
    const auto& names = TrackFieldNames::get();
    auto& state = track.state;
    auto key = nativeKeyOf(track);
    auto storedType = state.getProperty(props::tvTrackType).toString();
    auto isBus = storedType == "bus" || busTrackKeys.count(key) > 0;

    juce::String typeBeforeBusRule = storedType;
    // A track without a stored type is described by its name: "master" if that contains the word,
    // else "audio". The default time base below uses this type, before the bus rule replaces it.
    if (typeBeforeBusRule.isEmpty())
        typeBeforeBusRule = track.getName().containsIgnoreCase("Master") ? "master" : "audio";

    auto* volume = track.getVolumePlugin();
    auto channelCount = juce::jlimit(1, 2, (int) state.getProperty(props::tvChannelCount, 1));
    auto pan = volume != nullptr ? volume->getPan() : 0.0f;

    // The id goes out as a number, which is why createTrack accepts only ids that survive the way
    // to a number and back.
    fields.add(names.id, leadingInteger(getTrackAppId(track)));
    fields.add(names.name, track.getName());
    fields.add(names.type, isBus ? juce::String("bus") : typeBeforeBusRule);
    fields.add(names.isBus, isBus);
    fields.add(names.timeBase, state.hasProperty(props::tvTimeBase) ? state.getProperty(props::tvTimeBase).toString()
                                                                    : normalizeTimeBase("", typeBeforeBusRule));
    // What the user set wins over the engine's flag; the flag is used for a track on which no mute
    // was ever stored.
    fields.add(names.isMuted, state.hasProperty(props::tvUserMuted) ? (bool) state.getProperty(props::tvUserMuted)
                                                                    : track.isMuted(false));
    fields.add(names.isSoloed, track.isSolo());
    fields.add(names.isSoloSafe, (bool) state.getProperty(props::tvSoloSafe, false));
    // Looked up with find because a const map has no operator[]; a track without an entry counts
    // as not armed.
    const auto armed = armedTracks.find(key);
    fields.add(names.isArmed, armed != armedTracks.end() && armed->second);
    const auto monitored = monitoredTracks.find(key);
    fields.add(names.inputMonitor, monitored != monitoredTracks.end() && monitored->second);
    fields.add(names.automationMode, state.getProperty(props::tvAutomationMode, "read").toString());
    fields.add(names.automationTrim, (bool) state.getProperty(props::tvAutomationTrim, false));

    auto colour = track.getColour();
    // The alpha is masked off and leading zeros are put back: opaque pure green gives "ff00", then
    // "00FF00". Fully transparent means no colour and is sent as null.
    if (colour.getAlpha() != 0)
        fields.add(names.color, juce::String::toHexString((int) (colour.getARGB() & 0xffffff)).paddedLeft('0', 6).toUpperCase());
    else
        fields.add(names.color, juce::var());
    fields.add(names.faderGain, faderGainOf(volume));
    fields.add(names.pan, pan);
    fields.add(names.channelCount, channelCount);

    // A single-channel track reports one entry, equal to its pan; two channels replace it with the
    // stored pair.
    double channelPans[2] { (double) pan, 0.0 };
    int channelPanCount = 1;
    if ((int) state.getProperty(props::tvChannelCount, 1) > 1)
    {
        auto parts = juce::StringArray::fromTokens(state.getProperty(props::tvChannelPans, "-1,1").toString(), ",", "");
        // A missing or blank part takes the default of its side, so "-0.5," reads as -0.5 and 1.
        channelPans[0] = parts.size() > 0 && parts[0].trim().isNotEmpty() ? parts[0].getDoubleValue() : -1.0;
        channelPans[1] = parts.size() > 1 && parts[1].trim().isNotEmpty() ? parts[1].getDoubleValue() : 1.0;
        channelPanCount = 2;
    }
    fields.addNumbers(names.channelPans, channelPans, channelPanCount);
    fields.add(names.panLink, (bool) state.getProperty(props::tvPanLink, false));

    if (state.hasProperty(props::tarnvelleRealTimeProperties))
    {
        auto parsed = tarnvelle::JsonReader::parse(state.getProperty(props::tarnvelleRealTimeProperties).toString());
        // Left out unless the stored text parses to an object, so the page does not receive a
        // broken or scalar value under this name.
        if (parsed.getDynamicObject() != nullptr)
            fields.add(names.realTimeProperties, parsed);
    }

    fields.add(names.panInverse, (bool) state.getProperty(props::tvPanInverse, false));
    const auto inputRoute = inputRoutes.find(key);
    fields.add(names.inputRouting, inputRoute != inputRoutes.end() ? inputRoute->second : juce::var());

    if (const auto using_ = inputInUse.find(key); using_ != inputInUse.end())
        fields.add(names.inputUsing, using_->second);

    auto refusal = noAudioInputArmRefusal(track);
    if (refusal.isNotEmpty())
        fields.add(names.recordEnableRefusal, refusal);

    const auto outputRoute = outputRoutes.find(key);
    fields.add(names.outputRouting, outputRoute != outputRoutes.end() ? outputRoute->second : juce::var());

    // Present only when the output leads into another track, so a missing field means there is no
    // destination track.
    if (auto* destination = track.getOutput().getDestinationTrack())
        fields.add(names.outputDestinationTrackId, leadingInteger(getTrackAppId(*destination)));

    const auto lanes = automationLanesByTrack.find(key);
    // Passes a pointer to the stored lanes, and each collector decides whether to copy them. Null
    // becomes an empty list in both forms.
    fields.addLanes(names.automationLanes, lanes != automationLanesByTrack.end() ? &lanes->second : nullptr);
}

juce::var EngineManager::serializeTrack(AudioTrack& track) const
{
    auto* o = new juce::DynamicObject();
    juce::var json(o);
    // The collector writes into the object that json already owns, so json is complete as soon as
    // the fields are written.
    TrackObjectFields fields { *o };
    writeTrackFields(track, fields);
    return json;
}

void EngineManager::writeTrackText(AudioTrack& track, std::string& out, int indent) const
{
    TrackTextFields fields { out, indent };
    writeTrackFields(track, fields);
    fields.finish();
}

juce::var EngineManager::serializeMasterTrack() const
{
    auto* o = new juce::DynamicObject();
    juce::var json(o);

    // Stays null without an edit or a master volume plug-in, and gain and pan then read as 0.
    audioengine::VolumeAndPanPlugin* volume = nullptr;
    if (edit != nullptr)
        volume = edit->getMasterVolumePlugin().get();

    // The master is described by hand because it has no app properties to read. The id must stay
    // the number that isMasterTrackId recognises.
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
    // Automation mode and trim of the master are members of the manager, not properties of a
    // track's state.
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
    // The master's lanes are filed under the word "master" instead of a native key. The count
    // comes first because at throws for a missing key.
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
    // The master comes after all other tracks, the same order that writeAllTrackTexts uses.
    if (edit->getMasterTrack() != nullptr)
        result.add(serializeMasterTrack());
    return result;
}

void EngineManager::writeAllTrackTexts(std::vector<std::string>& texts, int indent) const
{
    size_t count = 0;
    // Hands out the next string, reusing those of an earlier call so that their memory can serve
    // again. The reference holds only until the next call, because emplace_back may move the
    // strings; each one is filled before that.
    const auto next = [&]() -> std::string& {
        if (texts.size() <= count)
            texts.emplace_back();
        auto& text = texts[count++];
        text.clear();
        return text;
    };
    if (edit != nullptr)
    {
        for (auto* track : audioengine::getAudioTracks(*edit))
            writeTrackText(*track, next(), indent);
        if (edit->getMasterTrack() != nullptr)
            tarnvelle::MultiLineJsonText::appendValue(next(), serializeMasterTrack(), indent);
    }
    // Drops the strings left over from a longer list; without an edit the count is 0 and the list
    // ends up empty.
    texts.resize(count);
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
    // Anything unknown or empty falls back on the track type: musical for MIDI, linear for the
    // rest.
    return trackType == "midi" ? "musical" : "linear";
}
