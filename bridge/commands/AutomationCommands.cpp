/*
 * Maps each automation method name to one engine call. Where an id or a flag is read, a refusal is
 * answered before the engine is touched. Changes other than a live write are followed by the
 * hand-back hook, and the engine's answer is kept aside until the hook has run.
 */
#include "bridge/commands/AutomationCommands.h"

#include "engine/EngineManager.h"
#include "requests/RequestParameters.h"

namespace tarnvelle::commands
{
AutomationCommands::AutomationCommands(EngineManager& engineToUse, Hooks hooksToUse)
    : engine(engineToUse), hooks(std::move(hooksToUse))
{
}

juce::var AutomationCommands::dispatch(const juce::String& method, const juce::var& params)
{
    requests::RequestParameters p(params);

    if (method == "automation.getLanes")
    {
        const auto trackId = p.text("trackId");
        if (p.refused())
            return p.refusal();
        return engine.getAutomationLanes(trackId);
    }
    if (method == "automation.setLane")
    {
        const auto result = engine.setAutomationLane(p.value("lane"));
        // Must follow the engine call, because the hook drains what that call handed back.
        call(hooks.afterAutomationHandback);
        return result;
    }
    if (method == "automation.setLaneDuringWrite")
    {
        // Only a number is a written value; a flag or a text counts as none.
        const auto raw = p.value("previewValue");
        std::optional<double> preview;
        // The cast alone would turn true into 1.0 and the text "0.5" into 0.5, so the type is
        // tested first.
        if (raw.isInt() || raw.isInt64() || raw.isDouble())
            preview = (double) raw;
        return engine.setAutomationLaneDuringWrite(p.value("lane"), preview);
    }
    if (method == "automation.deleteLane")
    {
        const auto laneId = p.text("laneId");
        if (p.refused())
            return p.refusal();
        const bool deleted = engine.deleteAutomationLane(laneId);
        // Runs even when no lane was deleted.
        call(hooks.afterAutomationHandback);
        return deleted;
    }
    if (method == "automation.setBypass")
    {
        const auto laneId = p.text("laneId");
        const auto bypassed = p.flag("bypassed");
        if (p.refused())
            return p.refusal();
        const auto result = engine.setAutomationLaneBypass(laneId, bypassed);
        call(hooks.afterAutomationHandback);
        return result;
    }
    if (method == "automation.setSuspended")
    {
        const auto suspended = p.flag("suspended");
        if (p.refused())
            return p.refusal();
        engine.setAutomationSuspended(suspended);
        call(hooks.afterAutomationHandback);
        // Only this method also pushes the transport state, after the lists have caught up.
        call(hooks.pushTransportState);
        return true;
    }
    return "error: unknown automation method: " + method;
}
} // namespace tarnvelle::commands
