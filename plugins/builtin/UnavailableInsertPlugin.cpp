/*
 * Reads the JSON text of a saved insert out of the plug-in's state and derives the name from it.
 * The text is parsed again on each call, so a change in the state shows at once.
 */
#include "plugins/builtin/UnavailableInsertPlugin.h"

namespace tarnvelle
{
const juce::Identifier UnavailableInsertPlugin::savedInsertProp { "tvUnavailableSavedInsert" };
const juce::Identifier UnavailableInsertPlugin::reasonProp { "tvUnavailableReason" };
const juce::Identifier UnavailableInsertPlugin::detailProp { "tvUnavailableDetail" };

juce::var UnavailableInsertPlugin::getSavedInsert() const
{
    // An unreadable saved insert behaves as an empty one.
    const auto parsed = juce::JSON::parse(state.getProperty(savedInsertProp).toString());
    // JSON that parses to something other than an object, such as a number or an array, also
    // becomes void.
    return parsed.getDynamicObject() != nullptr ? parsed : juce::var();
}

juce::String UnavailableInsertPlugin::getName() const
{
    // A void insert yields the empty default at each lookup, so the result is an empty name.
    const auto identity = getSavedInsert().getProperty("identity", {});
    const auto name = identity.getProperty("pluginName", {}).toString();
    return name.isNotEmpty() ? name : identity.getProperty("pluginType", {}).toString();
}
} // namespace tarnvelle
