/*
 * Holds the one table that pairs each MIDI message type number with the name the settings JSON
 * uses.
 */
#include "recording/MidiRecordTypes.h"

namespace tarnvelle::midirec
{
const std::vector<MessageTypeName>& messageTypeNames()
{
    static const std::vector<MessageTypeName> table {
        { 0, "notes" },          { 1, "controllers" },  { 2, "pitchBend" },
        { 3, "channelPressure" }, { 4, "polyPressure" }, { 5, "programChange" },
    };
    return table;
}
} // namespace tarnvelle::midirec
