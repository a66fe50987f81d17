#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <optional>

namespace tarnvelle::pluginscan
{
// Content stamps of the files whose entries are in the known-plug-in cache
// ("plugin-cache-stamps.xml"), so that a bundle whose insides changed under
// an unchanged folder date is scanned again.
class CacheStamps
{
public:
    explicit CacheStamps(juce::File fileToSaveTo);

    // Replaces the map from the file (empty when missing or unparsable) and
    // clears the changed flag.
    void load();
    bool saveIfChanged();

    std::optional<juce::String> find(const juce::String& file) const;
    // Inserts or replaces; marks changed when the stored text differs or is new.
    void set(const juce::String& file, const juce::String& stamp);
    std::map<juce::String, juce::String> copy() const;
    bool isChanged() const;

private:
    const juce::File file;
    mutable juce::CriticalSection dataLock;
    juce::CriticalSection saveLock;
    std::map<juce::String, juce::String> stamps;
    bool changed = false;
};
} // namespace tarnvelle::pluginscan
