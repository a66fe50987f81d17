#pragma once

// An engine manager with a fresh edit, a scanner over a private state folder
// and the insert manager over both; the in-tree test plug-ins are described
// in process and published as if a scan had found them.
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/plugins/PluginManager.h"
#include "audioengine/plugins/external/ExternalPlugin.h"
#include "engine/EngineManager.h"
#include "plugins/inserts/InsertManager.h"
#include "plugins/scan/PluginScanner.h"
#include "tests/support/TempFolder.h"

#include <TestPluginPaths.h>
#include <gtest/gtest.h>

namespace tarnvelle::test
{
struct InsertFixture : public ::testing::Test
{
    InsertFixture() { engineManager.createNewEdit(); }

    juce::String track(const juce::String& name, const juce::String& id = {})
    {
        return engineManager.createTrack("audio", name, -1, id, {}, {}, 2).getProperty("id", {}).toString();
    }

    // Describes a plug-in file as a scan would and publishes it; answers the description.
    juce::PluginDescription describe(const juce::String& file, const juce::String& formatName)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        auto& manager = engineManager.getEngine().getPluginManager();
        for (auto* format : manager.pluginFormatManager.getFormats())
            if (format->getName() == formatName)
                format->findAllTypesForFile(found, file);
        EXPECT_EQ(found.size(), 1) << file;
        if (found.isEmpty())
            return {};
        manager.knownPluginList.addType(*found.getFirst());
        scanner.publishPluginSnapshot();
        return *found.getFirst();
    }

    // A copy of a test plug-in (a VST3 bundle folder or a VST2 file) in the fixture's own folder.
    juce::File copyOf(const std::string& path)
    {
        const juce::File source(path);
        auto target = plugins.file().getChildFile(source.getFileName());
        EXPECT_TRUE(source.isDirectory() ? source.copyDirectoryTo(target) : source.copyFileTo(target));
        return target;
    }

    juce::var create(const juce::String& trackId, const juce::String& type, int slot = -1, const juce::String& id = {},
                     const juce::var& keep = {})
    {
        return inserts.createInsert(trackId, type, slot, id, {}, {}, std::nullopt, keep);
    }

    juce::String createdId(const juce::String& trackId, const juce::String& type, int slot = -1, const juce::String& id = {})
    {
        const auto result = create(trackId, type, slot, id);
        EXPECT_FALSE(result.hasProperty("creationError")) << juce::JSON::toString(result);
        return result.getProperty("id", {}).toString();
    }

    static juce::String error(const juce::var& result) { return result.getProperty("creationError", {}).toString(); }

    TempFolder state, plugins;
    EngineManager engineManager;
    PluginScanner scanner { engineManager.getEngine(), state.file() };
    InsertManager inserts { engineManager, scanner };
};
} // namespace tarnvelle::test
