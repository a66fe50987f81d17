/*
 * Holds what plug-ins have in common: identity and enabled flag taken from the state tree, the
 * initialise and deinitialise life cycle, the parameter list, side-chain wires and listeners.
 * Settings are written to the tree, and a separate watcher copies the enabled flag back into an
 * atomic. The baseClass wrappers and prepareForGraph compare the stored sample rate, block size
 * and offline flag with what is asked for, and so decide whether the subclass is prepared again.
 */
#include "audioengine/plugins/Plugin.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/Track.h"

namespace audioengine
{
namespace
{
EditItemID readOrAssignID (juce::ValueTree& state)
{
    auto id = EditItemID::fromID (state);

    if (id.isInvalid())
    {
        id = EditItemID::allocate();
        id.writeID (state, nullptr);
    }

    return id;
}
} // namespace

// Keeps the base's copies in step with the tree, whatever a subclass does
// with its own listener callbacks.
struct Plugin::StateWatcher : private juce::ValueTree::Listener
{
    explicit StateWatcher (Plugin& p) : plugin (p), state (p.state) { state.addListener (this); }
    ~StateWatcher() override { state.removeListener (this); }

    void valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property) override
    {
        // Changes in child trees arrive here too, so the tree is compared first; a missing
        // property counts as enabled.
        if (v == state && property == IDs::enabled)
            plugin.enabled = (bool) state.getProperty (IDs::enabled, true);
    }

    Plugin& plugin;
    juce::ValueTree state;
};

// itemID is read from the state member, so state must stay declared before it. A new ID is written
// before the listeners below are added, so they do not hear of it.
Plugin::Plugin (PluginCreationInfo info)
    : edit (info.edit), engine (info.edit.engine), state (info.state), itemID (readOrAssignID (state))
{
    enabled = (bool) state.getProperty (IDs::enabled, true);
    watcher = std::make_unique<StateWatcher> (*this);
    state.addListener (this);
}

Plugin::~Plugin()
{
    jassert (! isInitialised()); // the engine deinitialises before the last reference goes
    state.removeListener (this);
    watcher.reset();

    // Parameters are reference counted and can outlive the plug-in, so each one is cut loose here.
    for (auto* p : parameters)
        p->detachFromPlugin();
}

juce::ValueTree Plugin::create (const juce::String& type)
{
    juce::ValueTree v (IDs::PLUGIN);
    v.setProperty (IDs::type, type, nullptr);
    return v;
}

void Plugin::getChannelNames (juce::StringArray* ins, juce::StringArray* outs)
{
    if (ins != nullptr)
        ins->addArray ({ "Left", "Right" });

    if (outs != nullptr)
        outs->addArray ({ "Left", "Right" });
}

void Plugin::restorePluginStateFromValueTree (const juce::ValueTree& v)
{
    // Each declared parameter takes its saved value through its property, so
    // the state's listeners (and the parameter) see every change.
    for (auto* p : parameters)
    {
        // A property missing from v leaves the present value as it is; it is not reset to the
        // default.
        auto property = p->getAttachedPropertyID();

        if (property.isValid() && v.hasProperty (property) && state.getProperty (property) != v.getProperty (property))
            state.setProperty (property, v.getProperty (property), nullptr);
    }
}

void Plugin::setEnabled (bool shouldBeEnabled)
{
    // Enabled is stored as a missing property, disabled as false. A tree with an explicit true
    // does not return here, even when asked to enable, and loses the redundant property below.
    if (shouldBeEnabled == isEnabled() && state.hasProperty (IDs::enabled) == ! shouldBeEnabled)
        return;

    enabled = shouldBeEnabled;

    if (shouldBeEnabled)
        state.removeProperty (IDs::enabled, nullptr);
    else
        state.setProperty (IDs::enabled, false, nullptr);
}

void Plugin::baseClassInitialise (const PluginInitialisationInfo& info)
{
    if (isInitialised() && info.sampleRate == sampleRate && info.blockSizeSamples == blockSize)
        return;

    if (isInitialised())
        baseClassDeinitialise();

    // Stored before initialise, so a subclass can already ask for them; initialised is set only
    // once that call has returned.
    sampleRate = info.sampleRate;
    blockSize = info.blockSizeSamples;
    initialise (info);
    initialised = true;
}

void Plugin::prepareForGraph (const PluginInitialisationInfo& info, bool forRendering)
{
    // A format change prepares it afresh anyway; a first preparation is fresh.
    const bool sameFormat = isInitialised() && info.sampleRate == sampleRate && info.blockSizeSamples == blockSize;
    const bool modeChanges = forRendering != isProcessingOffline();
    offline = forRendering;

    // Going from live play at 48000 Hz and 512 samples to a render of the same format, this resets
    // and the call below does nothing. For a render at 44100 Hz this is skipped, and
    // baseClassInitialise deinitialises and prepares anew. Live play after live play in one format
    // does neither.
    if (sameFormat && (forRendering || modeChanges))
        reset();

    baseClassInitialise (info);
}

void Plugin::reset()
{
    if (! isInitialised())
        return;

    // Calls the virtuals directly, since baseClassInitialise would return early for an unchanged
    // format. The first field of the info is left at its default.
    deinitialise();
    initialise ({ {}, sampleRate, blockSize });
}

void Plugin::baseClassDeinitialise()
{
    if (isInitialised())
    {
        deinitialise();
        initialised = false;
    }
}

AutomatableParameter* Plugin::addParam (const juce::String& paramID, const juce::String& name, juce::NormalisableRange<float> range)
{
    auto* p = new AutomatableParameter (paramID, name, *this, range);
    parameters.add (p);
    return p;
}

AutomatableParameter* Plugin::addParam (AutomatableParameter::Ptr p)
{
    jassert (p != nullptr && p->getPlugin() == this);
    parameters.add (p);
    return p.get();
}

AutomatableParameter::Ptr Plugin::getAutomatableParameterByID (const juce::String& paramID) const
{
    // addParam does not refuse a repeated ID; the first one declared wins here.
    for (auto* p : parameters)
        if (p->paramID == paramID)
            return p;

    return {};
}

EditItemID Plugin::getSidechainSourceID() const
{
    return EditItemID::fromProperty (state, IDs::sidechainSourceID);
}

void Plugin::setSidechainSourceID (EditItemID id)
{
    if (id.isValid())
        state.setProperty (IDs::sidechainSourceID, id.toString(), nullptr);
    else
        state.removeProperty (IDs::sidechainSourceID, nullptr);
}

juce::Array<Plugin::SidechainWire> Plugin::getSidechainWires() const
{
    juce::Array<SidechainWire> wires;

    for (auto w : state.getChildWithName (IDs::SIDECHAINCONNECTIONS))
        if (w.hasType (IDs::SIDECHAINCONNECTION))
            wires.add ({ (int) w.getProperty (IDs::srcChan), (int) w.getProperty (IDs::dstChan) });

    return wires;
}

void Plugin::makeConnection (int sourceChannel, int destChannel, juce::UndoManager* um)
{
    if (sourceChannel < 0 || destChannel < 0)
        return;

    // A pair already wired is not added again, and the container node is made only when there is a
    // wire to put in it.
    for (auto& w : getSidechainWires())
        if (w.sourceChannel == sourceChannel && w.destChannel == destChannel)
            return;

    auto wires = state.getOrCreateChildWithName (IDs::SIDECHAINCONNECTIONS, um);
    wires.appendChild (juce::ValueTree (IDs::SIDECHAINCONNECTION, { { IDs::srcChan, sourceChannel }, { IDs::dstChan, destChannel } }), um);
}

void Plugin::breakConnection (int sourceChannel, int destChannel, juce::UndoManager* um)
{
    auto wires = state.getChildWithName (IDs::SIDECHAINCONNECTIONS);

    // Backwards, so a removal does not shift the children still to come. The loop goes on after a
    // match, so repeated wires in a loaded state go as well. Without a container the count is zero
    // and nothing happens.
    for (int i = wires.getNumChildren(); --i >= 0;)
    {
        auto w = wires.getChild (i);

        if ((int) w.getProperty (IDs::srcChan) == sourceChannel && (int) w.getProperty (IDs::dstChan) == destChannel)
            wires.removeChild (i, um);
    }
}

Track* Plugin::getOwnerTrack() const
{
    auto parent = state.getParent();

    if (parent.hasType (IDs::TRACK) || parent.hasType (IDs::MASTERTRACK))
        return edit.findTrackForState (parent);

    return nullptr;
}

void Plugin::removeFromParent()
{
    // The list lets go of this object during the removal; keep it alive.
    Ptr keep (this);
    auto v = state;
    auto parent = v.getParent();

    if (parent.isValid())
        parent.removeChild (v, nullptr);
}

void Plugin::changed()
{
    listeners.call ([this] (Listener& l) { l.pluginChanged (*this); });
}

void Plugin::notifyListenersOfDeletion()
{
    if (! deletionNotified)
    {
        // Set before the calls, so a listener that leads back here does not cause a second round.
        deletionNotified = true;
        listeners.call ([this] (Listener& l) { l.pluginAboutToBeDeleted (*this); });
    }
}
} // namespace audioengine
