#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace tarnvelle
{
// One HTTPS GET for the update service, on its own libcurl easy handle:
// certificates verified, https only, redirects followed here rather than by
// libcurl so that each target is checked (https again) before it is asked,
// and the body capped. Blocking; call it off the message thread.
class HttpsFetch
{
public:
    struct Options
    {
        int connectTimeoutMs = 30000;
        int maxRedirects = 5;
        size_t maxBodyBytes = 1024 * 1024;
        // Ends the transfer once the body holds a blank line (a header block).
        bool stopAtBlankLine = false;
        juce::String userAgent;
    };

    struct Result
    {
        int status = 0;            // the last answer's status, 0 when none came
        bool streamError = false;  // the transfer failed or was cut
        bool tooLarge = false;     // the body passed maxBodyBytes
        std::string body;
        juce::String error;        // why the transfer failed, for debug records
    };

    static Result get(const juce::String& url, const Options& options);

    // Whether an address may be fetched: "https://" and a host.
    static bool isHttpsAddress(const juce::String& url);

    // Tests trust their own certificate authority through this file; empty
    // means the system's store.
    static void setCertificateAuthorityFileForTesting(const juce::File& file);
    static juce::File certificateAuthorityFileForTesting();
};
} // namespace tarnvelle
