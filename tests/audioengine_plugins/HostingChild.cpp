// A child process for the hosting tests, in one of two roles:
//   --PluginScan:<pipe>          a scan worker whose protocol says hello and
//                                echoes every message back;
//   --instantiate <file or id>   describes the plug-in in it as a scan does
//                                and creates it on a track; exits 0 with an
//                                instance, 2 with a load error, 3 when the
//                                file holds no plug-in.
#include "TestPluginFormat.h"

#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/TrackInsertPoint.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/plugins/PluginManager.h"
#include "audioengine/plugins/external/ExternalPlugin.h"

#include <iostream>

namespace
{
struct EchoProtocol : public audioengine::ScanWorkerConnection::Protocol
{
    void connectionMade (audioengine::ScanWorkerConnection& c) override
    {
        c.send (juce::MemoryBlock ("hello", 5));
    }

    void messageReceived (audioengine::ScanWorkerConnection& c, const juce::MemoryBlock& m) override
    {
        juce::MemoryBlock reply ("echo:", 5);
        reply.append (m.getData(), m.getSize());
        c.send (reply);
    }
};

int instantiate (const juce::String& identifier)
{
    audioengine::Engine engine;
    auto& manager = engine.getPluginManager();
    manager.pluginFormatManager.addFormat (new audioengine::test::TestPluginFormat());

    // Described as a scan describes it (a VST3 is found by its class id).
    juce::OwnedArray<juce::PluginDescription> found;

    for (auto* format : manager.pluginFormatManager.getFormats())
        if (format->fileMightContainThisPluginType (identifier))
            format->findAllTypesForFile (found, identifier);

    if (found.isEmpty())
    {
        std::cout << "no plug-in in " << identifier << std::endl;
        return 3;
    }

    manager.knownPluginList.addType (*found.getFirst());
    int result = 2;

    {
        auto edit = audioengine::Edit::createEmptyEdit (engine);
        auto track = edit->insertNewAudioTrack (audioengine::TrackInsertPoint::atEnd(), nullptr);
        auto p = track->getPluginList().insertPlugin (audioengine::ExternalPlugin::create (engine, *found.getFirst()), -1);

        if (auto* external = dynamic_cast<audioengine::ExternalPlugin*> (p.get()))
        {
            if (external->getAudioPluginInstance() != nullptr)
                result = 0;
            else
                std::cout << external->getLoadError() << std::endl;
        }
    }

    return result;
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::CharPointer_UTF8 (argv[i]));

    if (args[0] == "--instantiate")
        return instantiate (args[1]);

    audioengine::PluginManager::setScanWorkerProtocol ([] { return std::make_unique<EchoProtocol>(); });

    if (! audioengine::PluginManager::startChildProcessPluginScan (args.joinIntoString (" ")))
        return 1;

    // Served until the coordinator goes; the protocol then ends the process.
    juce::MessageManager::getInstance()->runDispatchLoop();
    return 0;
}
