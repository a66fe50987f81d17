#include "timeline/SessionAudioFiles.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace tarnvelle
{
namespace
{
// The path with every link resolved; for a name that does not exist (yet),
// its folder's resolved path and the name.
juce::String resolvedPathOf(const juce::File& file)
{
    char buffer[PATH_MAX];
    if (::realpath(file.getFullPathName().toRawUTF8(), buffer) != nullptr)
        return juce::String::fromUTF8(buffer);
    const auto parent = file.getParentDirectory();
    if (parent != file && ::realpath(parent.getFullPathName().toRawUTF8(), buffer) != nullptr)
        return juce::String::fromUTF8(buffer) + "/" + file.getFileName();
    return file.getFullPathName();
}

bool sameFile(const std::optional<audioengine::AudioFileIdentity>& a, const std::optional<audioengine::AudioFileIdentity>& b)
{
    return a.has_value() && b.has_value() && a->device == b->device && a->inode == b->inode;
}
} // namespace

struct SessionAudioFiles::State
{
    struct Entry
    {
        juce::File file;
        juce::String resolved;
        std::optional<audioengine::AudioFileIdentity> identity;
        bool looked = false;
    };

    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::vector<Entry> entries;
    ChangeCallback onChange;

    // One look at every file; answers those whose identity changed since the last.
    std::vector<juce::File> look()
    {
        std::vector<Entry> copy;
        {
            std::lock_guard<std::mutex> guard(lock);
            copy = entries;
        }

        std::vector<juce::File> changed;
        for (auto& entry : copy)
        {
            auto now = audioengine::AudioFileIdentity::of(entry.file);
            if (entry.looked && now != entry.identity)
                changed.push_back(entry.file);
            entry.identity = std::move(now);
            entry.resolved = resolvedPathOf(entry.file);
            entry.looked = true;
        }

        // The files still listed keep what this look found; files listed
        // meanwhile are looked at next time.
        std::map<juce::String, const Entry*> found;
        for (const auto& seen : copy)
            found.emplace(seen.file.getFullPathName(), &seen);

        std::lock_guard<std::mutex> guard(lock);
        for (auto& entry : entries)
            if (auto seen = found.find(entry.file.getFullPathName()); seen != found.end())
            {
                entry.identity = seen->second->identity;
                entry.resolved = seen->second->resolved;
                entry.looked = true;
            }
        return changed;
    }

    static void run(std::shared_ptr<State> self)
    {
        for (;;)
        {
            {
                std::unique_lock<std::mutex> guard(self->lock);
                self->wake.wait_for(guard, std::chrono::milliseconds(pollIntervalMs), [&] { return self->stopping; });
                if (self->stopping)
                    return;
            }

            const auto changed = self->look();

            std::lock_guard<std::mutex> guard(self->lock);
            if (self->stopping)
                return;
            if (changed.empty() || self->onChange == nullptr || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
                continue;
            // Posted under the lock: once the owner has gone (it sets
            // stopping under the same lock), nothing more is posted.
            std::weak_ptr<State> weak = self;
            juce::MessageManager::callAsync([weak, changed] {
                if (auto state = weak.lock())
                {
                    ChangeCallback callback;
                    {
                        std::lock_guard<std::mutex> g(state->lock);
                        if (state->stopping)
                            return;
                        callback = state->onChange;
                    }
                    if (callback)
                        callback(changed);
                }
            });
        }
    }
};

SessionAudioFiles::SessionAudioFiles(ChangeCallback onChange) : state(std::make_shared<State>())
{
    state->onChange = std::move(onChange);
    std::thread(State::run, state).detach();
}

SessionAudioFiles::~SessionAudioFiles()
{
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->stopping = true;
        state->onChange = nullptr;
    }
    state->wake.notify_all();
}

void SessionAudioFiles::setFiles(const std::vector<juce::File>& files)
{
    std::map<juce::String, juce::File> unique;
    for (const auto& file : files)
        if (file != juce::File())
            unique.emplace(file.getFullPathName(), file);

    std::lock_guard<std::mutex> guard(state->lock);
    std::map<juce::String, const State::Entry*> known;
    for (const auto& entry : state->entries)
        known.emplace(entry.file.getFullPathName(), &entry);

    std::vector<State::Entry> next;
    next.reserve(unique.size());
    for (const auto& [path, file] : unique)
    {
        const auto was = known.find(path);
        next.push_back(was != known.end() ? *was->second : State::Entry { file, {}, {}, false });
    }
    state->entries = std::move(next);
}

std::optional<juce::File> SessionAudioFiles::sessionFileAt(const juce::File& output) const
{
    std::vector<State::Entry> copy;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        copy = state->entries;
    }
    if (output == juce::File())
        return std::nullopt;

    const auto outputPath = resolvedPathOf(output);
    const auto outputIdentity = audioengine::AudioFileIdentity::of(output);
    for (auto& entry : copy)
    {
        // Files listed since the last look are looked at now.
        if (! entry.looked)
        {
            entry.resolved = resolvedPathOf(entry.file);
            entry.identity = audioengine::AudioFileIdentity::of(entry.file);
        }
        if (entry.resolved == outputPath || entry.file == output || sameFile(entry.identity, outputIdentity))
            return entry.file;
    }
    return std::nullopt;
}
} // namespace tarnvelle
