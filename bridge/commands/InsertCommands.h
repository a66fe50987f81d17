#pragma once

#include "plugins/inserts/InsertHost.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

class EngineManager;
class InsertManager;

namespace tarnvelle::commands
{
struct CreationRequest;

// The "inserts." domain: lists, creates (one message-loop turn later),
// moves, transfers, bypasses and deletes inserts, sets key inputs and
// parameters, and serves the plug-in catalog and parameter-schema pages as
// resources. Message thread only.
class InsertCommands
{
public:
    struct Hooks
    {
        std::function<void(const juce::String& event, const juce::var& data)> push;
        std::function<void()> pushInsertList, pushTrackList;
        // Stores a list for the page to fetch; answers the snapshot descriptor.
        std::function<juce::var(const juce::var&)> storeSnapshot;
        // A window that shuts down gets no creation pushes.
        std::function<bool()> isShuttingDown;
        // The catalog text under its next revision's path; answers the path.
        std::function<juce::String(const juce::String& text)> storeCatalog;
        // Stores a schema page unless 24 wait or the bytes would pass the cap.
        std::function<bool(const juce::String& path, const juce::String& text)> storeSchemaPage;
        // The scanned-description count and the crash-blocklist revision.
        std::function<std::pair<int, int>()> catalogStamp;
        // Live telemetry of built-in inserts: answers the subscription id; the
        // subscriber is the calling window's source key.
        std::function<juce::String(const juce::String& insertId, unsigned kinds, const juce::String& source)> subscribeTelemetry;
        std::function<void(const juce::String& subscriptionId)> unsubscribeTelemetry;
    };

    static constexpr int maxSchemaPages = 24;
    static constexpr juce::int64 maxSchemaBytes = 8388608;
    static constexpr juce::int64 maxSchemaPageBytes = 1048576;
    static constexpr int maxFailedPayloadBytes = 16128;

    InsertCommands(InsertManager&, EngineManager&, Hooks);
    ~InsertCommands();

    // Any synchronous "inserts." method; source is the calling window's id
    // (empty for the main page, a plug-in window's insert id otherwise).
    juce::var dispatch(const juce::String& method, const juce::var& params, const juce::String& source);

    // The next catalog request rebuilds the catalog.
    void resetCatalogStamp() { stamp = { -1, 0 }; }

    tarnvelle::InsertCreateRegistry& getRegistry() { return registry; }

    // A failed-creation payload cut to fit one bridge push.
    static juce::var shrinkFailedPayload(const juce::var& payload);
    static juce::String generateInsertId();

    // What the save job does on a worker lane with states captured on the
    // message thread: writes each beside the project file and attaches its
    // reference to the matching insert. The written references go to
    // `written`; on failure every captured id is in `failedIds`.
    struct SaveOutcome
    {
        juce::var result;
        std::map<juce::String, juce::var> written;
        juce::StringArray failedIds;
    };
    struct Capture
    {
        juce::String insertId;
        juce::MemoryBlock blob;
    };
    static SaveOutcome writeCapturedStates(const juce::String& projectPath, juce::var insertJson, const std::vector<Capture>& captures);

private:
    juce::var create(const juce::var& params);
    juce::var availablePlugins(bool deprecated);
    juce::var parameterSchema(const juce::var& params);
    void runCreation(const CreationRequest&);
    void cancelCreation(const CreationRequest&);

    InsertManager& inserts;
    EngineManager& engine;
    Hooks hooks;
    tarnvelle::InsertCreateRegistry registry;
    std::shared_ptr<InsertCommands*> alive;

    std::pair<int, int> stamp { -1, 0 };
    int catalogRevision = 0;
    juce::String catalogPath;
    int catalogTotal = 0;

    std::set<juce::String> telemetrySubscriptions;
    int nextSubscription = 1;
};
} // namespace tarnvelle::commands
