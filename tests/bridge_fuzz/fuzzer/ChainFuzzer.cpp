// libFuzzer target: arbitrary bytes as effect-chain text. Reading never
// throws; a refusal carries one message and no blocks; an accepted chain
// writes back to text that reads as the same chain, and its estimates stay
// within their ranges.
#include "rack/BlockSchema.h"
#include "rack/ChainTail.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

using namespace tarnvelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto* chars = reinterpret_cast<const char*>(data);
    const auto text = juce::CharPointer_UTF8::isValidString(chars, (int) size) ? juce::String::fromUTF8(chars, (int) size)
                                                                                 : juce::String(juce::CharPointer_ASCII("[]"));
    const auto result = parseChain(text);
    if (! result.ok)
    {
        if (result.error.isEmpty() || ! result.blocks.empty())
            std::abort();
        return 0;
    }

    const auto written = chainToJson(result.blocks);
    const auto again = parseChain(written);
    if (! again.ok || chainToJson(again.blocks) != written)
        std::abort();

    for (double bpm : { 0.0, 1.0, 120.0, 300.0 })
    {
        const auto tail = estimateChainTailSeconds(result.blocks, bpm);
        const auto longest = longestChainDelaySeconds(result.blocks, bpm);
        if (! (tail >= 0.0 && tail <= 3600.0) || ! (longest >= 0.0 && longest <= 5.0))
            std::abort();
    }
    return 0;
}
