#pragma once

#include "plugins/builtin/TarnvellePlugin.h"
#include "rack/TarnvelleFxDesigner.h"
#include "plugins/builtin/UnavailableInsertPlugin.h"

// Types whose own subsystems have not landed yet, under their real names and
// type strings so sessions that hold them open and keep their state. The
// instruments take their MIDI and stay silent. Each moves to its subsystem's
// folder when that is built.
namespace tarnvelle
{
// A built-in instrument: takes the block's MIDI (emptying the preview queue)
// and renders silence.
class TarnvelleInstrumentStandIn : public TarnvellePlugin
{
public:
    using TarnvellePlugin::TarnvellePlugin;
    bool takesMidiInput() override { return true; }
    bool isSynth() override { return true; }
    void prepareToPlay(double, int) override {}
    void processBlock(juce::AudioBuffer<float>&, int) override {}

    void applyToBuffer(const audioengine::PluginRenderContext& rc) override
    {
        collectBlockMidi(rc, rc.bufferNumSamples);
        if (rc.destBuffer != nullptr && rc.bufferNumSamples > 0
            && rc.bufferStartSample + rc.bufferNumSamples <= rc.destBuffer->getNumSamples())
            rc.destBuffer->clear(rc.bufferStartSample, rc.bufferNumSamples);
    }
};

#define TARNVELLE_INSTRUMENT(ClassName, typeString, displayName)                                                                \
    class ClassName : public TarnvelleInstrumentStandIn                                                                        \
    {                                                                                                                          \
    public:                                                                                                                    \
        static constexpr const char* xmlTypeName = typeString;                                                                 \
        explicit ClassName(audioengine::PluginCreationInfo info) : TarnvelleInstrumentStandIn(info) {}                         \
        juce::String getName() const override { return displayName; }                                                         \
        juce::String getPluginType() override { return xmlTypeName; }                                                          \
    };

TARNVELLE_INSTRUMENT(TarnvelleSynth, "SYNTH", "Synth")
TARNVELLE_INSTRUMENT(TarnvelleDrumMachine, "DRUM_MACHINE", "Drum Machine")
TARNVELLE_INSTRUMENT(TarnvelleSampler, "INSTRUMENT_SAMPLER", "Instrument Sampler")
TARNVELLE_INSTRUMENT(TarnvelleDrumSampler, "DRUM_SAMPLER", "Drum Sampler")

#undef TARNVELLE_INSTRUMENT

} // namespace tarnvelle
