#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <vector>

// Guards against plug-ins whose native editor brings the program down while it
// opens. The plug-in is written to the editor pedal file before its editor code
// runs and removed once the editor has lived three seconds (or opening failed,
// or the window closed); a pedal left by a run that died moves to the crash
// list at the next start, and those editors then open only with consent.
// Message thread only.
class PluginEditorCrashGuard
{
public:
    struct Entry
    {
        juce::String key, name;
    };
    struct Armed
    {
        juce::String key, name;
        double armedAtMs = 0.0;
    };

    static constexpr double settleAfterMs = 3000.0;

    PluginEditorCrashGuard(juce::File pedalFile, juce::File listFile);

    void loadListIfNeeded() const;
    void arm(const juce::String& insertId, const juce::String& key, const juce::String& name, double nowMs);
    void disarm(const juce::String& insertId);
    void writePedal() const;
    void saveList() const;

    // Moves a pedal left by a previous run onto the crash list and deletes it;
    // answers the entries that were added.
    std::vector<Entry> recoverFromPreviousRun();
    // Settles the entries armed at least three seconds ago: their plug-ins leave
    // the pedal and the crash list.
    void tick(double nowMs);

    bool isListed(const juce::String& key) const;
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
