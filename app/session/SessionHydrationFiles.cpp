// The file work behind the session: hydration files read on the local-IO
// lane, the project path job that prepares the project folder and converts
// plug-in states of older documents, and the wait before a replacement.
#include "app/session/SessionCommands.h"

#include "app/session/SessionHydrationServices.h"
#include "app/webview/ResourceProvider.h"
#include "app/window/MainWindow.h"
#include "bridge/BridgeEnvelope.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "platform/AppFolders.h"
#include "platform/SerialLane.h"
#include "plugins/inserts/InsertManager.h"
#include "render/BounceManager.h"
#include "services/FileSystemManager.h"

namespace tarnvelle
{
namespace
{
juce::File absoluteFileOf(const juce::var& value)
{
    const auto path = value.toString();
    return juce::File::isAbsolutePath(path) ? juce::File(path) : juce::File();
}

// Project folders become read and write roots only for a real session file.
bool namesSessionFile(const juce::File& file)
{
    return file != juce::File() && (file.hasFileExtension(".tvs") || file.getFileName() == "session.json");
}

InsertManager::PreparedExternalPluginProject prepareProject(const juce::File& projectFile, const juce::File& legacySource)
{
    InsertManager::PreparedExternalPluginProject prepared;
    if (projectFile == juce::File())
    {
        prepared.error = "The session project path is empty.";
        return prepared;
    }
    const auto audioFolder = projectFile.getParentDirectory().getChildFile("audio-files");
    if (! audioFolder.createDirectory())
    {
        prepared.error = "Failed to create the session audio-files directory: " + audioFolder.getFullPathName();
        return prepared;
    }

    prepared.projectFilePath = projectFile.getFullPathName();
    auto references = std::make_unique<juce::DynamicObject>();
    if (legacySource != juce::File() && legacySource.existsAsFile())
    {
        const auto document = bridge::BridgeEnvelope::parseBoundedJson(legacySource.loadFileAsString());
        if (const auto* inserts = document.getProperty("inserts", {}).getArray())
        {
            for (const auto& entry : *inserts)
            {
                const auto id = entry.getProperty("id", juce::String()).toString();
                const auto encoded = entry.getProperty("externalState", juce::String()).toString();
                if (id.isEmpty() || encoded.isEmpty())
                    continue;

                juce::MemoryOutputStream decoded;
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
                prepared.legacyStates[id] = bytes;
                references->setProperty(id, plugin_state::makeReference(bytes));
            }
        }
    }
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
    if (file == juce::File() || folder == juce::File() || file.getParentDirectory() != folder)
        return false;
    const auto name = file.getFileName();
    return name.length() == 49 && name.startsWith("hydrate-") && name.endsWithIgnoreCase(".json");
}

SessionCommands::HydrationFileResult SessionCommands::readHydrationFile(const juce::File& file)
{
    HydrationFileResult result;
    if (! file.existsAsFile())
    {
        result.error = makeEngineError(bridge::errorcode::io, "Hydration resource not found.");
        return result;
    }
    const auto size = file.getSize();
    if (size < 1 || size > maximumHydrationFileBytes)
    {
        file.deleteFile();
        result.error = makeEngineError(bridge::errorcode::validation, "Hydration resource size is invalid.");
        return result;
    }

    const auto text = file.loadFileAsString();
    file.deleteFile();
    const auto parsed = bridge::BridgeEnvelope::parseBoundedJson(text);
    if (parsed.getDynamicObject() != nullptr)
        result.document = parsed;
    else
        result.error = makeEngineError(bridge::errorcode::validation, "Hydration resource is not a JSON object.");
    return result;
}

void SessionCommands::queueOnLocalIo(std::function<void()> job)
{
    auto& window = mainWindow;
    auto wrapped = std::move(job);
    const auto requestId = window.currentBridgeRequestId;
    if (requestId.isNotEmpty())
        window.accessInFlightRegistry([&](bridge::InFlightRegistry& registry) {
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

    auto* window = &mainWindow;
    const auto safe = handle();
    // The lanes are torn down before the window's members, so the flag outlives a running job.
    queueOnLocalIo([window, safe, file, completion] {
        if (window->hasTeardownStarted())
            return;
        auto result = readHydrationFile(file);
        juce::MessageManager::callAsync([safe, result = std::move(result), completion] {
            if (safe == nullptr || safe->mainWindow.hasTeardownStarted())
                return;
            if (! result.error.isVoid())
                completion(result.error);
            else
                safe->beginSessionHydrate(result.document, completion);
        });
    });
}

void SessionCommands::setProjectPath(const juce::var& params, Completion completion)
{
    const auto projectFile = absoluteFileOf(params.getProperty("path", juce::String()));
    const auto legacySource = absoluteFileOf(params.getProperty("legacySourcePath", juce::String()));

    auto* window = &mainWindow;
    const auto safe = handle();
    queueOnLocalIo([window, safe, projectFile, legacySource, completion] {
        if (window->hasTeardownStarted())
            return;
        auto prepared = prepareProject(projectFile, legacySource);
        juce::MessageManager::callAsync([safe, projectFile, legacySource, prepared = std::move(prepared), completion]() mutable {
            if (safe == nullptr || safe->mainWindow.hasTeardownStarted())
                return;
            if (prepared.error.isNotEmpty())
            {
                completion(makeEngineError(bridge::errorcode::io, prepared.error));
                return;
            }

            auto& w = safe->mainWindow;
            for (const auto& file : { projectFile, legacySource })
                if (namesSessionFile(file))
                {
                    w.resourceProvider.addApprovedFolder(file.getParentDirectory());
                    w.fileSystemManager.registerAllowedWriteRoot(file.getParentDirectory().getFullPathName());
                }

            const auto references = prepared.legacyStateRefs;
            w.insertManager.takeOverPreparedProject(std::move(prepared));
            w.engineManager.sessionProjectFile = projectFile;
            safe->sessionProjectPath = projectFile.getFullPathName();
            if (w.engineManager.sessionAudioOpen)
                w.engineManager.enableAllWaveInputDevices();

            auto reply = std::make_unique<juce::DynamicObject>();
            reply->setProperty("legacyStateRefs", references);
            completion(juce::var(reply.release()));
        });
    });
}

void SessionCommands::prepareReplacement(Completion completion)
{
    auto& bounces = mainWindow.bounceManager;
    hydration::services::holdForSessionReplacement(bounces);
    bounces.cancelActiveRenderAsync();

    const auto safe = handle();
    juce::MessageManager::callAsync([safe, completion] {
        if (safe == nullptr || safe->mainWindow.hasTeardownStarted())
            return;
        if (safe->mainWindow.bounceManager.waitForHandleReaper(BounceManager::reaperTimeoutMs))
        {
            safe->mainWindow.hydratedEditGeneration = -1;
            auto reply = std::make_unique<juce::DynamicObject>();
            reply->setProperty("ready", true);
            completion(juce::var(reply.release()));
            return;
        }
        safe->mainWindow.bounceManager.liftSessionReplacementHold();
        completion(makeEngineError(bridge::errorcode::engineBusy,
                                   "A bounce you cancelled is still stopping. Wait a moment, then open the session again."));
    });
}
} // namespace tarnvelle
