#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <functional>

namespace audioengine
{
class Engine;

// The identity of an edit within a project; stored as the EDIT's projectID.
struct ProjectItemID
{
    juce::int64 projectID = 0, itemID = 0;

    static ProjectItemID createNewID (int projectID = 0);
    static ProjectItemID fromString (const juce::String&);
    juce::String toString() const { return juce::String (projectID) + "_" + juce::String (itemID); }
    bool isValid() const { return itemID != 0; }
    bool operator== (const ProjectItemID&) const = default;
};

struct LoadContext {};
} // namespace audioengine
