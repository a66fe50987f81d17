#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class EngineManager;
class PrewarmAudioDeviceType;

// The value types of the session's device-action pipeline. EngineManager
// names them as its own nested types; they live here so that the engine
// session's header stays light.
namespace tarnvelle::sessionaudio
{
// What a device action needs prepared before it is applied. On this platform
// only the settle-only form (a closing step and a wait) is ever acted on.
struct DeviceCreationPlan
{
    juce::AudioIODeviceType* deviceType = nullptr;
    juce::String inputName, outputName, label;
    std::vector<std::pair<juce::String, juce::String>> probePairs;
    std::function<void()> beforeCreate;
    int settleMs = 0;
    bool openOnWorker = false;
    juce::BigInteger inputChannels, outputChannels;
    double sampleRate = 0.0;
    bool settleOnly = false;
};

struct DeviceActionOptions
{
    // Belongs to opening the session's own audio: runs while no session audio
    // is open, and closing the session cancels it.
    bool sessionScoped = false;
    // Refused when the edit was replaced after the request was queued.
    bool requiresSameEdit = false;
    // Asked while recording: would the action change the recording device?
    std::function<bool()> changesRunningDevice;
    // What the action does instead while no session audio is open.
    std::function<juce::var()> keepForNextOpen;
    int busyHoldId = 0;
};

using DeviceActionCallback = std::function<void(const juce::var&)>;

// One queued, in-flight or late device action. Move-only: it carries the
// callbacks of every caller waiting for it.
struct SessionPrepareRequest
{
    juce::String kind, inputId, outputId;
    double sampleRate = 0.0;
    std::function<std::optional<DeviceCreationPlan>()> plan;
    std::function<juce::var()> apply;
    DeviceActionOptions options;
    std::vector<DeviceActionCallback> callbacks;
    int queuedEditGeneration = 0;
    int startedEditGeneration = 0;
    int id = 0;
    PrewarmAudioDeviceType* prewarmType = nullptr;
    juce::String deviceLabel;
    double startedAtMs = 0.0;

    SessionPrepareRequest() = default;
    SessionPrepareRequest(SessionPrepareRequest&&) = default;
    SessionPrepareRequest& operator=(SessionPrepareRequest&&) = default;
    SessionPrepareRequest(const SessionPrepareRequest&) = delete;
    SessionPrepareRequest& operator=(const SessionPrepareRequest&) = delete;
};

// Shared with delayed calls: they reach the pipeline only through it, so a
// call that arrives after shutdown finds no manager and does nothing.
struct SessionPrepareToken
{
    EngineManager* manager = nullptr;
    std::atomic<bool> cancelled { false };
};

// A device that was still being built when its action failed; it may serve
// the next identical request.
struct LateSessionPrepare
{
    SessionPrepareRequest request;
    int id = 0;
    PrewarmAudioDeviceType* prewarmType = nullptr;
    bool finished = false;
};

// The session opened without the input it asked for.
struct InputOpenFallback
{
    juce::String driverType, inputName, outputName, reason;
};

struct DriverTypeNames
{
    juce::String inputName, outputName;
};

// Play and record are refused while the device runs at another rate than
// the session's.
struct SampleRateBlock
{
    int reason = 0; // 0: the device cannot run the session rate; 1: another app changed it
    double sessionSampleRate = 0.0;
    double deviceSampleRate = 0.0;
    juce::String deviceName;
    bool recordingStopped = false;
};

// A buffer size chosen for a (driver type, output device) while the session
// audio was closed; the next open applies it once.
struct PendingBufferSize
{
    int size = 0;
    juce::String driverType, deviceName;
};

// {"success": false, "cancelled", "error"}, in that order.
juce::var failedPrepareResult(const juce::String& message, bool cancelled);

// A requested device name as the session opens it: the name when the type
// lists it, no input for "__none__" (types with separate inputs), else the
// type's default.
juce::String resolveSessionDeviceName(const juce::AudioIODeviceType& type, const juce::StringArray& names,
                                      const juce::String& requested, bool isInput);

// Two rates count as equal when they differ by less than 1 Hz.
inline bool sameRate(double a, double b) { return std::abs(a - b) < 1.0; }

// Writes a "[session-audio]"-style line to standard output, the framework's
// logger and the breadcrumb sink, in that order.
void logDeviceLine(const juce::String& line);
} // namespace tarnvelle::sessionaudio
