/*
 * Answers device and latency requests. dispatch handles the calls that reply at once;
 * tryDispatchAsync takes those that reply through a completion, checks their parameters and passes
 * on a callback that pushes the transport state before replying. Calibration is the longest path:
 * it goes through the engine's device actions, takes a busy hold, switches input and output where
 * asked, and starts the measurement, whose result arrives as a push. Callbacks can outlive this
 * object, so they share the alive flag and test it before using members.
 */
#include "bridge/commands/DeviceCommands.h"

#include "engine/EngineManager.h"
#include "engine/devices/DeviceManager.h"
#include "engine/devices/LatencyCalibrator.h"
#include "errors/BridgeErrors.h"
#include "requests/RequestParameters.h"

namespace tarnvelle::commands
{
namespace
{
// No audio device runs faster; a larger request would reach the driver as a
// number it cannot hold.
constexpr double maxSampleRate = 1.0e6;

juce::var inProgress()
{
    auto* o = new juce::DynamicObject();
    o->setProperty("error", "Calibration already in progress");
    return juce::var(o);
}

juce::var invalidState(const juce::String& message) { return makeEngineError("INVALID_STATE", message); }

juce::var object(const char* key, const juce::var& value)
{
    auto* o = new juce::DynamicObject();
    o->setProperty(key, value);
    return juce::var(o);
}
} // namespace

DeviceCommands::DeviceCommands(EngineManager& e, DeviceManager& d, LatencyCalibrator& c, Hooks h)
    : engine(e), devices(d), calibrator(c), hooks(std::move(h))
{
}

// Callbacks hold their own copy of the shared flag, so clearing it turns late ones into no-ops
// once this object is gone.
DeviceCommands::~DeviceCommands() { *alive = false; }

bool DeviceCommands::mayAnswer() const { return ! (hooks.isShuttingDown && hooks.isShuttingDown()); }

// Wraps a completion so that it can be called late: the reply is dropped when this object is gone,
// shutdown has begun or the completion is empty. The alive test comes first because mayAnswer
// reads a member.
DeviceCommands::Completion DeviceCommands::guarded(Completion completion) const
{
    return [this, alive = alive, completion = std::move(completion)](const juce::var& reply) {
        if (*alive && mayAnswer() && completion)
            completion(reply);
    };
}

//==============================================================================
juce::var DeviceCommands::dispatch(const juce::String& method, const juce::var& params)
{
    if (method.startsWith("latency."))
        return dispatchLatency(method, params);

    if (method == "devices.getAudio")
        return devices.getAudioDevices();
    if (method == "devices.getMidi")
        return devices.getMidiDevices();
    if (method == "devices.getLatency")
        return devices.getDeviceLatency();
    if (method == "devices.getDriverSettings")
        return devices.getAudioDriverSettings();
    if (method == "devices.getReadiness")
        return engine.getDeviceSetupReadiness();
    if (method == "devices.setPreferredMidiInput")
    {
        requests::RequestParameters p(params);
        const auto id = p.text("deviceId");
        if (p.refused())
            return p.refusal();
        devices.setPreferredMidiInputDevice(id);
        return devices.getMidiDevices();
    }
    if (method == "devices.showDriverControlPanel")
    {
        juce::String error;
        auto settings = devices.showDriverControlPanel(&error);
        // An error text wins over the settings, and then no transport state is pushed.
        if (error.isNotEmpty())
            return invalidState(error);
        if (hooks.pushTransportState)
            hooks.pushTransportState();
        return settings;
    }
    return "error: unknown devices method: " + method;
}

juce::var DeviceCommands::dispatchLatency(const juce::String& method, const juce::var& params)
{
    requests::RequestParameters p(params);
    if (method == "latency.getInfo")
        return calibrator.getLatencyInfo();
    if (method == "latency.setManualAdjust")
    {
        const auto ms = p.number("ms", 0.0);
        if (p.refused())
            return p.refusal();
        calibrator.setManualAdjustMs(ms);
        return calibrator.getLatencyInfo();
    }
    if (method == "latency.setLegacyCompensation")
    {
        const bool hasOverride = p.flag("hasOverride", false);
        // ms is read only when an override is wanted, so a bad ms sent with hasOverride false is
        // not refused. Clearing passes nullopt, which differs from an override of 0.0 ms.
        const auto ms = hasOverride ? p.number("ms", 0.0) : 0.0;
        if (p.refused())
            return p.refusal();
        calibrator.setLegacyCompensationOverride(hasOverride ? std::optional<double>(ms) : std::nullopt);
        return calibrator.getLatencyInfo();
    }
    if (method == "latency.setManualRegionShiftEnabled")
    {
        const bool enabled = p.flag("enabled", false);
        if (p.refused())
            return p.refusal();
        calibrator.setManualRegionShiftEnabled(enabled);
        return calibrator.getLatencyInfo();
    }
    if (method == "latency.cancel")
    {
        calibrator.cancelCalibration();
        return object("cancelled", true);
    }
    return "error: unknown latency method: " + method;
}

//==============================================================================
bool DeviceCommands::tryDispatchAsync(const juce::String& method, const juce::var& params, Completion completion)
{
    // Names are matched in exact case. True means the request was taken and its reply goes through
    // the completion; false leaves the method to the caller, and the completion is not called.
    static const juce::StringArray asyncMethods { "devices.prepareSessionAudio", "devices.setSessionSampleRate",
                                                  "devices.setPreferredInput", "devices.setPreferredOutput",
                                                  "devices.setDriverType", "devices.setBufferSize",
                                                  "devices.setAutoLowLatencyMonitoring", "latency.calibrate" };
    if (! asyncMethods.contains(method))
        return false;

    // Parameters are checked before anything is queued: a refusal answers at
    // once and changes nothing.
    requests::RequestParameters p(params);
    auto answer = guarded(std::move(completion));
    // Holds p and answer by reference, so it must not be stored in a callback; withPush copies
    // answer instead. Call it after the last parameter is read and before any change.
    auto refused = [&p, &answer] {
        if (! p.refused())
            return false;
        answer(p.refusal());
        return true;
    };

    // Pushes first, so the new state is sent before the reply. It reads members, so its callers
    // must test alive beforehand.
    auto withPush = [this, answer](const juce::var& reply) {
        if (! mayAnswer())
            return;
        if (hooks.pushTransportState)
            hooks.pushTransportState();
        answer(reply);
    };

    if (method == "devices.prepareSessionAudio")
    {
        const auto rate = p.number("sampleRate", 0.0, std::numeric_limits<double>::lowest(), maxSampleRate);
        const auto output = p.text("outputDeviceId");
        const auto input = p.text("inputDeviceId");
        if (refused())
            return true;
        engine.prepareSessionAudioDevicesAsync(input, output, rate, [withPush, alive = alive](const juce::var& r) {
            if (*alive)
                withPush(r);
        });
        return true;
    }
    if (method == "devices.setSessionSampleRate")
    {
        auto rate = p.number("sampleRate", 0.0, std::numeric_limits<double>::lowest(), maxSampleRate);
        if (refused())
            return true;
        // Zero and negative rates become 0.0, so -44100 and 0 ask for the same thing.
        engine.setSessionSampleRateAsync(rate > 0 ? rate : 0.0, [withPush, alive = alive](const juce::var& r) {
            if (*alive)
                withPush(r);
        });
        return true;
    }
    if (method == "devices.setPreferredInput" || method == "devices.setPreferredOutput")
    {
        const auto id = p.text("deviceId");
        if (refused())
            return true;
        // One call serves both directions, with true for input. The final 0 stands where
        // calibration passes its hold id. On an error the reply goes out without a push.
        devices.setPreferredDeviceAsync(method == "devices.setPreferredInput", id,
                                        [this, answer, withPush, alive = alive](const juce::String& error) {
                                            if (! *alive)
                                                return;
                                            if (error.isNotEmpty())
                                                answer(invalidState(error));
                                            else
                                                withPush(devices.getAudioDevices());
                                        },
                                        0);
        return true;
    }

    // Shared by the three settings below: a failure is answered alone, a success is pushed and
    // then answered with the value.
    auto settingCompletion = [answer, withPush, alive = alive](const juce::var& value, const juce::String& error) {
        if (! *alive)
            return;
        if (error.isNotEmpty())
            answer(invalidState(error));
        else
            withPush(value);
    };
    if (method == "devices.setDriverType")
    {
        const auto type = p.text("driverType");
        if (refused())
            return true;
        devices.setAudioDriverTypeAsync(type, settingCompletion);
        return true;
    }
    if (method == "devices.setBufferSize")
    {
        const auto size = p.integer("bufferSize", 0);
        if (refused())
            return true;
        devices.setAudioBufferSizeAsync(size, settingCompletion);
        return true;
    }
    if (method == "devices.setAutoLowLatencyMonitoring")
    {
        const bool enabled = p.flag("enabled", true);
        if (refused())
            return true;
        devices.setAutoLowLatencyMonitoringAsync(enabled, settingCompletion);
        return true;
    }

    // "latency.calibrate"
    p.text("inputDeviceId");
    p.text("outputDeviceId");
    // The two reads above only check the ids and drop their values; calibrate reads them again
    // from params.
    if (refused())
        return true;
    calibrate(params, answer);
    return true;
}

//==============================================================================
void DeviceCommands::calibrate(const juce::var& params, Completion answer)
{
    // Answers early without queuing an action; check tests again because another calibration can
    // begin in the meantime.
    if (calibrator.isCalibrating())
    {
        answer(inProgress());
        return;
    }

    requests::RequestParameters p(params);
    const auto inputId = p.text("inputDeviceId");
    const auto outputId = p.text("outputDeviceId");

    // Does the real work when the engine calls back, so session and calibration state are tested
    // as they are then, not as they were at the request.
    auto check = [this, alive = alive, answer, inputId, outputId](const juce::var&) {
        if (! *alive || ! mayAnswer())
            return;
        if (! engine.sessionAudioOpen)
        {
            answer(invalidState("Open a session before calibrating latency."));
            return;
        }
        if (calibrator.isCalibrating())
        {
            answer(inProgress());
            return;
        }

        // The queue holds other device changes back while this one prepares and measures.
        auto preparing = std::make_shared<bool>(true);
        // The test stays true while devices are being prepared or a measurement runs, and turns
        // false when this object is gone. preparing is shared so that later callbacks can end that
        // phase.
        const auto holdId = engine.takeDeviceBusyHold([this, alive, preparing] {
            return *alive && (*preparing || calibrator.isCalibrating());
        });
        // Releases only while the current hold is still this one, so a hold with another id is
        // left alone.
        auto releaseHold = [this, holdId] {
            if (engine.getDeviceBusyHoldId() == holdId)
                engine.releaseDeviceBusyHold(holdId);
        };

        auto start = [this, alive, answer, preparing, releaseHold, holdId] {
            if (! *alive || ! mayAnswer())
                return;
            *preparing = false;
            // The switches take time, so a calibration may have begun meanwhile; then this hold is
            // given back and no second measurement starts.
            if (calibrator.isCalibrating())
            {
                releaseHold();
                answer(inProgress());
                return;
            }
            // The result goes to the page as an event, separate from the reply to the request. The
            // hold is released before that push, so it no longer blocks when the page hears the
            // result.
            calibrator.startCalibration([this, alive, holdId](const juce::var& result) {
                if (! *alive)
                    return;
                if (engine.getDeviceBusyHoldId() == holdId)
                    engine.releaseDeviceBusyHold(holdId);
                if (hooks.push)
                    hooks.push("latencyCalibrationResult", result);
            });
            // Covers a measurement that did not start or has already ended, so that the hold does
            // not stay behind.
            if (! calibrator.isCalibrating())
                releaseHold();
            answer(object("started", true));
        };

        // Optional device switches first, each allowed through the hold.
        auto switchThen = [this, alive, answer, preparing, releaseHold, holdId](bool isInput, const juce::String& id,
                                                                                 std::function<void()> next) {
            // An empty id leaves that device as it is, and the chain goes on at once.
            if (id.isEmpty())
            {
                next();
                return;
            }
            // next runs only after a switch reports success, so input, output and measurement
            // follow one another. On an error the chain stops, the hold is released and the error
            // is answered.
            devices.setPreferredDeviceAsync(isInput, id, [alive, answer, preparing, releaseHold, next](const juce::String& error) {
                if (! *alive)
                    return;
                if (error.isNotEmpty())
                {
                    *preparing = false;
                    releaseHold();
                    answer(invalidState(error));
                    return;
                }
                next();
            }, holdId);
        };

        // With both ids empty, start runs straight away. The inner lambda copies switchThen,
        // because the local is gone when a late callback calls it.
        switchThen(true, inputId, [switchThen, outputId, start] { switchThen(false, outputId, start); });
    };

    auto succeed = [] { return object("success", true); };
    // The action itself changes nothing; the work is in check, which the engine gets as the last
    // argument.
    engine.runDeviceActionAsync("latencyCalibration", juce::Uuid().toString(), {}, 0.0, {}, succeed, check);
}
} // namespace tarnvelle::commands
