// Which scanned descriptions are copies of one product, their order, the copy
// that represents a product, the load order, and finding a stored plug-in.
#include "plugins/inserts/PluginCatalog.h"

#include <gtest/gtest.h>

using namespace tarnvelle::catalog;

namespace
{
// The defaults make copies of one product easy to write: same maker, no version, an effect, and
// the same unique id. Tests that depend on the id or version pass their own.
juce::PluginDescription describe(const juce::String& name, const juce::String& format, const juce::String& file,
                                 const juce::String& manufacturer = "Example Audio", const juce::String& version = {},
                                 bool instrument = false, int uniqueId = 1)
{
    juce::PluginDescription d;
    d.name = name;
    d.pluginFormatName = format;
    d.fileOrIdentifier = file;
    d.manufacturerName = manufacturer;
    d.version = version;
    d.isInstrument = instrument;
    d.uniqueId = uniqueId;
    return d;
}

// The offered list's choice, as the plug-in list makes it.
Descriptions chooseExternalCatalog(const Descriptions& copies, const juce::StringArray& formatOrder,
                                   const std::function<bool(const juce::PluginDescription&)>& exclude,
                                   const OldClassIdLookup& oldClassIds, const Preference& preference)
{
    Descriptions chosen;
    // The chooser returns positions in copies, so copies must be the same list that prepareCopies
    // was given. The wrapper drops the second argument because the exclusions in these tests look
    // at the description alone.
    for (auto index : chooseExternalCatalogIndices(
             copies, prepareCopies(copies, preference), formatOrder,
             [&exclude](const juce::PluginDescription& d, const juce::String&) { return exclude(d); }, oldClassIds))
        chosen.add(copies.getReference(index));
    return chosen;
}

// Keeps the list's order, so comparing two results checks the ranking as well as the selection.
juce::StringArray files(const Descriptions& list)
{
    juce::StringArray result;
    for (const auto& d : list)
        result.add(d.fileOrIdentifier);
    return result;
}

// Separates the three parts of a product key: maker, name and kind.
const juce::String us = juce::String::charToString((juce::juce_wchar) 0x1f);
} // namespace

TEST(PluginCatalog, ProductKeysJoinTheCopiesOfOneProduct)
{
    struct Case
    {
        juce::String name, manufacturer;
        bool instrument;
        juce::String key;
    };
    // Maker and name are lowercased and lose their spaces, and one format suffix is dropped from
    // the name. "Comp VST (VST3)" therefore loses only its last suffix and becomes compvst, while
    // "Comp VST" becomes comp. The maker keeps its suffix, as examplevst shows, and an empty maker
    // leaves the first part empty. Effect and instrument stay separate products.
    const Case cases[] = {
        { "Blue Comp (VST3)", "Example Audio", false, "exampleaudio" + us + "bluecomp" + us + "effect" },
        { "Blue Comp", "Example Audio", false, "exampleaudio" + us + "bluecomp" + us + "effect" },
        { "Blue Comp", "Example Audio", true, "exampleaudio" + us + "bluecomp" + us + "instrument" },
        { "Comp VST (VST3)", "X", false, "x" + us + "compvst" + us + "effect" },
        { "Comp VST", "X", false, "x" + us + "comp" + us + "effect" },
        { "Synth", "Example VST", false, "examplevst" + us + "synth" + us + "effect" },
        { "Synth", "", false, us + "synth" + us + "effect" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(pluginProductKey(describe(c.name, "VST3", "/a", c.manufacturer, {}, c.instrument)), c.key) << c.name;
}

TEST(PluginCatalog, VersionsParseUpToTheFirstPieceWithoutLeadingDigits)
{
    struct Case
    {
        juce::String text;
        std::vector<int> parsed;
    };
    // A piece gives its leading digits, and parsing ends at a piece that has none: "1..2" stops at
    // the empty second piece and yields 1. In "2.0b4" the second piece gives 0. Spaces around a
    // piece are ignored. A number too large for an int becomes the largest int, so 4294967296 does
    // not wrap round to 0.
    const Case cases[] = { { "1.2.3", { 1, 2, 3 } }, { "2.0b4", { 2, 0 } }, { "10.4 (build 7)", { 10, 4 } },
                           { "beta2.1", {} },        { "1..2", { 1 } },     { "", {} },
                           { " 1. 2 ", { 1, 2 } },   { ".5", {} },          { "1.", { 1 } },
                           { "12345678901.1", { std::numeric_limits<int>::max(), 1 } },
                           { "4294967296", { std::numeric_limits<int>::max() } }, { "007.1", { 7, 1 } } };
    for (const auto& c : cases)
        EXPECT_EQ(parsedPluginVersion(c.text), c.parsed) << c.text;
    // Missing pieces count as zero when at least one number was parsed.
    EXPECT_EQ(compareVersions({ 1, 2 }, { 1, 2, 0 }), 0);
    // Pieces compare as numbers; as text, 10 would sort before 9.
    EXPECT_GT(compareVersions({ 1, 10 }, { 1, 9 }), 0);
    // A version without any numbers ties with every version here, rather than counting as older
    // than 3.
    EXPECT_EQ(compareVersions({}, { 3 }), 0);
}

TEST(PluginCatalog, VstClassIdsAndHexUniqueIds)
{
    auto piano = describe("Piano", "VST", "/p.so", "M", {}, false, 258);
    // The id is 16 bytes in hex: 56 53 54 for the letters VST, then 258 as the four bytes 00 00 01
    // 02, then the name in lower case as 70 69 61 6E 6F, then four zero bytes of padding.
    EXPECT_EQ(vstClassId(piano, "Piano"), "565354000001027069616E6F00000000");
    auto old = describe("X", "VST3", "/x", "M", {}, false, 0);
    // With a unique id of 0 the deprecated one is used: 2748 is abc in hex, in lower case and
    // without leading zeros. When both are 0 the result is empty.
    old.deprecatedUid = 2748;
    EXPECT_EQ(hexUniqueId(old), "abc");
    old.deprecatedUid = 0;
    EXPECT_EQ(hexUniqueId(old), "");
}

TEST(PluginCatalog, IdentifierStringsAreTheFrameworksOwn)
{
    auto noIds = describe("Zero", "VST", "/z.so", {}, {}, false, 0);
    auto deprecated = describe("Old", "VST", "/o.so", {}, {}, false, 0);
    deprecated.deprecatedUid = 0x7f00ff;
    // Covers the inputs where a separate implementation could drift from the framework: negative
    // ids, the smallest int, non-ASCII names and paths, empty fields, and a unique id of 0 with
    // and without a deprecated one.
    const juce::PluginDescription cases[] = {
        describe("Comp", "VST3", "/usr/lib/vst3/Comp.vst3", {}, {}, false, -5),
        describe(juce::String::fromUTF8("R\xc3\xa9verb \xe2\x9c\x93"), "VST3", juce::String::fromUTF8("/p/\xc3\xa9.vst3")),
        describe("", "", "", {}, {}, false, std::numeric_limits<int>::min()),
        noIds,
        deprecated,
    };
    for (const auto& d : cases)
        EXPECT_EQ(identifierString(d), d.createIdentifierString()) << d.name;
}

TEST(PluginCatalog, FolderPreferenceAnswersAsFileAncestryDoes)
{
    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName();
    const juce::StringArray folders { "/usr/lib/vst3", "~/.vst3", "/opt/x/" };
    const auto preference = inFolders(folders);
    // The reference answer, worked out with juce::File. Paths that are neither absolute nor start
    // with a tilde are turned down first, because juce::File expects a full path. The tilde is
    // replaced by the home folder in paths and folders alike.
    const auto below = [&](const juce::String& path) {
        if (! path.startsWithChar('/') && ! path.startsWithChar('~'))
            return false;
        const juce::File file(path.startsWithChar('~') ? home + path.substring(1) : path);
        for (const auto& folder : folders)
            if (file.isAChildOf(juce::File(folder.startsWithChar('~') ? home + folder.substring(1) : folder)))
                return true;
        return false;
    };
    // No expected value is written here; the reference decides each one. The list holds what a
    // plain prefix comparison gets wrong, such as the folder itself, the neighbour /usr/lib/vst3x,
    // doubled slashes and dot segments.
    for (const auto* path : { "/usr/lib/vst3/a.vst3", "/usr/lib/vst3/sub/b.so", "/usr/lib/vst3", "/usr/lib/vst3x/a.so",
                              "/usr/lib/vst3/", "/usr//lib/vst3/a.so", "/usr/lib/vst3/../vst3/a.so", "/usr/lib/./vst3/a.so",
                              "/usr/lib/vst3/..", "/usr/lib/vst3/.", "/usr/lib/vst3/...", "/usr/lib/vst3/.a", "/usr/lib/vst3/a/..",
                              "~/.vst3/c.vst3", "/opt/x/y.so", "/opt/x", "/opt/xy/z.so", "/", "/usr", "relative/a.so" })
        EXPECT_EQ(preference(describe("P", "VST3", path, "M")), below(path)) << path;
}

TEST(PluginCatalog, CopiesAreOrderedNewestThenStandardFolderThenPath)
{
    const auto standard = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName() + "/.vst3";
    const auto preference = inFolders({ "~/.vst3", "relative/ignored" });
    const Descriptions copies {
        describe("Comp", "VST3", "/user/b/Comp.vst3", "M", "1.0"),
        describe("Comp", "VST", "/user/Comp.so", "M", "1.0"),
        describe("Comp", "VST3", standard + "/Comp.vst3", "M", "1.0.0"),
        describe("Comp", "VST3", "/user/a/Comp.vst3", "M", "1.1"),
        describe("Comp", "VST3", "/user/a/CompBeta.vst3", "M", "beta"),
    };
    // Version 1.1 leads although its folder is not preferred. 1.0.0 ties with 1.0, so the
    // preferred folder decides and the copy in standard comes next. "beta" has no numbers to
    // compare and falls into place by its path. The .so file comes last, which plain character
    // order would not give, since a capital C sorts before a.
    EXPECT_EQ(files(withCopiesInPreferredOrder(copies, preference)),
              juce::StringArray(juce::String("/user/a/Comp.vst3"), standard + "/Comp.vst3", juce::String("/user/a/CompBeta.vst3"),
                                juce::String("/user/b/Comp.vst3"), juce::String("/user/Comp.so")));
    // A folder does not count as lying inside itself.
    EXPECT_FALSE(preference(describe("Comp", "VST3", standard, "M")));
}

TEST(PluginCatalog, TheCatalogPicksOneCopyPerProductAndHonoursDeclaredReplacements)
{
    auto vst3 = describe("Blue Comp (VST3)", "VST3", "/a/BlueComp.vst3");
    // The suffix in the VST3 name is ignored, so this copy and the one above share a product key.
    // The entries called Old Name have a key of their own and can be joined to it only by a
    // declared replacement.
    auto vst = describe("Blue Comp", "VST", "/a/BlueComp.so", "Example Audio", {}, false, 258);
    auto renamed = describe("Old Name", "VST", "/a/Old.so", "Example Audio", {}, false, 258);
    auto renamedInstrument = describe("Old Name", "VST", "/a/OldI.so", "Example Audio", {}, true, 258);
    const auto noExclusion = [](const juce::PluginDescription&) { return false; };

    // The VST copy is listed first, yet the VST3 copy represents the product, so the format order
    // decides and not the position.
    EXPECT_EQ(files(chooseExternalCatalog({ vst, vst3 }, defaultFormatOrder(), noExclusion, {}, {})),
              juce::StringArray({ "/a/BlueComp.vst3" }));

    const auto declared = [&](const juce::PluginDescription& d) -> std::optional<juce::StringArray> {
        // Only the VST3 copy declares anything: the class id built from number 258 and "Old Name",
        // which is how the renamed effect is recognised.
        if (d.fileOrIdentifier == vst3.fileOrIdentifier)
            return juce::StringArray { vstClassId(renamed, "Old Name") };
        return std::nullopt;
    };
    // The renamed effect disappears behind the VST3 copy. The instrument has the same name and
    // number but stays, because a replacement declared by an effect does not cover it.
    EXPECT_EQ(files(chooseExternalCatalog({ renamed, vst3, renamedInstrument }, defaultFormatOrder(), noExclusion, declared, {})),
              juce::StringArray({ "/a/BlueComp.vst3", "/a/OldI.so" }));

    // Returning true excludes a copy. Exclusion comes before the choice of a representative, so
    // the product survives through its VST copy.
    const auto noVst3 = [](const juce::PluginDescription& d) { return d.pluginFormatName == "VST3"; };
    EXPECT_EQ(files(chooseExternalCatalog({ vst, vst3 }, defaultFormatOrder(), noVst3, {}, {})), juce::StringArray({ "/a/BlueComp.so" }));
    const auto everything = [](const juce::PluginDescription&) { return true; };
    EXPECT_TRUE(chooseExternalCatalog({ vst, vst3 }, defaultFormatOrder(), everything, {}, {}).isEmpty());
}

TEST(PluginCatalog, LoadCandidatesStartWithTheRequestedCopyOrItsVst3Copies)
{
    const auto a3 = describe("Comp", "VST3", "/a/Comp.vst3");
    const auto b3 = describe("Comp", "VST3", "/b/Comp.vst3");
    const auto a2 = describe("Comp", "VST", "/a/Comp.so");
    const auto b2 = describe("Comp", "VST", "/b/Comp.so");
    const auto lad = describe("Comp", "LADSPA", "/a/comp-ladspa.so");
    const auto other = describe("Else", "VST3", "/a/Else.vst3");
    // Deliberately out of order, so that the expected results cannot come from the input order.
    // The entry named Else is a different product and must not appear in any result.
    const Descriptions copies { b2, a2, lad, b3, a3, other };

    // The requested VST3 copy comes first, then the remaining copies by format and, within a
    // format, by path.
    EXPECT_EQ(files(orderLoadCandidates(b3, copies, defaultFormatOrder(), {})),
              juce::StringArray({ "/b/Comp.vst3", "/a/Comp.vst3", "/a/Comp.so", "/b/Comp.so", "/a/comp-ladspa.so" }));
    // A requested VST copy also goes ahead of the VST3 copies, and the rest keep their usual
    // order.
    EXPECT_EQ(files(orderLoadCandidates(b2, copies, defaultFormatOrder(), {})),
              juce::StringArray({ "/b/Comp.so", "/a/Comp.vst3", "/b/Comp.vst3", "/a/Comp.so", "/a/comp-ladspa.so" }));
    // A requested LADSPA copy does not move to the front: the VST3 copies are tried first and it
    // stays last.
    EXPECT_EQ(files(orderLoadCandidates(lad, copies, defaultFormatOrder(), {})),
              juce::StringArray({ "/a/Comp.vst3", "/b/Comp.vst3", "/a/Comp.so", "/b/Comp.so", "/a/comp-ladspa.so" }));
}

TEST(PluginCatalog, StoredPluginsAreFoundByIdentifierFileUniqueIdOrNumber)
{
    // The first two share one file and differ in kind and id, so the path alone cannot tell them
    // apart. The two called Moved share an id and differ in path and version.
    auto first = describe("Inst", "VST3", "/a/Multi.vst3", "M", "1.0", true, 0x10);
    auto second = describe("Fx", "VST3", "/a/Multi.vst3", "M", "1.0", false, 0x20);
    auto older = describe("Moved", "VST3", "/old/Moved.vst3", "M", "1.0", false, 0xabc);
    auto newer = describe("Moved", "VST3", "/new/Moved.vst3", "M", "1.2", false, 0xabc);
    auto numbered = describe("Numbered", "VST", "/a/n.so", "M", {}, false, 777);
    const Descriptions snapshot { first, second, older, newer, numbered };
    auto hints = [](const char* json) { return juce::JSON::parse(json); };
    auto found = [&](const juce::String& id, const juce::var& h) {
        const auto d = findDescription(snapshot, id, h, {});
        return d.has_value() ? d->fileOrIdentifier + "#" + d->name : juce::String("none");
    };

    EXPECT_EQ(found(second.createIdentifierString(), {}), "/a/Multi.vst3#Fx");
    // An empty identifier finds nothing, even when the path hint would match.
    EXPECT_EQ(found("", hints(R"({"pluginPath": "/a/Multi.vst3"})")), "none");
    // The identifier may itself be a file path. Without further hints the instrument is returned.
    EXPECT_EQ(found("/a/Multi.vst3", {}), "/a/Multi.vst3#Inst");
    // The hint is hexadecimal: "20" matches the id 0x20 and picks the effect from the shared file.
    EXPECT_EQ(found("gone", hints(R"({"pluginPath": "/a/Multi.vst3", "pluginUniqueId": "20"})")), "/a/Multi.vst3#Fx");
    EXPECT_EQ(found("gone", hints(R"({"pluginPath": "/a/Multi.vst3", "preferInstrument": false})")), "/a/Multi.vst3#Fx");
    // Letter case does not matter. Both Moved entries match, and version 1.2 wins over 1.0
    // although it is listed later.
    EXPECT_EQ(found("gone", hints(R"({"pluginUniqueId": "ABC"})")), "/new/Moved.vst3#Moved");
    // The hex id is compared as text, so a leading zero prevents the match.
    EXPECT_EQ(found("gone", hints(R"({"pluginUniqueId": "0abc"})")), "none");
    EXPECT_EQ(found("777", {}), "/a/n.so#Numbered");
    // The hint outranks the number: 777 alone finds Numbered, but the hex id 10 leads to Inst.
    EXPECT_EQ(found("777", hints(R"({"pluginUniqueId": "10"})")), "/a/Multi.vst3#Inst");
}
