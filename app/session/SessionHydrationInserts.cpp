// The inserts of a session document: restored one per message-loop turn, the
// stored state of each read on the hydrate-read worker, and every external
// plug-in's instantiation held until the page has painted its name.
#include "app/session/SessionCommands.h"

#include "app/window/MainWindow.h"
#include "diagnostics/LogLine.h"
#include "engine/EngineManager.h"
#include "monitoring/PerformanceProfiler.h"
#include "platform/SerialLane.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/plugins/AutomatableParameter.h"
#include "audioengine/plugins/Plugin.h"
#include "audioengine/plugins/external/ExternalPlugin.h"
#include "plugins/inserts/InsertManager.h"
#include "plugins/inserts/KeyInput.h"


namespace tarnvelle
{
namespace
{
// The result is both shown and compared with run->namedPlugin, so announcing and the progress step
// after a restore must derive the name the same way. An entry with neither property gives an empty
// string.
juce::String displayNameOf(const juce::var& entry)
{
    const auto name = entry.getProperty("pluginName", juce::String()).toString();
    return name.isNotEmpty() ? name : entry.getProperty("pluginType", juce::String()).toString();
}

// Only the hints that choose among scanned copies of a plug-in.
juce::var resolveHintsOf(const juce::var& entry)
{
    // An entry that is not an object gives a void var, while an object without hints gives an
    // empty object. Absent keys stay absent instead of being stored as void values.
    if (entry.getDynamicObject() == nullptr)
        return {};
    auto hints = std::make_unique<juce::DynamicObject>();
    for (const auto* key : { "pluginPath", "pluginUniqueId", "preferInstrument" })
        if (entry.hasProperty(key))
            hints->setProperty(key, entry.getProperty(key, {}));
    // The var takes over the reference-counted object, so the unique_ptr has to let go of it or
    // the object would be deleted twice.
    return juce::var(hints.release());
}

// Whether a new insert already holds a saved parameter value (its default):
// set again, a default between the parameter's steps would move onto a step,
// and the reopened session would not sound as it was saved.
bool holdsSavedValue(InsertManager& inserts, const juce::String& insertId, const juce::String& paramId, const juce::var& value)
{
    auto* plugin = inserts.findPluginById(insertId);
    auto parameter = plugin != nullptr ? plugin->getAutomatableParameterByID(paramId) : nullptr;
    // A missing plug-in or parameter, or a value that is not a number, counts as not held, so the
    // caller goes on to write it.
    if (parameter == nullptr || ! (value.isDouble() || value.isInt() || value.isInt64()))
        return false;
    // The saved double is narrowed before the comparison because the parameter holds a float. A
    // saved 0.1 equals 0.1f only after narrowing; compared as doubles the two differ, and the
    // default would be set again.
    return (float) (double) value == parameter->getCurrentBaseValue();
}

// Whether a new VST2 insert took its settings from the session's state file.
// Values the page marks as changed after that file was written (a kept copy
// of a session changed since its save) are newer than it.
bool restoredFromStateFile(InsertManager& inserts, const juce::String& insertId, const juce::var& entry, const juce::String& stateProblem)
{
    // Any one of these makes the listed parameters authoritative: no reference object in the
    // entry, a problem while reading the state, or the page's mark that values changed later.
    if (entry.getProperty("externalStateRef", {}).getDynamicObject() == nullptr || stateProblem.isNotEmpty()
        || (bool) entry.getProperty("parametersAfterState", false))
        return false;
    // The cast drops plug-ins that are not external. One without an instance yet, or without
    // stored state text, also gives false, so its listed values are written.
    auto* external = dynamic_cast<audioengine::ExternalPlugin*>(inserts.findPluginById(insertId));
    return external != nullptr && external->getAudioPluginInstance() != nullptr
           && external->getPluginDescription().pluginFormatName == "VST"
           && external->state.getProperty(audioengine::IDs::state).toString().isNotEmpty();
}

// VST2 plug-ins of some frameworks report a change in their own units, and an
// older save listed such a value clamped to 0 or 1: where the document lists
// an end and the plug-in, restored from its own record, holds another value,
// that record wins.
bool listsAClampedValue(InsertManager& inserts, const juce::String& insertId, const juce::String& paramId, const juce::var& value)
{
    auto* plugin = inserts.findPluginById(insertId);
    auto parameter = plugin != nullptr ? plugin->getAutomatableParameterByID(paramId) : nullptr;
    if (parameter == nullptr || ! (value.isDouble() || value.isInt() || value.isInt64()))
        return false;
    const auto listed = (double) value;
    // With 1.0 listed and 0.37 in the plug-in this is true and 0.37 stays. With 0.5 listed it is
    // false whatever the plug-in holds, because clamping can only have produced an end.
    return (listed == 0.0 || listed == 1.0) && (float) listed != parameter->getCurrentBaseValue();
}

// The answered flag changes the text only for an expired bound, where it separates a silent page
// from one that answered but was still settling.
juce::String releaseReasonText(HydrationPaintWait::Release reason, bool answered)
{
    switch (reason)
    {
        case HydrationPaintWait::Release::painted:
            return "painted";
        case HydrationPaintWait::Release::boundExpired:
            return answered ? "timed out while settling after the page's answer" : "timed out without an answer from the page";
        case HydrationPaintWait::Release::superseded:
            return "superseded";
        case HydrationPaintWait::Release::windowHidden:
            return "window hidden or minimised during the wait";
    }
    return {};
}
} // namespace

// Runs on the worker, so it uses nothing but its two arguments and returns the outcome by value. A
// read problem travels in the result and is reported later on the message thread.
hydration::PreparedExternalPluginState SessionCommands::prepareExternalState(const juce::String& projectPath,
                                                                              const juce::var& reference)
{
    hydration::PreparedExternalPluginState prepared;
    if (projectPath.isNotEmpty() && juce::File::isAbsolutePath(projectPath))
        prepared.folder = juce::File(projectPath).getParentDirectory();
    // An empty or relative project path leaves the folder unset, and the result goes back without
    // a read having been tried.
    if (prepared.folder == juce::File())
        return prepared;
    prepared.state = plugin_state::readVerifiedState(prepared.folder, reference, &prepared.problem);
    return prepared;
}

void SessionCommands::startInsertRestore(const RunPtr& run)
{
    // Steps are posted and can run after this object is gone, so hooks that reach it test the
    // handle first. The path and the references are copied so that the worker's read touches
    // neither the run nor this object.
    const auto safe = handle();
    const auto projectPath = run->projectPath;
    const auto references = run->externalStateRefs;

    SteppedRestore::Hooks hooks;
    hooks.count = run->inserts.size();
    // Asked before each insert. A teardown, another current run, a new hydration generation or a
    // replaced edit ends the restore: a run of generation 4 is cancelled at its next step once
    // hydrationGeneration is 5.
    hooks.isStillValid = [safe, run] {
        if (safe == nullptr || safe->mainWindow.hasTeardownStarted())
            return false;
        const auto& commands = *safe.get();
        return commands.currentRun == run && run->generation == commands.hydrationGeneration
               && run->editGeneration == safe->mainWindow.engineManager.editGeneration;
    };
    hooks.deferWhileEditorCall = [safe](std::function<void()> function) {
        return safe != nullptr && safe->mainWindow.insertManager.deferWhileExternalEditorCallIsActive(std::move(function));
    };
    // The bounds check lets the reference list be shorter than the insert list. Inserts past its
    // end, or with a reference that is not an object, skip the worker.
    hooks.needsPreparation = [projectPath, references](int index) {
        return projectPath.isNotEmpty() && index < (int) references.size() && references[(size_t) index].getDynamicObject() != nullptr;
    };
    hooks.prepare = [projectPath, references](int index) {
        return prepareExternalState(projectPath, references[(size_t) index]);
    };
    // When this object is gone the job is dropped, and with it the reference that kept the restore
    // alive. The walk then ends without onComplete or onCancelled, which would have nothing left
    // to act on.
    hooks.runOnWorker = [safe](std::function<void()> job) {
        if (safe != nullptr)
            safe->mainWindow.hydrateReadPool.addJob(std::move(job));
    };
    hooks.announce = [safe, run](int index, std::function<void()> proceed) {
        return safe != nullptr && safe->announceHydrationInsert(run, index, std::move(proceed));
    };
    hooks.restore = [safe, run](int index, const std::optional<hydration::PreparedExternalPluginState>& prepared) {
        if (safe != nullptr)
            safe->restoreHydrationInsert(run, index, prepared);
    };
    hooks.onComplete = [safe, run] {
        if (safe != nullptr)
            safe->finishSessionHydrate(run);
    };
    hooks.onCancelled = [safe, run] {
        if (safe != nullptr)
            safe->cancelRun(run);
    };
    SteppedRestore::start(std::move(hooks));
}

// Returns true only when it has handed proceed to the paint wait, which calls it later. On false
// the stepped restore goes on to restore this insert in the same turn, and proceed is not used.
bool SessionCommands::announceHydrationInsert(const RunPtr& run, int index, std::function<void()> proceed)
{
    auto& window = mainWindow;
    const auto entry = run->inserts[index];
    const auto trackId = entry.getProperty("trackId", juce::String()).toString();
    const auto pluginType = entry.getProperty("pluginType", juce::String()).toString();
    // Such an entry cannot be created. restoreHydrationInsert skips it as well and only moves the
    // progress on.
    if (trackId.isEmpty() || pluginType.isEmpty())
        return false;

    const auto displayName = displayNameOf(entry);
    // Inserts still initialising are not counted as done: at index 5 with 2 pending the dialog
    // shows 3. The lower limit matters early on, where index 1 with 2 pending would give -1.
    const int pending = window.insertManager.getInitialisingExternalPluginCount();
    const int current = juce::jmax(0, index - pending);

    const auto description = window.insertManager.findExternalPluginDesc(pluginType, resolveHintsOf(entry));
    // Without a matching external description there is no instantiation to hold, and a window that
    // is hidden or minimised would not paint the name. Clearing namedPlugin makes a later insert
    // of the same name go through a hold again.
    if (! description.has_value() || ! window.isShowing() || window.isMinimised())
    {
        run->namedPlugin.clear();
        pushHydrationProgress("Restoring plug-ins", current, insertTotal, displayName, 0, false);
        return false;
    }

    // Consecutive inserts with the same name need only one wait. With three copies of one plug-in
    // in a row, the first is held and the other two pass here, provided the first wait left its
    // name in namedPlugin.
    if (run->namedPlugin.isNotEmpty() && run->namedPlugin == displayName)
    {
        logEverywhere("[session.hydrate] " + displayName + " (insert " + juce::String(index + 1)
                     + ") not held: the dialog already names it");
        pushHydrationProgress("Restoring plug-ins", current, insertTotal, displayName, 0, true);
        return false;
    }

    const auto safe = handle();
    const int generation = run->generation;
    const double announcedAt = now();
    // Called once by the paint wait with the reason it ended. It captures the generation and the
    // name as values, since the run may have been replaced by the time it is called.
    auto release = [safe, proceed, generation, announcedAt, displayName](HydrationPaintWait::Release reason) {
        if (safe != nullptr)
        {
            auto& commands = *safe.get();
            const double at = commands.now();
            const bool answered = commands.paintAnswerMs > 0.0;
            juce::String details;
            if (answered)
                details = ", answered after " + juce::String(commands.paintAnswerMs - announcedAt, 1) + " ms, settled "
                          + juce::String(at - commands.paintAnswerMs, 1) + " ms, page showed '" + commands.paintedText + "'";
            logEverywhere("[session.hydrate] paint wait for " + displayName + " ended (" + releaseReasonText(reason, answered)
                         + ") after " + juce::String(at - announcedAt, 1) + " ms" + details + ", generation "
                         + juce::String(generation));
            // The name counts as shown after a painted release, and also after a timeout that came
            // once the page had answered. Any other ending clears it, so the next insert of that
            // name waits again. The generation check keeps an old hold from changing a newer run.
            if (commands.currentRun != nullptr && commands.currentRun->generation == generation)
                commands.currentRun->namedPlugin = reason == HydrationPaintWait::Release::painted || answered ? displayName : juce::String();
        }
        // Called whatever the reason, and even when this object is gone. The stepped restore
        // checks validity again before it restores anything, so a superseded or outdated step ends
        // there.
        proceed();
    };

    // This must come before the fields below are reset: hold releases an earlier hold at once, and
    // that release function still reads paintAnswerMs and paintedText for its log line.
    const int token = window.hydrationPaintWait.hold(std::move(release));
    announcedPaintToken = token;
    paintAnswerMs = 0.0;
    announcedInsertIndex = index;
    paintedText.clear();
    // Sent last, so that the hold exists and the answer fields are empty before the page learns
    // the token it has to answer with.
    pushHydrationProgress("Restoring plug-ins", current, insertTotal, displayName, token, false);
    return true;
}

// Creates the insert first and then applies what the document saved for it, because each later
// call needs the id that creation returned. A failure is recorded in the run and does not stop the
// inserts that follow.
void SessionCommands::restoreHydrationInsert(const RunPtr& run, int index,
                                             const std::optional<hydration::PreparedExternalPluginState>& prepared)
{
    auto& window = mainWindow;
    auto& inserts = window.insertManager;
    const auto entry = run->inserts[index];
    const double offset = now() - hydrationStartMs;
    const auto trackId = entry.getProperty("trackId", juce::String()).toString();
    const auto pluginType = entry.getProperty("pluginType", juce::String()).toString();
    const auto savedId = entry.getProperty("id", juce::String()).toString();
    const int slotIndex = entry.getProperty("slotIndex", -1);

    if (trackId.isNotEmpty() && pluginType.isNotEmpty())
    {
        const auto hints = resolveHintsOf(entry);

        // True only for an insert that went through a hold. The fields are reset after logging so
        // that a later insert that was not held is not reported with this token.
        if (index == announcedInsertIndex && announcedPaintToken > 0)
        {
            const auto prefix = "[session.hydrate] instantiation of " + pluginType + " (paint token "
                                + juce::String(announcedPaintToken) + ") starts ";
            logEverywhere(paintAnswerMs > 0.0
                             ? prefix + juce::String(now() - paintAnswerMs, 1) + " ms after the page's paint answer ('" + paintedText + "')"
                             : prefix + "without a paint answer");
            announcedInsertIndex = -1;
            announcedPaintToken = 0;
            paintAnswerMs = 0.0;
            paintedText.clear();
        }

        juce::var placeholder;
        // The saved description is cloned because var objects are shared by reference, and adding
        // properties to the original would change the run's own entry. The parameters and enabled
        // automation come from the entry itself.
        if (const auto keep = entry.getProperty("keepWhenUnavailable", {}); keep.getDynamicObject() != nullptr)
        {
            auto description = keep.getDynamicObject()->clone();
            description->setProperty("parameters", entry.getProperty("parameters", {}));
            if (const auto enabled = entry.getProperty("automationEnabledParams", {}); enabled.isArray())
                description->setProperty("automationEnabledParams", enabled);
            placeholder = juce::var(description.get());
        }

        // A filled stateProblem does not mean that creation failed: the insert can exist while its
        // saved settings could not be read. The two outcomes are handled separately below.
        juce::String stateProblem;
        const auto result = inserts.createInsert(trackId, pluginType, slotIndex, savedId, entry.getProperty("externalStateRef", {}),
                                                 hints, prepared, placeholder, &stateProblem);
        const auto createdId = result.getProperty("id", juce::String()).toString();
        const bool bypassed = entry.getProperty("bypassed", false);

        juce::String status;
        // An id together with an "unavailable" object means a placeholder was made. The saved
        // values already went in through its description, so only the bypass is applied, and it is
        // not counted as a failure.
        if (createdId.isNotEmpty() && result.getProperty("unavailable", {}).getDynamicObject() != nullptr)
        {
            if (bypassed)
                inserts.setInsertBypass(createdId, true);
            status = "inactive";
        }
        else if (createdId.isNotEmpty())
        {
            if (const auto enabled = entry.getProperty("automationEnabledParams", {}); enabled.isArray())
                inserts.setAutomationEnabledParams(createdId, enabled);
            // Creation starts every insert without a key; the saved one is put back here.
            if (auto* plugin = inserts.findPluginById(createdId))
                keyinput::restoreKeyInput(window.engineManager, *plugin, entry.getProperty("keyInput", {}));
            if (auto* parameters = entry.getProperty("parameters", {}).getDynamicObject())
            {
                const bool fromStateFile = restoredFromStateFile(inserts, createdId, entry, stateProblem);
                // A listed value is written unless the plug-in already holds it, or unless the
                // plug-in was restored from its state file and the listed value is a clamped end.
                // Both tests read the plug-in's value just before the write.
                for (const auto& property : parameters->getProperties())
                    if (! holdsSavedValue(inserts, createdId, property.name.toString(), property.value)
                        && ! (fromStateFile && listsAClampedValue(inserts, createdId, property.name.toString(), property.value)))
                        inserts.setInsertParameter(createdId, property.name.toString(), property.value);
            }
            if (bypassed)
                inserts.setInsertBypass(createdId, true);
            status = "created";
            // The insert is there, at its plug-in's defaults: the session did not open as it was saved.
            if (stateProblem.isNotEmpty())
            {
                // The texts for the message fall back step by step: the host's name or else the
                // track id, and the document's plug-in name, then the created insert's, then the
                // type.
                const auto* host = window.engineManager.findInsertHostById(trackId);
                const auto trackName = host != nullptr ? host->getName() : "track " + trackId;
                auto pluginName = entry.getProperty("pluginName", juce::String()).toString();
                if (pluginName.isEmpty())
                    pluginName = result.getProperty("pluginName", pluginType).toString();
                ++run->failures;
                run->failureDetails.add("settings of " + pluginName + " on " + trackName + " could not be read: " + stateProblem);
                logEverywhere("[session.hydrate] " + run->failureDetails[run->failureDetails.size() - 1] + " (insert " + savedId + ")");
            }
        }
        else
        {
            // No id came back, so there is nothing to apply settings to. The entry is counted and
            // named for the final report.
            ++run->failures;
            run->failureDetails.add("insert " + savedId + " (" + pluginType + ")");
            status = "failed";
        }
        // Subtracting the offset leaves the time spent in this call: entered at 1200 ms and
        // finished at 1450 ms after the start of the hydration, it records 250 ms.
        PerformanceProfiler::instance().item("plug-in instantiate", pluginType + " savedId=" + savedId,
                                             now() - hydrationStartMs - offset, status);
    }

    // Progress: the dialog keeps naming a plug-in whose next insert it will name again.
    const int completed = index + 1;
    const int count = run->inserts.size();
    if (completed < count)
    {
        const auto next = run->inserts[completed];
        const auto nextType = next.getProperty("pluginType", juce::String()).toString();
        // Progress without a name would take the plug-in's name off the dialog, while
        // announceHydrationInsert would still skip the hold because namedPlugin matches. Returning
        // here keeps the two in agreement.
        if (nextType.isNotEmpty() && inserts.findExternalPluginDesc(nextType, resolveHintsOf(next)).has_value()
            && run->namedPlugin.isNotEmpty() && run->namedPlugin == displayNameOf(next))
            return;
    }
    // Created inserts that are still initialising are taken off again: 4 completed with 1 pending
    // shows 3.
    const int pending = inserts.getInitialisingExternalPluginCount();
    pushHydrationProgress("Restoring plug-ins", juce::jmax(0, completed - pending), insertTotal);
}
} // namespace tarnvelle
