// A VST2 effect that delays its input by 220 samples and, as some plug-ins
// do, says so only in its effect structure once it has processed, without
// telling the host.
#include "BareVst2Effect.h"

#include <vector>

namespace
{
class LateLatency final : public BareVst2Effect
{
public:
    static constexpr int delay = 220;

private:
    const char* name() const override { return "TestLateLatency"; }

    void process(float** in, float** out, int frames) override
    {
        effect.initialDelay = delay;
        for (int channel = 0; channel < 2; ++channel)
        {
            auto& ring = rings[channel];
            for (int i = 0; i < frames; ++i)
            {
                const float x = in[channel][i];
                out[channel][i] = ring[(size_t) position[channel]];
                ring[(size_t) position[channel]] = x;
                position[channel] = (position[channel] + 1) % delay;
            }
        }
    }

    VstIntPtr dispatchMore(int opcode, int, VstIntPtr value, void*, float) override
    {
        // Switched off and on again it starts silent, keeping what it reported.
        if (opcode == effMainsChanged && value != 0)
            for (int channel = 0; channel < 2; ++channel)
            {
                rings[channel].assign(delay, 0.0f);
                position[channel] = 0;
            }
        return 0;
    }

    std::vector<float> rings[2] { std::vector<float>(delay), std::vector<float>(delay) };
    int position[2] {};
};
} // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host)
{
    return BareVst2Effect::open<LateLatency>(host, 2, 2, 0, 0x544c4c31); // 'TLL1'
}
