// Downloads and uploads over libcurl. Each runs on its own easy handle driven
// in short slices, so that the transfer registry's watchdog and cancelAll can
// stop it within a slice (the framework's stream in JUCE 7 blocks in read
// until a whole block has arrived, which hides progress from the watchdog,
// and keeps a whole upload body in memory).
#include "services/FileSystemManager.h"

#include "platform/FileWrite.h"
#include "platform/RegularFileInputStream.h"
#include "services/FileServiceHelpers.h"
#include "services/HttpsFetch.h"

#include <curl/curl.h>

#include <cstring>

using namespace tarnvelle::fileservice;
using Transfer = tarnvelle::NetworkTransfers::Transfer;

namespace
{
constexpr int downloadTimeoutMs = 30000;
constexpr int uploadTimeoutMs = 25000;
constexpr long maxRedirects = 5;
constexpr int blockBytes = 16384;

juce::var withStatus(juce::var result, int statusCode)
{
    result.getDynamicObject()->setProperty("statusCode", statusCode);
    return result;
}

// Only web addresses are transferred: libcurl also speaks file:// (an
// "upload" would overwrite a local file, a "download" copy one) and guesses
// a scheme for bare text such as "100". A host must follow the scheme.
bool isWebAddress(const juce::String& url)
{
    for (auto* scheme : { "http://", "https://" })
        if (url.startsWithIgnoreCase(scheme))
        {
            const auto rest = url.substring((int) std::strlen(scheme));
            return rest.isNotEmpty() && ! rest.startsWithChar('/') && ! rest.containsAnyOf(" \t\r\n");
        }
    return false;
}

juce::var notAWebAddress(const juce::String& url)
{
    return failure("Only http and https addresses can be transferred: \"" + url + "\"");
}

// Folders made for a download's destination go again unless it succeeded.
struct CreatedFolders
{
    ~CreatedFolders()
    {
        if (! keep)
            removeCreatedFolders(folders);
    }
    juce::Array<juce::File> folders;
    bool keep = false;
};

// Header values from the page must not smuggle further header lines.
juce::String singleHeaderLine(const juce::String& value)
{
    return value.upToFirstOccurrenceOf("\r", false, false).upToFirstOccurrenceOf("\n", false, false);
}

int responseCode(CURL* easy)
{
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return (int) code;
}

// Options both directions share: HTTP and HTTPS only, also after a redirect
// (at most five), the connect time-out, and the abort below 100 bytes per second for
// as long as the time-out, as the framework's stream does it.
void setCommonOptions(CURL* easy, const juce::String& url, int timeoutMs)
{
    static const auto userAgent = juce::String("curl/") + curl_version_info(CURLVERSION_NOW)->version;
    const long timeoutSeconds = (timeoutMs + 999) / 1000;

    curl_easy_setopt(easy, CURLOPT_URL, url.toRawUTF8());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.toRawUTF8());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 100L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeoutSeconds);

    // Tests trust their loopback server's authority the same way fetches do
    // (libcurl keeps its own copy of the path).
    const auto authority = tarnvelle::HttpsFetch::certificateAuthorityFileForTesting();
    if (authority != juce::File())
        curl_easy_setopt(easy, CURLOPT_CAINFO, authority.getFullPathName().toRawUTF8());
}

// Runs the transfer in 50 ms slices until it ends or is stopped; answers
// libcurl's outcome (CURLE_ABORTED_BY_CALLBACK when stopped midway).
CURLcode perform(CURL* easy, Transfer& transfer)
{
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, easy);

    int running = 1;
    CURLcode outcome = CURLE_OK;
    while (running > 0 && ! transfer.isStopped())
    {
        if (curl_multi_perform(multi, &running) != CURLM_OK)
        {
            outcome = CURLE_RECV_ERROR;
            break;
        }
        if (running > 0)
            curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }

    int pending = 0;
    while (auto* message = curl_multi_info_read(multi, &pending))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            outcome = message->data.result;
    if (running > 0)
        outcome = CURLE_ABORTED_BY_CALLBACK;

    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return outcome;
}

struct EasyHandle
{
    EasyHandle() : easy(curl_easy_init()) {}
    ~EasyHandle()
    {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
    CURL* easy;
    curl_slist* headers = nullptr;
};

//==============================================================================
struct DownloadContext
{
    CURL* easy = nullptr;
    Transfer* transfer = nullptr;
    const juce::File* temporary = nullptr;   // null when the destination is unusable
    FileSystemManager::Progress* progress = nullptr;
    std::unique_ptr<tarnvelle::CheckedFileOutputStream> out;
    juce::int64 total = 0;
    juce::int64 contentLength = -1;
    bool openFailed = false;
    bool writeFailed = false;

    juce::int64 announcedLength() const
    {
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return (juce::int64) length;
    }

    bool openDestination()
    {
        contentLength = announcedLength();
        transfer->setTotalBytes(contentLength);
        if (temporary != nullptr)
            out = std::make_unique<tarnvelle::CheckedFileOutputStream>(
                *temporary, tarnvelle::CheckedFileOutputStream::Open::existing, (size_t) blockBytes);
        openFailed = out == nullptr || ! out->openedOk();
        return ! openFailed;
    }
};

size_t receiveBody(char* data, size_t size, size_t count, void* user)
{
    auto& context = *static_cast<DownloadContext*>(user);
    const auto length = size * count;
    const auto status = responseCode(context.easy);

    // Only a successful answer's body is stored; an error page is not read.
    if (context.transfer->isStopped() || status < 200 || status > 299)
        return 0;
    if (context.out == nullptr && ! context.openDestination())
        return 0;
    if (! context.out->write(data, length))
    {
        context.writeFailed = true;
        return 0;
    }

    context.total += (juce::int64) length;
    context.transfer->noteBytesReceived(context.total);
    if (*context.progress)
        (*context.progress)(context.total, context.contentLength);
    return length;
}
} // namespace

juce::var FileSystemManager::downloadFile(const juce::String& url, const juce::String& destPath) const
{
    return downloadFile(url, destPath, nullptr);
}

juce::var FileSystemManager::downloadFile(const juce::String& url, const juce::String& destPath, Progress progress) const
{
    if (! isWebAddress(url))
        return notAWebAddress(url);

    // Declared before the temporary file, so the folders go after it.
    CreatedFolders createdFolders;
    const auto dest = absoluteFile(destPath);
    if (dest)
        createFolder(dest->getParentDirectory(), &createdFolders.folders);
    std::optional<tarnvelle::RecordedTemporaryFile> temp;
    if (dest && ! dest->isDirectory())
        temp.emplace(*dest, temporaryFileJournal());
    const bool usable = temp && temp->createdOk();

    Transfer transfer(*transfers);
    transfers->add(transfer);

    EasyHandle handle;
    DownloadContext context;
    context.easy = handle.easy;
    context.transfer = &transfer;
    context.temporary = usable ? &temp->getFile() : nullptr;
    context.progress = &progress;

    setCommonOptions(handle.easy, url, downloadTimeoutMs);
    curl_easy_setopt(handle.easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle.easy, CURLOPT_WRITEFUNCTION, receiveBody);
    curl_easy_setopt(handle.easy, CURLOPT_WRITEDATA, &context);

    const auto outcome = transfer.isStopped() ? CURLE_ABORTED_BY_CALLBACK : perform(handle.easy, transfer);
    const int status = responseCode(handle.easy);

    if (status <= 0)
    {
        if (! transfer.markFinished())
            return transfer.stoppedResult("Download");
        return withStatus(failure("Failed to connect to URL"), status);
    }

    if (status < 200 || status > 299)
    {
        if (transfer.isStopped())
            return transfer.stoppedResult("Download");
        return withStatus(failure("Download failed with status " + juce::String(status)), status);
    }

    // An empty body never reached the write callback.
    if (context.out == nullptr && outcome == CURLE_OK && ! context.openDestination())
        return withStatus(failure("Failed to open destination file"), status);
    if (context.openFailed)
        return withStatus(failure("Failed to open destination file"), status);

    // Every byte received is on disk, or the reason why not.
    const auto writeError = context.out != nullptr ? context.out->finish() : juce::String();

    const auto contentLength = context.announcedLength();
    transfer.setTotalBytes(contentLength);
    const bool complete = ! context.writeFailed && contentLength >= 0 && context.total == contentLength;
    const bool transportError = outcome != CURLE_OK;
    const bool finishedFirst = transfer.markFinished();

    if (! complete)
    {
        if (! finishedFirst)
            return transfer.stoppedResult("Download");
        if (context.writeFailed)
            return withStatus(failure("Failed to write destination file: " + context.out->getErrorText()), status);
        // A body shorter (or longer) than announced is a broken download,
        // never a finished one.
        if (contentLength >= 0)
            return withStatus(failure("Download incomplete: received " + juce::String(context.total) + " of "
                                      + juce::String(contentLength) + " bytes"),
                              status);
        if (transportError)
            return withStatus(failure("Download stream failed"), status);
    }

    const bool streamFailed = context.out == nullptr || writeError.isNotEmpty();
    context.out.reset();
    if (streamFailed)
        return withStatus(failure(writeError.isNotEmpty() ? "Failed to write destination file: " + writeError
                                                          : juce::String("Failed to write destination file")),
                          status);

    if (const auto replaceError = temp->replaceTarget(); replaceError.isNotEmpty())
        return withStatus(failure("Failed to finalize destination file: " + replaceError), status);

    createdFolders.keep = true;
    return makeObject({ { "success", true },
                        { "path", dest->getFullPathName() },
                        { "size", dest->getSize() },
                        { "statusCode", status } });
}

//==============================================================================
namespace
{
struct UploadContext
{
    tarnvelle::RegularFileInputStream* file = nullptr;
    Transfer* transfer = nullptr;
    juce::int64 size = 0;
};

size_t readBody(char* buffer, size_t size, size_t count, void* user)
{
    auto& context = *static_cast<UploadContext*>(user);
    if (context.transfer->isStopped())
        return CURL_READFUNC_ABORT;
    const int n = context.file->read(buffer, (int) (size * count));
    return (n < 0 || context.file->error() != 0) ? CURL_READFUNC_ABORT : (size_t) n;
}

// A redirect sends the body again from the start.
int seekBody(void* user, curl_off_t offset, int origin)
{
    auto& context = *static_cast<UploadContext*>(user);
    if (origin != SEEK_SET)
        return CURL_SEEKFUNC_CANTSEEK;
    return context.file->setPosition(offset) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

size_t discardAnswer(char*, size_t size, size_t count, void*)
{
    return size * count;
}

int uploadProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent)
{
    auto& context = *static_cast<UploadContext*>(user);
    context.transfer->noteSendProgress(sent, context.size);
    return context.transfer->isStopped() ? 1 : 0;
}
} // namespace

juce::var FileSystemManager::uploadFile(const juce::String& localPath, const juce::String& url,
                                        const juce::String& contentType) const
{
    const auto source = absoluteFile(localPath);
    if (! source)
        return failure("Source file not found: " + localPath);

    // The body is streamed from the file, never held in memory; only a
    // regular file is read, so a named pipe cannot hold the network lane.
    using Kind = tarnvelle::RegularFileInputStream::Kind;
    tarnvelle::RegularFileInputStream in(*source);
    if (! in.openedOk())
    {
        if (in.kind() == Kind::missing || in.kind() == Kind::folder)
            return failure("Source file not found: " + localPath);
        if (in.kind() == Kind::unreadable)
            return failure("Failed to read file: " + localPath);
        return failure(tarnvelle::RegularFileInputStream::notRegularMessage(localPath, in.kind()));
    }
    const auto size = in.getTotalLength();

    if (! isWebAddress(url))
        return notAWebAddress(url);

    Transfer transfer(*transfers);
    transfers->add(transfer);

    UploadContext context { &in, &transfer, size };
    EasyHandle handle;
    handle.headers = curl_slist_append(handle.headers, ("Content-Type: " + singleHeaderLine(contentType)).toRawUTF8());
    handle.headers = curl_slist_append(handle.headers, "Expect:");

    setCommonOptions(handle.easy, url, uploadTimeoutMs);
    curl_easy_setopt(handle.easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle.easy, CURLOPT_INFILESIZE_LARGE, (curl_off_t) size);
    curl_easy_setopt(handle.easy, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(handle.easy, CURLOPT_READDATA, &context);
    curl_easy_setopt(handle.easy, CURLOPT_SEEKFUNCTION, seekBody);
    curl_easy_setopt(handle.easy, CURLOPT_SEEKDATA, &context);
    curl_easy_setopt(handle.easy, CURLOPT_WRITEFUNCTION, discardAnswer);
    curl_easy_setopt(handle.easy, CURLOPT_XFERINFOFUNCTION, uploadProgress);
    curl_easy_setopt(handle.easy, CURLOPT_XFERINFODATA, &context);
    curl_easy_setopt(handle.easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle.easy, CURLOPT_HTTPHEADER, handle.headers);

    const auto outcome = transfer.isStopped() ? CURLE_ABORTED_BY_CALLBACK : perform(handle.easy, transfer);
    const int status = responseCode(handle.easy);

    if (status <= 0)
    {
        if (! transfer.markFinished())
            return transfer.stoppedResult("Upload");
        return withStatus(failure("Failed to connect to upload URL"), status);
    }

    if (outcome != CURLE_OK)
    {
        if (! transfer.markFinished())
            return transfer.stoppedResult("Upload");
        return withStatus(failure("Upload stream failed"), status);
    }

    if (status >= 200 && status <= 299)
    {
        transfer.markFinished();
        return makeObject({ { "success", true }, { "size", size }, { "statusCode", status } });
    }

    if (! transfer.markFinished())
        return transfer.stoppedResult("Upload");
    return withStatus(failure("Upload failed with status " + juce::String(status)), status);
}
