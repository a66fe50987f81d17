#include "plugins/scan/ScanWorkerProtocol.h"

#include "audioengine/plugins/PluginManager.h"
#include "plugins/scan/LibraryChecks.h"

namespace tarnvelle::pluginscan
{
void findTypesForFile(juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& results, const juce::String& file)
{
    format.findAllTypesForFile(results, file);
    for (auto* d : results)
    {
        if (format.getName() == "VST" && d->descriptiveName.trim() == d->name)
            if (auto instance = format.createInstanceFromDescription(*d, 44100.0, 512))
                d->descriptiveName = instance->getName().trim();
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
