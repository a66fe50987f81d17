#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <vector>

// Guards against plug-ins whose native editor brings the program down while it
// opens. The plug-in is written to the editor pedal file, with the time its
// editor began to open, before its editor code runs, and removed once the
// editor has lived three seconds (or opening failed, or the window closed). A
// pedal left by a run that died blames the editor that began to open last
// (others on it had opened before and were running): it moves to the crash
// list at the next start, and that editor then opens only with consent.
// Message thread only.
class PluginEditorCrashGuard
{
public:
    struct Entry
    {
        juce::String key, name;
        juce::int64 openedAtUnixMs = 0; // 0: not known (a line without it)
    };
    struct Armed
    {
        juce::String key, name;
        double armedAtMs = 0.0;
        juce::int64 openedAtUnixMs = 0;
    };

    static constexpr double settleAfterMs = 3000.0;

    PluginEditorCrashGuard(juce::File pedalFile, juce::File listFile);

    void loadListIfNeeded() const;
    // `nowMs` is on the clock of `tick`; the open time written to the pedal is wall-clock time.
    void arm(const juce::String& insertId, const juce::String& key, const juce::String& name, double nowMs,
             juce::int64 openedAtUnixMs = juce::Time::currentTimeMillis());
    void disarm(const juce::String& insertId);
    void writePedal() const;
    void saveList() const;

    // Moves the editor a pedal left by a previous run blames onto the crash
    // list and deletes the pedal; answers the entries that were added. The
    // blamed editor is the one that began to open last; a pedal whose lines
    // carry no open times blames all of them.
    std::vector<Entry> recoverFromPreviousRun();
    // Settles the entries armed at least three seconds ago: their plug-ins leave
    // the pedal and the crash list.
    void tick(double nowMs);

    bool isListed(const juce::String& key) const;
    // Takes the plug-in off the crash list (the user's unblock); true when it was on it.
    bool unlist(const juce::String& key);
    const std::vector<Entry>& getList() const { loadListIfNeeded(); return list; }
    const std::map<juce::String, Armed>& getArmed() const noexcept { return armed; }

    static juce::String formatEntries(const std::vector<Entry>& entries);
    static std::vector<Entry> parseEntries(const juce::String& text);

    const juce::File pedalFile, listFile;

private:
    static void writeEntries(const juce::File& file, const std::vector<Entry>& entries);

    std::map<juce::String, Armed> armed;
    mutable bool listLoaded = false;
    mutable std::vector<Entry> list;
};
