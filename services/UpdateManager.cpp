/*
 * Holds the update state and moves it on in two ways: requests from the page enter through
 * UpdateManager, and results from the background threads enter through UpdateAnswers. Both change
 * the fields first and then call publish, which hands a fresh state object to the listener. A
 * quiet check uses the same path, but its failures go to the debug data without a publish. The
 * version chosen for the next launch lives in the settings file, and it is acted on when a check's
 * answer offers that same version.
 */
#include "services/UpdateManager.h"

#include "services/UpdateBackend.h"
#include "services/UpdateFeed.h"
#include "settings/AppSettings.h"

#include <utility>

namespace
{
constexpr int pushedNotesLimit = 8000;

juce::var stateObject(const juce::String& status, const juce::String& availableVersion, const juce::String& notes,
                      const juce::String& error, double progress, bool installOnNextLaunch)
{
    // release hands the object to the var, whose reference count then owns it.
    auto state = std::make_unique<juce::DynamicObject>();
    state->setProperty("status", status);
    state->setProperty("currentVersion", UpdateManager::currentVersion);
    state->setProperty("availableVersion", availableVersion);
    state->setProperty("releaseNotes", notes);
    state->setProperty("error", error);
    state->setProperty("progress", progress);
    state->setProperty("installOnNextLaunch", installOnNextLaunch);
    return juce::var(state.release());
}
} // namespace

// The cell points back at this object, and background threads hold the cell instead of the
// manager. An empty APPIMAGE leaves the path empty, which updateNow and automaticCheck take as not
// running from an image.
UpdateManager::UpdateManager(Listener l) : platform(std::make_unique<Platform>()), listener(std::move(l))
{
    auto& backend = platform->backend;
    backend.owner = std::make_shared<tarnvelle::updates::OwnerCell>();
    backend.owner->manager = this;
    backend.appImagePath = juce::SystemStats::getEnvironmentVariable("APPIMAGE", {});
}

// The cell is copied out first because platform.reset destroys the backend that holds it. Threads
// still running have their own reference and find alive false when their answer is delivered.
UpdateManager::~UpdateManager()
{
    auto owner = platform->backend.owner;
    platform.reset();
    owner->alive.exchange(false);
}

bool UpdateManager::isInstallRunning() const
{
    return platform->backend.installRunning;
}

void UpdateManager::setInstallTimeoutForTesting(int milliseconds)
{
    platform->backend.installTimeoutMs = milliseconds;
}

void UpdateManager::setAppImagePathForTesting(const juce::String& path)
{
    platform->backend.appImagePath = path;
}

juce::var UpdateManager::getState() const
{
    // Compared anew for every state, which opens the settings file whenever a version is
    // available.
    const bool onNextLaunch = availableVersion.isNotEmpty() && availableVersion == getInstallOnLaunchVersion();
    return stateObject(status, availableVersion, releaseNotes, error, progress, onNextLaunch);
}

// getState builds a new object each time, so cutting the notes here leaves releaseNotes and later
// getState calls whole. Notes of 9000 characters are pushed as the first 8000 and a marker line.
juce::var UpdateManager::getPushState() const
{
    auto state = getState();
    if (releaseNotes.length() > pushedNotesLimit)
        state.getDynamicObject()->setProperty("releaseNotes", releaseNotes.substring(0, pushedNotesLimit) + "\n[truncated]");
    return state;
}

void UpdateManager::publish()
{
    if (listener)
        listener(getPushState());
}

// Replaces the previous debug text and does not publish, so a quiet failure can be recorded
// without the page noticing.
void UpdateManager::recordDebugData(const juce::String& message, const juce::String& backendText)
{
    juce::StringArray lines { "Tarnvelle Pro update debug data",
                              "generatedAt=" + juce::Time::getCurrentTime().toISO8601(true),
                              juce::String("appVersion=") + currentVersion,
                              "operatingSystem=Linux",
                              "cpuVendor=" + juce::SystemStats::getCpuVendor(),
                              "numCpus=" + juce::String(juce::SystemStats::getNumCpus()),
                              "is64Bit=1",
                              "error=" + message };
    if (backendText.isNotEmpty())
    {
        lines.add("--- backend ---");
        lines.add(backendText.trimEnd());
    }
    debugData = lines.joinIntoString("\n");
}

// Also ends a quiet check: once an error is shown, the next answer is not to be held back.
void UpdateManager::setError(const juce::String& message, const juce::String& backendText)
{
    recordDebugData(message, backendText);
    quietCheck = false;
    status = "error";
    error = message;
    publish();
}

void UpdateManager::check()
{
    // A check asked for while the automatic one is pending turns it into a visible one, whichever
    // answer arrives first.
    quietCheck = false;
    // A check never overtakes an install under way or finished.
    if (platform->backend.installRunning || status == "downloading" || status == "ready")
        return publish();
    tarnvelle_update_backend::check(&platform->backend);
}

void UpdateManager::updateNow()
{
    tarnvelle_update_backend::updateNow(&platform->backend);
}

// Starts only from idle, so it cannot replace something the page is already showing.
void UpdateManager::automaticCheck()
{
    if (platform->backend.installRunning || status != "idle")
        return;
    if (platform->backend.appImagePath.isEmpty())
        return recordDebugData(needsAppImageText, {});
    // Must be set before the check starts, because setChecking and the answer's apply read it to
    // decide whether to stay silent.
    quietCheck = true;
    tarnvelle_update_backend::check(&platform->backend);
}

// Only stores the choice; the install starts from apply when a later check offers the same
// version. Status returns to idle while availableVersion stays, so the state can report
// installOnNextLaunch.
void UpdateManager::updateOnNextLaunch()
{
    if (availableVersion.isEmpty())
        return;
    persistInstallOnLaunch(availableVersion);
    status = "idle";
    progress = -1.0;
    error = {};
    publish();
}

void UpdateManager::dismiss()
{
    status = "idle";
    progress = -1.0;
    error = {};
    publish();
}

// An empty version clears the choice. The inner block closes the settings before publish, whose
// getState may open the same file again.
void UpdateManager::persistInstallOnLaunch(const juce::String& version)
{
    using namespace tarnvelle::settings;
    {
        auto settings = openAppSettings();
        // This key is dropped on every write, leaving installUpdateVersion as the one place the
        // choice is kept.
        settings->removeValue(keys::installUpdateOnLaunch);
        if (version.isNotEmpty())
            settings->setValue(keys::installUpdateVersion, version);
        else
            settings->removeValue(keys::installUpdateVersion);
        if (settings->needsToBeSaved())
        {
            const juce::ScopedLock guard(settings->getLock());
            settings->save();
        }
    }
    publish();
}

// Although const, it may write: a leftover installUpdateOnLaunch key is removed and saved at once,
// without affecting the version returned.
juce::String UpdateManager::getInstallOnLaunchVersion() const
{
    using namespace tarnvelle::settings;
    auto settings = openAppSettings();
    if (settings->containsKey(keys::installUpdateOnLaunch))
    {
        settings->removeValue(keys::installUpdateOnLaunch);
        const juce::ScopedLock guard(settings->getLock());
        settings->save();
    }
    return settings->getValue(keys::installUpdateVersion, {});
}

//==============================================================================
void UpdateAnswers::setChecking(UpdateManager& manager)
{
    if (manager.quietCheck)
        return;
    manager.status = "checking";
    manager.error = {};
    manager.progress = -1.0;
    manager.publish();
}

void UpdateAnswers::setDownloading(UpdateManager& manager)
{
    manager.status = "downloading";
    manager.progress = -1.0;
    manager.publish();
}

// Sorts a check's answer into failure, nothing newer, chosen for this launch, or available.
void UpdateAnswers::apply(UpdateManager& manager, const Check& answer)
{
    // An install under way (or done) is not overtaken by a late check.
    if (backendOf(manager).installRunning || manager.status == "downloading" || manager.status == "ready")
        return;
    // The order matters: without a feed address there was no request whose status could be judged,
    // and the contents count only after status 200.
    const char* failure = answer.url.isEmpty()       ? "Automatic updates are not available for this architecture."
                          : answer.httpStatus != 200 ? "Unable to check the Linux update feed."
                          : ! answer.valid           ? "The Linux update feed returned unrecognized release information."
                                                     : nullptr;
    if (failure != nullptr)
    {
        // exchange reads the flag and clears it in one step, so the quiet check is over whichever
        // branch is taken.
        if (! std::exchange(manager.quietCheck, false))
            return manager.setError(failure, answer.debugText);
        return manager.recordDebugData(failure, answer.debugText);
    }

    // Groups are compared as numbers, so 1.1.10 is newer than 1.1.3, which a text comparison would
    // deny.
    if (tarnvelle::update_feed::compareVersions(answer.version, UpdateManager::currentVersion) <= 0)
    {
        if (std::exchange(manager.quietCheck, false))
            return;
        manager.status = "idle";
        manager.progress = -1.0;
        manager.error = {};
        manager.publish();
        return;
    }

    manager.quietCheck = false;
    // Has to be stored before updateNow below, which copies it into the install thread.
    backendOf(manager).zsyncUrl = answer.zsyncUrl;
    manager.availableVersion = answer.version;
    manager.releaseNotes = answer.notesMarkdown;

    const auto stored = manager.getInstallOnLaunchVersion();
    if (stored.isNotEmpty())
    {
        // The choice is used up before the install starts, so a failing install is not repeated at
        // every launch. A stored 1.1.4 is also cleared when the feed offers 1.1.5, which is then
        // merely shown as available.
        manager.persistInstallOnLaunch({});
        if (stored == answer.version)
        {
            tarnvelle_update_backend::updateNow(&backendOf(manager));
            return;
        }
    }
    manager.status = "available";
    manager.error = {};
    manager.publish();
}

void UpdateAnswers::apply(UpdateManager& manager, const Install& answer)
{
    // Cleared before anything is published, so a listener that reacts to the error can start a new
    // install.
    backendOf(manager).installRunning = false;
    if (! answer.success)
        return manager.setError(UpdateManager::installErrorText, answer.debugText);
    // The new image is used from the next start; quitting is the page's
    // call, through the normal staged shutdown.
    manager.status = "ready";
    manager.progress = 100.0;
    manager.publish();
}
