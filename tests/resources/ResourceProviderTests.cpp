// The resource provider: path normalisation, routes, path checks and the
// embedded interface table.
#include "app/webview/ResourceProvider.h"

#include "tests/support/TempFolder.h"

#include <frontend_data.h>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace tarnvelle;

namespace
{
// A small table in the embedded layout, to show the lookup rules.
const char* tableNames[] = { "mainabcdef12_js", "mainabcdef12_js_map", "referencekeyboardshortcuts_json", "shortcuts_json",
                             "media_ts", "empty_json", "index_html", nullptr };
const char* tableFiles[] = { "main-abcdef12.js", "main-abcdef12.js.map", "reference.keyboard-shortcuts.json", "shortcuts.json",
                             "media.ts", "empty.json", "index.html", nullptr };
// Each non-empty body is different, so the text served tells which row matched. The sixth is empty
// on purpose, to test a file without data.
const char* tableData[] = { "bundle", "{\"map\":1}", "reference", "help", "media", "", "<html>", nullptr };

// The scan stops at the null name. The size comes from strlen, so a body cannot contain a NUL
// byte. An unknown name gives a null pointer and size 0, whereas the empty file gives size 0 with
// a valid pointer.
const char* tableLookup(const char* name, int& size)
{
    for (int i = 0; tableNames[i] != nullptr; ++i)
        if (std::strcmp(tableNames[i], name) == 0)
        {
            size = static_cast<int>(std::strlen(tableData[i]));
            return tableData[i];
        }
    size = 0;
    return nullptr;
}

// Seven is the number of rows without the closing null; it has to change whenever a row is added
// or removed.
EmbeddedTable smallTable() { return { tableNames, tableFiles, 7, &tableLookup }; }

// A missing resource becomes a marker text, so a comparison fails with a readable message instead
// of reading an empty optional.
juce::String text(const std::optional<webview::Resource>& r)
{
    return r.has_value() ? juce::String::fromUTF8(reinterpret_cast<const char*>(r->data.data()), static_cast<int>(r->data.size()))
                         : juce::String("<none>");
}

// The whole absolute path is escaped, slashes included, so it travels as a single piece of the
// URL. The provider must decode it before it can judge where the path leads.
juce::String encoded(const juce::String& path) { return juce::URL::addEscapeChars(path, false); }

// The members depend on their order: C++ initialises them as declared, so root must exist before
// folders is derived from it, and folders before provider receives it. The directories are created
// only in the constructor body, when the provider already exists.
struct ProviderFixture
{
    test::TempFolder root;
    ResourceProvider::Folders folders { root / "appdata", root / "documents", root / "tmp" };
    ResourceProvider provider { folders, smallTable() };

    ProviderFixture()
    {
        folders.applicationData.createDirectory();
        folders.documents.createDirectory();
        folders.temporary.createDirectory();
    }
};
} // namespace

TEST(ResourceProvider, PathsNormaliseAsTheWebViewAsksForThem)
{
    // Query and fragment are cut off, as are the scheme and host of a full address. Otherwise
    // everything up to the first slash goes, which turns "relative/a.js" into "a.js". If nothing
    // is left, or there is no slash, the start page is meant.
    const std::pair<const char*, const char*> cases[] = {
        { "/", "index.html" },
        { "/?x=1#y", "index.html" },
        { "", "index.html" },
        { "/assets/main.js?v=2#top", "assets/main.js" },
        { "juce://juce.backend/help/shortcuts.json", "help/shortcuts.json" },
        { "relative/a.js", "a.js" },
        { "noslash", "index.html" },
    };
    for (auto& [in, out] : cases)
        EXPECT_EQ(ResourceProvider::normalisePath(in), out) << in;
}

TEST(ResourceProvider, EmbeddedAssetsMatchBySuffixInTableOrder)
{
    ProviderFixture f;
    struct Case { const char* path; const char* body; const char* mime; };
    // A match works in both directions. "assets/main-abcdef12.js" ends with a file name from the
    // table, while "shortcuts.json" is itself the end of reference.keyboard-shortcuts.json, the
    // earlier row, and so gets "reference". With "help/" in front that row no longer fits, and the
    // path ends with the later name shortcuts.json.
    const Case cases[] = {
        { "/", "<html>", "text/html" },
        { "/?x=1#y", "<html>", "text/html" },
        { "/assets/main-abcdef12.js", "bundle", "text/javascript" },
        { "/assets/main-abcdef12.js.map", "{\"map\":1}", "application/json" },
        { "/media.ts", "media", "application/octet-stream" },
        { "/shortcuts.json", "reference", "application/json" },  // the end of an earlier file name
        { "/help/shortcuts.json", "help", "application/json" },
    };
    for (auto& c : cases)
    {
        auto r = f.provider.getResource(c.path);
        // ASSERT leaves the test here if nothing was found, as the MIME check below dereferences
        // the result.
        ASSERT_TRUE(r.has_value()) << c.path;
        EXPECT_EQ(text(r), c.body) << c.path;
        EXPECT_EQ(r->mimeType, c.mime) << c.path;
    }
    EXPECT_FALSE(f.provider.getResource("/empty.json").has_value()); // empty data never matches
    EXPECT_FALSE(f.provider.getResource("/nothing-like-it.png").has_value());
}

TEST(ResourceProvider, TheGeneratedTableFollowsTheNamingAndHashRules)
{
    int size = 0;
    const char* data = frontend_data::getNamedResource("index_html", size);
    ASSERT_NE(data, nullptr);
    EXPECT_GT(size, 0);
    EXPECT_STREQ(frontend_data::getNamedResourceOriginalFilename("tarnvellebridge_js"), "tarnvelle-bridge.js");
    EXPECT_STREQ(frontend_data::getNamedResourceOriginalFilename("pluginwindow_html"), "plugin-window.html");
    // size still holds the length of the page from the first call, so the zero expected next
    // proves that a failed lookup resets it.
    EXPECT_EQ(frontend_data::getNamedResource("no_such_name", size), nullptr);
    EXPECT_EQ(size, 0);

    // The application's provider serves the page from it.
    ResourceProvider real;
    auto page = real.getResource("/");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->mimeType, "text/html");
    // The page has to name the bridge script under its original file name, the one the table was
    // just shown to keep.
    EXPECT_TRUE(text(page).contains("tarnvelle-bridge.js"));
    EXPECT_EQ(real.getResource("/plugin-window.html?tarnvelleSurface=prewarm")->mimeType, "text/html");
}

TEST(ResourceProvider, MimeTypesByExtension)
{
    // The upper-case entry shows that case is ignored. "ts" gets the general binary type, not a
    // script type.
    const std::pair<const char*, const char*> cases[] = {
        { "HTML", "text/html" }, { "mjs", "text/javascript" }, { "map", "application/json" }, { "svg", "image/svg+xml" },
        { "ico", "image/vnd.microsoft.icon" }, { "woff2", "font/woff2" }, { "wasm", "application/wasm" }, { "ts", "application/octet-stream" },
    };
    for (auto& [ext, mime] : cases)
        EXPECT_EQ(ResourceProvider::getMimeForExtension(ext), mime) << ext;
}

TEST(ResourceProvider, StoredTextsFollowTheirServingRules)
{
    ProviderFixture f;
    // The returned path has no leading slash, so the requests below add one. Storing again makes a
    // new path current, and the old one stops working even though it was never cleared.
    const auto catalog = f.provider.storePluginCatalog("{\"plugins\":[]}");
    EXPECT_EQ(catalog, "tarnvelle/plugin-catalog/available-1.json");
    EXPECT_EQ(text(f.provider.getResource("/" + catalog)), "{\"plugins\":[]}");
    EXPECT_EQ(text(f.provider.getResource("/" + catalog)), "{\"plugins\":[]}"); // served repeatedly
    f.provider.storePluginCatalog("{}");
    EXPECT_FALSE(f.provider.getResource("/" + catalog).has_value()); // only the current path

    const juce::String schema = "tarnvelle/plugin-parameter-schema/schema-0123456789abcdef0123456789abcdef.json";
    // The last two arguments are the largest number of pages and the largest number of bytes. The
    // text is exactly 7 bytes long, so this also shows that reaching the cap is allowed.
    ASSERT_TRUE(f.provider.tryStoreParameterSchema(schema, "{\"p\":1}", 1, 7));
    EXPECT_EQ(f.provider.getParameterSchemaBytes(), 7);
    EXPECT_EQ(text(f.provider.getResource("/" + schema)), "{\"p\":1}");
    // The request just above used the page up. That fetch also gives back its count and bytes, as
    // the two zeros below confirm.
    EXPECT_FALSE(f.provider.getResource("/" + schema).has_value()); // once only
    EXPECT_EQ(f.provider.getParameterSchemaCount(), 0);
    EXPECT_EQ(f.provider.getParameterSchemaBytes(), 0);

    // Bounded pages: refused at the page count or the byte cap, room again once fetched or cleared.
    auto page = [](int i) { return "tarnvelle/plugin-parameter-schema/schema-" + juce::String(i) + ".json"; };
    // With a cap of 10 bytes, 5 are stored; 6 more would make 11 and are refused, while 5 more
    // make exactly 10. Page 3 then fails on the count of 2 although the byte cap is now 100.
    // Fetching page 1 frees a place, and page 3 fits. The limits belong to each call and are not
    // remembered.
    EXPECT_TRUE(f.provider.tryStoreParameterSchema(page(1), "12345", 2, 10));
    EXPECT_FALSE(f.provider.tryStoreParameterSchema(page(2), "123456", 2, 10));
    EXPECT_TRUE(f.provider.tryStoreParameterSchema(page(2), "12345", 2, 10));
    EXPECT_FALSE(f.provider.tryStoreParameterSchema(page(3), "1", 2, 100));
    EXPECT_TRUE(f.provider.getResource("/" + page(1)).has_value());
    EXPECT_TRUE(f.provider.tryStoreParameterSchema(page(3), "1", 2, 100));
    // Pages 2 and 3 are still waiting at this point, so the clear has to drop pages that nobody
    // fetched and set the byte total back to zero.
    f.provider.clearParameterSchemas();
    EXPECT_FALSE(f.provider.getResource("/" + page(3)).has_value());
    EXPECT_EQ(f.provider.getParameterSchemaBytes(), 0);

    // The latest meter frame first, then the snapshot store.
    std::optional<juce::String> latest;
    // The lambda holds a reference to latest, so the value assigned further down is seen without
    // registering again. latest must stay alive for as long as requests can reach the lookup.
    f.provider.setLatestMeterFrameLookup([&] { return latest; });
    f.provider.setSnapshotLookup([](const juce::String& path) -> std::optional<juce::String> {
        // The lookup receives the normalised path, without the leading slash of the request.
        if (path == "tarnvelle/bridge-snapshots/snap-1.json")
            return juce::String("[1]");
        return std::nullopt;
    });
    // No frame is set yet and the snapshot store does not know this path either, so both sources
    // come up empty.
    EXPECT_FALSE(f.provider.getResource("/tarnvelle/bridge-snapshots/meter-frame-latest.json").has_value());
    latest = "{\"frame\":2}";
    EXPECT_EQ(text(f.provider.getResource("/tarnvelle/bridge-snapshots/meter-frame-latest.json")), "{\"frame\":2}");
    EXPECT_EQ(text(f.provider.getResource("/tarnvelle/bridge-snapshots/snap-1.json")), "[1]");
    EXPECT_FALSE(f.provider.getResource("/tarnvelle/bridge-snapshots/snap-2.json").has_value());
}

TEST(ResourceProvider, LocalAudioOnlyWavInsideTheAllowedFolders)
{
    ProviderFixture f;
    const auto wav = f.folders.temporary.getChildFile("take.wav");
    wav.replaceWithText("RIFFdata");
    // This file lies in an allowed folder, so only its type can be the reason for a refusal. The
    // file outside is the reverse: the right type in the wrong place.
    const auto flac = f.folders.temporary.getChildFile("take.flac");
    flac.replaceWithText("fLaC");
    const auto outside = f.root / "elsewhere/take.wav";
    outside.getParentDirectory().createDirectory();
    outside.replaceWithText("RIFF");
    const auto link = f.folders.temporary.getChildFile("link.wav");
    // ASSERT, because without the link the refusal expected later would only prove that the file
    // does not exist.
    ASSERT_EQ(::symlink(outside.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);

    auto served = f.provider.getResource("/tarnvelle/localaudio/" + encoded(wav.getFullPathName()));
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->mimeType, "audio/wav");
    EXPECT_EQ(text(served), "RIFFdata");
    EXPECT_FALSE(f.provider.getResource("/tarnvelle/localaudio/" + encoded(flac.getFullPathName())).has_value());
    EXPECT_FALSE(f.provider.getResource("/tarnvelle/localaudio/" + encoded(outside.getFullPathName())).has_value());
    // A link inside the folder to a file outside it is judged by where it leads.
    EXPECT_FALSE(f.provider.getResource("/tarnvelle/localaudio/" + encoded(link.getFullPathName())).has_value());
    // "..": resolved before the check.
    const auto escape = f.folders.temporary.getFullPathName() + "/../elsewhere/take.wav";
    // The path begins with the allowed folder's own text but resolves to the WAV file created
    // outside it. As that file exists, the refusal comes from its location.
    EXPECT_FALSE(f.provider.getResource("/tarnvelle/localaudio/" + encoded(escape)).has_value());
}

TEST(ResourceProvider, LocalJsonOnlyInsideAllowedPlacesOrTheStartupProject)
{
    ProviderFixture f;
    // A subfolder is used, so the rule must cover the whole tree below the application data folder
    // and not just its top level.
    const auto inside = f.folders.applicationData.getChildFile("peaks-cache/a.json");
    inside.getParentDirectory().createDirectory();
    inside.replaceWithText("{\"a\":1}");
    const auto project = f.root / "projects/song.tvs";
    project.getParentDirectory().createDirectory();
    project.replaceWithText("{\"tvs\":1}");
    // This file lies directly in the root, beside the allowed folders. It is the target of both
    // escape paths and is asked for once more at the end.
    const auto secret = f.root / "secret.json";
    secret.replaceWithText("{}");

    EXPECT_EQ(text(f.provider.getResource("/tarnvelle/localjson/" + encoded(inside.getFullPathName()))), "{\"a\":1}");
    // An encoded "../" out of the application data folder.
    const auto escape = f.folders.applicationData.getFullPathName() + "/../secret.json";
    EXPECT_FALSE(f.provider.getResource("/tarnvelle/localjson/" + encoded(escape)).has_value());
    // The same path without escapes: plain dots and slashes must not get past the check either.
    EXPECT_FALSE(f.provider.getResource("/tarnvelle/localjson/" + escape).has_value());

    // Refused first and served after the next call, with nothing else changed, so it is the
    // startup path alone that opens this file.
    EXPECT_FALSE(f.provider.getResource("/tarnvelle/localjson/" + encoded(project.getFullPathName())).has_value());
    f.provider.setStartupProjectPath(project.getFullPathName());
    EXPECT_EQ(text(f.provider.getResource("/tarnvelle/localjson/" + encoded(project.getFullPathName()))), "{\"tvs\":1}");

    // An approved folder lets in what lies inside it.
    f.provider.addApprovedFolder(f.root / "approved");
    const auto approved = f.root / "approved/session.json";
    // The folder is created only after it was approved, so an approval must also hold for a folder
    // and files that appear later.
    approved.getParentDirectory().createDirectory();
    approved.replaceWithText("{\"s\":1}");
    EXPECT_EQ(text(f.provider.getResource("/tarnvelle/localjson/" + encoded(approved.getFullPathName()))), "{\"s\":1}");
    // Neither the startup project nor the approved folder may open up the directory they stand in.
    EXPECT_FALSE(f.provider.getResource("/tarnvelle/localjson/" + encoded(secret.getFullPathName())).has_value());
}

TEST(ResourceProvider, SelectedMidiNeedsTheExactSelectedPath)
{
    ProviderFixture f;
    const auto midi = f.root / "music/Song.mid";
    midi.getParentDirectory().createDirectory();
    midi.replaceWithText("MThd");
    // The two names differ only in the case of one letter. On a case-sensitive file system they
    // are separate files, and the different contents would show which one was served.
    const auto lower = f.root / "music/song.mid";
    lower.replaceWithText("MThd-lower");

    // Before the selection the file exists but is refused; adding its full path is what grants
    // access, so this request must come first.
    EXPECT_FALSE(f.provider.getResource("/tarnvelle/selected-midi/" + encoded(midi.getFullPathName())).has_value());
    f.provider.selectedMidiFiles().add(midi.getFullPathName());
    auto served = f.provider.getResource("/tarnvelle/selected-midi/" + encoded(midi.getFullPathName()));
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->mimeType, "audio/midi");
    // Selecting a file opens neither its folder nor a name that matches only when case is ignored.
    EXPECT_FALSE(f.provider.getResource("/tarnvelle/selected-midi/" + encoded(lower.getFullPathName())).has_value());
}

TEST(ResourceProvider, PeaksOnlyWithAMarkerInsideTheSessionsFolder)
{
    ProviderFixture f;
    const auto sessions = f.folders.sessions();
    // All three files lie in the sessions folder and end in .json, so only the marker separates
    // them. This one has none and must be refused.
    const auto plain = sessions.getChildFile("song/audio.json");
    plain.getParentDirectory().createDirectory();
    plain.replaceWithText("{}");
    // Here the marker is part of the file name; in the third file it is a folder named .peaks, and
    // the file name itself is plain. Either form is enough.
    const auto sidecar = sessions.getChildFile("song/audio.peaks.json");
    sidecar.replaceWithText("{\"peaks\":[]}");
    const auto marked = sessions.getChildFile("song/audio-files/.peaks/x.json");
    marked.getParentDirectory().createDirectory();
    marked.replaceWithText("{\"m\":1}");

    EXPECT_FALSE(f.provider.getResource("/tarnvelle/peaks/" + encoded(plain.getFullPathName())).has_value());
    EXPECT_EQ(text(f.provider.getResource("/tarnvelle/peaks/" + encoded(sidecar.getFullPathName()))), "{\"peaks\":[]}");
    EXPECT_EQ(text(f.provider.getResource("/tarnvelle/peaks/" + encoded(marked.getFullPathName()))), "{\"m\":1}");
}

TEST(ResourceProvider, PercentDecodingKeepsPlusAndRefusesNul)
{
    // Escapes are decoded to bytes and then read as UTF-8, so %C3%A4 becomes one character. The
    // plus stays, since it is an ordinary character in a file name; turning it into a space, as
    // form decoding does, would point to another file.
    EXPECT_EQ(ResourceProvider::decodePercentEscapes("%2Fa%20b+c%C3%A4"), juce::String::fromUTF8("/a b+c\xc3\xa4"));
    // A C string ends at a NUL, so the name would be cut short there. The whole result is made
    // empty instead of keeping the part before it.
    EXPECT_EQ(ResourceProvider::decodePercentEscapes("/a%00.wav"), "");
    // An escape without two hexadecimal digits is kept as written.
    EXPECT_EQ(ResourceProvider::decodePercentEscapes("%zz"), "%zz");
}
