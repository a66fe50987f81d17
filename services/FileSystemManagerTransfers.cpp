// Downloads (the framework's web input stream over libcurl) and uploads (a
// libcurl handle of our own, because the framework keeps a whole request
// body in memory). Both register with the transfer registry, whose watchdog
// stops a transfer that no longer moves data.
#include "services/FileSystemManager.h"

#include "services/FileServiceHelpers.h"

#include <curl/curl.h>

using namespace tarnvelle::fileservice;
using Transfer = tarnvelle::NetworkTransfers::Transfer;

namespace
{
constexpr int downloadTimeoutMs = 30000;
constexpr int uploadTimeoutMs = 25000;
constexpr int maxRedirects = 5;
constexpr int blockBytes = 16384;

juce::var withStatus(juce::var result, int statusCode)
{
    result.getDynamicObject()->setProperty("statusCode", statusCode);
    return result;
}

// Header values from the page must not smuggle further header lines.
juce::String singleHeaderLine(const juce::String& value)
{
    return value.upToFirstOccurrenceOf("\r", false, false).upToFirstOccurrenceOf("\n", false, false);
}
} // namespace

juce::var FileSystemManager::downloadFile(const juce::String& url, const juce::String& destPath) const
{
    return downloadFile(url, destPath, nullptr);
}

juce::var FileSystemManager::downloadFile(const juce::String& url, const juce::String& destPath, Progress progress) const
{
    const auto dest = absoluteFile(destPath);
    if (dest)
        dest->getParentDirectory().createDirectory();

    // Declared before the transfer so that the transfer leaves the registry
    // before the stream it may cancel is destroyed.
    std::unique_ptr<juce::WebInputStream> stream;
    Transfer transfer(*transfers);
    transfers->add(transfer);

    // libcurl follows at most five redirects, and only to HTTP, HTTPS and FTP
    // (never to local files).
    stream = std::make_unique<juce::WebInputStream>(juce::URL::createWithoutParsing(url), false);
    stream->withConnectionTimeout(downloadTimeoutMs).withNumRedirectsToFollow(maxRedirects);
    transfer.attachStream(stream.get());

    const bool connected = stream->connect(&transfer);
    if (transfer.isStopped())
        return transfer.stoppedResult("Download");

    // The framework reports a refused connection as connected with no answer.
    const int status = stream->getStatusCode();
    if (! connected || (status <= 0 && stream->isError()))
        return withStatus(failure("Failed to connect to URL"), status);

    const auto contentLength = stream->getTotalLength();
    transfer.setTotalBytes(contentLength);

    if (status < 200 || status > 299)
        return withStatus(failure("Download failed with status " + juce::String(status)), status);

    if (! dest || dest->isDirectory())
        return withStatus(failure("Failed to open destination file"), status);

    juce::TemporaryFile temp(*dest);
    juce::int64 total = 0;
    bool writeFailed = false;
    bool streamFailed = false;
    {
        juce::FileOutputStream out(temp.getFile(), blockBytes);
        if (out.failedToOpen())
            return withStatus(failure("Failed to open destination file"), status);

        juce::HeapBlock<char> buffer(blockBytes);
        while (transfer.state() == tarnvelle::NetworkTransfers::running && ! stream->isExhausted())
        {
            const int n = stream->read(buffer.get(), blockBytes);
            if (n <= 0)
                break;
            if (! out.write(buffer.get(), (size_t) n))
            {
                writeFailed = true;
                break;
            }
            total += n;
            transfer.noteBytesReceived(total);
            if (progress)
                progress(total, contentLength);
        }
        out.flush();
        streamFailed = out.getStatus().failed();

        const bool complete = ! writeFailed && contentLength >= 0 && total == contentLength;
        const bool transportError = stream->isError();
        const bool finishedFirst = transfer.markFinished();

        if (! complete)
        {
            if (! finishedFirst)
                return transfer.stoppedResult("Download");
            if (writeFailed)
                return withStatus(failure("Failed to write destination file"), status);
            // A body shorter (or longer) than announced is a broken download,
            // never a finished one.
            if (contentLength >= 0)
                return withStatus(failure("Download incomplete: received " + juce::String(total) + " of "
                                          + juce::String(contentLength) + " bytes"),
                                  status);
            if (transportError)
                return withStatus(failure("Download stream failed"), status);
        }
    }

    if (streamFailed || ! syncFile(temp.getFile()))
        return withStatus(failure("Failed to write destination file"), status);

    if (replaceTargetWith(temp.getFile(), *dest).isNotEmpty())
        return withStatus(failure("Failed to finalize destination file"), status);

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
    juce::FileInputStream* file = nullptr;
    Transfer* transfer = nullptr;
    juce::int64 size = 0;
};

size_t readBody(char* buffer, size_t size, size_t count, void* user)
{
    auto& context = *static_cast<UploadContext*>(user);
    if (context.transfer->isStopped())
        return CURL_READFUNC_ABORT;
    const int n = context.file->read(buffer, (int) (size * count));
    return n < 0 ? CURL_READFUNC_ABORT : (size_t) n;
}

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
    if (! source || ! source->existsAsFile())
        return failure("Source file not found: " + localPath);

    juce::FileInputStream in(*source);
    if (in.failedToOpen())
        return failure("Failed to read file: " + localPath);
    const auto size = in.getTotalLength();

    Transfer transfer(*transfers);
    transfers->add(transfer);

    UploadContext context { &in, &transfer, size };
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Content-Type: " + singleHeaderLine(contentType)).toRawUTF8());
    headers = curl_slist_append(headers, "Expect:");

    const auto userAgent = juce::String("curl/") + curl_version_info(CURLVERSION_NOW)->version;
    const long timeoutSeconds = (uploadTimeoutMs + 999) / 1000;

    curl_easy_setopt(easy, CURLOPT_URL, url.toRawUTF8());
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, (curl_off_t) size);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(easy, CURLOPT_READDATA, &context);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, seekBody);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &context);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardAnswer);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, uploadProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &context);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.toRawUTF8());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, (long) maxRedirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 100L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeoutSeconds);
    curl_multi_add_handle(multi, easy);

    // Driven in short slices so that a stop from the watchdog or cancelAll
    // ends even a connect that is still waiting.
    int running = 1;
    CURLcode outcome = CURLE_OK;
    while (running > 0 && ! transfer.isStopped())
    {
        if (curl_multi_perform(multi, &running) != CURLM_OK)
        {
            outcome = CURLE_SEND_ERROR;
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

    long responseCode = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &responseCode);
    const int status = (int) responseCode;

    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);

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
