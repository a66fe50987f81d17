#pragma once

namespace juce
{
class AudioPluginInstance;
}

namespace audioengine::vst2
{
// A VST2 plug-in's own effect structure, read where the framework's host
// keeps only a copy taken at certain calls.

bool isVst2 (juce::AudioPluginInstance&);

// The latency the plug-in reports now (its initialDelay), which some set
// only once they process, without telling the host; -1 for an instance of
// another format. Any thread.
int reportedLatency (juce::AudioPluginInstance&);
} // namespace audioengine::vst2
