/*
 * Turns three named page commands into calls on a SampleInstrumentStore and packs the outcome into
 * vars for the reply. The dispatcher picks a handler by method name, and the handler returns the
 * refusal recorded by its RequestParameters before it touches the store. Status replies and the
 * relay to plug-in windows both go through sampleContentStatusToVar, which joins the store's
 * status with the process-wide set of marked ids. That set and the relay are plain statics without
 * a lock, so their users must stay on one thread.
 */
#include "instruments/SampleContentCommands.h"

#include "requests/RequestParameters.h"

#include <map>

namespace tarnvelle::instruments
{
namespace
{
const char* stateName(ContentStatus::State state)
{
    switch (state)
    {
        case ContentStatus::checking: return "checking";
        case ContentStatus::missing: return "missing";
        case ContentStatus::downloading: return "downloading";
        case ContentStatus::ready: return "ready";
        case ContentStatus::failed: return "failed";
        default: return "unknown";
    }
}

juce::var contentStatus(const juce::var& params, SampleInstrumentStore& store)
{
    // Ids are texts (a number is read as its digits): an object or a list would
    // be looked up, and fetched, as "Object 0x...".
    requests::RequestParameters p(params);
    const auto* ids = p.value("ids").getArray();
    if (ids != nullptr)
        for (int i = 0; i < ids->size(); ++i)
            if (const auto& id = ids->getReference(i); id.isObject() || id.isArray())
                p.refuse("ids[" + juce::String(i) + "] must be a string");
    if (p.refused())
        return p.refusal();

    // Without an array of ids, and with no refusal, the reply is this empty list.
    juce::Array<juce::var> answer;
    // One reading per content: a check finishing between two ids naming the
    // same content (an old id and its new one) must not answer them apart.
    std::map<juce::String, ContentStatus> read;
    if (ids != nullptr)
    {
        for (const auto& element : *ids)
        {
            const auto id = element.toString();
            // Skipped ids get no entry, so the answer can be shorter than the request and must be
            // matched by id, not by position.
            if (id.isEmpty() || answer.size() >= 64)
                continue;
            // The store is asked under the canonical id, but the entry keeps the id as sent:
            // "synth-pad" reads the status of "string-ensemble" and is answered as "synth-pad".
            const auto canonical = canonicalSamplerInstrumentId(id);
            auto found = read.find(canonical);
            if (found == read.end())
            {
                store.acquire(canonical);
                found = read.emplace(canonical, store.getStatus(canonical)).first;
            }
            answer.add(sampleContentStatusToVar(id, found->second));
        }
    }
    return answer;
}

juce::var installContent(const juce::var& params, SampleInstrumentStore& store)
{
    requests::RequestParameters p(params);
    const auto id = p.text("id");
    if (p.refused())
        return p.refusal();
    // An empty sentence from install means no error: started is then true and the error key is
    // left out.
    const auto error = store.install(id, params.getProperty("definition", {}));
    auto* reply = new juce::DynamicObject();
    reply->setProperty("started", error.isEmpty());
    if (error.isNotEmpty())
        reply->setProperty("error", error);
    return juce::var(reply);
}

juce::var setNeedsConnection(const juce::var& params, SampleInstrumentStore& store)
{
    requests::RequestParameters p(params);
    const auto canonical = canonicalSamplerInstrumentId(p.text("id"));
    const bool needsConnection = p.flag("needsConnection");
    if (p.refused())
        return p.refusal();
    if (canonical.isNotEmpty())
    {
        if (needsConnection)
            needsConnectionIds().insert(canonical);
        else
            needsConnectionIds().erase(canonical);

        // The relay is empty until it is filled, hence the test. It runs after the set has
        // changed, so the status it sends already reflects the new mark.
        if (auto& relay = pluginWindowRelay())
            relay(sampleContentStatusToVar(canonical, store.getStatus(canonical)));
    }
    return juce::var(new juce::DynamicObject());
}
} // namespace

std::set<juce::String>& needsConnectionIds()
{
    static std::set<juce::String> ids;
    return ids;
}

std::function<void(const juce::var&)>& pluginWindowRelay()
{
    static std::function<void(const juce::var&)> relay;
    return relay;
}

juce::var sampleContentStatusToVar(const juce::String& id, const ContentStatus& status)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("id", id);
    object->setProperty("state", stateName(status.state));
    object->setProperty("progress", (double) status.progress);
    if (status.error.isNotEmpty())
        object->setProperty("error", status.error);
    // The mark shows only while the content is missing or failed; in other states the key is
    // absent, though the id stays in the set. Canonicalising here lets an old id find a mark
    // stored under the new one.
    if ((status.state == ContentStatus::missing || status.state == ContentStatus::failed)
        && needsConnectionIds().count(canonicalSamplerInstrumentId(id)) > 0)
        object->setProperty("needsConnection", true);
    return juce::var(object);
}

std::optional<juce::var> dispatchSampleContentBridgeCommand(const juce::String& method, const juce::var& params,
                                                            SampleInstrumentStore& store)
{
    if (method == "instruments.contentStatus")
        return contentStatus(params, store);
    if (method == "instruments.installContent")
        return installContent(params, store);
    if (method == "instruments.setContentNeedsConnection")
        return setNeedsConnection(params, store);
    return std::nullopt;
}

std::optional<juce::var> dispatchSampleContentBridgeCommand(const juce::String& method, const juce::var& params)
{
    return dispatchSampleContentBridgeCommand(method, params, SampleInstrumentStore::shared());
}
} // namespace tarnvelle::instruments
