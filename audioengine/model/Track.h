#pragma once

#include "audioengine/core/EditItemID.h"
#include "audioengine/plugins/PluginList.h"

#include <juce_data_structures/juce_data_structures.h>

// Colours are only passed through here; units that make or read them include
// the graphics module themselves.
namespace juce
{
class Colour;
}

#include <memory>

namespace audioengine
{
class Edit;
class InputDevice;
class TrackOutputInputDevice;
class VolumeAndPanPlugin;

// The base of audio tracks and the master: identity, name, colour and the
// plug-in list. The TRACK (or MASTERTRACK) tree is the truth.
class Track : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<Track>;

    Track (Edit&, const juce::ValueTree&);
    ~Track() override;

    Edit& edit;
    juce::ValueTree state;
    const EditItemID itemID;

    static constexpr int maxNameLength = 64;

    juce::String getName() const;
    // Keeps the first 64 characters; an unchanged name is not written.
    void setName (const juce::String&);
    // Alpha 0 means no colour.
    juce::Colour getColour() const;
    void setColour (juce::Colour);

    virtual bool isMasterTrack() const { return false; }
    virtual bool isAudioTrack() const { return false; }
    bool isPartOfSubmix() const { return false; }

    PluginList& getPluginList() { return pluginList; }
    const PluginList& getPluginList() const { return pluginList; }
    juce::Array<Plugin*> getAllPlugins() const { return pluginList.getPlugins(); }
    VolumeAndPanPlugin* getVolumePlugin() const;

    template <typename PluginType>
    PluginType* findFirstPluginOfType() const { return pluginList.findFirstPluginOfType<PluginType>(); }

    // Makes every plug-in of the list write its state into the tree.
    void flushPluginStates();

    // The track's output as an input other tracks monitor and record (audio
    // tracks only; null on the master), and its MIDI counterpart, which is
    // only listed. They live as long as the track object.
    TrackOutputInputDevice* getWaveInputDevice() const { return waveInputDevice.get(); }
    InputDevice* getMidiInputDevice() const { return midiInputDevice.get(); }

    // Starts following the tree's plug-ins; called by the edit once built.
    void initialise();
    // Lets go of every object before the edit goes away.
    virtual void releaseObjects();

protected:
    PluginList pluginList;

private:
    std::unique_ptr<TrackOutputInputDevice> waveInputDevice;
    std::unique_ptr<InputDevice> midiInputDevice;
};
} // namespace audioengine
