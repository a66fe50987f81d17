/*
 * Supplies the answers the engine gets when the application overrides nothing: where to find the
 * scan worker, what a MIDI clip plays, where takes go and which track plug-ins count as effects.
 */
#include "audioengine/engine/EngineBehaviour.h"
#include "audioengine/model/MidiClip.h"
#include "audioengine/plugins/Plugin.h"

namespace audioengine
{
juce::String EngineBehaviour::getPluginScanWorkerExecutable()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
}

juce::MidiMessageSequence EngineBehaviour::createPlaybackMidiSequence (const MidiList& list, MidiClip& clip,
                                                                       MidiList::TimeBase timeBase, bool generateMPE)
{
    return MidiList::createDefaultPlaybackMidiSequence (list, clip, timeBase, generateMPE);
}

std::shared_ptr<const juce::MidiMessageSequence> EngineBehaviour::sharedPlaybackMidiSequence (const MidiList& list, MidiClip& clip,
                                                                                              MidiList::TimeBase timeBase, bool generateMPE)
{
    // Goes through the virtual builder, so an override of createPlaybackMidiSequence changes the
    // shared form too; each call builds a new sequence.
    return std::make_shared<const juce::MidiMessageSequence> (createPlaybackMidiSequence (list, clip, timeBase, generateMPE));
}

juce::File EngineBehaviour::getDefaultRecordingFolder()
{
    // Never a shared temporary folder: other users could read or replace takes.
    auto folder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                      .getChildFile ("Tarnvelle Pro")
                      .getChildFile ("Recordings");
    folder.createDirectory();
    return folder;
}

bool EngineBehaviour::isTrackEffectForRendering (const Plugin& plugin)
{
    auto type = const_cast<Plugin&> (plugin).getPluginType();
    // Types match by exact text, so a type not listed here, such as a newly added mixing stage,
    // counts as an effect until its name is added.
    return ! (type == "volume" || type == "level" || type == "auxsend" || type == "auxreturn");
}
} // namespace audioengine
