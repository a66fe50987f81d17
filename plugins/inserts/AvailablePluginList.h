#pragma once

#include "plugins/inserts/PluginCatalog.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <mutex>

class PluginScanner;

// The plug-ins on offer: the built-in types in their fixed order, then one
// scanned copy per product. Everything that depends only on the scanned list
// and the standard folders (the copies' order and keys, each row's fields) is
// kept while the scanner keeps publishing the same list, so listing again
// costs only the exclusion tests, which follow the blocklists and failures of
// the moment, and copying the rows.
class AvailablePluginList
{
public:
    explicit AvailablePluginList(PluginScanner& scannerToUse) : scanner(scannerToUse) {}

    // The rows as the page reads them; failedThisSession holds identifier
    // strings of copies that failed to load in this run.
    juce::var build(const juce::StringArray& failedThisSession);

private:
    struct Derived;
    std::shared_ptr<const Derived> derivedFor(std::shared_ptr<const tarnvelle::catalog::Descriptions> snapshot,
                                              const juce::StringArray& folders, const juce::String& home);

    PluginScanner& scanner;
    std::mutex cacheLock;
    std::shared_ptr<const Derived> cached;
};
