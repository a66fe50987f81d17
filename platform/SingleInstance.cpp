/*
 * Decides by a file lock which process is the instance, and uses the socket only to carry command
 * lines to it. claimOrForward() prepares the folder and tries the lock without waiting; the winner
 * binds the socket and starts the listener thread, the others call forward(). A frame is a
 * four-byte length, lowest byte first, then the text, and the listener answers with a single byte
 * of 1. release() undoes this in a fixed order: listener, descriptors, socket file, lock.
 */
#include "platform/SingleInstance.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarnvelle
{
namespace
{
bool writeAll(int fd, const void* data, size_t size)
{
    auto* bytes = static_cast<const char*>(data);
    while (size > 0)
    {
        // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that
        // has gone into an error return; without it SIGPIPE would end the process by default.
        const auto n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= (size_t) n;
    }
    return true;
}

// Reads exactly size bytes, giving up when the peer is silent for timeoutMs.
bool readAll(int fd, void* data, size_t size, int timeoutMs)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0)
    {
        // The time-out starts afresh for each chunk, so it limits each silence and not the whole
        // transfer.
        pollfd pfd { fd, POLLIN, 0 };
        if (poll(&pfd, 1, timeoutMs) <= 0)
            return false;
        const auto n = recv(fd, bytes, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= (size_t) n;
    }
    return true;
}

bool makeAddress(const juce::File& socketFile, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const auto path = socketFile.getFullPathName().toStdString();
    // A path exactly as long as the field is refused too, because one byte must stay zero as the
    // terminator. On Linux the field holds 108 bytes, so 107 is the longest path accepted.
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}
} // namespace

std::unique_ptr<SingleInstance>& processSingleInstance()
{
    static std::unique_ptr<SingleInstance> instance;
    return instance;
}

juce::File SingleInstance::defaultFolder()
{
    // A relative or empty value, or one that names no directory, falls through to the temporary
    // folder, where the user id keeps the folders of different users apart.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
    {
        const juce::File runtimeFolder(runtime);
        if (runtimeFolder.isDirectory())
            return runtimeFolder.getChildFile("tarnvelle-pro");
    }
    return juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("tarnvelle-pro-" + juce::String((int) getuid()));
}

SingleInstance::SingleInstance(juce::File f) : folder(std::move(f)) {}

SingleInstance::~SingleInstance()
{
    release();
}

bool SingleInstance::prepareFolder()
{
    const auto path = folder.getFullPathName().toStdString();
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;

    // Never trust a folder someone else made or can write into.
    struct stat info {};
    // lstat() does not follow links, so a symbolic link in the folder's place fails the directory
    // test even if it points to a directory.
    if (lstat(path.c_str(), &info) != 0 || ! S_ISDIR(info.st_mode) || info.st_uid != getuid())
        return false;
    // Any permission for group or others is taken away: mode 0755 gives 0755 & 0077 = 0055, which
    // is not zero, so the folder is set to 0700.
    if ((info.st_mode & 0077) != 0 && chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

SingleInstance::Role SingleInstance::claimOrForward(const juce::String& commandLine, Receiver newReceiver)
{
    if (! prepareFolder())
        return Role::unavailable;

    const auto lockPath = folder.getChildFile("instance.lock").getFullPathName().toStdString();
    lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0)
        return Role::unavailable;

    // The lock, not the file's existence, marks the running instance: the kernel drops it when the
    // holder ends, so a leftover instance.lock blocks nobody.
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0)
    {
        close(lockFd);
        lockFd = -1;
        // Another instance holds the lock; it may still be starting its
        // listener, so the connection is retried briefly.
        for (int attempt = 0; attempt < 50; ++attempt)
        {
            if (forward(commandLine))
                return Role::forwarded;
            // Fifty pauses of 20 ms make about one second when each connection fails at once;
            // waiting for an acknowledgement can add up to two seconds to an attempt.
            usleep(20000);
        }
        return Role::unavailable;
    }

    sockaddr_un address {};
    const auto socketFile = folder.getChildFile("instance.sock");
    if (! makeAddress(socketFile, address))
        return Role::unavailable;

    // bind() fails while the path exists, so the old entry must go first. Only the holder of the
    // lock gets this far.
    unlink(address.sun_path); // a stale socket of a run that died
    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        return Role::unavailable;

    // The mask leaves 0777 & ~0177 = 0600 on the socket from the moment it exists. It applies to
    // the whole process, so the old mask is put back right after the bind.
    const auto oldMask = umask(0177);
    const bool bound = bind(listenFd, (sockaddr*) &address, sizeof(address)) == 0;
    umask(oldMask);
    if (! bound || ::listen(listenFd, 8) != 0 || pipe2(wakeFds, O_CLOEXEC) != 0)
    {
        close(listenFd);
        listenFd = -1;
        return Role::unavailable;
    }

    // Must be set before the thread starts, since listen() reads it without a lock.
    receiver = std::move(newReceiver);
    listener = std::thread([this] { listen(); });
    return Role::primary;
}

bool SingleInstance::forward(const juce::String& commandLine)
{
    sockaddr_un address {};
    if (! makeAddress(folder.getChildFile("instance.sock"), address))
        return false;

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    bool sent = false;
    if (connect(fd, (sockaddr*) &address, sizeof(address)) == 0)
    {
        const auto utf8 = commandLine.toStdString();
        // Longer text is cut to 1,048,576 bytes, the largest length the listener accepts. A length
        // of 300 goes out as the bytes 44, 1, 0, 0 (44 + 1 * 256).
        const auto length = (juce::uint32) juce::jmin<size_t>(utf8.size(), maxFrameBytes);
        const unsigned char header[4] = { (unsigned char) (length & 0xff), (unsigned char) ((length >> 8) & 0xff),
                                          (unsigned char) ((length >> 16) & 0xff), (unsigned char) ((length >> 24) & 0xff) };
        char ack = 0;
        sent = writeAll(fd, header, 4) && writeAll(fd, utf8.data(), length) && readAll(fd, &ack, 1, 2000) && ack == 1;
    }
    close(fd);
    return sent;
}

void SingleInstance::listen()
{
    for (;;)
    {
        pollfd fds[2] = { { listenFd, POLLIN, 0 }, { wakeFds[0], POLLIN, 0 } };
        if (poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the socket, so a request to stop wins over a connection that is
        // waiting.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;

        const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;

        // The kernel supplies these credentials, not the peer. A peer of another user is closed
        // without a reply.
        ucred peer {};
        socklen_t peerSize = sizeof(peer);
        const bool sameUser = getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 && peer.uid == getuid();

        unsigned char header[4];
        if (sameUser && readAll(client, header, 4, 2000))
        {
            const auto length = (juce::uint32) header[0] | ((juce::uint32) header[1] << 8) | ((juce::uint32) header[2] << 16)
                                | ((juce::uint32) header[3] << 24);
            if (length <= maxFrameBytes)
            {
                // The extra byte keeps the block from being empty when the length is 0; an empty
                // command line is delivered like any other.
                juce::HeapBlock<char> text(length + 1, true);
                if (length == 0 || readAll(client, text.get(), length, 2000))
                {
                    // Deliver before acknowledging, so a launch that saw its ack knows the line arrived.
                    if (receiver)
                        receiver(juce::String::fromUTF8(text.get(), (int) length));
                    const char ack = 1;
                    writeAll(client, &ack, 1);
                }
            }
        }
        close(client);
    }
}

// May be called repeatedly, or when nothing was claimed: each step checks what is still open. It
// must not be called from the receiver, which runs on the listener thread, because a thread cannot
// join itself.
void SingleInstance::release()
{
    if (listener.joinable())
    {
        const char wake = 1;
        (void) ::write(wakeFds[1], &wake, 1);
        // The listener polls the descriptors closed below, so it has to end first.
        listener.join();
    }
    for (auto* fd : { &listenFd, &wakeFds[0], &wakeFds[1] })
        if (*fd >= 0)
        {
            close(*fd);
            *fd = -1;
        }
    if (lockFd >= 0)
    {
        // Removed while the lock is still held; after it is freed, the path could already be the
        // socket of the next instance.
        unlink(folder.getChildFile("instance.sock").getFullPathName().toRawUTF8());
        close(lockFd);
        lockFd = -1;
    }
}
} // namespace tarnvelle
