// The session's own audio files: which outputs may not be written because
// they are one of them, and what the session does when one changes on disk
// while it is open (deleted, emptied, made unreadable, overwritten).
#include "timeline/RegionManager.h"

#include "audioengine/engine/AudioFileOpener.h"
#include "audioengine/model/Edit.h"
#include "audioengine/playback/TransportControl.h"
#include "engine/EngineManager.h"
#include "timeline/SessionAudioFiles.h"

#include <map>

void RegionManager::watchSessionAudioFiles() const
{
    if (sessionAudio == nullptr)
        return;

    auto* edit = engineManager.getEdit();
    const SessionAudioListing now { edit, engineManager.editGeneration, watcher != nullptr ? watcher->changeCount : 0,
                                    clipPoolGeneration };
    if (now == listedSessionAudio)
        return;
    listedSessionAudio = now;

    std::vector<juce::File> files;
    for (const auto& [id, file] : clipPool)
        files.push_back(file);
    forEachClip([&](AudioTrack&, Clip& clip) {
        if (auto* wave = dynamic_cast<WaveAudioClip*>(&clip))
            files.push_back(wave->getAudioFile());
        return false;
    });
    sessionAudio->setFiles(files);
}

juce::String RegionManager::sessionAudioRefusal(const juce::File& output) const
{
    watchSessionAudioFiles();
    return sessionAudioRefusalOf(sessionAudio.get(), output);
}

juce::String RegionManager::sessionAudioRefusalOf(const tarnvelle::SessionAudioFiles* files, const juce::File& output)
{
    if (files == nullptr)
        return {};
    const auto found = files->sessionFileAt(output);
    if (! found.has_value())
        return {};
    const auto clip = found->getFullPathName();
    const auto path = output.getFullPathName();
    return "\"" + path + "\" " + (clip == path ? juce::String() : "is \"" + clip + "\", which ")
           + "is an audio file of this session; it is never overwritten. Choose another file";
}

void RegionManager::sessionAudioFilesChanged(const std::vector<juce::File>& changed)
{
    auto* edit = engineManager.getEdit();
    if (edit == nullptr || changed.empty())
        return;

    std::map<juce::String, juce::String> verdicts; // path to the reason it cannot be read ("" when it can)
    for (const auto& file : changed)
    {
        auto opened = audioengine::AudioFileOpener::open(engineManager.getFormatManager(), file);
        verdicts[file.getFullPathName()] = opened ? juce::String() : opened.reason;
        juce::Logger::writeToLog("[regions] the audio file \"" + file.getFullPathName() + "\" changed on disk"
                                 + (opened ? juce::String() : "; it " + opened.reason));
    }

    // The facts kept for the pool and the graph's readers belong to the old file.
    for (auto it = clipFileInfo.begin(); it != clipFileInfo.end();)
        it = verdicts.count(it->second.file.getFullPathName()) > 0 ? clipFileInfo.erase(it) : std::next(it);

    // Marked at once from what the files are now; the graph built next
    // (asked for here, so that playback reads the files as they are now)
    // says the same, or better (samples that are no audio).
    audioengine::GraphClips found;
    forEachClip([&](AudioTrack&, Clip& clip) {
        auto* wave = dynamic_cast<WaveAudioClip*>(&clip);
        if (wave == nullptr || wave->isMuted())
            return false;
        const auto file = wave->getAudioFile();
        const auto verdict = verdicts.find(file.getFullPathName());
        if (verdict == verdicts.end())
            return false;
        if (verdict->second.isEmpty())
            found.readable.push_back(wave->itemID);
        else
            found.unreadable.push_back({ wave->itemID, file, verdict->second });
        return false;
    });
    markUnreadableClipsMissing(found);
    edit->getTransport().editHasChanged();
}
