#pragma once

#include "services/FileSystemManager.h"

namespace tarnvelle
{
// The bridge's "fs." domain and the request-resource writes of the "bridge."
// domain, as a thin layer over FileSystemManager: read the parameters with
// their defaults, call one operation, answer its result unchanged (the
// request-resource writes add resourceFile on success). The bridge runs these
// methods on its worker lanes, off the message thread.
class FileServiceCommands
{
public:
    explicit FileServiceCommands(FileSystemManager& files);

    // True for the methods answered here (every "fs." file method and the
    // five request-resource writes; not the choosers or "fs.revealInFinder").
    static bool handles(const juce::String& method);

    // Synchronous call on the current thread. Unknown "fs." names answer
    // "error: unknown fs method: " + the name.
    juce::var call(const juce::String& method, const juce::var& params) const;

    // "<configuration app folder>/BridgeRequests".
    juce::File requestResourceFolder() const;

private:
    juce::File newRequestResourceFile() const;

    FileSystemManager& files;
};
} // namespace tarnvelle
