/*
 * Runs one live-stream download on a fetch thread. For each hop run() checks the address, sets up
 * a fresh Transfer and drives libcurl in short slices; the body arrives through callbacks that
 * libcurl makes inside that loop, so the parse state needs no lock. The first body bytes, or the
 * end of an answer without a body, settle how the reply is read: as audio into a LiveAudioBuffer,
 * as typed frames, or as text. Outcomes go through report(), which lets only the first one out.
 * Other threads touch the fetch only through atomic flags and the multi handle kept under
 * transferLock.
 */
#include "engine/LiveStreamFetcher.h"

#include "engine/LiveAudioBuffer.h"

#include <curl/curl.h>

#include <cmath>
#include <cstring>
#include <string>

namespace
{
// Guards hooks. A hook is copied under this lock and called after it is released, so a slow hook
// does not block setHooks() and a hook may itself call it.
std::mutex hooksLock;
LiveStreamFetcher::Hooks hooks;
// In milliseconds, 0 for no cap. Each run() reads it once at its start, so a change leaves a
// running fetch as it was.
std::atomic<int> timeoutCap { 0 };

// How long one slice of the transfer may wait for the socket before the
// cancelled flag is looked at again.
constexpr int sliceMs = 20;
// Error and plain replies are text for the page; one that never ends is cut
// here and counts as malformed.
constexpr size_t maxTextBody = 16777216;

double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

// Lengths on the wire have their most significant byte first: the bytes 00 00 01 00 give 256.
juce::uint32 bigEndian32(const char* p)
{
    return juce::ByteOrder::bigEndianInt(p);
}
} // namespace

//==============================================================================
void LiveStreamFetcher::setHooks(Hooks newHooks)
{
    std::lock_guard<std::mutex> g(hooksLock);
    hooks = std::move(newHooks);
}

// A negative value counts as 0 and so lifts the cap.
void LiveStreamFetcher::setTimeoutCapForTesting(int milliseconds)
{
    timeoutCap.store(juce::jmax(0, milliseconds));
}

bool LiveStreamFetcher::isAllowedAddress(const juce::String& url)
{
    // Nothing a URL parser might read differently from this one: no blanks,
    // control characters or backslashes anywhere.
    for (auto c : url)
        if (c <= 0x20 || c == 0x7f || c == '\\')
            return false;

    // Refuses both a missing "://" (-1) and an empty scheme (0).
    const auto schemeEnd = url.indexOf("://");
    if (schemeEnd <= 0)
        return false;
    const auto scheme = url.substring(0, schemeEnd).toLowerCase();
    const auto rest = url.substring(schemeEnd + 3);
    // The authority ends at the first slash, question mark or hash, so a query directly after the
    // host does not become part of it.
    const auto authorityEnd = rest.indexOfAnyOf("/?#");
    const auto authority = authorityEnd < 0 ? rest : rest.substring(0, authorityEnd);
    if (authority.isEmpty())
        return false;

    // With https the host, port and user information are not looked at further; the rest of the
    // rule is for plain http.
    if (scheme == "https")
        return true;
    // User information is refused as a whole, so the host comparison below never has to separate
    // it from the host.
    if (scheme != "http" || authority.containsChar('@'))
        return false;

    juce::String host, port;
    if (authority.startsWithChar('['))
    {
        // A bracketed IPv6 host holds colons itself, so it is cut at the closing bracket instead
        // of the first colon: "[::1]:8080" gives the host "[::1]" and the port "8080".
        const auto close = authority.indexOfChar(']');
        if (close < 0)
            return false;
        host = authority.substring(0, close + 1);
        // Only a port may follow the bracket. With nothing after it, the port below comes out
        // empty.
        const auto after = authority.substring(close + 1);
        if (after.isNotEmpty() && ! after.startsWithChar(':'))
            return false;
        port = after.substring(1);
    }
    else
    {
        host = authority.upToFirstOccurrenceOf(":", false, false);
        port = authority.fromFirstOccurrenceOf(":", false, false);
    }

    // An empty port passes, whether there was no colon or nothing after it.
    if (port.isNotEmpty() && (! port.containsOnly("0123456789") || port.length() > 5))
        return false;

    // The whole host must match, so a longer name that merely begins with "localhost" is refused.
    host = host.toLowerCase();
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

//==============================================================================
class LiveStreamFetcher::FetchThread : public juce::Thread
{
public:
    explicit FetchThread(LiveStreamFetcher& f) : juce::Thread("LiveStreamFetch"), owner(f) {}
    void run() override { owner.run(); }

private:
    // Stays valid for the whole run, because the fetcher's destructor joins this thread before its
    // members go.
    LiveStreamFetcher& owner;
};

//==============================================================================
// One HTTP exchange: the answer's head decides how its body is read.
struct LiveStreamFetcher::Transfer
{
    // Leaves undecided once per hop, in decide(), and selects how receive() treats the bytes from
    // then on.
    enum class Mode { undecided, redirect, errorBody, relay, framed, plain };

    LiveStreamFetcher& owner;
    CURL* easy = curl_easy_init();
    curl_slist* headerList = nullptr;
    Mode mode = Mode::undecided;
    int status = 0;
    // Set when the text limit stopped the read, so that run() can tell this from a lost
    // connection; libcurl reports both as a failed transfer.
    bool textTooLong = false;
    bool stoppedByFrame = false;   // a result, error or malformed frame ended the stream
    // The silence time-out counts from here. It starts at construction, so waiting for the
    // connection counts too, and each header line or body block moves it on.
    double lastProgressMs = nowMs();
    juce::MemoryBlock text;
    // The framed reply's parse: the header being read, then the payload. PCM
    // goes into the buffer as it arrives (whole frames; a frame split between
    // reads waits in pcmCarry); other payloads are collected whole.
    char header[5] {};
    int headerFill = 0;
    bool inPayload = false;
    int frameType = 0;
    juce::uint32 payloadLeft = 0;
    std::string payload;
    // Four bytes hold the largest sample frame, two channels of 16 bits.
    char pcmCarry[4] {};
    int pcmCarried = 0;
    char carry[4] {};              // a relay frame split between two blocks
    int carried = 0;

    explicit Transfer(LiveStreamFetcher& f) : owner(f) {}
    // libcurl keeps only a pointer to the header list, so the handle goes first and the list after
    // it. By then run() has taken the handle out of its multi handle.
    ~Transfer()
    {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
    }

    // Runs on the first body block, or from run() when an answer had no body. Only a 2xx answer
    // reaches the hook and the audio modes; a framed reply gets no buffer yet, because its
    // metadata may name another format.
    void decide()
    {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        status = (int) code;

        if (status >= 300 && status < 400)
        {
            mode = Mode::redirect;
            return;
        }
        if (status < 200 || status >= 300)
        {
            mode = Mode::errorBody;
            return;
        }

        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> g(hooksLock);
            hook = hooks.afterConnect;
        }
        if (hook)
            hook();

        if (owner.request.kind == relay)
        {
            // A relay carries no format of its own, so the buffer gets the fixed one. It exists
            // before the first bytes are stored, and also when the body turns out empty.
            owner.createBuffer(44100.0, 2);
            mode = Mode::relay;
            return;
        }

        const char* type = nullptr;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
        // Compares only the beginning, so parameters after the type do not matter. A missing type,
        // or any other, makes the reply plain text.
        mode = type != nullptr && juce::String(type).trim().startsWithIgnoreCase(framedContentType) ? Mode::framed
                                                                                                    : Mode::plain;
    }

    // Answers false to stop reading.
    bool receive(const char* data, size_t size)
    {
        lastProgressMs = nowMs();
        if (mode == Mode::undecided)
            decide();

        switch (mode)
        {
            case Mode::redirect:
            case Mode::errorBody:
            case Mode::plain:
                // Tested before appending, so the collected text never grows past the limit. The
                // false answer makes onBody() end the transfer.
                if (text.getSize() + size > maxTextBody)
                {
                    textTooLong = true;
                    return false;
                }
                text.append(data, size);
                return true;
            case Mode::relay:
                receiveRelay(data, size);
                return true;
            case Mode::framed:
                return receiveFramed(data, size);
            case Mode::undecided:
                break;
        }
        return false;
    }

    // The buffer ignores a trailing part of a frame, so blocks are cut to whole 4-byte frames here
    // and the rest waits in carry. Two blocks of 6 bytes: the first stores 4 and keeps 2; the
    // second completes that frame with 2 bytes and stores its other 4.
    void receiveRelay(const char* data, size_t size)
    {
        auto& buffer = *owner.buffer;
        if (carried > 0)
        {
            const auto take = juce::jmin((size_t) (4 - carried), size);
            memcpy(carry + carried, data, take);
            carried += (int) take;
            data += take;
            size -= take;
            // The block was too short even to complete the waiting frame; wait for the next one.
            if (carried < 4)
                return;
            buffer.appendInterleaved16(carry, 4);
            carried = 0;
        }
        // Clearing the two low bits rounds down to a multiple of 4: 11 bytes give 8 to store and 3
        // to carry.
        const auto whole = size & ~(size_t) 3;
        if (whole > 0)
            buffer.appendInterleaved16(data, whole);
        carried = (int) (size - whole);
        memcpy(carry, data + whole, (size_t) carried);
    }

    // Answers false to stop reading (the stream ended by a frame).
    bool receiveFramed(const char* data, size_t size)
    {
        // Alternates between header and payload until the block is used up. The position is kept
        // in members, so a block may end at any byte of either, and one block may hold several
        // frames.
        while (size > 0)
        {
            if (! inPayload)
            {
                const auto take = juce::jmin((size_t) (5 - headerFill), size);
                memcpy(header + headerFill, data, take);
                headerFill += (int) take;
                data += take;
                size -= take;
                if (headerFill < 5)
                    return true;

                // A header is one type byte and a 4-byte length: 02 00 00 00 08 announces 8 bytes
                // of PCM. The length is checked before any payload is taken, which bounds what
                // payload can collect.
                headerFill = 0;
                frameType = (unsigned char) header[0];
                payloadLeft = bigEndian32(header + 1);
                if (frameType < 1 || frameType > 4 || payloadLeft > maxFramePayload)
                    return malformed();
                inPayload = true;
                payload.clear();
                // An incomplete sample frame at the end of one PCM payload is dropped, not joined
                // to the next payload.
                pcmCarried = 0;
                // Audio that comes before any metadata gets the default format.
                if (frameType == 2 && owner.buffer == nullptr)
                    owner.createBuffer(44100.0, 2);
            }
            else
            {
                // Takes no more than this frame still lacks; what remains of the block belongs to
                // the next header. The result never exceeds payloadLeft, so the cast further down
                // loses nothing.
                const auto take = (size_t) juce::jmin((juce::uint64) payloadLeft, (juce::uint64) size);
                if (frameType == 2)
                    appendPcm(data, take);
                else
                    payload.append(data, take);
                data += take;
                size -= take;
                payloadLeft -= (juce::uint32) take;
            }

            // Stands outside both branches so that a frame of length 0 is finished right after its
            // header, without waiting for another byte.
            if (inPayload && payloadLeft == 0)
            {
                inPayload = false;
                // PCM was stored as it came; the other types are handled whole. After a result or
                // error frame the remaining bytes are not read.
                if (frameType != 2 && ! handleFrame(frameType, payload.data(), (juce::uint32) payload.size()))
                    return false;
            }
        }
        return true;
    }

    // Works like receiveRelay(), but the frame size follows the buffer: 2 bytes for mono, 4 for
    // stereo. With mono, 5 bytes store two frames and carry one byte.
    void appendPcm(const char* data, size_t size)
    {
        auto& buffer = *owner.buffer;
        const auto bytesPerFrame = (size_t) buffer.getNumChannels() * 2;
        if (pcmCarried > 0)
        {
            const auto take = juce::jmin(bytesPerFrame - (size_t) pcmCarried, size);
            memcpy(pcmCarry + pcmCarried, data, take);
            pcmCarried += (int) take;
            data += take;
            size -= take;
            if ((size_t) pcmCarried < bytesPerFrame)
                return;
            buffer.appendInterleaved16(pcmCarry, bytesPerFrame);
            pcmCarried = 0;
        }
        const auto whole = size - size % bytesPerFrame;
        if (whole > 0)
            buffer.appendInterleaved16(data, whole);
        pcmCarried = (int) (size - whole);
        memcpy(pcmCarry, data + whole, (size_t) pcmCarried);
    }

    // Reports at once and answers false, so callers can return it directly to stop the read.
    bool malformed()
    {
        stoppedByFrame = true;
        owner.report(false, 502, malformedBody);
        return false;
    }

    // A whole metadata, result or error frame.
    bool handleFrame(int type, const char* bytes, juce::uint32 length)
    {
        switch (type)
        {
            case 1:
            {
                const auto metadata = juce::String::fromUTF8(bytes, (int) length);
                const auto parsed = juce::JSON::parse(metadata);
                // These defaults stand when the text is not a JSON object or lacks the property.
                auto channels = 2.0, rate = 44100.0;
                if (auto* object = parsed.getDynamicObject())
                {
                    // A rate or channel count that no device plays is no stream.
                    for (auto [key, value] : { std::pair { "channels", &channels }, std::pair { "sampleRate", &rate } })
                        if (object->hasProperty(key))
                        {
                            // A property that is present must be a number; a quoted "2" is
                            // malformed, not converted.
                            const auto& v = object->getProperty(key);
                            if (! (v.isInt() || v.isInt64() || v.isDouble()))
                                return malformed();
                            *value = (double) v;
                        }
                }
                // The channel count is compared before it is cast, so 1.5 is refused instead of
                // becoming 1.
                if (! std::isfinite(rate) || rate < 8000.0 || rate > 384000.0 || (channels != 1.0 && channels != 2.0))
                    return malformed();
                // Readers may already hold the buffer, so its format is fixed by whichever came
                // first, PCM or metadata. Later metadata still reaches the callback but changes no
                // format.
                if (owner.buffer == nullptr)
                    owner.createBuffer(rate, (int) channels);
                if (owner.callbacks.metadata)
                    owner.callbacks.metadata(metadata);
                return true;
            }
            case 3:
                stoppedByFrame = true;
                // The result frame is a success by its type; its payload is passed on as the body
                // unparsed.
                owner.report(true, 200, juce::String::fromUTF8(bytes, (int) length));
                return false;
            default:
            {
                const auto parsed = juce::JSON::parse(juce::String::fromUTF8(bytes, (int) length));
                // An error frame without a numeric status, or one that is not a JSON object,
                // counts as 500.
                const auto& statusValue = parsed.getProperty("status", 500);
                const int errorStatus = statusValue.isInt() || statusValue.isInt64() || statusValue.isDouble()
                                            ? (int) statusValue : 500;
                stoppedByFrame = true;
                // Hands on only the inner payload, written back as JSON on one line.
                owner.report(false, errorStatus, juce::JSON::toString(parsed.getProperty("payload", {}), true));
                return false;
            }
        }
    }

    // libcurl takes any answer other than the block's length as a write error and ends the
    // transfer. That is how a cancel, a final frame and the text limit stop it from within.
    static size_t onBody(char* data, size_t size, size_t count, void* user)
    {
        auto& self = *static_cast<Transfer*>(user);
        if (self.owner.cancelled.load())
            return 0;
        const auto length = size * count;
        return self.receive(data, length) ? length : 0;
    }

    // The line's text is not used; it only counts as progress, so an answer whose head arrives
    // slowly does not time out.
    static size_t onHeader(char*, size_t size, size_t count, void* user)
    {
        auto& self = *static_cast<Transfer*>(user);
        self.lastProgressMs = nowMs();
        return self.owner.cancelled.load() ? 0 : size * count;
    }
};

//==============================================================================
LiveStreamFetcher::LiveStreamFetcher(Request r, Callbacks c)
    : request(std::move(r)), callbacks(std::move(c)), thread(std::make_unique<FetchThread>(*this))
{
}

// The join has no time limit, so the cancel must come first. The fetch thread itself must not get
// here, for instance by deleting the fetcher in a callback, since it would wait for itself.
LiveStreamFetcher::~LiveStreamFetcher()
{
    cancel();
    thread->stopThread(-1);
}

void LiveStreamFetcher::start()
{
    thread->startThread();
}

// The flag is set before the wake-up, so the woken loop already sees it. With no transfer active
// the flag alone keeps the next hop from starting.
void LiveStreamFetcher::cancel()
{
    cancelled.store(true);
    wakeTransfer();
}

// Holding the lock during the wake-up keeps run() from destroying the handle meanwhile, because
// run() clears activeMulti under the same lock before it cleans up.
void LiveStreamFetcher::wakeTransfer()
{
    std::lock_guard<std::mutex> g(transferLock);
    if (activeMulti != nullptr)
        curl_multi_wakeup(static_cast<CURLM*>(activeMulti));
}

void LiveStreamFetcher::createBuffer(double rate, int channels)
{
    buffer = std::make_shared<LiveAudioBuffer>(rate, channels);
    if (callbacks.bufferCreated)
        callbacks.bufferCreated(buffer);
}

// The exchange lets only the first call through, so later code may report again without harm. The
// buffer is complete before the callback runs, so whoever hears of the end finds the final frame
// count.
void LiveStreamFetcher::report(bool ok, int status, const juce::String& body)
{
    if (finishedReported.exchange(true))
        return;
    if (buffer != nullptr)
        buffer->markComplete();
    if (callbacks.finished)
        callbacks.finished(ok, status, body);
}

void LiveStreamFetcher::run()
{
    auto url = request.url;
    bool post = request.kind == framed;
    // The previous hop's status, for ends without an answer of their own: a 302 to a refused
    // target is reported with 302.
    int lastStatus = 0;

    const auto cap = timeoutCap.load();
    // The cap can only shorten: a cap of 200 turns 300,000 into 200. A result below 1 becomes 1.
    const auto timeoutMs = juce::jmax(1, cap > 0 ? juce::jmin(cap, request.timeoutMs) : request.timeoutMs);

    for (int hop = 0; ! cancelled.load(); ++hop)
    {
        if (! isAllowedAddress(url))
        {
            report(false, lastStatus, "connection failed");
            break;
        }

        // Each hop gets its own handle, parse state and progress clock, freed when the pass ends.
        Transfer transfer(*this);
        auto* easy = transfer.easy;
        for (const auto& line : juce::StringArray::fromTokens(request.headers, "\r\n", {}))
            if (line.isNotEmpty())
                transfer.headerList = curl_slist_append(transfer.headerList, line.toRawUTF8());
        if (post)
        {
            transfer.headerList = curl_slist_append(transfer.headerList, "Content-Type: application/json");
            // libcurl does not copy the body but reads it during the transfer; request is constant
            // and outlives the thread, so the pointer stays good. The size is in bytes, not
            // characters.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) request.body.getNumBytesAsUTF8());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.toRawUTF8());
        }
        else
        {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        // No wait for a "100 Continue" that a generator may never send.
        transfer.headerList = curl_slist_append(transfer.headerList, "Expect:");

        curl_easy_setopt(easy, CURLOPT_URL, url.toRawUTF8());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
        // libcurl must not use signals for its time-outs in a program with several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);   // followed below, each target checked
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, (long) timeoutMs);
        // Larger reads than libcurl's 16 KB: a generator on this machine can
        // send faster than one small read per wake-up keeps up with.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Transfer::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, Transfer::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);

        CURLM* multi = curl_multi_init();
        curl_multi_add_handle(multi, easy);
        {
            // From here cancel() can wake the poll. A cancel that came just before is caught by
            // the loop's own test.
            std::lock_guard<std::mutex> g(transferLock);
            activeMulti = multi;
        }

        // Short slices: a cancel or a silent server is noticed within one.
        int running = 1;
        bool transferFailed = false;
        while (running > 0 && ! cancelled.load())
        {
            if (curl_multi_perform(multi, &running) != CURLM_OK)
            {
                transferFailed = true;
                break;
            }
            if (running == 0)
                break;
            // Tested after libcurl has run, so bytes that just arrived count first. It limits
            // silence, not the whole transfer: a long stream that keeps sending goes on.
            if (nowMs() - transfer.lastProgressMs > timeoutMs)
            {
                transferFailed = true;   // nothing arrived for the whole time-out
                break;
            }
            // Returns early on socket activity or a wake-up, otherwise after one slice.
            curl_multi_poll(multi, nullptr, 0, sliceMs, nullptr);
        }

        // A failed transfer shows up in these messages, not in the result of curl_multi_perform.
        // They must be read before the handle is removed, which ends their validity.
        int messages = 0;
        while (auto* message = curl_multi_info_read(multi, &messages))
            if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK)
                transferFailed = true;

        {
            // Cleared before the clean-up below, so cancel() cannot wake a handle that is gone.
            std::lock_guard<std::mutex> g(transferLock);
            activeMulti = nullptr;
        }
        curl_multi_remove_handle(multi, easy);
        curl_multi_cleanup(multi);

        // Without a body onBody() never ran, as with many redirects, so the status is judged here.
        // A code of 0 means that no answer came.
        if (transfer.mode == Transfer::Mode::undecided && ! cancelled.load())
        {
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            if (code > 0)
                transfer.decide();
        }
        lastStatus = transfer.status;

        // Comes before the other outcomes because a cancel also makes the transfer look failed. If
        // a frame already reported its result, this report does nothing.
        if (cancelled.load())
        {
            report(false, transfer.status, "cancelled");
            break;
        }
        if (transfer.status <= 0)
        {
            report(false, 0, "connection failed");
            break;
        }

        using Mode = Transfer::Mode;
        if (transfer.mode == Mode::redirect)
        {
            char* location = nullptr;
            // libcurl has already resolved a relative target against the current address. The text
            // belongs to the easy handle, so it is copied into url before this pass ends.
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
            if (location == nullptr || hop >= maxRedirects)
            {
                // Without a target, or on the sixth redirect in a row (hop 5), the redirect is
                // itself the final answer, with its own status and text.
                report(false, transfer.status, transfer.textTooLong ? juce::String(malformedBody)
                                                                    : transfer.text.toString());
                break;
            }
            url = juce::String::fromUTF8(location);
            // As browsers and libcurl do: 303 always, and 301 or 302 after a
            // POST, continue with GET; 307 and 308 repeat the request.
            if (transfer.status == 301 || transfer.status == 302 || transfer.status == 303)
                post = false;
            continue;   // the target is checked at the top before it is contacted
        }

        if (transfer.mode == Mode::errorBody)
        {
            // The server's status is kept even when its error text was cut off.
            report(false, transfer.status, transfer.textTooLong ? juce::String(malformedBody)
                                                                : transfer.text.toString());
            break;
        }

        // The frame has already been reported. Stopping the read there also set transferFailed,
        // which says nothing about the result.
        if (transfer.stoppedByFrame)
            break;

        // The order matters: a framed reply without a result or error frame is incomplete even if
        // the connection closed normally, and the text limit is tested before transferFailed
        // because reaching it causes that failure.
        if (transfer.mode == Mode::framed)
            report(false, 0, endedEarlyBody);
        else if (transfer.textTooLong)
            report(false, 502, malformedBody);
        else if (transferFailed)
            report(false, transfer.status, "connection failed");   // cut off: not the whole body
        else if (transfer.mode == Mode::relay)
            report(true, transfer.status, {});
        else
            report(true, 200, transfer.text.toString());
        break;
    }

    // Cancelled before the connection, or any path that did not report.
    report(false, cancelled.load() ? lastStatus : 0, "cancelled");

    std::function<void()> exitHook;
    {
        std::lock_guard<std::mutex> g(hooksLock);
        exitHook = hooks.beforeExit;
    }
    if (exitHook)
        exitHook();
    // The last step: whoever sees it may delete the fetcher, and the join then takes hardly any
    // time.
    threadExited.store(true);
}
