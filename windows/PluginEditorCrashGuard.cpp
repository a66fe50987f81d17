/*
 * Keeps two small text files: the pedal, rewritten from the armed map when an editor is armed,
 * disarmed or settled, and the crash list, read on first use and then held in memory.
 * recoverFromPreviousRun has to come before the first arm, because arm rewrites the pedal and
 * would wipe what the last run left in it. After that, tick retires the entries that have lived
 * long enough, on the same clock as arm.
 */
#include "windows/PluginEditorCrashGuard.h"
#include "platform/FileWrite.h"

#include <algorithm>

PluginEditorCrashGuard::PluginEditorCrashGuard(juce::File pedal, juce::File crashList)
    : pedalFile(std::move(pedal)), listFile(std::move(crashList))
{
}

juce::String PluginEditorCrashGuard::formatEntries(const std::vector<Entry>& entries)
{
    juce::String text;
    for (const auto& entry : entries)
    {
        // Tabs separate the fields and line breaks the entries, so each of them in a name becomes
        // a space. The key is written as it is and must hold none.
        text << entry.key << "\t" << entry.name.replaceCharacters("\t\r\n", "   ");
        if (entry.openedAtUnixMs > 0)
            text << "\t" << juce::String(entry.openedAtUnixMs);
        text << "\r\n";
    }
    return text;
}

std::vector<PluginEditorCrashGuard::Entry> PluginEditorCrashGuard::parseEntries(const juce::String& text)
{
    std::vector<Entry> entries;
    for (auto line : juce::StringArray::fromLines(text))
    {
        line = line.trim();
        if (line.isEmpty())
            continue;
        const auto key = line.upToFirstOccurrenceOf("\t", false, false).trim();
        if (key.isEmpty())
            continue;
        const auto rest = line.contains("\t") ? line.fromFirstOccurrenceOf("\t", false, false) : juce::String();
        const auto name = rest.upToFirstOccurrenceOf("\t", false, false).trim();
        const auto time = rest.contains("\t") ? rest.fromFirstOccurrenceOf("\t", false, false).trim() : juce::String();
        // Eighteen digits always fit in an int64, so the number cannot overflow. A longer one, or
        // one with a sign or a letter, becomes 0, not known.
        const auto openedAt = time.containsOnly("0123456789") && time.length() <= 18 ? time.getLargeIntValue() : (juce::int64) 0;
        entries.push_back({ key, name.isNotEmpty() ? name : key, openedAt });
    }
    return entries;
}

void PluginEditorCrashGuard::writeEntries(const juce::File& file, const std::vector<Entry>& entries)
{
    // Write failures are not reported: an unwritable folder must not keep editors from opening.
    if (entries.empty())
    {
        // With nothing left to record the file itself goes, so a missing pedal means that no
        // editor was opening.
        file.deleteFile();
        return;
    }
    file.getParentDirectory().createDirectory();
    tarnvelle::filewrite::replaceFileWithText(file, formatEntries(entries), nullptr, tarnvelle::filewrite::Replacement::stateFile());
}

void PluginEditorCrashGuard::loadListIfNeeded() const
{
    if (listLoaded)
        return;
    // Set before the read, so a missing file gives an empty list once and is not looked for again.
    listLoaded = true;
    list = listFile.existsAsFile() ? parseEntries(listFile.loadFileAsString()) : std::vector<Entry>();
}

void PluginEditorCrashGuard::arm(const juce::String& insertId, const juce::String& key, const juce::String& name, double nowMs,
                                 juce::int64 openedAtUnixMs)
{
    armed[insertId] = Armed { key, name, nowMs, openedAtUnixMs };
    writePedal();
}

void PluginEditorCrashGuard::disarm(const juce::String& insertId)
{
    if (armed.erase(insertId) > 0)
        writePedal();
}

void PluginEditorCrashGuard::writePedal() const
{
    std::vector<Entry> entries;
    for (const auto& [id, entry] : armed)
        entries.push_back({ entry.key, entry.name, entry.openedAtUnixMs });
    // In the order the editors began to open.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.openedAtUnixMs < b.openedAtUnixMs; });
    writeEntries(pedalFile, entries);
}

void PluginEditorCrashGuard::saveList() const
{
    writeEntries(listFile, list);
}

std::vector<PluginEditorCrashGuard::Entry> PluginEditorCrashGuard::recoverFromPreviousRun()
{
    loadListIfNeeded();
    std::vector<Entry> added;
    if (! pedalFile.existsAsFile())
        return added;
    const auto entries = parseEntries(pedalFile.loadFileAsString());
    juce::int64 lastOpened = 0;
    for (const auto& entry : entries)
        lastOpened = juce::jmax(lastOpened, entry.openedAtUnixMs);
    // Times of 1000, 5000 and 5000 give a latest of 5000: both later entries are blamed, the first
    // is not.
    for (const auto& entry : entries)
        if (entry.openedAtUnixMs == lastOpened && ! isListed(entry.key))
        {
            list.push_back({ entry.key, entry.name });
            added.push_back(entry);
        }
    if (! added.empty())
        saveList();
    // Deleted only after the list was saved: a run that dies in between still finds the pedal next
    // time, and isListed keeps the entry from being added twice.
    pedalFile.deleteFile();
    return added;
}

void PluginEditorCrashGuard::tick(double nowMs)
{
    loadListIfNeeded();
    bool pedalChanged = false, listChanged = false;
    for (auto it = armed.begin(); it != armed.end();)
    {
        // Armed at 10000, an entry stays at 12999 and settles at 13000.
        if (nowMs - it->second.armedAtMs < settleAfterMs)
        {
            ++it;
            continue;
        }
        // Walks backwards so that an erase does not shift entries still to be looked at.
        for (size_t i = list.size(); i-- > 0;)
            if (list[i].key == it->second.key)
            {
                list.erase(list.begin() + (std::ptrdiff_t) i);
                listChanged = true;
            }
        it = armed.erase(it);
        pedalChanged = true;
    }
    if (pedalChanged)
        writePedal();
    if (listChanged)
        saveList();
}

bool PluginEditorCrashGuard::unlist(const juce::String& key)
{
    loadListIfNeeded();
    const auto before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [&key](const Entry& entry) { return entry.key == key; }), list.end());
    if (list.size() == before)
        return false;
    saveList();
    return true;
}

bool PluginEditorCrashGuard::isListed(const juce::String& key) const
{
    loadListIfNeeded();
    for (const auto& entry : list)
        if (entry.key == key)
            return true;
    return false;
}
