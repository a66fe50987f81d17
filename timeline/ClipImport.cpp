// The clip pool's import ("clips.import"). Checking a file's content means
// decoding all of it (an MP3 of a few minutes takes a good part of a
// second), so it runs on a worker between two steps on the message thread:
// the quick refusals before, the pool entry after. A file replaced or
// written while it was read is not trusted: its identity is taken before the
// read and compared again when the entry is made.
#include "timeline/RegionManager.h"

#include "audioengine/engine/AudioFile.h"
#include "audioengine/engine/AudioFileOpener.h"
#include "audioengine/engine/Engine.h"
#include "engine/EngineManager.h"
#include "platform/AppFolders.h"
#include "platform/FileWrite.h"
#include "platform/RepairedFileNames.h"
#include "platform/RegularFileInputStream.h"
#include "services/MultipartAudio.h"
#include "timeline/RegionInternals.h"

using namespace tarnvelle::regions;

namespace
{
juce::var importFailure(const juce::String& error)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("success", false);
    object->setProperty("error", error);
    return juce::var(object);
}

juce::var heldByAnotherFileFailure(const juce::String& clipId)
{
    return importFailure("Clip id \"" + clipId + "\" is used by regions of another file; import this file under a new id");
}

bool isInsideOwnFolders(const juce::File& file)
{
    for (const auto& root : { tarnvelle::appfolders::configurationFolder(), tarnvelle::appfolders::documentsFolder() })
        if (file.isAChildOf(root))
            return true;
    return false;
}

// A saved multipart reply holds the audio next to other parts; only a part
// that decodes is used, and a user's own file outside the application's
// folders is never rewritten (the audio goes to a copy instead).
juce::File unwrapMultipartAudio(const juce::File& file, juce::AudioFormatManager& formats)
{
    juce::MemoryBlock data;
    const auto envelope = tarnvelle::multipartaudio::loadEnvelope(file, data);
    if (! envelope.found || envelope.offset < 0 || envelope.length <= 0
        || envelope.offset + envelope.length > (juce::int64) data.getSize())
        return file;

    const auto extracted = file.getSiblingFile(".tv-unwrap-" + juce::Uuid().toString() + file.getFileExtension());
    {
        tarnvelle::CheckedFileOutputStream out(extracted, tarnvelle::CheckedFileOutputStream::Open::createNew);
        if (! out.openedOk() || ! out.write(static_cast<const char*>(data.getData()) + envelope.offset, (size_t) envelope.length)
            || out.finish().isNotEmpty())
        {
            extracted.deleteFile();
            return file;
        }
    }

    if (! audioengine::AudioFileOpener::open(formats, extracted))
    {
        extracted.deleteFile();
        return file;
    }

    auto target = file;
    if (! isInsideOwnFolders(file))
    {
        auto folder = tarnvelle::appfolders::configurationFolder().getChildFile("audio-files");
        folder.createDirectory();
        target = folder.getChildFile(file.getFileName()).getNonexistentSibling();
    }

    const auto formerSize = file.getSize();
    if (! extracted.moveFileTo(target))
    {
        extracted.deleteFile();
        return file;
    }
    juce::Logger::writeToLog("[MultipartAudio] unwrapped " + file.getFullPathName()
                             + (target == file ? juce::String() : " into " + target.getFullPathName()) + ": kept the audio part, "
                             + juce::String(envelope.length) + " of " + juce::String(formerSize) + " bytes");
    return target;
}
} // namespace

juce::String RegionManager::clipChangedWhileReadMessage(const juce::String& filePath)
{
    return "Clip file kept changing while it was read: " + filePath;
}

juce::String RegionManager::refusedFileReasonOf(const juce::String& clipId) const
{
    const auto found = refusedFileReasons.find(clipId);
    return found != refusedFileReasons.end() ? found->second : juce::String();
}

juce::var RegionManager::prepareClipImport(const juce::String& clipId, const juce::String& filePath,
                                           ClipImportRequest& request)
{
    using Kind = tarnvelle::RegularFileInputStream::Kind;

    if (filePath.isEmpty())
        return importFailure("Clip file path is empty");
    if (! juce::File::isAbsolutePath(filePath))
        return importFailure("Clip file path must be absolute: " + filePath);
    // An empty id could never be named by a region.
    if (clipId.trim().isEmpty())
        return importFailure(invalidClipIdMessage);

    // Looked at without opening: a named pipe called ".wav" would hold the
    // message thread until some writer came. A name that is not UTF-8 comes
    // back from the page as it was shown, and names its file again.
    const auto file = tarnvelle::fileForRepairedPath(juce::File(filePath));
    const auto kind = tarnvelle::RegularFileInputStream::kindOf(file);
    if (kind == Kind::missing || kind == Kind::folder)
        return importFailure("Clip file does not exist: " + filePath);
    if (kind != Kind::regular)
    {
        // Looked at again without opening, for AudioFileOpener's words.
        refusedFileReasons[clipId] = audioengine::AudioFileOpener::RegularFile(file).getReason();
        return importFailure(tarnvelle::RegularFileInputStream::notRegularMessage(filePath, kind));
    }

    // A region that plays another file under this id would pull the id back
    // to that file the next time it is listed, so the import would report a
    // replacement that does not last.
    if (isClipIdHeldByAnotherFile(clipId, file))
        return heldByAnotherFileFailure(clipId);

    request.clipId = clipId;
    request.filePath = filePath;
    request.file = file;
    request.editGeneration = engineManager.editGeneration;
    request.formats = &engineManager.getFormatManager();
    request.factsCache = &engineManager.getEngine().getAudioFileInfoCache();
    return {};
}

RegionManager::ClipImportCheck RegionManager::checkClipImport(const ClipImportRequest& request, const CancelPredicate& cancel)
{
    ClipImportCheck check;
    check.file = unwrapMultipartAudio(request.file, *request.formats);

    // The file facts every reader of a clip goes by: a regular file, the
    // frames it holds (not what its header claims), a rate that can be
    // played, and samples that are audio (not noise from bytes that are no
    // audio, NaNs, nothing at all). The playback graph refuses the same, and
    // finds these facts kept for it.
    check.facts = request.factsCache->getInfo(check.file, cancel);
    return check;
}

std::optional<juce::var> RegionManager::applyClipImport(const ClipImportRequest& request, const ClipImportCheck& check)
{
    const auto& facts = check.facts;
    if (! facts.identity.has_value() || audioengine::AudioFileIdentity::of(check.file) != facts.identity)
        return std::nullopt;

    // The edit the import was asked for is gone with its pool.
    if (engineManager.editGeneration != request.editGeneration)
        return importFailure("Clip import ended because the session was replaced: " + request.filePath);
    // Regions made meanwhile may hold the id now.
    if (isClipIdHeldByAnotherFile(request.clipId, request.file))
        return heldByAnotherFileFailure(request.clipId);

    if (facts.problem != audioengine::AudioFileOpener::Problem::none)
    {
        if (facts.problem != audioengine::AudioFileOpener::Problem::missing)
            refusedFileReasons[request.clipId] = facts.reason;
        return importFailure(audioengine::AudioFileOpener::refusalText("Clip", facts.problem, facts.reason, request.filePath));
    }

    const auto& clipId = request.clipId;
    const auto& file = check.file;
    ClipFileInfo info { file, facts.lengthInSeconds, facts.sampleRate, facts.numChannels };

    // Peaks drawn from the id's former file no longer describe it.
    if (auto former = clipPool.find(clipId); former != clipPool.end() && former->second != file)
        if (auto peaks = peaksFiles.find(clipId); peaks != peaksFiles.end())
        {
            knownPeaksFiles.erase(peaks->second.getFullPathName());
            peaksFiles.erase(peaks);
        }

    clipPool[clipId] = file;
    clipFileInfo[clipId] = info;
    refusedFileReasons.erase(clipId);
    ++clipPoolGeneration;

    auto* object = new juce::DynamicObject();
    object->setProperty("success", true);
    object->setProperty("id", clipId);
    object->setProperty("url", file.getFullPathName());
    object->setProperty("durationSec", info.durationSec);
    object->setProperty("sampleRate", info.sampleRate);
    object->setProperty("channels", info.channels);
    return juce::var(object);
}

juce::var RegionManager::importClip(const juce::String& clipId, const juce::String& filePath)
{
    for (int attempt = 0; attempt < clipImportAttempts; ++attempt)
    {
        ClipImportRequest request;
        if (auto refusal = prepareClipImport(clipId, filePath, request); ! refusal.isVoid())
            return refusal;
        if (auto reply = applyClipImport(request, checkClipImport(request, {})))
            return *reply;
    }
    return importFailure(clipChangedWhileReadMessage(filePath));
}

bool RegionManager::isClipIdHeldByAnotherFile(const juce::String& clipId, const juce::File& file) const
{
    return forEachClip([&](AudioTrack&, Clip& clip) {
        auto* wave = dynamic_cast<WaveAudioClip*>(&clip);
        if (wave == nullptr || wave->state.getProperty(props::tvAppClipId).toString() != clipId
            || (bool) wave->state.getProperty(props::tarnvelleAudioMissing, false))
            return false;

        const auto source = wave->getOriginalFile();
        if (source == file || ! source.existsAsFile())
            return false;
        // Listing re-stamps such a region to another entry that holds its file.
        for (const auto& [id, pooled] : clipPool)
            if (id != clipId && pooled == source)
                return false;
        return true;
    });
}
