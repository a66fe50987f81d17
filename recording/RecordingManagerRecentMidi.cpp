// "Record what I just played": while playback runs with no take, incoming MIDI
// goes into a short rolling buffer. Applying it builds an ordinary take from
// that buffer, padded out to bar lines, and writes it through the same
// composer and writer a recorded take uses.
#include "recording/RecordingManager.h"

#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/EditUtilities.h"
#include "engine/EngineManager.h"
#include "engine/routing/MidiActivityRing.h"
#include "recording/midirec/MidiTakeModel.h"
#include "timeline/RegionManager.h"

#include <cmath>
#include <limits>
#include <map>

namespace
{
namespace midirec = tarnvelle::midirec;

// Kinds 0 and 1, a note's start and its end, share one type, so an input filter keeps or drops
// both together. A number outside 0 to 6 gives no type: keepRecentMidi then buffers the event
// unfiltered, and applyRecentMidi passes over it.
std::optional<midirec::MessageType> messageTypeOfKind(int kind)
{
    switch (kind)
    {
        case 0:
        case 1: return midirec::MessageType::notes;
        case 2: return midirec::MessageType::controllers;
        case 3: return midirec::MessageType::pitchBend;
        case 4: return midirec::MessageType::channelPressure;
        case 5: return midirec::MessageType::polyPressure;
        case 6: return midirec::MessageType::programChange;
        default: return std::nullopt;
    }
}

juce::var regionIdLists()
{
    auto* o = new juce::DynamicObject();
    o->setProperty("createdRegionIds", juce::Array<juce::var>());
    o->setProperty("changedRegionIds", juce::Array<juce::var>());
    return juce::var(o);
}
} // namespace

double RecordingManager::recentMidiNowMs() const
{
    return recentMidiClockMs ? recentMidiClockMs() : juce::Time::getMillisecondCounterHiRes();
}

// Holds only while the transport plays without recording and no take is active. Beyond that it
// needs either a thru track id or one armed MIDI track; testing the id first spares the walk over
// the tracks.
bool RecordingManager::isKeepingRecentMidi() const
{
    auto* edit = engine.getEdit();
    if (edit == nullptr || takeActive)
        return false;
    auto& transport = edit->getTransport();
    if (! transport.isPlaying() || transport.isRecording())
        return false;
    if (engine.midiThruTrackId.isNotEmpty())
        return true;
    for (auto* track : audioengine::getAudioTracks(*edit))
        if (engine.isMidiTrack(*track) && engine.isTrackArmed(EngineManager::nativeKeyOf(*track)))
            return true;
    return false;
}

void RecordingManager::checkRecentMidiGeneration()
{
    // Events buffered before a new edit was loaded belong to the old one.
    if (engine.editGeneration != recentMidiGeneration)
        recentMidiEvents.clear();
}

// Events are appended in the order they are stamped, so the oldest stands at the front and the
// loop can stop at the first one young enough. One aged exactly recentMidiWindowMs stays.
void RecordingManager::dropAgedRecentMidi(double now)
{
    while (! recentMidiEvents.empty() && now - recentMidiEvents.front().bufferedAtMs > recentMidiWindowMs)
        recentMidiEvents.pop_front();
}

void RecordingManager::keepRecentMidi(const MidiInputTap::Event& event, double ticks)
{
    if (const auto type = messageTypeOfKind(event.kind))
        if (! engine.midiRecordSettings.inputFilter.keeps(*type))
            return;

    checkRecentMidiGeneration();
    // Stamped only after the check: set earlier, it would make events from the previous edit pass
    // as current.
    recentMidiGeneration = engine.editGeneration;

    const double now = recentMidiNowMs();
    recentMidiEvents.push_back({ event.kind, event.number, event.value, event.channel, event.pitchBend,
                                    event.hardware, event.timeMs, ticks, now });
    dropAgedRecentMidi(now);
}

juce::var RecordingManager::applyRecentMidi(const juce::String& trackId, RegionManager& regions)
{
    checkRecentMidiGeneration();
    dropAgedRecentMidi(recentMidiNowMs());

    std::deque<RecentMidiEvent> events;
    // Swapping empties the buffer before anything can return, so the same phrase cannot be applied
    // twice.
    events.swap(recentMidiEvents);

    struct Open
    {
        double startTicks = 0.0;
        int velocity = 1;
    };
    std::map<std::pair<int, int>, Open> open;
    midirec::Take take;

    const auto close = [&take](int channel, int pitch, const Open& note, double ticks) {
        const double duration = ticks - note.startTicks;
        // The negated comparison also rejects a NaN. A note begun at tick 3800 and ended at 100,
        // after the position jumped back, has duration -3700 and adds nothing.
        if (! (duration > 0.0))
            return;
        midirec::Note n;
        n.pitch = pitch;
        n.startTicks = note.startTicks;
        n.durationTicks = duration;
        n.velocity = note.velocity;
        n.channel = channel;
        take.notes.push_back(std::move(n));
    };
    const auto controller = [&take](const char* type, int number, int value, const RecentMidiEvent& e) {
        midirec::Controller c;
        c.type = type;
        c.controller = number;
        c.value = value;
        c.ticks = e.ticks;
        c.channel = e.channel;
        take.controllers.push_back(std::move(c));
    };

    for (const auto& e : events)
    {
        const std::pair<int, int> key { e.channel, e.number };
        switch (e.kind)
        {
            case 0:
                // A repeated start ends the note still sounding on that channel and pitch: starts
                // at 960 and 1440 with an end at 1920 give two notes of 480 ticks.
                if (auto found = open.find(key); found != open.end())
                    close(e.channel, e.number, found->second, e.ticks);
                open[key] = { e.ticks, e.value == 0 ? 1 : (int) e.value };
                break;
            case 1:
                // An end whose start was never buffered, or has aged out, finds no entry and is
                // ignored.
                if (auto found = open.find(key); found != open.end())
                {
                    close(e.channel, e.number, found->second, e.ticks);
                    open.erase(found);
                }
                break;
            case 2: controller("cc", e.number, e.value, e); break;
            case 3: controller("pitchBend", -1, e.pitchBend, e); break;
            case 4: controller("channelPressure", -1, e.value, e); break;
            case 5: controller("polyPressure", e.number, e.value, e); break;
            case 6: controller("programChange", -1, e.value, e); break;
            default: break;
        }
    }

    if (take.notes.empty() && take.controllers.empty())
    {
        auto* o = new juce::DynamicObject();
        o->setProperty("empty", true);
        return juce::var(o);
    }

    const auto signature = engine.getTransportState()["timeSignature"];
    const double numerator = std::max(1.0, (double) signature.getProperty("numerator", 4));
    const double denominator = std::max(1.0, (double) signature.getProperty("denominator", 4));
    // Ticks per bar at 960 per quarter: 4/4 gives 3840, 6/8 gives 0.5 * 6 * 960 = 2880. The lower
    // limits of 1 above keep this divisor from being zero.
    const double bar = 4.0 / denominator * numerator * 960.0;

    double lo = std::numeric_limits<double>::max(), hi = 0.0;
    for (const auto& n : take.notes)
    {
        lo = std::min(lo, n.startTicks);
        hi = std::max(hi, n.startTicks + n.durationTicks);
    }
    for (const auto& c : take.controllers)
    {
        lo = std::min(lo, c.ticks);
        hi = std::max(hi, c.ticks);
    }
    take.recordStartTicks = std::floor(lo / bar) * bar;
    // In 4/4, content from 4000 to 9000 gives a range of 3840 to 11520. A lone controller at 3840
    // rounds to 3840 both ways; the one-bar minimum then moves the end to 7680, since compose
    // treats the range as half-open and would drop everything in an empty one.
    take.recordEndTicks = std::max(std::ceil(hi / bar) * bar, take.recordStartTicks + bar);

    auto* track = engine.findTrackById(trackId);
    if (track == nullptr || ! engine.isMidiTrack(*track))
        return regionIdLists();

    // Always merge: replacing would wipe the track to add a phrase nobody armed for.
    midirec::Settings settings;
    settings.merge = true;
    // Latch makes compose clear existing events in each controller lane the take uses, from that
    // lane's first event to the end of the padded range, in the regions it can change. The filter
    // stays at its default, which keeps everything, as keepRecentMidi has already applied the one
    // from the record settings.
    settings.mergeReleaseMode = midirec::MergeReleaseMode::latch;
    const auto before = regions.composerRegionsOn(*track);
    const auto result = midirec::compose(before, take, settings);
    std::unordered_set<juce::uint64> created;
    return regions.writeComposedTake(*track, result, before, created);
}
