/*
 * Decides which commands may run while the audio device is rebuilt after a wake: a void answer
 * lets the method through, an error object refuses it.
 */
#include "bridge/commands/WakeRecoveryGate.h"

#include "errors/BridgeErrors.h"

namespace tarnvelle::commands
{
juce::var WakeRecoveryState::gateRefusal(const juce::String& method) const
{
    if (! isRecovering())
        return {};
    if (method == "app.confirmQuit" || method == "app.cancelQuit" || method == "app.shutdownUiReady"
        || method == "app.log" || method.startsWith("diagnostics."))
        return {};
    return makeEngineError("AUDIO_DEVICE_RECOVERY", "The audio device and playback context are being rebuilt");
}
} // namespace tarnvelle::commands
