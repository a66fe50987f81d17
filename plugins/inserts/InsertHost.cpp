/*
 * Sorts a track's plug-ins into inserts and fixed ones by type name, and keeps each insert's
 * identity and slot as properties in its own state tree. The slot is only a number beside the list
 * order; densePositionForSlot turns it into a list index. Stored slots and ids are read back from
 * the state, so they go wherever that tree is copied or saved.
 */
#include "plugins/inserts/InsertHost.h"

#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/model/MasterTrack.h"
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"

const juce::Identifier InsertHost::appInsertIdProp { "tvAppInsertId" };
const juce::Identifier InsertHost::slotIndexProp { "tvSlotIndex" };

// Works by exclusion: a type absent from this case-sensitive list counts as an insert, so a new
// fixed plug-in must be added here or it gets a slot and shows up in the insert JSON.
bool InsertHost::isInsertPlugin(const audioengine::Plugin& plugin)
{
    static const juce::StringArray fixed { "volume", "level", "auxsend", "auxreturn", "freezePoint", "insert",
                                           "rack",   "vca",   "ReWire",  "text",      "channelpan",  "tvLoudnessTap" };
    return ! fixed.contains(const_cast<audioengine::Plugin&>(plugin).getPluginType());
}

juce::Array<audioengine::Track*> InsertHost::allHosts(const audioengine::Edit& edit)
{
    juce::Array<audioengine::Track*> hosts;
    for (auto* track : audioengine::getAudioTracks(edit))
        hosts.add(track);
    if (auto* master = edit.getMasterTrack())
        hosts.add(master);
    return hosts;
}

int InsertHost::storedSlot(const audioengine::Plugin& plugin)
{
    const auto& value = plugin.state.getProperty(slotIndexProp);
    return value.isVoid() ? -1 : (int) value;
}

int InsertHost::densePositionForSlot(audioengine::Track& track, int slot, const audioengine::Plugin* ignored)
{
    const auto plugins = track.getPluginList().getPlugins();
    int firstInsert = -1, after = -1;
    for (int i = 0; i < plugins.size(); ++i)
    {
        auto* plugin = plugins[i];
        if (plugin == ignored || ! isInsertPlugin(*plugin))
            continue;
        if (firstInsert < 0)
            firstInsert = i;
        // With volume, slot 0 and slot 3 in the list, slot 2 gives index 2, between the two
        // inserts. A negative slot goes after the last insert that has a stored slot.
        const int stored = storedSlot(*plugin);
        if (stored >= 0 && (slot < 0 || stored < slot))
            after = i + 1;
    }
    int candidate = after >= 0 ? after : (firstInsert >= 0 ? firstInsert : 0);

    int afterReturns = 0;
    for (int i = 0; i < plugins.size(); ++i)
        if (plugins[i] != ignored && dynamic_cast<audioengine::AuxReturnPlugin*>(plugins[i]) != nullptr)
            afterReturns = i + 1;
    return juce::jmax(candidate, afterReturns);
}

juce::String ensureInsertAppId(audioengine::Plugin& plugin)
{
    auto id = plugin.state.getProperty(InsertHost::appInsertIdProp).toString();
    if (id.isEmpty())
    {
        id = juce::String((juce::int64) plugin.itemID.getRawID());
        plugin.state.setProperty(InsertHost::appInsertIdProp, id, nullptr);
    }
    return id;
}
