#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <optional>
#include <vector>

// Which scanned descriptions are copies of one product, in which order the
// copies of a product are preferred, which copy represents a product in the
// offered list, and in which order creation tries the copies. Pure functions.
namespace tarnvelle::catalog
{
using Descriptions = juce::Array<juce::PluginDescription>;
using Preference = std::function<bool(const juce::PluginDescription&)>;
// The class ids (32 upper-case hex digits) of VST plug-ins a VST3 copy replaces.
using OldClassIdLookup = std::function<std::optional<juce::StringArray>(const juce::PluginDescription&)>;

// Manufacturer part, U+001F, name part, U+001F, "instrument" or "effect".
juce::String pluginProductKey(const juce::PluginDescription&);
// Format name, U+001F, product key.
juce::String pluginCopyKey(const juce::PluginDescription&);
juce::String canonicalPluginProductPart(const juce::String& text, bool removeFormatSuffix);
std::vector<int> parsedPluginVersion(const juce::String& text);
// Negative when a is older than b, 0 when equal (an unreadable version equals all).
int compareVersions(const std::vector<int>& a, const std::vector<int>& b);
// The same text as juce::PluginDescription::createIdentifierString, made in
// one allocation instead of six.
juce::String identifierString(const juce::PluginDescription&);
// Lower-case hex of uniqueId, else of deprecatedUid; "" when both are 0.
juce::String hexUniqueId(const juce::PluginDescription&);
// "VST" + big-endian unique id + the first 9 name bytes lower-cased, as 32 hex digits.
juce::String vstClassId(const juce::PluginDescription&, const juce::String& nameText);

// True for descriptions whose file lies strictly below one of the folders.
Preference inFolders(const juce::StringArray& folders);

Descriptions withCopiesInPreferredOrder(const Descriptions& copies, const Preference& preference);
// A copy the offered list leaves out; it is given the copy's copy key, which
// the choice derives anyway.
using KeyedExclusionTest = std::function<bool(const juce::PluginDescription&, const juce::String& copyKey)>;

// What the choice derives from the copies and the folder preference alone:
// the preferred order as indices, each copy's product and copy key, and its
// product as a small number. A caller that lists the same copies again can
// keep it and skip the derivation.
struct PreparedCopies
{
    std::vector<int> order;
    std::vector<juce::String> productKeys, copyKeys;
    std::vector<int> product;
    int numProducts = 0;
};
PreparedCopies prepareCopies(const Descriptions& copies, const Preference& preference);
// The copy that stands for each product in the offered list, as indices into
// the copies: formats in formatOrder first, each in the preferred order, then
// any other format; no excluded copy, and no VST copy whose class id a chosen
// VST3 copy declares it replaces.
std::vector<int> chooseExternalCatalogIndices(const Descriptions& copies, const PreparedCopies& prepared,
                                              const juce::StringArray& formatOrder, const KeyedExclusionTest& exclude,
                                              const OldClassIdLookup& oldClassIds);
Descriptions orderLoadCandidates(const juce::PluginDescription& requested, const Descriptions& copies,
                                 const juce::StringArray& formatOrder, const Preference& preference);

// Finds the scanned description a stored or requested plug-in id refers to.
std::optional<juce::PluginDescription> findDescription(const Descriptions& snapshot, const juce::String& pluginId,
                                                       const juce::var& hints, const Preference& standardFolders);

const juce::StringArray& defaultFormatOrder();

// The name a person knows the plug-in by. A VST2 description is named after
// its file, which stays its identity; the scan keeps the plug-in's own effect
// name (else its product string) as the descriptive name, shown instead.
juce::String displayNameOf(const juce::PluginDescription&);
// A VST3 category ("Fx|Dynamics|Mono") in words ("Dynamics, Mono"); other
// categories as they are.
juce::String categoryWords(const juce::String& category);
} // namespace tarnvelle::catalog
