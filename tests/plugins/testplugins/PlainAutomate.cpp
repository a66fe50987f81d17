// A VST2 effect whose "Gain" (-60..+12 dB, 0..1 to the host) is changed in its
// editor as plug-ins built on some frameworks change it: the host is told with
// the value in decibels, not on the 0..1 scale. Its state is its own chunk
// ("gain=<dB>"). The editor is stood in for by the vendor-specific call: index
// 0 and the new value in decibels as its float. The output is the input at
// that gain.
#include "BareVst2Effect.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
class PlainAutomate final : public BareVst2Effect
{
    static constexpr float lowest = -60.0f, highest = 12.0f;

    const char* name() const override { return "TestPlainAutomate"; }

    void process(float** in, float** out, int frames) override
    {
        const float factor = std::pow(10.0f, decibels / 20.0f);
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < frames; ++i)
                out[channel][i] = in[channel][i] * factor;
    }

    void setParameter(int index, float value) override
    {
        if (index == 0)
            decibels = lowest + std::clamp(value, 0.0f, 1.0f) * (highest - lowest);
    }

    float getParameter(int index) override { return index == 0 ? (decibels - lowest) / (highest - lowest) : 0.0f; }

    VstIntPtr dispatchMore(int opcode, int index, VstIntPtr value, void* ptr, float opt) override
    {
        switch (opcode)
        {
            case effGetParamName: std::strcpy(static_cast<char*>(ptr), "Gain"); return 0;
            case effGetParamLabel: std::strcpy(static_cast<char*>(ptr), "dB"); return 0;
            case effGetParamDisplay: std::snprintf(static_cast<char*>(ptr), 8, "%.1f", (double) decibels); return 0;
            case effCanBeAutomated: return index == 0 ? 1 : 0;
            case effGetChunk:
                chunk = "gain=" + std::to_string(decibels);
                *static_cast<void**>(ptr) = chunk.data();
                return (VstIntPtr) chunk.size();
            case effSetChunk:
            {
                const std::string text(static_cast<const char*>(ptr), (size_t) std::max<VstIntPtr>(0, value));
                if (text.rfind("gain=", 0) == 0)
                    decibels = std::clamp(std::strtof(text.c_str() + 5, nullptr), lowest, highest);
                return 0;
            }
            case effVendorSpecific: // a knob turned in the editor
                if (index != 0)
                    return 0;
                callHost(audioMasterBeginEdit, 0, 0.0f);
                decibels = std::clamp(opt, lowest, highest);
                callHost(audioMasterAutomate, 0, decibels);
                callHost(audioMasterEndEdit, 0, 0.0f);
                return 1;
            default: return 0;
        }
    }

    float decibels = 0.0f;
    std::string chunk;
};
} // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host)
{
    return BareVst2Effect::open<PlainAutomate>(host, 2, 2, 1, 0x54504131, effFlagsProgramChunks); // 'TPA1'
}
