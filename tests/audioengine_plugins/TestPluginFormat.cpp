/*
 * Turns "test:" identifiers into plug-in descriptions and live TestProcessor instances. The text
 * after the last colon is the kind, which TestProcessor::configFor resolves; an empty kind in its
 * result means no such plug-in exists. Scanning then adds no description, and creation calls back
 * with a null instance and an error. The "test:async:" prefix alone decides whether that callback
 * runs inside createPluginInstance or later on the message thread.
 */
#include "TestPluginFormat.h"
#include "TestProcessor.h"

namespace audioengine::test
{
namespace
{
bool insistsOnAsync (const juce::String& id) { return id.startsWith ("test:async:"); }
}

juce::PluginDescription TestPluginFormat::describe (const juce::String& identifier)
{
    // "test:delay" and "test:async:delay" both give "delay", so the two share a name and uniqueId
    // and differ only in fileOrIdentifier.
    auto kind = identifier.fromLastOccurrenceOf (":", false, false);
    juce::PluginDescription d;
    d.name = kind;
    d.pluginFormatName = formatName;
    d.manufacturerName = "Tarnvelle Tests";
    d.fileOrIdentifier = identifier;
    d.uniqueId = (int) kind.hashCode();
    d.isInstrument = TestProcessor::configFor (kind).instrument;
    return d;
}

void TestPluginFormat::findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results, const juce::String& id)
{
    if (fileMightContainThisPluginType (id) && TestProcessor::configFor (getNameOfPluginFromIdentifier (id)).kind.isNotEmpty())
        results.add (new juce::PluginDescription (describe (id)));
}

bool TestPluginFormat::requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription& d) const
{
    return insistsOnAsync (d.fileOrIdentifier);
}

void TestPluginFormat::createPluginInstance (const juce::PluginDescription& d, double, int, PluginCreationCallback callback)
{
    auto config = TestProcessor::configFor (getNameOfPluginFromIdentifier (d.fileOrIdentifier));

    auto make = [config]() -> std::unique_ptr<juce::AudioPluginInstance>
    {
        return config.kind.isEmpty() ? nullptr : std::make_unique<TestProcessor> (config);
    };

    // Framework errors come padded; the host trims them.
    juce::String error = config.kind.isEmpty() ? "  There is no test plug-in " + d.fileOrIdentifier + "\n" : juce::String();

    // The lambda holds copies because it runs after this call has returned; the instance is built
    // there too, not before.
    if (insistsOnAsync (d.fileOrIdentifier))
        juce::MessageManager::callAsync ([make, error, callback] { callback (make(), error); });
    else
        callback (make(), error);
}
} // namespace audioengine::test
