#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class EngineManager;

namespace tarnvelle::hydration
{
// Failed items of one restore: one text per failed track, bus or insert.
struct RestoreFailures
{
    int count = 0;
    juce::StringArray details;

    void add(const juce::String& text)
    {
        ++count;
        details.add(text);
    }
};

// Rebuilds the engine's edit from the native part of a session document:
// the fresh edit, tempo, tracks with the master's settings, buses, routing,
// arms and the transport. A track or bus entry with a field the live methods
// would refuse or a value the engine cannot hold, a refused route, a loop
// "transport.setLoop" would refuse, and a tempo, signature, flag or play head
// the engine cannot hold are failures: counted, reported with their path and
// range, and nothing of them is stored; the restore goes on.
class SessionDocumentRestore
{
public:
    using Progress = std::function<void(const juce::String& phase, int current, int total)>;

    SessionDocumentRestore(EngineManager& engineToUse, Progress progressToUse);

    // A new empty edit held from graph rebuilds, every non-master track gone.
    void replaceEdit();
    // Tempo, tracks, buses, routing, arms and transport, in that order.
    void restore(const juce::var& document, RestoreFailures& failures);

    void restoreTracks(const juce::var& document, RestoreFailures& failures);
    void restoreTransport(const juce::var& document, RestoreFailures& failures);

private:
    void applyTrackSettings(const juce::String& id, const juce::var& entry, bool stereo, RestoreFailures& failures);
    void applyTrackPans(const juce::String& id, const juce::var& entry, bool stereo, RestoreFailures& failures);
    void applyRouting(const juce::Array<juce::var>& tracks, RestoreFailures& failures);
    void recordPhase(const juce::String& step, double startMs) const;

    EngineManager& engine;
    Progress progress;
};
} // namespace tarnvelle::hydration
