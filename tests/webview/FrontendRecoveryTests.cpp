// Loading the main page: network-error back-off and renderer-death recovery.
#include "tests/webview/WebViewTestSupport.h"

#include "app/webview/FrontendRecovery.h"
#include "app/webview/NativeFileDrop.h"
#include "diagnostics/OutputSinkSlots.h"
#include "platform/webview/WebViewHostConnection.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// Joins a FrontendRecovery to a real view and replaces each hook with a counter or a stored value,
// so a test can read what recovery decided. The hooks capture this, so the fixture has to stay
// where it was built. The recovery member is declared after the view and is therefore destroyed
// before it.
struct RecoveryFixture
{
    explicit RecoveryFixture(webview::WebView::Options options = {})
        : view(options.withResourceProvider(testPageProvider()))
    {
        view.setSize(400, 300);
        FrontendRecovery::Hooks hooks;
        // Recovery reads the time from this field, so a test moves through the two-minute window
        // by setting a number instead of waiting.
        hooks.nowMs = [this] { return now; };
        hooks.resetInFlightRequests = [this] { ++inFlightResets; };
        hooks.scheduleFirstUpdateCheck = [this] { ++updateChecks; };
        hooks.stopTransport = [this] { ++transportStops; };
        hooks.reportTermination = [this](const juce::String&, const juce::String& recovery) { recoveries.add(recovery); };
        hooks.showRestartedNotice = [this] { ++notices; };
        // No dialog opens. The answer callback is kept for the test to call: 1 stands for
        // "Reload", 0 for "Quit".
        hooks.askAfterRepeatedDeaths = [this](std::function<void(int)> answer) { ++dialogs; dialogAnswer = std::move(answer); };
        hooks.requestQuit = [this] { ++quitRequests; };
        hooks.quitPending = [this] { return quitPending; };
        hooks.confirmQuit = [this] { ++quitConfirmations; };
        recovery = std::make_unique<FrontendRecovery>(view, std::move(hooks));
        // Replaces the view's timer: the delay is recorded and the callback parked until the test
        // runs it. Only the latest callback is kept.
        view.delayedCall = [this](int ms, std::function<void()> fn) { delays.push_back(ms); pendingRetry = std::move(fn); };
    }

    FrontendWebView view;
    std::unique_ptr<FrontendRecovery> recovery;
    juce::int64 now = 1'000'000;
    int inFlightResets = 0, updateChecks = 0, transportStops = 0, notices = 0, dialogs = 0, quitRequests = 0,
        quitConfirmations = 0;
    bool quitPending = false;
    juce::StringArray recoveries;
    std::vector<int> delays;
    std::function<void()> pendingRetry;
    std::function<void(int)> dialogAnswer;
};
} // namespace

// pageLoadHadNetworkError returns false when it has scheduled a retry and true when the error page
// should show. The delay is 250 ms times the attempt number, capped at 2000 ms: attempt 3 waits
// 750, attempt 8 reaches 2000, and attempts 9 and 10 stay there.
TEST(FrontendWebView, NetworkErrorsRetryWithBackOffUntilTheEleventh)
{
    RecoveryFixture f;
    int retries = 0;
    f.view.retryAction = [&] { ++retries; };

    for (int attempt = 1; attempt <= 10; ++attempt)
    {
        EXPECT_FALSE(f.view.pageLoadHadNetworkError("Could not connect")) << attempt;
        // This has to stop the test on failure, because calling an empty std::function throws.
        ASSERT_TRUE(f.pendingRetry);
        f.pendingRetry();
        // Emptied after each retry, so that a callback found here later must come from a new
        // error. The check after the eleventh error depends on this.
        f.pendingRetry = nullptr;
    }
    EXPECT_EQ(f.delays, (std::vector<int> { 250, 500, 750, 1000, 1250, 1500, 1750, 2000, 2000, 2000 }));
    EXPECT_EQ(retries, 10);

    EXPECT_TRUE(f.view.pageLoadHadNetworkError("Could not connect")); // the error page
    EXPECT_FALSE(f.pendingRetry);

    // A completed load resets the count: the next error starts at 250 ms again.
    f.view.pageFinishedLoading("juce://juce.backend/");
    EXPECT_EQ(f.view.failedAttempts, 0);
    f.delays.clear();
    EXPECT_FALSE(f.view.pageLoadHadNetworkError("Could not connect"));
    EXPECT_EQ(f.delays, std::vector<int> { 250 });
}

// The fixture sets no retryAction and this test does not call loadFrontend, which would install
// one. With nothing to retry, the first error already answers true.
TEST(FrontendWebView, WithoutARetryActionTheErrorPageShowsAtOnce)
{
    RecoveryFixture f;
    EXPECT_TRUE(f.view.pageLoadHadNetworkError("offline"));
}

// Loading twice separates the work done per load from the work done once: in-flight requests are
// reset for both loads, while the update check is scheduled for the first only.
TEST(FrontendRecovery, LoadFrontendInstallsHandlersOnceAndSchedulesOneUpdateCheck)
{
    useWebViewTestHost();
    RecoveryFixture f;
    f.recovery->loadFrontend();
    f.recovery->loadFrontend();
    EXPECT_TRUE(f.view.retryAction && f.view.terminationHandler && f.view.pageFinishedHandler);
    EXPECT_EQ(f.updateChecks, 1);
    EXPECT_EQ(f.inFlightResets, 2);
    EXPECT_EQ(f.view.getCurrentURL(), "juce://juce.backend/");
}

// The clock advances 10 s per death, so at the fourth the first is only 30 s old and all four lie
// inside the window. The first three each stop the transport and reload; the fourth exceeds the
// limit and asks the user.
TEST(FrontendRecovery, ThreeDeathsInTwoMinutesReloadTheFourthAsks)
{
    useWebViewTestHost();
    RecoveryFixture f;
    f.recovery->loadFrontend();
    // The two counters are already zero at the start, so what this really waits for is the
    // embedded component, which must exist before the first kill.
    ASSERT_TRUE(pumpUntil([&] { return f.view.failedAttempts == 0 && f.notices == 0 && f.view.getEmbeddedComponent() != nullptr; }, 30000));

    for (int death = 1; death <= 3; ++death)
    {
        f.now += 10'000;
        // Taken before the kill, so the wait below ends on the notice for this death and not on an
        // earlier one.
        const int noticesBefore = f.notices;
        // Killing the host exercises the whole path from a lost process to the termination
        // handler, unlike the tests that call handleRendererDeath directly.
        webview::HostConnection::instance().killHostForTesting();
        // The reload brings a fresh host and page; the notice follows the completed load.
        ASSERT_TRUE(pumpUntil([&] { return f.notices == noticesBefore + 1; }, 30000)) << "death " << death;
        EXPECT_EQ(f.recoveries[death - 1], "reloaded");
        EXPECT_FALSE(f.recovery->isRendererRecovering());
    }
    EXPECT_EQ(f.dialogs, 0);
    EXPECT_EQ(f.transportStops, 3);

    f.now += 10'000;
    // This death goes through the view's own terminate call. No reload follows it, so the wait is
    // for the dialog and not for a notice.
    f.view.terminateWebProcess();
    ASSERT_TRUE(pumpUntil([&] { return f.dialogs == 1; }, 30000));
    EXPECT_EQ(f.recoveries[3], "gave_up");

    // "Reload" empties the history: three more deaths reload on their own.
    f.dialogAnswer(1);
    EXPECT_TRUE(f.recovery->getDeathTimes().empty());
    // The answer has only started the reload; the notice stays owed until that load completes.
    EXPECT_TRUE(f.recovery->isRestartedNoticePending());
}

// At the fourth death the first is 120,001 ms old and drops out, leaving those at 1,000, 2,000 and
// 120,001 ms, so it still reloads. At 121,000 ms the death at 1,000 ms is exactly 120,000 ms old
// and stays, which makes four and brings up the dialog.
TEST(FrontendRecovery, DeathsOlderThanTheWindowNoLongerCount)
{
    useWebViewTestHost();
    RecoveryFixture f;
    // Deaths at 0, 1, 2 s and then 120,001 ms after the first: only three remain.
    for (const juce::int64 at : { 0LL, 1000LL, 2000LL, 120'001LL })
    {
        f.now = 5'000'000 + at;
        f.recovery->handleRendererDeath("crashed");
    }
    EXPECT_EQ(f.recoveries, juce::StringArray({ "reloaded", "reloaded", "reloaded", "reloaded" }));
    EXPECT_EQ(f.recovery->getDeathTimes().size(), 3u);

    // Exactly 120,000 ms old still counts.
    f.now = 5'000'000 + 121'000;
    f.recovery->handleRendererDeath("crashed");
    EXPECT_EQ(f.recoveries[4], "gave_up");
    EXPECT_EQ(f.dialogs, 1);

    // "Quit" posts the quit request.
    f.dialogAnswer(0);
    // The request is posted rather than made inside the answer, so the message loop has to run
    // before the counter can change.
    pumpUntil([&] { return f.quitRequests == 1; }, 2000);
    EXPECT_EQ(f.quitRequests, 1);
}

// A pending quit is decided before any recovery work: the quit is confirmed at once, the transport
// is left alone and the death is not entered in the history.
TEST(FrontendRecovery, ADeathDuringAPendingQuitConfirmsTheQuitWithoutReload)
{
    RecoveryFixture f;
    f.quitPending = true;
    f.recovery->handleRendererDeath("crashed");
    EXPECT_EQ(f.recoveries, juce::StringArray({ "quit" }));
    EXPECT_EQ(f.quitConfirmations, 1);
    EXPECT_EQ(f.transportStops, 0);
    EXPECT_TRUE(f.recovery->getDeathTimes().empty());
}

TEST(FrontendWebView, TheLocalStorageSeedReachesThePageBeforeItsScripts)
{
    juce::StringPairArray entries;
    entries.set("", "ignored");
    EXPECT_TRUE(localStorageSeedScript(entries).startsWith("(function(){try{var s={};"));

    useWebViewTestHost();
    // The quotes and the non-ASCII letter check that the value survives being written into script
    // text and read back.
    entries.set("theme", juce::String::fromUTF8("dunkel \"ä\""));
    // The user script seeds localStorage and copies the value to window.__seed; the test page's
    // inline script then copies that to window.__seenSeed. The second copy is right only if the
    // seed ran first. Ephemeral data keeps a theme stored by an earlier run from passing for the
    // seed.
    test::RecordingWebView view(createWebBrowserOptions()
                                    .withEphemeralWebsiteData(true)
                                    .withUserScript(localStorageSeedScript(entries) + "window.__seed=localStorage.getItem('theme');")
                                    .withNativeIntegrationEnabled()
                                    .withResourceProvider(testPageProvider()));
    view.goToURL(webview::WebView::getResourceProviderRoot());
    ASSERT_TRUE(pumpUntil([&] { return view.finished == 1; }, 60000));
    EXPECT_EQ(evaluateAndWait(view, "window.__seenSeed")->toString(), juce::String::fromUTF8("dunkel \"ä\""));
    EXPECT_TRUE(evaluateAndWait(view, "localStorage.getItem('')")->isVoid());
}

// The main view's and the drops' lines take the one logging path: each reaches
// standard output, the session log and the breadcrumbs, under its area's prefix.
TEST(FrontendWebView, ItsLinesAndTheDropsReachTheLogAndTheBreadcrumbsWithTheirPrefix)
{
    struct CapturedLog : juce::Logger
    {
        void logMessage(const juce::String& line) override { lines.add(line); }
        juce::StringArray lines;
    } logged;
    juce::StringArray breadcrumbs;
    std::ostringstream out;
    // The old buffer is kept because std::cout must get it back before the local stream is
    // destroyed; otherwise later output would go to a dead buffer. The logger and the breadcrumb
    // sink also refer to locals and are reset for the same reason.
    auto* const standardOutput = std::cout.rdbuf(out.rdbuf());
    juce::Logger::setCurrentLogger(&logged);
    breadcrumbSinkSlot().set([&breadcrumbs](const juce::String& line) { breadcrumbs.add(line); });

    juce::StringArray expected;
    {
        // The inner block destroys the view while the capture is still in place.
        RecoveryFixture f;
        // Without a retry action the page error would schedule nothing, and the case that calls
        // pendingRetry would call an empty function.
        f.view.retryAction = [] {};
        SelectedMidiFiles selected;
        // The cases run in order and depend on each other: the page error parks the retry that the
        // next case runs, and its single failure is the "1 failed attempt(s)" that the completed
        // load reports.
        const struct
        {
            std::function<void()> act;
            const char* line;
        } cases[] = {
            { [] { createWebBrowserOptions(); },
              "[Tarnvelle][startup] managers constructed; building webview options (WebView ctor next)" },
            { [&] { f.view.pageLoadHadNetworkError("offline"); }, "[Tarnvelle][webview] page load error (attempt 1): offline" },
            { [&] { f.pendingRetry(); }, "[Tarnvelle][webview] retrying frontend navigation" },
            { [&] { f.view.pageFinishedLoading("juce://juce.backend/"); },
              "[Tarnvelle][webview] page loaded after 1 failed attempt(s): juce://juce.backend/" },
            { [&] { f.view.webProcessTerminated("crashed"); }, "[Tarnvelle][webview] web process terminated: crashed" },
            { [&] { handleNativeFileDrop("enter", { "/a.wav", "/b.wav" }, 3, 4, selected, {}); },
              "[Tarnvelle][native-file-drop] phase=enter paths=2 x=3 y=4" },
        };
        for (const auto& c : cases)
        {
            c.act();
            expected.add(c.line);
        }
    }

    breadcrumbSinkSlot().clear();
    juce::Logger::setCurrentLogger(nullptr);
    std::cout.rdbuf(standardOutput);

    // Split into lines so that contains compares whole lines: a missing prefix or a wrong count
    // fails, while additional lines are allowed.
    const auto printed = juce::StringArray::fromLines(juce::String(out.str()).trimEnd());
    for (const auto& line : expected)
    {
        EXPECT_TRUE(printed.contains(line)) << line << "\nprinted:\n" << printed.joinIntoString("\n");
        EXPECT_TRUE(logged.lines.contains(line)) << line << "\nlogged:\n" << logged.lines.joinIntoString("\n");
        EXPECT_TRUE(breadcrumbs.contains(line)) << line << "\nbreadcrumbs:\n" << breadcrumbs.joinIntoString("\n");
    }
}
