#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <map>
#include <optional>
#include <vector>

// The pure-data model of recorded MIDI: takes, the regions a composer sees and
// asks for, the record settings and the helpers every composer shares. Nothing
// here knows the engine or JSON, so it is built and tested on its own. All
// positions are ticks at 960 per quarter note, kept as doubles.
namespace tarnvelle::midirec
{
// A note's timing, velocity and pitch as they were played.
struct Performance
{
    double startTicks = 0.0;
    double durationTicks = 0.0;
    std::int32_t velocity = 0;
    std::int32_t pitch = 0;

    bool operator==(const Performance&) const = default;
};

// A note's id. The writer's ids are 16 hex digits: those and other short
// ones are held in place, so that copying a note (a loop write copies a
// region's worth every time) copies its id without touching text shared
// with other copies. Longer ids are held as strings.
class NoteId
{
public:
    NoteId() noexcept = default;
    NoteId(const juce::String& text) { assign(text); }
    NoteId(const char* text) { assign(juce::String(juce::CharPointer_UTF8(text))); }
    NoteId& operator=(const juce::String& text)
    {
        assign(text);
        return *this;
    }
    NoteId& operator=(const char* text) { return *this = juce::String(juce::CharPointer_UTF8(text)); }

    juce::String toString() const
    {
        return length == longIdMarker ? longText : juce::String(juce::CharPointer_UTF8(shortText), (size_t) length);
    }
    operator juce::String() const { return toString(); }

    bool isEmpty() const noexcept { return length == 0; }
    bool isNotEmpty() const noexcept { return length != 0; }
    void clear() noexcept { *this = NoteId(); }

    bool operator==(const NoteId& other) const noexcept
    {
        if (length != other.length)
            return false;
        return length == longIdMarker ? longText == other.longText : std::memcmp(shortText, other.shortText, length) == 0;
    }
    bool operator==(const juce::String& text) const { return *this == NoteId(text); }
    bool operator==(const char* text) const { return *this == NoteId(text); }

private:
    static constexpr std::uint8_t shortCapacity = 22, longIdMarker = 255;
    char shortText[shortCapacity + 1] {};
    std::uint8_t length = 0;
    juce::String longText;   // only for ids longer than shortCapacity bytes

    void assign(const juce::String& text)
    {
        const auto* raw = text.toRawUTF8();
        const auto bytes = std::strlen(raw);
        if (bytes <= shortCapacity)
        {
            std::memcpy(shortText, raw, bytes);
            std::memset(shortText + bytes, 0, sizeof(shortText) - bytes);
            length = (std::uint8_t) bytes;
            longText = {};
        }
        else
        {
            std::memset(shortText, 0, sizeof(shortText));
            length = longIdMarker;
            longText = text;
        }
    }
};

inline std::ostream& operator<<(std::ostream& stream, const NoteId& id)
{
    return stream << id.toString();
}

struct Note
{
    NoteId id;   // empty until the writer gives one
    std::int32_t pitch = 0;
    double startTicks = 0.0;
    double durationTicks = 0.0;
    std::int32_t velocity = 0;
    std::int32_t channel = 0;
    bool muted = false;
    std::optional<Performance> performance;
};

// A control change, pitch bend, pressure or program change event.
struct Controller
{
    juce::String id;
    juce::String type;                 // "cc", "pitchBend", ... as the region JSON writes them
    std::int32_t controller = -1;      // -1 when the kind has no number
    std::int32_t value = 0;
    double ticks = 0.0;
    std::int32_t channel = 0;
};

// One recorded take in timeline ticks; the record range is [start, end).
struct Take
{
    double recordStartTicks = 0.0;
    double recordEndTicks = 0.0;
    std::vector<Note> notes;
    std::vector<Controller> controllers;
};

// An existing MIDI region; its content is in region-local ticks, and timeline
// tick t lies at local tick t - startTicks + offsetTicks.
struct Region
{
    juce::String id;
    double startTicks = 0.0;
    double endTicks = 0.0;
    double offsetTicks = 0.0;
    bool looped = false;
    std::vector<Note> notes;
    std::vector<Controller> controllers;

    // The same region without its content, for content filled in afterwards.
    Region frameOnly() const
    {
        Region r;
        r.id = id;
        r.startTicks = startTicks;
        r.endTicks = endTicks;
        r.offsetTicks = offsetTicks;
        r.looped = looped;
        return r;
    }
};

// A region to create; content relative to its start.
struct NewRegion
{
    double startTicks = 0.0;
    double endTicks = 0.0;
    std::vector<Note> notes;
    std::vector<Controller> controllers;
};

struct Result
{
    std::vector<Region> changedRegions;   // complete new content, ascending start
    std::vector<NewRegion> newRegions;    // ascending time
};

struct LoopRange
{
    double startSeconds = 0.0;
    double lengthSeconds = 0.0;
    double startTicks = 0.0;
    double endTicks = 0.0;
};

enum class MessageType : std::int32_t
{
    notes = 0,
    controllers = 1,
    pitchBend = 2,
    channelPressure = 3,
    polyPressure = 4,
    programChange = 5
};

struct InputFilter
{
    enum class Mode : std::int32_t
    {
        all = 0,
        only = 1,
        allExcept = 2
    };

    Mode mode = Mode::all;
    std::vector<MessageType> types;   // without duplicates

    bool keeps(MessageType type) const;
};

enum class MergeReleaseMode : std::int32_t
{
    latch = 0,
    latchUntilNextEvent = 1,
    touch = 2
};

// The MIDI record settings; a default-constructed value holds the defaults.
struct Settings
{
    bool merge = false;
    MergeReleaseMode mergeReleaseMode = MergeReleaseMode::touch;
    bool waitForNote = false;
    InputFilter inputFilter;
};

struct MessageTypeName
{
    MessageType type;
    const char* name;
};

// The six message types with their names, in enumeration order.
const std::vector<MessageTypeName>& messageTypeNames();

// The type a controller event counts as for the filter: "cc" is a controller;
// other texts are looked up by name; "notes" and unknown texts give none.
std::optional<MessageType> messageTypeOf(const Controller& event);

// A copy without what the filter drops; events of no known type always stay.
Take applyInputFilter(const Take& take, const InputFilter& filter);

// A copy cut to the record range: notes shortened to it (empty ones dropped),
// events kept when start <= ticks < end.
Take clampToRecordRange(const Take& take);

// "type:controller:channel", the number left out when it is negative.
juce::String laneKey(const Controller& event);

// Orderings for stable sorts: notes by start then pitch, events by tick only.
// Inline: every sort and merge of a region's notes calls them per note.
inline bool byStart(const Note& a, const Note& b)
{
    if (a.startTicks != b.startTicks)
        return a.startTicks < b.startTicks;
    return a.pitch < b.pitch;
}

inline bool byTicks(const Controller& a, const Controller& b)
{
    return a.ticks < b.ticks;
}

void sortNotes(std::vector<Note>& notes);
void sortControllers(std::vector<Controller>& controllers);

// How one take lands on a track's MIDI regions under the settings.
Result compose(const std::vector<Region>& regions, const Take& take, const Settings& settings);

// The recorded loop passes joined with notes captured live for the same passes.
std::vector<Take> combineLoopPasses(const std::vector<Take>& recorded, const std::map<std::int32_t, Take>& captured,
                                    std::int32_t expectedPasses);

// One region over the loop per non-empty pass, content relative to the loop start.
std::vector<NewRegion> composeLoopTakes(const std::vector<Take>& passes, double loopStartTicks, double loopEndTicks,
                                        const Settings& settings);
} // namespace tarnvelle::midirec
