/*
 * Catches three signals that end the process and leaves a text record on disk, then either asks
 * for a staged quit or lets the process die of the same signal. The handler works from static
 * state, and install has to prepare the path, the process id and the previous actions before a
 * signal can use them. Two atomics, handling and recordDone, let one signal write while later ones
 * wait. parse reads the same layout back: key=value lines, a blank line, then the backtrace.
 * rearmAfterCancelledQuit resets the atomics so that a later signal can write again.
 */
#include "diagnostics/TerminationRecord.h"

#include "diagnostics/NativeTraceLog.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace tarnvelle::termination
{
namespace
{
// The position in this array is also the index into ownsSignal and previousActions, so all three
// must keep the same order and length.
constexpr int kSignals[3] = { SIGABRT, SIGTERM, SIGHUP };
std::atomic<bool> installed { false };
bool ownsSignal[3] = {};
struct sigaction previousActions[3];
pid_t installedPid = 0;
char markerPath[4096] = {};
std::atomic<int> handling { 0 };
std::atomic<int> recordDone { 0 };
// Static buffers spare the handler any allocation. They have no lock: only the signal that wins
// the exchange on handling may write to them.
char header[512];
char senderName[256];
char procPath[64];
void* frames[128];
std::atomic<QuitRequest> quitRequest { nullptr };
std::atomic<bool> quitRequestedBySignal { false };

int indexOf(int signalNumber)
{
    for (int i = 0; i < 3; ++i)
        if (kSignals[i] == signalNumber)
            return i;
    return -1;
}

size_t appendText(size_t position, const char* text)
{
    while (*text != 0 && position < sizeof(header) - 1)
        header[position++] = *text++;
    return position;
}

// Digits come out lowest first and are copied back in reverse. The unsigned subtraction also holds
// for the smallest long long, which has no positive counterpart: -1 gives magnitude 1 and the text
// "-1". The do loop makes zero print as "0".
size_t appendNumber(size_t position, long long value)
{
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - (unsigned long long) value : (unsigned long long) value;
    do
    {
        digits[count++] = (char) ('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (negative && position < sizeof(header) - 1)
        header[position++] = '-';
    while (count > 0 && position < sizeof(header) - 1)
        header[position++] = digits[--count];
    return position;
}

// A write may take only part of the data or be interrupted, so this goes on until all of it is
// out. Any other error gives up silently, as a handler has nobody to report to.
void writeAll(int fd, const char* data, size_t length)
{
    while (length > 0)
    {
        const auto written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        length -= (size_t) written;
    }
}

void writeRecord(int signalNumber, siginfo_t* info)
{
    const int fd = ::open(markerPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);

    const char* name = signalNumber == SIGABRT ? "SIGABRT" : signalNumber == SIGTERM ? "SIGTERM" : signalNumber == SIGHUP ? "SIGHUP" : "UNKNOWN";
    senderName[0] = 0;
    if (info != nullptr && info->si_pid > 0)
    {
        // "/proc/", at most ten digits, "/comm" and the final zero need 22 bytes, well inside
        // procPath. Process 4711 gives "/proc/4711/comm".
        size_t p = 0;
        for (const char* s = "/proc/"; *s != 0; ++s)
            procPath[p++] = *s;
        char digits[16];
        int count = 0;
        for (auto v = (unsigned) info->si_pid; v > 0; v /= 10)
            digits[count++] = (char) ('0' + v % 10);
        while (count > 0)
            procPath[p++] = digits[--count];
        for (const char* s = "/comm"; *s != 0; ++s)
            procPath[p++] = *s;
        procPath[p] = 0;
        const int comm = ::open(procPath, O_RDONLY | O_CLOEXEC);
        if (comm >= 0)
        {
            const auto got = ::read(comm, senderName, sizeof(senderName) - 1);
            senderName[got > 0 ? got : 0] = 0;
            ::close(comm);
            // The kernel ends the name with a newline. Left in, it would join the next newline
            // into a blank line, and parse would take the rest of the header for backtrace.
            for (char* c = senderName; *c != 0; ++c)
                if (*c == '\n' || *c == '\r')
                {
                    *c = 0;
                    break;
                }
        }
    }

    size_t position = appendText(0, "signal=");
    position = appendText(position, name);
    position = appendText(position, "\nsignalNumber=");
    position = appendNumber(position, signalNumber);
    position = appendText(position, "\nsenderPid=");
    position = appendNumber(position, info != nullptr ? (long long) info->si_pid : -1);
    position = appendText(position, "\nsenderName=");
    position = appendText(position, senderName);
    position = appendText(position, "\ncapturedAtUnixMs=");
    position = appendNumber(position, (long long) now.tv_sec * 1000 + now.tv_nsec / 1000000);
    position = appendText(position, "\n\n");
    // The header goes out before the backtrace is taken, so the signal and sender are already
    // written if unwinding fails.
    writeAll(fd, header, position);

    const int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

// SA_SIGINFO decides which of the two handler fields is valid, so it is tested before either is
// read. Default and ignore are not callable functions and are left to the caller.
void callPrevious(int index, int signalNumber, siginfo_t* info, void* context)
{
    const auto& previous = previousActions[index];
    if ((previous.sa_flags & SA_SIGINFO) != 0)
    {
        if (previous.sa_sigaction != nullptr)
            previous.sa_sigaction(signalNumber, info, context);
    }
    else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
    {
        previous.sa_handler(signalNumber);
    }
}

void handler(int signalNumber, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const int index = indexOf(signalNumber);

    // The exchange makes sure one signal alone writes the record, whichever
    // threads they land on at the same moment; a later one waits (briefly)
    // for that record to be complete before it ends the process.
    if (handling.exchange(1) != 0)
    {
        // At most 2000 pauses of one millisecond, about two seconds. The limit matters when this
        // signal interrupted the writing thread itself: that record cannot be completed until this
        // call returns.
        for (int i = 0; i < 2000 && recordDone.load() == 0; ++i)
        {
            timespec pause { 0, 1000000 };
            ::nanosleep(&pause, nullptr);
        }
    }
    else
    {
        // A forked child inherits the handler but has another process id. It must not overwrite
        // the parent's record, so it skips the writing and the quit request and goes on to end
        // itself.
        const bool ownProcess = ::getpid() == installedPid;
        if (ownProcess)
        {
            writeRecord(signalNumber, info);
            NativeTraceLog::writePendingForSignal();
        }
        recordDone.store(1);
        // The first SIGTERM or SIGHUP asks for the staged quit; the record
        // stays in case the quit never finishes.
        const auto quit = quitRequest.load();
        if (ownProcess && quit != nullptr && (signalNumber == SIGTERM || signalNumber == SIGHUP))
        {
            // Set before quit() so that whatever the request starts already finds the flag true.
            // Returning afterwards leaves the process running, while a second signal finds
            // handling taken and goes on to end it.
            quitRequestedBySignal.store(true);
            quit();
            errno = savedErrno;
            return;
        }
    }
    if (index >= 0)
        callPrevious(index, signalNumber, info, context);

    // Reached when the previous handler returned or there was none to call. The signal is blocked
    // while its own handler runs, so the raised one is delivered on return and ends the process
    // with the true signal as its cause.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signalNumber, &fallback, nullptr);
    ::raise(signalNumber);
    errno = savedErrno;
}
} // namespace

juce::String incidentTypeFor(const juce::String& signal)
{
    if (signal == "SIGABRT")
        return "process_aborted";
    if (signal == "SIGTERM")
        return "process_terminated";
    if (signal == "SIGHUP")
        return "process_hung_up";
    return {};
}

// Only the first blank line splits the text; without one, everything is header and the backtrace
// stays empty. Unknown keys are skipped, and missing ones keep the defaults of Record.
Record parse(const juce::String& text)
{
    Record record;
    const int split = text.indexOf("\n\n");
    const auto head = split < 0 ? text : text.substring(0, split);
    record.backtrace = split < 0 ? juce::String() : text.substring(split + 2);
    for (auto& line : juce::StringArray::fromLines(head))
    {
        if (! line.containsChar('='))
            continue;
        // Only the first equals sign separates, so "senderName=a=b" yields the name "a=b".
        const auto key = line.upToFirstOccurrenceOf("=", false, false).trim();
        const auto value = line.fromFirstOccurrenceOf("=", false, false).trim();
        if (key == "signal")
            record.signal = value;
        else if (key == "signalNumber")
            record.signalNumber = value.getIntValue();
        else if (key == "senderPid")
            record.senderPid = value.getIntValue();
        else if (key == "senderName")
            record.senderName = value;
        else if (key == "capturedAtUnixMs")
            record.capturedAtUnixMs = value.getLargeIntValue();
    }
    // A known signal name alone makes a record valid. An empty file, or one that says "UNKNOWN",
    // is therefore rejected, while a record without a backtrace still counts.
    record.valid = incidentTypeFor(record.signal).isNotEmpty();
    return record;
}

void install(const juce::File& recordFile)
{
    if (installed.exchange(true))
        return;
    const auto path = recordFile.getFullPathName();
    // Copied into a fixed buffer because the handler cannot build a juce::String. The last byte is
    // never written and stays zero, which ends the text.
    std::strncpy(markerPath, path.toRawUTF8(), sizeof(markerPath) - 1);
    installedPid = ::getpid();

    void* warmUp[1];
    ::backtrace(warmUp, 1); // loads the unwinder before a signal needs it

    for (int i = 0; i < 3; ++i)
    {
        struct sigaction current {};
        ::sigaction(kSignals[i], nullptr, &current);
        // sa_handler has a meaning only without SA_SIGINFO, hence the flag test first. A process
        // started under nohup has SIGHUP ignored and keeps it so; SIGABRT is taken over in every
        // case.
        const bool ignored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
        if (kSignals[i] != SIGABRT && ignored)
        {
            ownsSignal[i] = false;
            continue;
        }
        struct sigaction action {};
        action.sa_sigaction = &handler;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        // True only if the handler really went in, so restore never puts back an action that was
        // not saved.
        ownsSignal[i] = ::sigaction(kSignals[i], &action, &previousActions[i]) == 0;
    }
}

bool isInstalled()
{
    return installed.load();
}

// Clearing the flag makes a second call do nothing and lets install run again.
void restore()
{
    if (! installed.exchange(false))
        return;
    for (int i = 0; i < 3; ++i)
        if (ownsSignal[i])
            ::sigaction(kSignals[i], &previousActions[i], nullptr);
}

void setQuitRequest(QuitRequest request)
{
    quitRequest.store(request);
}

bool quitWasRequestedBySignal()
{
    return quitRequestedBySignal.load();
}

void rearmAfterCancelledQuit()
{
    if (! quitRequestedBySignal.exchange(false))
        return;
    // recordDone is cleared before handling opens the gate. The other way round, a signal arriving
    // in between could finish its record and have its mark wiped, and the next one would wait out
    // the full limit.
    recordDone.store(0);
    handling.store(0);
}
} // namespace tarnvelle::termination
