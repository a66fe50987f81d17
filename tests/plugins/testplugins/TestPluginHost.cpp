// Loads one plug-in file in a process of its own, so tests can watch a
// misbehaving plug-in end only this process.
//
//   tarnvelle_test_plugin_host <VST3|VST> <file> [--instances N] [--set <name>=<value>]... [--blocks N]
//
// Scans the file with JUCE's format (which instantiates the plug-in), then
// makes N instances of its first type (default 1), sets parameters by name to
// a normalised value, prepares each at 44100 Hz / 512 and processes N blocks
// of silence (default 1). Other arguments (such as "--PluginScan:<pipe>") are
// ignored. Prints "types <count>", then "instance <name>" per instance or
// "error <text>"; exits 0 when all of it worked, else 1.
#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>

namespace
{
int fail(const juce::String& text)
{
    std::printf("error %s\n", text.toRawUTF8());
    return 1;
}

bool setParameter(juce::AudioPluginInstance& instance, const juce::String& assignment)
{
    const auto name = assignment.upToFirstOccurrenceOf("=", false, false);
    const auto value = assignment.fromFirstOccurrenceOf("=", false, false).getFloatValue();
    for (auto* parameter : instance.getParameters())
        if (parameter->getName(100) == name)
        {
            parameter->setValueNotifyingHost(value);
            return true;
        }
    return false;
}

int run(const juce::StringArray& arguments)
{
    if (arguments.size() < 2)
        return fail("usage: <VST3|VST> <file> [--instances N] [--set <name>=<value>]... [--blocks N]");

    int instances = 1, blocks = 1;
    juce::StringArray assignments;
    for (int i = 2; i + 1 < arguments.size(); ++i)
    {
        if (arguments[i] == "--instances")
            instances = arguments[++i].getIntValue();
        else if (arguments[i] == "--blocks")
            blocks = arguments[++i].getIntValue();
        else if (arguments[i] == "--set")
            assignments.add(arguments[++i]);
    }

    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    juce::AudioPluginFormat* format = nullptr;
    for (auto* candidate : formats.getFormats())
        if (candidate->getName() == arguments[0])
            format = candidate;
    if (format == nullptr)
        return fail("no format " + arguments[0]);

    juce::OwnedArray<juce::PluginDescription> types;
    format->findAllTypesForFile(types, arguments[1]);
    std::printf("types %d\n", types.size());
    std::fflush(stdout);
    if (types.isEmpty())
        return fail("no plug-in in " + arguments[1]);

    std::vector<std::unique_ptr<juce::AudioPluginInstance>> made;
    for (int i = 0; i < instances; ++i)
    {
        juce::String error;
        auto instance = formats.createPluginInstance(*types[0], 44100.0, 512, error);
        if (instance == nullptr)
            return fail(error);
        std::printf("instance %s\n", instance->getName().toRawUTF8());
        std::fflush(stdout);
        for (const auto& assignment : assignments)
            if (! setParameter(*instance, assignment))
                return fail("no parameter for " + assignment);
        made.push_back(std::move(instance));
    }

    for (auto& instance : made)
    {
        instance->prepareToPlay(44100.0, 512);
        juce::AudioBuffer<float> audio(std::max(instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels()), 512);
        juce::MidiBuffer midi;
        for (int block = 0; block < blocks; ++block)
        {
            audio.clear();
            instance->processBlock(audio, midi);
        }
        instance->releaseResources();
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add(juce::String::fromUTF8(argv[i]));
    return run(arguments);
}
