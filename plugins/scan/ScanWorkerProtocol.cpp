#include "plugins/scan/ScanWorkerProtocol.h"

#include "audioengine/plugins/PluginManager.h"
#include "plugins/scan/LibraryChecks.h"

#include <cstring>

namespace tarnvelle::pluginscan
{
namespace
{
// A product string that names a kind of effect says less than a plug-in's own effect name.
bool isGenericWord(const juce::String& text)
{
    static const juce::StringArray words { "Reverb", "Chorus", "Delay", "Echo", "Phaser", "Flanger", "Distortion", "Compressor",
                                           "Limiter", "Gate", "Expander", "Filter", "EQ", "Equalizer", "Equaliser", "Synth",
                                           "Synthesizer", "Sampler", "Effect", "Plugin", "Plug-in", "Instrument" };
    return words.contains(text.trim(), true);
}

// One instance makes the description and gives the product string; false for
// a shell, whose plug-ins the framework's own walk finds.
bool findVst2Type(juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& results, const juce::String& file)
{
    if (! format.fileMightContainThisPluginType(file))
        return true;
    juce::PluginDescription description;
    description.fileOrIdentifier = file;
    description.uniqueId = description.deprecatedUid = 0;
    auto instance = format.createInstanceFromDescription(description, 44100.0, 512);
    if (instance == nullptr)
        return true;
    instance->fillInPluginDescription(description);
    if (description.category == "Shell")
        return false;
    // The framework puts the file's name where a plug-in gives no effect name.
    description.descriptiveName = vst2ListName(description.name, description.descriptiveName, instance->getName());
    results.add(new juce::PluginDescription(description));
    return true;
}
} // namespace

juce::String vst2ListName(const juce::String& fileName, const juce::String& effectName, const juce::String& productString)
{
    const auto effect = effectName.trim();
    auto product = productString.trim();
    // Some plug-ins tag their product string with the format ("... [VST]").
    for (const auto* tag : { "[VST]", "(VST)", "[VST2]", "(VST2)" })
        if (product.endsWithIgnoreCase(tag))
            product = product.dropLastCharacters((int) std::strlen(tag)).trimEnd();

    // An effect name that fills the 31 characters of its field is cut; the
    // product string that goes on from it is the whole name.
    if (effect.length() >= 30)
        if (const auto at = product.indexOf(effect); at >= 0 && product.length() - at > effect.length())
            return product.substring(at);

    // No effect name of its own: the product string, unless it says less.
    if (effect.isEmpty() || effect == fileName)
        if (product.isNotEmpty() && product != fileName && ! isGenericWord(product) && product.length() >= effect.length())
            return product;
    return effect.isNotEmpty() ? effect : fileName;
}

void findTypesForFile(juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& results, const juce::String& file)
{
    if (format.getName() != "VST" || ! findVst2Type(format, results, file))
        format.findAllTypesForFile(results, file);
    for (auto* d : results)
    {
        // A plug-in may answer with any length; no list shows more.
        d->descriptiveName = d->descriptiveName.substring(0, 256);
        d->category = d->category.substring(0, 256);
        d->manufacturerName = d->manufacturerName.substring(0, 256);
    }
}

juce::MemoryBlock createScanMessage(const juce::XmlElement& e)
{
    const auto text = e.toString(juce::XmlElement::TextFormat().singleLine().withoutHeader());
    return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
}

std::function<void(audioengine::ScanWorkerConnection&)>& ScanWorkerProtocol::beforeReadyHook()
{
    static std::function<void(audioengine::ScanWorkerConnection&)> hook;
    return hook;
}

ScanWorkerProtocol::ScanWorkerProtocol()
{
    formats.addFormat(new juce::VSTPluginFormat());
    formats.addFormat(new juce::VST3PluginFormat());
}

ScanWorkerProtocol::~ScanWorkerProtocol()
{
    cancelPendingUpdate();
}

void ScanWorkerProtocol::sendReadyIfNeeded()
{
    if (connection != nullptr && ! readySent.load())
        readySent.store(connection->send(createScanMessage(juce::XmlElement("READY"))));
}

void ScanWorkerProtocol::connectionMade(audioengine::ScanWorkerConnection& c)
{
    connection = &c;
    if (auto& hook = beforeReadyHook())
        hook(c);
    sendReadyIfNeeded();
}

void ScanWorkerProtocol::messageReceived(audioengine::ScanWorkerConnection& c, const juce::MemoryBlock& m)
{
    connection = &c;
    auto xml = juce::parseXML(m.toString());
    if (xml == nullptr)
        return;
    {
        const juce::ScopedLock sl(requestsLock);
        requests.push_back(std::move(xml));
    }
    triggerAsyncUpdate();
}

void ScanWorkerProtocol::handleAsyncUpdate()
{
    for (;;)
    {
        std::unique_ptr<juce::XmlElement> request;
        {
            const juce::ScopedLock sl(requestsLock);
            if (requests.empty())
                return;
            request = std::move(requests.front());
            requests.pop_front();
        }
        if (! request->getTagName().equalsIgnoreCase("SCAN"))
            continue;

        const auto file = request->getStringAttribute("file");
        const auto type = request->getStringAttribute("type");
        const auto id = request->getIntAttribute("id", 0);
        sendReadyIfNeeded();

        juce::XmlElement found("FOUND");
        found.setAttribute("id", id);
        for (auto* format : formats.getFormats())
        {
            if (format->getName() == type)
            {
                juce::OwnedArray<juce::PluginDescription> types;
                findTypesForFile(*format, types, file);
                for (auto* d : types)
                    found.addChildElement(d->createXml().release());
                // The loader's own reason, when the library itself did not load.
                if (types.isEmpty())
                    if (const auto error = libraryLoadError(pluginLibraryFile(file)); error.isNotEmpty())
                        found.setAttribute("loadError", error);
                break;
            }
        }
        if (connection != nullptr)
            connection->send(createScanMessage(found));
    }
}

void installScanWorkerProtocol()
{
    audioengine::PluginManager::setScanWorkerProtocol([] { return std::make_unique<ScanWorkerProtocol>(); });
}
} // namespace tarnvelle::pluginscan
