#pragma once

#include "TestHostedParameter.h"

#include <atomic>
#include <thread>
#include <vector>

namespace audioengine::test
{
// One configurable in-test plug-in, hosted through TestPluginFormat, so that
// hosting can be checked without loading a library: its buses, latency,
// MIDI and parameters are whatever a test needs, and it records what the
// host hands it.
class TestProcessor : public juce::AudioPluginInstance
{
public:
    struct Config
    {
        juce::String kind;
        int mainInputs = 2, keyInputs = 0, mainOutputs = 2;
        bool instrument = false, midiOut = false;
        int latency = 0;
        bool idTable = false;   // parameters whose ids collide or are missing
    };

    // From an identifier "test:[async:]<kind>"; an empty kind for unknown ones.
    static Config configFor (const juce::String& kind);

    explicit TestProcessor (Config);
    ~TestProcessor() override;

    static std::atomic<int> alive;

    const Config config;
    TestHostedParameter* gain = nullptr;   // multiplies the main outputs
    TestHostedParameter* drive = nullptr;  // moved by the plug-in's own thread

    // What the host handed over.
    std::atomic<int> prepareCount { 0 }, releaseCount { 0 }, setStateCount { 0 }, noteOns { 0 }, lastNote { -1 };
    std::atomic<double> preparedRate { 0 };
    std::atomic<int> preparedBlock { 0 };
    std::atomic<int> allNotesOff[17] {};
    juce::AudioBuffer<float> lastInput;                       // the last block's inputs
    std::vector<juce::AudioPlayHead::PositionInfo> positions; // the first blocks' play head
    juce::MemoryBlock blob;                                   // opaque state, saved and restored

    // Changes latency as a plug-in does (the host hears of it through its listeners).
    void changeLatency (int samples);

    // Moves "drive" from a thread of the plug-in's own, with or without a
    // gesture around the changes; joins when done.
    void moveDriveFromOwnThread (juce::Array<float> values, bool withGesture);

    //==============================================================================
    const juce::String getName() const override { return config.kind; }
    void fillInPluginDescription (juce::PluginDescription&) const override;
    void prepareToPlay (double, int) override;
    void releaseResources() override { ++releaseCount; }
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    bool isBusesLayoutSupported (const BusesLayout&) const override;
    double getTailLengthSeconds() const override { return config.kind == "gain" ? 0.0 : 1.5; }
    bool acceptsMidi() const override { return config.instrument || config.midiOut; }
    bool producesMidi() const override { return config.midiOut; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void*, int) override;

private:
    static BusesProperties busesFor (const Config&);

    juce::AudioBuffer<float> delayLine;
    juce::MidiBuffer transposed;
    int delayWrite = 0;
    int heldNotes = 0;
};
} // namespace audioengine::test
