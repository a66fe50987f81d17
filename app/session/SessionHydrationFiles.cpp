// The file work behind the session: hydration files read on the local-IO
// lane, the project path job that prepares the project folder and converts
// plug-in states of older documents, and the wait before a replacement.
#include "app/session/SessionCommands.h"

#include "app/session/SessionHydrationServices.h"
#include "app/webview/ResourceProvider.h"
#include "app/window/MainWindow.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "platform/AppFolders.h"
#include "platform/CanonicalPath.h"
#include "platform/JsonReader.h"
#include "platform/OwnFileText.h"
#include "platform/RegularFileInputStream.h"
#include "platform/SerialLane.h"
#include "plugins/inserts/InsertManager.h"
#include "render/BounceManager.h"
#include "requests/RequestParameters.h"
#include "services/FileServiceHelpers.h"
#include "services/FileSystemManager.h"

#include <climits>

namespace tarnvelle
{
namespace
{
// Gives the empty juce::File for a value that is not text and for a relative path; callers read
// that as "no path given". The test comes first because juce::File's constructor expects an
// absolute path.
juce::File absoluteFileOf(const juce::var& value)
{
    const auto path = requests::textOf(value).value_or(juce::String());
    return juce::File::isAbsolutePath(path) ? juce::File(path) : juce::File();
}

// Project folders become read and write roots only for a real session file.
bool namesSessionFile(const juce::File& file)
{
    // Both tests ignore case, so "Song.TVS" and "Session.JSON" pass. The empty file fails, which
    // lets callers pass an absent legacy source without testing it first.
    return file != juce::File() && (file.hasFileExtension(".tvs") || file.getFileName().equalsIgnoreCase("session.json"));
}

// Lengths are counted in UTF-8 bytes, as the system's limits are: 200 characters of two bytes each
// make 400 bytes, too long for a name where NAME_MAX is 255.
bool fitsTheFileSystem(const juce::String& path)
{
    // PATH_MAX counts the terminating zero and NAME_MAX does not, hence ">=" here and ">" for the
    // single names below.
    if (path.getNumBytesAsUTF8() >= PATH_MAX)
        return false;
    for (const auto& name : juce::StringArray::fromTokens(path, "/", {}))
        if (name.getNumBytesAsUTF8() > NAME_MAX)
            return false;
    return true;
}

// Why a project path cannot be taken, or an empty text. The job would
// otherwise make "audio-files" beside whatever it names: beside a folder,
// a text file, or part of a path that can never be created.
juce::String projectPathRefusal(const juce::String& text)
{
    if (text.isEmpty())
        return {}; // answered by the job, as the empty path always was
    // Has to come before the checks below, which build a juce::File from the text and so need an
    // absolute path.
    if (! juce::File::isAbsolutePath(text))
        return "The session project path must be absolute: " + text;
    if (! fitsTheFileSystem(juce::File(text).getFullPathName()))
        return "The session project path is too long.";
    // Looks at the text as it was given, because juce::File may already have resolved such
    // components in its own path.
    if (canonicalpath::hasDotComponent(text))
        return "The session project path must not have \".\" or \"..\" components: " + text;
    const juce::File file(text);
    // Asked before the name is judged: an existing folder called "Song.tvs" would pass the name
    // test below.
    if (file.isDirectory())
        return "The session project path names a folder, not a session file: " + text;
    if (! namesSessionFile(file))
        return "The session project path must name a \".tvs\" file or a \"session.json\" file: " + text;
    return {};
}

// Only a regular file is read: a named pipe would hold the local-IO lane.
juce::String legacySourceRefusal(const juce::File& legacySource)
{
    // The legacy source is optional. A relative path also ends here, since absoluteFileOf has
    // turned it into the empty file.
    if (legacySource == juce::File())
        return {};
    // A missing file is accepted too: prepareProject then finds no stream to open and goes on
    // without converting anything.
    const auto kind = RegularFileInputStream::kindOf(legacySource);
    if (kind == RegularFileInputStream::Kind::regular || kind == RegularFileInputStream::Kind::missing)
        return {};
    return RegularFileInputStream::notRegularMessage(legacySource.getFullPathName(), kind);
}

// Runs on the local-IO lane and touches no session state; all it finds goes back in the returned
// value. A non-empty error means the preparation failed, and the caller then drops the rest of the
// result.
InsertManager::PreparedExternalPluginProject prepareProject(const juce::File& projectFile, const juce::File& legacySource)
{
    InsertManager::PreparedExternalPluginProject prepared;
    if (projectFile == juce::File())
    {
        prepared.error = "The session project path is empty.";
        return prepared;
    }
    const auto audioFolder = projectFile.getParentDirectory().getChildFile("audio-files");
    // Collects the folders this call creates, so that the cleanup after a failure is given those
    // and not folders that were there before.
    juce::Array<juce::File> createdFolders;
    if (fileservice::createFolder(audioFolder, &createdFolders).isNotEmpty())
    {
        prepared.error = "Failed to create the session audio-files directory: " + audioFolder.getFullPathName();
        return prepared;
    }

    prepared.projectFilePath = projectFile.getFullPathName();
    auto references = std::make_unique<juce::DynamicObject>();
    RegularFileInputStream legacyStream(legacySource);
    // A source that does not open, or a document without an "inserts" array, is no error: the
    // project is prepared with an empty set of references.
    if (legacySource != juce::File() && legacyStream.openedOk())
    {
        const auto document = JsonReader::parse(legacyStream.readEntireStreamAsString());
        if (const auto* inserts = document.getProperty("inserts", {}).getArray())
        {
            for (const auto& entry : *inserts)
            {
                const auto id = entry.getProperty("id", juce::String()).toString();
                const auto encoded = entry.getProperty("externalState", juce::String()).toString();
                // An insert without an id or without a stored state has nothing to convert and is
                // passed over; the checks below instead end the conversion at the first bad state.
                if (id.isEmpty() || encoded.isEmpty())
                    continue;

                juce::MemoryOutputStream decoded;
                // A state has to decode as Base64 and then load as a ValueTree before its sidecar
                // is written, so bytes that fail either test do not reach the project.
                if (! juce::Base64::convertFromBase64(decoded, encoded))
                {
                    prepared.error = "Invalid legacy external plugin state for " + id;
                    break;
                }
                const auto bytes = decoded.getMemoryBlock();
                if (! juce::ValueTree::readFromData(bytes.getData(), bytes.getSize()).isValid())
                {
                    prepared.error = "Unreadable legacy external plugin state for " + id;
                    break;
                }
                juce::String error;
                if (! InsertManager::writeExternalPluginStateSidecar(bytes, projectFile, error))
                {
                    prepared.error = error;
                    break;
                }
                // The raw bytes are kept for the insert manager and a reference to them for the
                // reply, both under the insert's id. If two entries share an id, the later one
                // replaces the earlier in both.
                prepared.legacyStates[id] = bytes;
                references->setProperty(id, plugin_state::makeReference(bytes));
            }
        }
    }
    // A failed conversion leaves no empty folders of its own behind.
    if (prepared.error.isNotEmpty())
        fileservice::removeCreatedFolders(createdFolders);
    // The var takes over the released object and counts its references. It is set after a failure
    // as well, so legacyStateRefs holds an object whenever the folder step succeeded.
    prepared.legacyStateRefs = juce::var(references.release());
    return prepared;
}
} // namespace

juce::File SessionCommands::hydrationFolder()
{
    return appfolders::configurationFolder().getChildFile("Hydration");
}

bool SessionCommands::isAllowedHydrationResourceFile(const juce::File& file, const juce::File& folder)
{
    // The file must lie directly in the folder: the parent is compared as a whole, so a file in a
    // subfolder is refused.
    if (file == juce::File() || folder == juce::File() || file.getParentDirectory() != folder)
        return false;
    const auto name = file.getFileName();
    // "hydrate-" has 8 characters and ".json" 5, so a length of 49 leaves exactly 36 between them;
    // what those are is not checked. The prefix is case-sensitive, the extension is not.
    return name.length() == 49 && name.startsWith("hydrate-") && name.endsWithIgnoreCase(".json");
}

// Returns either an error or a document that is a JSON object. It uses no session members, which
// is what lets the lane job call it without going through the session handle.
SessionCommands::HydrationFileResult SessionCommands::readHydrationFile(const juce::File& file)
{
    using Outcome = OwnFileText::Outcome;
    HydrationFileResult result;
    const auto refuse = [&result](const juce::String& message) {
        result.error = makeEngineError(bridge::errorcode::validation, message);
    };
    // A link in the folder could lead to any document: it is refused, never followed.
    const auto own = OwnFileText::read(file, maximumHydrationFileBytes);
    // A missing or unreadable file is reported as an io error, the other refusals as validation
    // errors. After a successful read the error stays void, which the test below relies on.
    switch (own.outcome)
    {
        case Outcome::read: break;
        case Outcome::missing: result.error = makeEngineError(bridge::errorcode::io, "Hydration resource not found."); break;
        case Outcome::badSize: refuse("Hydration resource size is invalid."); break;
        case Outcome::link: refuse("Hydration resource is a link, not a regular file."); break;
        case Outcome::notRegular: refuse("Hydration resource is not a regular file."); break;
        case Outcome::notOwned: refuse("Hydration resource belongs to another user."); break;
        case Outcome::unreadable: result.error = makeEngineError(bridge::errorcode::io, "Hydration resource cannot be read."); break;
    }
    // Called ahead of the early return, so refused files come through here too, with their
    // outcome. The text is already in memory, and the parsing below no longer needs the file.
    OwnFileText::remove(file, own.outcome);
    if (! result.error.isVoid())
        return result;

    const auto read = JsonReader::read(own.text);
    if (read.failed())
        refuse("Hydration resource is not valid JSON: " + read.error);
    else if (read.value.getDynamicObject() != nullptr)
        result.document = read.value;
    else
        refuse("Hydration resource is not a JSON object.");
    return result;
}

void SessionCommands::queueOnLocalIo(std::function<void()> job)
{
    auto& window = mainWindow;
    auto wrapped = std::move(job);
    // Copied while the request is still the current one, since the job itself runs later. A call
    // without a request id is queued unwrapped.
    const auto requestId = window.currentBridgeRequestId;
    if (requestId.isNotEmpty())
        window.accessInFlightRegistry([&](bridge::InFlightRegistry& registry) {
            // Replaces the job through a reference to the local variable, so the registry callback
            // must have run by the time accessInFlightRegistry returns; addJob below moves the
            // result away.
            wrapped = registry.laneJob(requestId, "localIo", std::move(wrapped));
        });
    window.localIoPool->addJob(std::move(wrapped));
}

void SessionCommands::hydrateFromResourceFile(const juce::var& params, Completion completion)
{
    const auto file = absoluteFileOf(params.getProperty("resourceFile", juce::String()));
    if (! isAllowedHydrationResourceFile(file, hydrationFolder()))
    {
        completion(makeEngineError(bridge::errorcode::validation, "Invalid hydration resource path."));
        return;
    }

    // The lane job uses the plain window pointer only to ask about teardown; the session handle is
    // merely carried along and first tested on the message thread.
    auto* window = &mainWindow;
    const auto safe = handle();
    // The lanes are torn down before the window's members, so the flag outlives a running job.
    queueOnLocalIo([window, safe, file, completion] {
        if (window->hasTeardownStarted())
            return;
        auto result = readHydrationFile(file);
        juce::MessageManager::callAsync([safe, result = std::move(result), completion] {
            // Tested again because teardown can begin between the end of the lane job and this
            // callback. In that case the completion is not called.
            if (safe == nullptr || safe->mainWindow.hasTeardownStarted())
                return;
            if (! result.error.isVoid())
                completion(result.error);
            else
                safe->beginSessionHydrate(result.document, completion);
        });
    });
}

// Works in three steps: the paths are checked here, the files are prepared on the local-IO lane,
// and the session takes the result over on the message thread. An empty path passes the checks and
// is answered by prepareProject.
void SessionCommands::setProjectPath(const juce::var& params, Completion completion)
{
    // Refused before anything is created or registered; an object is named
    // as one instead of being quoted as "Object 0x...".
    requests::RequestParameters p(params);
    const auto path = p.text("path");
    const auto legacySourcePath = p.text("legacySourcePath");
    if (p.refused())
    {
        completion(p.refusal());
        return;
    }
    const auto projectFile = absoluteFileOf(path);
    const auto legacySource = absoluteFileOf(legacySourcePath);

    auto refusal = projectPathRefusal(path);
    if (refusal.isEmpty())
        refusal = legacySourceRefusal(legacySource);
    if (refusal.isNotEmpty())
    {
        completion(makeEngineError(bridge::errorcode::validation, refusal));
        return;
    }

    auto* window = &mainWindow;
    const auto safe = handle();
    queueOnLocalIo([window, safe, projectFile, legacySource, completion] {
        if (window->hasTeardownStarted())
            return;
        auto prepared = prepareProject(projectFile, legacySource);
        juce::MessageManager::callAsync([safe, projectFile, legacySource, prepared = std::move(prepared), completion]() mutable {
            if (safe == nullptr || safe->mainWindow.hasTeardownStarted())
                return;
            // Returns before anything is registered, so after a failed preparation the session
            // keeps the project path and the approved folders it had.
            if (prepared.error.isNotEmpty())
            {
                completion(makeEngineError(bridge::errorcode::io, prepared.error));
                return;
            }

            auto& w = safe->mainWindow;
            // The legacy source is judged by its own name: "/music/old/session.json" opens its
            // folder, while "/music/old/backup.json" may be converted from but adds no folder.
            for (const auto& file : { projectFile, legacySource })
                if (namesSessionFile(file))
                {
                    w.resourceProvider.addApprovedFolder(file.getParentDirectory());
                    w.fileSystemManager.registerAllowedWriteRoot(file.getParentDirectory().getFullPathName());
                }

            // Taken before prepared is moved into the insert manager, because the reply still
            // needs it.
            const auto references = prepared.legacyStateRefs;
            w.insertManager.takeOverPreparedProject(std::move(prepared));
            w.engineManager.setSessionProjectFile(projectFile);
            // The engine's project file and this path change together; prepareReplacement clears
            // the two together as well.
            safe->sessionProjectPath = projectFile.getFullPathName();

            auto reply = std::make_unique<juce::DynamicObject>();
            reply->setProperty("legacyStateRefs", references);
            completion(juce::var(reply.release()));
        });
    });
}

void SessionCommands::prepareReplacement(Completion completion)
{
    auto& bounces = mainWindow.bounceManager;
    // The hold comes before the cancel and the wait. If the wait fails it is lifted below; on
    // success it is still in place when "ready" is answered.
    hydration::services::holdForSessionReplacement(bounces);
    bounces.cancelActiveRenderAsync();

    const auto safe = handle();
    bounces.whenRenderWorkerGone([safe, completion](bool gone) {
        if (gone)
        {
            // Only the session's own state depends on the handle. The completion is called even
            // when the session has gone, unlike in the lane jobs above.
            if (safe != nullptr)
            {
                // Reset only once the render worker has gone, so a wait that fails leaves the open
                // session with its generation and project file.
                safe->mainWindow.hydratedEditGeneration = -1;
                // The session being replaced takes its file along: the next
                // one names its own, or is unsaved and records where unsaved
                // sessions do, not into another session's folder.
                safe->sessionProjectPath = {};
                safe->mainWindow.engineManager.setSessionProjectFile({});
            }
            auto reply = std::make_unique<juce::DynamicObject>();
            reply->setProperty("ready", true);
            completion(juce::var(reply.release()));
            return;
        }
        // The replacement will not take place, so the hold set at the start is released before the
        // caller is told to try again.
        if (safe != nullptr)
            safe->mainWindow.bounceManager.liftSessionReplacementHold();
        completion(makeEngineError(bridge::errorcode::engineBusy,
                                   "A bounce you cancelled is still stopping. Wait a moment, then open the session again."));
    });
}
} // namespace tarnvelle
