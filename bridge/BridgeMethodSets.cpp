/*
 * Answers yes-or-no questions about a method name or request text, and so decides which path a
 * request takes through the bridge envelope: whether a window may call it, whether it runs on a
 * lane, whether it waits for a native editor call, and how large its text may be. Each table is a
 * function-static set of literals, whose first-use construction the language makes thread-safe, so
 * lanes may ask as well. The sets are separate but not independent: a name in two of them passes
 * through both decisions, so a change to one should be checked against the others.
 */
#include "bridge/BridgeMethodSets.h"

#include "platform/AppFolders.h"

#include <set>
#include <string_view>

namespace tarnvelle
{
namespace
{
using NameSet = std::set<std::string_view>;

// Looks the name up without copying it: the view points into the characters of the method string
// and is used only during this call. It spans the whole name, so a longer or shorter name does not
// match.
bool contains(const NameSet& set, const juce::String& method)
{
    return set.count(std::string_view(method.toRawUTF8(), method.getNumBytesAsUTF8())) > 0;
}

// Checks the folder first, then the name's fixed ends, and leaves the part between them to the
// caller. The parent must equal the expected folder, so a file in a deeper subfolder is refused.
// The prefix is case-sensitive, the extension is not.
bool nameMatches(const juce::File& file, const juce::String& subfolder, const juce::String& prefix,
                 const std::function<bool(const juce::String&)>& middleIsValid)
{
    const auto expectedParent = appfolders::configurationFolder().getChildFile(subfolder);
    if (file.getParentDirectory() != expectedParent)
        return false;

    const auto name = file.getFileName();
    if (! name.startsWith(prefix) || ! name.endsWithIgnoreCase(".json"))
        return false;

    // The 5 is the length of ".json". For "request-" and 32 digits the name has 8 + 32 + 5 = 45
    // characters, and the cut from 8 to 40 leaves the 32 digits.
    const auto middle = name.substring(prefix.length(), name.length() - 5);
    return middleIsValid(middle);
}
} // namespace

// Also the list for any source that gateRefusal does not recognise, so a name added here opens to
// those too. Some entries, such as auth.getStoredState and bridge.writeRequestResource, are
// offloadable as well and then run on a lane for these windows.
bool isAllowedPluginWindowBridgeMethod(const juce::String& method)
{
    static const NameSet set {
        "pluginWindow.close", "pluginWindow.beginDrag", "pluginWindow.beginResize", "pluginWindow.ready",
        "pluginWindow.presentReady", "app.log", "pluginWindow.openAnyway", "pluginWindow.forwardKey",
        "auth.getStoredState", "app.getResourceProviderRoot", "bridge.dispatchResource",
        "bridge.writeRequestResource", "bridge.beginRequestResource", "bridge.appendRequestResourceChunk",
        "bridge.commitRequestResource", "bridge.abortRequestResource", "tracks.getAll", "transport.getState",
        "inserts.getAll", "sends.getAll", "inserts.getAvailablePluginsPage", "inserts.getParameterSchema",
        "inserts.setBypass", "inserts.setParameter", "tarnvelleFx.getChain", "inserts.setAutomationEnabledParams",
        "inserts.automationRequest", "inserts.subscribeTelemetry", "inserts.unsubscribeTelemetry",
        "getCapabilities", "tarnvelleFx.setChain", "tarnvelleFx.getChat", "tarnvelleFx.setChat",
        "clipboard.getText", "clipboard.setText", "midi.previewNote", "midi.previewNoteOn",
        "midi.previewNoteOff", "instruments.contentStatus"
    };
    return contains(set, method);
}

bool isAllowedBridgeRequestResourceFile(const juce::File& file)
{
    return nameMatches(file, "BridgeRequests", "request-", [](const juce::String& middle) {
        // The length test is needed beside the character test, which an empty middle would pass.
        return middle.length() == 32 && middle.containsOnly("0123456789abcdefABCDEF");
    });
}

namespace automationwindow
{
// Apart from app.log, these names are absent from the plug-in window's list, so neither window can
// drive the other's page. None is offloadable or held back, so they go directly to dispatch.
bool isAllowedAutomationWindowBridgeMethod(const juce::String& method)
{
    static const NameSet set {
        "automationWindowPage.getState", "automationWindowPage.ready", "automationWindowPage.close",
        "automationWindowPage.beginDrag", "automationWindowPage.setContentSize", "automationWindowPage.focus",
        "automationWindowPage.action", "automationWindowPage.forwardKey", "app.log"
    };
    return contains(set, method);
}

// The text is static, so the returned reference stays valid after the call.
const juce::String& refusedFromWindowMessage()
{
    static const juce::String text("This command is not available from the Automation window.");
    return text;
}
} // namespace automationwindow

namespace bridge
{
// offload calls only the synchronous dispatcher, so a method that just the asynchronous one can
// answer must not be listed. The handler of a listed method has to be fit to run off the message
// thread. Keep the names out of the hold-back set too: a held-back request resumes in dispatch and
// would not reach its lane.
bool isOffloadableMethod(const juce::String& method)
{
    static const NameSet set {
        "fs.getSessionsDir", "fs.getAppDataDir", "fs.getAppSupportDir", "fs.ensureDir", "fs.readFile",
        "fs.writeFile", "fs.deleteFile", "fs.listDir", "fs.fileExists", "fs.copyFile", "fs.renameFile",
        "fs.downloadFile", "fs.uploadFile", "fs.readFileBase64", "fs.writeFileBase64", "auth.getStoredState",
        "fs.beginAtomicWrite", "fs.appendAtomicWriteChunk", "fs.commitAtomicWrite", "fs.abortAtomicWrite",
        "fs.writeFileAtomic", "fs.copyFileIfDifferent", "bridge.writeRequestResource",
        "bridge.beginRequestResource", "bridge.appendRequestResourceChunk", "bridge.commitRequestResource",
        "bridge.abortRequestResource", "auth.saveState", "auth.clearState",
        "session.copyExternalPluginStateSidecars", "audio.writePeaksFile", "diagnostics.prepareCaseUpload",
        "diagnostics.discardCaseUpload", "diagnostics.reportUploadFailed", "diagnostics.getQueuedReports",
        "diagnostics.getQueuedReport", "diagnostics.acknowledgeQueuedReport"
    };
    return contains(set, method);
}

// The match is on the full name, so other methods of the same domains go through during an editor
// call: inserts.delete waits, inserts.setBypass does not.
bool isDeferredDuringExternalEditorCall(const juce::String& method)
{
    static const NameSet set {
        "session.hydrate", "session.reset", "app.enterPicker", "bridge.dispatchResource", "tracks.delete",
        "buses.delete", "inserts.create", "inserts.delete", "inserts.move", "inserts.transfer"
    };
    return contains(set, method);
}

bool isAlwaysSnapshotMethod(const juce::String& method)
{
    static const NameSet set {
        "clips.getAll", "markers.getAll", "buses.getAll", "sends.getAll",
        "inserts.getAll", "inserts.getById", "inserts.setBypass", "inserts.setParameter", "inserts.move",
        "inserts.transfer", "inserts.refreshProcessors",
        "plugins.getScanned", "plugins.getBlocked", "plugins.getInstantiationBlocked", "plugins.getRescanDebugLogs",
        "metering.getLevels",
        "fs.listDir", "fs.readFile", "fs.readFileBase64",
        "diagnostics.getQueuedReports", "diagnostics.getQueuedReport", "diagnostics.enqueueReport",
        "tarnvelleFx.getChain", "tarnvelleFx.setChain", "tarnvelleFx.getChat", "tarnvelleFx.setChat"
    };

    // The three prefix rules return before the set is consulted, so a "tracks.", "regions." or
    // "automation." name added to the set would have no effect. A new method in these domains
    // travels as a snapshot without being listed: tracks.getAll gives true, tracks.delete false.
    if (method.startsWith("tracks."))
        return method != "tracks.delete";
    if (method.startsWith("regions."))
        return method != "regions.delete";
    if (method.startsWith("automation."))
        return true;
    return contains(set, method);
}

// The closing quote is part of the prefix, so a longer method name that merely begins the same way
// does not get the large budget. Both methods are offloadable, which keeps the handling of their
// large contents off the message thread.
bool hasLargeRequestPrefix(const juce::String& requestText)
{
    return requestText.startsWith("{\"method\":\"fs.writeFileAtomic\"")
        || requestText.startsWith("{\"method\":\"bridge.writeRequestResource\"");
}

juce::String unknownMethodText(const juce::String& method)
{
    // The prefix-routed domains of the synchronous dispatcher, in routing order.
    static const std::pair<const char*, const char*> domains[] = {
        { "transport.", "transport" }, { "tracks.", "tracks" }, { "automation.", "automation" },
        { "regions.", "regions" }, { "clips.", "regions" }, { "markers.", "markers" },
        { "plugins.", "plugins" }, { "buses.", "buses" }, { "devices.", "devices" },
        { "latency.", "latency" }, { "sends.", "sends" }, { "inserts.", "inserts" },
        { "tarnvelleFx.", "tarnvelleFx" }, { "preview.", "preview" }, { "liveStream.", "liveStream" },
        { "fs.", "fs" }, { "auth.", "auth" }
    };

    // The first matching prefix decides. The dot belongs to it, so "tracks" alone falls through to
    // the general text, while "clips.foo" gives "error: unknown regions method: clips.foo".
    for (const auto& [prefix, domain] : domains)
        if (method.startsWith(prefix))
            return "error: unknown " + juce::String(domain) + " method: " + method;

    // Also reached with an empty method, as from a request that is not a JSON object; the text
    // then ends after the colon and space.
    return "error: unknown method: " + method;
}
} // namespace bridge
} // namespace tarnvelle
