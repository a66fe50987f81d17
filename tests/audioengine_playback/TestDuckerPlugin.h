/*
 * Lowers the first two channels by the level of the two key channels behind them, sample by
 * sample. No state is kept between blocks, so there is nothing to prepare.
 */
#pragma once

#include "audioengine/plugins/Plugin.h"
#include "audioengine/plugins/PluginRenderContext.h"

#include <algorithm>
#include <cmath>

namespace audioengine::test
{
// Ducks its own signal by its key's level: out = own * (1 - min(1, |key|)).
class TestDuckerPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "testDucker";

    explicit TestDuckerPlugin (PluginCreationInfo i) : Plugin (i) {}

    juce::String getName() const override { return "Ducker"; }
    juce::String getPluginType() override { return xmlTypeName; }
    bool canSidechain() override { return true; }

    void getChannelNames (juce::StringArray* ins, juce::StringArray* outs) override
    {
        // Either list may be null when the caller wants only the other.
        if (ins != nullptr) ins->addArray ({ "Left", "Right", "Key Left", "Key Right" });
        if (outs != nullptr) outs->addArray ({ "Left", "Right" });
    }

    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}

    void applyToBuffer (const PluginRenderContext& rc) override
    {
        // Channels 2 and 3 are read unconditionally, so the buffer needs four channels. Own 0.8
        // with key -0.25 gives 0.8 * 0.75 = 0.6.
        auto& b = *rc.destBuffer;

        for (int i = rc.bufferStartSample; i < rc.bufferStartSample + rc.bufferNumSamples; ++i)
            for (int ch = 0; ch < 2; ++ch)
                b.setSample (ch, i, b.getSample (ch, i) * (1.0f - std::min (1.0f, std::abs (b.getSample (2 + ch, i)))));
    }
};
} // namespace audioengine::test
