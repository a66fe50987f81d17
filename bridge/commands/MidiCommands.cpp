/*
 * Turns each on-screen keyboard or preview request into calls on the engine or on hooks given at
 * construction. The parameters are read up front, and a refused one ends the request before a note
 * sounds or a setting changes. Sustained previews and the thru track go straight to the engine,
 * while timed previews and keyboard notes leave through the hooks.
 */
#include "bridge/commands/MidiCommands.h"

#include "bridge/BridgeMethodSets.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "requests/RequestParameters.h"

namespace tarnvelle::commands
{
namespace
{
// Notes and velocities are clamped where they are played; these bounds only
// keep the numbers within an int.
constexpr int maxNumber = 1 << 20;
// A preview note longer than a minute is a mistake, not a preview.
constexpr int maxPreviewMs = 60000;

// An unset hook is skipped, because calling an empty std::function throws.
template <typename... Args, typename Function>
void call(const Function& hook, Args... args)
{
    if (hook != nullptr)
        hook(args...);
}
} // namespace

MidiCommands::MidiCommands(EngineManager& engineToUse, Hooks hooksToUse) : engine(engineToUse), hooks(std::move(hooksToUse)) {}

bool MidiCommands::handles(const juce::String& method)
{
    // The match is whole and case-sensitive, so this list has to stay in step with the branches of
    // dispatch.
    static const juce::StringArray methods { "midi.previewNote",  "midi.previewNoteOn", "midi.previewNoteOff",
                                             "midi.virtualNoteOn", "midi.virtualNoteOff", "midi.setThruTrack",
                                             "midi.virtualAllNotesOff" };
    return methods.contains(method);
}

juce::var MidiCommands::dispatch(const juce::String& method, const juce::var& params)
{
    requests::RequestParameters p(params);
    const auto pitch = p.clampedInteger("pitch", 60, -maxNumber, maxNumber);
    const auto velocity = p.clampedInteger("velocity", 100, -maxNumber, maxNumber);
    const auto trackId = p.text("trackId");

    if (method == "midi.previewNote")
    {
        // Read before the refusal check, so one check covers all four parameters of this method.
        const auto durationMs = p.clampedInteger("durationMs", 200, 0, maxPreviewMs);
        if (p.refused())
            return p.refusal();
        call(hooks.previewNote, trackId, pitch, velocity, durationMs);
        return true;
    }
    // Covers the branches below, which read nothing more; a refused pitch therefore also stops
    // midi.setThruTrack, which uses just trackId.
    if (p.refused())
        return p.refusal();

    if (method == "midi.previewNoteOn")
    {
        engine.previewMidiNoteOn(trackId, pitch, velocity);
        return true;
    }
    if (method == "midi.previewNoteOff")
    {
        engine.previewMidiNoteOff(trackId, pitch);
        return true;
    }
    if (method == "midi.virtualNoteOn")
    {
        // Asked before the note is handed on, since that note may start the recording and end the
        // wait.
        const bool waiting = hooks.recordingWaitsForNote != nullptr && hooks.recordingWaitsForNote();
        call(hooks.recordingNoteOn, pitch, velocity);
        if (waiting)
            call(hooks.pushTransportState);
        call(hooks.keyboardNoteOn, pitch, velocity);
        call(hooks.pushRegionList, true);
        return true;
    }
    if (method == "midi.virtualNoteOff")
    {
        call(hooks.recordingNoteOff, pitch);
        call(hooks.keyboardNoteOff, pitch);
        call(hooks.pushRegionList, true);
        return true;
    }
    if (method == "midi.virtualAllNotesOff")
    {
        call(hooks.recordingAllNotesOff);
        call(hooks.keyboardAllNotesOff);
        call(hooks.pushRegionList, true);
        return true;
    }
    if (method == "midi.setThruTrack")
    {
        // An empty trackId succeeds whatever the engine answers; a non-empty one needs the
        // engine's consent.
        if (engine.setMidiThruTrack(trackId) || trackId.isEmpty())
        {
            auto reply = std::make_unique<juce::DynamicObject>();
            reply->setProperty("success", true);
            return juce::var(reply.release());
        }
        return makeEngineError("NOT_FOUND", "Instrument track not found");
    }
    return bridge::unknownMethodText(method);
}
} // namespace tarnvelle::commands
