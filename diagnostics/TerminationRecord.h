#pragma once

#include <juce_core/juce_core.h>

// The record a SIGABRT, SIGTERM or SIGHUP leaves: who sent it and a native
// backtrace, written from inside the handler with async-signal-safe calls.
// The next start turns it into one report.
namespace tarnvelle::termination
{
struct Record
{
    bool valid = false;
    juce::String signal;
    int signalNumber = 0;
    int senderPid = -1;
    juce::String senderName;
    juce::int64 capturedAtUnixMs = 0;
    juce::String backtrace;
};

// "process_aborted", "process_terminated", "process_hung_up", or empty.
juce::String incidentTypeFor(const juce::String& signal);

Record parse(const juce::String& text);

// Installs the handler for SIGABRT, SIGTERM and SIGHUP (a SIGTERM or SIGHUP
// inherited as ignored stays ignored). Once per process.
void install(const juce::File& recordFile);
bool isInstalled();
// Puts back the actions found at installation.
void restore();

// A quit request the first SIGTERM or SIGHUP makes instead of ending the
// process; must be async-signal-safe. Null removes it.
using QuitRequest = void (*)();
void setQuitRequest(QuitRequest request);
// True when a signal asked for the quit and wrote this run's record.
bool quitWasRequestedBySignal();
// The quit a signal asked for was cancelled and the run goes on: the next
// SIGTERM or SIGHUP writes its own record and asks again. The caller removes
// the record first.
void rearmAfterCancelledQuit();
} // namespace tarnvelle::termination
