/*
 * Answers transport requests by name. A request other than a state query or an audition cancel
 * first ends a running audition, then reads its parameters, calls the engine, pushes the new state
 * to the page and answers. Play, pause, stop and seek answer through the hook's state when there
 * is one; the other changes answer with the engine's own. The selection range is the one piece of
 * transport state held here and not in the engine. Hooks may be empty, so each is tested before
 * its call.
 */
#include "bridge/commands/TransportCommands.h"

#include "audioengine/core/Identifiers.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "requests/RequestParameters.h"

namespace tarnvelle::commands
{
TransportCommands::TransportCommands(EngineManager& engineToUse, Hooks hooksToUse)
    : engine(engineToUse), hooks(std::move(hooksToUse))
{
}

juce::var TransportCommands::authoritative()
{
    // The hook's state carries the recorder's recording flag; with an empty hook the engine's own
    // state has to do.
    return hooks.authoritativeState != nullptr ? hooks.authoritativeState() : engine.getTransportState();
}

juce::var TransportCommands::engineState()
{
    return engine.getTransportState();
}

void TransportCommands::push()
{
    if (hooks.pushTransportState != nullptr)
        hooks.pushTransportState();
}

void TransportCommands::pushRegions()
{
    if (hooks.pushRegionList != nullptr)
        hooks.pushRegionList();
}

// The lambda hands the parameter reader a conversion from seconds to ticks, so a position given in
// milliseconds depends on the tempo map as it stands when the request is read.
double TransportCommands::position(requests::RequestParameters& params, const char* ticksKey, const char* millisKey,
                                   double min) const
{
    return params.ticks(ticksKey, millisKey, [this](double seconds) {
        return engine.timeToTicks(EngineManager::TimePosition::fromSeconds(seconds));
    }, min);
}

void TransportCommands::setSelectionRange(std::optional<std::pair<double, double>> range)
{
    // Clearing only lowers the flag: the old pair stays in selection, and getSelectionRange
    // answers nothing until a new range raises the flag again.
    selectionPresent = range.has_value();
    if (range.has_value())
        selection = *range;
}

void TransportCommands::setCountIn(bool enabled)
{
    if (auto* edit = engine.getEdit())
    {
        // The setting goes to the engine's property storage; the edit itself is touched only when
        // it carries an override of its own.
        engine.getEngine().getPropertyStorage().setProperty("countInMode", enabled ? 1 : 0);
        // An opened session fixes the edit's count-in; the switch replaces that
        // choice, or it would answer the session's value and change nothing.
        if (edit->getCountInModeOverride().has_value())
            edit->setCountInModeOverride(enabled ? 1 : 0);
    }
}

juce::var TransportCommands::dispatch(const juce::String& method, const juce::var& params)
{
    // Tested ahead of the general audition hook, which would otherwise end the audition as
    // "interrupted" before the cancel could end it.
    if (method == "transport.cancelAuditionRange")
    {
        if (hooks.cancelAudition != nullptr)
            hooks.cancelAudition();
        return engineState();
    }
    // Asking for the state must not disturb a running audition, so the query returns before the
    // hook below.
    if (method == "transport.getState")
        return authoritative();

    // Any other transport command replaces a running audition; what the
    // transport then does is the command's business.
    if (hooks.finishAudition != nullptr)
        hooks.finishAudition("interrupted", "Transport command replaced audition", false);

    if (method == "transport.play")
        return play();
    if (method == "transport.pause")
    {
        engine.pause();
        push();
        return authoritative();
    }
    if (method == "transport.stop")
    {
        engine.stop();
        push();
        return authoritative();
    }

    // The rest read parameters; a refused one answers before the transport changes.
    requests::RequestParameters p(params);
    if (method == "transport.seek")
    {
        // A seek before the start lands on it.
        const auto target = position(p, "ticks", "millis", -requests::maxTimelineTicks);
        if (p.refused())
            return p.refusal();
        engine.seekToTicks(target);
        push();
        return authoritative();
    }
    if (method == "transport.setTempo")
    {
        // The engine ignores a tempo that is not a positive finite number and
        // limits the others, answering the state either way.
        const auto bpm = p.anyNumber("bpm", 120.0);
        if (p.refused())
            return p.refusal();
        engine.setTempo(bpm);
        push();
        pushRegions();
        return engineState();
    }
    if (method == "transport.setTimeSignature")
    {
        // The engine leaves a signature it cannot use as it was.
        const auto denominator = p.clampedInteger("denominator", 4);
        // Both numbers are read before the single refusal check, so a bad value in either keeps
        // the engine from being called.
        const auto numerator = p.clampedInteger("numerator", 4);
        if (p.refused())
            return p.refusal();
        engine.setTimeSignature(numerator, denominator);
        push();
        pushRegions();
        return engineState();
    }
    if (method == "transport.setLoop")
    {
        // The ends are compared as ticks, after conversion. Start 960 with end 960 is refused,
        // while start 1920 with end 960 passes and reaches the engine in that order.
        const auto end = position(p, "endTicks", "endMillis");
        const auto start = position(p, "startTicks", "startMillis");
        // An empty loop would wrap on the spot; the order of the two ends does not matter.
        if (! p.refused() && start == end)
            p.refuse("The loop's start and end must differ");
        // Covers a refused end and the equal ends alike; the equality test skips a request already
        // refused, so the first reason stands.
        if (p.refused())
            return p.refusal();
        engine.setLoopRange(start, end);
        push();
        return engineState();
    }
    if (method == "transport.setSelectionRange")
    {
        // The flag decides whether the ends are read, so a request that clears the selection needs
        // none.
        const auto hasRange = p.flag("hasRange");
        if (hasRange)
        {
            const auto end = position(p, "endTicks", "endMillis");
            const auto start = position(p, "startTicks", "startMillis");
            if (p.refused())
                return p.refusal();
            // Stored as given: unlike the loop, the selection may have equal or reversed ends.
            setSelectionRange(std::make_pair(start, end));
        }
        else
        {
            // A refused flag that reads as false lands here, and must leave the current selection
            // alone.
            if (p.refused())
                return p.refusal();
            selectionPresent = false;
        }
        push();
        return engineState();
    }

    if (method == "transport.setLoopEnabled")
    {
        const auto enabled = p.flag("enabled");
        if (p.refused())
            return p.refusal();
        engine.setLoopEnabled(enabled);
        push();
        return engineState();
    }
    if (method == "transport.clearLoop")
    {
        engine.clearLoop();
        push();
        return engineState();
    }
    if (method == "transport.setMetronome")
    {
        const auto enabled = p.flag("enabled");
        if (p.refused())
            return p.refusal();
        // Without an edit nothing is set, yet the state is still pushed and answered. With one, a
        // value equal to the current one is still written when the edit holds no such property,
        // which records the choice in the edit.
        if (auto* edit = engine.getEdit())
        {
            // Written only when it changes, so an unchanged click makes no undoable edit.
            if (edit->isClickTrackEnabled() != enabled || ! edit->state.hasProperty(audioengine::IDs::clickTrackEnabled))
                edit->setClickTrackEnabled(enabled);
        }
        push();
        return engineState();
    }
    if (method == "transport.setCountIn")
    {
        const auto enabled = p.flag("enabled");
        if (p.refused())
            return p.refusal();
        setCountIn(enabled);
        push();
        return engineState();
    }

    // Reached after the audition hook has run, so an unknown name ends a running audition too.
    return "error: unknown transport method: " + method;
}

// Play during a take first stops and keeps the take. When the engine declines, a sample-rate block
// is looked for first and a running render second; other failures fall through to the usual push
// and answer, where the state tells the page the outcome.
juce::var TransportCommands::play()
{
    if (hooks.isRecording != nullptr && hooks.isRecording() && hooks.finalizeRecordingStop != nullptr)
        hooks.finalizeRecordingStop();

    if (! engine.play())
    {
        if (engine.isSampleRateBlocked())
        {
            // The page gets the current state although the answer is an error; the busy answer
            // below goes out without a push.
            push();
            return makeEngineError("SAMPLE_RATE_MISMATCH", "Cannot play: " + engine.describeSampleRateBlock());
        }
        auto* edit = engine.getEdit();
        // Either sign of a render counts: the manager's own flag, or a render the edit still
        // lists.
        if (edit != nullptr && (engine.renderInProgress || edit->getNumRenders() > 0))
            return makeEngineError("ENGINE_BUSY", "A bounce is still finishing. Try again in a moment.");
    }
    push();
    return authoritative();
}
} // namespace tarnvelle::commands
