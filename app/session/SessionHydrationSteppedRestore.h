#pragma once

#include "plugins/inserts/PreparedExternalPluginState.h"

#include <juce_data_structures/juce_data_structures.h>

#include <functional>
#include <memory>
#include <optional>

namespace tarnvelle
{
// Walks items 0..count-1 one per message-loop turn: an item that needs it is
// prepared on a worker first, may be held by `announce` until its proceed
// function is called, is restored, and only then is the next one scheduled.
// The validity check before every item ends a restore whose reason is gone.
// Every posted step and worker job keeps the restore alive.
class SteppedRestore : public std::enable_shared_from_this<SteppedRestore>
{
public:
    using Prepared = hydration::PreparedExternalPluginState;

    struct Hooks
    {
        int count = 0;
        std::function<bool()> isStillValid;
        std::function<bool(std::function<void()>)> deferWhileEditorCall;
        std::function<bool(int)> needsPreparation;
        std::function<Prepared(int)> prepare;
        std::function<void(std::function<void()>)> runOnWorker;
        std::function<bool(int, std::function<void()>)> announce;
        std::function<void(int, const std::optional<Prepared>&)> restore;
        std::function<void()> onComplete;
        std::function<void()> onCancelled;
    };

    // Starts a restore; the caller may drop the handle at once.
    static std::shared_ptr<SteppedRestore> start(Hooks hooks);

    bool isFinished() const noexcept { return finished; }

    explicit SteppedRestore(Hooks hooksToUse) : hooks(std::move(hooksToUse)) {}

private:
    void scheduleItem(int index);
    void runItem(int index, std::optional<Prepared> prepared, bool announced);
    void finishWith(bool valid);

    Hooks hooks;
    bool finished = false;
};
} // namespace tarnvelle
