// libFuzzer target: arbitrary bytes as a bridge request from any window, in
// any state (teardown, native editor call on the stack), through the real
// envelope, result shaping, snapshot store, registry and reply writer. The
// dispatchers are stand-ins that echo parameters, so whatever the parser
// builds is written back out. Lanes and posted messages run inline.
#include "bridge/BridgeEnvelope.h"
#include "bridge/BridgeMethodSets.h"
#include "bridge/BridgeReplies.h"
#include "bridge/PushChannel.h"
#include "bridge/SnapshotStore.h"
#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"
#include "platform/Utf8Sequence.h"

#include <cstdint>
#include <cstdlib>

using namespace tarnvelle;
using namespace tarnvelle::bridge;

namespace
{
juce::String textOf(const uint8_t* data, size_t size)
{
    const auto* chars = reinterpret_cast<const char*>(data);
    if (juce::CharPointer_UTF8::isValidString(chars, (int) size))
        return juce::String::fromUTF8(chars, (int) size);

    // Not UTF-8: read the bytes as Latin-1 so every input still reaches the envelope.
    juce::String text;
    text.preallocateBytes(size * 2 + 1);
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0)
            text += juce::String::charToString((juce::juce_wchar) data[i]);
    return text;
}

bool isWellFormedUtf8(const juce::String& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.toRawUTF8());
    const auto* const end = p + text.getNumBytesAsUTF8();
    for (int length = 0; p < end; p += length)
        if ((length = Utf8Sequence::wellFormedLength(p, end)) == 0)
            return false;
    return true;
}

const char* const sources[] = { "", "insert-1", "#midi-editor-window", "#midi-tool-window:eventList",
                                "#midi-tool-window:other", "#automation-window" };
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;

    // The first byte picks the caller and the state; the rest is the request.
    const auto control = data[0];
    const auto* source = sources[(control & 7) % 6];
    const bool teardown = (control & 0x08) != 0;
    const bool editorCallActive = (control & 0x10) != 0;
    const bool windowGone = (control & 0x20) != 0;
    const auto text = textOf(data + 1, size - 1);

    SnapshotStore store;
    InFlightRegistry registry("/home/fuzz", Platform::linuxDesktop, [] { return 1000.0; });
    PushChannel pushes(store, [teardown] { return teardown; });
    juce::String currentId;
    std::vector<std::function<void()>> later;
    int answers = 0;
    int dispatched = 0;

    BridgeEnvelope::Hooks hooks;
    hooks.teardownStarted = [teardown] { return teardown; };
    hooks.tryDispatchAsync = [&](const juce::String& method, const juce::var& params, BridgeEnvelope::Completion c,
                                 const juce::String&) {
        ++dispatched;
        if (! method.startsWith("regions.") && method != "session.hydrate")
            return false;
        later.push_back([c, params] { c(params); });
        return true;
    };
    hooks.dispatchCommand = [&](const juce::String& method, const juce::var& params, const juce::String&) {
        ++dispatched;
        if (method.contains("echo") || method.startsWith("fs."))
        {
            pushes.push(method, params);
            return params;
        }
        return juce::var(unknownMethodText(method));
    };
    hooks.prepareResult = [&](const juce::String& method, const juce::var& result) {
        return prepareBridgeResult(method, result, store);
    };
    hooks.deferWhileExternalEditorCallIsActive = [&](std::function<void()> f) {
        if (! editorCallActive)
            return false;
        later.push_back(std::move(f));
        return true;
    };
    hooks.midiEditorTrackIds = [] { return juce::Array<juce::var> { "1", 2 }; };
    hooks.postToMessageThread = [&](std::function<void()> f) { later.push_back(std::move(f)); };
    hooks.queueOnLane = [&](int, std::function<void()> job) { later.push_back(std::move(job)); };
    hooks.now = [] { return 1000.0; };
    hooks.registryAccess = [&](std::function<void(InFlightRegistry&)> f) { f(registry); };

    {
        BridgeEnvelope envelope(std::move(hooks), registry, currentId);
        const auto alive = [windowGone] { return ! windowGone; };
        envelope.handleBridgeMessage(juce::Array<juce::var> { text },
                                     [&](const juce::var& reply) {
                                         ++answers;
                                         // Every reply is well-formed JSON text within its budget.
                                         if (! reply.isString() || JsonWriter::utf8Size(reply.toString()) > 16384
                                             || ! isWellFormedUtf8(reply.toString())
                                             || JsonReader::read(reply.toString()).failed())
                                             std::abort();
                                     },
                                     source, alive);

        // Run held-back calls, lane jobs and posted answers until none are left.
        for (size_t i = 0; i < later.size() && i < 64; ++i)
        {
            auto f = std::move(later[i]);
            f();
        }
        registry.pendingPushes(7000.0, false);
    }

    if (answers > 1)
        std::abort(); // a request is answered at most once

    // Text that is not JSON, or names "method" or "id" twice, reaches no dispatcher.
    const auto read = JsonReader::read(text);
    if (dispatched > 0 && (read.failed() || read.occurrencesOf("method") > 1 || read.occurrencesOf("id") > 1))
        std::abort();
    return 0;
}
