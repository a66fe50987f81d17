/*
 * Answers the engine's queries about scan workers, MIDI playback, rendering and crossfades, and
 * stores its warnings. Both MIDI methods go through one sequence cache. The worker path and the
 * render filter handle their own cases first and leave the rest to the base class, while a
 * crossfade is worked out from a clip property and the clip's left neighbour.
 */
#include "engine/TarnvelleBehaviours.h"
#include "engine/ClipJunctions.h"
#include "engine/EditProperties.h"
#include "engine/ScanWorkerOverride.h"

#include "audioengine/model/WaveAudioClip.h"
#include "audioengine/plugins/Plugin.h"

#include <cmath>

juce::String& tarnvelle::scanWorkerOverrideForTests()
{
    // Created on the first call and returned by reference, so a caller sets the override by
    // assigning to the result.
    static juce::String path;
    return path;
}

juce::String TarnvelleEngineBehaviour::getPluginScanWorkerExecutable()
{
    if (const auto& path = tarnvelle::scanWorkerOverrideForTests(); path.isNotEmpty())
        return path;
    return audioengine::EngineBehaviour::getPluginScanWorkerExecutable();
}

juce::MidiMessageSequence TarnvelleEngineBehaviour::createPlaybackMidiSequence(const audioengine::MidiList& list,
                                                                               audioengine::MidiClip& clip,
                                                                               audioengine::MidiList::TimeBase timeBase,
                                                                               bool generateMPE)
{
    return sequenceCache.getSequence(list, clip, timeBase, generateMPE);
}

std::shared_ptr<const juce::MidiMessageSequence> TarnvelleEngineBehaviour::sharedPlaybackMidiSequence(
    const audioengine::MidiList& list, audioengine::MidiClip& clip, audioengine::MidiList::TimeBase timeBase, bool generateMPE)
{
    return sequenceCache.getSharedSequence(list, clip, timeBase, generateMPE);
}

// A render without track effects still plays what makes the track's sound:
// its instrument, a stereo track's pan and the measurement taps.
bool TarnvelleEngineBehaviour::isTrackEffectForRendering(const audioengine::Plugin& plugin)
{
    auto& p = const_cast<audioengine::Plugin&>(plugin);
    const auto type = p.getPluginType();
    // False keeps the plug-in in a render made without track effects.
    if (type == "channelpan" || type == "tvLoudnessTap" || p.isSynth())
        return false;
    return audioengine::EngineBehaviour::isTrackEffectForRendering(plugin);
}

// A region's crossfade-in joins it to the audio region that ends where it
// starts (the region edits keep the two halves paired).
audioengine::ClipCrossfade TarnvelleEngineBehaviour::getCrossfadeInto(const audioengine::WaveAudioClip& clip)
{
    const auto ms = (double) clip.state.getProperty(tarnvelle::props::tarnvelleCrossfadeInMs, 0.0);
    // Written as a negated comparison so that NaN is refused along with zero and negative lengths;
    // the second test refuses infinity.
    if (! (ms > 0.0) || ! std::isfinite(ms))
        return {};
    auto* left = dynamic_cast<audioengine::WaveAudioClip*>(tarnvelle::junctions::findClipEndingAtStartOf(clip));
    // Null when no clip ends here, and also when the one that does is not a wave audio clip.
    if (left == nullptr)
        return {};
    // The property is in milliseconds and the result in seconds: 250 becomes 0.25.
    return { left, ms / 1000.0 };
}

void TarnvelleUIBehaviour::showWarningMessage(const juce::String& text)
{
    const juce::ScopedLock sl(lock);
    lastWarning = text;
}

juce::String TarnvelleUIBehaviour::getLastWarning() const
{
    const juce::ScopedLock sl(lock);
    return lastWarning;
}

juce::String TarnvelleUIBehaviour::takeLastWarning()
{
    const juce::ScopedLock sl(lock);
    // Read and cleared under one lock, so a warning that arrives between the two steps can't be
    // lost.
    return std::exchange(lastWarning, {});
}
