/*
 * Creates the processing block for a module by looking up its type in a fixed table of creator
 * functions. The types match those of the schema table in BlockSchema.cpp, so each type the parser
 * accepts has a creator here.
 */
#include "rack/DspBlock.h"

namespace tarnvelle
{
std::unique_ptr<DspBlock> createDspBlock(const ModuleDefinition& module, juce::String& error)
{
    using Factory = std::unique_ptr<DspBlock> (*)(const ModuleDefinition&);
    static const std::pair<const char*, Factory> factories[] = {
        { "gain", createGainBlock },
        { "pan", createPanBlock },
        { "filter", createFilterBlock },
        { "eq", createEqBlock },
        { "compressor", createCompressorBlock },
        { "limiter", createLimiterBlock },
        { "saturator", createSaturatorBlock },
        { "delay", createDelayBlock },
        { "reverb", createReverbBlock },
        { "chorus", createChorusBlock },
        { "flanger", createFlangerBlock },
        { "phaser", createPhaserBlock },
        { "gate", createGateBlock },
        { "transientShaper", createTransientShaperBlock },
    };
    for (const auto& [type, factory] : factories)
        if (module.type == type)
            return factory(module);
    // Reached only when no entry matches exactly; on a match, error is left as the caller passed
    // it.
    error = "No DSP factory for module type '" + module.type + "'";
    return nullptr;
}
} // namespace tarnvelle
