#pragma once

#include "audioengine/engine/AudioFile.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarnvelle
{
// The audio files the open session plays, as the region manager last listed
// them, for two uses:
//  - writers ask, from any thread, whether an output would land on one of
//    them (after links, "." and ".." are resolved, or as another name of the
//    same file), so that no export or peaks file replaces a recording;
//  - a thread of its own looks at them a few times a second and tells the
//    message thread which changed (deleted, emptied, overwritten, replaced
//    by something else), so that the session learns of it while it plays
//    instead of at the next edit.
// Looking is a stat(2) per file off the message thread: a file on a share
// that stops answering holds only this thread.
class SessionAudioFiles
{
public:
    // Called on the message thread with the files whose identity changed.
    using ChangeCallback = std::function<void(const std::vector<juce::File>&)>;

    explicit SessionAudioFiles(ChangeCallback onChange);
    ~SessionAudioFiles();

    // Message thread: the session's audio files now (duplicates allowed).
    void setFiles(const std::vector<juce::File>& files);

    // Any thread: the session file that `output` names, or none.
    std::optional<juce::File> sessionFileAt(const juce::File& output) const;

    static constexpr int pollIntervalMs = 250;

private:
    // Shared with the watching thread, which is never waited for: it ends at
    // its next look after this object has gone (a quit must not wait on a
    // stat that a share never answers).
    struct State;
    std::shared_ptr<State> state;

    JUCE_DECLARE_NON_COPYABLE(SessionAudioFiles)
};
} // namespace tarnvelle
