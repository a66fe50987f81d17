#include "monitoring/PerformanceProfiler.h"

#include "diagnostics/OutputSinkSlots.h"
#include "platform/AppFolders.h"
#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"

#include <atomic>
#include <cstdlib>
#include <iostream>

namespace
{
constexpr int maxJournalLines = 4000;

juce::var objectOrEmpty(const juce::var& v)
{
    return v.isObject() ? v : juce::var(new juce::DynamicObject());
}
} // namespace

PerformanceProfiler::PerformanceProfiler() = default;

PerformanceProfiler& PerformanceProfiler::instance()
{
    static PerformanceProfiler profiler;
    return profiler;
}

double PerformanceProfiler::now() const
{
    return clock ? clock() : juce::Time::getMillisecondCounterHiRes();
}

void PerformanceProfiler::setClockForTests(std::function<double()> newClock)
{
    std::lock_guard<std::mutex> guard(lock);
    clock = std::move(newClock);
}

void PerformanceProfiler::setWritesJournalFiles(bool shouldWrite)
{
    std::lock_guard<std::mutex> guard(lock);
    writesJournalFiles = shouldWrite;
}

juce::File PerformanceProfiler::journalFolder()
{
    return tarnvelle::appfolders::configurationFolder().getChildFile("Diagnostics").getChildFile("profiles");
}

void PerformanceProfiler::lineSink(const std::string& prefixedLine)
{
    auto& self = instance();
    std::lock_guard<std::mutex> guard(self.lock);
    if (self.active != nullptr && self.active->journal.size() < maxJournalLines)
        self.active->journal.add(juce::String::fromUTF8(prefixedLine.data(), (int) prefixedLine.size()));
}

void PerformanceProfiler::begin(const juce::String& type, const juce::var& context)
{
    std::unique_lock<std::mutex> guard(lock);
    if (active != nullptr)
        endLocked(guard, "superseded", "superseded by " + type);

    active = std::make_unique<Profile>();
    active->type = type;
    // A copy as JSON data, sharing nothing with the caller's object.
    const auto copy = context.isObject() ? tarnvelle::JsonReader::parse(tarnvelle::JsonWriter::toCompact(context)) : juce::var();
    active->context = objectOrEmpty(copy);
    active->startMs = now();
    tarnvelle::logLineSinkSlot().store(&PerformanceProfiler::lineSink);
}

void PerformanceProfiler::end(const juce::String& outcome, const juce::String& detail)
{
    std::unique_lock<std::mutex> guard(lock);
    endLocked(guard, outcome, detail);
}

void PerformanceProfiler::endLocked(std::unique_lock<std::mutex>& guard, const juce::String& outcome, const juce::String& detail)
{
    if (active == nullptr)
        return;

    tarnvelle::logLineSinkSlot().store(nullptr);
    auto finished = std::move(active);
    const auto endMs = now();
    const bool writeFile = writesJournalFiles;

    // Collections and file writes run without the lock: a collection may log,
    // and the line sink takes this lock under the output lock.
    guard.unlock();
    for (auto& [name, collection] : finished->collections)
        collection->profileEnded();

    auto summary = summarise(*finished, outcome, detail, endMs);
    if (writeFile)
        writeJournal(*finished, summary);
    guard.lock();
    last = summary;
}

juce::var PerformanceProfiler::summarise(const Profile& profile, const juce::String& outcome, const juce::String& detail,
                                         double endMs) const
{
    auto* object = new juce::DynamicObject();
    juce::var result(object);
    object->setProperty("type", profile.type);
    object->setProperty("outcome", outcome);
    object->setProperty("detail", detail);
    object->setProperty("totalMs", endMs - profile.startMs);
    object->setProperty("context", profile.context);

    juce::Array<juce::var> phases;
    for (const auto& phase : profile.phases)
    {
        auto* p = new juce::DynamicObject();
        p->setProperty("name", phase.name);
        p->setProperty("parent", phase.parent);
        p->setProperty("startMs", phase.startMs - profile.startMs);
        p->setProperty("durationMs", phase.durationMs);
        p->setProperty("completed", phase.durationMs >= 0);
        p->setProperty("details", objectOrEmpty(phase.details));
        phases.add(juce::var(p));
    }
    object->setProperty("phases", phases);
    object->setProperty("items", profile.items);

    auto* background = new juce::DynamicObject();
    for (const auto& [name, collection] : profile.collections)
        background->setProperty(name, collection->summary());
    object->setProperty("background", juce::var(background));
    object->setProperty("notes", profile.notes);
    object->setProperty("journalLines", profile.journal.size());
    return result;
}

void PerformanceProfiler::writeJournal(const Profile& profile, const juce::var& summary)
{
    static std::atomic<int> sequence { 0 };
    const auto folder = journalFolder();
    if (! folder.createDirectory())
        return;

    const auto name = profile.type + "-" + juce::String(juce::Time::currentTimeMillis()) + "-" + juce::String(++sequence) + ".log";
    juce::String text;
    text << "# Tarnvelle Pro performance profile\n" << juce::JSON::toString(summary) << "\n";
    for (const auto& line : profile.journal)
        text << line << "\n";
    folder.getChildFile(name).replaceWithText(text, false, false, "\r\n");
}

void PerformanceProfiler::phaseBegin(const juce::String& name, const juce::String& parent)
{
    std::lock_guard<std::mutex> guard(lock);
    if (active == nullptr)
        return;
    Phase phase;
    phase.name = name;
    phase.parent = parent;
    phase.startMs = now();
    active->phases.push_back(std::move(phase));
}

void PerformanceProfiler::phaseEnd(const juce::String& name, const juce::var& details)
{
    std::lock_guard<std::mutex> guard(lock);
    if (active == nullptr)
        return;
    // The innermost open phase of that name.
    for (auto it = active->phases.rbegin(); it != active->phases.rend(); ++it)
    {
        if (it->name == name && it->durationMs < 0)
        {
            it->durationMs = now() - it->startMs;
            it->details = details;
            return;
        }
    }
}

void PerformanceProfiler::recordCompletedPhase(const juce::String& name, double durationMs, const juce::var& details)
{
    std::lock_guard<std::mutex> guard(lock);
    if (active == nullptr)
        return;
    Phase phase;
    phase.name = name;
    phase.startMs = now() - durationMs;
    phase.durationMs = durationMs;
    phase.details = details;
    active->phases.push_back(std::move(phase));
}

void PerformanceProfiler::addContext(const juce::String& key, const juce::var& value)
{
    std::lock_guard<std::mutex> guard(lock);
    if (active != nullptr)
        active->context.getDynamicObject()->setProperty(key, value);
}

void PerformanceProfiler::item(const juce::String& kind, const juce::String& name, double milliseconds, const juce::String& status)
{
    std::lock_guard<std::mutex> guard(lock);
    if (active == nullptr)
        return;
    auto* object = new juce::DynamicObject();
    object->setProperty("kind", kind);
    object->setProperty("name", name);
    object->setProperty("ms", milliseconds);
    object->setProperty("status", status);
    active->items.add(juce::var(object));
}

void PerformanceProfiler::note(const juce::String& text)
{
    // Written without the lock: with line prefixing installed the line comes
    // back through the sink, which takes this lock under the output lock.
    std::cout << "[profile] " << text << std::endl;

    std::lock_guard<std::mutex> guard(lock);
    if (active != nullptr)
        active->notes.add(text);
}

bool PerformanceProfiler::isActive() const
{
    std::lock_guard<std::mutex> guard(lock);
    return active != nullptr;
}

void PerformanceProfiler::attachBackgroundCollection(std::shared_ptr<tarnvelle::BackgroundCollection> collection, const juce::String& name)
{
    if (collection == nullptr)
        return;
    std::lock_guard<std::mutex> guard(lock);
    if (active != nullptr)
        active->collections.emplace_back(name, std::move(collection));
}

juce::var PerformanceProfiler::lastSummary() const
{
    std::lock_guard<std::mutex> guard(lock);
    return last;
}

juce::var PerformanceProfiler::activeSummary() const
{
    std::lock_guard<std::mutex> guard(lock);
    return active != nullptr ? summarise(*active, "running", {}, now()) : juce::var();
}

bool thresholdOverride(double& value)
{
    const char* raw = std::getenv("TARNVELLE_PROFILE_UPLOAD_THRESHOLD_MS");
    if (raw == nullptr)
        return false;
    const auto text = juce::String::fromUTF8(raw).trim();
    if (text.isEmpty())
        return false;
    value = text.getDoubleValue();
    return value >= 0.0;
}
