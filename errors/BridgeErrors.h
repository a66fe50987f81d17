#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// The one error shape of the bridge: {"error": {"code", "message"}}.
juce::var makeEngineError(const juce::String& code, const juce::String& message);

// `result` unless it is void or undefined; then NOT_FOUND "<what> not found".
juce::var orNotFound(const juce::var& result, const juce::String& what);

namespace midieditorwindow
{
// Same object as makeEngineError; the window gates and routers use this name.
inline juce::var bridgeErrorEnvelope(const juce::String& code, const juce::String& message)
{
    return makeEngineError(code, message);
}
} // namespace midieditorwindow

namespace bridge::errorcode
{
inline constexpr const char* validation = "VALIDATION";
inline constexpr const char* invalidArgument = "INVALID_ARGUMENT";
inline constexpr const char* notFound = "NOT_FOUND";
inline constexpr const char* unsupported = "UNSUPPORTED";
inline constexpr const char* invalidState = "INVALID_STATE";
inline constexpr const char* engineBusy = "ENGINE_BUSY";
inline constexpr const char* sampleRateMismatch = "SAMPLE_RATE_MISMATCH";
inline constexpr const char* audioInputUnavailable = "AUDIO_INPUT_UNAVAILABLE";
inline constexpr const char* loopTooShort = "LOOP_TOO_SHORT";
inline constexpr const char* audioDeviceRecovery = "AUDIO_DEVICE_RECOVERY";
inline constexpr const char* shuttingDown = "SHUTTING_DOWN";
inline constexpr const char* payloadTooLarge = "PAYLOAD_TOO_LARGE";
inline constexpr const char* hydrating = "HYDRATING";
inline constexpr const char* hydrationCancelled = "HYDRATION_CANCELLED";
inline constexpr const char* io = "IO";
inline constexpr const char* pluginError = "PLUGIN_ERROR";
inline constexpr const char* unknown = "UNKNOWN";
} // namespace bridge::errorcode
} // namespace tarnvelle
