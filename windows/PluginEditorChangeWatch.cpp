/*
 * Sorts each hash reading of a plug-in's state into one of five outcomes, then makes that reading
 * the new baseline, so a change is judged only once.
 */
#include "windows/PluginEditorChangeWatch.h"

namespace tarnvelle
{
PluginEditorChangeWatch::Outcome PluginEditorChangeWatch::classify(const Editor& editor, const Reading& reading, double nowMs)
{
    // An invalid baseline or reading does not count as the same: from a fresh Editor, a parameter
    // change 500 ms ago outside a quiet period gives edited.
    const bool same = editor.valid && reading.valid && editor.stateHash == reading.stateHash;
    const bool recent = reading.lastParameterChangeMs >= 0.0 && nowMs - reading.lastParameterChangeMs <= activityWindowMs;
    const bool quiet = editor.quietUntilMs > nowMs;
    if (same)
        return recent && ! quiet ? Outcome::activityOnly : Outcome::unchanged;
    if (quiet)
        return Outcome::changedWhileQuiet;
    return recent ? Outcome::edited : Outcome::changedWithoutActivity;
}

bool PluginEditorChangeWatch::judge(const juce::String& insertId, Editor& editor, const Reading& reading, double nowMs,
                                    const juce::String& reason)
{
    const auto outcome = classify(editor, reading, nowMs);
    editor.stateHash = reading.stateHash;
    editor.valid = reading.valid;
    if (onOutcome != nullptr)
        onOutcome(insertId, outcome, reason);
    return outcome == Outcome::edited;
}
} // namespace tarnvelle
