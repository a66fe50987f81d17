#include "bridge/commands/TransportCommands.h"

#include "audioengine/core/Identifiers.h"
#include "bridge/BridgeReplies.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"

namespace tarnvelle::commands
{
TransportCommands::TransportCommands(EngineManager& engineToUse, Hooks hooksToUse)
    : engine(engineToUse), hooks(std::move(hooksToUse))
{
}

juce::var TransportCommands::authoritative()
{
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

double TransportCommands::position(const juce::var& params, const char* ticksKey, const char* millisKey) const
{
    return bridge::ticksFromPayload(params, ticksKey, millisKey, [this](double seconds) {
        return engine.timeToTicks(EngineManager::TimePosition::fromSeconds(seconds));
    });
}

void TransportCommands::setSelectionRange(std::optional<std::pair<double, double>> range)
{
    selectionPresent = range.has_value();
    if (range.has_value())
        selection = *range;
}

void TransportCommands::setCountIn(bool enabled)
{
    if (engine.getEdit() != nullptr)
        engine.getEngine().getPropertyStorage().setProperty("countInMode", enabled ? 1 : 0);
}

juce::var TransportCommands::dispatch(const juce::String& method, const juce::var& params)
{
    if (method == "transport.cancelAuditionRange")
    {
        if (hooks.cancelAudition != nullptr)
            hooks.cancelAudition();
        return engineState();
    }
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
    if (method == "transport.seek")
    {
        engine.seekToTicks(position(params, "ticks", "millis"));
        push();
        return authoritative();
    }
    if (method == "transport.setTempo")
    {
        engine.setTempo((double) params.getProperty("bpm", 120.0));
        push();
        return engineState();
    }
    if (method == "transport.setTimeSignature")
    {
        const auto denominator = (int) params.getProperty("denominator", 4);
        const auto numerator = (int) params.getProperty("numerator", 4);
        engine.setTimeSignature(numerator, denominator);
        push();
        return engineState();
    }
    if (method == "transport.setLoop")
    {
        const auto end = position(params, "endTicks", "endMillis");
        const auto start = position(params, "startTicks", "startMillis");
        engine.setLoopRange(start, end);
        push();
        return engineState();
    }
    if (method == "transport.setSelectionRange")
    {
        if ((bool) params.getProperty("hasRange", false))
        {
            const auto end = position(params, "endTicks", "endMillis");
            const auto start = position(params, "startTicks", "startMillis");
            setSelectionRange(std::make_pair(start, end));
        }
        else
        {
            selectionPresent = false;
        }
        push();
        return engineState();
    }
    if (method == "transport.setLoopEnabled")
    {
        engine.setLoopEnabled((bool) params.getProperty("enabled", false));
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
        const auto enabled = (bool) params.getProperty("enabled", false);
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
        setCountIn((bool) params.getProperty("enabled", false));
        push();
        return engineState();
    }

    return "error: unknown transport method: " + method;
}

juce::var TransportCommands::play()
{
    if (hooks.isRecording != nullptr && hooks.isRecording() && hooks.finalizeRecordingStop != nullptr)
        hooks.finalizeRecordingStop();

    if (! engine.play())
    {
        if (engine.isSampleRateBlocked())
        {
            push();
            return makeEngineError("SAMPLE_RATE_MISMATCH", "Cannot play: " + engine.describeSampleRateBlock());
        }
        auto* edit = engine.getEdit();
        if (edit != nullptr && (engine.renderInProgress || edit->getNumRenders() > 0))
            return makeEngineError("ENGINE_BUSY", "A bounce is still finishing. Try again in a moment.");
    }
    push();
    return authoritative();
}
} // namespace tarnvelle::commands
