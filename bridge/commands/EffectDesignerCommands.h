#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class InsertManager;

namespace tarnvelle::commands
{
// The "tarnvelleFx." domain: reads and writes an effect designer's chain and
// assistant chat, and tells the page about every write, refused ones too.
// Message thread only.
class EffectDesignerCommands
{
public:
    using Push = std::function<void(const juce::String& event, const juce::var& data)>;

    // source is the calling window's id: empty for the main page, a plug-in
    // window's insert id otherwise.
    static juce::var dispatch(const juce::String& method, const juce::var& params, const juce::String& source,
                              InsertManager& inserts, const Push& push);
};
} // namespace tarnvelle::commands
