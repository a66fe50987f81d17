#pragma once

#include "rack/GeneratedBlockDefinition.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace juce::dsp
{
struct ProcessSpec;
}

namespace tarnvelle
{
// The transport as a rack module sees it at the first sample of a buffer.
struct TransportClock
{
    bool playing = false;
    double beatAtBlockStart = 0.0;
    double beatsPerSample = 0.0;
};

// One module of a rack. Prepared before the audio thread sees it; process,
// setTempo and setTransport run on the audio thread; updateParameters may run
// on another thread at the same time, so blocks keep parameters in atomics.
class DspBlock
{
public:
    virtual ~DspBlock() = default;
    virtual void prepare(const juce::dsp::ProcessSpec&) = 0;
    virtual void reset() = 0;
    virtual void process(juce::AudioBuffer<float>&) = 0;
    virtual void setTempo(double) {}
    virtual void setTransport(const TransportClock&) {}
    virtual bool takesParametersLive() const { return false; }
    virtual void updateParameters(const ModuleDefinition&) {}
};

// A new, unprepared block for the module's type; null with `error` set for a
// type without a factory.
std::unique_ptr<DspBlock> createDspBlock(const ModuleDefinition&, juce::String& error);

std::unique_ptr<DspBlock> createGainBlock(const ModuleDefinition&);
std::unique_ptr<DspBlock> createPanBlock(const ModuleDefinition&);
std::unique_ptr<DspBlock> createFilterBlock(const ModuleDefinition&);
std::unique_ptr<DspBlock> createEqBlock(const ModuleDefinition&);
std::unique_ptr<DspBlock> createCompressorBlock(const ModuleDefinition&);
std::unique_ptr<DspBlock> createLimiterBlock(const ModuleDefinition&);
std::unique_ptr<DspBlock> createGateBlock(const ModuleDefinition&);
std::unique_ptr<DspBlock> createTransientShaperBlock(const ModuleDefinition&);
std::unique_ptr<DspBlock> createSaturatorBlock(const ModuleDefinition&);
std::unique_ptr<DspBlock> createDelayBlock(const ModuleDefinition&);
std::unique_ptr<DspBlock> createReverbBlock(const ModuleDefinition&);
std::unique_ptr<DspBlock> createChorusBlock(const ModuleDefinition&);
std::unique_ptr<DspBlock> createFlangerBlock(const ModuleDefinition&);
std::unique_ptr<DspBlock> createPhaserBlock(const ModuleDefinition&);
} // namespace tarnvelle
