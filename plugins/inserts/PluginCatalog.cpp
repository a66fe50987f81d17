/*
 * Decides which scanned copies of a plug-in belong together, which one stands for its product in
 * the catalog, and which ones to try when loading. Product keys built from maker, name and kind
 * tie copies together across formats; adding the format gives the copy key. prepareCopies()
 * derives these keys and a preferred order once, and chooseExternalCatalogIndices() then picks
 * from them by index, so both must be given the same list. orderLoadCandidates() ranks the copies
 * of one product for loading, and findDescription() resolves a stored id through ever looser
 * matches.
 */
#include "plugins/inserts/PluginCatalog.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarnvelle::catalog
{
namespace
{
// The same character that productKeyBytes() writes as a byte, so keys built as String and as bytes
// agree.
const juce::String unitSeparator = juce::String::charToString((juce::juce_wchar) 0x1f);

// Appended to class ids before they are compared, so that an instrument never hides an effect with
// the same id.
juce::String kindMarker(const juce::PluginDescription& d)
{
    return d.isInstrument ? "#i" : "#e";
}

// The older id steps in only when uniqueId is 0. The unsigned cast keeps negative ids to 32 bits
// when they are widened or shifted later.
juce::uint32 effectiveUniqueId(const juce::PluginDescription& d)
{
    return d.uniqueId != 0 ? (juce::uint32) d.uniqueId : (juce::uint32) d.deprecatedUid;
}

bool pathStartsWithRootMarker(const juce::String& text)
{
    return text.startsWithChar('/') || text.startsWithChar('~');
}

// Code-point order with a proper prefix first.
bool codePointLess(const juce::String& a, const juce::String& b)
{
    auto pa = a.getCharPointer(), pb = b.getCharPointer();
    for (;;)
    {
        // At the end of a text the character read is 0, so "ab" sorts before "abc". Both branches
        // below return at a terminator, so neither pointer reads beyond it.
        const auto ca = pa.getAndAdvance(), cb = pb.getAndAdvance();
        if (ca != cb)
            return ca < cb;
        if (ca == 0)
            return false;
    }
}
} // namespace

const juce::StringArray& defaultFormatOrder()
{
    // A format absent from the order passed in is not lost: the catalog choice and the load order
    // both take such copies last.
    static const juce::StringArray order { "VST3", "VST", "LADSPA" };
    return order;
}

namespace
{
// Appends the canonical form of a product key part to out: trimmed,
// lower-cased, without a format suffix (and the blanks before it), then only
// a-z and 0-9. One pass over a stack copy of the text, as the catalog derives
// this for every scanned copy of every new list.
void appendCanonicalPart(std::string& out, const juce::String& text, bool removeFormatSuffix)
{
    // Each suffix begins with a blank, so "Beau" keeps its "au" and a plug-in named just "VST3"
    // keeps its name.
    static constexpr const char* suffixes[] = { " (audio unit)", " audio unit", " (audiounit)", " audiounit", " (vst3)",
                                                " vst3",          " (vst)",      " vst",          " (au)",        " au" };
    constexpr int capacity = 512;
    juce::juce_wchar stack[capacity];
    std::vector<juce::juce_wchar> heap;
    auto* chars = stack;
    // Texts longer than the stack buffer go to the heap. No terminator is stored; begin and end
    // alone mark the text.
    if (const auto length = text.length(); length > capacity)
    {
        heap.resize((size_t) length);
        chars = heap.data();
    }
    int end = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        chars[end++] = p.getAndAdvance();
    int begin = 0;
    while (begin < end && juce::CharacterFunctions::isWhitespace(chars[begin]))
        ++begin;
    while (end > begin && juce::CharacterFunctions::isWhitespace(chars[end - 1]))
        --end;
    // Must come before the suffix comparison, since the suffixes are written in lower case.
    for (int i = begin; i < end; ++i)
        chars[i] = juce::CharacterFunctions::toLowerCase(chars[i]);

    if (removeFormatSuffix)
        for (const auto* suffix : suffixes)
        {
            const int length = (int) std::char_traits<char>::length(suffix);
            // The length test comes first, as the comparison would otherwise start before the
            // text.
            if (end - begin < length || ! std::equal(suffix, suffix + length, chars + end - length))
                continue;
            end -= length;
            while (end > begin && juce::CharacterFunctions::isWhitespace(chars[end - 1]))
                --end;
            // One suffix at most is removed: "Gain VST VST3" becomes "gain vst" and then
            // "gainvst".
            break;
        }

    // Letters outside a-z are dropped, not converted: "Über 2" gives "ber2".
    for (int i = begin; i < end; ++i)
        if ((chars[i] >= 'a' && chars[i] <= 'z') || (chars[i] >= '0' && chars[i] <= '9'))
            out.push_back((char) chars[i]);
}

// The product key as bytes (all ASCII).
std::string productKeyBytes(const juce::PluginDescription& d)
{
    // A maker "A-B" with an effect "Big Gain (VST3)" gives "ab", "biggain" and "effect" around two
    // separators. The first two parts hold only a-z and 0-9, so a separator cannot occur inside
    // them. Format suffixes are removed from the name alone.
    std::string key;
    key.reserve(64);
    appendCanonicalPart(key, d.manufacturerName, false);
    key.push_back('\x1f');
    appendCanonicalPart(key, d.name, true);
    key.push_back('\x1f');
    key += d.isInstrument ? "instrument" : "effect";
    return key;
}
} // namespace

juce::String canonicalPluginProductPart(const juce::String& text, bool removeFormatSuffix)
{
    std::string kept;
    appendCanonicalPart(kept, text, removeFormatSuffix);
    return juce::String(kept.data(), kept.size());
}

juce::String pluginProductKey(const juce::PluginDescription& d)
{
    const auto key = productKeyBytes(d);
    return juce::String(key.data(), key.size());
}

juce::String pluginCopyKey(const juce::PluginDescription& d)
{
    // prepareCopies() builds the same key from bytes; the two must stay alike, or keys from one
    // would not match keys from the other.
    return d.pluginFormatName + unitSeparator + pluginProductKey(d);
}

std::vector<int> parsedPluginVersion(const juce::String& text)
{
    // The pieces between dots, each read as the digits after its leading
    // blanks; the first piece without such digits ends the version. Runs of
    // more than 10 digits, or beyond the 32-bit range, saturate.
    std::vector<int> result;
    // "2.10.3b" gives 2, 10, 3; "1.x.4" gives just 1; "v2" gives an empty list, which
    // compareVersions() treats as unreadable.
    for (auto p = text.getCharPointer();;)
    {
        while (! p.isEmpty() && *p != '.' && juce::CharacterFunctions::isWhitespace(*p))
            ++p;
        int digits = 0;
        juce::int64 value = 0;
        // Digits past the eleventh are counted but not added, so value cannot overflow its 64
        // bits.
        for (; *p >= '0' && *p <= '9'; ++p, ++digits)
            if (digits < 11)
                value = value * 10 + (*p - '0');
        if (digits == 0)
            break;
        const auto most = (juce::int64) std::numeric_limits<int>::max();
        // 3000000000 has ten digits but exceeds the int range, so it becomes 2147483647.
        result.push_back((int) (digits > 10 ? most : juce::jmin(value, most)));
        while (! p.isEmpty() && *p != '.')
            ++p;
        if (p.isEmpty())
            break;
        ++p;
    }
    return result;
}

int compareVersions(const std::vector<int>& a, const std::vector<int>& b)
{
    // An unreadable version counts as equal to any other, which leaves the decision to the
    // caller's next criterion.
    if (a.empty() || b.empty())
        return 0;
    const auto n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
    {
        // Missing pieces count as 0, so 1.2 equals 1.2.0, and pieces compare as numbers, so 1.10
        // is newer than 1.9.
        const int x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

juce::String identifierString(const juce::PluginDescription& d)
{
    // Format, name, the path's hash and the id, joined by '-', the numbers
    // as lower-case hex of their 32 bits without leading zeros.
    const auto appendHex = [](std::string& out, juce::uint32 v) {
        // Eight digits hold 32 bits. They are produced lowest first and written out in reverse:
        // 0x2f is stored as 'f', '2' and comes out as "2f". The do-while makes zero yield "0" and
        // not an empty text.
        char digits[8];
        int n = 0;
        do
        {
            digits[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v != 0);
        while (n > 0)
            out.push_back(digits[--n]);
    };
    const auto idToUse = d.uniqueId != 0 ? d.uniqueId : d.deprecatedUid;
    std::string text;
    text.reserve(d.pluginFormatName.getNumBytesAsUTF8() + d.name.getNumBytesAsUTF8() + 20);
    text += d.pluginFormatName.toRawUTF8();
    text.push_back('-');
    text += d.name.toRawUTF8();
    text.push_back('-');
    appendHex(text, (juce::uint32) d.fileOrIdentifier.hashCode());
    text.push_back('-');
    appendHex(text, (juce::uint32) idToUse);
    return juce::String::fromUTF8(text.data(), (int) text.size());
}

juce::String hexUniqueId(const juce::PluginDescription& d)
{
    const auto id = effectiveUniqueId(d);
    // Empty for an id of 0, so a plug-in without an id cannot match a unique id hint in
    // findDescription().
    return id == 0 ? juce::String() : juce::String::toHexString((juce::int64) id).toLowerCase();
}

juce::String vstClassId(const juce::PluginDescription& d, const juce::String& nameText)
{
    // The layout is "VST", the id with its highest byte first, then up to nine bytes of the
    // lower-cased name, with zeros filling the rest. Id 0x41424344 and name "Gain" give
    // 565354414243446761696E0000000000.
    juce::uint8 bytes[16] = {};
    bytes[0] = 'V';
    bytes[1] = 'S';
    bytes[2] = 'T';
    const auto id = effectiveUniqueId(d);
    bytes[3] = (juce::uint8) (id >> 24);
    bytes[4] = (juce::uint8) (id >> 16);
    bytes[5] = (juce::uint8) (id >> 8);
    bytes[6] = (juce::uint8) id;
    const auto* utf8 = nameText.toRawUTF8();
    for (int i = 0; i < 9 && utf8[i] != 0; ++i)
    {
        auto c = (juce::uint8) utf8[i];
        bytes[7 + i] = c >= 'A' && c <= 'Z' ? (juce::uint8) (c - 'A' + 'a') : c;
    }
    return juce::String::toHexString(bytes, 16, 0).toUpperCase();
}

namespace
{
// A path juce::File keeps as it is: absolute, without empty, "." or ".."
// segments, a trailing slash or a backslash. For such paths "strictly below
// a folder" is a plain prefix test, and the catalog asks it of every copy.
bool isPlainAbsolutePath(const juce::String& path)
{
    if (! path.startsWithChar('/') || path.length() < 2 || path.endsWithChar('/') || path.containsChar('\\'))
        return false;
    int segmentLength = 0, dots = 0;
    for (auto p = path.getCharPointer() + 1;; )
    {
        const auto c = p.getAndAdvance();
        if (c == '/' || c == 0)
        {
            // An empty segment comes from "//". Segments made only of dots are refused up to a
            // length of two, so "..." and ".vst3" still count as plain names.
            if (segmentLength == 0 || (dots == segmentLength && dots <= 2))
                return false;
            if (c == 0)
                return true;
            segmentLength = dots = 0;
            continue;
        }
        ++segmentLength;
        dots += c == '.' ? 1 : 0;
    }
}
} // namespace

Preference inFolders(const juce::StringArray& folders)
{
    // The folders are resolved once, here, and held by a shared pointer, so copies of the returned
    // function use the same list. Entries that start with neither '/' nor '~' are dropped, and if
    // none remain the function answers false for every plug-in.
    auto kept = std::make_shared<std::vector<juce::File>>();
    for (const auto& folder : folders)
        if (pathStartsWithRootMarker(folder))
            kept->push_back(juce::File(folder.startsWithChar('~') ? juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                                                                        .getFullPathName() + folder.substring(1)
                                                                  : folder));
    return [kept](const juce::PluginDescription& d) {
        const auto& path = d.fileOrIdentifier;
        if (kept->empty() || ! pathStartsWithRootMarker(path))
            return false;
        if (isPlainAbsolutePath(path))
        {
            for (const auto& folder : *kept)
            {
                const auto& parent = folder.getFullPathName();
                // The slash right after the folder's name is what separates folders with a common
                // beginning: "/lib/vst" contains "/lib/vst/a.so" but not "/lib/vst3/a.so". The
                // root needs its own case, because its name already ends in that slash.
                if (parent == "/" || (path.length() > parent.length() + 1 && path[parent.length()] == '/' && path.startsWith(parent)))
                    return true;
            }
            return false;
        }
        // Paths with "~", dot segments or doubled slashes go through juce::File, which costs more
        // than the prefix test.
        const juce::File file(path.startsWithChar('~')
                                  ? juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName() + path.substring(1)
                                  : path);
        for (const auto& folder : *kept)
            if (file.isAChildOf(folder))
                return true;
        return false;
    };
}

// Computes keys, versions and preferences once per copy, so the sort compares ready values. The
// result refers to copies by index and therefore holds only while that list is unchanged.
PreparedCopies prepareCopies(const Descriptions& copies, const Preference& preference)
{
    const int n = copies.size();
    PreparedCopies result;
    result.productKeys.reserve((size_t) n);
    result.copyKeys.reserve((size_t) n);
    result.product.resize((size_t) n);
    std::vector<int> group((size_t) n);
    std::vector<std::vector<int>> versions((size_t) n);
    std::vector<char> preferred((size_t) n, 0);
    std::unordered_map<std::string, int> firstOfKey, productNumbers;
    firstOfKey.reserve((size_t) n);
    productNumbers.reserve((size_t) n);
    for (int i = 0; i < n; ++i)
    {
        const auto& d = copies.getReference(i);
        auto product = productKeyBytes(d);
        // The copy key: format, U+001F, product key.
        auto copy = d.pluginFormatName.toStdString();
        copy.push_back('\x1f');
        copy += product;
        result.productKeys.push_back(juce::String(product.data(), product.size()));
        result.copyKeys.push_back(juce::String::fromUTF8(copy.data(), (int) copy.size()));
        // The group is the index of the first copy with the same copy key. For products A, B, A in
        // VST3 and A in VST, the groups are 0, 1, 0, 3. The key is moved away here, so copyKeys
        // has to be filled first.
        group[(size_t) i] = firstOfKey.emplace(std::move(copy), i).first->second;
        // Products get consecutive numbers in order of first appearance, whatever their format:
        // the same four copies get 0, 1, 0, 0, and numProducts is 2.
        result.product[(size_t) i] = productNumbers.emplace(std::move(product), (int) productNumbers.size()).first->second;
        versions[(size_t) i] = parsedPluginVersion(d.version);
        preferred[(size_t) i] = preference != nullptr && preference(d) ? 1 : 0;
    }
    result.numProducts = (int) productNumbers.size();
    std::vector<int> order((size_t) n);
    std::iota(order.begin(), order.end(), 0);
    // A merge sort stays in bounds even though unreadable versions make the
    // version order intransitive.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        // Groups stay in order of first appearance. Within one, the newest version comes first,
        // then copies the preference accepts, then the lower path; copies equal in all of these
        // keep their list order.
        if (group[(size_t) a] != group[(size_t) b])
            return group[(size_t) a] < group[(size_t) b];
        if (const int v = compareVersions(versions[(size_t) a], versions[(size_t) b]); v != 0)
            return v > 0;
        if (preferred[(size_t) a] != preferred[(size_t) b])
            return preferred[(size_t) a] > preferred[(size_t) b];
        return codePointLess(copies.getReference(a).fileOrIdentifier, copies.getReference(b).fileOrIdentifier);
    });
    result.order = std::move(order);
    return result;
}

namespace
{
Descriptions copiesAt(const Descriptions& copies, const std::vector<int>& indices)
{
    Descriptions result;
    result.ensureStorageAllocated((int) indices.size());
    for (auto index : indices)
        result.add(copies.getReference(index));
    return result;
}
} // namespace

Descriptions withCopiesInPreferredOrder(const Descriptions& copies, const Preference& preference)
{
    return copiesAt(copies, prepareCopies(copies, preference).order);
}

// Picks at most one copy per product and returns indices in the order chosen: listed formats
// first, in the order given, then the rest. A chosen VST3 copy can also hide VST copies under
// other names, through the old class ids it replaces.
std::vector<int> chooseExternalCatalogIndices(const Descriptions& copies, const PreparedCopies& prepared,
                                              const juce::StringArray& formatOrder, const KeyedExclusionTest& exclude,
                                              const OldClassIdLookup& oldClassIds)
{
    const auto n = (size_t) copies.size();
    jassert(prepared.order.size() == n && prepared.product.size() == n && prepared.copyKeys.size() == n);

    std::vector<char> productChosen((size_t) prepared.numProducts, 0);
    // The last pass visits copies the format passes have already seen; -1 marks those not yet
    // judged, so the exclusion test runs only once for each.
    std::vector<signed char> excludedCopy(n, -1); // judged once per copy
    std::vector<int> chosen;
    std::set<juce::String> covered;

    auto consider = [&](int index) {
        const auto& c = copies.getReference(index);
        auto& excluded = excludedCopy[(size_t) index];
        if (excluded < 0)
            excluded = exclude != nullptr && exclude(c, prepared.copyKeys[(size_t) index]) ? 1 : 0;
        // Leaving before the product is marked lets another copy of it, perhaps in another format,
        // take the place of an excluded one.
        if (excluded != 0)
            return;
        // covered fills up as VST3 copies are chosen, so this works only for VST copies considered
        // after them, as the default format order arranges. Both names are tried because the class
        // id contains the beginning of the name.
        if (c.pluginFormatName == "VST" && ! covered.empty())
            for (const auto* text : { &c.name, &c.descriptiveName })
                if (text->isNotEmpty() && covered.count(vstClassId(c, *text) + kindMarker(c)) > 0)
                    return;
        // Tests and marks in one step: the exchange returns the old flag, which is nonzero once
        // the product has a copy.
        if (std::exchange(productChosen[(size_t) prepared.product[(size_t) index]], 1) != 0)
            return;
        chosen.push_back(index);
        if (c.pluginFormatName == "VST3" && oldClassIds != nullptr)
            if (const auto ids = oldClassIds(c))
                for (const auto& id : *ids)
                    covered.insert(id + kindMarker(c));
    };

    for (const auto& format : formatOrder)
        for (auto index : prepared.order)
            if (copies.getReference(index).pluginFormatName == format)
                consider(index);
    // Takes the products that exist only in formats missing from formatOrder; those already chosen
    // are turned away by their flag.
    for (auto index : prepared.order)
        consider(index);
    return chosen;
}

// Lists the requested copy and other copies of its product, in the order to try them. With the
// default order, a requested LADSPA copy comes after the VST3 and VST copies but before other
// LADSPA ones, while a requested VST copy comes before everything.
Descriptions orderLoadCandidates(const juce::PluginDescription& requested, const Descriptions& copies,
                                 const juce::StringArray& formatOrder, const Preference& preference)
{
    const auto sorted = withCopiesInPreferredOrder(copies, preference);
    const auto key = pluginProductKey(requested);
    std::vector<juce::String> keys;
    keys.reserve((size_t) sorted.size());
    for (const auto& c : sorted)
        keys.push_back(pluginProductKey(c));

    Descriptions result;
    std::set<juce::String> added;
    auto append = [&](const juce::PluginDescription& d) {
        // The requested copy is offered several times below and may be in the list as well; the
        // set keeps only its first, best place.
        if (added.insert(d.createIdentifierString()).second)
            result.add(d);
    };

    if (requested.pluginFormatName == "VST")
        append(requested);
    for (const auto& format : formatOrder)
    {
        if (requested.pluginFormatName == format)
            append(requested);
        for (int i = 0; i < sorted.size(); ++i)
            if (sorted.getReference(i).pluginFormatName == format && keys[(size_t) i] == key)
                append(sorted.getReference(i));
    }
    // Has an effect only when the requested format is not in formatOrder, as the copy has been
    // added otherwise.
    append(requested);
    for (int i = 0; i < sorted.size(); ++i)
        if (keys[(size_t) i] == key)
            append(sorted.getReference(i));
    return result;
}

// Tries the strictest match first: the identifier string, the id as a file path, the path hint,
// the unique id hint, and last the id read as a decimal number. The first step that finds
// something decides.
std::optional<juce::PluginDescription> findDescription(const Descriptions& snapshot, const juce::String& pluginIdText,
                                                       const juce::var& hints, const Preference& standardFolders)
{
    const auto pluginId = pluginIdText.trim();
    if (pluginId.isEmpty())
        return std::nullopt;

    juce::String path, uniqueId;
    std::optional<bool> preferInstrument;
    if (hints.getDynamicObject() != nullptr)
    {
        auto textOf = [&hints](const char* key) {
            const auto& value = hints.getProperty(key, {});
            return value.isVoid() || value.isUndefined() ? juce::String() : value.toString().trim();
        };
        path = textOf("pluginPath");
        uniqueId = textOf("pluginUniqueId").toLowerCase();
        // Stays unset when the hint is missing, which differs from false: false asks for an
        // effect, unset asks for neither.
        if (hints.getDynamicObject()->hasProperty("preferInstrument"))
            preferInstrument = (bool) hints.getProperty("preferInstrument", false);
    }

    for (const auto& d : snapshot)
        if (d.matchesIdentifierString(pluginId))
            return d;

    // One file can hold several plug-ins. The unique id decides first, then the wanted kind; if
    // neither fits, the first one in the snapshot is returned, so a known file always gives a
    // result.
    auto pickAmongFile = [&](const juce::String& file) -> std::optional<juce::PluginDescription> {
        std::vector<const juce::PluginDescription*> same;
        for (const auto& d : snapshot)
            if (d.fileOrIdentifier == file)
                same.push_back(&d);
        if (same.empty())
            return std::nullopt;
        if (uniqueId.isNotEmpty())
            for (const auto* d : same)
                if (hexUniqueId(*d) == uniqueId)
                    return *d;
        if (preferInstrument.has_value())
            for (const auto* d : same)
                if (d->isInstrument == *preferInstrument)
                    return *d;
        return *same.front();
    };

    if (auto found = pickAmongFile(pluginId))
        return found;
    if (path.isNotEmpty() && path != pluginId)
        if (auto found = pickAmongFile(path))
            return found;

    if (uniqueId.isNotEmpty())
    {
        const juce::PluginDescription* best = nullptr;
        for (const auto& d : snapshot)
        {
            if (hexUniqueId(d) != uniqueId)
                continue;
            if (best == nullptr)
            {
                best = &d;
                continue;
            }
            const int v = compareVersions(parsedPluginVersion(d.version), parsedPluginVersion(best->version));
            const bool dStandard = standardFolders != nullptr && standardFolders(d);
            const bool bestStandard = standardFolders != nullptr && standardFolders(*best);
            // Among copies with the same id the newer version wins, then the one in a standard
            // folder, then the lower path. The last rule makes the choice independent of scan
            // order when versions and folders tie.
            if (v > 0 || (v == 0 && dStandard && ! bestStandard)
                || (v == 0 && dStandard == bestStandard && codePointLess(d.fileOrIdentifier, best->fileOrIdentifier)))
                best = &d;
        }
        if (best != nullptr)
            return *best;
    }

    const auto number = pluginId.getLargeIntValue();
    // Text that is not a number reads as 0, which must not match the plug-ins whose uniqueId is 0.
    if (number != 0)
        for (const auto& d : snapshot)
            if ((juce::int64) d.uniqueId == number)
                return d;
    return std::nullopt;
}
juce::String displayNameOf(const juce::PluginDescription& d)
{
    // For VST copies the descriptive name wins unless it is blank; other formats use name
    // directly.
    if (d.pluginFormatName == "VST")
        if (const auto own = d.descriptiveName.trim(); own.isNotEmpty())
            return own;
    return d.name;
}

juce::String categoryWords(const juce::String& category)
{
    // A single word other than "Fx" is returned untouched, even if it is one of the flags below.
    if (! category.containsChar('|') && category != "Fx")
        return category;
    // Processing-mode flags say nothing a person chooses a plug-in by.
    static const juce::StringArray flags { "NoOfflineProcess", "OnlyOfflineProcess", "OnlyRT", "OnlyARA" };
    juce::StringArray words;
    for (auto word : juce::StringArray::fromTokens(category, "|", ""))
    {
        word = word.trim();
        if (word.isEmpty() || flags.contains(word))
            continue;
        words.addIfNotAlreadyThere(word == "Fx" ? juce::String("Effect") : word);
    }
    // "Effect" says little once a kind of effect follows it.
    if (words.size() > 1 && words[0] == "Effect")
        words.remove(0);
    return words.joinIntoString(", ");
}
} // namespace tarnvelle::catalog
