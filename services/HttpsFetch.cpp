/*
 * Fetches one address over HTTPS with a new libcurl handle for each hop, following redirects in
 * its own loop. get checks the address, runs the blocking transfer, then either returns or goes
 * round again with the next address. While libcurl runs, it passes the reply in chunks to receive,
 * which fills a Body on get's stack and cuts the transfer by refusing a chunk. The flags left in
 * Body tell get whether the cut was an overflow or the wanted end. A mutex guards the shared
 * certificate file.
 */
#include "services/HttpsFetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace tarnvelle
{
namespace
{
std::mutex seamLock;
// Built on first use. Callers hold seamLock for as long as they use the reference.
juce::File& authorityFile()
{
    static juce::File file;
    return file;
}

struct Body
{
    std::string bytes;
    size_t cap = 0;
    bool stopAtBlankLine = false;
    bool tooLarge = false;
    bool headerComplete = false;
};

// Returning 0 for a non-empty chunk makes libcurl end the transfer with CURLE_WRITE_ERROR. A chunk
// that would pass the cap is dropped whole: with a cap of 100 and 90 bytes held, 10 more fit and
// 11 are refused.
size_t receive(char* data, size_t size, size_t count, void* user)
{
    auto& body = *static_cast<Body*>(user);
    const auto length = size * count;
    if (body.bytes.size() + length > body.cap)
    {
        body.tooLarge = true;
        return 0;
    }
    body.bytes.append(data, length);
    // The search covers the whole body, so a blank line split over two chunks is found too. Bytes
    // that follow it in the same chunk stay in the body.
    if (body.stopAtBlankLine && body.bytes.find("\n\n") != std::string::npos)
    {
        body.headerComplete = true;
        return 0; // the rest (block checksums) is not needed
    }
    return length;
}
} // namespace

void HttpsFetch::setCertificateAuthorityFileForTesting(const juce::File& file)
{
    std::lock_guard<std::mutex> guard(seamLock);
    authorityFile() = file;
}

juce::File HttpsFetch::certificateAuthorityFileForTesting()
{
    std::lock_guard<std::mutex> guard(seamLock);
    return authorityFile();
}

bool HttpsFetch::isHttpsAddress(const juce::String& url)
{
    if (! url.startsWithIgnoreCase("https://"))
        return false;
    const auto rest = url.substring(8);
    return rest.isNotEmpty() && ! rest.startsWithChar('/') && ! rest.containsAnyOf(" \t\r\n");
}

HttpsFetch::Result HttpsFetch::get(const juce::String& firstUrl, const Options& options)
{
    Result result;
    // One copy serves all hops, and the lock is not held while the network is waited for.
    juce::File authority;
    {
        std::lock_guard<std::mutex> guard(seamLock);
        authority = authorityFile();
    }

    auto url = firstUrl;
    for (int redirects = 0;; ++redirects)
    {
        if (! isHttpsAddress(url))
        {
            result.streamError = true;
            // After a redirect this still holds the previous hop's 3xx, but the refused address
            // was never asked.
            result.status = 0;
            result.error = redirects == 0 ? "not an https address" : "redirect to a non-https address";
            return result;
        }

        CURL* easy = curl_easy_init();
        if (easy == nullptr)
        {
            result.streamError = true;
            result.error = "no transfer handle";
            return result;
        }
        Body body;
        body.cap = options.maxBodyBytes;
        body.stopAtBlankLine = options.stopAtBlankLine;

        curl_easy_setopt(easy, CURLOPT_URL, url.toRawUTF8());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (authority != juce::File())
            curl_easy_setopt(easy, CURLOPT_CAINFO, authority.getFullPathName().toRawUTF8());
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, (long) options.connectTimeoutMs);
        // A server that stops sending is given up like one that never answers.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Whole seconds: 30000 ms gives 30, while 500 ms would give 0, which switches libcurl's
        // check off, hence the minimum of 1.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, (long) std::max(1, options.connectTimeoutMs / 1000));
        if (options.userAgent.isNotEmpty())
            curl_easy_setopt(easy, CURLOPT_USERAGENT, options.userAgent.toRawUTF8());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, receive);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);

        const auto outcome = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        // libcurl gives the redirect target as an absolute URL in memory owned by the handle, so
        // it is copied before the cleanup.
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
        const juce::String next = location != nullptr ? juce::String::fromUTF8(location) : juce::String();
        curl_easy_cleanup(easy);

        result.status = (int) status;
        const bool cutOnPurpose = outcome == CURLE_WRITE_ERROR && body.headerComplete;
        if (outcome != CURLE_OK && ! cutOnPurpose)
        {
            result.streamError = true;
            result.tooLarge = body.tooLarge;
            result.error = body.tooLarge ? juce::String("body larger than ") + juce::String((juce::int64) options.maxBodyBytes) + " bytes"
                                         : juce::String(curl_easy_strerror(outcome));
            // With a status in hand, a broken transfer goes on, so a partial body can be returned
            // together with streamError.
            if (status == 0 || body.tooLarge)
                return result;
        }

        if (status >= 300 && status < 400 && next.isNotEmpty())
        {
            // With maxRedirects at 5, five redirects are followed and a sixth one ends here.
            if (redirects >= options.maxRedirects)
            {
                result.streamError = true;
                result.error = "too many redirects";
                return result;
            }
            url = next;
            continue;
        }

        result.body = std::move(body.bytes);
        return result;
    }
}
} // namespace tarnvelle
