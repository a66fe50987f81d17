#include "engine/TarnvelleBehaviours.h"
#include "engine/ScanWorkerOverride.h"

juce::String& tarnvelle::scanWorkerOverrideForTests()
{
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
    return std::exchange(lastWarning, {});
}
