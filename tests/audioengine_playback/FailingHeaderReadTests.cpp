// A clip's file whose reads stop partway through its header while its size
// still says there is more, as when another part of the process closes the
// descriptor a reader uses: a render of the clip and an open of the file end
// (the file is refused), they never spin.
//
// The fixture stands in for that close: this binary's own read() and pread()
// fail for any descriptor on the clip's file past its first bytes, while
// stat() and fstat() go on reporting the whole file.
#include "PlaybackFixture.h"
#include "audioengine/engine/AudioFileOpener.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace
{
std::atomic<bool> failing { false };
std::atomic<dev_t> failingDevice { 0 };
std::atomic<ino_t> failingInode { 0 };
// Reads succeed up to this offset only.
std::atomic<off_t> readableBytes { 0 };

bool failsAt (int fd, off_t offset)
{
    if (! failing.load() || offset < readableBytes.load())
        return false;

    using Fstat = int (*) (int, struct stat*);
    static const auto realFstat = (Fstat) dlsym (RTLD_NEXT, "fstat");
    struct stat facts {};
    return realFstat (fd, &facts) == 0 && facts.st_dev == failingDevice.load() && facts.st_ino == failingInode.load();
}
} // namespace

extern "C" ssize_t read (int fd, void* buffer, size_t bytes)
{
    using Read = ssize_t (*) (int, void*, size_t);
    static const auto real = (Read) dlsym (RTLD_NEXT, "read");

    if (failing.load())
    {
        const auto offset = ::lseek (fd, 0, SEEK_CUR);

        if (offset >= 0 && failsAt (fd, offset))
        {
            errno = EBADF;
            return -1;
        }
    }

    return real (fd, buffer, bytes);
}

extern "C" ssize_t pread (int fd, void* buffer, size_t bytes, off_t offset)
{
    using Pread = ssize_t (*) (int, void*, size_t, off_t);
    static const auto real = (Pread) dlsym (RTLD_NEXT, "pread");

    if (failsAt (fd, offset))
    {
        errno = EBADF;
        return -1;
    }

    return real (fd, buffer, bytes, offset);
}

extern "C" ssize_t pread64 (int fd, void* buffer, size_t bytes, off_t offset) { return pread (fd, buffer, bytes, offset); }

using namespace audioengine;
using namespace audioengine::test;

namespace
{
struct FailingHeaderReadTest : public PlaybackFixture
{
    juce::File clip = writeWav ("clip", 44100, 1, 44100, [] (int, int i) { return i % 2 == 0 ? 0.25f : -0.25f; });

    // Reads end inside the format chunk, after its byte rate: where the
    // framework's parser goes on to skip a field.
    void failReadsOf (const juce::File& file)
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));
        const auto* begin = static_cast<const char*> (bytes.getData());
        const auto* end = begin + bytes.getSize();
        const std::string tag ("fmt ");
        const auto* format = std::search (begin, end, tag.begin(), tag.end());
        ASSERT_NE (format, end);
        readableBytes = (off_t) (format - begin) + 20;

        struct stat facts {};
        ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &facts), 0);
        failingDevice = facts.st_dev;
        failingInode = facts.st_ino;
        failing = true;
    }

    ~FailingHeaderReadTest() override { failing = false; }

    // A spinning reader cannot be stopped: the run ends at this ceiling
    // instead of at the suite's time limit.
    class Deadline
    {
    public:
        explicit Deadline (const char* what)
            : watcher ([this, what]
              {
                  if (ended.get_future().wait_for (std::chrono::milliseconds (tarnvelle::test::scaledMs (30000))) == std::future_status::ready)
                      return;

                  std::fprintf (stderr, "%s did not end: a reader spins on a file whose reads stopped\n", what);
                  std::fflush (stderr);
                  std::_Exit (1);
              })
        {
        }

        ~Deadline()
        {
            ended.set_value();
            watcher.join();
        }

    private:
        std::promise<void> ended;
        std::thread watcher;
    };
};
} // namespace

// A clip new to the engine, and one whose file facts the engine already
// holds from a render that read it whole (the graph then parses the header
// itself first).
TEST_F (FailingHeaderReadTest, ARenderOfTheClipEnds)
{
    for (bool readBefore : { true, false })
    {
        auto file = readBefore ? writeWav ("known", 44100, 1, 44100, [] (int, int i) { return i % 2 == 0 ? 0.25f : -0.25f; })
                               : clip;
        auto& edit = newEdit();
        addTrack (edit)->insertWaveClip ("c", file, { range (0.0, 1.0), {} });

        if (readBefore)
        {
            auto whole = renderEdit (paramsFor (edit, 0.0, 0.5));
            ASSERT_FALSE (whole.left.empty());
            ASSERT_EQ (whole.left[0], 0.25f);
        }

        failReadsOf (file);
        auto rendered = std::make_shared<std::vector<float>>();
        std::promise<void> done;
        auto future = done.get_future();

        {
            Deadline deadline ("The render");
            auto handle = EditRenderer::render (
                paramsFor (edit, 0.0, 0.5),
                [rendered] (const juce::AudioBuffer<float>& b, int n) { rendered->insert (rendered->end(), b.getReadPointer (0), b.getReadPointer (0) + n); },
                [&done, called = false] (juce::File, juce::String) mutable
                {
                    if (! std::exchange (called, true))
                        done.set_value();
                });

            future.wait();
            handle.reset();
        }

        failing = false;

        // Nothing of the file could be read: no sample of it is heard.
        for (auto sample : *rendered)
            ASSERT_EQ (sample, 0.0f) << "read before " << readBefore;
    }
}

TEST_F (FailingHeaderReadTest, OpeningTheFileEndsWithARefusal)
{
    failReadsOf (clip);

    {
        Deadline deadline ("The open");
        EXPECT_FALSE (static_cast<bool> (AudioFileOpener::open (engine.getAudioFileFormatManager(), clip)));
    }

    // Read whole again, the same file opens.
    failing = false;
    EXPECT_TRUE (static_cast<bool> (AudioFileOpener::open (engine.getAudioFileFormatManager(), clip)));
}
