// The window's account and update wiring: sign-in results reach only a window
// that is still open, and the first page load checks for updates once.
#include "tests/window/WindowFixture.h"

#include "services/AuthManager.h"

namespace
{
// Later matches overwrite earlier ones, so the result is the data of the newest push with that
// event name. It stays void when no script carries the event.
juce::var lastDataOf(const juce::StringArray& scripts, const juce::String& event)
{
    juce::var data;
    for (const auto& script : scripts)
    {
        const auto envelope = juce::JSON::parse(tarnvelle::bridge::PushChannel::envelopeOfScript(script));
        if (envelope["event"].toString() == event)
            data = envelope["data"];
    }
    return data;
}
} // namespace

TEST_F(WindowFixture, SignInResultsReachOnlyAWindowThatIsStillOpen)
{
    // With no random bytes the sign-in cannot get going, so the failure arrives later as an
    // authCallback push, while the command itself still answers started.
    AuthManager::setRandomSourceForTesting([](unsigned char*, size_t) { return false; });
    const auto reply = window->dispatchCommand("auth.startGoogleOAuth", juce::JSON::parse(R"({"clientId": 7})"), {});
    EXPECT_TRUE((bool) reply["started"]);
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return pushesOf("authCallback") == 1; }, 30000));
    EXPECT_EQ(lastDataOf(scripts, "authCallback")["error"].toString(), "Failed to start local server");

    window->quitConfirmed = true;
    window->dispatchCommand("auth.startGoogleOAuth", {}, {});
    // The condition is never true, so this simply runs the message loop for 300 ms and gives a
    // late push time to show up.
    tarnvelle::test::pumpUntil([] { return false; }, 300);
    // The random source is a static hook shared with other tests. It is put back after the wait
    // because the second sign-in needs the failing source too.
    AuthManager::setRandomSourceForTesting(nullptr);
    EXPECT_EQ(pushesOf("authCallback"), 1);
    EXPECT_EQ(window->dispatchCommand("auth.nope", {}, {}).toString(), "error: unknown auth method: auth.nope");
}

TEST_F(WindowFixture, TheFirstPageLoadChecksForUpdatesWithoutAnImage)
{
    ::unsetenv("APPIMAGE");
    window->loadFrontend();
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return pushesOf("updateState") >= 1; }, 30000));
    const auto state = lastDataOf(scripts, "updateState");
    EXPECT_EQ(state["status"].toString(), "error");
    EXPECT_EQ(state["error"].toString(), "Automatic updates require the AppImage build.");
    // Dismissing clears the error, so the state reads idle afterwards.
    EXPECT_TRUE((bool) window->dispatchCommand("update.dismiss", {}, {}));
    EXPECT_EQ(window->dispatchCommand("update.getState", {}, {})["status"].toString(), "idle");
}
