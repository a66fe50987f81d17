// Sign-in through the real launcher: a fake xdg-open first on PATH plays the
// browser against the loopback listener.
#include "services/AuthManager.h"

#include "tests/services/AccountTestSupport.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/WallClockScale.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tarnvelle::test;

namespace
{
// An empty text passes, so callers check the length as well. The padding sign "=" is not in the
// set.
bool isBase64UrlText(const juce::String& text)
{
    return text.containsOnly("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

// The kernel completes a loopback connection as soon as the port is listening, before the program
// accepts it. True therefore means that a listener exists, not that it has handled anything.
bool canConnect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t) port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, (sockaddr*) &address, sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// Values stay percent-encoded, so tests can check the escaping itself: "?a=x%20y&b=1" gives the
// keys a, b and the value "x%20y" for a. The separate key list keeps the order and would show a
// repeated key, which the pair array would merge. It is appended to, so pass it in empty.
juce::StringPairArray queryOf(const juce::String& url, juce::StringArray& keysInOrder)
{
    juce::StringPairArray values;
    for (const auto& piece : juce::StringArray::fromTokens(url.fromFirstOccurrenceOf("?", false, false), "&", ""))
    {
        keysInOrder.add(piece.upToFirstOccurrenceOf("=", false, false));
        values.set(keysInOrder[keysInOrder.size() - 1], piece.fromFirstOccurrenceOf("=", false, false));
    }
    return values;
}

struct SignInFixture : ::testing::Test
{
    FakePrograms fakes;
    TempFolder folders;
    // Held by pointer so that a test can destroy the manager midway and watch its port.
    std::unique_ptr<AuthManager> auth = std::make_unique<AuthManager>(folders / "config", folders / "docs");
    juce::Array<juce::var> results;

    // Appends instead of overwriting, so a second callback for one attempt shows up as a wrong
    // count. The lambda keeps a pointer to the fixture.
    AuthManager::Callback collect()
    {
        return [this](const juce::var& result) { results.add(result); };
    }

    // Returns as soon as enough results are there. A surplus one shows only if the loop runs on,
    // which is why tests run it a little longer before checking the exact count.
    bool waitForResults(int count, int timeoutMs = 30000)
    {
        return runMessageLoopUntil([&] { return results.size() >= count; }, timeoutMs);
    }

    juce::String launchedUrl() const
    {
        for (const auto& line : fakes.xdgOpenLog())
            if (line.hasProperty("args"))
                return line["args"][0].toString();
        return {};
    }
};
} // namespace

TEST(AuthPkce, ChallengeAndEncodingFollowRfc7636)
{
    // The verifier and challenge are the worked example pair of RFC 7636.
    EXPECT_EQ(AuthManager::codeChallengeFor("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // These bytes split into the six-bit values 62, 63, 63, 62, the two places where Base64URL
    // differs from plain Base64, hence "-__-". The first byte alone gives 62 and 48, hence "-w",
    // with no "==" after it.
    const unsigned char bytes[] = { 0xfb, 0xff, 0xfe };
    EXPECT_EQ(AuthManager::base64UrlEncode(bytes, 3), "-__-");
    EXPECT_EQ(AuthManager::base64UrlEncode(bytes, 1), "-w");
}

TEST_F(SignInFixture, AttemptListensOnLoopbackAndOpensTheAuthorizationAddress)
{
    FakePrograms::setEnv("FAKE_OAUTH_STEPS", "redirect");
    // The space, slash and plus all need escaping in a query; a bare plus could be read back as a
    // space.
    auth->startGoogleOAuth("id with space/+", collect());
    ASSERT_TRUE(waitForResults(1));

    const auto url = launchedUrl();
    ASSERT_TRUE(url.startsWith("https://")) << url;
    EXPECT_TRUE(url.contains("/o/oauth2/v2/auth?"));
    juce::StringArray keys;
    const auto query = queryOf(url, keys);
    EXPECT_EQ(keys, juce::StringArray({ "client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                        "code_challenge_method", "state", "access_type", "prompt" }));
    EXPECT_EQ(query["client_id"], "id%20with%20space%2F%2B");
    EXPECT_EQ(query["scope"], "openid%20email%20profile");
    EXPECT_EQ(query["response_type"], "code");
    EXPECT_EQ(query["code_challenge_method"], "S256");
    EXPECT_EQ(query["access_type"], "offline");
    EXPECT_EQ(query["prompt"], "consent");
    EXPECT_EQ(query["state"].length(), 22);
    EXPECT_TRUE(isBase64UrlText(query["state"]));

    const auto port = query["redirect_uri"].fromLastOccurrenceOf("%3A", false, false).getIntValue();
    EXPECT_TRUE(query["redirect_uri"].startsWith("http%3A%2F%2F127.0.0.1%3A"));
    EXPECT_GE(port, 49152);
    EXPECT_LE(port, 65534);

    const auto& result = results.getReference(0);
    const auto verifier = result["codeVerifier"].toString();
    // 32 bytes are 256 bits, which take 43 Base64URL characters without padding.
    EXPECT_EQ(verifier.length(), 43);
    EXPECT_TRUE(isBase64UrlText(verifier));
    // The challenge sent must derive from the verifier handed back, or a later token exchange with
    // that verifier would be refused.
    EXPECT_EQ(query["code_challenge"], AuthManager::codeChallengeFor(verifier));
    EXPECT_EQ(result["redirectUri"].toString(), "http://127.0.0.1:" + juce::String(port));
}

// Each row: the browser's steps, the one result and what the steps saw.
TEST_F(SignInFixture, OneResultPerAttemptWhateverArrivesFirst)
{
    struct Row
    {
        const char* steps;
        const char* code;   // the expected code, or null
        const char* error;  // the expected error, or null
        const char* page;   // the heading on the answer page
    };
    // In the first two rows stray requests come before the genuine redirect and must not use up
    // the attempt. In the last row the denial is itself the answer. One manager serves all rows,
    // so each attempt also has to leave it ready for the next.
    const Row rows[] = {
        { "favicon,silent,redirect,portclosed", "a/b", nullptr, "Signed in successfully" },
        { "wrongstate,big,post,nul,redirect,portclosed", "a/b", nullptr, "Signed in successfully" },
        { "denied,portclosed", nullptr, "access_denied", "Authentication failed" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.steps);
        // An old "portclosed" entry would otherwise satisfy the wait below before this row's
        // browser has finished.
        fakes.folder().getChildFile("xdg-open.log").deleteFile();
        results.clear();
        FakePrograms::setEnv("FAKE_OAUTH_STEPS", row.steps);
        auth->startGoogleOAuth("client", collect());
        ASSERT_TRUE(waitForResults(1));
        const auto closed = waitForStep(fakes, "portclosed");
        // Leaves time for a second callback, which the count below would catch.
        runMessageLoopFor(100);

        ASSERT_EQ(results.size(), 1);
        const auto& result = results.getReference(0);
        if (row.code != nullptr)
        {
            EXPECT_EQ(result["code"].toString(), row.code);
            EXPECT_EQ(result["codeVerifier"].toString().length(), 43);
            EXPECT_TRUE(result["redirectUri"].toString().startsWith("http://127.0.0.1:"));
        }
        else
        {
            EXPECT_EQ(result["error"].toString(), row.error);
            EXPECT_FALSE(result.hasProperty("code"));
        }
        EXPECT_EQ(closed["status"].toString(), "refused");
        EXPECT_EQ(auth->listeningPort(), 0);

        for (const auto& line : fakes.xdgOpenLog())
        {
            const auto step = line["step"].toString();
            // The "silent" and "big" steps have no status check here; for them it counts only that
            // the redirect after them still succeeds.
            if (step == "favicon" || step == "wrongstate" || step == "post" || step == "nul")
            {
                EXPECT_EQ((int) line["status"], 404) << step;
            }
            if (step == "redirect" || step == "denied")
            {
                EXPECT_EQ((int) line["status"], 200);
                EXPECT_TRUE(line["body"].toString().contains(row.page));
            }
        }
    }
}

TEST_F(SignInFixture, FailingRandomSourceStartsNothing)
{
    AuthManager::setRandomSourceForTesting([](unsigned char*, size_t) { return false; });
    auth->startGoogleOAuth("client", collect());
    // The source is static and shared by all managers, so it is restored at once. That also
    // requires the random values to be drawn inside startGoogleOAuth: a later draw would succeed
    // and the expected error would not come.
    AuthManager::setRandomSourceForTesting(nullptr);
    ASSERT_TRUE(waitForResults(1));
    EXPECT_EQ(results[0]["error"].toString(), "Failed to start local server");
    EXPECT_EQ(auth->listeningPort(), 0);
    // Gives a wrongly launched browser time to write its log entry.
    runMessageLoopFor(200);
    EXPECT_TRUE(fakes.xdgOpenLog().isEmpty());
}

TEST_F(SignInFixture, NewAttemptCancelsTheOldOneAndTheDeadlineEndsAnAttempt)
{
    auth->startGoogleOAuth("client", collect());
    // Read without running the message loop, so the port must be open when startGoogleOAuth
    // returns.
    const int firstPort = auth->listeningPort();
    ASSERT_GT(firstPort, 0);

    juce::Array<juce::var> second;
    // Set before the second start so that this attempt, which gets no answer, runs out within the
    // test.
    auth->setTimeLimitsForTesting(400, 10000);
    auth->startGoogleOAuth("client", [&second](const juce::var& r) { second.add(r); });
    ASSERT_TRUE(waitForResults(1));
    EXPECT_EQ(results[0]["error"].toString(), "OAuth cancelled");
    EXPECT_FALSE(canConnect(firstPort));

    ASSERT_TRUE(runMessageLoopUntil([&] { return second.size() == 1; }, 30000));
    EXPECT_EQ(second[0]["error"].toString(), "OAuth timed out");
    EXPECT_EQ(auth->listeningPort(), 0);
    // Each attempt must stay at one result: the cancelled one must not report a timeout as well.
    runMessageLoopFor(100);
    EXPECT_EQ(results.size(), 1);
    EXPECT_EQ(second.size(), 1);

    // The two attempts drew their own values.
    runMessageLoopUntil([&] { return fakes.xdgOpenLog().size() >= 2; }, 10000);
    juce::StringArray states;
    for (const auto& line : fakes.xdgOpenLog())
        states.add(line["args"][0].toString().fromFirstOccurrenceOf("&state=", false, false).upToFirstOccurrenceOf("&", false, false));
    ASSERT_EQ(states.size(), 2);
    EXPECT_NE(states[0], states[1]);
}

TEST_F(SignInFixture, DestroyingTheManagerClosesThePortPromptly)
{
    auth->startGoogleOAuth("client", collect());
    const int port = auth->listeningPort();
    // Proves the port was open, so the refused connection at the end can be put down to the
    // destructor.
    ASSERT_TRUE(canConnect(port));
    const auto started = juce::Time::getMillisecondCounterHiRes();
    auth.reset();
    // Far below the attempt's ten minutes; only a wait for them would pass it.
    EXPECT_LT(juce::Time::getMillisecondCounterHiRes() - started, (double) scaledMs(10000));
    EXPECT_FALSE(canConnect(port));
}
