#include "audioengine/plugins/external/ExternalPlugin.h"
#include "audioengine/core/Identifiers.h"

namespace audioengine
{
ExternalPlugin::ExternalPlugin (PluginCreationInfo info) : Plugin (info) {}

ExternalPlugin::~ExternalPlugin()
{
    notifyListenersOfDeletion();
}

juce::ValueTree ExternalPlugin::create (Engine&, const juce::PluginDescription& desc)
{
    auto v = Plugin::create (xmlTypeName);
    v.setProperty (IDs::uniqueId, juce::String::toHexString (desc.uniqueId).toLowerCase(), nullptr);
    v.setProperty (IDs::uid, juce::String::toHexString (desc.deprecatedUid).toLowerCase(), nullptr);
    v.setProperty (IDs::filename, desc.fileOrIdentifier, nullptr);
    v.setProperty (IDs::name, desc.name, nullptr);
    v.setProperty (IDs::manufacturer, desc.manufacturerName, nullptr);
    EditItemID::allocate().writeID (v, nullptr);
    return v;
}

juce::String ExternalPlugin::getName() const
{
    auto name = state.getProperty (IDs::name).toString();
    return name.isNotEmpty() ? name : juce::String ("Plug-in");
}

juce::PluginDescription ExternalPlugin::getPluginDescription() const
{
    juce::PluginDescription desc;
    desc.name = state.getProperty (IDs::name).toString();
    desc.manufacturerName = state.getProperty (IDs::manufacturer).toString();
    desc.fileOrIdentifier = state.getProperty (IDs::filename).toString();
    desc.uniqueId = (int) state.getProperty (IDs::uniqueId).toString().getHexValue32();
    desc.deprecatedUid = (int) state.getProperty (IDs::uid).toString().getHexValue32();
    return desc;
}
} // namespace audioengine
