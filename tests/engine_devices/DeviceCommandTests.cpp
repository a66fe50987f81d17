// The "devices." and "latency." rows over the engine session, the session's
// device manager and the calibrator, as the main window wires them.
#include "tests/engine_devices/SessionDeviceFixture.h"

#include "bridge/commands/DeviceCommands.h"
#include "engine/devices/DeviceManager.h"
#include "engine/devices/LatencyCalibrator.h"
#include "engine/devices/LoopbackTester.h"

#include <thread>

using namespace tarnvelle::test;

namespace
{
// A second driver type whose device names tell it apart from the first, so the name of a stored or
// open device shows which type it came from.
audioengine::PacedAudioDeviceType::Options secondType()
{
    auto o = studioOptions();
    o.typeName = "Paced B";
    o.outputNames = { "B Out" };
    o.inputNames = { "B In" };
    return o;
}

// Joins the command rows to a real engine, device manager and calibrator, and records what the
// hooks are told. Replies go to the list returned by send(), while events the commands push on
// their own land in pushes.
struct DeviceCommandTest : public SessionDeviceFixture
{
    // Two driver types by default, so that tests can switch between them. CalibrationTest passes a
    // single one with a loopback.
    explicit DeviceCommandTest(std::vector<audioengine::PacedAudioDeviceType::Options> options = { studioOptions(), secondType() })
        : SessionDeviceFixture(std::move(options))
    {
    }

    ~DeviceCommandTest() override
    {
        // The commands were built with a reference to the calibrator, so they go first, and both
        // go while the base fixture's engine still exists.
        commands.reset();
        calibrator.reset();
    }

    juce::var call(const juce::String& method, const juce::var& params = {})
    {
        return commands->dispatch(method, params);
    }

    // Sends an asynchronous method; the replies it got so far.
    std::shared_ptr<std::vector<juce::var>> send(const juce::String& method, const juce::var& params = {})
    {
        // Shared with the callback, because a reply may come long after send() has returned. An
        // empty list means not answered yet, and more than one entry means answered twice.
        auto replies = std::make_shared<std::vector<juce::var>>();
        EXPECT_TRUE(commands->tryDispatchAsync(method, params, [replies](const juce::var& r) { replies->push_back(r); }));
        return replies;
    }

    static juce::var params(const juce::String& json) { return juce::JSON::parse(json); }

    // Gives an empty string for a reply without an error object, since looking up a missing
    // property of a juce::var yields a void value.
    static juce::String errorMessage(const juce::var& reply) { return reply["error"]["message"].toString(); }

    DeviceManager devices { engine() };
    std::unique_ptr<LatencyCalibrator> calibrator = std::make_unique<LatencyCalibrator>(engine());
    std::vector<std::pair<juce::String, juce::var>> pushes;
    int transportPushes = 0;
    bool shuttingDown = false;
    // Declared last because members are initialised in order of declaration: the constructor takes
    // devices and the calibrator, and the hooks use pushes, transportPushes and shuttingDown.
    std::unique_ptr<tarnvelle::commands::DeviceCommands> commands =
        std::make_unique<tarnvelle::commands::DeviceCommands>(
            engine(), devices, *calibrator,
            tarnvelle::commands::DeviceCommands::Hooks {
                [this] { ++transportPushes; },
                [this](const juce::String& e, const juce::var& d) { pushes.emplace_back(e, d); },
                [this] { return shuttingDown; } });
};
} // namespace

TEST_F(DeviceCommandTest, PrepareSessionAudioAnswersTheResultAndPushesTheTransport)
{
    auto replies = send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out", "sampleRate": 48000})"));
    // Nothing has to settle when the first device opens, so the reply is there without turning the
    // message loop.
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_TRUE((bool) (*replies)[0]["success"]);
    EXPECT_EQ(transportPushes, 1);
    EXPECT_TRUE((bool) call("devices.getReadiness")["audioReady"]);
}

TEST_F(DeviceCommandTest, UnusableParametersAreRefusedAndChangeNothing)
{
    for (auto* request : { R"({"sampleRate": {}})", R"({"sampleRate": "fast"})", R"({"outputDeviceId": [1]})" })
    {
        auto replies = send("devices.prepareSessionAudio", params(request));
        ASSERT_EQ(replies->size(), 1u) << request;
        EXPECT_EQ((*replies)[0]["error"]["code"].toString(), "VALIDATION") << request;
    }
    // 1e308 is a valid JSON number but far beyond the range of an int, so it has to be refused
    // like a word and not converted.
    for (auto* request : { R"({"bufferSize": "big"})", R"({"bufferSize": 1e308})" })
    {
        auto replies = send("devices.setBufferSize", params(request));
        ASSERT_EQ(replies->size(), 1u);
        EXPECT_EQ((*replies)[0]["error"]["code"].toString(), "VALIDATION") << request;
    }
    // Together these show that the parameters are checked before the request reaches the action
    // queue: no audio opened, no action started and no transport push was sent.
    EXPECT_FALSE(engine().sessionAudioOpen);
    EXPECT_FALSE(engine().isDeviceActionInFlight());
    EXPECT_EQ(transportPushes, 0);
}

TEST_F(DeviceCommandTest, ANegativeSampleRateMeansNoPreference)
{
    // A negative number passes the validation that refuses words and objects. It then counts as no
    // rate at all, so the session rate stays 0 and no rate block is set.
    auto replies = send("devices.prepareSessionAudio", params(R"({"sampleRate": -5})"));
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_TRUE((bool) (*replies)[0]["success"]);
    EXPECT_EQ(engine().getSessionSampleRate(), 0.0);
    EXPECT_FALSE(engine().isSampleRateBlocked());
}

TEST_F(DeviceCommandTest, GetAudioListsInputsThenOutputsAndRescansAtMostEveryThreeSeconds)
{
    send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out"})"));
    auto& type = pacedType("Paced A");
    // Counted after the open, which may scan too. Of the two getAudio calls that follow, the first
    // scans and the second, well within three seconds, uses the list already found.
    const auto scansBefore = type.scans;
    auto list = call("devices.getAudio");
    call("devices.getAudio");
    EXPECT_EQ(type.scans, scansBefore + 1);

    ASSERT_EQ(list.size(), 4);
    // The input in use is marked as default and carries its channel count. Mic is not open, so its
    // entry has no channels property.
    EXPECT_EQ(juce::JSON::toString(list[0], true), R"({"id": "In", "name": "In", "isInput": true, "isDefault": true, "channels": 2})");
    EXPECT_EQ(juce::JSON::toString(list[1], true), R"({"id": "Mic", "name": "Mic", "isInput": true, "isDefault": false})");
    EXPECT_EQ(list[2]["id"].toString(), "Out");
    EXPECT_TRUE((bool) list[2]["isDefault"]);
}

TEST_F(DeviceCommandTest, AnUnknownDriverTypeIsRefusedWhileClosedAndAKnownOneIsKeptForTheNextOpen)
{
    auto replies = send("devices.setDriverType", params(R"({"driverType": "Nope"})"));
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ((*replies)[0]["error"]["code"].toString(), "INVALID_STATE");
    EXPECT_EQ(errorMessage((*replies)[0]), "The audio driver \"Nope\" isn't available on this computer.");

    replies = send("devices.setDriverType", params(R"({"driverType": "Paced B"})"));
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ((*replies)[0]["currentDriverType"].toString(), "Paced B");
    // With nothing open, the choice goes into the stored device setup, together with an output of
    // the new type, because the old type's device names would mean nothing to it.
    auto setup = engine().getEngine().getPropertyStorage().getXmlProperty("audio_device_setup");
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->getStringAttribute("deviceType"), "Paced B");
    EXPECT_EQ(setup->getStringAttribute("audioOutputDeviceName"), "B Out");
    EXPECT_EQ(framework().getCurrentAudioDevice(), nullptr) << "nothing opened";

    // No device names and no rate are given, so the driver type that opens can only come from the
    // stored choice.
    EXPECT_TRUE((bool) open({}, {}, 0)["success"]);
    EXPECT_EQ(framework().getCurrentAudioDeviceType(), "Paced B");
}

TEST_F(DeviceCommandTest, ADriverTypeChangeWithADeviceOpenSettlesThenSwitches)
{
    send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out", "sampleRate": 48000})"));
    // With a device open the switch takes two steps: the old device closes within this call, and
    // the new one opens after the settle. The reply waits for the second step.
    auto first = send("devices.setDriverType", params(R"({"driverType": "Paced B"})"));
    EXPECT_TRUE(first->empty());
    EXPECT_TRUE((bool) call("devices.getReadiness")["preparing"]);
    EXPECT_EQ(framework().getCurrentAudioDevice(), nullptr) << "the old device closed before the settle";
    EXPECT_EQ(log.count("[session-audio] Settling 1500 ms off the message thread before the 'Paced B' device opens"), 1);

    // The same request during the settle joins the switch in flight. Both callers are answered by
    // one change, which the single "Closing" log line below confirms.
    auto second = send("devices.setDriverType", params(R"({"driverType": "Paced B"})"));
    // The longer limit leaves room for the 1500 ms settle on a slow machine.
    EXPECT_TRUE(runMessageLoopUntil([&] { return ! first->empty(); }, 30000));
    ASSERT_EQ(first->size(), 1u);
    ASSERT_EQ(second->size(), 1u) << "merged into the one in flight";
    EXPECT_EQ((*first)[0]["currentDriverType"].toString(), "Paced B");
    EXPECT_EQ(framework().getCurrentAudioDeviceType(), "Paced B");
    EXPECT_EQ(log.count("[session-audio] Closing the 'Paced A' device before switching to 'Paced B'"), 1);
    EXPECT_FALSE((bool) call("devices.getReadiness")["preparing"]);
}

TEST_F(DeviceCommandTest, ADriverTypeThatWillNotOpenReopensThePreviousOne)
{
    send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out", "sampleRate": 48000})"));
    // Paced B fails only after Paced A has been closed, so the change has to open the old type
    // again. The reply still carries the driver's own error text.
    pacedType("Paced B").options.openFailures["B Out"] = "Device or resource busy";
    auto replies = send("devices.setDriverType", params(R"({"driverType": "Paced B"})"));
    EXPECT_TRUE(runMessageLoopUntil([&] { return ! replies->empty(); }, 30000));
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(errorMessage((*replies)[0]), "Device or resource busy");
    EXPECT_EQ(framework().getCurrentAudioDeviceType(), "Paced A");
    EXPECT_NE(framework().getCurrentAudioDevice(), nullptr);
}

TEST_F(DeviceCommandTest, AnUnknownDriverTypeWhileOpenChangesNothing)
{
    send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out", "sampleRate": 48000})"));
    // The name is checked before anything is closed, so the refusal comes at once, without a
    // settle, and both the running type and the stored choice stay as they were.
    auto replies = send("devices.setDriverType", params(R"({"driverType": "Nope"})"));
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(errorMessage((*replies)[0]), "The audio driver \"Nope\" isn't available on this computer.");
    EXPECT_EQ(framework().getCurrentAudioDeviceType(), "Paced A");
    EXPECT_EQ(engine().getAppSettings()->getValue("tarnvelleChosenDriverType"), "Paced A");
}

TEST_F(DeviceCommandTest, PreferredDevicesSwitchOrRestoreThePreviousSetup)
{
    send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out", "sampleRate": 48000})"));

    auto replies = send("devices.setPreferredOutput", params(R"({"deviceId": "Other Out"})"));
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_TRUE((*replies)[0].isArray());
    EXPECT_EQ(framework().getAudioDeviceSetup().outputDeviceName, "Other Out");
    EXPECT_EQ(engine().getAppSettings()->getValue("tarnvelleRequestedOutputDevice"), "Other Out");
    // The choice is kept where the next start reads it, and a refused one is not.
    auto saved = [this](const char* attribute) {
        auto element = engine().getEngine().getPropertyStorage().getXmlProperty("audio_device_setup");
        // The marker keeps a missing setup apart from an attribute that is present but empty, so a
        // comparison cannot pass by accident.
        return element != nullptr ? element->getStringAttribute(attribute) : juce::String("(none)");
    };
    EXPECT_EQ(saved("audioOutputDeviceName"), "Other Out");
    EXPECT_EQ(saved("audioInputDeviceName"), "In");

    // A refused input has to leave three things alone: the running setup, the open device and the
    // stored setup that the next start reads.
    pacedType("Paced A").options.openFailures["Mic"] = "Device or resource busy";
    replies = send("devices.setPreferredInput", params(R"({"deviceId": "Mic"})"));
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ((*replies)[0]["error"]["code"].toString(), "INVALID_STATE");
    EXPECT_EQ(errorMessage((*replies)[0]), "Device or resource busy");
    EXPECT_EQ(framework().getAudioDeviceSetup().inputDeviceName, "In") << "the previous setup came back";
    EXPECT_NE(framework().getCurrentAudioDevice(), nullptr);
    EXPECT_EQ(saved("audioInputDeviceName"), "In");

    // The same for the output. The setup to return to is now "Other Out", the last choice that
    // worked, and not the "Out" the session was opened with.
    pacedType("Paced A").options.openFailures["Out"] = "Device or resource busy";
    replies = send("devices.setPreferredOutput", params(R"({"deviceId": "Out"})"));
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(errorMessage((*replies)[0]), "Device or resource busy");
    EXPECT_EQ(framework().getAudioDeviceSetup().outputDeviceName, "Other Out");
    EXPECT_EQ(saved("audioOutputDeviceName"), "Other Out");
    EXPECT_EQ(engine().getAppSettings()->getValue("tarnvelleRequestedOutputDevice"), "Other Out");
    // With the failure gone the same input is accepted, so an earlier refusal does not count
    // against a device.
    pacedType("Paced A").options.openFailures.clear();

    replies = send("devices.setPreferredInput", params(R"({"deviceId": "Mic"})"));
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_TRUE((*replies)[0].isArray());
    EXPECT_EQ(saved("audioInputDeviceName"), "Mic");

    // "__none__" is the id for running without an input. It is no error, and it leaves the input
    // name of the setup empty.
    replies = send("devices.setPreferredInput", params(R"({"deviceId": "__none__"})"));
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_TRUE((*replies)[0].isArray());
    EXPECT_EQ(framework().getAudioDeviceSetup().inputDeviceName, "");
}

TEST_F(DeviceCommandTest, ADeviceThatStoppedOpensAnewWhenItIsChosenAgain)
{
    send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out", "sampleRate": 48000})"));
    // Each pass loses the device and then chooses one side of it again. The method travels in the
    // same JSON as the device id, so one string describes the whole pass.
    for (auto* choice : { R"({"method": "devices.setPreferredOutput", "deviceId": "Out"})",
                          R"({"method": "devices.setPreferredInput", "deviceId": "In"})" })
    {
        SCOPED_TRACE(choice);
        const auto request = params(choice);
        auto* stopped = device();
        ASSERT_NE(stopped, nullptr);
        stopped->simulateDeviceLoss("the device was unplugged");
        engine().getEngine().getDeviceManager().handleUpdateNowIfNeeded(); // the error reaches the message thread
        ASSERT_FALSE(engine().sessionAudioOpen);

        auto replies = send(request["method"].toString(), request);
        ASSERT_EQ(replies->size(), 1u);
        EXPECT_TRUE((*replies)[0].isArray()) << juce::JSON::toString((*replies)[0]);
        // The chosen name equals the one already in the setup, so comparing names alone would find
        // nothing to do. The request has to notice that the device has stopped and open it again.
        ASSERT_NE(device(), nullptr);
        EXPECT_TRUE(device()->isPlaying()) << "the stopped device calls back no more: this one is new";
        EXPECT_TRUE(engine().sessionAudioOpen);
        EXPECT_EQ(framework().getAudioDeviceSetup().outputDeviceName, "Out");
        EXPECT_EQ(framework().getAudioDeviceSetup().inputDeviceName, "In");
    }

    // A running device chosen again is left as it runs.
    auto* running = device();
    auto replies = send("devices.setPreferredOutput", params(R"({"deviceId": "Out"})"));
    ASSERT_EQ(replies->size(), 1u);
    // The same pointer as before means that the device was not closed and opened again, which
    // would have interrupted playback.
    EXPECT_EQ(device(), running);
}

TEST_F(DeviceCommandTest, BufferSizesOfZeroOrLessChangeNothing)
{
    send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out", "sampleRate": 48000})"));
    const auto before = framework().getCurrentAudioDevice()->getCurrentBufferSizeSamples();
    // Zero, a negative size and a missing one are not errors: each is answered with the buffer
    // size in use, unlike the unusable values above, which get VALIDATION.
    for (auto* request : { R"({"bufferSize": 0})", R"({"bufferSize": -64})", "{}" })
    {
        auto replies = send("devices.setBufferSize", params(request));
        ASSERT_EQ(replies->size(), 1u);
        EXPECT_EQ((int) (*replies)[0]["currentBufferSize"], before) << request;
    }
    auto replies = send("devices.setBufferSize", params(R"({"bufferSize": 128})"));
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ((int) (*replies)[0]["currentBufferSize"], 128);
    EXPECT_EQ(log.count("[driver] Buffer size 128: free playback context "), 1);
}

TEST_F(DeviceCommandTest, UnknownMethodsAnswerTheirDomainsText)
{
    // An unknown method is answered with plain text, not an error object, and the domain named in
    // it is the part of the method before the dot.
    EXPECT_EQ(call("devices.nope").toString(), "error: unknown devices method: devices.nope");
    EXPECT_EQ(call("latency.nope").toString(), "error: unknown latency method: latency.nope");
    // getAudio is a synchronous row. The asynchronous dispatch returns false for it, which tells
    // the caller to use dispatch() instead.
    EXPECT_FALSE(commands->tryDispatchAsync("devices.getAudio", {}, [](const juce::var&) {}));
}

TEST_F(DeviceCommandTest, NoCompletionAnswersOnceTheWindowIsShuttingDown)
{
    send("devices.prepareSessionAudio", params(R"({"outputDeviceId": "Out"})"));
    auto replies = send("devices.setDriverType", params(R"({"driverType": "Paced B"})"));
    // Set while the switch is still settling. The hook is thus asked when the action completes,
    // not when the request is sent, and the reply is dropped then.
    shuttingDown = true;
    runMessageLoopUntil([&] { return ! engine().isDeviceActionInFlight(); }, 10000);
    EXPECT_TRUE(replies->empty());
}

//==============================================================================
TEST(LoopbackTesterSpikes, ThePatternHasTwentySixPositions)
{
    const auto spikes = LoopbackTester::createSpikes();
    ASSERT_EQ(spikes.size(), 26u);
    // The gaps between these four are 50, 58 and 70 samples. Being uneven, they do not fall on
    // each other when the pattern is shifted by one of them.
    EXPECT_EQ(std::vector<int>(spikes.begin(), spikes.begin() + 4), std::vector<int>({ 0, 50, 108, 178 }));
    EXPECT_EQ(spikes.back(), 15672);
}

// The adjustment and the shift belong to the devices they were set on, and a
// new calibrator (the next start) finds them there.
TEST_F(DeviceCommandTest, TheRecordingLatencyIsKeptPerDeviceAcrossAStart)
{
    // Puts the adjustment and the shift flag into one text, so that a single comparison such as
    // "5.25 shifted" covers both.
    auto info = [](const LatencyCalibrator& c) {
        const auto o = c.getLatencyInfo();
        return juce::String((double) o["manualAdjustMs"]) + (o["manualRegionShiftEnabled"] ? " shifted" : "");
    };
    auto choose = [this](const char* input) {
        // The size of 1 also makes sure that the device change is complete before the latency is
        // read.
        ASSERT_EQ(send("devices.setPreferredInput", params(juce::String(R"({"deviceId": ")") + input + "\"}"))->size(), 1u);
    };
    send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out", "sampleRate": 48000})"));
    call("latency.setManualAdjust", params(R"({"ms": 5.25})"));
    call("latency.setManualRegionShiftEnabled", params(R"({"enabled": true})"));
    // A calibrator built here has seen none of the calls above, so what it reports must come from
    // the stored settings, as it would at the next start.
    EXPECT_EQ(info(LatencyCalibrator(engine())), "5.25 shifted");
    EXPECT_DOUBLE_EQ(LatencyCalibrator(engine()).getRegionShiftMs(), 5.25) << "what a take is shifted by";

    choose("Mic");
    // Read from the calibrator that was there all along: it has to follow the change of input by
    // itself and not keep the values of "In".
    EXPECT_EQ(info(*calibrator), "0") << "another input has a latency of its own";
    // A different value for Mic, so that going back to "In" shows that the two inputs do not
    // overwrite each other.
    call("latency.setManualAdjust", params(R"({"ms": -2})"));
    choose("In");
    EXPECT_EQ(info(*calibrator), "5.25 shifted");
    EXPECT_EQ(info(LatencyCalibrator(engine())), "5.25 shifted");
    choose("Mic");
    EXPECT_EQ(info(LatencyCalibrator(engine())), "-2");
}

TEST(LoopbackTesterSpikes, TheSearchFindsAPureDelayAndNothingInSilence)
{
    // The fixed seed gives the same signal in each run, so the offsets below are repeatable.
    juce::Random random(7);
    const auto signal = LoopbackTester::createSignal(random);
    // The undelayed signal is already found at 10, and the loop takes that off again: with a delay
    // of 480 the search answers 490, and 490 - 10 = 480.
    EXPECT_EQ(LoopbackTester::findOffsetOfSpikes(signal), 10);
    for (int delay : { 0, 480, 3000 })
    {
        juce::AudioBuffer<float> capture(1, 72000);
        capture.clear();
        // The length is cut to what remains after the delay, because copyFrom must not write past
        // the end of the capture.
        capture.copyFrom(0, delay, signal, 0, 0, juce::jmin(signal.getNumSamples(), 72000 - delay));
        EXPECT_EQ(LoopbackTester::findOffsetOfSpikes(capture) - 10, delay);
    }
    juce::AudioBuffer<float> silence(1, 72000);
    silence.clear();
    EXPECT_EQ(LoopbackTester::findOffsetOfSpikes(silence), -1);
    // 2048 samples are fewer than the pattern's last position, 15672, so the pattern cannot fit.
    // The search has to answer -1 here as well and not read beyond the buffer.
    juce::AudioBuffer<float> tiny(1, 2048);
    tiny.clear();
    EXPECT_EQ(LoopbackTester::findOffsetOfSpikes(tiny), -1);
}

namespace
{
// The outputs come back on the inputs 480 samples later, while the driver reports 64 + 96 = 160
// samples of latency. The remaining 320 are what a calibration has to find.
audioengine::PacedAudioDeviceType::Options loopbackType()
{
    auto o = studioOptions();
    o.loopbackDelay = 480;
    o.inputLatency = 64;
    o.outputLatency = 96;
    return o;
}

struct CalibrationTest : public DeviceCommandTest
{
    CalibrationTest() : DeviceCommandTest({ loopbackType() }) {}

    // Runs blocks until the tester's capture is full, then lets its timer judge.
    void runTest(int blocks)
    {
        auto* d = device();
        ASSERT_NE(d, nullptr);
        d->step(blocks);
        ASSERT_NE(calibrator->getTester(), nullptr);
        // Called directly in place of waiting for the timer, so the capture is judged at a known
        // point. The result still reaches pushes through the message loop.
        calibrator->getTester()->tick();
    }
};
} // namespace

TEST_F(CalibrationTest, ALoopbackOfFourHundredEightySamplesIsMeasured)
{
    // Without an open session there is nothing to measure through, so the request is refused
    // before a test starts.
    EXPECT_EQ(errorMessage(send("latency.calibrate")->at(0)), "Open a session before calibrating latency.");

    send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out", "sampleRate": 48000})"));
    auto replies = send("latency.calibrate");
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(juce::JSON::toString((*replies)[0], true), R"({"started": true})");
    // A second request neither restarts nor joins the running test. Its error is a plain string,
    // without the code and message of the other refusals.
    EXPECT_EQ(juce::JSON::toString(send("latency.calibrate")->at(0), true), R"({"error": "Calibration already in progress"})");

    // Another device change waits for the calibration.
    auto held = send("devices.setBufferSize", params(R"({"bufferSize": 128})"));
    EXPECT_TRUE(held->empty());

    // 72000 / 512 is 140 in whole numbers, a little short of the capture. Two more blocks make 142
    // * 512 = 72704 samples, which fills it.
    runTest(72000 / 512 + 2);
    EXPECT_TRUE(runMessageLoopUntil([&] { return ! pushes.empty(); }));
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].first, "latencyCalibrationResult");
    const auto& result = pushes[0].second;
    EXPECT_TRUE((bool) result["success"]);
    EXPECT_EQ((int) result["detectedOffsetSamples"], 480);
    EXPECT_EQ((int) result["driverLatencySamples"], 160);
    // The measured offset less what the driver already reports: 480 - 160 = 320 samples. At 48
    // samples per millisecond this gives an adjustment of about 6.67 ms.
    EXPECT_EQ((int) result["residualSamples"], 320);
    EXPECT_NEAR((double) call("latency.getInfo")["manualAdjustMs"], 320.0 / 48.0, 1e-9);
    EXPECT_NEAR((double) LatencyCalibrator(engine()).getLatencyInfo()["manualAdjustMs"], 320.0 / 48.0, 1e-9)
        << "the measured adjustment is there at the next start";

    EXPECT_TRUE(runMessageLoopUntil([&] { return ! held->empty(); })) << "the held change runs once the test ended";
}

TEST_F(CalibrationTest, ASilentLoopFailsOnceTheCaptureIsFull)
{
    pacedType("Paced A").options.loopbackDelay = -1; // the inputs stay silent
    send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out", "sampleRate": 48000})"));
    send("latency.calibrate");
    // The capture has to be full before the tester judges it. With fewer blocks, silence would
    // only mean that the test is still running.
    runTest(72000 / 512 + 2);
    EXPECT_TRUE(runMessageLoopUntil([&] { return ! pushes.empty(); }));
    ASSERT_EQ(pushes.size(), 1u);
    // The request was answered when the test started, so a failure arrives as a pushed result,
    // just as a success does.
    EXPECT_FALSE((bool) pushes[0].second["success"]);
    EXPECT_EQ(pushes[0].second["error"].toString(), LatencyCalibrator::failureText);
}

TEST_F(CalibrationTest, ADeviceThatVanishesMidTestFailsOnceAfterEightSeconds)
{
    send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out", "sampleRate": 48000})"));
    send("latency.calibrate");
    auto held = send("devices.setBufferSize", params(R"({"bufferSize": 128})"));
    device()->step(20); // part of the capture, then the device is gone
    framework().closeAudioDevice();

    auto* tester = calibrator->getTester();
    ASSERT_NE(tester, nullptr);
    juce::uint32 skew = 7000; // leaves the loaded machine a second of real time
    // Replaces the tester's clock so that the time limit can be reached without waiting for it.
    // The offset is read by reference, so changing skew later moves the clock the tester already
    // uses.
    tester->millisecondCounter = [&skew] { return juce::Time::getMillisecondCounter() + skew; };
    tester->tick();
    runMessageLoopFor(20);
    EXPECT_TRUE(pushes.empty()) << "still within the 8 s";

    // Past the limit of 8000 ms whatever real time has gone by, so the next tick gives the test
    // up.
    skew = 8100;
    tester->tick();
    EXPECT_TRUE(runMessageLoopUntil([&] { return ! pushes.empty(); }));
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].first, "latencyCalibrationResult");
    EXPECT_FALSE((bool) pushes[0].second["success"]);
    EXPECT_EQ(pushes[0].second["error"].toString(), LatencyCalibrator::failureText);
    EXPECT_FALSE(calibrator->isCalibrating());
    EXPECT_TRUE(runMessageLoopUntil([&] { return ! held->empty(); })) << "the held change runs once the test ended";
    EXPECT_EQ(held->size(), 1u);
    // Another turn of the message loop gives a second result, if one were on its way, the chance
    // to arrive before the count.
    runMessageLoopFor(20);
    EXPECT_EQ(pushes.size(), 1u) << "one result only";
}

TEST_F(CalibrationTest, CancelDeliversNoResultAndReleasesTheQueue)
{
    send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out", "sampleRate": 48000})"));
    send("latency.calibrate");
    auto held = send("devices.setBufferSize", params(R"({"bufferSize": 128})"));
    EXPECT_EQ(juce::JSON::toString(call("latency.cancel"), true), R"({"cancelled": true})");
    EXPECT_FALSE(calibrator->isCalibrating());
    // More blocks than the capture needs, so a tester that was still listening would have filled
    // it and pushed a result.
    device()->step(200);
    runMessageLoopFor(100);
    EXPECT_TRUE(pushes.empty());

    // The hold's test now answers false: the next request drains the queue.
    send("devices.setAutoLowLatencyMonitoring", params(R"({"enabled": false})"));
    // The buffer change had waited since before the cancel. It runs as part of the later request,
    // without a turn of the message loop.
    EXPECT_EQ(held->size(), 1u);
}

TEST_F(CalibrationTest, AnInputThatCannotOpenEndsTheJobAndReleasesTheHold)
{
    // The session itself opens with "In", so only the calibration's own switch to "Mic" runs into
    // this failure.
    pacedType("Paced A").options.openFailures["Mic"] = "Device or resource busy";
    send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out", "sampleRate": 48000})"));
    auto replies = send("latency.calibrate", params(R"({"inputDeviceId": "Mic"})"));
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(errorMessage((*replies)[0]), "Device or resource busy");
    // No test started, so no result would come later to end the hold. The failed open has to
    // release it, or each later device change would wait. The buffer request below is answered at
    // once.
    EXPECT_EQ(engine().getDeviceBusyHoldId(), 0);
    EXPECT_EQ(send("devices.setBufferSize", params(R"({"bufferSize": 128})"))->size(), 1u);
}

TEST_F(CalibrationTest, LatencySettersClampAndAnswerTheInfo)
{
    // The adjustment is limited to 500 ms either way, so 700 is stored as 500. An out-of-range
    // number is clamped, while a word gets VALIDATION.
    EXPECT_EQ((double) call("latency.setManualAdjust", params(R"({"ms": 700})"))["manualAdjustMs"], 500.0);
    auto info = call("latency.setManualRegionShiftEnabled", params(R"({"enabled": true})"));
    EXPECT_TRUE((bool) info["manualRegionShiftEnabled"]);
    // So small an adjustment counts as none, and the region shift enabled just before is switched
    // off with it. The value 0.01 itself is kept.
    info = call("latency.setManualAdjust", params(R"({"ms": 0.01})"));
    EXPECT_FALSE((bool) info["manualRegionShiftEnabled"]);
    // The override takes the place of the manual adjustment in the answer and has the same limits,
    // so -900 becomes -500 in both fields.
    info = call("latency.setLegacyCompensation", params(R"({"hasOverride": true, "ms": -900})"));
    EXPECT_EQ((double) info["manualAdjustMs"], -500.0);
    EXPECT_EQ((double) info["totalCompensationMs"], -500.0);
    // Without the override its ms value of 12 is ignored, and the manual adjustment of 0.01 set
    // earlier shows again.
    info = call("latency.setLegacyCompensation", params(R"({"hasOverride": false, "ms": 12})"));
    EXPECT_NEAR((double) info["manualAdjustMs"], 0.01, 1e-12);
    EXPECT_EQ(call("latency.setManualAdjust", params(R"({"ms": "lots"})"))["error"]["code"].toString(), "VALIDATION");
}

TEST_F(CalibrationTest, ADeviceRestartDuringTheSearchIsSafe)
{
    send("devices.prepareSessionAudio", params(R"({"inputDeviceId": "In", "outputDeviceId": "Out", "sampleRate": 48000})"));
    send("latency.calibrate");
    auto* d = device();
    // Fills the capture, so that the tick below starts the search while the other thread restarts
    // the device.
    d->step(72000 / 512 + 2);
    auto* tester = calibrator->getTester();
    ASSERT_NE(tester, nullptr);

    // The device restarts on its own thread while the full capture is searched.
    std::thread restart([tester, d] {
        // Repeated to make it more likely that some of the restarts fall within the search.
        for (int i = 0; i < 20; ++i)
            tester->audioDeviceAboutToStart(d);
    });
    tester->tick();
    // The thread holds plain pointers to the tester and the device, so it has to end before the
    // message loop or the cancel can finish the test.
    restart.join();
    // Whichever came first, the result (if any) arrives once and the test ends cleanly.
    runMessageLoopFor(20);
    // None or one: a restart may come before the search is done, so a missing result is allowed,
    // but a second one is not.
    EXPECT_LE(pushes.size(), 1u);
    // Ends a test that may still be running when no result came, before the fixture is taken down.
    calibrator->cancelCalibration();
}
