#include "plugins/inserts/InsertManager.h"

#include <juce_cryptography/juce_cryptography.h>

namespace tarnvelle::plugin_state
{
namespace
{
bool isHexDigest(const juce::String& text)
{
    return text.length() == 64 && text.containsOnly("0123456789abcdef");
}
bool writeFileAtomically(const juce::File& target, const juce::MemoryBlock& bytes, juce::String& error)
{
    if (! target.getParentDirectory().createDirectory())
    {
        error = "Failed to create the external plugin state folder: " + target.getParentDirectory().getFullPathName();
        return false;
    }
    // Beside the target first, then moved into place, so a reader never sees half a file.
    juce::TemporaryFile temporary(target, juce::TemporaryFile::useHiddenFile);
    if (! temporary.getFile().replaceWithData(bytes.getData(), bytes.getSize()) || ! temporary.overwriteTargetFileWithTemporary())
    {
        error = "Failed to write external plugin state: " + target.getFullPathName();
        return false;
    }
    return true;
}
} // namespace

juce::String sha256Hex(const juce::MemoryBlock& bytes)
{
    return juce::SHA256(bytes).toHexString().toLowerCase().removeCharacters(" ");
}

juce::var makeReference(const juce::MemoryBlock& state)
{
    const auto digest = sha256Hex(state);
    auto reference = std::make_unique<juce::DynamicObject>();
    reference->setProperty("version", 1);
    reference->setProperty("path", "plugin-state/sha256-" + digest + ".tvs-plugin-state");
    reference->setProperty("sha256", digest);
    reference->setProperty("size", (juce::int64) state.getSize());
    return juce::var(reference.release());
}

bool writeSidecar(const juce::File& projectFolder, const juce::MemoryBlock& state, juce::String& error)
{
    if (projectFolder == juce::File())
    {
        error = "No project file is selected for external plugin state.";
        return false;
    }
    const auto relative = makeReference(state).getProperty("path", {}).toString();
    const auto target = projectFolder.getChildFile(relative);
    if (target.existsAsFile() && target.getSize() == (juce::int64) state.getSize())
    {
        juce::MemoryBlock existing;
        if (target.loadFileAsData(existing) && existing == state)
            return true;
    }
    return writeFileAtomically(target, state, error);
}

std::optional<juce::MemoryBlock> readVerifiedSidecar(const juce::File& projectFolder, const juce::var& reference)
{
    if (projectFolder == juce::File() || reference.getDynamicObject() == nullptr)
        return std::nullopt;
    const auto path = reference.getProperty("path", {}).toString();
    const auto digest = reference.getProperty("sha256", {}).toString();
    const auto& sizeValue = reference.getProperty("size", {});
    if (path.isEmpty() || ! isHexDigest(digest) || ! (sizeValue.isInt() || sizeValue.isInt64() || sizeValue.isDouble()))
        return std::nullopt;
    const auto size = (juce::int64) sizeValue;
    if (size < 0 || juce::File::isAbsolutePath(path))
        return std::nullopt;

    const auto file = projectFolder.getChildFile(path);
    if (! file.isAChildOf(projectFolder) || ! file.existsAsFile() || file.getSize() != size)
        return std::nullopt;
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData(bytes) || (juce::int64) bytes.getSize() != size || sha256Hex(bytes) != digest)
        return std::nullopt;
    return bytes;
}
bool copySidecars(const juce::File& sourceRoot, const juce::File& destinationRoot, const juce::var& references, juce::String& error)
{
    const auto* list = references.getArray();
    if (list == nullptr)
        return true;
    if (sourceRoot == juce::File() || destinationRoot == juce::File())
    {
        error = "External plugin state copy requires source and destination roots.";
        return false;
    }
    for (const auto& reference : *list)
    {
        const auto path = reference.getProperty("path", {}).toString();
        const auto digest = reference.getProperty("sha256", {}).toString();
        if (reference.getDynamicObject() == nullptr || path.isEmpty() || ! isHexDigest(digest) || juce::File::isAbsolutePath(path)
            || (juce::int64) reference.getProperty("size", -1) < 0)
        {
            error = "Invalid external plugin state reference.";
            return false;
        }
        const auto source = sourceRoot.getChildFile(path);
        if (! source.isAChildOf(sourceRoot) || ! source.existsAsFile()
            || source.getSize() != (juce::int64) reference.getProperty("size", -1))
        {
            error = "External plugin state sidecar is missing: " + path;
            return false;
        }
        const auto bytes = readVerifiedSidecar(sourceRoot, reference);
        if (! bytes.has_value())
        {
            error = "External plugin state sidecar failed hash verification: " + path;
            return false;
        }
        const auto target = destinationRoot.getChildFile(path);
        if (! target.isAChildOf(destinationRoot) || ! writeFileAtomically(target, *bytes, error))
        {
            if (error.isEmpty())
                error = "Invalid external plugin state reference.";
            return false;
        }
    }
    return true;
}
} // namespace tarnvelle::plugin_state

//==============================================================================
juce::var InsertManager::getAllInserts() const
{
    juce::Array<juce::var> list;
    for (const auto& placeholder : placeholders)
        list.add(placeholderJson(placeholder));
    return juce::var(list);
}

void InsertManager::resetForEditReplacement()
{
    placeholders.clear();
}

bool InsertManager::deferWhileExternalEditorCallIsActive(std::function<void()> function)
{
    if (externalEditorCalls <= 0 || function == nullptr)
        return false;
    afterEditorCall.push_back(std::move(function));
    return true;
}

void InsertManager::endExternalEditorCall()
{
    if (externalEditorCalls > 0)
        --externalEditorCalls;
    if (externalEditorCalls > 0)
        return;
    auto queued = std::move(afterEditorCall);
    afterEditorCall.clear();
    for (auto& function : queued)
        function();
}

std::optional<juce::PluginDescription> InsertManager::findExternalPluginDesc(const juce::String& pluginType,
                                                                             const juce::var&) const
{
    const auto found = scannedExternalPlugins.find(pluginType);
    if (found == scannedExternalPlugins.end())
        return std::nullopt;
    return found->second;
}

juce::var InsertManager::createInsert(const juce::String& trackId, const juce::String& pluginType, int slotIndex,
                                      const juce::String& savedInsertId, const juce::var& externalStateRef,
                                      const juce::var& resolveHints, const std::optional<juce::ValueTree>& preparedState,
                                      const juce::var& placeholderDescription)
{
    if (createInsertHook != nullptr)
        return createInsertHook(trackId, pluginType, slotIndex, savedInsertId, preparedState);

    if (savedInsertId.isNotEmpty() && findPlaceholder(savedInsertId) != nullptr)
    {
        auto error = std::make_unique<juce::DynamicObject>();
        error->setProperty("creationError", "An insert with this ID already exists on the track.");
        error->setProperty("failureKind", "internal");
        error->setProperty("pluginName", pluginType);
        error->setProperty("requestedPluginId", pluginType);
        return juce::var(error.release());
    }

    // Plug-ins cannot be hosted by this version: an insert that asks to be kept
    // stays as an inactive placeholder carrying its saved entry.
    if (placeholderDescription.getDynamicObject() == nullptr)
    {
        auto error = std::make_unique<juce::DynamicObject>();
        error->setProperty("creationError", "This version cannot host plug-in inserts.");
        error->setProperty("failureKind", "unsupported_by_this_version");
        error->setProperty("pluginName", pluginType);
        error->setProperty("requestedPluginId", pluginType);
        error->setProperty("attempts", juce::Array<juce::var>());
        return juce::var(error.release());
    }

    Placeholder placeholder;
    placeholder.insertId = savedInsertId.isNotEmpty() ? savedInsertId : "insert-" + juce::String(nextInsertNumber++);
    placeholder.trackId = trackId;
    placeholder.pluginType = pluginType;
    placeholder.pluginName = placeholderDescription.getProperty("pluginName", pluginType).toString();
    placeholder.reason = placeholderReason;
    placeholder.slotIndex = slotIndex;

    auto saved = placeholderDescription.getDynamicObject()->clone();
    saved->setProperty("id", placeholder.insertId);
    saved->setProperty("externalStateRef", externalStateRef);
    auto identity = std::make_unique<juce::DynamicObject>();
    identity->setProperty("pluginType", pluginType);
    identity->setProperty("pluginPath", resolveHints.getProperty("pluginPath", {}));
    identity->setProperty("pluginUniqueId", resolveHints.getProperty("pluginUniqueId", {}));
    saved->setProperty("identity", juce::var(identity.release()));
    placeholder.savedInsert = juce::var(saved.get());

    // Slot order within the track: a slot of -1 appends.
    auto position = placeholders.end();
    if (slotIndex >= 0)
        for (auto it = placeholders.begin(); it != placeholders.end(); ++it)
            if (it->trackId == trackId && it->slotIndex > slotIndex)
            {
                position = it;
                break;
            }
    const auto inserted = placeholders.insert(position, std::move(placeholder));
    return placeholderJson(*inserted);
}

juce::var InsertManager::setInsertBypass(const juce::String& insertId, bool bypassed)
{
    auto* placeholder = findPlaceholder(insertId);
    if (placeholder == nullptr)
        return {};
    placeholder->bypassed = bypassed;
    return placeholderJson(*placeholder);
}

juce::var InsertManager::setAutomationEnabledParams(const juce::String& insertId, const juce::var&)
{
    if (findPlaceholder(insertId) == nullptr)
        return {};
    auto refusal = std::make_unique<juce::DynamicObject>();
    refusal->setProperty("success", false);
    refusal->setProperty("error", "The plug-in of this insert is not available.");
    return juce::var(refusal.release());
}

juce::var InsertManager::setInsertParameter(const juce::String&, const juce::String&, const juce::var&)
{
    return {};
}

std::vector<InsertManager::UnavailableInsert> InsertManager::getUnavailableInserts() const
{
    std::vector<UnavailableInsert> result;
    for (const auto& placeholder : placeholders)
        result.push_back({ placeholder.insertId, placeholder.reason, juce::JSON::toString(placeholder.savedInsert, true) });
    return result;
}

bool InsertManager::activateUnavailableInsert(const juce::String& insertId, const std::optional<juce::ValueTree>& preparedState)
{
    auto* placeholder = findPlaceholder(insertId);
    if (placeholder == nullptr || activateHook == nullptr || ! activateHook(insertId, preparedState))
        return false;
    placeholders.erase(placeholders.begin() + (placeholder - placeholders.data()));
    return true;
}

bool InsertManager::writeExternalPluginStateSidecar(const juce::MemoryBlock& state, const juce::File& projectFile,
                                                    juce::String& error)
{
    if (projectFile == juce::File())
    {
        error = "No project file is selected for external plugin state.";
        return false;
    }
    return tarnvelle::plugin_state::writeSidecar(projectFile.getParentDirectory(), state, error);
}

void InsertManager::takeOverPreparedProject(PreparedExternalPluginProject prepared)
{
    std::lock_guard<std::mutex> guard(externalStateLock);
    activeProjectPath = prepared.projectFilePath;
    legacyStates = std::move(prepared.legacyStates);
}

juce::String InsertManager::getActiveProjectPath() const
{
    std::lock_guard<std::mutex> guard(externalStateLock);
    return activeProjectPath;
}

juce::var InsertManager::placeholderJson(const Placeholder& placeholder) const
{
    int slot = 0;
    for (const auto& other : placeholders)
    {
        if (&other == &placeholder)
            break;
        if (other.trackId == placeholder.trackId)
            ++slot;
    }
    auto json = std::make_unique<juce::DynamicObject>();
    json->setProperty("id", placeholder.insertId);
    json->setProperty("trackId", placeholder.trackId);
    json->setProperty("slotIndex", slot);
    json->setProperty("pluginType", placeholder.pluginType);
    json->setProperty("pluginName", placeholder.pluginName);
    json->setProperty("bypassed", placeholder.bypassed);
    auto unavailable = std::make_unique<juce::DynamicObject>();
    unavailable->setProperty("reason", placeholder.reason);
    unavailable->setProperty("detail", "Plug-in inserts cannot be hosted by this version yet.");
    json->setProperty("unavailable", juce::var(unavailable.release()));
    json->setProperty("savedInsert", placeholder.savedInsert);
    return juce::var(json.release());
}

InsertManager::Placeholder* InsertManager::findPlaceholder(const juce::String& insertId)
{
    for (auto& placeholder : placeholders)
        if (placeholder.insertId == insertId)
            return &placeholder;
    return nullptr;
}
