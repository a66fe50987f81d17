/*
 * Keeps the user's list of extra plug-in folders and recognises paths that belong to VST3 bundles.
 * An edit copies the scanner's list, compares entries in normalised form, saves the changed list
 * to the settings and then hands it to the scanner. The bundle helpers work on the path text alone
 * and never touch the disk.
 */
#include "plugins/scan/SearchFolders.h"

#include "plugins/scan/PluginScanner.h"
#include "settings/AppSettings.h"

namespace tarnvelle::pluginscan
{
namespace
{
// When the settings cannot be opened nothing is written, and the callers still update the running
// scanner.
void storeFolders(const juce::StringArray& folders)
{
    if (auto settings = tarnvelle::settings::openAppSettings())
    {
        tarnvelle::settings::writePluginSearchFolders(*settings, folders);
        settings->save();
    }
}

juce::String lastComponent(const juce::String& p)
{
    const auto i = std::max(p.lastIndexOfChar('/'), p.lastIndexOfChar('\\'));
    return i < 0 ? p : p.substring(i + 1);
}

// ".vst3" is five characters long, so a name needs something before the extension.
bool isVst3Name(const juce::String& s) { return s.length() > 5 && s.endsWithIgnoreCase(".vst3"); }
} // namespace

// Accepts only paths that start with "/" or "~"; anything else gives an empty string, which
// callers treat as invalid. With the home folder /home/u, "~/vst/" becomes "/home/u/vst".
juce::String normalisedFolderPath(const juce::String& path)
{
    const auto trimmed = path.trim();
    if (! (trimmed.startsWithChar('/') || trimmed.startsWithChar('~')))
        return {};
    return juce::File(trimmed).getFullPathName();
}

juce::var pluginFoldersState(const PluginScanner& scanner)
{
    juce::Array<juce::var> folders;
    for (const auto& f : scanner.getCustomSearchFolders())
    {
        auto* o = new juce::DynamicObject();
        o->setProperty("path", f);
        // The absolute-path test comes first because juce::File expects a full path. A folder that
        // has vanished stays listed with exists false.
        o->setProperty("exists", juce::File::isAbsolutePath(f) && juce::File(f).isDirectory());
        folders.add(juce::var(o));
    }
    juce::Array<juce::var> standard;
    for (const auto& f : PluginScanner::standardSearchFolders())
        standard.add(f);

    auto* state = new juce::DynamicObject();
    state->setProperty("folders", folders);
    state->setProperty("standardFolders", standard);
    state->setProperty("formats", juce::Array<juce::var> { "VST3", "VST" });
    return juce::var(state);
}

juce::var removeFolderForScanner(PluginScanner& scanner, const juce::String& path)
{
    auto folders = scanner.getCustomSearchFolders();
    const auto wanted = normalisedFolderPath(path);
    bool removed = false;
    if (wanted.isNotEmpty())
    {
        for (int i = 0; i < folders.size(); ++i)
        {
            // The stored entry is normalised too, so a folder saved under another spelling still
            // matches.
            if (normalisedFolderPath(folders[i]) == wanted)
            {
                folders.remove(i);
                storeFolders(folders);
                scanner.setCustomSearchFolders(folders);
                removed = true;
                break;
            }
        }
    }
    // Read after the change, so the returned state already lacks the removed folder.
    auto state = pluginFoldersState(scanner);
    state.getDynamicObject()->setProperty("removed", removed);
    return state;
}

juce::String addFolderForScanner(PluginScanner& scanner, const juce::String& chosenPath)
{
    auto folders = scanner.getCustomSearchFolders();
    const auto candidate = normalisedFolderPath(chosenPath);
    if (candidate.isEmpty() || ! juce::File(candidate).isDirectory())
        return "not_a_folder";
    // Checked before the limit, so choosing a listed folder again reports "already_listed" even
    // when the list is full.
    for (const auto& f : folders)
        if (normalisedFolderPath(f) == candidate)
            return "already_listed";
    if (folders.size() >= tarnvelle::settings::maxPluginSearchFolders)
        return "too_many";

    folders.add(candidate);
    storeFolders(folders);
    scanner.setCustomSearchFolders(folders);
    return "added";
}

// Strips the path from the right and checks each level: a .vst3 file, a non-empty folder name,
// "Contents", then a root named .vst3. "/p/A.vst3/Contents/x86_64-linux/A.vst3" gives "/p/A.vst3";
// a path that breaks the pattern at any level gives an empty string.
juce::String vst3BundleRootForBinary(const juce::String& path)
{
    const auto sep = std::max(path.lastIndexOfChar('/'), path.lastIndexOfChar('\\'));
    if (sep < 0)
        return {};
    if (! isVst3Name(path.substring(sep + 1)))
        return {};

    const auto folderPath = path.substring(0, sep);
    const auto folderSep = std::max(folderPath.lastIndexOfChar('/'), folderPath.lastIndexOfChar('\\'));
    if (folderSep < 0 || folderPath.substring(folderSep + 1).isEmpty())
        return {};

    const auto contentsPath = folderPath.substring(0, folderSep);
    const auto contentsSep = std::max(contentsPath.lastIndexOfChar('/'), contentsPath.lastIndexOfChar('\\'));
    if (contentsSep < 0 || ! contentsPath.substring(contentsSep + 1).equalsIgnoreCase("Contents"))
        return {};

    const auto root = contentsPath.substring(0, contentsSep);
    return isVst3Name(lastComponent(root)) ? root : juce::String();
}

bool liesInsideVst3Bundle(const juce::String& path)
{
    juce::StringArray parts;
    parts.addTokens(path.replaceCharacter('\\', '/'), "/", "");
    // The last component is the item itself, so "/p/A.vst3" is not inside a bundle, while
    // "/p/A.vst3/Contents" is. Any depth counts here, unlike in vst3BundleRootForBinary.
    parts.remove(parts.size() - 1);
    for (const auto& p : parts)
        if (p.endsWithIgnoreCase(".vst3"))
            return true;
    return false;
}
} // namespace tarnvelle::pluginscan
