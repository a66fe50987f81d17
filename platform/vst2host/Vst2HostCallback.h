#pragma once

#include <cstdint>
#include <utility>

namespace Vst2
{
struct AEffect;
}

namespace tarnvelle
{
// The host callback that every VST2 plug-in made by the framework's VST2 host
// is given: the framework's own, but for a plug-in's request to resize its
// editor (audioMasterSizeWindow) from a thread other than the message
// thread. The framework answers that request inside a message manager lock,
// which waits for the message thread; that thread may be inside the same
// plug-in at that moment (idling or closing its editor) waiting for the very
// thread that asked, and then neither ever goes on. Here such a request is
// answered at once and kept until the window holding the editor applies it
// on the message thread. A request made on the message thread goes straight
// to the framework, as before.
//
// Some plug-ins also report, the same way, the size the host has just given
// their window. Kept requests are applied newest first, skipping those equal
// to the editor's size at that moment: such a report, made while the host's
// window still had its old size, must not undo the plug-in's own request
// that the host had not applied yet.
class Vst2HostCallback
{
public:
    using Function = std::intptr_t (*)(Vst2::AEffect*, std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr, float opt);

    // Where the framework starts a plug-in (JUCE_VST_WRAPPER_INVOKE_MAIN
    // below): the callback to give it, around the framework's own.
    static Function around(Function framework) noexcept;

    // Forgets what the plug-in `effect` asked for and was not applied: an
    // editor made now was not the one it asked for. Any thread.
    static void forgetQueuedResizes(const void* effect);

    // Message thread, while an editor of the live plug-in `effect` is held,
    // `current` its size: the newest kept request of another size applied as
    // the framework applies one made on the message thread, and all of them
    // forgotten. True when one was applied.
    static bool applyQueuedResize(void* effect, std::pair<int, int> current);
};
} // namespace tarnvelle

// Read by the framework's VST2 host where it calls a plug-in's entry point
// (this header is included ahead of the framework's audio-processors module,
// the one that holds that host, see cmake/TarnvelleJuce.cmake).
#define JUCE_VST_WRAPPER_INVOKE_MAIN                                                                                           \
    effect = module->moduleMain ((Vst2::audioMasterCallback) ::tarnvelle::Vst2HostCallback::around (                         \
        (::tarnvelle::Vst2HostCallback::Function) &audioMaster));
