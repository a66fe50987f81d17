/*
 * Gives the hosting tests an engine that can create both real plug-in files and in-test
 * processors, and short ways to put them on a track. A description, from the in-test format or
 * from a scan, becomes a plug-in state, and inserting that state on a track creates the instance.
 * Creation can fail or still be pending, so the pointer returned says nothing about the instance.
 * The remaining helpers look inside a plug-in or measure what a render produced.
 */
#pragma once

#include "TestPluginFormat.h"
#include "TestProcessor.h"
#include "tests/audioengine_playback/PlaybackFixture.h"
#include "tests/support/MessageLoop.h"

#include "audioengine/plugins/PluginManager.h"
#include "audioengine/plugins/external/ExternalParameter.h"
#include "audioengine/plugins/external/ExternalPlugin.h"
#include "audioengine/plugins/external/InstanceDeleter.h"

namespace audioengine::test
{
// An engine whose format manager also holds the in-test format, and edits
// with hosted plug-ins on their tracks.
struct HostingFixture : public PlaybackFixture
{
    // The format manager takes ownership of the format, so it is not deleted here.
    HostingFixture() { engine.getPluginManager().pluginFormatManager.addFormat (new TestPluginFormat()); }

    PluginManager& manager() { return engine.getPluginManager(); }

    // A hosted plug-in made from its description's state, placed on the track.
    ExternalPlugin::Ptr addExternal (AudioTrack& track, const juce::PluginDescription& desc, int index = -1)
    {
        auto p = track.getPluginList().insertPlugin (ExternalPlugin::create (engine, desc), index);
        return dynamic_cast<ExternalPlugin*> (p.get());
    }

    ExternalPlugin::Ptr addTestPlugin (AudioTrack& track, const juce::String& kind, int index = -1)
    {
        return addExternal (track, TestPluginFormat::describe ("test:" + kind), index);
    }

    // A plug-in file described as a scan describes it, and known from then on.
    juce::PluginDescription scan (const juce::String& file, const juce::String& formatName)
    {
        juce::OwnedArray<juce::PluginDescription> found;

        for (auto* format : manager().pluginFormatManager.getFormats())
            if (format->getName() == formatName)
                format->findAllTypesForFile (found, file);

        // Anything but a single type is a failure, yet the test goes on: with none found it gets
        // an empty description, with several the first.
        EXPECT_EQ (found.size(), 1) << file;

        if (found.isEmpty())
            return {};

        manager().knownPluginList.addType (*found.getFirst());
        return *found.getFirst();
    }

    static AutomatableParameter* parameterNamed (Plugin& p, const juce::String& name)
    {
        for (auto* param : p.getAutomatableParameters())
            if (param->getParameterName() == name)
                return param;

        ADD_FAILURE() << "no parameter " << name;
        return nullptr;
    }

    // The plug-in must already hold an in-test instance; the failed check does not stop the
    // dereference below it.
    static TestProcessor& processorOf (ExternalPlugin& p)
    {
        auto* processor = dynamic_cast<TestProcessor*> (p.getAudioPluginInstance());
        EXPECT_NE (processor, nullptr);
        return *processor;
    }

    juce::File impulseFile (double rate)
    {
        // The rate is part of the name, so impulses at different rates do not share a file.
        return writeWav ("impulse" + juce::String ((int) rate), rate, 1, 100, [] (int, int i) { return i == 0 ? 1.0f : 0.0f; });
    }

    // The one non-zero sample of a render, and the loudest elsewhere.
    static std::pair<size_t, float> peakOf (const std::vector<float>& samples)
    {
        size_t at = 0;

        // The comparison is strict, so the earliest of equal peaks wins. The value keeps its sign,
        // and no samples give index 0 and 0.
        for (size_t i = 0; i < samples.size(); ++i)
            if (std::abs (samples[i]) > std::abs (samples[at]))
                at = i;

        return { at, samples.empty() ? 0.0f : samples[at] };
    }

    static float loudestExcept (const std::vector<float>& samples, size_t except)
    {
        float m = 0;

        for (size_t i = 0; i < samples.size(); ++i)
            if (i != except)
                m = std::max (m, std::abs (samples[i]));

        return m;
    }
};
} // namespace audioengine::test
