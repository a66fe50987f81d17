/*
 * Turns bounce requests, each a method name with a juce::var of parameters, into calls on
 * BounceManager, reading and range-checking the parameters first. tryDispatchAsync claims the
 * methods it knows and hands the completion on, so a refused parameter is answered at once and a
 * render when it ends. Stem progress travels the other way, through the push function given at
 * construction. deleteRender stands apart: it is static, answers synchronously and works with
 * temprender's pending deletes instead of the manager.
 */
#include "render/BounceCommands.h"

#include "errors/BridgeErrors.h"
#include "render/BounceManager.h"
#include "render/TempRender.h"
#include "requests/RequestParameters.h"

namespace tarnvelle
{
namespace
{
constexpr double tickLimit = requests::maxTimelineTicks;
// A longer tail is refused rather than rendered: a mistyped one would write
// hours of silence. 0 or less asks for no tail.
constexpr double tailLimit = BounceManager::longestRequestedTailSeconds;
} // namespace

BounceCommands::BounceCommands(BounceManager& bounces, Push pushToPage) : bounceManager(bounces), push(std::move(pushToPage)) {}

bool BounceCommands::tryDispatchAsync(const juce::String& method, const juce::var& params, Completion completion)
{
    if (method == "bounce.cancel")
    {
        // The cancel has to come first: whenRenderWorkerGone then waits for the reap it starts,
        // not for a render left to run its course. "cancelled" is true even when nothing was
        // running; "stopped" is false when the worker outlasted the wait.
        bounceManager.cancelActiveRenderAsync();
        bounceManager.whenRenderWorkerGone([completion](bool gone) {
            auto answer = std::make_unique<juce::DynamicObject>();
            answer->setProperty("cancelled", true);
            answer->setProperty("stopped", gone);
            completion(juce::var(answer.release()));
        });
        return true;
    }

    // On false the completion has not been called, so the caller is still free to answer the
    // request some other way.
    if (method != "bounce.mix" && method != "bounce.trackRegion" && method != "bounce.tracks")
        return false;

    // Reads go through one object that remembers a refusal, so a branch can read all its
    // parameters and test refused() once, before the manager is touched.
    requests::RequestParameters p(params);
    const auto startTicks = p.number("startTicks", 0.0, -tickLimit, tickLimit);
    const auto endTicks = p.number("endTicks", 0.0, -tickLimit, tickLimit);
    const auto sampleRate = p.integer("sampleRate", 44100);
    const auto bitDepth = p.integer("bitDepth", 24);
    const auto normalize = p.flag("normalize", false);

    if (method == "bounce.mix")
    {
        const auto format = p.text("format", "wav");
        // The lower bound is open because 0 and negative values are valid requests for no tail;
        // only the upper end is limited.
        const auto tailSeconds = p.number("tailSeconds", 5.0, std::numeric_limits<double>::lowest(), tailLimit);
        const auto outputDirectory = p.text("outputDirectory");
        if (p.refused())
            completion(p.refusal());
        else
            bounceManager.bounceMixAsync(startTicks, endTicks, sampleRate, bitDepth, format, normalize, tailSeconds,
                                         outputDirectory, completion);
        return true;
    }

    if (method == "bounce.trackRegion")
    {
        const auto trackId = p.text("trackId");
        const auto includeTrackEffects = p.flag("includeTrackEffects", true);
        const auto includeMasterEffects = p.flag("includeMasterEffects", false);
        if (p.refused())
            completion(p.refusal());
        else
            bounceManager.bounceTrackRegionAsync(startTicks, endTicks, sampleRate, bitDepth, normalize, includeTrackEffects,
                                                 includeMasterEffects, trackId, completion);
        return true;
    }

    const auto format = p.text("format", "wav");
    const auto tailSeconds = p.number("tailSeconds", 5.0, std::numeric_limits<double>::lowest(), tailLimit);
    const auto includeTrackEffects = p.flag("includeTrackEffects", true);
    const auto bakeInAuxSends = p.flag("bakeInAuxSends", false);
    const auto includeMasterEffects = p.flag("includeMasterEffects", true);
    const auto targetTrackIds = p.text("targetTrackIds");
    const auto outputDirectory = p.text("outputDirectory");
    if (p.refused())
    {
        completion(p.refusal());
        return true;
    }
    bounceManager.bounceTracksAsync(startTicks, endTicks, sampleRate, bitDepth, format, normalize, tailSeconds,
                                    includeMasterEffects, bakeInAuxSends, includeTrackEffects, targetTrackIds,
                                    outputDirectory, completion,
                                    [push = push](int index, int total, const juce::String& name) {
                                        // The callback keeps its own copy of push, as it is called
                                        // again for later stems, long after tryDispatchAsync has
                                        // returned.
                                        auto data = std::make_unique<juce::DynamicObject>();
                                        data->setProperty("currentTrackIndex", index);
                                        data->setProperty("totalTracks", total);
                                        data->setProperty("currentTrackName", name);
                                        if (push)
                                            push("bounceProgress", juce::var(data.release()));
                                    });
    return true;
}

juce::var BounceCommands::deleteRender(const juce::var& params)
{
    requests::RequestParameters p(params);
    const auto path = p.text("filePath");
    if (p.refused())
        return p.refusal();

    auto& pending = temprender::pendingDeletes();
    if (temprender::isInUse(path))
    {
        // A file in use is not touched now. It is remembered for a later retry, and the answer is
        // a success marked as deferred.
        pending.add(path);
        auto answer = std::make_unique<juce::DynamicObject>();
        answer->setProperty("success", true);
        answer->setProperty("deleted", false);
        answer->setProperty("deferred", true);
        return juce::var(answer.release());
    }

    const auto folder = temprender::directory();
    const int result = temprender::deleteRender(folder, path);
    if (result == temprender::deletionFailed)
    {
        // A failed deletion is reported as an error but also remembered, so a later retry can
        // still remove the file.
        pending.add(path);
        return makeEngineError(bridge::errorcode::io, "Could not delete the temporary render: " + path);
    }
    // Earlier leftovers get another try here, whatever became of this path.
    pending.retry(folder);
    if (result == temprender::refused)
        return makeEngineError(bridge::errorcode::invalidArgument, "Not a Tarnvelle temporary render: " + path);

    auto answer = std::make_unique<juce::DynamicObject>();
    answer->setProperty("success", true);
    // "success" with "deleted" false means that the path was acceptable but this call removed
    // nothing.
    answer->setProperty("deleted", result == temprender::deleted);
    return juce::var(answer.release());
}
} // namespace tarnvelle
