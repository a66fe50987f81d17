// The sign-in half of AuthManager: PKCE values from a secure random source,
// the loopback listener and the authorization address. The credential files
// are in AuthCredentials.cpp.
#include "services/AuthManager.h"

#include "platform/AppFolders.h"
#include "platform/ExternalLauncher.h"

#include <juce_events/juce_events.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// Google's authorization page; authorizationUrl appends the query to it.
constexpr const char* authorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
// A random port may already be taken, so startGoogleOAuth tries this many before it reports
// failure.
constexpr int portTries = 5;
// Limits the request line and headers together, including the blank line that ends them.
constexpr size_t maxRequestBytes = 8192;
constexpr size_t maxOpenConnections = 16;
// Upper bound on one wait in the listener loop, and so on how late it notices a stop request or a
// passed deadline. It must stay well below the waits given to stopThread.
constexpr int pollSliceMs = 100;

// Guards the replaceable source below, which is shared by all AuthManager instances.
std::mutex randomSourceLock;
// A function-local static is built on first use, so it is ready whichever caller comes first. An
// empty function means that no replacement is set.
std::function<bool(unsigned char*, size_t)>& randomSourceOverride()
{
    static std::function<bool(unsigned char*, size_t)> source;
    return source;
}

// The verifier and the state must not be guessable: they come from the
// operating system's generator through OpenSSL, never from juce::Random.
bool secureRandomBytes(unsigned char* out, size_t count)
{
    {
        // The lock is held while the replacement runs, so setRandomSourceForTesting cannot swap it
        // out in the middle of a call. RAND_bytes runs after the lock is released.
        std::lock_guard<std::mutex> guard(randomSourceLock);
        if (auto& source = randomSourceOverride())
            return source(out, count);
    }
    // RAND_bytes returns 1 only on success; with any other result the buffer must not be used.
    return RAND_bytes(out, (int) count) == 1;
}

juce::var makeResult(std::initializer_list<std::pair<const char*, juce::var>> members)
{
    // The unique_ptr owns the object while the properties are set, so an exception cannot leak it.
    // After release() the var holds the reference.
    auto object = std::make_unique<juce::DynamicObject>();
    for (const auto& [key, value] : members)
        object->setProperty(key, value);
    return juce::var(object.release());
}

juce::var errorResult(const juce::String& text)
{
    return makeResult({ { "error", text } });
}

void postResult(const AuthManager::Callback& callback, const juce::var& result)
{
    // The lambda copies both the callback and the result, so they outlive the listener thread and
    // the AuthManager that posted them. An empty callback is skipped.
    juce::MessageManager::callAsync([callback, result] {
        if (callback)
            callback(result);
    });
}

// Every byte but letters, digits, "_-.~" and "()" as %XX.
juce::String escapeParameter(const juce::String& text)
{
    static const char* hex = "0123456789ABCDEF";
    juce::String out;
    // Walks the UTF-8 bytes, not the characters, so one accented letter gives several escapes: "é"
    // becomes %C3%A9 and a space %20.
    for (auto* p = text.toRawUTF8(); *p != 0; ++p)
    {
        const auto c = (unsigned char) *p;
        // The check against 0x80 keeps bytes of multi-byte characters out of this branch, where
        // they could pass for letters.
        if (juce::CharacterFunctions::isLetterOrDigit((char) c) && c < 0x80)
            out << (char) c;
        else if (std::strchr("_-.~()", (char) c) != nullptr)
            out << (char) c;
        else
            out << '%' << hex[c >> 4] << hex[c & 15];
    }
    return out;
}

int hexValue(char c)
{
    // Both letter cases are accepted. -1 marks a character that is not a hex digit, which
    // decodeQueryValue tests before it combines two digits.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" is a space and %XX a byte; a broken escape stays as written.
juce::String decodeQueryValue(const std::string& text)
{
    // Decoded bytes are collected first and read as UTF-8 only at the end, because one character
    // may span several escapes.
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '+')
            bytes += ' ';
        else if (text[i] == '%' && i + 2 < text.size()
                 && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0)
        {
            // For "%2F" this is 2 * 16 + 15 = 47, the byte for "/". The index then skips the two
            // digits, and the loop itself steps past the last of the three characters.
            bytes += (char) (hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        }
        else
            bytes += text[i];
    }
    return juce::String::fromUTF8(bytes.data(), (int) bytes.size());
}

std::string pageFor(bool success)
{
    const std::string heading = success ? "Signed in successfully" : "Authentication failed";
    const std::string paragraph = success ? "You can close this tab and return to Tarnvelle Pro."
                                          : "Please close this tab and try again in Tarnvelle Pro.";
    // The success heading inherits the body colour; only a failure adds a colour rule of its own.
    const std::string headingColour = success ? "" : "color:#ef4444;";
    return "\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Tarnvelle Pro</title>\n"
           "<style>body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
           "background:#0a0a0a;color:#f5f5f5;font-family:-apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif;}"
           ".card{text-align:center;padding:48px;}h1{font-size:24px;margin:0 0 12px 0;" + headingColour + "}"
           "p{color:#a3a3a3;font-size:16px;margin:0;}</style>\n</head>\n<body>\n<div class=\"card\">\n<h1>" + heading
           + "</h1>\n<p>" + paragraph + "</p>\n</div>\n</body>\n</html>\n";
}

std::string pageResponse(bool success)
{
    // Built once so that Content-Length counts exactly the bytes sent. The status is 200 for a
    // failed sign-in too, since the page itself tells the user.
    const auto page = pageFor(success);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size())
           + "\r\nConnection: close\r\n\r\n" + page;
}

const std::string notFoundResponse = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

void sendAll(int fd, const std::string& bytes)
{
    // send may take only part of the data, so the loop goes on from the count already accepted.
    size_t sent = 0;
    while (sent < bytes.size())
    {
        // MSG_NOSIGNAL turns a write to a connection the browser has closed into an error. Without
        // it, SIGPIPE would by default end the whole process.
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
        {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
            {
                // The socket is non-blocking, so a full send buffer shows up as EAGAIN. Waiting at
                // most 200 ms for room keeps a browser that does not read from stalling the
                // listener thread for long.
                pollfd p { fd, POLLOUT, 0 };
                if (::poll(&p, 1, 200) > 0)
                    continue;
            }
            return;
        }
        sent += (size_t) n;
    }
}

// Closes after the answer: the write side first, so the page is delivered
// before the connection goes.
void finishConnection(int fd, const std::string& answer)
{
    // The descriptor is invalid once this function returns, so the caller must mark its Connection
    // closed, or run would close the same number again.
    sendAll(fd, answer);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// A listening socket on 127.0.0.1 at the port, or -1.
int listenOnLoopback(int port)
{
    // Non-blocking, so acceptPending can drain the queue without getting stuck; close-on-exec, so
    // a launched program does not inherit the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Allows binding to a port whose earlier connections are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t) port);
    // Binding to the loopback address alone keeps the port unreachable from other machines.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, (sockaddr*) &address, sizeof(address)) != 0 || ::listen(fd, 16) != 0)
    {
        ::close(fd);
        // A taken port ends here as well, and startGoogleOAuth then tries another number.
        return -1;
    }
    return fd;
}

int boundPort(int fd)
{
    // Asks the socket itself which port it has, so the number in the redirect address is the one
    // really bound. The kernel keeps it in network byte order, hence ntohs.
    sockaddr_in address {};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, (sockaddr*) &address, &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}
} // namespace

//==============================================================================
// One sign-in attempt: listens until a GET carrying the expected state
// arrives, the attempt's time runs out or it is cancelled. Stray requests
// (a favicon, a scanner, a wrong state) get 404 and listening goes on; a
// silent connection is dropped after its own limit without holding up the
// others. Exactly one result is posted.
class AuthManager::OAuthThread : public juce::Thread
{
public:
    // Takes ownership of the listening socket. The port is read from it here and kept, because the
    // result still needs it after the listener is closed.
    OAuthThread(int listeningSocket, juce::String verifierText, juce::String expectedState, Callback resultCallback,
                int attemptMs, int connectionMs)
        : juce::Thread("OAuthListener"),
          listenFd(listeningSocket),
          codeVerifier(std::move(verifierText)),
          state(std::move(expectedState)),
          port(boundPort(listeningSocket)),
          callback(std::move(resultCallback)),
          attemptLimitMs(attemptMs),
          connectionLimitMs(connectionMs)
    {
    }

    ~OAuthThread() override
    {
        // The thread has to stop first: it uses the descriptor, the connections and the callback
        // that are torn down next.
        stopThread(2000);
        closeListener();
        // Cancelled before the thread ever ran.
        deliver(errorResult("OAuth cancelled"));
    }

    int getPort() const { return port; }
    bool isListening() const { return listening.load(); }

    // The loop ends on a stop request, a delivered result or the deadline, and each way out passes
    // through the same cleanup below.
    void run() override
    {
        // Uses the monotonic millisecond counter, so changing the system clock neither shortens
        // nor extends the attempt.
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + attemptLimitMs;
        while (! threadShouldExit() && ! delivered.load())
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            if (now >= deadline)
            {
                closeListener();
                deliver(errorResult("OAuth timed out"));
                break;
            }
            // Done before the poll list is built, so that no descriptor closed here is polled.
            dropExpiredConnections(now);

            // Rebuilt on each turn because connections come and go. Entry 0 is the listener, and
            // the entries after it are the connections in order.
            std::vector<pollfd> fds;
            fds.push_back({ listenFd, POLLIN, 0 });
            for (auto& c : connections)
                fds.push_back({ c.fd, POLLIN, 0 });
            // A timeout or an interrupted poll just starts the next turn, which checks the stop
            // request and the deadline again.
            if (::poll(fds.data(), (nfds_t) fds.size(), pollSliceMs) <= 0)
                continue;

            // New connections are appended to the vector here, which may move its elements. That
            // is why the loop below goes by descriptor and keeps no references.
            if ((fds[0].revents & POLLIN) != 0)
                acceptPending();

            // Connections accepted just now were not polled; they wait a turn.
            for (size_t i = 1; i < fds.size() && ! delivered.load(); ++i)
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                    serve(fds[i].fd);
            // Closed entries are erased only after the loop, so the next turn's accept cannot meet
            // a stale entry with a reused descriptor number.
            removeClosed();
        }
        closeListener();
        for (auto& c : connections)
            ::close(c.fd);
        connections.clear();
        // Has no effect when a result or the timeout was delivered before; otherwise the loop was
        // left by a stop request.
        deliver(errorResult("OAuth cancelled"));
    }

private:
    struct Connection
    {
        int fd = -1;
        std::string data;
        // Counter value at the moment of accepting. It is not renewed when data arrives, so
        // sending slowly does not buy a connection more time.
        double openedAt = 0.0;
        // Set once the descriptor has been closed; removeClosed erases the entry later.
        bool closed = false;
    };

    void closeListener()
    {
        // May be called repeatedly: a descriptor of -1 means the socket is already closed, so its
        // number, perhaps reused by then, is not closed twice.
        std::lock_guard<std::mutex> guard(listenerLock);
        if (listenFd >= 0)
        {
            ::close(listenFd);
            listenFd = -1;
        }
        listening = false;
    }

    void deliver(const juce::var& result)
    {
        // The atomic exchange lets just the first caller post, so the closing "OAuth cancelled"
        // calls cannot follow a real result.
        if (! delivered.exchange(true))
            postResult(callback, result);
    }

    void acceptPending()
    {
        // One poll wake-up can stand for several waiting connections, so it accepts until accept4
        // fails, normally because the queue is empty.
        for (;;)
        {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return;
            // Connections beyond the limit are accepted and closed at once. Left in the queue,
            // they would keep the listener readable and make the loop spin.
            if (connections.size() >= maxOpenConnections)
            {
                ::close(fd);
                continue;
            }
            connections.push_back({ fd, {}, juce::Time::getMillisecondCounterHiRes(), false });
        }
    }

    void dropExpiredConnections(double now)
    {
        for (auto& c : connections)
            if (! c.closed && now - c.openedAt > connectionLimitMs)
            {
                ::close(c.fd);
                c.closed = true;
            }
        removeClosed();
    }

    void removeClosed()
    {
        connections.erase(std::remove_if(connections.begin(), connections.end(), [](const Connection& c) { return c.closed; }),
                          connections.end());
    }

    // Does a single read per turn, so a busy connection cannot starve the others. A request may
    // arrive in pieces, which gather in data until the blank line is there.
    void serve(int fd)
    {
        // Looks the connection up by descriptor, because the poll list holds no link to its entry.
        auto it = std::find_if(connections.begin(), connections.end(), [fd](const Connection& c) { return c.fd == fd; });
        if (it == connections.end() || it->closed)
            return;
        auto& c = *it;

        char buffer[4096];
        const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
        {
            // Nothing to read right now is no failure, so the connection stays open. A return of 0
            // means the peer closed it, and that falls through to the close.
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            ::close(fd);
            c.closed = true;
            return;
        }
        c.data.append(buffer, (size_t) n);

        const auto headerEnd = c.data.find("\r\n\r\n");
        if (headerEnd == std::string::npos)
        {
            // Checked after each read, so an unfinished request can pass the limit by less than
            // one 4096-byte buffer before it is refused.
            if (c.data.size() > maxRequestBytes)
            {
                finishConnection(fd, notFoundResponse);
                c.closed = true;
            }
            return;
        }
        // The last read may bring the blank line and pass the limit together. A blank line found
        // at 8190 ends at 8194, over 8192, and is refused.
        if (headerEnd + 4 > maxRequestBytes)
        {
            finishConnection(fd, notFoundResponse);
            c.closed = true;
            return;
        }

        // Only the first line matters; headers and body are ignored. handleRequest closes the
        // descriptor on each of its paths, so the entry is marked right after it.
        handleRequest(fd, c.data.substr(0, c.data.find("\r\n")));
        c.closed = true;
    }

    // For "GET /?code=4%2Fab&state=xyz HTTP/1.1" the query is "code=4%2Fab&state=xyz", which gives
    // the code "4/ab" and the state "xyz". Another method leaves haveState false and ends in the
    // 404.
    void handleRequest(int fd, const std::string& requestLine)
    {
        std::string code, receivedState, error;
        bool haveState = false;
        if (requestLine.rfind("GET ", 0) == 0)
        {
            auto target = requestLine.substr(4);
            target = target.substr(0, target.find(" HTTP"));
            const auto question = target.find('?');
            const auto query = question == std::string::npos ? std::string() : target.substr(question + 1);
            size_t start = 0;
            // With "<=" an empty query makes one harmless pass with an empty key. After the last
            // piece, start is size + 1 and the loop ends.
            while (start <= query.size())
            {
                auto end = query.find('&', start);
                if (end == std::string::npos)
                    end = query.size();
                const auto piece = query.substr(start, end - start);
                const auto equals = piece.find('=');
                // Keys match in any letter case but are not percent-decoded. When a key is
                // repeated, the last value wins.
                const auto key = juce::String(piece.substr(0, equals)).toLowerCase();
                const auto value = equals == std::string::npos ? juce::String() : decodeQueryValue(piece.substr(equals + 1));
                if (key == "code")
                    code = value.toStdString();
                else if (key == "state")
                {
                    receivedState = value.toStdString();
                    haveState = true;
                }
                else if (key == "error")
                    error = value.toStdString();
                start = end + 1;
            }
        }

        // Only the browser coming back from the provider knows the state.
        if (! haveState || receivedState != state.toStdString())
        {
            // The listener stays open and nothing is delivered, so a stray request cannot end the
            // attempt.
            finishConnection(fd, notFoundResponse);
            return;
        }

        // An error from the provider outweighs a code sent along with it.
        const bool success = ! code.empty() && error.empty();
        finishConnection(fd, pageResponse(success));
        // Closed before the result is posted, so listeningPort already gives 0 when the callback
        // runs.
        closeListener();

        if (success)
            deliver(makeResult({ { "code", juce::String::fromUTF8(code.data(), (int) code.size()) },
                                 { "codeVerifier", codeVerifier },
                                 { "redirectUri", "http://127.0.0.1:" + juce::String(port) } }));
        else if (! error.empty())
            deliver(errorResult(juce::String::fromUTF8(error.data(), (int) error.size())));
        else
            deliver(errorResult("State mismatch or missing code"));
    }

    std::mutex listenerLock;
    int listenFd = -1;
    // Atomic because listeningPort reads it while the listener thread may be clearing it.
    std::atomic<bool> listening { true };
    const juce::String codeVerifier;
    const juce::String state;
    const int port;
    const Callback callback;
    const int attemptLimitMs;
    const int connectionLimitMs;
    // Both the guard for the single result and a signal that ends the loop in run.
    std::atomic<bool> delivered { false };
    // Used only by run and the helpers it calls, all on the listener thread, so it needs no lock.
    std::vector<Connection> connections;
};

//==============================================================================
AuthManager::AuthManager() : AuthManager(tarnvelle::appfolders::configurationFolder(), tarnvelle::appfolders::documentsFolder())
{
}

AuthManager::AuthManager(const juce::File& configurationFolder, const juce::File& documentsFolder)
    : credentials(configurationFolder.getChildFile(".auth.json")),
      legacyCredentials(documentsFolder.getChildFile(".auth.json")),
      signOut(configurationFolder.getChildFile(".auth.sign-out.json")),
      browserOpener([](const juce::String& url) { return tarnvelle::ExternalLauncher::open(url); })
{
}

AuthManager::~AuthManager()
{
    // Stops the thread while the AuthManager's members are still intact.
    endCurrentAttempt(2000);
}

void AuthManager::setTimeLimitsForTesting(int attemptMs, int connectionMs)
{
    // A running attempt copied its limits when it was created, so new values count from the next
    // startGoogleOAuth.
    attemptLimitMs = attemptMs;
    connectionLimitMs = connectionMs;
}

void AuthManager::setRandomSourceForTesting(std::function<bool(unsigned char*, size_t)> source)
{
    std::lock_guard<std::mutex> guard(randomSourceLock);
    randomSourceOverride() = std::move(source);
}

int AuthManager::listeningPort() const
{
    // The listener object outlives its attempt until the next one starts, so its existence alone
    // does not mean that the port is open.
    return listener != nullptr && listener->isListening() ? listener->getPort() : 0;
}

void AuthManager::endCurrentAttempt(int waitMs)
{
    if (listener == nullptr)
        return;
    // The thread notices within one poll slice, posts "OAuth cancelled" when
    // it had no result yet and closes its port.
    listener->stopThread(waitMs);
    // Reset only after the stop; the thread object's destructor then finds nothing left to wait
    // for.
    listener.reset();
}

juce::String AuthManager::base64UrlEncode(const void* data, size_t numBytes)
{
    auto text = juce::Base64::toBase64(data, numBytes);
    text = text.replaceCharacter('+', '-').replaceCharacter('/', '_');
    // 32 bytes encode to 44 characters with one "=", so 43 remain; 16 bytes give 24 with two, so
    // 22 remain.
    while (text.endsWithChar('='))
        text = text.dropLastCharacters(1);
    return text;
}

juce::String AuthManager::codeChallengeFor(const juce::String& verifier)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    const auto* utf8 = verifier.toRawUTF8();
    // Hashes the verifier's text, not the random bytes behind it, because the provider repeats the
    // calculation on the text it receives.
    SHA256((const unsigned char*) utf8, std::strlen(utf8), digest);
    return base64UrlEncode(digest, sizeof(digest));
}

juce::String AuthManager::authorizationUrl(const juce::String& clientId, const juce::String& redirectUri,
                                           const juce::String& challenge, const juce::String& state)
{
    // challenge and state go in unescaped, so callers must pass base64url text, whose characters
    // need no escaping in a query.
    return juce::String(authorizationEndpoint) + "?client_id=" + escapeParameter(clientId)
           + "&redirect_uri=" + escapeParameter(redirectUri) + "&response_type=code"
           + "&scope=" + escapeParameter("openid email profile") + "&code_challenge=" + challenge
           + "&code_challenge_method=S256" + "&state=" + state + "&access_type=offline" + "&prompt=consent";
}

void AuthManager::startGoogleOAuth(const juce::String& clientId, Callback callback)
{
    // The old attempt must end first: its "OAuth cancelled" is then queued ahead of any result of
    // the new one.
    endCurrentAttempt(1000);

    unsigned char verifierBytes[32];
    unsigned char stateBytes[16];
    // Without random bytes the attempt stops here, before a port is opened or the browser started.
    if (! secureRandomBytes(verifierBytes, sizeof(verifierBytes)) || ! secureRandomBytes(stateBytes, sizeof(stateBytes)))
    {
        postResult(callback, errorResult("Failed to start local server"));
        return;
    }
    const auto verifier = base64UrlEncode(verifierBytes, sizeof(verifierBytes));
    const auto state = base64UrlEncode(stateBytes, sizeof(stateBytes));
    // Wipes the raw bytes once they are encoded. OPENSSL_cleanse is used because an optimiser may
    // drop a plain memset on memory that is not read again.
    OPENSSL_cleanse(verifierBytes, sizeof(verifierBytes));
    OPENSSL_cleanse(stateBytes, sizeof(stateBytes));

    juce::Random ports; // the port need not be secret
    ports.setSeedRandomly();
    int fd = -1;
    // nextInt(16383) gives 0 to 16382, so the ports run from 49152 to 65534, inside the range set
    // aside for dynamic use.
    for (int attempt = 0; attempt < portTries && fd < 0; ++attempt)
        fd = listenOnLoopback(49152 + ports.nextInt(16383));
    if (fd < 0)
    {
        postResult(callback, errorResult("Failed to start local server"));
        return;
    }

    // From here the thread object owns the socket and closes it.
    listener = std::make_unique<OAuthThread>(fd, verifier, state, callback, attemptLimitMs, connectionLimitMs);
    listener->startThread();

    // The token exchange must repeat exactly the redirect address of the authorization request, so
    // this text has to match the redirectUri that handleRequest delivers. The socket already
    // listens, so an early redirect simply waits in its queue.
    const auto redirectUri = "http://127.0.0.1:" + juce::String(listener->getPort());
    if (browserOpener)
        browserOpener(authorizationUrl(clientId, redirectUri, codeChallengeFor(verifier), state));
}
