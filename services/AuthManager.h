#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

// Sign-in and the stored account credentials.
//
// Sign-in is the OAuth authorization-code flow with PKCE (S256) through the
// system browser and a listener on 127.0.0.1: the native side only obtains
// the authorization code and hands it, with the verifier and the redirect
// address, to the page, which exchanges it for tokens itself. The page then
// stores what it wants kept through saveAuth; the native side copies a fixed
// set of keys and never reads the tokens.
//
// startGoogleOAuth and the callbacks run on the message thread; the three
// credential operations run on the bridge's local-IO lane, one at a time.
class AuthManager
{
public:
    using Callback = std::function<void(const juce::var& result)>;
    // Opens the authorization address in the browser; false when it could not.
    using BrowserOpener = std::function<bool(const juce::String& url)>;

    // Files in the configuration and documents app folders.
    AuthManager();
    AuthManager(const juce::File& configurationFolder, const juce::File& documentsFolder);
    ~AuthManager();

    //==============================================================================
    // Sign-in. Cancels an attempt still running (its callback gets
    // "OAuth cancelled"), then listens and opens the browser. The callback
    // receives exactly one result: {code, codeVerifier, redirectUri} or {error}.
    void startGoogleOAuth(const juce::String& clientId, Callback callback);

    // RFC 4648 base64url without fill characters.
    static juce::String base64UrlEncode(const void* data, size_t numBytes);
    // base64url(SHA-256(verifier)), the S256 code challenge.
    static juce::String codeChallengeFor(const juce::String& verifier);
    static juce::String authorizationUrl(const juce::String& clientId, const juce::String& redirectUri,
                                         const juce::String& challenge, const juce::String& state);

    //==============================================================================
    // Stored credentials (".auth.json" and ".auth.sign-out.json").
    juce::var saveAuth(const juce::var& params);
    juce::var getStoredAuth() const;
    juce::var clearAuth(const juce::var& params);

    juce::File credentialsFile() const { return credentials; }
    juce::File legacyCredentialsFile() const { return legacyCredentials; }
    juce::File signOutFile() const { return signOut; }

    //==============================================================================
    // Seams for tests.
    void setBrowserOpener(BrowserOpener opener) { browserOpener = std::move(opener); }
    // The whole attempt's limit (10 minutes) and one connection's (10 s).
    void setTimeLimitsForTesting(int attemptMs, int connectionMs);
    // Replaces the secure random source; null restores it.
    static void setRandomSourceForTesting(std::function<bool(unsigned char*, size_t)> source);
    // The port of the running attempt, 0 when none listens.
    int listeningPort() const;

    class OAuthThread;

private:
    juce::File credentials, legacyCredentials, signOut;
    BrowserOpener browserOpener;
    int attemptLimitMs = 600000;
    int connectionLimitMs = 10000;
    std::unique_ptr<OAuthThread> listener;

    void endCurrentAttempt(int waitMs);

    JUCE_DECLARE_NON_COPYABLE(AuthManager)
};
