#include "plugins/scan/ScanWorkerProtocol.h"

#include "audioengine/plugins/PluginManager.h"

namespace tarnvelle::pluginscan
{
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
                format->findAllTypesForFile(types, file);
                for (auto* d : types)
                    found.addChildElement(d->createXml().release());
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
