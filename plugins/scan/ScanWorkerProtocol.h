#pragma once

#include "audioengine/plugins/ScanWorkerConnection.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <deque>
#include <memory>

namespace tarnvelle::pluginscan
{
// The bytes of one protocol message: the element on one line, no header.
juce::MemoryBlock createScanMessage(const juce::XmlElement&);

// The worker side of a scan: READY once, then one FOUND per SCAN with the
// descriptions of the plug-ins in the file. Requests arrive on the
// connection's thread and are served one at a time on the message thread,
// where plug-ins expect to be loaded.
class ScanWorkerProtocol : public audioengine::ScanWorkerConnection::Protocol,
                           private juce::AsyncUpdater
{
public:
    ScanWorkerProtocol();
    ~ScanWorkerProtocol() override;

    void connectionMade(audioengine::ScanWorkerConnection&) override;
    void messageReceived(audioengine::ScanWorkerConnection&, const juce::MemoryBlock&) override;

    // A test hook: called when the connection is made, before READY.
    static std::function<void(audioengine::ScanWorkerConnection&)>& beforeReadyHook();

private:
    void handleAsyncUpdate() override;
    void sendReadyIfNeeded();

    juce::AudioPluginFormatManager formats;
    audioengine::ScanWorkerConnection* connection = nullptr;
    juce::CriticalSection requestsLock;
    std::deque<std::unique_ptr<juce::XmlElement>> requests;
    std::atomic<bool> readySent { false };
};

// Finds the plug-in types of one file. A VST2 plug-in without an effect name
// gets its product string as its descriptive name (its name is its file's,
// which stays its identity); names are cut to a sane length.
void findTypesForFile(juce::AudioPluginFormat&, juce::OwnedArray<juce::PluginDescription>& results, const juce::String& file);

// Installs the protocol as the worker role of this process.
void installScanWorkerProtocol();
} // namespace tarnvelle::pluginscan
