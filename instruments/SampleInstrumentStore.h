#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

namespace juce
{
class AudioFormatManager;
}

namespace tarnvelle::instruments
{
struct SampleInstrumentData;
struct SampleZone;

struct ContentStatus
{
    enum State : int
    {
        unknown = 0,
        checking = 1,
        missing = 2,
        downloading = 3,
        ready = 4,
        failed = 5
    };

    State state = unknown;
    double progress = 0.0;
    juce::String error;
};

struct LoadResult
{
    ContentStatus::State state = ContentStatus::missing;
    juce::String error;
    std::shared_ptr<const SampleInstrumentData> data;
};

// The process-wide owner of downloadable sample instruments: their content
// status, their decoded audio shared with the instruments, and the load and
// install jobs on two worker threads. Every change is told on the message
// thread, first to the listeners, then to the status callback.
class SampleInstrumentStore
{
public:
    using Downloader = std::function<juce::var(const juce::String& url, const juce::File& destination,
                                               const std::function<void(juce::int64 done, juce::int64 total)>& progress)>;
    using StatusCallback = std::function<void(const juce::String& id, const ContentStatus&)>;

    struct Listener
    {
        virtual ~Listener() = default;
        virtual void sampleInstrumentContentChanged(const juce::String& id) = 0;
    };

    // Test seams: the first runs at the start of every zone decode, the
    // second after a retired worker pool has been joined.
    struct TestHooks
    {
        std::function<void()> beforeDecode;
        std::function<void()> afterPoolRetired;
    };
    static void setTestHooks(TestHooks);

    static SampleInstrumentStore& shared();

    // A separate store, for tests that need a fresh one.
    SampleInstrumentStore();
    ~SampleInstrumentStore();

    void acquire(const juce::String& id);
    std::shared_ptr<const SampleInstrumentData> get(const juce::String& id) const;
    ContentStatus getStatus(const juce::String& id) const;
    void addListener(Listener*);
    void removeListener(Listener*);

    // Empty when the install was queued or nothing needed doing; otherwise why not.
    juce::String install(const juce::String& id, const juce::var& definition);

    void setDownloader(Downloader);
    void setStatusCallback(StatusCallback);
    void setContentRoot(const juce::File&);
    juce::File getContentRoot() const;

    void beginShutdown();
    bool isBusy() const;

    static juce::String safeFolderName(const juce::String& id);
    static juce::File defaultContentRoot();

    struct Impl;

private:
    std::shared_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE(SampleInstrumentStore)
};

// Files: the zone extension of an address, legacy ids and the loader; the
// zone decoder is in SampleInstrumentFiles.h.
juce::String zoneExtension(const juce::String& url);
juce::String canonicalSamplerInstrumentId(const juce::String& id);
LoadResult loadFromFolder(const juce::File& folder, const juce::String& id, const std::atomic<bool>& cancel);
} // namespace tarnvelle::instruments
