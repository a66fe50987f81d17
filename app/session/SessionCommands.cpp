/*
 * Routes bridge method names to the session's handlers through two chains of string comparisons.
 * dispatch answers at once with its return value, while tryDispatchAsync hands the completion to a
 * handler and returns true, or returns false for a name it does not serve. A hydration therefore
 * has to be offered to tryDispatchAsync, as dispatch answers it with an error. The destructor
 * lowers the shared flag that a Handle tests before it reaches back here.
 */
#include "app/session/SessionCommands.h"

#include "app/window/MainWindow.h"
#include "bridge/BridgeMethodSets.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "plugins/inserts/InsertManager.h"
#include "requests/RequestParameters.h"

namespace tarnvelle
{
SessionCommands::SessionCommands(MainWindow& window) : mainWindow(window) {}

// Lowering the flag makes a Handle read as null from here on, even where a lock taken elsewhere
// still keeps the shared bool itself alive.
SessionCommands::~SessionCommands()
{
    *alive = false;
}

juce::var SessionCommands::dispatch(const juce::String& method, const juce::var& params)
{
    if (method == "session.hydrate")
        return makeEngineError(bridge::errorcode::invalidState, "session.hydrate is only dispatched asynchronously.");
    if (method == "session.cancelHydrate")
        return cancelHydrate(params);
    if (method == "session.hydrateProgressPainted")
        return hydrateProgressPainted(params);
    if (method == "session.hydrateFinalize")
        return hydrateFinalize(params);
    if (method == "session.reset")
        return resetSession();
    if (method == "engine.getEditGeneration")
    {
        auto reply = std::make_unique<juce::DynamicObject>();
        reply->setProperty("generation", mainWindow.engineManager.editGeneration);
        return juce::var(reply.release());
    }
    if (method == "session.copyExternalPluginStateSidecars")
    {
        // Runs on the local-IO lane and touches only files. References that
        // are not a list are refused, not taken for "nothing to copy".
        requests::RequestParameters p(params);
        const auto sourceRoot = p.text("sourceRoot");
        const auto destinationRoot = p.text("destinationRoot");
        if (p.has("references") && ! p.value("references").isArray())
            p.refuse("references must be an array");
        if (p.refused())
            return p.refusal();
        juce::String error;
        // A root that is not an absolute path goes on as an empty File, and missing references as
        // a void value. Success answers with a void var.
        if (plugin_state::copySidecars(juce::File::isAbsolutePath(sourceRoot) ? juce::File(sourceRoot) : juce::File(),
                                       juce::File::isAbsolutePath(destinationRoot) ? juce::File(destinationRoot) : juce::File(),
                                       params.getProperty("references", {}), error))
            return {};
        return makeEngineError(bridge::errorcode::io, error.isNotEmpty() ? error : "Failed to copy external plugin state sidecars.");
    }
    return bridge::unknownMethodText(method);
}

bool SessionCommands::tryDispatchAsync(const juce::String& method, const juce::var& params,
                                       std::function<void(const juce::var&)> completion)
{
    // The completion is moved into a handler only in the branches that return true; on false it
    // has not been called.
    if (method == "session.hydrate")
    {
        if (params.hasProperty("resourceFile"))
            hydrateFromResourceFile(params, std::move(completion));
        else
            beginSessionHydrate(params, std::move(completion));
        return true;
    }
    if (method == "session.setProjectPath")
    {
        setProjectPath(params, std::move(completion));
        return true;
    }
    if (method == "session.prepareReplacement")
    {
        prepareReplacement(std::move(completion));
        return true;
    }
    return false;
}
} // namespace tarnvelle
