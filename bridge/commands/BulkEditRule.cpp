/*
 * Decides from the method name alone whether a request leaves an open bulk edit standing or ends
 * it.
 */
#include "bridge/commands/BulkEditRule.h"

#include <array>

namespace tarnvelle::bulkedit
{
bool keepsBulkEdit(const juce::String& method)
{
    static const std::array<juce::String, 11> names {
        "tracks.create",        "regions.create",         "regions.createMidi",  "clips.import",
        "audio.writePeaksFile", "bridge.writeRequestResource", "bridge.dispatchResource",
        "engine.beginBulkEdit", "engine.endBulkEdit",     "app.log",             "diagnostics.breadcrumb"
    };
    for (const auto& name : names)
        if (method == name)
            return true;
    return false;
}

Outcome outcomeFor(const juce::String& method)
{
    if (keepsBulkEdit(method) || method.startsWith("fs."))
        return Outcome::keep;

    // "tracks.getAll" gives "getAll" and keeps, "clips.delete" gives "delete" and releases, and
    // "getCapabilities" has no dot, is taken whole and keeps.
    const auto lastDot = method.lastIndexOfChar('.');
    const auto verb = lastDot < 0 ? method : method.substring(lastDot + 1);
    return verb.startsWith("get") ? Outcome::keep : Outcome::release;
}
} // namespace tarnvelle::bulkedit
