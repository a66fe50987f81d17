// The page's outside services inside the real application on the virtual
// display, with the services as loopback servers: an update check against an
// HTTPS feed shows the new version, a queued report is sent to
// an intake and leaves the queue, a session goes to support storage and its
// packed files are deleted, a framed generated-audio stream grows the
// player's waveform and ends with its result, and a browser sign-in (a fake
// xdg-open first on PATH) ends signed in through a loopback token endpoint.
#include "app/window/MainWindow.h"
#include "diagnostics/DiagnosticManager.h"

#include "services/HttpsFetch.h"
#include "services/UpdateFeed.h"
#include "services/UpdateManager.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackHttpsServer.h"
#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// What the loopback services received.
struct Received
{
    // A server's handler appends while the test body reads, so both methods take this lock;
    // without it a read could meet a vector that is being reallocated.
    std::mutex lock;
    std::vector<HttpRequest> requests;

    void add(const HttpRequest& r)
    {
        std::lock_guard<std::mutex> g(lock);
        requests.push_back(r);
    }

    // Returns a copy, so the caller can loop over it without holding the lock. Each call is a new
    // snapshot: code that needs a size and contents that agree keeps one copy, as the report test
    // does with its sent list.
    std::vector<HttpRequest> copy()
    {
        std::lock_guard<std::mutex> g(lock);
        return requests;
    }
};

// The page reaches outside services from its own origin, so they answer for any origin.
juce::StringPairArray corsHeaders()
{
    // A JSON body or a PUT makes a cross-origin request need a preflight, which succeeds when the
    // method and the content-type header are both listed here. The preflight's answer and the real
    // one go through the same headers.
    juce::StringPairArray h;
    h.set("Access-Control-Allow-Origin", "*");
    h.set("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
    h.set("Access-Control-Allow-Headers", "content-type");
    return h;
}

// The length is taken in UTF-8 bytes, not characters, because a character such as é takes two
// bytes and a count of characters would cut the body short. An empty body gives an empty block, as
// the 204 answers use it.
void answer(juce::StreamingSocket& client, int status, const juce::String& type, const juce::String& body)
{
    juce::MemoryBlock bytes(body.toRawUTF8(), body.getNumBytesAsUTF8());
    LoopbackHttpServer::writeResponse(client, status, type, bytes, corsHeaders());
}

// Packs one frame of the stream: a type byte, the payload's length in four bytes with the highest
// first, then the payload. The 33 bytes of the format JSON sent as type 1 start with 01 00 00 00
// 21, and 192000 bytes of audio as type 2 start with 02 00 02 EE 00.
std::string frame(int type, const std::string& payload)
{
    std::string out(1, (char) type);
    const auto length = (juce::uint32) payload.size();
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back((char) ((length >> shift) & 0xff));
    return out + payload;
}

// Owns a visible main window whose page has been told to load. The constructor does not wait for
// the page, so each test first waits for the ready mark. The tests declare their servers before
// the App, so the window is destroyed first and the page never outlives a server it may still
// call.
struct App
{
    std::unique_ptr<MainWindow> window;

    App()
    {
        useWebViewTestHost();
        window = std::make_unique<MainWindow>("Tarnvelle Pro");
        // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor. A failure here is reported but the window is still shown.
        EXPECT_TRUE(window->createInitialEdit());
        window->startMainTimer();
        window->loadFrontend();
        window->setVisible(true);
    }

    webview::WebView& view() { return window->getMainWebView(); }

    // Takes JSON text and quotes it once more, so that the script holds a string literal and
    // localStorage receives text rather than an object. Call it once the page is ready, since the
    // storage belongs to the loaded page's origin. The tests do not reload afterwards, so the
    // running page has to pick the values up.
    void settings(const juce::String& json)
    {
        evaluateAndWait(view(), "localStorage.setItem('tarnvelle.services.v1'," + juce::JSON::toString(json) + ")");
    }
};

juce::File diagnosticsFolder()
{
    // One diagnostics folder for the whole run: the manager starts once per process.
    static TempFolder folder;
    auto& diagnostics = DiagnosticManager::instance();
    // The first caller starts the manager and later callers get the same folder, so files left by
    // one test are still there for the next. The path returned is the manager's own, which also
    // holds when something else initialised it first.
    if (! diagnostics.isInitialised())
        diagnostics.initialise(folder / "Diagnostics");
    return diagnostics.getFolder();
}
} // namespace

TEST(ServicesInApplication, AQueuedReportIsSentToALoopbackIntakeAndLeavesTheQueue)
{
    // Called for its effect: the manager has to be on the temporary folder before the window below
    // is built. The returned path is not needed here.
    diagnosticsFolder();
    Received received;
    // Preflights are answered but not recorded, so the number of received requests equals the
    // number of reports sent and can be compared with the page's list.
    LoopbackHttpServer intake([&](const HttpRequest& r, juce::StreamingSocket& client) {
        if (r.method == "OPTIONS")
            return answer(client, 204, "", "");
        received.add(r);
        answer(client, 200, "application/json", "{}");
    });
    App app;
    auto& view = app.view();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 60000));
    app.settings("{\"reportIntake\":\"" + intake.baseUrl() + "/intake\"}");

    pageScriptResult(view, "await tarnvelle.call('diagnostics.enqueueReport',{incidentType:'frontend_diagnostic',details:{note:'from the page'}});");
    // The writer puts the report in the queue a moment later; the page lists it once it is there.
    // The page looks again until the outer ceiling ends the wait, however slow the writer is.
    // On a loaded machine the session's slow opening is queued as a report of its own, so
    // the queue may hold more than the page's report: all of them are sent.
    evaluateAndWait(view, "window.__listed=0;(async()=>{while(!window.__listed){"
                          "await window.__tarnvelleServices.reports.refresh();"
                          "const types=[...document.querySelectorAll('[data-testid=reports-list] li[data-readable=true] .report-type')].map(e=>e.textContent);"
                          "window.__listed=types.includes('frontend_diagnostic')?types.length:0;"
                          "await new Promise(r=>setTimeout(r,100));}})().catch(e=>{window.__listed=String(e);});");
    // The page's loop leaves the count at 0 until its own report is listed, then stores the number
    // of readable reports and stops. If a refresh throws, the error's text is stored instead; that
    // text is not a number, so the comparison stays false and the failure message prints it.
    ASSERT_TRUE(pageSays(view, "window.__listed>=1", 120000)) << evaluateAndWait(view, "String(window.__listed)")->toString();
    const int listed = (int) *evaluateAndWait(view, "window.__listed");
    evaluateAndWait(view, "document.querySelector('[data-testid=reports-send]').click()");
    ASSERT_TRUE(pumpUntil([&] { return (int) received.copy().size() == listed; }, 30000)) << received.copy().size() << " of " << listed;
    const auto sent = received.copy();
    // Other reports may have been sent along, so the check is for exactly one of the page's type:
    // none would mean it was lost, two that it was sent twice.
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& r) {
                  return juce::JSON::parse(r.body.toString())["incidentType"].toString() == "frontend_diagnostic";
              }), 1);
    // The intake having received a report does not mean that the queue has dropped it yet, so the
    // queue is asked again every 100 ms, up to 1000 times. The reply may carry the list itself or
    // a resource path to fetch it from; both are handled. The script gives 0 for an empty list and
    // -1 when it never became empty.
    const auto left = pageScriptResult(view, "for(let i=0;i<1000;i++){const x=await tarnvelle.call('diagnostics.getQueuedReports',{});"
                                 "const r=x&&x.result!==undefined?x.result:x;const v=r&&r.resourcePath?await (await fetch(r.resourcePath)).json():r;"
                                 "if(Array.isArray(v)&&v.length===0)return 0;await new Promise(r=>setTimeout(r,100));}return -1;");
    EXPECT_EQ((int) left, 0) << "the acknowledged report left the queue";
}

TEST(ServicesInApplication, ASessionGoesToSupportStorageAndItsPackedFilesAreDeleted)
{
    const auto diagnostics = diagnosticsFolder();
    Received received;
    // Each request is recorded whatever its method, so the count of two further down also rules
    // out a preflight or a repeated upload.
    LoopbackHttpServer storage([&](const HttpRequest& r, juce::StreamingSocket& client) {
        received.add(r);
        answer(client, 200, "application/json", "{}");
    });
    App app;
    auto& view = app.view();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 60000));
    app.settings("{\"supportStorage\":\"" + storage.baseUrl() + "/cases\"}");
    evaluateAndWait(view, "document.querySelector('[data-testid=save-session]').click()");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=field-name]')"));
    evaluateAndWait(view, "document.querySelector('[data-testid=field-name]').value='Support case';document.querySelector('[data-testid=dialog-ok]').click()");
    // The name typed without an extension comes back as a path ending in .tvs. Waiting for it
    // makes sure that the save has finished before the session is sent.
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.savedPath().endsWith('Support case.tvs')", 30000));

    evaluateAndWait(view, "document.querySelector('[data-testid=send-to-support]').click()");
    evaluateAndWait(view, "document.querySelector('[data-testid=support-case-id]').value='CASE-1';document.querySelector('[data-testid=support-send]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=support-status]').textContent.includes('was sent for case CASE-1')", 30000))
        << evaluateAndWait(view, "document.querySelector('[data-testid=support-status]').textContent")->toString();
    const auto requests = received.copy();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests)
    {
        EXPECT_EQ(r.method, "PUT");
        EXPECT_TRUE(r.path.startsWith("/cases/CASE-1/")) << r.path;
        EXPECT_GT(r.body.getSize(), 0u);
    }
    // Searches the whole diagnostics folder below its top level too and counts files with
    // case-uploads anywhere in their path. Folders are not counted, so an empty one left behind
    // does not matter. The count is taken once without waiting, which is what makes the order of
    // deletion and status part of the test.
    const auto packedLeft = [&] {
        juce::Array<juce::File> files;
        diagnostics.findChildFiles(files, juce::File::findFiles, true, "*");
        return std::count_if(files.begin(), files.end(), [](const juce::File& f) { return f.getFullPathName().contains("case-uploads"); });
    };
    EXPECT_EQ(packedLeft(), 0) << "the packed files are deleted before the page says the case was sent";
}

TEST(ServicesInApplication, AFramedStreamFromALoopbackServerGrowsTheWaveformAndEndsWithItsResult)
{
    // One second of interleaved stereo in 16-bit samples, low byte first: 48000 frames of 2
    // channels and 2 bytes make 192000 bytes. At i = 1 the value 599.75 is cut to 599, or 0x0257,
    // and written as 57 02 for each channel. The unsigned type keeps the shift well defined for
    // the negative half of the wave.
    std::string pcm;
    for (int i = 0; i < 48000; ++i)
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto v = (juce::uint16) (juce::int16) (12000.0 * std::sin(i * 0.05));
            pcm.push_back((char) (v & 0xff));
            pcm.push_back((char) (v >> 8));
        }
    // The order matters: the format frame tells how to read the audio that follows, and the last
    // frame carries the title that the page shows as the result.
    const auto body = frame(1, "{\"sampleRate\":48000,\"channels\":2}") + frame(2, pcm) + frame(3, "{\"title\":\"Loopback song\"}");
    LoopbackHttpServer generator([&](const HttpRequest&, juce::StreamingSocket& client) {
        juce::MemoryBlock bytes(body.data(), body.size());
        LoopbackHttpServer::writeResponse(client, 200, "application/x-tarnvelle-audio-stream", bytes);
    });
    App app;
    auto& view = app.view();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 60000));
    pageScriptResult(view, "const p=window.__tarnvelleServices.stream;p.show();"
                    "await p.openStream({kind:'morwen',params:{kind:'morwen',url:'" + generator.baseUrl() + "/s',body:'{}',headers:{}}});");
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleServices.stream.peaks.buckets>=19", 30000)) << "one second of buckets arrived";
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=stream-result]').textContent==='Finished: Loopback song'", 30000));
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=stream-status]').textContent==='All audio received.'"));
}

TEST(ServicesInApplication, ABrowserSignInEndsSignedInThroughALoopbackTokenEndpoint)
{
    TempFolder folder;
    const auto fakes = juce::File(TARNVELLE_SERVICE_FAKES);
    // The folder of fakes goes in front of the existing PATH, so a lookup of xdg-open finds the
    // fake before an installed one. The environment is set before the App is built, so that
    // processes it starts inherit these values.
    const juce::String path = fakes.getFullPathName() + ":" + juce::String(std::getenv("PATH"));
    setenv("PATH", path.toRawUTF8(), 1);
    setenv("FAKE_OAUTH_STEPS", "favicon,redirect", 1);
    setenv("FAKE_OAUTH_CODE", "code-7", 1);
    setenv("FAKE_XDG_OPEN_LOG", (folder / "xdg-open.log").getFullPathName().toRawUTF8(), 1);

    // Encodes one part of a token as unpadded base64url: + and / become - and _, and the trailing
    // = signs are dropped. The 14 bytes of the first header give 20 characters of base64, of which
    // 19 remain.
    const auto part = [](const juce::String& json) { return juce::Base64::toBase64(json).replaceCharacters("+/", "-_").trimCharactersAtEnd("="); };
    const auto idToken = part("{\"alg\":\"none\"}") + "." + part("{\"sub\":\"u-9\",\"name\":\"Loop Back\",\"email\":\"loop@example.com\"}") + ".s";
    Received received;
    LoopbackHttpServer tokens([&](const HttpRequest& r, juce::StreamingSocket& client) {
        if (r.method == "OPTIONS")
            return answer(client, 204, "", "");
        received.add(r);
        answer(client, 200, "application/json", "{\"id_token\":\"" + idToken + "\",\"refresh_token\":\"r-9\",\"expires_in\":3600}");
    });
    App app;
    auto& view = app.view();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 60000));
    app.settings("{\"oauthClientId\":\"client-9\",\"tokenEndpoint\":\"" + tokens.baseUrl() + "/token\"}");
    evaluateAndWait(view, "document.querySelector('[data-testid=account-sign]').click()");
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=account-name]').textContent==='Loop Back'", 30000));
    ASSERT_EQ(received.copy().size(), 1u);
    // The code set for the fake browser has to come back here, which shows that it travelled
    // through the redirect into the token request. The verifier is checked by name, as its value
    // is not known to the test.
    const auto form = received.copy()[0].body.toString();
    EXPECT_TRUE(form.contains("code=code-7")) << form;
    EXPECT_TRUE(form.contains("code_verifier=")) << form;
    const auto stored = pageScriptResult(view, "return await tarnvelle.call('auth.getStoredState',{});");
    // The reply is accepted either wrapped in a result property or as the bare state.
    const auto state = stored.hasProperty("result") ? stored["result"] : stored;
    EXPECT_TRUE((bool) state["authenticated"]);
    EXPECT_EQ(state["email"].toString(), "loop@example.com");
    // Clears the account just stored, so that the signed-in state does not outlast the test.
    pageScriptResult(view, "await tarnvelle.call('auth.clearState',{reason:'',email:'loop@example.com'});");
}

TEST(ServicesInApplication, AnUpdateCheckAgainstALoopbackFeedShowsTheNewVersion)
{
    TempFolder folder;
    const auto certificate = TestCertificate::create();
    certificate.writeAuthorityFile(folder / "ca.pem");
    LoopbackHttpsServer feed(certificate, [](const HttpRequest& r) {
        LoopbackHttpsServer::Response response;
        // A prefix match, so a query after the file name is still answered. Other paths get a 404,
        // so a wrongly built feed address fails the test.
        if (! r.path.startsWith("/pro/linux/x86_64/latest.json"))
        {
            response.status = 404;
            return response;
        }
        response.body = R"({"version":"9.8.7","zsyncUrl":"https://127.0.0.1/release.zsync","notesMarkdown":"Faster <b>bounces</b>."})";
        return response;
    });
    HttpsFetch::setCertificateAuthorityFileForTesting(folder / "ca.pem");
    // Both overrides must be in place before the App exists, because a check is already made at
    // start. The inner block ends the App before they are cleared again, so no check of this
    // window runs against the cleared settings.
    update_feed::setFeedBaseForTesting(feed.baseUrl() + "/pro/linux");
    {
        App app;
        auto& view = app.view();
        ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 60000));
        // The check made at start comes first; this build is no application
        // image, and nobody asked, so it is kept for the debug data and the
        // page shows nothing.
        ASSERT_TRUE(pumpUntil([&] { return app.window->getUpdateManager().getDebugData().isNotEmpty(); }, 30000));
        EXPECT_TRUE(app.window->getUpdateManager().getDebugData().contains("error=Automatic updates require the AppImage build."));
        EXPECT_EQ(app.window->getUpdateManager().getStatus(), "idle");
        EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=update-banner]').hidden"));
        // The same feed is asked again, this time by a click, and now the answer reaches the page
        // instead of staying in the debug data.
        evaluateAndWait(view, "document.querySelector('[data-testid=check-updates]').click()");
        EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=update-banner]').dataset.status==='available'"
                                   "&&document.querySelector('[data-testid=update-title]').textContent.includes('9.8.7')", 30000))
            << evaluateAndWait(view, "document.querySelector('[data-testid=update-banner]').textContent")->toString();
        // The tags must appear literally. Had the notes been inserted as HTML, the text content
        // would read "Faster bounces." and the comparison would fail.
        EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=update-notes]').textContent==='Faster <b>bounces</b>.'"));
    }
    update_feed::setFeedBaseForTesting({});
    HttpsFetch::setCertificateAuthorityFileForTesting({});
}
