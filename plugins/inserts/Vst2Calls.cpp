/*
 * Reaches a VST2 plug-in's dispatcher through the instance's platform data and asks it for the
 * editor size.
 */
#include "plugins/inserts/Vst2Calls.h"

namespace tarnvelle::vst2
{
namespace
{
constexpr std::int32_t magicNumber = 0x56737450; // 'VstP'

struct Rect
{
    std::int16_t top, left, bottom, right;
};
} // namespace

Effect* effectOf(juce::AudioPluginInstance& instance)
{
    auto* effect = static_cast<Effect*>(instance.getPlatformSpecificData());
    // The platform data may belong to another format, so the magic number is checked before the
    // dispatcher is used.
    return effect != nullptr && effect->magic == magicNumber && effect->dispatcher != nullptr ? effect : nullptr;
}

std::optional<juce::Rectangle<int>> editorRect(juce::AudioPluginInstance& instance)
{
    auto* effect = effectOf(instance);
    if (effect == nullptr)
        return std::nullopt;
    Rect* rect = nullptr;
    effect->dispatcher(effect, effEditGetRect, 0, 0, &rect, 0.0f);
    if (rect == nullptr)
        return std::nullopt;
    // Left 10 and right 410 give a width of 400; an empty or inverted rectangle counts as no
    // answer.
    const int width = rect->right - rect->left, height = rect->bottom - rect->top;
    if (width <= 0 || height <= 0)
        return std::nullopt;
    return juce::Rectangle<int>(width, height);
}
} // namespace tarnvelle::vst2
