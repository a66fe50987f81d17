#pragma once

#include "services/FileSystemManager.h"

#include <functional>

namespace tarnvelle
{
// The bridge's "fs." domain and the request-resource writes of the "bridge."
// domain, as a thin layer over FileSystemManager: read the parameters with
// their defaults, call one operation, answer its result unchanged (the
// request-resource writes add resourceFile on success).
//
// The bridge runs these methods off the message thread; which worker lane is
// the dispatcher's business, so the hand-off is a seam: an executor that
// receives the lane name ("localIo" or "network") and the job. The default
// executor runs the job at once on the calling thread.
class FileServiceCommands
{
public:
    using Job = std::function<void()>;
    using Executor = std::function<void(const juce::String& lane, Job job)>;
    using Completion = std::function<void(juce::var result)>;

    explicit FileServiceCommands(FileSystemManager& files, Executor executor = {});

    // True for the methods answered here (every "fs." file method and the
    // five request-resource writes; not the choosers or "fs.revealInFinder").
    static bool handles(const juce::String& method);

    // "network" for downloads and uploads, "localIo" for the rest.
    static juce::String laneFor(const juce::String& method);

    // Synchronous call on the current thread. Unknown "fs." names answer
    // "error: unknown fs method: " + the name.
    juce::var call(const juce::String& method, const juce::var& params) const;

    // Runs call() as a job through the executor; the completion receives the
    // result on the executor's thread (the bridge posts it on).
    void callAsync(const juce::String& method, const juce::var& params, Completion completion) const;

    // "<configuration app folder>/BridgeRequests".
    juce::File requestResourceFolder() const;

private:
    juce::File newRequestResourceFile() const;

    FileSystemManager& files;
    Executor executor;
};
} // namespace tarnvelle
