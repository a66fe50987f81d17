/*
 * Builds the plug-in list as an array of property rows: the built-in types from a fixed table,
 * then the scanned copies that the catalog's choice picks. build takes the scanner's current list
 * and gets from derivedFor what can be computed from that list, the search folders and the home
 * folder. The exclusion and replacement callbacks run afresh in every build. Per-copy data sits in
 * parallel vectors, so an index into the scanned list also finds that copy's identifier, designer
 * flag and row fields. cacheLock guards the cached pointer; the data behind it is const once
 * shared.
 */
#include "plugins/inserts/AvailablePluginList.h"

#include "plugins/inserts/ParameterSchema.h"
#include "plugins/inserts/PluginCatalog.h"
#include "plugins/scan/KnownListRules.h"
#include "plugins/scan/PluginScanner.h"
#include "plugins/scan/SearchFolders.h"

#include <set>

namespace
{
// Names made once: a literal would be looked up in the string pool for every
// property of every row.
const juce::Identifier typeKey("type"), pluginIdKey("pluginId"), nameKey("name"), manufacturerKey("manufacturer"),
    categoryKey("category"), formatKey("format"), isExternalKey("isExternal"), isBuiltInKey("isBuiltIn"),
    isInstrumentKey("isInstrument"), uniqueIdKey("uniqueId"), pluginUniqueIdKey("pluginUniqueId"), filePathKey("filePath");

// Makes new row objects on each call. They carry six properties and leave out those that describe
// a scanned copy, such as format and filePath, so a reader of the rows must cope with their
// absence.
juce::Array<juce::var> builtInRows()
{
    struct BuiltIn
    {
        const char *type, *name, *category;
        bool instrument;
    };
    // Table order is row order. The instrument types repeat the xmlTypeName strings in
    // StandInPlugins.h, so a change to one has to be made in both places.
    static const BuiltIn builtIns[] = {
        { "EQ", "EQ", "EQ", false },
        { "COMPRESSOR", "Compressor", "Dynamics", false },
        { "LIMITER", "Limiter", "Dynamics", false },
        { "REVERB", "Reverb", "Reverb", false },
        { "DELAY", "Delay", "Delay", false },
        { "GATE", "Noise Gate", "Dynamics", false },
        { "CHORUS", "Chorus", "Modulation", false },
        { "PHASER", "Phaser", "Modulation", false },
        { "FLANGER", "Flanger", "Modulation", false },
        { "OVERDRIVE", "Overdrive", "Distortion", false },
        { "TREMOLO", "Tremolo", "Modulation", false },
        { "VIBRATO", "Vibrato", "Modulation", false },
        { "AUTO_PAN", "Auto Pan", "Modulation", false },
        { "BITCRUSHER", "Bitcrusher", "Distortion", false },
        { "UTILITY", "Utility", "Utility", false },
        { "TAPE_SATURATION", "Tape Saturation", "Distortion", false },
        { "AUTO_FILTER", "Auto Filter", "Filter", false },
        { "DE_ESSER", "De-Esser", "Dynamics", false },
        { "STEREO_IMAGER", "Stereo Imager", "Stereo", false },
        { "STEREO_SPREADER", "Stereo Spreader", "Stereo", false },
        { "EXPANDER", "Expander", "Dynamics", false },
        { "TARNVELLE_FX_DESIGNER", "FX Designer", "AI", false },
        { "SYNTH", "Synth", "Instrument", true },
        { "DRUM_MACHINE", "Drum Machine", "Instrument", true },
        { "INSTRUMENT_SAMPLER", "Instrument Sampler", "Instrument", true },
        { "DRUM_SAMPLER", "Drum Sampler", "Instrument", true },
        { "GUITAR_AMP", "Guitar Amp", "Amp", false },
        { "BASS_AMP", "Bass Amp", "Amp", false },
    };
    juce::Array<juce::var> rows;
    for (const auto& b : builtIns)
    {
        auto row = std::make_unique<juce::DynamicObject>();
        row->setProperty(typeKey, b.type);
        row->setProperty(nameKey, b.name);
        row->setProperty(categoryKey, b.category);
        row->setProperty(isBuiltInKey, true);
        row->setProperty(isExternalKey, false);
        row->setProperty(isInstrumentKey, b.instrument);
        // The var takes over the released object and keeps it alive by reference count.
        rows.add(juce::var(row.release()));
    }
    return rows;
}

// The fields of one scanned copy's row, texts already made fit for display.
struct ExternalFields
{
    // Stays false for a copy that cannot be listed. Its entry is still stored, so the indices of
    // later copies keep matching the scanned list.
    bool offered = false;
    juce::String id, name, manufacturer, category, format, hexUniqueId, filePath;
    bool isInstrument = false;
    int uniqueId = 0;
};

// Falls back to the identifier for an empty name, to "Uncategorized" for a category and to
// "Unknown" for a format. An empty manufacturer is left empty. The texts are tested after
// sanitizing, so one that sanitizing empties gets its fallback too.
ExternalFields externalFields(const juce::PluginDescription& d, const juce::String& id)
{
    ExternalFields f;
    // Without an identifier or a file there is nothing to put in the row's type or filePath, so
    // the copy is returned as not offered.
    if (id.isEmpty() || d.fileOrIdentifier.trim().isEmpty())
        return f;
    f.offered = true;
    f.id = id;
    f.name = tarnvelle::sanitizeForUi(tarnvelle::catalog::displayNameOf(d), 200);
    if (f.name.isEmpty())
        f.name = id;
    f.manufacturer = tarnvelle::sanitizeForUi(d.manufacturerName, 120);
    f.category = tarnvelle::sanitizeForUi(tarnvelle::catalog::categoryWords(d.category), 120);
    if (f.category.isEmpty())
        f.category = "Uncategorized";
    f.format = tarnvelle::sanitizeForUi(d.pluginFormatName, 32);
    if (f.format.isEmpty())
        f.format = "Unknown";
    f.hexUniqueId = tarnvelle::catalog::hexUniqueId(d);
    f.filePath = d.fileOrIdentifier;
    f.isInstrument = d.isInstrument;
    f.uniqueId = d.uniqueId;
    return f;
}

// A row is a copy of one made with every property in place, so its
// properties are stored once at their final size and only overwritten.
juce::var externalRow(const ExternalFields& f)
{
    // Holds all twelve keys. isExternal and isBuiltIn get their final values here because they are
    // the same for every scanned copy; the others are placeholders.
    static const juce::DynamicObject::Ptr shape = [] {
        juce::DynamicObject::Ptr o = new juce::DynamicObject();
        for (const auto* key : { &typeKey, &pluginIdKey, &nameKey, &manufacturerKey, &categoryKey, &formatKey, &isExternalKey,
                                 &isBuiltInKey, &isInstrumentKey, &uniqueIdKey, &pluginUniqueIdKey, &filePathKey })
            o->setProperty(*key, {});
        o->setProperty(isExternalKey, true);
        o->setProperty(isBuiltInKey, false);
        return o;
    }();
    auto* row = new juce::DynamicObject(*shape);
    // getVarPointer returns null for a name the object lacks, so a key written below must also be
    // in the shape's key list, or the assignment dereferences null.
    auto& properties = row->getProperties();
    *properties.getVarPointer(typeKey) = f.id;
    *properties.getVarPointer(pluginIdKey) = f.id;
    *properties.getVarPointer(nameKey) = f.name;
    *properties.getVarPointer(manufacturerKey) = f.manufacturer;
    *properties.getVarPointer(categoryKey) = f.category;
    *properties.getVarPointer(formatKey) = f.format;
    *properties.getVarPointer(isInstrumentKey) = f.isInstrument;
    *properties.getVarPointer(uniqueIdKey) = f.uniqueId;
    *properties.getVarPointer(pluginUniqueIdKey) = f.hexUniqueId;
    *properties.getVarPointer(filePathKey) = f.filePath;
    return juce::var(row);
}
} // namespace

// Derived from one published list, one set of standard folders and one home
// folder; never changed after it is made, so a listing can use it outside the
// lock.
struct AvailablePluginList::Derived
{
    // Holding the list keeps its address in use, so comparing pointers in derivedFor cannot
    // mistake a later list for this one.
    std::shared_ptr<const tarnvelle::catalog::Descriptions> snapshot;
    juce::StringArray folders;
    juce::String home;
    tarnvelle::catalog::PreparedCopies prepared;
    // This vector and the two below have one entry per copy, in the order of the snapshot.
    std::vector<juce::String> identifiers;
    std::vector<char> standaloneDesigner;
    // Row fields for every copy, made once: they are most of a listing.
    std::vector<ExternalFields> fields;
};

// Returns the cached result when all its inputs match, and otherwise derives a new one and stores
// it. The caller's shared pointer keeps its result alive even if another call replaces the cache
// meanwhile.
std::shared_ptr<const AvailablePluginList::Derived>
    AvailablePluginList::derivedFor(std::shared_ptr<const tarnvelle::catalog::Descriptions> snapshot,
                                    const juce::StringArray& folders, const juce::String& home)
{
    {
        const std::lock_guard<std::mutex> hold(cacheLock);
        // The list is compared by address, not content, which costs nothing for a long list. The
        // home folder is compared separately because folder strings with "~" stay equal when it
        // changes.
        if (cached != nullptr && cached->snapshot == snapshot && cached->folders == folders && cached->home == home)
            return cached;
    }

    // Deriving runs outside the lock so that other callers are not held up. Two threads that both
    // miss may each derive; the later one to finish stays cached, and each returns its own result.
    auto derived = std::make_shared<Derived>();
    derived->snapshot = snapshot;
    derived->folders = folders;
    derived->home = home;
    const auto& copies = *snapshot;
    const auto n = (size_t) copies.size();
    derived->prepared = tarnvelle::catalog::prepareCopies(copies, tarnvelle::catalog::inFolders(folders));
    derived->identifiers.reserve(n);
    derived->standaloneDesigner.reserve(n);
    derived->fields.reserve(n);
    for (const auto& d : copies)
    {
        derived->identifiers.push_back(tarnvelle::catalog::identifierString(d));
        derived->standaloneDesigner.push_back(tarnvelle::pluginscan::isStandaloneTarnvelleFxDesigner(d) ? 1 : 0);
        derived->fields.push_back(externalFields(d, derived->identifiers.back()));
    }

    // Published only when complete; from here on other threads may read it without the lock.
    const std::lock_guard<std::mutex> hold(cacheLock);
    cached = derived;
    return derived;
}

// Failures, blocklists and declared replacements are read on every call and kept out of the cache,
// so a change in them shows in the next listing without deriving again.
juce::var AvailablePluginList::build(const juce::StringArray& failedThisSession)
{
    auto rows = builtInRows();

    auto snapshot = scanner.getSharedPluginTypesSnapshot();
    // An empty list made here has a new address, so it misses the cache and is derived again,
    // which is little work for zero copies.
    if (snapshot == nullptr)
        snapshot = std::make_shared<const tarnvelle::catalog::Descriptions>();
    // "~" in a folder stands for the home folder of the moment.
    const auto derived = derivedFor(snapshot, PluginScanner::standardSearchFolders(),
                                    juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName());
    const auto& copies = *derived->snapshot;

    // A set, since the exclusion test may look up an identifier for every scanned copy.
    const std::set<juce::String> failed(failedThisSession.begin(), failedThisSession.end());
    const auto replacements = scanner.getDeclaredReplacements();
    // The choice judges each copy once, handing over the copy key it keeps.
    auto exclude = [&](const juce::PluginDescription& d, const juce::String& copyKey) {
        // Gets the index from the address, so d must be a reference to an element of copies
        // itself. A description copied elsewhere would give a meaningless index into the parallel
        // vectors.
        const auto index = (size_t) (&d - copies.begin());
        // The flag test comes first and the string lookup is skipped when nothing has failed, so
        // the scanner is asked only about copies that pass both.
        return derived->standaloneDesigner[index] != 0
               || (! failed.empty() && failed.count(derived->identifiers[index]) > 0)
               || scanner.isInstantiationBlocked(d, copyKey);
    };
    // Gives the replacements declared for a copy's file, or nullopt when there are none. A missing
    // map, a missing entry and an empty entry all count as none.
    auto lookup = [&replacements](const juce::PluginDescription& d) -> std::optional<juce::StringArray> {
        if (replacements == nullptr)
            return std::nullopt;
        auto it = replacements->find(d.fileOrIdentifier);
        if (it == replacements->end())
        {
            // The map may be keyed by the bundle rather than the binary inside it, so a path that
            // is not found is tried again as its bundle root.
            const auto bundle = tarnvelle::pluginscan::vst3BundleRootForBinary(d.fileOrIdentifier);
            if (bundle.isNotEmpty())
                it = replacements->find(bundle);
        }
        if (it == replacements->end() || it->second.isEmpty())
            return std::nullopt;
        return it->second;
    };
    // Returns indices into copies, not rows, so the prepared fields can be picked up directly
    // below.
    const auto chosen = tarnvelle::catalog::chooseExternalCatalogIndices(copies, derived->prepared,
                                                                         tarnvelle::catalog::defaultFormatOrder(), exclude, lookup);

    // Each reply gets rows of its own: a caller may change what it is given.
    rows.ensureStorageAllocated(rows.size() + (int) chosen.size());
    // A chosen copy without an identifier or file is dropped here, so there can be fewer rows than
    // chosen indices.
    for (const auto index : chosen)
        if (const auto& fields = derived->fields[(size_t) index]; fields.offered)
            rows.add(externalRow(fields));
    return rows;
}
