// The install of a new application image. The update tool works on a copy
// beside the running image, never on the image itself; the copy replaces the
// image only when its size and SHA-1 equal those of the release's zsync
// control file (fetched over https by the same rules as the feed). Nothing
// downloaded is run: the new image starts at the next launch.
#include "platform/ProcessRunner.h"
#include "services/HttpsFetch.h"
#include "services/UpdateBackend.h"
#include "services/UpdateFeed.h"

#include <juce_events/juce_events.h>

#include <thread>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{
using tarnvelle::updates::OwnerCell;

// Upper bound, in characters, on the tool output kept in the debug data.
constexpr int maxOutputCharacters = 65536;
// Limits the fetch of the control file's header. The message in verifyStaged spells the same
// figure out as 65536 bytes, so both have to change together.
constexpr size_t maxControlHeaderBytes = 64 * 1024;

juce::String flag(bool value)
{
    return value ? "1" : "0";
}

// What runInstall needs to know about the image before it touches anything. The defaults describe
// a path that is no image, so factsOf can return early at the first failed test.
struct ImageFacts
{
    bool exists = false;    // a regular file (a link or folder is not an image)
    bool writable = false;  // the file marked writable and the folder open to a rename
    // Permission bits without the file type; 0 while exists is false.
    mode_t mode = 0;
};

// Uses lstat, so a symbolic link is judged as a link and refused rather than followed to its
// target. An empty or relative path fails at the first test, before any system call.
ImageFacts factsOf(const juce::String& path)
{
    ImageFacts facts;
    struct stat info {};
    if (! path.startsWithChar('/') || ::lstat(path.toRawUTF8(), &info) != 0 || ! S_ISREG(info.st_mode))
        return facts;
    // From here on the path names a regular file. Masking with 07777 drops the file type, so a
    // st_mode of 0100755 is kept as 0755.
    facts.exists = true;
    facts.mode = info.st_mode & 07777;
    const auto folder = juce::File(path).getParentDirectory().getFullPathName();
    // The owner's write bit is tested apart from access, because access grants root a write even
    // to a file marked read-only. The folder needs both write and search permission, since
    // creating the staged copy and renaming it over the image change the folder's entries.
    facts.writable = (info.st_mode & S_IWUSR) != 0 && ::access(path.toRawUTF8(), W_OK) == 0
                     && ::access(folder.toRawUTF8(), W_OK | X_OK) == 0;
    return facts;
}

// A byte-for-byte copy of the image with its mode; false leaves no copy.
bool stageCopy(const juce::String& imagePath, const juce::String& stagingPath, mode_t mode, juce::String& why)
{
    ::unlink(stagingPath.toRawUTF8());
    // O_NOFOLLOW makes the open fail if a link has taken the image's place since factsOf looked at
    // it.
    const int in = ::open(imagePath.toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
    {
        why = std::strerror(errno);
        return false;
    }
    // O_EXCL insists on a new file, which is why a copy left by an earlier run is unlinked first.
    // The file stays private to its owner (0600) until the contents are complete and fchmod gives
    // it the image's mode.
    const int out = ::open(stagingPath.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
    {
        why = std::strerror(errno);
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;)
    {
        // A read interrupted by a signal is repeated, 0 ends the copy, and a negative result
        // records the reason before the loop is left.
        const auto n = ::read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            ok = false;
            why = std::strerror(errno);
        }
        if (n <= 0)
            break;
        // write may take fewer bytes than offered. If 65536 were read and the first write takes
        // 40000, the next one starts at offset 40000 with the remaining 25536.
        for (ssize_t written = 0; ok && written < n;)
        {
            const auto w = ::write(out, buffer + written, (size_t) (n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
            {
                ok = false;
                why = std::strerror(errno);
            }
            else
                written += w;
        }
        if (! ok)
            break;
    }
    // These steps run only after a complete copy; fsync makes a delayed write error show up here
    // instead of after the copy has been accepted.
    ok = ok && ::fchmod(out, mode & 0777) == 0 && ::fsync(out) == 0;
    // close stands first in the expression so that the descriptor is released even when ok is
    // already false, and an error it reports still fails the copy.
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (! ok)
    {
        // A reason set by the loop is kept. It is empty when the copying itself went through and
        // fchmod, fsync or close failed.
        if (why.isEmpty())
            why = std::strerror(errno);
        ::unlink(stagingPath.toRawUTF8());
    }
    return ok;
}

// Hashes the file in 64 KB pieces and counts the same bytes, so size and digest describe one
// reading of the file. hex is set only on success, while size may hold a partial count after a
// failure.
bool sha1OfFile(const juce::String& path, juce::int64& size, juce::String& hex)
{
    const int fd = ::open(path.toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    auto* context = EVP_MD_CTX_new();
    // A failed allocation or digest setup skips the loop and the final step, and still reaches the
    // clean-up below, where EVP_MD_CTX_free accepts null.
    bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1;
    size = 0;
    char buffer[65536];
    while (ok)
    {
        const auto n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        size += n;
        ok = EVP_DigestUpdate(context, buffer, (size_t) n) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    ::close(fd);
    // The group size 0 writes the digits without spaces: the 20 bytes of a SHA-1 become 40
    // characters, the form verifyStaged compares with.
    if (ok)
        hex = juce::String::toHexString(digest, (int) length, 0).toLowerCase();
    return ok;
}

// Compares the staged image with the control file's "Length:" and "SHA-1:".
bool verifyStaged(const juce::String& stagingPath, const juce::String& zsyncUrl, juce::String& why)
{
    // Without a control file there is nothing to compare with, so the install is refused rather
    // than accepted unchecked.
    if (zsyncUrl.isEmpty())
    {
        why = "no zsync control file from the update feed";
        return false;
    }
    // Only the text header is wanted. The block checksums that follow it in a zsync file grow with
    // the image and are of no use here.
    tarnvelle::HttpsFetch::Options options;
    options.maxBodyBytes = maxControlHeaderBytes;
    options.stopAtBlankLine = true;
    options.userAgent = tarnvelle::update_feed::userAgent;
    const auto fetched = tarnvelle::HttpsFetch::get(zsyncUrl, options);
    if (fetched.status != 200)
    {
        why = "zsync control file not fetched (status " + juce::String(fetched.status) + (fetched.error.isNotEmpty() ? ", " + fetched.error : juce::String()) + ")";
        return false;
    }
    // The position of the blank line is also the length of the header text, so bytes received
    // behind it are not parsed.
    const auto blank = fetched.body.find("\n\n");
    if (blank == std::string::npos)
    {
        why = "zsync control file has no header end within 65536 bytes";
        return false;
    }

    // -1 marks a length not yet found, which keeps it apart from a stated length of 0.
    juce::int64 expectedLength = -1;
    juce::String expectedSha1;
    juce::StringArray lines;
    lines.addLines(juce::String::fromUTF8(fetched.body.data(), (int) blank));
    for (const auto& line : lines)
    {
        // The names are matched with their case and at the start of a line. If a name is repeated,
        // the last SHA-1 line wins, and so does the last Length line with an acceptable value.
        if (line.startsWith("Length:"))
        {
            const auto value = line.fromFirstOccurrenceOf(":", false, false).trim();
            // Eighteen digits always fit a signed 64-bit integer, whose largest value has
            // nineteen. A value such as "12 MB" is passed over and leaves the length as it was.
            if (value.isNotEmpty() && value.length() <= 18 && value.containsOnly("0123456789"))
                expectedLength = value.getLargeIntValue();
        }
        else if (line.startsWith("SHA-1:"))
            expectedSha1 = line.fromFirstOccurrenceOf(":", false, false).trim().toLowerCase();
    }
    // Both values must be present and well formed; one alone is not enough to accept the staged
    // image.
    if (expectedLength < 0 || expectedSha1.length() != 40 || ! expectedSha1.containsOnly("0123456789abcdef"))
    {
        why = "zsync control file lacks Length or SHA-1";
        return false;
    }

    juce::int64 size = 0;
    juce::String sha1;
    if (! sha1OfFile(stagingPath, size, sha1))
    {
        why = "staged image unreadable";
        return false;
    }
    // Tested before the digest because a differing length gives the more telling reason, with both
    // figures in it.
    if (size != expectedLength)
    {
        why = "length " + juce::String(size) + " differs from " + juce::String(expectedLength);
        return false;
    }
    if (sha1 != expectedSha1)
    {
        why = "SHA-1 differs from the control file";
        return false;
    }
    return true;
}

// Body of the install thread: find the tool, stage a copy, update it, verify it, rename it over
// the image, then post the answer. The arguments are copies, and the manager is reached only
// through the owner cell inside the posted message. Each failure falls through to the report, so
// an answer is posted for a refused install too.
void runInstall(std::shared_ptr<OwnerCell> owner, juce::String appImagePath, juce::String zsyncUrl, int timeoutMs)
{
    const auto appDir = juce::SystemStats::getEnvironmentVariable("APPDIR", {});
    juce::File tool;
    juce::String source;
    if (appDir.isNotEmpty() && juce::File(appDir).getChildFile("usr/bin/appimageupdatetool").existsAsFile())
    {
        tool = juce::File(appDir).getChildFile("usr/bin/appimageupdatetool");
        source = "appdir";
    }
    else
    {
        tool = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile("appimageupdatetool");
        source = "current-executable-directory";
    }

    const auto facts = factsOf(appImagePath);
    // "/" stands in when there is no image, so that no juce::File is built from an empty or
    // relative path. The staging path is then empty and goes unused, because staging is skipped.
    const juce::File image(facts.exists ? appImagePath : juce::String("/"));
    // An image /opt/App.AppImage is staged as /opt/.App.AppImage.update. Being in the same folder
    // keeps both on one file system, which rename requires.
    const auto stagingPath = facts.exists ? image.getSiblingFile("." + image.getFileName() + ".update").getFullPathName()
                                          : juce::String();

    juce::String stageError, verifyError;
    bool staged = false, verified = false, installed = false;
    tarnvelle::ProcessRunner::Result run;

    if (! facts.exists)
        stageError = "the application image is not a regular file";
    else if (! facts.writable)
        stageError = "the application image is not writable";
    else
        staged = stageCopy(appImagePath, stagingPath, facts.mode, stageError);

    if (staged)
    {
        tarnvelle::ProcessRunner::Options options;
        options.timeoutMs = timeoutMs;
        // env sets the variable for the tool alone, leaving this process's environment, which its
        // other threads share, unchanged. The tool is handed the staged path, not the image's.
        run = tarnvelle::ProcessRunner::run({ "/usr/bin/env", "APPIMAGE_EXTRACT_AND_RUN=1", tool.getFullPathName(), "-rO",
                                              stagingPath },
                                            options);
        // A tool killed by a signal never counts as installed.
        if (run.succeeded() && run.signal == 0)
            verified = verifyStaged(stagingPath, zsyncUrl, verifyError);
        else
            verifyError = "update tool " + run.describe();

        if (verified)
        {
            // The mode is set before the rename, so the image does not appear under its own name
            // without execute permission: 0644 becomes 0755. The rename swaps the folder entry in
            // one step, and the running process keeps using the old file it has open.
            if (::chmod(stagingPath.toRawUTF8(), (facts.mode & 0777) | 0111) == 0
                && ::rename(stagingPath.toRawUTF8(), appImagePath.toRawUTF8()) == 0)
                installed = true;
            else
                verifyError = "could not replace the image: " + juce::String(std::strerror(errno));
        }
        // Covers a failed tool, a failed verification and a failed replacement alike. After a
        // successful rename the staged name no longer exists.
        if (! installed)
            ::unlink(stagingPath.toRawUTF8());
    }
    else
        verifyError = stageError;

    // A timed-out run counts as started but not finished. The exit code is -1 unless the process
    // finished and exited, so 0 is not reported for a run that has no exit code.
    const bool finished = run.started && ! run.timedOut;
    const int exitCode = finished && run.exited ? run.exitCode : -1;
    juce::StringArray lines { "backend=appimage-update",
                              "appImage=" + appImagePath,
                              "appImageExists=" + flag(facts.exists),
                              "appImageWritable=" + flag(facts.writable),
                              "appDir=" + appDir,
                              "updaterTool=" + tool.getFullPathName(),
                              "updaterToolSource=" + source,
                              "updaterToolExists=" + flag(tool.existsAsFile()),
                              "processStarted=" + flag(run.started),
                              "processFinished=" + flag(finished),
                              "exitCode=" + juce::String(exitCode),
                              "staged=" + flag(staged),
                              "verified=" + flag(verified),
                              "verifyError=" + verifyError };
    auto output = run.output.trim();
    // The end of the output is kept, since the last messages tell how the run ended. Of 70000
    // characters the first 4464 are dropped and the count is noted in front.
    if (output.length() > maxOutputCharacters)
        output = "[trimmed: " + juce::String(output.length() - maxOutputCharacters) + " characters dropped]\n"
                 + output.substring(output.length() - maxOutputCharacters);
    if (output.isNotEmpty())
    {
        lines.add("--- process output ---");
        lines.add(output);
    }

    UpdateAnswers::Install answer { installed, lines.joinIntoString("\n") };
    // The lambda runs on the message thread, where the manager is also destroyed, so the manager
    // cannot vanish between the test of alive and the call. The captured owner keeps the cell
    // itself in existence until then.
    juce::MessageManager::callAsync([owner, answer] {
        if (owner->alive.load() && owner->manager != nullptr)
            UpdateAnswers::apply(*owner->manager, answer);
    });
}
} // namespace

namespace tarnvelle_update_backend
{
// The pointer must be the address of a tarnvelle::updates::Backend, as UpdateManager passes it;
// the cast cannot check this. It has to be called on the message thread, because it reads and
// changes the manager's state directly.
void updateNow(void* backendPointer)
{
    auto& backend = *static_cast<tarnvelle::updates::Backend*>(backendPointer);
    auto& manager = *backend.owner->manager;

    if (backend.appImagePath.isEmpty())
        return manager.setError(UpdateManager::needsAppImageText, {});
    // One install at a time: a second request only shows the state again.
    if (backend.installRunning)
        return manager.publish();

    // Set before the thread starts, so a second request arriving meanwhile finds it.
    // UpdateAnswers::apply clears it when the install's answer comes in. The thread receives
    // copies of the paths and the time limit, so later changes to the backend do not reach a
    // running install.
    backend.installRunning = true;
    UpdateAnswers::setDownloading(manager);
    // A plain detached thread: JUCE 7's Thread::launch lets a job that ends
    // at once free its thread object while launch still holds its lock.
    std::thread([owner = backend.owner, image = backend.appImagePath, zsync = backend.zsyncUrl,
                 timeout = backend.installTimeoutMs] { runInstall(owner, image, zsync, timeout); })
        .detach();
}
} // namespace tarnvelle_update_backend
