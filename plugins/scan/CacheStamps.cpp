/*
 * Holds a map from file name to content stamp and mirrors it in an XML file. Changes are made in
 * memory and raise a flag; saveIfChanged writes only when that flag is set. dataLock guards the
 * map and the flag for short moments, while saveLock keeps whole saves apart and is taken first.
 */
#include "plugins/scan/CacheStamps.h"

#include "plugins/scan/ScanStamps.h"

namespace tarnvelle::pluginscan
{
CacheStamps::CacheStamps(juce::File f) : file(std::move(f)) {}

void CacheStamps::load()
{
    // Parsed before dataLock is taken, so readers don't wait for the disk.
    std::map<juce::String, juce::String> loaded;
    if (auto xml = juce::parseXML(file))
        for (auto* e : xml->getChildWithTagNameIterator("FILE"))
            if (auto name = e->getStringAttribute("file"); name.isNotEmpty())
                loaded[name] = e->getStringAttribute("stamp");

    const juce::ScopedLock sl(dataLock);
    stamps = std::move(loaded);
    changed = false;
}

bool CacheStamps::saveIfChanged()
{
    const juce::ScopedLock saving(saveLock);
    juce::XmlElement root("PLUGIN_CACHE_STAMPS");
    {
        const juce::ScopedLock sl(dataLock);
        if (! changed)
            return true;
        // Cleared together with taking the copy, so a set that arrives during the write raises it
        // again and the next save includes it.
        changed = false;
        root.setAttribute("version", 1);
        for (const auto& [name, stamp] : stamps)
        {
            auto* e = root.createNewChildElement("FILE");
            e->setAttribute("file", name);
            e->setAttribute("stamp", stamp);
        }
    }
    if (writeXmlAtomically(root, file))
        return true;
    // The write failed, so the flag goes back up and a later call tries again.
    const juce::ScopedLock sl(dataLock);
    changed = true;
    return false;
}

std::optional<juce::String> CacheStamps::find(const juce::String& name) const
{
    const juce::ScopedLock sl(dataLock);
    if (auto it = stamps.find(name); it != stamps.end())
        return it->second;
    return std::nullopt;
}

void CacheStamps::set(const juce::String& name, const juce::String& stamp)
{
    const juce::ScopedLock sl(dataLock);
    auto [it, inserted] = stamps.try_emplace(name, stamp);
    if (inserted || it->second != stamp)
    {
        it->second = stamp;
        changed = true;
    }
}

std::map<juce::String, juce::String> CacheStamps::copy() const
{
    const juce::ScopedLock sl(dataLock);
    return stamps;
}

bool CacheStamps::isChanged() const
{
    const juce::ScopedLock sl(dataLock);
    return changed;
}
} // namespace tarnvelle::pluginscan
