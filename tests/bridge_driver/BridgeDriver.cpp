// End-to-end bridge driver: builds the real MainWindow (never shown, no web
// view), feeds it bridge requests read as JSON lines on standard input and
// writes every reply and every push as a JSON line on standard output, with
// snapshot references resolved to the stored text. The line format is
// documented in tests/README.md; scenario tests rely on it staying stable.
#include "app/boot/ProcessRoles.h"
#include "app/window/MainWindow.h"
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/engine/PropertyStorage.h"
#include "diagnostics/DiagnosticManager.h"
#include "engine/EngineManager.h"
#include "bridge/PushChannel.h"
#include "bridge/SnapshotStore.h"
#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"
#include "plugins/scan/PluginScanWorker.h"
#include "plugins/scan/PluginScanner.h"
#include "services/HttpsFetch.h"
#include "services/UpdateFeed.h"
#include "tests/bridge_driver/BareXServer.h"
#include "tests/support/WallClockScale.h"

#include <juce_cryptography/juce_cryptography.h>
#include <juce_events/juce_events.h>

#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>

using tarnvelle::JsonWriter;

namespace
{
// "--paced-device": the session's default device is the paced test device
// (48 kHz, 480-sample blocks, called back in real time), because ALSA's null
// device runs as fast as the machine can and nothing timed can be checked on it.
constexpr double pacedRate = 48000.0;
constexpr int pacedBlock = 480;

// How long a request is waited for unless the command says: a ceiling that
// only ends a run whose answer never comes, so it lies far beyond any answer
// time of a busy machine. Sanitized builds run several times slower, so their
// wait grows alike. Every wait is stretched by TARNVELLE_TEST_TIME_SCALE.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int defaultWaitMs = 90000;
#else
constexpr int defaultWaitMs = 30000;
#endif

void registerPacedDeviceType()
{
    audioengine::DeviceManager::addExtraDeviceTypeFactory([] {
        audioengine::PacedAudioDeviceType::Options options;
        options.paced = true;
        options.rates = { pacedRate };
        options.bufferSizes = { pacedBlock };
        return std::make_unique<audioengine::PacedAudioDeviceType>(options);
    });
}

class Driver
{
public:
    explicit Driver(bool usePacedDevice) : pacedDevice(usePacedDevice), window(std::make_unique<MainWindow>("Tarnvelle Pro"))
    {
        window->setPushScriptSink([this](const juce::String& script) { printPush(script); });
    }

    ~Driver()
    {
        window.reset();
        secondaryWindows.clear();
    }

    // Handles one input line; false on a malformed line (reported, not fatal).
    void handleLine(const juce::String& line)
    {
        const auto trimmed = line.trim();
        if (trimmed.isEmpty() || trimmed.startsWith("#"))
            return;

        // Read with the product's reader, whose time is linear in the line:
        // the framework's puts every new member name into its shared list,
        // so a line of 256,000 names took the driver itself 40 s, which was
        // taken for the product's. No member limit: the line's params go on
        // to the product, which applies its own.
        const auto command = tarnvelle::JsonReader::read(trimmed, tarnvelle::JsonReader::defaultMaximumDepth,
                                                         std::numeric_limits<int>::max())
                                 .value;
        if (! command.isObject())
        {
            print(object({ { "kind", "driverError" }, { "message", "input line is not a JSON object" }, { "line", trimmed } }));
            return;
        }

        if (command.hasProperty("resource"))
        {
            fetchResource(command["resource"].toString());
            return;
        }

        const auto driverCommand = command["driver"].toString();
        if (driverCommand == "wait")
            pump((int) command.getProperty("ms", 0));
        else if (driverCommand == "teardown")
            window->beginTeardown();
        else if (driverCommand == "push")
            window->pushToJS(command["event"].toString(), command["data"]);
        else if (driverCommand == "liveStreamEvent")
            window->pushLiveStreamEvent(command["event"].toString(), command["payload"]);
        else if (driverCommand == "lanes")
            printLanes();
        else if (driverCommand == "newEdit")
            window->createInitialEdit(); // what the boot's engine phase does
        else if (driverCommand == "openAudio")
            openAudio(command);
        else if (driverCommand == "inputRamp")
            setInputRamp(command);
        else if (driverCommand == "startTimer")
        {
            window->startMainTimer(); // the boot starts it after the engine phase
            print(object({ { "kind", "timer" } }));
        }
        else if (driverCommand == "closeWindow")
            secondaryWindows.erase(command["source"].toString());
        else if (driverCommand.isNotEmpty())
            print(object({ { "kind", "driverError" }, { "message", "unknown driver command" }, { "line", trimmed } }));
        else
            sendRequest(command);
    }

    // Lets late answers and pushes arrive before the driver exits.
    void finish() { pump(200); }

private:
    static juce::var object(std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        auto* o = new juce::DynamicObject();
        for (const auto& [name, value] : properties)
            o->setProperty(name, value);
        return juce::var(o);
    }

    // One write that opens its own line: other threads log to the same
    // output a piece at a time, and a JSON line must neither take in a piece
    // of their lines nor end up inside one.
    static void print(const juce::var& value)
    {
        std::cout << ("\n" + JsonWriter::toCompact(value).toStdString() + "\n") << std::flush;
    }

    // The stored text behind a snapshot reference, parsed when it is JSON.
    juce::var resolve(const juce::var& value) const
    {
        if (! tarnvelle::bridge::SnapshotStore::isReference(value) || window == nullptr)
            return {};
        // Fetched the way the page fetches it: through the resource provider.
        const auto resource = window->getResource("/" + value["resourcePath"].toString());
        if (! resource.has_value())
            return "(snapshot not found)";
        const auto text = juce::String::fromUTF8(reinterpret_cast<const char*>(resource->data.data()),
                                                 (int) resource->data.size());
        juce::var parsed;
        if (juce::JSON::parse(text, parsed).failed())
            return text;
        return parsed;
    }

    // Asks the resource provider for a path the way the web view does: the
    // page's URL below the root, with its leading "/" and without a fragment.
    void fetchResource(const juce::String& path) const
    {
        auto requestPath = path.upToFirstOccurrenceOf("#", false, false);
        if (! requestPath.startsWithChar('/'))
            requestPath = "/" + requestPath;

        const auto resource = window->getResource(requestPath);
        auto line = object({ { "kind", "resource" }, { "path", path }, { "found", resource.has_value() } });
        if (resource.has_value())
        {
            auto* o = line.getDynamicObject();
            o->setProperty("mimeType", resource->mimeType);
            o->setProperty("byteSize", (juce::int64) resource->data.size());
            o->setProperty("sha256", juce::SHA256(resource->data.data(), resource->data.size()).toHexString());
        }
        print(line);
    }

    void printReply(const juce::String& source, const juce::var& replyValue)
    {
        auto line = object({ { "kind", "reply" } });
        if (source.isNotEmpty())
            line.getDynamicObject()->setProperty("source", source);

        juce::var reply;
        const auto text = replyValue.toString();
        if (! replyValue.isString() || juce::JSON::parse(text, reply).failed() || ! reply.isObject())
            reply = replyValue; // a plain text such as "error: no message"
        line.getDynamicObject()->setProperty("reply", reply);

        const auto resource = resolve(reply["result"]);
        if (! resource.isVoid())
            line.getDynamicObject()->setProperty("resource", resource);
        print(line);
    }

    void printPush(const juce::String& script)
    {
        juce::var envelope;
        if (juce::JSON::parse(tarnvelle::bridge::PushChannel::envelopeOfScript(script), envelope).failed())
            return;
        auto line = object({ { "kind", "push" }, { "event", envelope["event"] }, { "data", envelope["data"] } });
        const auto resource = resolve(envelope["data"]);
        if (! resource.isVoid())
            line.getDynamicObject()->setProperty("resource", resource);
        print(line);
    }

    void sendRequest(const juce::var& command)
    {
        const auto source = command["source"].toString();
        juce::Array<juce::var> args;
        if (command.hasProperty("raw"))
            args.add(command["raw"]);
        else if (! command.getProperty("noArgs", false))
        {
            auto* request = new juce::DynamicObject();
            request->setProperty("method", command["method"]);
            request->setProperty("id", command["id"]);
            if (command.hasProperty("params"))
                request->setProperty("params", command["params"]);
            auto text = JsonWriter::toCompact(juce::var(request));

            // "padTo": grow the request text to exactly this many UTF-8 bytes
            // with a "pad" member (for budget scenarios).
            const auto padTo = (juce::int64) command.getProperty("padTo", 0);
            const auto head = text.dropLastCharacters(1) + ",\"pad\":\"";
            const auto missing = padTo - JsonWriter::utf8Size(head) - 2;
            if (padTo > 0 && missing >= 0)
                text = head + juce::String::repeatedString("x", (int) missing) + "\"}";
            args.add(text);
        }

        juce::Component::SafePointer<juce::Component> sourceWindow;
        if (source.isNotEmpty())
        {
            auto& slot = secondaryWindows[source];
            if (slot == nullptr && ! command.getProperty("windowClosed", false))
                slot = std::make_unique<juce::Component>(source);
            sourceWindow = slot.get();
        }

        auto answered = std::make_shared<bool>(false);
        window->handleBridgeMessage(args, [this, source, answered, id = command["id"]](const juce::var& reply) {
            // A second call of the reply callback is the product's fault; the
            // scenarios tell it from a line printed twice by this process.
            if (*answered)
            {
                print(object({ { "kind", "answeredAgain" }, { "id", id } }));
                return;
            }
            *answered = true;
            printReply(source, reply);
        }, source, sourceWindow);

        const int waitMs = tarnvelle::test::scaledMs((int) command.getProperty("waitMs", defaultWaitMs));
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + waitMs;
        while (! *answered && juce::Time::getMillisecondCounterHiRes() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(2);

        if (! *answered && waitMs > 0)
            print(object({ { "kind", "noReply" }, { "id", command["id"].toString() } }));
    }

    // What the page does once a session is open: the session's audio devices
    // open through the device-action queue ("devices.prepareSessionAudio").
    // Optional "inputDeviceId", "outputDeviceId" and "sampleRate" are passed
    // on. The error text is empty when a device opened.
    void openAudio(const juce::var& command)
    {
        // On the paced test device the saved driver choice names it, so the
        // session's device queue opens it like any other driver.
        auto outputId = command["outputDeviceId"].toString();
        auto sampleRate = (double) command.getProperty("sampleRate", 0.0);
        if (pacedDevice)
        {
            window->getEngineManager().setChosenDriverTypeSetting(audioengine::PacedAudioDeviceType::typeName);
            if (outputId.isEmpty())
                outputId = "Paced Output";
            if (sampleRate <= 0.0)
                sampleRate = pacedRate;
        }
        // Shared with the callback, which may come after this wait has ended.
        auto result = std::make_shared<juce::var>();
        auto answered = std::make_shared<bool>(false);
        window->getEngineManager().prepareSessionAudioDevicesAsync(
            command["inputDeviceId"].toString(), outputId, sampleRate, [result, answered](const juce::var& r) {
                *result = r;
                *answered = true;
            });
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000;
        while (! *answered && juce::Time::getMillisecondCounterHiRes() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(2);
        auto error = *answered ? (*result)["error"].toString() : juce::String("no answer");
        if (*answered && ! (bool) (*result)["success"] && error.isEmpty())
            error = "not opened";
        print(object({ { "kind", "audio" }, { "error", error } }));
    }

    // The paced device's inputs deliver a ramp: channel c at device sample n
    // reads ((n mod period) / period) with the sign of channel c's parity, so
    // a recorded file shows which samples it holds. Answers whether it applied.
    void setInputRamp(const juce::var& command)
    {
        const auto period = juce::jmax(2, (int) command.getProperty("period", 48000));
        auto* device = dynamic_cast<audioengine::PacedAudioDevice*>(
            window->getEngineManager().getAudioDeviceManager().getCurrentAudioDevice());
        if (device != nullptr)
            device->setInputGenerator([period](int channel, juce::int64 sample) {
                const auto value = (float) (sample % period) / (float) period;
                return channel % 2 == 0 ? value : -value;
            });
        print(object({ { "kind", "inputRamp" }, { "applied", device != nullptr } }));
    }

    // Which of the six worker lanes run as named threads of this process.
    static void printLanes()
    {
        juce::StringArray names;
        for (const auto& task : juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false))
            names.add(task.getChildFile("comm").loadFileAsString().trim());

        auto* lanes = new juce::DynamicObject();
        for (auto* lane : { "Tarnvelle IO", "TV Network", "TV Long Jobs", "TV Hydrate Read", "TV Analysis",
                            "Tarnvelle Tempo" })
            lanes->setProperty(lane, names.contains(lane));
        print(object({ { "kind", "lanes" }, { "lanes", juce::var(lanes) } }));
    }

    static void pump(int milliseconds)
    {
        if (milliseconds > 0)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
    }

    const bool pacedDevice;
    std::unique_ptr<MainWindow> window;
    std::map<juce::String, std::unique_ptr<juce::Component>> secondaryWindows;
};
} // namespace

int main(int argc, char** argv)
{
    // The plug-in windows' web view starts its host from this executable.
    if (const auto status = tarnvelle::runHelperRole(argc, argv))
        return *status;
    // The driver is its own plug-in scan worker, as the application is.
    if (argc > 1 && juce::String(argv[1]).startsWith("--PluginScan:"))
    {
        juce::ScopedJuceInitialiser_GUI juce;
        if (! tarnvelle::pluginscan::startChildProcessPluginScan(argv[1]))
            return 1;
        juce::MessageManager::getInstance()->runDispatchLoop();
        return 0;
    }
    // A scan test lowers the per-file worker time-out.
    if (const auto ms = juce::SystemStats::getEnvironmentVariable("TARNVELLE_DRIVER_SCAN_TIMEOUT_MS", {}).getIntValue(); ms > 0)
        PluginScanner::perFileTimeoutMs() = ms;
    // The account scenario's update feed and the authority that signed its certificate.
    if (const auto feed = juce::SystemStats::getEnvironmentVariable("TARNVELLE_DRIVER_UPDATE_FEED", {}); feed.isNotEmpty())
        tarnvelle::update_feed::setFeedBaseForTesting(feed);
    if (const auto ca = juce::SystemStats::getEnvironmentVariable("TARNVELLE_DRIVER_UPDATE_CA", {}); ca.isNotEmpty())
        tarnvelle::HttpsFetch::setCertificateAuthorityFileForTesting(juce::File(ca));
    const bool usePacedDevice = argc > 1 && std::string(argv[1]) == "--paced-device";
    if (usePacedDevice)
        registerPacedDeviceType(); // before the session creates its device types

    auto* xServer = bridgedriver::prepareBareXServer();
    juce::ScopedJuceInitialiser_GUI juce;
    std::ios::sync_with_stdio(false);
    // Diagnostics on the default folder without handlers or standard-error
    // capture, for the scenarios that drain the report queue.
    if (juce::SystemStats::getEnvironmentVariable("TARNVELLE_DRIVER_DIAGNOSTICS", {}) == "1")
        DiagnosticManager::instance().initialise(DiagnosticManager::defaultFolder());
    {
        Driver driver(usePacedDevice);
        std::string line;
        while (std::getline(std::cin, line))
            driver.handleLine(juce::String::fromUTF8(line.data(), (int) line.size()));
        driver.finish();
    }
    bridgedriver::releaseBareXServer(xServer);
    return 0;
}
