#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>

namespace tarnvelle
{
// Decides whether the user changed a plug-in inside its native editor: the
// engine is not told about a plug-in's internal state, so a hash of that state
// is compared with a baseline, and a parameter change shortly before tells an
// edit from a plug-in that changes on its own. Changes the program makes
// itself open a quiet period in which state changes are its own.
// Message thread only.
class PluginEditorChangeWatch
{
public:
    struct Editor
    {
        juce::uint64 stateHash = 0;
        bool valid = false;
        double quietUntilMs = -1e300;
    };
    struct Reading
    {
        juce::uint64 stateHash = 0;
        bool valid = false;
        double lastParameterChangeMs = -1.0;
    };
    enum class Outcome
    {
        unchanged = 0,
        activityOnly = 1,
        edited = 2,
        changedWithoutActivity = 3,
        changedWhileQuiet = 4
    };

    static constexpr double activityWindowMs = 2000.0;
    static constexpr double quietPeriodMs = 1500.0;
    static constexpr double checkIntervalMs = 250.0;

    // Judges one reading against the editor's baseline, which then becomes the
    // reading; true only for an edit made in the editor.
    bool judge(const juce::String& insertId, Editor& editor, const Reading& reading, double nowMs, const juce::String& reason);
    static Outcome classify(const Editor& editor, const Reading& reading, double nowMs);

    std::map<juce::String, Editor> editors;
    std::function<void(const juce::String& insertId, Outcome, const juce::String& reason)> onOutcome;
};
} // namespace tarnvelle
