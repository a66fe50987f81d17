/*
 * Turns the characters written to std::cout and std::cerr into whole, prefixed lines. Both stream
 * entry points feed put() one character at a time; it gathers them in a buffer of the calling
 * thread, and a newline sends the line through flushLine() to the original stream buffer and then
 * to the two sinks. The shared mutex is held for that whole step, so a line is written in one
 * piece. After the exit hook has run, or once the thread's buffer is gone, characters go straight
 * to the target under the same mutex.
 */
#include "app/boot/OutputLinePrefixing.h"

#include "diagnostics/OutputSinkSlots.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace tarnvelle
{
namespace
{
// Characters are collected per thread without locking. The flag outlives the
// line buffer, so a thread that writes while it ends (its thread-locals are
// being destroyed) is recognised and passes through unprefixed.
thread_local bool lineGone = false;

struct ThreadLine
{
    std::string text;
    ~ThreadLine() { lineGone = true; }
};

std::string& currentLine()
{
    thread_local ThreadLine line;
    return line.text;
}
} // namespace

std::mutex& PrefixingStreamBuf::outputMutex()
{
    static auto* mutex = new std::mutex(); // deliberately leaked: used during exit
    return *mutex;
}

std::atomic<bool>& PrefixingStreamBuf::exiting()
{
    static std::atomic<bool> flag { false };
    return flag;
}

void PrefixingStreamBuf::passThroughAtExit()
{
    exiting().store(true);
}

std::string PrefixingStreamBuf::formatTime(long long millisSinceEpoch)
{
    const auto seconds = millisSinceEpoch / 1000;
    const auto millis = (int) (millisSinceEpoch % 1000);
    const auto asTimeT = (std::time_t) seconds;
    std::tm local {};
    // Just the minute comes from local time; seconds and milliseconds are taken from the epoch
    // value. In a zone a whole number of hours from UTC, 125007 gives "02:05.007". If the
    // conversion fails, the minute is 0.
    const int minute = localtime_r(&asTimeT, &local) != nullptr ? local.tm_min : 0;

    char text[32];
    std::snprintf(text, sizeof(text), "%02d:%02d.%03d", minute, (int) (seconds % 60), millis);
    return text;
}

std::string PrefixingStreamBuf::currentThreadName()
{
    // Asking without creating keeps a log line written early or late in the process from bringing
    // a message manager into being.
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
        return "message";

    if (auto* thread = juce::Thread::getCurrentThread(); thread != nullptr && thread->getThreadName().isNotEmpty())
        return thread->getThreadName().toStdString();

    char text[32];
    std::snprintf(text, sizeof(text), "0x%llx", (unsigned long long) (juce::pointer_sized_uint) juce::Thread::getCurrentThreadId());
    return text;
}

std::string PrefixingStreamBuf::makePrefix()
{
    return "[thread " + currentThreadName() + "] " + formatTime(juce::Time::currentTimeMillis()) + " - ";
}

PrefixingStreamBuf::int_type PrefixingStreamBuf::overflow(int_type character)
{
    if (traits_type::eq_int_type(character, traits_type::eof()))
        return character;
    put(traits_type::to_char_type(character));
    return character;
}

std::streamsize PrefixingStreamBuf::xsputn(const char* characters, std::streamsize count)
{
    for (std::streamsize i = 0; i < count; ++i)
        put(characters[i]);
    return count;
}

void PrefixingStreamBuf::put(char c)
{
    // lineGone has to be tested before currentLine() is called, which would otherwise return a
    // string that is already destroyed.
    if (lineGone || exiting().load())
    {
        std::lock_guard<std::mutex> guard(outputMutex());
        target->sputc(c);
        if (c == '\n')
            target->pubsync();
        return;
    }

    auto& line = currentLine();
    if (c == '\n')
        flushLine(line);
    else
        line.push_back(c);
}

void PrefixingStreamBuf::flushLine(std::string& line)
{
    // Made before the lock is taken, so the time is that of the newline, not of the line's first
    // character.
    const auto prefix = makePrefix();

    std::lock_guard<std::mutex> guard(outputMutex());
    target->sputn(prefix.data(), (std::streamsize) prefix.size());
    target->sputn(line.data(), (std::streamsize) line.size());
    target->sputc('\n');
    target->pubsync();

    // The sinks run with the mutex held and so see lines in the order they were written. The mutex
    // is not recursive: a sink must not finish a line on std::cout or std::cerr itself.
    if (auto trace = traceLineSinkSlot().load())
        trace(prefix.data(), prefix.size(), line.data(), line.size());

    if (auto log = logLineSinkSlot().load())
        log(prefix + line);

    line.clear();
}

void installLogPrefixing()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Both buffers stay installed for the life of the process.
        static auto* outBuffer = new PrefixingStreamBuf(std::cout.rdbuf());
        static auto* errBuffer = new PrefixingStreamBuf(std::cerr.rdbuf());
        std::cout.rdbuf(outBuffer);
        std::cerr.rdbuf(errBuffer);
        // Static objects constructed before this registration are destroyed after the hook has
        // run, so their output passes through unprefixed.
        std::atexit(&PrefixingStreamBuf::passThroughAtExit);
    });
}
} // namespace tarnvelle
