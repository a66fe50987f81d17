// The feed check: install id, feed address, one HTTPS GET on a detached
// thread, the strict reading of "latest.json", and the answer on the
// message thread.
#include "services/HttpsFetch.h"
#include "services/UpdateBackend.h"
#include "services/UpdateFeed.h"

#include <juce_events/juce_events.h>

#include <thread>

namespace
{
using tarnvelle::updates::OwnerCell;

juce::String flag(bool value)
{
    return value ? "1" : "0";
}

// Runs on the detached thread with its own copies of the strings, and leaves the manager to the
// callback at the end.
void runCheck(std::shared_ptr<OwnerCell> owner, juce::String appImagePath, juce::String url, juce::String arch)
{
    UpdateAnswers::Check answer;
    answer.url = url;
    tarnvelle::HttpsFetch::Result fetched;
    tarnvelle::update_feed::LinuxLatest parsed;

    // feedUrl gives an empty address for an unsupported architecture. Nothing is fetched then, but
    // an answer with status 0 is still sent, so the check does not end silently.
    if (url.isNotEmpty())
    {
        tarnvelle::HttpsFetch::Options options;
        options.userAgent = tarnvelle::update_feed::userAgent;
        fetched = tarnvelle::HttpsFetch::get(url, options);
        // For other statuses parsed.error stays empty; the reason shows only in httpStatus and
        // transferError of the debug text.
        if (fetched.status == 200)
        {
            // get returns no body in this case, so parsing would blame the JSON instead. The
            // number is the default of maxBodyBytes, which is not changed here; the two have to
            // stay in step.
            if (fetched.tooLarge)
                parsed.error = "latest.json is larger than 1048576 bytes";
            else
                parsed = tarnvelle::update_feed::parseLinuxLatest(fetched.body);
        }
    }
    answer.httpStatus = fetched.status;
    answer.valid = parsed.valid;
    answer.version = parsed.version;
    answer.notesMarkdown = parsed.notesMarkdown;
    answer.zsyncUrl = parsed.zsyncUrl;
    answer.error = parsed.error;

    // juce::File expects an absolute path, so anything else becomes an empty File and both flags
    // below read 0.
    const juce::File image(appImagePath.startsWithChar('/') ? appImagePath : juce::String());
    juce::StringArray lines { "backend=linux-latest-json",
                              "appImage=" + appImagePath,
                              "appImageExists=" + flag(appImagePath.startsWithChar('/') && image.existsAsFile()),
                              "appImageWritable=" + flag(appImagePath.startsWithChar('/') && image.hasWriteAccess()),
                              "architecture=" + arch,
                              "feedUrl=" + url,
                              "httpStatus=" + juce::String(fetched.status),
                              "streamError=" + flag(fetched.streamError),
                              "responseBytes=" + juce::String((juce::int64) fetched.body.size()),
                              "parseError=" + parsed.error,
                              "resolvedVersion=" + parsed.version,
                              "resolvedZsyncUrl=" + parsed.zsyncUrl };
    if (fetched.error.isNotEmpty())
        lines.add("transferError=" + fetched.error);
    answer.debugText = lines.joinIntoString("\n");

    // The callback's shared pointer keeps the cell readable even when the manager has gone by the
    // time the message runs.
    juce::MessageManager::callAsync([owner, answer] {
        if (owner->alive.load() && owner->manager != nullptr)
            UpdateAnswers::apply(*owner->manager, answer);
    });
}
} // namespace

namespace tarnvelle_update_backend
{
// backendPointer must point to a Backend whose owner and manager are set, as neither is checked.
// The job gets copies of what it needs, since it may outlive the backend.
void check(void* backendPointer)
{
    auto& backend = *static_cast<tarnvelle::updates::Backend*>(backendPointer);
    auto& manager = *backend.owner->manager;
    UpdateAnswers::setChecking(manager);

    // The first call in the process may read or create the id file, on the calling thread.
    const auto id = tarnvelle::installId();
    const auto arch = juce::String(tarnvelle::update_feed::architecture);
    const auto url = tarnvelle::update_feed::feedUrl(tarnvelle::update_feed::feedBase(), arch, id);

    // A plain detached thread: JUCE 7's Thread::launch lets a job that ends
    // at once free its thread object while launch still holds its lock.
    std::thread([owner = backend.owner, image = backend.appImagePath, url, arch] { runCheck(owner, image, url, arch); })
        .detach();
}
} // namespace tarnvelle_update_backend
