#pragma once

#include "audioengine/core/EditItemID.h"
#include "audioengine/plugins/AutomatableParameter.h"
#include "audioengine/plugins/PluginCreationInfo.h"
#include "audioengine/plugins/PluginRenderContext.h"

#include <juce_data_structures/juce_data_structures.h>
#include <atomic>

namespace audioengine
{
class Edit;
class Engine;
class Track;

// The base of every plug-in of an edit. The PLUGIN tree is the truth: the
// object follows its state, and the plug-in listens to its own state.
class Plugin : public juce::ReferenceCountedObject,
               protected juce::ValueTree::Listener
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<Plugin>;
    using Array = juce::ReferenceCountedArray<Plugin>;

    explicit Plugin (PluginCreationInfo);
    ~Plugin() override;

    Edit& edit;
    Engine& engine;
    juce::ValueTree state;
    const EditItemID itemID;

    virtual juce::String getName() const = 0;
    virtual juce::String getPluginType() = 0;
    virtual juce::String getSelectableDescription() { return getName(); }

    // Message thread; never while applyToBuffer runs for this plug-in.
    virtual void initialise (const PluginInitialisationInfo&) = 0;
    virtual void deinitialise() = 0;
    // Processing threads. Never more samples than the initialised block size.
    virtual void applyToBuffer (const PluginRenderContext&) = 0;

    // Either pointer may be null.
    virtual void getChannelNames (juce::StringArray* ins, juce::StringArray* outs);
    virtual bool takesAudioInput() { return true; }
    virtual bool takesMidiInput() { return false; }
    virtual bool isSynth() { return false; }
    virtual bool producesAudioWhenNoAudioInput() { return isSynth(); }
    virtual bool needsConstantBufferSize() { return false; }
    virtual bool canBeAddedToClip() { return true; }
    virtual bool canBeAddedToRack() { return true; }
    virtual bool canBeMoved() { return true; }
    virtual bool canSidechain() { return false; }
    // False for a plug-in that must not process while another such plug-in
    // does (shared state it does not guard): graphs run these one at a time,
    // in their processing order.
    virtual bool canProcessBesideOthers() { return true; }
    // A plug-in that, while settled, only weighs and adds its two channels
    // (left out = w[0] * left + w[2] * right, right out = w[1] * left +
    // w[3] * right, the products rounded, then their sum) may let offline
    // renders apply the weights themselves, in those same steps and in one
    // pass with the track's read and sum. mayMixSteadily says it can
    // (building a graph); steadyStereoMix, on the processing thread before a
    // block, answers true with the weights when processing that block would
    // do only that and change nothing in the plug-in, which then is not
    // called for it.
    virtual bool mayMixSteadily() const noexcept { return false; }
    virtual bool steadyStereoMix (float* weights) noexcept { juce::ignoreUnused (weights); return false; }
    virtual int getNumOutputChannelsGivenInputs (int numInputs) { return juce::jlimit (1, 2, numInputs); }
    virtual double getLatencySeconds() { return 0.0; }
    // Message thread only; may be infinite or NaN.
    virtual double getTailLength() const { return 0.0; }
    // Copies saved values of declared parameters into the plug-in's state.
    virtual void restorePluginStateFromValueTree (const juce::ValueTree&);
    virtual void midiPanic() {}
    // Lets a plug-in write what it keeps outside the tree (hosted state).
    virtual void flushPluginStateToValueTree() {}

    bool isEnabled() const noexcept { return enabled.load (std::memory_order_relaxed); }
    void setEnabled (bool);

    // The engine's wrappers around initialise and deinitialise; a plug-in
    // already initialised with the same rate and block size is left alone.
    void baseClassInitialise (const PluginInitialisationInfo&);
    void baseClassDeinitialise();
    bool isInitialised() const noexcept { return initialised.load(); }

    // What a graph does with its plug-ins before it runs them. A render takes
    // each one offline and from a clean start, whatever live play or an
    // earlier render left in it; live play takes one a render had back in
    // real time, from a clean start again. Otherwise as baseClassInitialise.
    // Message thread, while no graph processes the plug-in.
    void prepareForGraph (const PluginInitialisationInfo&, bool forRendering);
    // Set from a render's preparation until live play takes the plug-in back.
    bool isProcessingOffline() const noexcept { return offline.load (std::memory_order_relaxed); }
    double getSampleRate() const noexcept { return sampleRate; }
    int getBlockSize() const noexcept { return blockSize; }

    // Declaration order is the order of the parameter list.
    AutomatableParameter* addParam (const juce::String& paramID, const juce::String& name, juce::NormalisableRange<float>);
    // A parameter of a subclass type (a hosted plug-in's), made by the caller.
    AutomatableParameter* addParam (AutomatableParameter::Ptr);
    AutomatableParameter::Ptr getAutomatableParameterByID (const juce::String&) const;
    const juce::ReferenceCountedArray<AutomatableParameter>& getAutomatableParameters() const { return parameters; }
    int getNumAutomatableParameters() const { return parameters.size(); }
    AutomatableParameter* getAutomatableParameter (int index) const { return parameters[index].get(); }

    // Side-chain key source (a track id) and wires {srcChan -> dstChan}:
    // sources 0 and 1 are the track's own channels, 2 and 3 the key's.
    EditItemID getSidechainSourceID() const;
    void setSidechainSourceID (EditItemID);
    struct SidechainWire { int sourceChannel = 0, destChannel = 0; };
    juce::Array<SidechainWire> getSidechainWires() const;
    void makeConnection (int sourceChannel, int destChannel, juce::UndoManager*);
    void breakConnection (int sourceChannel, int destChannel, juce::UndoManager*);

    // The track whose list holds this plug-in; null for the master volume and
    // for a plug-in that is not placed.
    Track* getOwnerTrack() const;
    // Removes the state from its parent; the list drops the object at once.
    void removeFromParent();

    struct Listener
    {
        virtual ~Listener() = default;
        virtual void pluginChanged (Plugin&) {}
        virtual void pluginAboutToBeDeleted (Plugin&) {}
    };

    void addListener (Listener* l) { listeners.add (l); }
    void removeListener (Listener* l) { listeners.remove (l); }
    void changed();
    void notifyListenersOfDeletion();

    static juce::ValueTree create (const juce::String& type);

protected:
    // Forgets what earlier audio left in an initialised plug-in (tails,
    // voices, phases, counters), so that it goes on as a new instance would
    // start. The default prepares it afresh at its rate and block size.
    virtual void reset();

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override {}
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override {}
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override {}
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override {}
    void valueTreeParentChanged (juce::ValueTree&) override {}

private:
    struct StateWatcher;
    std::unique_ptr<StateWatcher> watcher;
    juce::ReferenceCountedArray<AutomatableParameter> parameters;
    juce::ListenerList<Listener> listeners;
    std::atomic<bool> enabled { true }, initialised { false }, offline { false };
    double sampleRate = 0;
    int blockSize = 0;
    bool deletionNotified = false;
};
} // namespace audioengine
