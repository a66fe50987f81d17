/*
 * Turns page requests into calls on a file player, a stream player and the stream manager. A
 * command first reads its parameters, which collect refusals, then checks refused(), and only then
 * touches a player, so a malformed request leaves the sound as it was. Pause, resume and seek ask
 * liveActive() at the moment of the call, so a stream that is waiting or buffered takes them ahead
 * of the file player. Starting a file stops the streams, and starting a stream stops the file. A
 * stream usually takes two requests, open and then play with the returned id, but the relay kind
 * starts by itself after opening.
 */
#include "bridge/commands/PreviewCommands.h"

#include "bridge/BridgeMethodSets.h"
#include "engine/LiveStreamManager.h"
#include "engine/PreviewPlayer.h"
#include "engine/StreamingPreviewPlayer.h"
#include "requests/RequestParameters.h"
#include "platform/RepairedFileNames.h"

namespace tarnvelle::commands
{
namespace
{
// Five minutes in milliseconds; openStream() gives it to both kinds of stream.
constexpr int streamTimeoutMs = 300000;

// The returned var takes over the released object through its reference count, so nothing here has
// to delete it.
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto result = std::make_unique<juce::DynamicObject>();
    for (const auto& [key, value] : properties)
        result->setProperty(key, value);
    return juce::var(result.release());
}

juce::String withoutLineBreaks(const juce::String& text)
{
    return text.removeCharacters("\r\n");
}
} // namespace

PreviewCommands::PreviewCommands(PreviewPlayer& files, StreamingPreviewPlayer& streams, LiveStreamManager& manager,
                                 Hooks hooksToUse)
    : filePlayer(files), streamPlayer(streams), liveStreams(manager), hooks(std::move(hooksToUse))
{
}

void PreviewCommands::push()
{
    if (hooks.pushPreviewState != nullptr)
        hooks.pushPreviewState();
}

// The pending play counts too: between liveStream.play and the first audio there may be no buffer
// yet, and a pause in that gap must reach the stream rather than the file player.
bool PreviewCommands::liveActive() const
{
    return streamPlayer.hasBuffer() || liveStreams.hasPendingPlay();
}

std::optional<juce::String> PreviewCommands::headerLines(const juce::var& headers)
{
    // Absent headers give an empty text, which is a valid answer; nullopt is kept for malformed
    // input so that openStream() can tell the two apart.
    if (headers.isVoid())
        return juce::String();
    auto* properties = headers.getDynamicObject();
    if (properties == nullptr || headers.isArray())
        return std::nullopt;

    juce::String lines;
    for (const auto& property : properties->getProperties())
    {
        // A header without a value is sent with an empty one, while a nested object or similar
        // makes the whole set fail instead of being dropped silently.
        const auto value = property.value.isVoid() ? std::optional<juce::String>(juce::String())
                                                   : requests::textOf(property.value);
        if (! value.has_value())
            return std::nullopt;
        // For example, the name "X:A" with the value "1\r\n2" becomes the single line "XA: 12".
        lines << withoutLineBreaks(property.name.toString()).removeCharacters(":") << ": "
              << withoutLineBreaks(*value) << "\r\n";
    }
    return lines;
}

juce::var PreviewCommands::dispatch(const juce::String& method, const juce::var& params)
{
    requests::RequestParameters p(params);

    if (method == "preview.play")
        return play(params);
    if (method == "preview.pause")
    {
        // The file preview keeps its place, as a paused stream does.
        if (liveActive())
            streamPlayer.pause();
        else
            filePlayer.pause();
        push();
        return true;
    }
    if (method == "preview.resume")
    {
        if (liveActive())
            streamPlayer.resume();
        else
            filePlayer.resume();
        push();
        return true;
    }
    if (method == "preview.seek")
    {
        const auto seconds = p.number("sec", 0.0);
        if (p.refused())
            return p.refusal();
        if (liveActive())
            streamPlayer.seek(seconds);
        else
            filePlayer.seek(seconds);
        push();
        return true;
    }
    if (method == "preview.stop")
    {
        // Unlike pause, stop goes to both sides without asking which is active, so a stream that
        // is still waiting cannot start afterwards.
        filePlayer.stop();
        liveStreams.previewStopped();
        push();
        return true;
    }
    if (method == "liveStream.open")
        return openStream(params);
    if (method == "liveStream.play")
    {
        const auto startSec = p.number("startSec", 0.0);
        const auto streamId = p.text("streamId");
        if (p.refused())
            return p.refusal();
        // The file is silenced before the stream starts, and stays stopped even when the stream
        // turns out to have ended.
        filePlayer.stop();
        const bool started = liveStreams.play(streamId, startSec);
        push();
        if (started)
            return object({ { "started", true } });
        return object({ { "started", false }, { "error", "The live stream has already ended." } });
    }
    if (method == "liveStream.close")
    {
        const auto streamId = p.text("streamId");
        if (p.refused())
            return p.refusal();
        liveStreams.close(streamId);
        push();
        return true;
    }
    return bridge::unknownMethodText(method);
}

juce::var PreviewCommands::play(const juce::var& params)
{
    requests::RequestParameters p(params);
    const auto path = p.text("filePath");
    const auto startSec = p.number("startSec", 0.0);

    juce::String error;
    bool started = false;
    if (p.refused())
    {
        push();
        return p.refusal();
    }
    // The checks run from cheap to costly and stop at the first failure. The absolute-path test
    // comes before the path is made into a juce::File, which expects an absolute path.
    if (path.isEmpty())
        error = "Preview file path is empty";
    else if (! juce::File::isAbsolutePath(path) || path.containsChar(0))
        error = "Preview file path must be absolute: " + path;
    else if (! fileForRepairedPath(juce::File(path)).existsAsFile())
        error = "Preview file does not exist: " + path;
    else
    {
        // Streams are stopped only once the path has passed its checks, so a wrong path does not
        // interrupt a playing stream. A file that then fails to decode has already stopped it.
        liveStreams.previewStopped();
        started = filePlayer.play(fileForRepairedPath(juce::File(path)), startSec);
        // The same refusal an import of the file gives, in the preview's words.
        if (! started)
            error = filePlayer.getRefusal(path);
        // The general decoder message is used only when the player gives no reason of its own.
        if (! started && error.isEmpty())
            error = "Preview audio decoder could not open: " + path;
    }
    push();

    auto reply = std::make_unique<juce::DynamicObject>();
    reply->setProperty("started", started);
    if (error.isNotEmpty())
        reply->setProperty("error", error);
    return juce::var(reply.release());
}

juce::var PreviewCommands::openStream(const juce::var& params)
{
    requests::RequestParameters p(params);
    const auto kind = p.text("kind");

    LiveStreamManager::OpenRequest request;
    request.timeoutMs = streamTimeoutMs;
    // The relay kind plays on its own and closes with the preview; the other accepted kind waits
    // for liveStream.play and outlives a stop. The flags set in each branch carry this difference
    // to the manager.
    const bool relay = kind == "pellis";
    if (relay)
    {
        const auto platforms = p.value("pcmRelayPlatforms");
        const auto pcmUrl = p.text("pcmUrl");
        if (p.refused())
            return p.refusal();
        // Both a relay address and a platform list that suits this build are needed; otherwise the
        // page gets an error before anything is opened.
        if (pcmUrl.isEmpty() || ! LiveStreamManager::prefersPcmRelay(platforms))
            return object({ { "error", "This build cannot play the live stream." } });
        request.kind = 0;
        request.url = pcmUrl;
        request.autoPlay = true;
        request.closeWhenPreviewStops = true;
        request.reportsDuration = false;
    }
    else if (kind == "morwen")
    {
        request.url = p.text("url");
        request.body = p.text("body");
        const auto headers = headerLines(p.value("headers"));
        // Malformed headers join the other refusals, so the check below returns before the empty
        // optional would be dereferenced.
        if (! headers.has_value())
            p.refuse("headers must be an object of texts");
        if (p.refused())
            return p.refusal();
        request.kind = 2;
        request.headers = *headers;
        request.autoPlay = false;
        request.closeWhenPreviewStops = false;
        request.reportsDuration = true;
    }
    else
    {
        if (p.refused())
            return p.refusal();
        return object({ { "error", "Unknown live stream kind: " + kind } });
    }

    // The address is parsed, not matched by prefix: "http://localhost.example.com"
    // must not pass as the loopback host.
    if (! LiveStreamManager::isAllowedAddress(request.url))
    {
        // The relay error also names its decoder, as the relay's success reply does.
        if (relay)
            return object({ { "decoder", "relay" }, { "error", "Live streams must use https." } });
        return object({ { "error", "Live streams must use https." } });
    }

    // Only the relay stops the file here, because it plays as soon as it can. The other kind
    // leaves the file playing until liveStream.play.
    if (relay)
        filePlayer.stop();
    const auto streamId = liveStreams.open(request);
    push();
    if (relay)
        return object({ { "streamId", streamId }, { "decoder", "relay" } });
    return object({ { "streamId", streamId } });
}
} // namespace tarnvelle::commands
