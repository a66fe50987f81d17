#pragma once

#include "plugins/builtin/TarnvellePlugin.h"
#include "rack/TarnvelleFxDesigner.h"

// Types whose own subsystems have not landed yet, under their real names and
// type strings so sessions that hold them open and keep their state. Each
// moves to its subsystem's folder when that is built.
namespace tarnvelle
{
// Keeps the saved state of an insert that cannot be loaded; silent pass-through.
class UnavailableInsertPlugin : public audioengine::Plugin
{
public:
    static constexpr const char* xmlTypeName = "tvUnavailableInsert";
    explicit UnavailableInsertPlugin(audioengine::PluginCreationInfo info) : audioengine::Plugin(info) {}
    // The name of the insert it stands for, as saved with it.
    juce::String getName() const override
    {
        auto name = state.getProperty("name").toString();
        return name.isNotEmpty() ? name : juce::String("Unavailable Plug-in");
    }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise(const audioengine::PluginInitialisationInfo&) override {}
    void deinitialise() override {}
    void applyToBuffer(const audioengine::PluginRenderContext&) override {}
};
} // namespace tarnvelle
