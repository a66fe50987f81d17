// A VST2 effect with four inputs and two outputs that names no buses, as
// side-chain plug-ins of other frameworks present themselves: inputs 3 and 4
// are its key. Each output sample is its input's, times one less the key's
// larger magnitude there (at least 0).
#include "BareVst2Effect.h"

#include <algorithm>
#include <cmath>

namespace
{
class Ducker final : public BareVst2Effect
{
    const char* name() const override { return "TestDucker"; }

    void process(float** in, float** out, int frames) override
    {
        for (int i = 0; i < frames; ++i)
        {
            const float gain = std::max(0.0f, 1.0f - std::max(std::abs(in[2][i]), std::abs(in[3][i])));
            out[0][i] = in[0][i] * gain;
            out[1][i] = in[1][i] * gain;
        }
    }
};
} // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host)
{
    return BareVst2Effect::open<Ducker>(host, 4, 2, 0, 0x54444b31); // 'TDK1'
}
