// The file dialogs the page opens through the bridge. The folder, session
// file and save dialogs answer {started} at once and push their outcome; the
// audio and MIDI import dialogs answer their request when they close. Every
// dialog opens in the window's one chooser slot, which answers a dialog it
// replaces as dismissed. Places the user picks become usable: chosen folders
// become write roots, a chosen session file an approved folder entry of the
// resource provider, chosen MIDI files readable under "tarnvelle/selected-midi/".
#include "app/window/MainWindow.h"

#include "app/webview/ResourceProvider.h"
#include "bridge/BridgeWorkerPools.h"
#include "bridge/InFlightRegistry.h"
#include "platform/CanonicalPath.h"
#include "platform/SerialLane.h"
#include "render/TempRender.h"
#include "services/FileServiceHelpers.h"
#include "services/FileSystemManager.h"
#include "timeline/RegionManager.h"

#include <climits>
#include <cstdlib>

namespace
{
using Window = juce::Component::SafePointer<MainWindow>;
namespace fileservice = tarnvelle::fileservice;

juce::var objectWith(std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto object = std::make_unique<juce::DynamicObject>();
    for (const auto& [name, value] : members)
        object->setProperty(name, value);
    return juce::var(object.release());
}

// A text parameter; a value of another type reads as the default, as an
// absent one does: a dialog still opens, only where it starts changes.
juce::String textParameter(const juce::var& params, const char* key, const juce::String& fallback = {})
{
    const auto value = params.getProperty(key, {});
    return value.isString() ? value.toString() : fallback;
}

// `startPath` when it is an absolute path, else the fallback folder.
juce::File startLocation(const juce::var& params, juce::File::SpecialLocationType fallback)
{
    const auto path = textParameter(params, "startPath");
    if (path.startsWithChar('/'))
        return juce::File(path);
    return juce::File::getSpecialLocation(fallback);
}

juce::var chosenFilesReply(const juce::Array<juce::File>& existing)
{
    juce::Array<juce::var> files;
    for (const auto& file : existing)
        files.add(objectWith({ { "path", file.getFullPathName() }, { "name", file.getFileName() } }));
    auto reply = objectWith({ { "files", files } });
    if (files.isEmpty())
        reply.getDynamicObject()->setProperty("cancelled", true);
    return reply;
}

juce::Array<juce::File> existingFiles(const juce::Array<juce::File>& chosen)
{
    juce::Array<juce::File> files;
    for (const auto& file : chosen)
        if (file != juce::File() && file.existsAsFile())
            files.add(file);
    return files;
}

// The file itself after every link, for telling whether two names are one file.
juce::String realPathOf(const juce::File& file)
{
    char buffer[PATH_MAX];
    if (::realpath(file.getFullPathName().toRawUTF8(), buffer) == nullptr)
        return {};
    return juce::String::fromUTF8(buffer);
}

struct SaveOutcome
{
    bool success = false;
    juce::String sha256;
    juce::String error; // why it failed, the file service's words
};

// The save dialog's write: the source file copied, or the page's bytes
// written, into a temporary file beside the target that then replaces it in
// one rename, so a failed save leaves the old target as it was.
SaveOutcome writeSaveTarget(const juce::File& target, const juce::String& base64, const juce::String& sourcePath,
                            const FileSystemManager& files)
{
    SaveOutcome outcome;
    if (sourcePath.isNotEmpty())
    {
        const auto source = fileservice::absoluteFile(sourcePath);
        if (! source || ! source->existsAsFile())
        {
            outcome.error = "The file to save is gone: " + sourcePath;
            return outcome;
        }

        const auto sourceReal = realPathOf(*source);
        const bool sameFile = target.existsAsFile() && sourceReal.isNotEmpty() && sourceReal == realPathOf(target);
        if (! sameFile)
            if (const auto copied = files.copyFile(source->getFullPathName(), target.getFullPathName());
                ! (bool) copied.getProperty("success", false))
            {
                outcome.error = copied["error"].toString();
                return outcome;
            }
    }
    else if (const auto written = files.writeFileBase64(target.getFullPathName(), base64);
             ! (bool) written.getProperty("success", false))
    {
        outcome.error = written["error"].toString();
        return outcome;
    }

    outcome.sha256 = fileservice::sha256HexOfFile(target);
    outcome.success = outcome.sha256.isNotEmpty();
    if (! outcome.success)
        outcome.error = "The saved file cannot be read back: " + target.getFullPathName();
    return outcome;
}

// Ends the save's share of the in-use hold; a render deleted meanwhile can go now.
void releaseSaveHold(std::shared_ptr<tarnvelle::temprender::ScopedInUse>& hold)
{
    hold.reset();
    tarnvelle::temprender::pendingDeletes().retry(tarnvelle::temprender::directory());
}
} // namespace

std::optional<juce::var> MainWindow::dispatchChooserCommand(const juce::String& method, const juce::var& params)
{
    if (! method.startsWith("fs."))
        return std::nullopt;
    const Window window(this);

    if (method == "fs.chooseDirectory")
    {
        tarnvelle::FileChooserRequest request;
        request.title = "Choose a folder";
        request.start = startLocation(params, juce::File::userDocumentsDirectory);
        request.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories;
        chooserSlot.launch(request, [window](const juce::Array<juce::File>& chosen) {
            if (window == nullptr)
                return;
            const auto folder = chosen.isEmpty() ? juce::File() : chosen.getFirst();
            if (folder == juce::File() || ! folder.isDirectory())
            {
                window->pushToJS("directoryChosen", objectWith({ { "cancelled", true } }));
                return;
            }
            window->fileSystemManager.registerAllowedWriteRoot(folder.getFullPathName());
            window->pushToJS("directoryChosen", objectWith({ { "path", folder.getFullPathName() } }));
        });
        return objectWith({ { "started", true } });
    }

    if (method == "fs.chooseProjectFile")
    {
        tarnvelle::FileChooserRequest request;
        request.title = "Select a .tvs session file";
        request.start = startLocation(params, juce::File::userDocumentsDirectory);
        request.patterns = "*.tvs";
        request.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
        chooserSlot.launch(request, [window](const juce::Array<juce::File>& chosen) {
            if (window == nullptr)
                return;
            const auto item = chosen.isEmpty() ? juce::File() : chosen.getFirst();
            if (item == juce::File() || ! item.exists())
            {
                window->pushToJS("projectPathChosen", objectWith({ { "cancelled", true } }));
                return;
            }
            window->resourceProvider.addApprovedFolder(item);
            const auto folder = item.isDirectory() ? item : item.getParentDirectory();
            window->fileSystemManager.registerAllowedWriteRoot(folder.getFullPathName());
            window->pushToJS("projectPathChosen", objectWith({ { "path", item.getFullPathName() } }));
        });
        return objectWith({ { "started", true } });
    }

    if (method == "fs.saveFileDialog")
    {
        const auto saveRequestId = textParameter(params, "saveRequestId");
        const auto base64 = textParameter(params, "base64");
        const auto sourcePath = textParameter(params, "sourcePath");
        const auto defaultDirectory = textParameter(params, "defaultDirectory");

        // Only a name is proposed: a path in it would start the dialog elsewhere.
        auto filename = textParameter(params, "filename", "export.wav").fromLastOccurrenceOf("/", false, false);
        if (filename.isEmpty() || filename == "." || filename == "..")
            filename = "export.wav";

        auto start = juce::File::getSpecialLocation(juce::File::userDesktopDirectory);
        if (defaultDirectory.startsWithChar('/') && ! tarnvelle::canonicalpath::hasDotComponent(defaultDirectory))
        {
            const juce::File folder(defaultDirectory);
            if (! folder.isDirectory())
                folder.createDirectory();
            if (folder.isDirectory())
                start = folder; // a folder that could not be made leaves the desktop
        }

        // A render being saved is not deleted until the save has ended.
        std::shared_ptr<tarnvelle::temprender::ScopedInUse> hold;
        if (sourcePath.isNotEmpty())
            hold = std::make_shared<tarnvelle::temprender::ScopedInUse>(sourcePath);

        tarnvelle::FileChooserRequest request;
        request.title = "Save file";
        request.start = start.getChildFile(filename);
        request.flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                      | juce::FileBrowserComponent::warnAboutOverwriting;
        request.parent = this;

        const auto requestId = currentBridgeRequestId;
        chooserSlot.launch(request, [window, saveRequestId, base64, sourcePath, hold, requestId](
                                        const juce::Array<juce::File>& chosen) mutable {
            // A closed window gets nothing; the hold goes with this function.
            if (window == nullptr)
                return;
            const auto target = chosen.isEmpty() ? juce::File() : chosen.getFirst();
            if (target == juce::File())
            {
                releaseSaveHold(hold);
                window->pushToJS("fileSaved", objectWith({ { "cancelled", true }, { "saveRequestId", saveRequestId } }));
                return;
            }
            // The dialog's overwrite question is not enough for a file the
            // session plays: that one is never replaced.
            if (const auto refusal = window->regionManager.sessionAudioRefusal(target); refusal.isNotEmpty())
            {
                releaseSaveHold(hold);
                window->pushToJS("fileSaved", objectWith({ { "path", target.getFullPathName() },
                                                           { "success", false },
                                                           { "saveRequestId", saveRequestId },
                                                           { "sha256", "" },
                                                           { "error", refusal } }));
                return;
            }
            window->queueSaveWrite(target, base64, sourcePath, saveRequestId, std::move(hold), requestId);
        });
        return objectWith({ { "started", true }, { "saveRequestId", saveRequestId } });
    }

    return std::nullopt;
}

void MainWindow::queueSaveWrite(const juce::File& target, const juce::String& base64, const juce::String& sourcePath,
                                const juce::String& saveRequestId,
                                std::shared_ptr<tarnvelle::temprender::ScopedInUse> hold,
                                const juce::String& bridgeRequestId)
{
    const Window window(this);
    const auto* files = &fileSystemManager;
    std::function<void()> job = [window, files, target, base64, sourcePath, saveRequestId, hold]() mutable {
        if (window == nullptr || window->isShuttingDown())
        {
            releaseSaveHold(hold);
            return;
        }
        const auto outcome = writeSaveTarget(target, base64, sourcePath, *files);
        releaseSaveHold(hold);
        juce::MessageManager::callAsync([window, target, saveRequestId, outcome] {
            if (window == nullptr)
                return;
            auto saved = objectWith({ { "path", target.getFullPathName() },
                                      { "success", outcome.success },
                                      { "saveRequestId", saveRequestId },
                                      { "sha256", outcome.sha256 } });
            if (! outcome.success)
                saved.getDynamicObject()->setProperty("error", outcome.error);
            window->pushToJS("fileSaved", saved);
        });
    };

    const auto laneIndex = tarnvelle::BridgeWorkerPools::laneFor("fs.saveFileDialog.write");
    const auto laneName = tarnvelle::BridgeWorkerPools::laneNameOf("fs.saveFileDialog.write");
    accessInFlightRegistry([&job, &laneName, &bridgeRequestId](tarnvelle::bridge::InFlightRegistry& registry) {
        job = registry.laneJob(bridgeRequestId, laneName, std::move(job));
    });
    bridgeWorkerPools.lane(laneIndex).addJob(std::move(job));
}

bool MainWindow::tryDispatchChooser(const juce::String& method, const juce::var& params,
                                    std::function<void(const juce::var&)>& completion)
{
    const bool audio = method == "fs.chooseAudioFiles";
    if (! audio && method != "fs.chooseMidiFiles")
        return false;

    tarnvelle::FileChooserRequest request;
    request.title = audio ? "Import Audio File" : "Import MIDI File";
    request.start = startLocation(params, juce::File::userMusicDirectory);
    request.patterns = audio ? "*.wav;*.wave;*.aif;*.aiff;*.flac;*.mp3;*.ogg;*.m4a;*.aac;*.wma" : "*.mid;*.midi";
    request.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles
                  | juce::FileBrowserComponent::canSelectMultipleItems;

    chooserSlot.launch(request, [window = Window(this), audio, completion](const juce::Array<juce::File>& chosen) {
        if (window == nullptr || window->isShuttingDown())
            return;
        const auto files = existingFiles(chosen);
        if (! audio)
        {
            juce::StringArray paths;
            for (const auto& file : files)
                paths.add(file.getFullPathName());
            window->resourceProvider.selectedMidiFiles().replace(paths);
        }
        completion(chosenFilesReply(files));
    });
    return true;
}
