// Note services of instrument inserts: the key names an external instrument
// (VST2 or VST3) gives its notes, and a short preview note on a track's built-in instruments.
#include "plugins/inserts/InsertManager.h"

#include "audioengine/model/AudioTrack.h"
#include "audioengine/plugins/external/ExternalPlugin.h"
#include "engine/EngineManager.h"
#include "plugins/builtin/TarnvellePlugin.h"
#include "plugins/inserts/PluginCatalog.h"
#include "plugins/inserts/ParameterSchema.h"
#include "plugins/inserts/Vst3NoteNames.h"

#include <cstdint>

namespace
{
// The few pieces of the VST2 calling convention a key-name query needs: the
// instance's dispatcher and the key-name record. No other VST2 header is used.
struct Vst2Effect
{
    std::int32_t magic;
    std::intptr_t (*dispatcher)(Vst2Effect*, std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr, float opt);
};

struct Vst2MidiKeyName
{
    std::int32_t thisProgramIndex;
    std::int32_t thisKeyNumber;
    char keyName[64];
    std::int32_t reserved;
    std::int32_t flags;
};

constexpr std::int32_t vst2Magic = 0x56737450; // 'VstP'
constexpr std::int32_t effGetMidiKeyName = 66;

juce::String vst2KeyName(juce::AudioPluginInstance& instance, int note)
{
    auto* effect = static_cast<Vst2Effect*>(instance.getPlatformSpecificData());
    if (effect == nullptr || effect->magic != vst2Magic || effect->dispatcher == nullptr)
        return {};
    Vst2MidiKeyName key {};
    key.thisProgramIndex = 0;
    key.thisKeyNumber = note;
    if (effect->dispatcher(effect, effGetMidiKeyName, 0 /* MIDI channel 1 */, 0, &key, 0.0f) == 0)
        return {};
    key.keyName[sizeof(key.keyName) - 1] = 0;
    return juce::String::fromUTF8(key.keyName);
}
} // namespace

namespace tarnvelle::notenames
{
juce::String cleanNoteName(const juce::String& raw)
{
    // Control characters and other white space become spaces, runs of them
    // one; the text stops at 64 characters and is trimmed.
    juce::String result;
    bool lastWasSpace = true; // drops leading spaces
    for (auto c : raw)
    {
        const bool space = c < 0x20 || c == 0x7f || juce::CharacterFunctions::isWhitespace(c);
        if (space)
        {
            if (lastWasSpace)
                continue;
            lastWasSpace = true;
            c = ' ';
        }
        else
        {
            lastWasSpace = false;
        }
        if (result.length() >= 64)
            break;
        result << juce::String::charToString(c);
    }
    return result.trim();
}
} // namespace tarnvelle::notenames

std::map<int, juce::String> InsertManager::vst3KeyNamesOf(juce::AudioPluginInstance& instance, const juce::PluginDescription& copy,
                                                          const juce::String& insertId)
{
    // The names follow the state the component is in (its program, its kit):
    // a plug-in in a state it was asked in before is not asked again. Reading
    // that state runs the plug-in's code, so it is bracketed as the names are.
    juce::MemoryBlock state;
    underCrashBracket(copy, insertId, "native.inserts.getNoteNames",
                      [&] { state = tarnvelle::notenames::vst3ComponentState(instance); });
    const auto key = copy.createIdentifierString() + "\n" + tarnvelle::plugin_state::sha256Hex(state);
    if (const auto cached = vst3KeyNameCache.find(key); cached != vst3KeyNameCache.end())
        return cached->second;

    std::map<int, juce::String> names;
    underCrashBracket(copy, insertId, "native.inserts.getNoteNames",
                      [&] { names = tarnvelle::notenames::vst3KeyNames(instance, copy, state); });
    if (vst3KeyNameCache.size() >= 256)
        vst3KeyNameCache.clear();
    vst3KeyNameCache[key] = names;
    return names;
}

juce::var InsertManager::getInsertNoteNames(const juce::String& insertId)
{
    auto* external = dynamic_cast<audioengine::ExternalPlugin*>(findPluginById(insertId));
    auto* instance = external != nullptr ? external->getAudioPluginInstance() : nullptr;
    if (instance == nullptr)
        return {};

    const auto stored = external->getPluginDescription();
    const auto fresh = external->getFreshPluginDescription();
    auto category = fresh.category.trim();
    if (category.isEmpty())
        category = stored.category;
    const bool isInstrument = fresh.isInstrument || stored.isInstrument;

    juce::Array<juce::var> notes;
    auto names = stored.pluginFormatName == "VST3" ? vst3KeyNamesOf(*instance, stored, insertId) : std::map<int, juce::String>();
    if (stored.pluginFormatName == "VST")
        underCrashBracket(stored, insertId, "native.inserts.getNoteNames", [&] {
            for (int note = 0; note < 128; ++note)
                names[note] = vst2KeyName(*instance, note);
        });
    for (int note = 0; note < 128; ++note)
    {
        juce::String raw;
        if (const auto it = names.find(note); it != names.end())
            raw = it->second;
        const auto name = tarnvelle::notenames::cleanNoteName(raw);
        if (name.isEmpty())
            continue;
        auto entry = std::make_unique<juce::DynamicObject>();
        entry->setProperty("note", note);
        entry->setProperty("name", name);
        notes.add(juce::var(entry.release()));
    }

    auto result = std::make_unique<juce::DynamicObject>();
    result->setProperty("insertId", insertId);
    result->setProperty("category", tarnvelle::sanitizeForUi(tarnvelle::catalog::categoryWords(category), 120));
    result->setProperty("isInstrument", isInstrument);
    result->setProperty("notes", notes);
    return juce::var(result.release());
}

void InsertManager::previewMidiNote(const juce::String& trackId, int note, int velocity, int durationMs)
{
    auto* track = engineManager.findTrackById(trackId);
    if (track == nullptr)
        return;
    const int number = note & 0x7f;
    const auto level = (juce::uint8) juce::jlimit(1, 127, velocity);
    juce::StringArray played;
    for (auto* plugin : track->getAllPlugins())
        if (auto* builtIn = dynamic_cast<tarnvelle::TarnvellePlugin*>(plugin); builtIn != nullptr && builtIn->takesMidiInput())
        {
            builtIn->queueMidiMessage(juce::MidiMessage::noteOn(1, number, level));
            played.add(ensureInsertAppId(*plugin));
        }
    if (played.isEmpty())
        return;
    juce::WeakReference<InsertManager> weak(this);
    juce::Timer::callAfterDelay(juce::jmax(1, durationMs), [weak, played, number] {
        if (weak == nullptr)
            return;
        for (const auto& id : played)
            if (auto* builtIn = dynamic_cast<tarnvelle::TarnvellePlugin*>(weak->findPluginById(id)))
                builtIn->queueMidiMessage(juce::MidiMessage::noteOff(1, number, (juce::uint8) 0));
    });
}
