#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

// The update state the page shows (idle, checking, available, downloading,
// ready, error), every change published to a listener that pushes
// "updateState", the release chosen for the next launch, and the install of
// a release over the running application image.
//
// Everything here runs on the message thread. The feed check and the install
// run on detached threads of their own and answer through a posted message
// that finds this object through a shared owner cell, so an answer that
// arrives after the window closed is dropped.
class UpdateManager
{
public:
    using Listener = std::function<void(const juce::var& state)>;

    // APPIMAGE is read now: the image this process runs from.
    explicit UpdateManager(Listener listener);
    ~UpdateManager();

    juce::var getState() const;
    // The state as pushed: release notes cut to 8,000 characters, so a long
    // text never makes the push too large to send.
    juce::var getPushState() const;
    void publish();

    void setError(const juce::String& message, const juce::String& backendText);
    void check();
    void updateNow();
    void updateOnNextLaunch();
    void dismiss();
    void persistInstallOnLaunch(const juce::String& version);
    juce::String getInstallOnLaunchVersion() const;

    // The automatic check 1500 ms after the first page load: a quiet feed
    // check when running from an image. Nobody asked for it, so only a newer
    // release (or the install chosen for this launch) is shown; a failure,
    // or a build that is no image, is kept in the debug data alone.
    void automaticCheck();

    const juce::String& getDebugData() const { return debugData; }
    const juce::String& getStatus() const { return status; }
    bool isInstallRunning() const;
    // The automatic check has not answered yet.
    bool isAutomaticCheckPending() const { return quietCheck; }

    // Seams for tests: the install's time limit (600,000 ms) and the image path.
    void setInstallTimeoutForTesting(int milliseconds);
    void setAppImagePathForTesting(const juce::String& path);

    static constexpr const char* currentVersion = "1.1.3";
    static constexpr const char* installErrorText = "AppImageUpdate could not install the update. Ensure the AppImage is writable.";
    static constexpr const char* needsAppImageText = "Automatic updates require the AppImage build.";

    struct Platform;

private:
    friend struct UpdateAnswers;

    void recordDebugData(const juce::String& message, const juce::String& backendText);

    std::unique_ptr<Platform> platform;
    Listener listener;
    juce::String status { "idle" };
    juce::String availableVersion;
    juce::String releaseNotes;
    juce::String error;
    juce::String debugData;
    double progress = -1.0;
    // The check under way is the automatic one: nothing is shown until it finds a release.
    bool quietCheck = false;

    JUCE_DECLARE_NON_COPYABLE(UpdateManager)
};

namespace tarnvelle_update_backend
{
// The feed check and the install, given UpdateManager's backend state.
void check(void* backend);
void updateNow(void* backend);
} // namespace tarnvelle_update_backend
