#pragma once

namespace audioengine
{
class LevelMeterPlugin;
class PluginList;
} // namespace audioengine

// The two level-meter plug-ins every audio track and the master carry: the
// peak meter and the RMS meter (flagged with tvRmsMeter, its measurer in RMS
// mode). Both are put on a list when its owner is made, so the meter frames
// only read them: a plug-in added later would rebuild the playback graph from
// a timer tick. They are engine plug-ins, never listed or saved as inserts.
//
// Message thread only.
class MeterTaps
{
public:
    struct Found
    {
        audioengine::LevelMeterPlugin* peak = nullptr;
        audioengine::LevelMeterPlugin* rms = nullptr;
    };

    // The list's first meter of each kind, in one pass over the list itself
    // (no copy of it): this runs for every track on every meter frame.
    static Found find(const audioengine::PluginList& list);

    static bool isRmsMeter(const audioengine::LevelMeterPlugin& meter);

    // Appends whichever of the two meters the list lacks; an RMS meter found
    // is put into RMS mode. Answers what the list holds afterwards (a meter
    // the edit's limit refused stays null).
    static Found addMissing(audioengine::PluginList& list);

    // Moves the meters in front of the list's fader or behind its last
    // plug-in; a meter already on the right side stays put, so setting the
    // same side twice moves nothing. A list without a fader is left alone.
    static void place(audioengine::PluginList& list, bool beforeFader);
};
