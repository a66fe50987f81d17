/*
 * Turns three bridge requests into calls on the measurement renderer. tryDispatchAsync answers a
 * request it rejects at once through completion; otherwise completion moves on to the renderer,
 * which takes the range in seconds after the engine manager has converted the ticks. Loudness and
 * spectrum answers pass through a wrapper that swaps them for snapshot references, while the
 * listening capture is answered directly. For a method it doesn't handle it returns false without
 * having called completion.
 */
#include "render/MeasurementCommands.h"

#include "audioengine/model/Edit.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "render/LoudnessRenderer.h"
#include "requests/RequestParameters.h"

namespace tarnvelle
{
MeasurementCommands::MeasurementCommands(EngineManager& engine, LoudnessRenderer& renderer, Hooks hooksToUse)
    : engineManager(engine), loudnessRenderer(renderer), hooks(std::move(hooksToUse))
{
}

// A value that isn't a list gives no ids, which the dispatcher answers as a request without
// tracks.
juce::StringArray MeasurementCommands::trackIdsOf(const juce::var& value)
{
    juce::StringArray ids;
    if (auto* list = value.getArray())
        for (const auto& element : *list)
            ids.addIfNotAlreadyThere(element.toString(), false);
    return ids;
}

bool MeasurementCommands::tryDispatchAsync(const juce::String& method, const juce::var& params, Completion completion)
{
    // A tick value that is present but not a finite number is no position.
    auto tick = [&params](const char* key, double fallback) -> std::optional<double> {
        if (! params.hasProperty(key))
            return fallback;
        return requests::finiteNumberOf(params.getProperty(key, {}));
    };

    if (method == "audio.captureListening")
    {
        // Absent and malformed ticks both become -1 and so fail the range check below, as does a
        // start equal to the end.
        const auto start = tick("startTicks", -1.0).value_or(-1.0);
        const auto end = tick("endTicks", -1.0).value_or(-1.0);
        if (! (start >= 0.0 && start < end))
        {
            completion(juce::var("error: Invalid listening beat range"));
            return true;
        }
        // No interval or progress token is read for a capture, so 100 ms and a null progress
        // callback are passed.
        loudnessRenderer.measureAsync(juce::StringArray(params.getProperty("trackId", "").toString()),
                                      engineManager.ticksToTime(start), engineManager.ticksToTime(end), 100.0,
                                      std::move(completion), nullptr, true);
        return true;
    }

    const bool loudness = method == "metering.measureTrackLoudness";
    if (! loudness && method != "metering.measureTrackSpectrum")
        return false;

    // An id is a text (a number reads as its digits); an object or a list
    // has none, and its framework text would name a track no one made.
    const auto listed = params.getProperty("trackIds", {});
    if (const auto* list = listed.getArray())
        for (int i = 0; i < list->size(); ++i)
            if (! requests::textOf(list->getReference(i)).has_value())
            {
                completion(makeEngineError(bridge::errorcode::validation, "trackIds[" + juce::String(i) + "] must be a string"));
                return true;
            }
    const auto trackIds = trackIdsOf(listed);
    if (trackIds.isEmpty())
    {
        completion(juce::var("error: No tracks were given to measure"));
        return true;
    }
    auto* edit = engineManager.getEdit();
    if (edit == nullptr)
    {
        completion(juce::var("error: No edit loaded"));
        return true;
    }

    const auto startTicks = tick("startTicks", 0.0);
    const auto endTicks = tick("endTicks", 0.0);
    const auto intervalMs = tick("intervalMs", 100.0);
    if (! startTicks || ! endTicks || ! intervalMs)
    {
        completion(juce::var("error: Invalid measurement range"));
        return true;
    }
    // Zero or negative ticks mean the default: the start of the session, or the edit's full length
    // for the end. With neither given, both are 0 and the whole edit is measured.
    const double start = *startTicks > 0.0 ? engineManager.ticksToTime(*startTicks) : 0.0;
    const double end = *endTicks > 0.0 ? engineManager.ticksToTime(*endTicks) : edit->getLength().inSeconds();
    const double totalSeconds = end - start > 0.0 ? end - start : 0.0;

    LoudnessRenderer::Progress progress;
    // Without a token progress stays empty and nothing is pushed. The callback holds its own copy
    // of the push hook and doesn't refer to this object.
    if (const auto token = params.getProperty("progressToken", "").toString(); token.isNotEmpty())
        progress = [push = hooks.push, token, totalSeconds](double fraction) {
            auto data = std::make_unique<juce::DynamicObject>();
            data->setProperty("token", token);
            data->setProperty("fraction", fraction);
            data->setProperty("totalSeconds", totalSeconds);
            if (push)
                push("loudnessProgress", juce::var(data.release()));
        };

    // completion is moved in here, so from now on only snapshotted can answer. Error texts are
    // neither object nor array and skip the store; a void reference falls back to the plain
    // result.
    auto snapshotted = [store = hooks.storeSnapshot, completion = std::move(completion)](const juce::var& result) {
        if ((result.isObject() || result.isArray()) && store)
            if (const auto reference = store(result); ! reference.isVoid())
                return completion(reference);
        completion(result);
    };

    if (loudness)
        loudnessRenderer.measureAsync(trackIds, start, end, *intervalMs, std::move(snapshotted), std::move(progress), false);
    else
        loudnessRenderer.measureSpectrumAsync(trackIds, start, end, std::move(snapshotted), std::move(progress));
    return true;
}
} // namespace tarnvelle
