/*
 * An aux return plug-in whose bus number is bound to a property of its state, defaulting to 0.
 */
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/core/Identifiers.h"

namespace audioengine
{
AuxReturnPlugin::AuxReturnPlugin (PluginCreationInfo info) : Plugin (info)
{
    busNumber.referTo (state, IDs::busNum, nullptr, 0);
}

AuxReturnPlugin::~AuxReturnPlugin()
{
    notifyListenersOfDeletion();
}

juce::ValueTree AuxReturnPlugin::create (int bus)
{
    auto v = Plugin::create (xmlTypeName);
    // A negative bus is stored as 0.
    v.setProperty (IDs::busNum, std::max (0, bus), nullptr);
    return v;
}
} // namespace audioengine
