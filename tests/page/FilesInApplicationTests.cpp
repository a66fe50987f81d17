// The files and outside services a musician handles away from the timeline,
// in the real application on the virtual display: the file browser's folders
// and previews, a browser sign-in and sign-out with the tokens looked for on
// disk, a generated stream beside a file preview and added to the session, and
// the self-update over an application image. Each step is read back from the
// engine or the disk.
#include "app/window/MainWindow.h"
#include "engine/PreviewPlayer.h"
#include "engine/StreamingPreviewPlayer.h"

#include "services/HttpsFetch.h"
#include "services/UpdateFeed.h"
#include "services/UpdateManager.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackHttpsServer.h"
#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <mutex>
#include <thread>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
juce::File tone(const juce::File& file, double rate, double seconds)
{
    return writeStereoWav(file, rate, 16, (int) std::lround(rate * seconds),
                          [rate](int i) { return 0.3f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 220.0 * i / rate); });
}

juce::String clickEntry(const juce::String& name)
{
    return "{const e=[...document.querySelectorAll('[data-testid=browser-entry],.listing .entry')].find(x=>x.textContent===" + juce::JSON::toString(name)
           + ");if(e)e.click();}";
}

juce::String listingText()
{
    return "return [[...document.querySelectorAll('.listing .entry')].map(e=>e.textContent).join(', ')];";
}

void openBrowserOnChosenFolder(webview::WebView& view)
{
    evaluateAndWait(view, "document.querySelector('[data-testid=file-menu]').click();document.querySelector('[data-testid=toggle-browser]').click();"
                          "document.querySelector('[data-testid=add-favourite]').click()");
}
} // namespace

// A folder's files preview one after another from the browser, in folders
// below it and back up; the engine opens each at its own length (the test
// device plays faster than real time, so the pushes the page received say
// what played), a folder removed since it was listed says so, and a file that
// holds no audio says so and plays nothing.
TEST(FilesInApplication, TheBrowserPreviewsEachClickedFileInTheEngine)
{
    TempFolder folder;
    const auto loops = folder / "Loops";
    loops.getChildFile("Sub").createDirectory();
    tone(loops.getChildFile("Long pad.wav"), 44100.0, 3.0);
    tone(loops.getChildFile("Sub").getChildFile("Short hit.wav"), 22050.0, 1.0);
    loops.getChildFile("Broken.wav").replaceWithText("this is no audio");
    DialogAnswers answers(folder / "bin", loops);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    auto& player = window->getPreviewPlayer();
    evaluateAndWait(view, "window.__previews=[];tarnvelle.on('previewState',d=>{if(d&&d.durationSec>0)__previews.push(Math.round(d.durationSec*100)/100)})");
    const auto durationsHeard = [&] { return pageScriptResult(view, "return [__previews.filter((v,i,a)=>a.indexOf(v)===i).join(',')];")[0].toString(); };

    openBrowserOnChosenFolder(view);
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=browser-entry]').length>0", 20000));
    EXPECT_EQ(pageScriptResult(view, listingText())[0].toString(), ".., Sub, Broken.wav, Long pad.wav");

    evaluateAndWait(view, clickEntry("Long pad.wav"));
    ASSERT_TRUE(pumpUntil([&] { return durationsHeard() == "3"; }, 20000)) << durationsHeard();
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-files-preview.png"));

    evaluateAndWait(view, clickEntry("Sub"));
    ASSERT_TRUE(pageSays(view, "[...document.querySelectorAll('.listing .entry')].some(e=>e.textContent==='Short hit.wav')", 20000));
    evaluateAndWait(view, clickEntry("Short hit.wav"));
    ASSERT_TRUE(pumpUntil([&] { return durationsHeard() == "3,1"; }, 20000)) << durationsHeard();

    evaluateAndWait(view, clickEntry(".."));
    ASSERT_TRUE(pageSays(view, "[...document.querySelectorAll('.listing .entry')].some(e=>e.textContent==='Long pad.wav')", 20000));
    EXPECT_EQ(pageScriptResult(view, listingText())[0].toString(), ".., Sub, Broken.wav, Long pad.wav");

    // A folder gone since it was listed says why, and none of the files of
    // the folder shown before stay on show as if they were its own.
    ASSERT_TRUE(loops.getChildFile("Sub").deleteRecursively());
    evaluateAndWait(view, clickEntry("Sub"));
    ASSERT_TRUE(pageSays(view, "document.body.textContent.includes('Listing the folder: Cannot list folder')", 20000));
    EXPECT_TRUE(pageSays(view, "[...document.querySelectorAll('.listing .entry')].map(e=>e.textContent).join(', ')==='..'"))
        << pageScriptResult(view, listingText())[0].toString();
    evaluateAndWait(view, clickEntry(".."));
    ASSERT_TRUE(pageSays(view, "[...document.querySelectorAll('.listing .entry')].some(e=>e.textContent==='Long pad.wav')", 20000));

    evaluateAndWait(view, clickEntry("Broken.wav"));
    ASSERT_TRUE(pageSays(view, "document.body.textContent.includes('Preview audio decoder could not open')", 20000))
        << pageScriptResult(view, "return [document.body.innerText.slice(-400)];")[0].toString();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_FALSE(player.isLoaded());
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-files-preview-broken.png"));
    window.reset();
}

namespace
{
// Every file under `folder` whose bytes hold `secret`.
juce::StringArray filesHolding(const juce::File& folder, const juce::String& secret)
{
    juce::StringArray found;
    const auto wanted = secret.toStdString();
    for (const auto& entry : juce::RangedDirectoryIterator(folder, true, "*", juce::File::findFiles))
    {
        const auto file = entry.getFile();
        juce::MemoryBlock bytes;
        if (file.isSymbolicLink() || entry.getFileSize() > 64 * 1024 * 1024 || ! file.loadFileAsData(bytes))
            continue;
        if (std::string_view((const char*) bytes.getData(), bytes.getSize()).find(wanted) != std::string_view::npos)
            found.add(file.getFullPathName());
    }
    return found;
}
} // namespace

// A browser sign-in through the loopback listener (a fake xdg-open first on
// PATH plays the browser) against a loopback token endpoint, then the
// page's Sign out: while signed in the tokens are on disk only in the
// private credentials file, and after signing out nowhere.
TEST(FilesInApplication, SignInKeepsTheTokensOnlyInThePrivateCredentialsFileAndSignOutRemovesThem)
{
    TempFolder folder;
    const auto fakes = juce::File(TARNVELLE_SERVICE_FAKES);
    const juce::String path = fakes.getFullPathName() + ":" + juce::String(std::getenv("PATH"));
    setenv("PATH", path.toRawUTF8(), 1);
    setenv("FAKE_OAUTH_STEPS", "redirect", 1);
    setenv("FAKE_OAUTH_CODE", "code-secret-7", 1);
    setenv("FAKE_XDG_OPEN_LOG", (folder / "xdg-open.log").getFullPathName().toRawUTF8(), 1);

    const auto part = [](const juce::String& json) { return juce::Base64::toBase64(json).replaceCharacters("+/", "-_").trimCharactersAtEnd("="); };
    const auto idToken = part("{\"alg\":\"none\"}") + "." + part("{\"sub\":\"u-9\",\"name\":\"Loop Back\",\"email\":\"loop@example.com\"}") + ".idsig-secret";
    const juce::String refreshToken = "refresh-secret-9";
    LoopbackHttpServer tokens([&](const HttpRequest& r, juce::StreamingSocket& client) {
        juce::StringPairArray h;
        h.set("Access-Control-Allow-Origin", "*");
        h.set("Access-Control-Allow-Methods", "POST, OPTIONS");
        h.set("Access-Control-Allow-Headers", "content-type");
        const juce::String body = r.method == "OPTIONS" ? "" : "{\"id_token\":\"" + idToken + "\",\"refresh_token\":\"" + refreshToken + "\",\"expires_in\":3600}";
        juce::MemoryBlock bytes(body.toRawUTF8(), body.getNumBytesAsUTF8());
        LoopbackHttpServer::writeResponse(client, r.method == "OPTIONS" ? 204 : 200, "application/json", bytes, h);
    });

    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 60000));
    evaluateAndWait(view, "localStorage.setItem('tarnvelle.services.v1'," + juce::JSON::toString(juce::JSON::toString(juce::JSON::parse(
                              "{\"oauthClientId\":\"client-9\",\"tokenEndpoint\":\"" + tokens.baseUrl() + "/token\"}"))) + ")");
    evaluateAndWait(view, "document.querySelector('[data-testid=account-sign]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=account-name]').textContent==='Loop Back'", 30000));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-files-signed-in.png"));

    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    const auto temporary = juce::File::getSpecialLocation(juce::File::tempDirectory);
    const auto credentials = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile("Tarnvelle Pro").getChildFile(".auth.json");
    ASSERT_TRUE(credentials.existsAsFile());
    for (const auto& secret : { refreshToken, juce::String("idsig-secret"), juce::String("code-secret-7") })
    {
        auto holders = filesHolding(home, secret);
        holders.addArray(filesHolding(temporary, secret));
        holders.removeDuplicates(false);
        holders.removeString(credentials.getFullPathName());
        holders.removeString((folder / "xdg-open.log").getFullPathName());
        EXPECT_TRUE(holders.isEmpty()) << secret << " is also in " << holders.joinIntoString(", ");
    }

    // A sign-out whose stored sign-in cannot be removed (a folder stands in
    // its place, holding the tokens) says so and stays signed in: the next
    // start would find the user signed in again.
    const auto aside = folder / "credentials-aside";
    ASSERT_TRUE(credentials.moveFileTo(aside));
    ASSERT_TRUE(credentials.createDirectory());
    ASSERT_TRUE(aside.copyFileTo(credentials.getChildFile("kept.json")));
    evaluateAndWait(view, "document.querySelector('[data-testid=account-sign]').click()");
    ASSERT_TRUE(pageSays(view, "document.body.textContent.includes('Signing out: the sign-in kept on this computer could not be removed.')", 30000));
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=account-name]').textContent==='Loop Back'"
                               "&&document.querySelector('[data-testid=account-sign]').textContent==='Sign out'"));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-files-sign-out-refused.png"));
    ASSERT_TRUE(credentials.deleteRecursively());
    ASSERT_TRUE(aside.moveFileTo(credentials));

    evaluateAndWait(view, "document.querySelector('[data-testid=account-sign]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=account-name]').textContent===''", 30000));
    EXPECT_FALSE(credentials.exists());
    for (const auto& secret : { refreshToken, juce::String("idsig-secret") })
    {
        auto holders = filesHolding(home, secret);
        holders.addArray(filesHolding(temporary, secret));
        EXPECT_TRUE(holders.isEmpty()) << secret << " is still in " << holders.joinIntoString(", ");
    }
    window.reset();
    unsetenv("FAKE_OAUTH_STEPS");
}


namespace
{
std::string frame(int type, const std::string& payload)
{
    std::string out(1, (char) type);
    const auto length = (juce::uint32) payload.size();
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back((char) ((length >> shift) & 0xff));
    return out + payload;
}

// The start of a generated-audio stream as the generation service frames it:
// its format, then `seconds` of a stereo tone at 48 kHz.
std::string streamStart(double seconds)
{
    std::string pcm;
    for (int i = 0; i < (int) (48000 * seconds); ++i)
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto v = (juce::uint16) (juce::int16) (12000.0 * std::sin(i * 0.05));
            pcm.push_back((char) (v & 0xff));
            pcm.push_back((char) (v >> 8));
        }
    return frame(1, "{\"sampleRate\":48000,\"channels\":2}") + frame(2, pcm);
}
} // namespace

// A generated stream still arriving, played from its panel, then a file
// previewed from the browser (which stops the stream's preview in the
// engine): the panel's Play starts the stream again, instead of driving the
// file's preview.
TEST(FilesInApplication, AStreamInterruptedByAFilePreviewPlaysAgainFromItsPanel)
{
    const auto head = streamStart(2.0);
    std::atomic<bool> release { false };
    LoopbackHttpServer generator([&](const HttpRequest&, juce::StreamingSocket& client) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/x-tarnvelle-audio-stream\r\nConnection: close\r\n\r\n" + head;
        client.write(answer.data(), (int) answer.size());
        // The rest of the song is still being made.
        while (! release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    // Lets the answer end before the server goes, however the test ends.
    struct Release
    {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } releaseAtEnd { release };
    TempFolder folder;
    const auto loops = folder / "Loops";
    loops.createDirectory();
    tone(loops.getChildFile("Pad.wav"), 44100.0, 30.0);
    DialogAnswers answers(folder / "bin", loops);
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    auto& files = window->getPreviewPlayer();
    auto& streams = window->getStreamingPreviewPlayer();

    pageScriptResult(view, "const p=window.__tarnvelleServices.stream;p.show();"
                           "await p.openStream({kind:'morwen',params:{kind:'morwen',url:'" + generator.baseUrl() + "/s',body:'{}',headers:{}}});");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleServices.stream.peaks.buckets>=39", 30000)) << "two seconds of buckets arrived";
    const auto pressPlay = [&] { evaluateAndWait(view, "document.querySelector('[data-testid=stream-play]').click()"); };
    pressPlay();
    // Played up to what has arrived, the stream waits for more, still attached.
    ASSERT_TRUE(pumpUntil([&] { return streams.hasBuffer(); }, 20000));

    openBrowserOnChosenFolder(view);
    ASSERT_TRUE(pageSays(view, "document.querySelectorAll('[data-testid=browser-entry]').length>0", 20000));
    evaluateAndWait(view, clickEntry("Pad.wav"));
    ASSERT_TRUE(pumpUntil([&] { return ! streams.hasBuffer(); }, 20000));
    // The file plays out (the test device is faster than real time) and is let go.
    ASSERT_TRUE(pumpUntil([&] { return ! files.isLoaded(); }, 30000));

    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=stream-play]').textContent==='Play'", 20000))
        << pageScriptResult(view, "return [document.querySelector('[data-testid=stream-panel]').innerText];")[0].toString();
    // The panel still shows the stream's place, not the file's.
    EXPECT_TRUE(pageSays(view, "/^0:0[0-2] \\/ 0:02$/.test(document.querySelector('[data-testid=stream-time]').textContent)"))
        << pageScriptResult(view, "return [document.querySelector('[data-testid=stream-time]').textContent];")[0].toString();
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-files-stream-after-file.png"));
    pressPlay();
    EXPECT_TRUE(pumpUntil([&] { return streams.hasBuffer(); }, 20000))
        << pageScriptResult(view, "return [document.querySelector('[data-testid=stream-panel]').innerText];")[0].toString();
    EXPECT_FALSE(files.isLoaded());
    window.reset();
}

// The finished song's "Add to session", from the panel's own Generate:
// downloaded into the saved session's folder under a name no file has, and
// imported at the play head. A download that holds no audio (the service
// answered with a page) says it was not added and adds nothing; a real one is
// a region in the engine; with every name taken, no file is replaced.
TEST(FilesInApplication, AGeneratedSongAddedToTheSessionSaysWhetherItWasImported)
{
    TempFolder folder;
    juce::MemoryBlock song;
    tone(folder / "song.wav", 48000.0, 1.0).loadFileAsData(song);
    std::atomic<bool> songIsAudio { false };
    std::unique_ptr<LoopbackHttpServer> generator;
    generator = std::make_unique<LoopbackHttpServer>([&](const HttpRequest& r, juce::StreamingSocket& client) {
        // The page asks the service from its own origin.
        juce::StringPairArray cors;
        cors.set("Access-Control-Allow-Origin", "*");
        cors.set("Access-Control-Allow-Methods", "POST, OPTIONS");
        cors.set("Access-Control-Allow-Headers", "content-type");
        const auto base = generator->baseUrl();
        const auto text = [&](int status, const juce::String& type, const juce::String& body) {
            LoopbackHttpServer::writeResponse(client, status, type, juce::MemoryBlock(body.toRawUTF8(), body.getNumBytesAsUTF8()), cors);
        };
        if (r.method == "OPTIONS")
            return text(204, "text/plain", "");
        if (r.path.startsWith("/generate"))
            return text(200, "application/json", "{\"kind\":\"morwen\",\"url\":\"" + base + "/s\"}");
        if (r.path.startsWith("/night.wav"))
            return songIsAudio ? LoopbackHttpServer::writeResponse(client, 200, "audio/wav", song)
                               : text(200, "text/html", "<html>Try again later</html>");
        const auto body = streamStart(0.5) + frame(3, "{\"title\":\"Night drive\",\"audioUrl\":\"" + base.toStdString() + "/night.wav\"}");
        LoopbackHttpServer::writeResponse(client, 200, "application/x-tarnvelle-audio-stream", juce::MemoryBlock(body.data(), body.size()));
    });
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(startNewSession(view));
    ASSERT_TRUE(saveSession(view, "Generated", false));
    evaluateAndWait(view, "localStorage.setItem('tarnvelle.services.v1'," + juce::JSON::toString("{\"generationService\":\"" + generator->baseUrl() + "/generate\"}") + ")");

    const auto addFinishedSong = [&] {
        evaluateAndWait(view, "window.__tarnvelleServices.stream.show();document.querySelector('[data-testid=stream-generate]').click()");
        EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=stream-add]').hidden", 30000));
        evaluateAndWait(view, "document.querySelector('[data-testid=stream-add]').click()");
        EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=stream-add]').disabled"
                                   "&&document.querySelector('[data-testid=stream-status]').textContent.includes('Night drive')", 30000));
        return pageScriptResult(view, "return [document.querySelector('[data-testid=stream-status]').textContent];")[0].toString();
    };

    EXPECT_EQ(addFinishedSong(), "Night drive.wav was downloaded but could not be added to the session.");
    EXPECT_EQ(pageScriptResult(view, bridgeCallScript("regions.getAll")).size(), 0);
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-files-generated-not-added.png"));

    songIsAudio = true;
    EXPECT_EQ(addFinishedSong(), "Night drive (2).wav was added to the session.");
    const auto regions = pageScriptResult(view, bridgeCallScript("regions.getAll"));
    ASSERT_EQ(regions.size(), 1);
    EXPECT_NEAR((double) regions[0]["end"]["millis"] - (double) regions[0]["start"]["millis"], 1000.0, 1.0);

    // With every name up to "(99)" taken, the download replaces none of them.
    const auto downloads = juce::File(pageScriptResult(view, "return [window.__tarnvelleRegions.savedPath()];")[0].toString())
                               .getSiblingFile("audio-files");
    for (int n = 3; n <= 99; ++n)
        downloads.getChildFile("Night drive (" + juce::String(n) + ").wav").replaceWithText("take " + juce::String(n));
    EXPECT_EQ(addFinishedSong(), "The session's audio-files folder already holds Night drive.wav and 98 more of its name; nothing was downloaded.");
    EXPECT_EQ(downloads.getChildFile("Night drive (99).wav").loadFileAsString(), "take 99");
    EXPECT_EQ(pageScriptResult(view, bridgeCallScript("regions.getAll")).size(), 1);
    window.reset();
}

namespace
{
std::string sha1Hex(const std::string& bytes)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1((const unsigned char*) bytes.data(), bytes.size(), digest);
    return juce::String::toHexString(digest, SHA_DIGEST_LENGTH, 0).toLowerCase().toStdString();
}
} // namespace

// The self-update from the page's banner, with this build running as an
// application image (a file in a temporary folder), the update tool a fake
// that downloads from an HTTPS loopback server, and the release's control
// file naming the new image's size and SHA-1: a download that differs from
// it fails and leaves the image as it was; the right one replaces the image,
// and the application keeps running until the musician quits.
TEST(FilesInApplication, ASelfUpdateReplacesTheImageOnlyWithTheImageTheReleaseDescribes)
{
    TempFolder folder;
    const auto image = folder / "Tarnvelle_Pro.AppImage";
    const std::string oldImage = "old image bytes", newImage = std::string(200000, 'n') + "new image";
    image.replaceWithData(oldImage.data(), oldImage.size());
    const auto tools = folder / "AppDir/usr/bin";
    ASSERT_TRUE(tools.createDirectory());
    ASSERT_TRUE(juce::File(TARNVELLE_SERVICE_FAKES).getChildFile("appimageupdatetool").createSymbolicLink(tools.getChildFile("appimageupdatetool"), true));

    const auto certificate = TestCertificate::create();
    certificate.writeAuthorityFile(folder / "ca.pem");
    std::mutex servedLock;
    std::string served = std::string(newImage.size(), 'w');
    juce::String base;
    LoopbackHttpsServer server(certificate, [&](const HttpRequest& r) {
        LoopbackHttpsServer::Response response;
        std::lock_guard<std::mutex> g(servedLock);
        if (r.path.startsWith("/pro/linux/x86_64/latest.json"))
            response.body = "{\"version\":\"9.8.7\",\"zsyncUrl\":\"" + base.toStdString() + "/release.zsync\"}";
        else if (r.path.startsWith("/release.zsync"))
            response.body = "zsync: 0.6.2\nFilename: Tarnvelle_Pro.AppImage\nBlocksize: 2048\nLength: " + std::to_string(newImage.size())
                            + "\nSHA-1: " + sha1Hex(newImage) + "\n\n\x01\x02 block sums";
        else if (r.path.startsWith("/image"))
            response.body = served;
        else
            response.status = 404;
        return response;
    });
    base = server.baseUrl();
    HttpsFetch::setCertificateAuthorityFileForTesting(folder / "ca.pem");
    update_feed::setFeedBaseForTesting(base + "/pro/linux");
    setenv("APPIMAGE", image.getFullPathName().toRawUTF8(), 1);
    setenv("APPDIR", (folder / "AppDir").getFullPathName().toRawUTF8(), 1);
    setenv("FAKE_TOOL_CA", (folder / "ca.pem").getFullPathName().toRawUTF8(), 1);
    setenv("FAKE_TOOL_IMAGE_URL", (base + "/image").toRawUTF8(), 1);
    setenv("FAKE_TOOL_LOG", (folder / "tool.log").getFullPathName().toRawUTF8(), 1);
    const auto imageBytes = [&] {
        juce::MemoryBlock data;
        image.loadFileAsData(data);
        return data.toString().toStdString();
    };
    {
        auto window = openApplication();
        ASSERT_NE(window, nullptr);
        auto& view = window->getMainWebView();
        auto& updates = window->getUpdateManager();
        const auto bannerSays = [&](const juce::String& status) {
            return pageSays(view, "document.querySelector('[data-testid=update-banner]').dataset.status===" + juce::JSON::toString(status)
                                      + "&&!document.querySelector('[data-testid=update-banner]').hidden", 60000);
        };
        const auto click = [&](const juce::String& testId) {
            evaluateAndWait(view, "document.querySelector('[data-testid=update-banner] [data-testid=" + testId + "]').click()");
        };
        ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 60000));
        // The check made at start offers the release.
        ASSERT_TRUE(bannerSays("available")) << updates.getDebugData();

        click("update-now");
        ASSERT_TRUE(bannerSays("error")) << updates.getDebugData();
        EXPECT_TRUE(updates.getDebugData().contains("\nverified=0\n")) << updates.getDebugData();
        EXPECT_EQ(imageBytes(), oldImage);
        EXPECT_EQ(folder.file().findChildFiles(juce::File::findFiles, false, "*Tarnvelle_Pro*").size(), 1) << "a staged copy was left";
        photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-files-update-refused.png"));

        {
            std::lock_guard<std::mutex> g(servedLock);
            served = newImage;
        }
        click("update-retry");
        ASSERT_TRUE(bannerSays("available"));
        click("update-now");
        ASSERT_TRUE(bannerSays("ready")) << updates.getDebugData();
        EXPECT_EQ(imageBytes(), newImage);
        EXPECT_FALSE(juce::MessageManager::getInstance()->hasStopMessageBeenSent());
        EXPECT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=update-banner] [data-testid=update-quit]')"));
        photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-files-update-ready.png"));
        window.reset();
    }
    for (auto* name : { "APPIMAGE", "APPDIR", "FAKE_TOOL_CA", "FAKE_TOOL_IMAGE_URL", "FAKE_TOOL_LOG" })
        unsetenv(name);
    update_feed::setFeedBaseForTesting({});
    HttpsFetch::setCertificateAuthorityFileForTesting({});
}
