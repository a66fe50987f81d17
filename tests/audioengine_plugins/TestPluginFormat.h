#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace audioengine::test
{
// A plug-in format whose plug-ins live in the test binary: identifiers
// "test:<kind>" make a TestProcessor of that kind. "test:async:<kind>" is one
// that insists on asynchronous creation, the way a format that needs the
// message thread unblocked does (VST3 and VST create synchronously on Linux).
class TestPluginFormat : public juce::AudioPluginFormat
{
public:
    static constexpr const char* formatName = "TestFormat";

    static juce::PluginDescription describe (const juce::String& identifier);

    juce::String getName() const override { return formatName; }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override;
    bool fileMightContainThisPluginType (const juce::String& id) override { return id.startsWith ("test:"); }
    juce::String getNameOfPluginFromIdentifier (const juce::String& id) override { return id.fromLastOccurrenceOf (":", false, false); }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }

private:
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override;
    void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback) override;
};
} // namespace audioengine::test
