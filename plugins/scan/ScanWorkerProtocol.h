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

// Finds the plug-in types of one file, with one instance of a VST2 plug-in
// (the framework's walk of a shell makes its own). A VST2 plug-in's
// descriptive name is its list name (vst2ListName; its name is its file's,
// which stays its identity); names are cut to a sane length.
void findTypesForFile(juce::AudioPluginFormat&, juce::OwnedArray<juce::PluginDescription>& results, const juce::String& file);

// The name a VST2 plug-in is listed under: its effect name; the product string
// where the effect name is cut at its field's 31 characters (the part that
// goes on from it), or where the plug-in gives none of its own (the framework
// then has the file's name there), unless the product string is a generic
// word ("Reverb") or shorter.
juce::String vst2ListName(const juce::String& fileName, const juce::String& effectName, const juce::String& productString);

// Installs the protocol as the worker role of this process.
void installScanWorkerProtocol();
} // namespace tarnvelle::pluginscan
