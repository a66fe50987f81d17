#pragma once

#include "app/session/HydrationPaintWait.h"
#include "app/session/SessionHydrationSteppedRestore.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

class MainWindow;

namespace tarnvelle
{
// The session domain of the bridge: opening a session document into the
// engine (inline or from a hydration file), its finalize and cancel, reset,
// replacement and the project path. It reaches every manager through the
// main window, whose hydration state it drives.
class SessionCommands
{
public:
    explicit SessionCommands(MainWindow& window);
    ~SessionCommands();

    // The session rows of the synchronous chain ("session.*" names it serves
    // and "engine.getEditGeneration"); any other name gets the generic
    // unknown-method text.
    juce::var dispatch(const juce::String& method, const juce::var& params);

    // The session methods whose answers come later ("session.hydrate" in both
    // forms, "session.setProjectPath", "session.prepareReplacement"): true when
    // taken; the completion then runs exactly once on the message thread.
    bool tryDispatchAsync(const juce::String& method, const juce::var& params,
                          std::function<void(const juce::var&)> completion);

    //==============================================================================
    // Hydration (SessionHydration.cpp)
    using Completion = std::function<void(const juce::var&)>;

    // One accepted "session.hydrate": shared by the steps of its insert restore.
    struct SessionHydrationRun
    {
        int generation = 0;
        int editGeneration = 0;
        juce::var inserts;
        std::vector<juce::var> externalStateRefs;
        juce::String projectPath;
        int failures = 0;
        juce::StringArray failureDetails;
        double pluginStepStartMs = 0.0;
        juce::String namedPlugin;
        Completion completion;
    };
    using RunPtr = std::shared_ptr<SessionHydrationRun>;

    // Starts a hydration; the reply always arrives through the completion.
    void beginSessionHydrate(const juce::var& document, Completion completion);
    void finishSessionHydrate(const RunPtr& run);
    void completeHydration(const juce::String& reason);
    void emitCoherentHydrationSnapshot();
    void clearHydrationListDedupCaches();
    void pushHydrationProgress(const juce::String& phase, int current, int total, const juce::String& pluginName = {},
                               int paintToken = 0, bool namesPlugin = false);

    // The watchdog's step: completes a hydration left unfinalised for 120 s.
    void hydrationWatchdogFired();
    static constexpr double watchdogMs = 120000.0;

    int getHydrationGeneration() const noexcept { return hydrationGeneration; }
    bool hasCurrentRun() const noexcept { return currentRun != nullptr; }
    juce::String getSessionProjectPath() const { return sessionProjectPath; }

    //==============================================================================
    // Files behind the session (SessionHydrationFiles.cpp)

    // A hydration file: directly in the configuration folder's "Hydration",
    // named "hydrate-" + 36 characters + ".json".
    static bool isAllowedHydrationResourceFile(const juce::File& file, const juce::File& hydrationFolder);
    static juce::File hydrationFolder();
    static constexpr juce::int64 maximumHydrationFileBytes = 536870912;
    // Reading a hydration file on its worker: the parsed document, or an error reply.
    struct HydrationFileResult
    {
        juce::var document;
        juce::var error;
    };
    static HydrationFileResult readHydrationFile(const juce::File& file);

    //==============================================================================
    // Activation of unavailable inserts (SessionHydrationActivation.cpp)
    void activateUnavailableInserts(const juce::StringArray& ids);
    bool isActivationRerunRequested() const noexcept { return activationRerunRequested; }
    // Activations waiting for a busy session (a hydration, a take) to end: one at most.
    int getPendingActivationRetries() const noexcept { return pendingActivationRetries; }

    // What deferred steps hold instead of the object: null once it is gone.
    class Handle
    {
    public:
        Handle(SessionCommands* owner, std::weak_ptr<bool> token) : commands(owner), aliveToken(std::move(token)) {}
        SessionCommands* get() const
        {
            const auto token = aliveToken.lock();
            return token != nullptr && *token ? commands : nullptr;
        }
        SessionCommands* operator->() const { return get(); }
        bool operator==(std::nullptr_t) const { return get() == nullptr; }

    private:
        SessionCommands* commands;
        std::weak_ptr<bool> aliveToken;
    };
    Handle handle() { return Handle(this, alive); }

    // Reads and verifies an insert's state file beside the project (any thread).
    static hydration::PreparedExternalPluginState prepareExternalState(const juce::String& projectPath, const juce::var& reference);

private:
    // Hydration steps (SessionHydration.cpp)
    void cancelRun(const RunPtr& run);
    juce::var cancelHydrate(const juce::var& params);
    juce::var hydrateFinalize(const juce::var& params);
    juce::var hydrateProgressPainted(const juce::var& params);
    juce::var resetSession();
    void armWatchdog(double delayMs);
    double now() const;
    juce::String elapsedText() const;

    // Inserts of a run (SessionHydrationInserts.cpp)
    void startInsertRestore(const RunPtr& run);
    bool announceHydrationInsert(const RunPtr& run, int index, std::function<void()> proceed);
    void restoreHydrationInsert(const RunPtr& run, int index, const std::optional<hydration::PreparedExternalPluginState>& prepared);

    // Files (SessionHydrationFiles.cpp)
    void hydrateFromResourceFile(const juce::var& params, Completion completion);
    void setProjectPath(const juce::var& params, Completion completion);
    void prepareReplacement(Completion completion);
    void queueOnLocalIo(std::function<void()> job);

    MainWindow& mainWindow;

    // Hydration state of the window.
    int hydrationGeneration = 0;
    double hydrationStartMs = 0.0;
    // The first finalize that found a plug-in still initialising (0: none has).
    double pluginWaitStartMs = 0.0;
    int insertTotal = 0;
    int lastReportedPendingCount = -1;
    RunPtr currentRun;
    double watchdogDeadlineMs = 0.0;
    juce::String sessionProjectPath;

    // The paint wait's bookkeeping of the insert being announced.
    int announcedInsertIndex = -1;
    int announcedPaintToken = 0;
    double paintAnswerMs = 0.0;
    juce::String paintedText;

    bool activationRerunRequested = false;
    int pendingActivationRetries = 0;

    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    JUCE_DECLARE_NON_COPYABLE(SessionCommands)
};
} // namespace tarnvelle
