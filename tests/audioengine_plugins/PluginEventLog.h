#pragma once

#include "TestPluginPaths.h"

#include <juce_core/juce_core.h>
#include <cstdlib>
#include <map>

namespace audioengine::test
{
// The file the built test plug-ins append their events to, named through
// their environment variable before any instance is made. A line reads
// "<name> <VST3|VST> pid=<pid> instance=<n> <event> [key=value ...]".
class PluginEventLog
{
public:
    explicit PluginEventLog (const juce::File& f) : file (f)
    {
        file.deleteFile();
        setenv (tarnvelle::test::plugins::logVariable, file.getFullPathName().toRawUTF8(), 1);
    }

    struct Event
    {
        juce::String plugin, format, name;
        std::map<juce::String, juce::String> values;
        juce::String operator[] (const juce::String& key) const { auto i = values.find (key); return i != values.end() ? i->second : juce::String(); }
    };

    // The events of one kind, in order, optionally of one plug-in only.
    std::vector<Event> events (const juce::String& eventName, const juce::String& plugin = {}) const
    {
        std::vector<Event> found;

        for (auto& line : juce::StringArray::fromLines (file.loadFileAsString()))
        {
            auto tokens = juce::StringArray::fromTokens (line, " ", {});

            if (tokens.size() < 5 || tokens[4] != eventName || (plugin.isNotEmpty() && tokens[0] != plugin))
                continue;

            Event e { tokens[0], tokens[1], tokens[4], {} };

            for (int i = 5; i < tokens.size(); ++i)
                e.values[tokens[i].upToFirstOccurrenceOf ("=", false, false)] = tokens[i].fromFirstOccurrenceOf ("=", false, false);

            found.push_back (e);
        }

        return found;
    }

    void clear() const { file.replaceWithText ({}); }

    const juce::File file;
};
} // namespace audioengine::test
