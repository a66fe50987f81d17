#pragma once

#include <juce_core/juce_core.h>

#include <map>

namespace juce
{
class AudioProcessorParameter;
class AudioProcessorParameterGroup;
} // namespace juce

namespace audioengine
{
class ExternalPlugin;
}

// The parameter schema of a hosted plug-in, served page by page to the page
// that draws its own controls, and the text helpers it uses.
namespace tarnvelle::parameterschema
{
struct Request
{
    juce::String insertId, query;
    juce::StringArray parameterIds;
    int offset = 0, limit = 0;
    bool includePluginIdentity = false;
};

// The schema page, or void when the plug-in has no processor instance.
juce::var build(audioengine::ExternalPlugin&, const Request&);

// The hosted parameter's id, or its index in decimal when it has none.
juce::String hostedParameterId(juce::AudioProcessorParameter&, int index);
} // namespace tarnvelle::parameterschema

namespace tarnvelle
{
// Six decimals at most, trailing zeros and point dropped; "0" when not finite.
juce::String formatParameterValueSafely(double value);
// Trimmed, reduced to a safe character set, cut to maxLength.
juce::String sanitizeForUi(const juce::String& text, int maxLength);
void collectParameterGroups(const juce::AudioProcessorParameterGroup& group, const juce::String& prefix,
                            std::map<const juce::AudioProcessorParameter*, juce::String>& paths);
} // namespace tarnvelle
