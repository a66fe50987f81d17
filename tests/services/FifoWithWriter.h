#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnvelle::test
{
// A named pipe with a writer that keeps turning up. Code under test must
// refuse the pipe without opening it; should it open the pipe for reading
// after all, the writer's next visit releases that open, and closing again
// ends its reads, so a regression shows as a wrong reply, never as a test
// that hangs.
class FifoWithWriter
{
public:
    explicit FifoWithWriter(const juce::File& where) : file(where)
    {
        created = ::mkfifo(file.getFullPathName().toRawUTF8(), 0600) == 0;
        writer = std::thread([this]
        {
            while (! stopping.load())
            {
                // Opens only while a reader waits (ENXIO otherwise).
                const int fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }

    ~FifoWithWriter()
    {
        stopping = true;
        writer.join();
        ::unlink(file.getFullPathName().toRawUTF8());
    }

    bool ok() const { return created; }
    const juce::File& path() const { return file; }

private:
    juce::File file;
    bool created = false;
    std::atomic<bool> stopping { false };
    std::thread writer;

    JUCE_DECLARE_NON_COPYABLE(FifoWithWriter)
};
} // namespace tarnvelle::test
