/*
 * Decides which scanned descriptions stay in the known-plug-in list and how they are named for the
 * user. The two prune functions remove entries judged by path or name, while
 * distinguishSharedVst2Names rewrites entries that readers could not tell apart. Each of them
 * walks a copy of the list taken with getTypes, so removing from the list does not disturb the
 * loop. The functions take no lock; the caller must hold whatever guards the list. The others are
 * pure helpers that turn an identifier or description into a key, a name or a row.
 */
#include "plugins/scan/KnownListRules.h"

#include "plugins/inserts/PluginCatalog.h"

#include <map>
#include <set>

namespace tarnvelle::pluginscan
{
namespace
{
const char* const fxDesignerName = "Tarnvelle FX Designer";

// The framework's integer reading: white space, a sign and the digits after.
int leadingInt(const juce::String& s) { return s.getIntValue(); }
} // namespace

// Reads name and version from the file name: "/x/WaveShell1-VST3 14.12.vst3" gives the name
// "WaveShell1-VST3", major 14 and minor 12. Whatever does not fit returns the default, whose major
// of -1 makes isValid false.
WaveShellVersion parseWaveShellVersion(const juce::String& id)
{
    const auto p = id.replaceCharacter('\\', '/');
    const bool absolute = (p.length() > 2 && juce::CharacterFunctions::isLetter(p[0]) && p[1] == ':' && p[2] == '/')
                       || p.startsWithChar('/');
    if (! absolute)
        return {};

    const auto f = p.fromLastOccurrenceOf("/", false, false);
    if (! f.endsWithIgnoreCase(".vst3"))
        return {};
    // Five characters are ".vst3". The version is what follows the last space, so a stem without a
    // space has none.
    const auto stem = f.dropLastCharacters(5);
    const auto lastSpace = stem.lastIndexOfChar(' ');
    if (! stem.startsWithIgnoreCase("WaveShell") || lastSpace <= 0)
        return {};

    const auto name = stem.substring(0, lastSpace).trim();
    const auto versionText = stem.substring(lastSpace + 1).trim();
    if (versionText.isEmpty())
        return {};

    juce::StringArray parts;
    parts.addTokens(versionText, ".", "");
    if (parts.isEmpty())
        return {};

    WaveShellVersion v;
    v.name = name;
    v.major = leadingInt(parts[0]);
    // A version without a dot, such as "14", counts as 14.0.
    v.minor = parts.size() > 1 ? leadingInt(parts[1]) : 0;
    if (v.major < 0)
        return {};
    return v;
}

juce::String waveShellKey(const WaveShellVersion& v)
{
    return v.name.toLowerCase() + "#" + juce::String(v.major);
}

bool isNewerWaveShell(const WaveShellVersion& a, const WaveShellVersion& b)
{
    // Compared as numbers, not as text, so 14.12 is newer than 14.9.
    return a.major != b.major ? a.major > b.major : a.minor > b.minor;
}

void pruneOlderWaveShellTypes(juce::KnownPluginList& list)
{
    struct Kept
    {
        WaveShellVersion version;
        juce::String file;
    };
    const auto types = list.getTypes();
    std::map<juce::String, Kept> kept;
    for (const auto& d : types)
    {
        const auto v = parseWaveShellVersion(d.fileOrIdentifier);
        if (! v.isValid())
            continue;
        // try_emplace leaves an existing entry alone and the comparison is strict, so of two files
        // with equal versions the first in the list wins.
        auto [it, inserted] = kept.try_emplace(waveShellKey(v), Kept { v, d.fileOrIdentifier });
        if (! inserted && isNewerWaveShell(v, it->second.version))
            it->second = { v, d.fileOrIdentifier };
    }
    for (const auto& d : types)
    {
        const auto v = parseWaveShellVersion(d.fileOrIdentifier);
        // Compares files rather than descriptions: a shell file holds many plug-ins, and those of
        // the kept file must all stay. The lookup finds an entry because the first loop went
        // through the same types.
        if (v.isValid() && kept[waveShellKey(v)].file != d.fileOrIdentifier)
            list.removeType(d);
    }
}

bool isStandaloneTarnvelleFxDesigner(const juce::PluginDescription& d)
{
    if (d.pluginFormatName != "VST3")
        return false;
    if (d.name.trim().equalsIgnoreCase(fxDesignerName))
        return true;
    // Only a path naming the designer (or starting at the home folder, whose
    // name it cannot see) can end in it; the catalog asks this of every copy.
    if (! d.fileOrIdentifier.startsWithChar('~') && ! d.fileOrIdentifier.containsIgnoreCase(fxDesignerName))
        return false;
    // The absolute-path test comes first because juce::File expects an absolute path. This branch
    // catches a bundle whose file carries the designer's name while its description has another
    // one.
    return juce::File::isAbsolutePath(d.fileOrIdentifier)
        && juce::File(d.fileOrIdentifier).getFileNameWithoutExtension().equalsIgnoreCase(fxDesignerName);
}

void pruneStandaloneTarnvelleFxDesigner(juce::KnownPluginList& list)
{
    for (const auto& d : list.getTypes())
        if (isStandaloneTarnvelleFxDesigner(d))
            list.removeType(d);
}

juce::String readablePluginName(const juce::String& name, const juce::String& id)
{
    const auto s = name.trim().isNotEmpty() ? name.trim() : id;
    // An "AudioUnit:" identifier may contain slashes without being a path, so it is returned
    // whole.
    if (s.startsWithIgnoreCase("AudioUnit:") || ! (s.containsChar('/') || s.containsChar('\\')))
        return s;

    auto p = s.replaceCharacter('\\', '/');
    // A bundle folder written with a closing slash would otherwise leave an empty last part.
    while (p.endsWithChar('/'))
        p = p.dropLastCharacters(1);
    auto last = p.fromLastOccurrenceOf("/", false, false);
    if (last.containsChar('.'))
        last = last.upToLastOccurrenceOf(".", false, false);
    // Falls back to the whole text when nothing is left, as for "/x/.so", whose part before the
    // dot is empty.
    return last.isNotEmpty() ? last : s;
}

juce::String descriptionKey(const juce::PluginDescription& d)
{
    return juce::String(d.deprecatedUid) + "|" + juce::String(d.uniqueId) + "|" + d.fileOrIdentifier;
}

juce::var scannedPluginRow(const juce::PluginDescription& d)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("pluginId", d.createIdentifierString());
    o->setProperty("filePath", d.fileOrIdentifier);
    o->setProperty("name", tarnvelle::catalog::displayNameOf(d));
    o->setProperty("manufacturer", d.manufacturerName);
    o->setProperty("format", d.pluginFormatName);
    o->setProperty("category", tarnvelle::catalog::categoryWords(d.category));
    o->setProperty("isInstrument", d.isInstrument);
    o->setProperty("numInputChannels", d.numInputChannels);
    o->setProperty("numOutputChannels", d.numOutputChannels);
    o->setProperty("uniqueId", d.uniqueId);
    // The detour through uint32 stops a negative id from being sign-extended: -1 becomes
    // "ffffffff", not sixteen digits. An id of 0 gives empty text.
    o->setProperty("pluginUniqueId", d.uniqueId == 0 ? juce::String() : juce::String::toHexString((juce::int64) (juce::uint32) d.uniqueId));
    o->setProperty("isExternal", true);
    return juce::var(o);
}
namespace
{
juce::String channelLayout(const juce::PluginDescription& d)
{
    const int ins = d.numInputChannels, outs = d.numOutputChannels;
    // 1 in and 1 out is "mono", 2 and 2 "stereo", 1 and 2 "mono to stereo"; a synth with 0 and 2
    // reads "0 in, 2 out".
    if (ins == outs && (ins == 1 || ins == 2))
        return ins == 1 ? "mono" : "stereo";
    if (ins == 1 && outs == 2)
        return "mono to stereo";
    return juce::String(ins) + " in, " + juce::String(outs) + " out";
}
} // namespace

int distinguishSharedVst2Names(juce::KnownPluginList& list)
{
    std::map<juce::String, juce::Array<juce::PluginDescription>> byName;
    for (const auto& d : list.getTypes())
        if (d.pluginFormatName == "VST" && d.descriptiveName.trim().isNotEmpty())
            byName[d.descriptiveName.trim()].add(d);

    int renamed = 0;
    for (auto& [name, group] : byName)
    {
        std::set<juce::String> files, layouts;
        for (const auto& d : group)
        {
            files.insert(d.fileOrIdentifier);
            layouts.insert(channelLayout(d));
        }
        // Several descriptions from one single file are left as they are; only a name shared
        // between files is ambiguous.
        if (files.size() < 2)
            continue;
        // Layouts help only if no two members share one. Mono, stereo and stereo make 2 layouts
        // for 3 members, so all three get their file's name instead.
        const bool byLayout = layouts.size() == (size_t) group.size();
        for (auto d : group)
        {
            // The old entry goes before the copy is renamed and added again, so the list does not
            // hold both.
            list.removeType(d);
            d.descriptiveName = name + " (" + (byLayout ? channelLayout(d) : readablePluginName({}, d.fileOrIdentifier)) + ")";
            list.addType(d);
            ++renamed;
        }
    }
    return renamed;
}
} // namespace tarnvelle::pluginscan
