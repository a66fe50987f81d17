/*
 * Keeps a track's name and colour in its ValueTree, read afresh on each call and written without
 * an undo manager, and passes plug-in work on to the list. Construction only settles the ID;
 * initialise() then attaches the plug-ins and input devices.
 */
#include "audioengine/model/Track.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/devices/TrackOutputInputDevice.h"
#include "audioengine/model/Edit.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include <juce_graphics/juce_graphics.h>

namespace audioengine
{
namespace
{
EditItemID readOrAssignTrackID (juce::ValueTree& v)
{
    auto id = EditItemID::fromID (v);

    if (id.isInvalid())
    {
        id = EditItemID::allocate();
        // Written back so the same ID is found when the tree is read again.
        id.writeID (v, nullptr);
    }

    return id;
}
} // namespace

// itemID is read from the state member, so state must stay declared before it.
Track::Track (Edit& e, const juce::ValueTree& v)
    : edit (e), state (v), itemID (readOrAssignTrackID (state)), pluginList (e)
{
}

Track::~Track()
{
    pluginList.releaseObjects();
}

void Track::initialise()
{
    pluginList.initialise (state);

    // Edits made for rendering have no inputs.
    if (isAudioTrack() && ! edit.isForRendering() && waveInputDevice == nullptr)
    {
        // isAudioTrack() is virtual and would answer false during base construction, hence the
        // work here. The null check keeps existing devices on a repeated call.
        waveInputDevice = std::make_unique<TrackOutputInputDevice> (*this);
        midiInputDevice = std::make_unique<TrackMidiOutputInputDevice> (*this);
    }
}

void Track::releaseObjects()
{
    pluginList.releaseObjects();
}

juce::String Track::getName() const
{
    return state.getProperty (IDs::name).toString();
}

void Track::setName (const juce::String& newName)
{
    auto name = newName.substring (0, maxNameLength);

    // A missing name also reads as empty, so the second test lets an empty name be stored.
    if (name != getName() || ! state.hasProperty (IDs::name))
        state.setProperty (IDs::name, name, nullptr);
}

juce::Colour Track::getColour() const
{
    auto text = state.getProperty (IDs::colour).toString();
    // The text is ARGB in hex: "ff00ff00" is opaque green.
    return text.isEmpty() ? juce::Colour() : juce::Colour ((juce::uint32) text.getHexValue64());
}

void Track::setColour (juce::Colour c)
{
    if (c.getAlpha() == 0)
        state.removeProperty (IDs::colour, nullptr);
    else
        state.setProperty (IDs::colour, c.toString(), nullptr);
}

VolumeAndPanPlugin* Track::getVolumePlugin() const
{
    return findFirstPluginOfType<VolumeAndPanPlugin>();
}

void Track::flushPluginStates()
{
    for (auto* p : pluginList.getPlugins())
        p->flushPluginStateToValueTree();
}
} // namespace audioengine
