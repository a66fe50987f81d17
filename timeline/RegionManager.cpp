/*
 * Describes the current edit's clips as JSON regions and keeps the records those descriptions rest
 * on. Ids, names, loop and crossfade data live as properties on each clip's state tree, while
 * audio files, file facts, peaks files and job cancel flags sit in maps held by the manager.
 * Serializing is not a pure read: it can stamp ids into clips and add files to the pool, and pool
 * changes move clipPoolGeneration on. Playback graphs report back which files they could read, and
 * the missing marks set from that show up in later JSON. The maps describe one edit, so
 * prepareForEditReplacement has to run before that edit is replaced.
 */
#include "timeline/RegionManager.h"

#include "audioengine/engine/AudioFile.h"
#include "audioengine/engine/AudioFileOpener.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/playback/EditPlaybackContext.h"
#include "audioengine/playback/TransportControl.h"
#include "engine/EngineManager.h"
#include "platform/AppFolders.h"
#include "platform/JsonReader.h"
#include "platform/JsonWriter.h"
#include "platform/RegularFileInputStream.h"
#include "timeline/MidiContentJson.h"
#include "engine/ClipJunctions.h"
#include "timeline/RegionInternals.h"
#include "timeline/SessionAudioFiles.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <juce_graphics/juce_graphics.h>

namespace tarnvelle::regions
{
// "%g" keeps six significant digits and drops trailing zeros: 0.25 gives "0.25", 0.123456789 gives
// "0.123457", and 0.00001 gives "1e-05".
juce::String formatGeneral(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%g", value);
    return buffer;
}

// Divides a 32-bit random number by 2^32, so the result can be 0 but never reaches 1. Each thread
// seeds its own generator, so calls need no lock.
double randomFraction()
{
    thread_local std::mt19937 generator { std::random_device {}() };
    return (double) (juce::uint32) generator() / 4294967296.0;
}
} // namespace tarnvelle::regions

using namespace tarnvelle::regions;
namespace midijson = tarnvelle::midijson;

// The callback captures this, so the watcher of session files must not outlive the manager; the
// destructor drops it first.
RegionManager::RegionManager(EngineManager& engineManagerToUse)
    : engineManager(engineManagerToUse),
      sessionAudio(std::make_unique<tarnvelle::SessionAudioFiles>(
          [this](const std::vector<juce::File>& changed) { sessionAudioFilesChanged(changed); }))
{
}

RegionManager::~RegionManager()
{
    // The watcher leaves the edit's listeners before the edit goes, and so
    // does the rebuild hook.
    sessionAudio.reset();
    watcher.reset();
    // The hook captures this and would call into a destroyed manager if it stayed. It is cleared
    // only when it was set on the edit that is current now; a different generation means this edit
    // never got it.
    if (auto* edit = engineManager.getEdit(); edit != nullptr && rebuildHookGeneration == engineManager.editGeneration)
        edit->getTransport().onGraphClips = nullptr;
}

//==============================================================================
bool RegionManager::forEachClip(const std::function<bool(AudioTrack&, Clip&)>& visit) const
{
    // A visitor returns true to stop the walk, and that true is passed on. False therefore means
    // either that no visitor call matched or that there is no edit; visitors that must reach each
    // clip return false throughout.
    auto* edit = engineManager.getEdit();
    if (edit == nullptr)
        return false;
    for (auto* track : edit->getAudioTrackList())
        for (auto* clip : track->getClips())
            if (visit(*track, *clip))
                return true;
    return false;
}

// Null when the clip sits on no track or on one that is not an audio track, so callers check
// before use.
RegionManager::AudioTrack* RegionManager::clipAudioTrack(Clip& clip) const
{
    return dynamic_cast<AudioTrack*>(clip.getClipTrack());
}

double RegionManager::clipLengthMs(const Clip& clip)
{
    return clip.getPosition().getLength().inSeconds() * 1000.0;
}

// Takes seconds, raises negative values to 0, and does nothing for a clip that is not audio, so
// callers need not test the kind first.
void RegionManager::setFadeInIfAudio(Clip& clip, double s)
{
    if (auto* wave = dynamic_cast<WaveAudioClip*>(&clip))
        wave->setFadeIn(duration(std::max(0.0, s)));
}

void RegionManager::setFadeOutIfAudio(Clip& clip, double s)
{
    if (auto* wave = dynamic_cast<WaveAudioClip*>(&clip))
        wave->setFadeOut(duration(std::max(0.0, s)));
}

// The fade and the property go together: serializeRegionAs prefers the crossfade property to the
// fade, so a property left behind would still be reported as a crossfade.
void RegionManager::clearCrossfadeIn(Clip& clip)
{
    setFadeInIfAudio(clip, 0.0);
    clip.state.removeProperty(props::tarnvelleCrossfadeInMs, nullptr);
}

juce::var RegionManager::regionJson(Clip& clip, MidiContent content) const
{
    return serializeRegionAs(clip, content);
}

//==============================================================================
juce::String RegionManager::makeUniqueAppRegionId() const
{
    // The clock only gives a starting number; a clash moves it up by one and draws a new fraction.
    // With a clock of 5000 and a fraction of 0.25 the candidate is "region-5000-0.25". After 10000
    // taken candidates the result is empty, which callers have to handle.
    auto number = juce::Time::currentTimeMillis();
    const auto limit = number + 10000;
    auto* edit = engineManager.getEdit();

    for (;;)
    {
        const auto candidate = "region-" + juce::String(number) + "-" + formatGeneral(randomFraction());
        // With no edit there are no clips to clash with, so the first candidate is good enough.
        if (edit == nullptr)
            return candidate;

        const bool taken = forEachClip([&](AudioTrack&, Clip& clip) {
            return clip.state.getProperty(props::tvAppRegionId).toString() == candidate;
        });
        if (! taken)
            return candidate;
        if (++number >= limit)
            return {};
    }
}

// Returns the id the clip carries or stamps a new one into its state, so later calls give the same
// answer. The null undo manager keeps the stamp out of undo history. An empty result means no id
// was found and nothing was written.
juce::String RegionManager::ensureRegionAppId(Clip& clip) const
{
    auto id = clip.state.getProperty(props::tvAppRegionId).toString();
    if (id.isNotEmpty())
        return id;
    id = makeUniqueAppRegionId();
    if (id.isNotEmpty())
        clip.state.setProperty(props::tvAppRegionId, id, nullptr);
    return id;
}

namespace
{
// Gives "Drums take " for a track called Drums and "Track take " for a blank name. Both naming
// methods below build on this prefix, so they recognise each other's names.
juce::String takeNamePrefix(const audioengine::Track& track)
{
    const auto trackName = track.getName().trim();
    return (trackName.isNotEmpty() ? trackName : juce::String("Track")) + " take ";
}
} // namespace

// Renumbers a name only if it is the track's prefix followed by digits alone, so a name typed by
// the user stays. The take index counts from 0: choosing index 2 turns "Drums take 1" into "Drums
// take 3". After a track is renamed the old prefix no longer matches and the name is left as it
// is.
void RegionManager::nameAfterChosenTake(MidiClip& clip) const
{
    auto* track = clipAudioTrack(clip);
    if (track == nullptr || ! clip.hasAnyTakes())
        return;
    const auto prefix = takeNamePrefix(*track);
    const auto name = clip.state.getProperty(props::tarnvelleRegionName).toString();
    const auto number = name.substring(prefix.length());
    if (! name.startsWith(prefix) || number.isEmpty() || ! number.containsOnly("0123456789"))
        return;
    clip.state.setProperty(props::tarnvelleRegionName, prefix + juce::String(clip.getCurrentTake() + 1), nullptr);
}

// Gives an unnamed clip the number after the highest one on its track. With "Drums take 2" and
// "Drums take 5" present the new name is "Drums take 6"; gaps are not filled. Names with anything
// but digits after the prefix do not count.
void RegionManager::nameTake(Clip& clip) const
{
    if (clip.state.getProperty(props::tarnvelleRegionName).toString().isNotEmpty())
        return;
    auto* track = clipAudioTrack(clip);
    if (track == nullptr)
        return;
    const auto prefix = takeNamePrefix(*track);
    int highest = 0;
    for (auto* other : track->getClips())
    {
        const auto name = other->state.getProperty(props::tarnvelleRegionName).toString();
        if (other != &clip && name.startsWith(prefix) && name.substring(prefix.length()).containsOnly("0123456789"))
            highest = std::max(highest, name.substring(prefix.length()).getIntValue());
    }
    clip.state.setProperty(props::tarnvelleRegionName, prefix + juce::String(highest + 1), nullptr);
}

// Works like the region id, but looks for clashes among the keys of clipPool instead of the clips.
// It does not add the new id to the pool; serializeRegionAs does that after the call.
juce::String RegionManager::ensureAppClipId(WaveAudioClip& clip) const
{
    auto id = clip.state.getProperty(props::tvAppClipId).toString();
    if (id.isNotEmpty())
        return id;

    auto number = juce::Time::currentTimeMillis();
    const auto limit = number + 10000;
    for (;;)
    {
        const auto candidate = "clip-" + juce::String(number) + "-" + formatGeneral(randomFraction());
        if (clipPool.count(candidate) == 0)
        {
            id = candidate;
            break;
        }
        if (++number >= limit)
            return {};
    }
    clip.state.setProperty(props::tvAppClipId, id, nullptr);
    return id;
}

// Only an object or an array counts as a value. Empty text, text that does not parse to one of
// these, or a plain number gives a void var, which the serializer leaves out.
juce::var RegionManager::readRealTimeProperties(const juce::ValueTree& state)
{
    const auto text = state.getProperty(props::tarnvelleRealTimeProperties).toString();
    if (text.isEmpty())
        return {};
    const auto parsed = tarnvelle::JsonReader::parse(text);
    if (parsed.isObject() || parsed.isArray())
        return parsed;
    return {};
}

void RegionManager::setRestoreMode(bool on)
{
    restoreMode = on;
    if (on)
        return;
    // Leaving restore mode drops the pending crossfade lengths from all clips, so none is carried
    // into normal editing. The visitor returns false to keep the walk going.
    forEachClip([](AudioTrack&, Clip& clip) {
        clip.state.removeProperty(props::tarnvelleCrossfadePendingMs, nullptr);
        return false;
    });
}

//==============================================================================
namespace
{
// Gives one moment in both units, so 2.5 seconds becomes millis 2500 plus the tick the engine
// finds for it. The returned var shares ownership of the object.
juce::var positionVar(const EngineManager& engine, double secondsValue)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("ticks", engine.timeToTicks(seconds(secondsValue)));
    object->setProperty("millis", secondsValue * 1000.0);
    return juce::var(object);
}

juce::var millisVar(double millis)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("millis", millis);
    return juce::var(object);
}

// Six hex digits without alpha or a leading sign, such as "FF8000". Callers test alpha first,
// because a transparent colour would look like a real one here.
juce::String colourText(juce::Colour colour)
{
    return colour.toDisplayString(false).toUpperCase();
}
} // namespace

// Builds the JSON for one region; content decides how much MIDI goes in. Keys are left out when
// they have nothing to say, so a reader must treat an absent key as the default. What cannot be
// settled yet sets serializationIncomplete and does not stop the rest.
juce::var RegionManager::serializeRegionAs(Clip& clip, MidiContent content) const
{
    auto* object = new juce::DynamicObject();
    // The var takes a reference at once, so the object stays alive for the whole method and the
    // raw pointer can be used until the return.
    juce::var result(object);
    auto* track = clipAudioTrack(clip);

    object->setProperty("id", ensureRegionAppId(clip));
    object->setProperty("trackId", track != nullptr ? engineManager.getTrackAppId(*track).getLargeIntValue() : (juce::int64) 0);

    // Zero alpha means the clip has no colour of its own; the track's colour then stands in, and
    // if that is transparent too the key is left out.
    const auto clipColour = clip.getColour();
    if (clipColour.getAlpha() != 0)
        object->setProperty("color", colourText(clipColour));
    else if (track != nullptr && track->getColour().getAlpha() != 0)
        object->setProperty("color", colourText(track->getColour()));

    if (clip.isMuted())
        object->setProperty("muted", true);
    // Regions made before names were kept have none; the page names those by kind.
    if (const auto name = clip.state.getProperty(props::tarnvelleRegionName).toString(); name.isNotEmpty())
        object->setProperty("name", name);

    const auto position = clip.getPosition();
    object->setProperty("start", positionVar(engineManager, position.getStart().inSeconds()));
    object->setProperty("end", positionVar(engineManager, position.getEnd().inSeconds()));
    if (position.getOffset().inSeconds() > 0.0)
        object->setProperty("clipStartOffset", positionVar(engineManager, position.getOffset().inSeconds()));

    auto& state = clip.state;
    const auto loopTicks = numberProperty(state, props::tarnvelleLoopLengthTicks);
    const auto loopMillis = numberProperty(state, props::tarnvelleLoopLengthMillis);
    // loopEnabled is written on each call, but loopLength only when a length is positive, and then
    // only with the units that are set. A stored length of 0 therefore counts as no length.
    const auto writeLoop = [&] {
        object->setProperty("loopEnabled", (bool) state.getProperty(props::tarnvelleLoopEnabled, false));
        if (loopTicks > 0.0 || loopMillis > 0.0)
        {
            auto* loop = new juce::DynamicObject();
            if (loopTicks > 0.0)
                loop->setProperty("ticks", loopTicks);
            if (loopMillis > 0.0)
                loop->setProperty("millis", loopMillis);
            object->setProperty("loopLength", juce::var(loop));
        }
    };

    if (auto* wave = dynamic_cast<WaveAudioClip*>(&clip))
    {
        // The clip id is settled in order: the id of a clip marked missing, the clip's own id if
        // the pool maps it to this same file, the id of a pool entry with this file, and last a
        // new pool entry.
        const auto source = wave->getOriginalFile();
        auto clipId = state.getProperty(props::tvAppClipId).toString();
        const bool missing = (bool) state.getProperty(props::tarnvelleAudioMissing, false);
        bool resolved = false;

        if (missing && clipId.isNotEmpty())
        {
            // A missing file cannot be matched with the pool, so the stored id is kept without a
            // check. That way the region keeps its identity while its audio is away.
            resolved = true;
        }
        else if (auto found = clipPool.find(clipId); clipId.isNotEmpty() && found != clipPool.end() && found->second == source)
        {
            resolved = true;
        }
        else
        {
            // Reusing the id of an entry with the same file keeps several regions of one recording
            // on one pool id. An empty file is ruled out, or clips without a source would match
            // each other.
            for (const auto& [id, file] : clipPool)
                if (file == source && source != juce::File())
                {
                    clipId = id;
                    resolved = true;
                    break;
                }

            // Only a file that exists joins the pool. An id the clip already carries is kept and
            // its entry set to this file; the generation moves on because the pool has changed.
            if (! resolved && source.existsAsFile())
            {
                clipId = ensureAppClipId(*wave);
                if (clipId.isNotEmpty())
                {
                    clipPool[clipId] = source;
                    ++clipPoolGeneration;
                    resolved = true;
                }
            }
        }

        if (resolved)
        {
            // The id may have come from another pool entry, so it is written back; the next call
            // then matches it directly without the search. The comparison avoids needless writes
            // to the state tree.
            if (state.getProperty(props::tvAppClipId).toString() != clipId)
                state.setProperty(props::tvAppClipId, clipId, nullptr);
            object->setProperty("clipId", clipId);
            if (missing)
            {
                object->setProperty("audioMissing", true);
                // A file that is there but no audio to play says why; a
                // missing one says nothing more.
                if (const auto reason = state.getProperty(props::tarnvelleAudioMissingReason).toString(); reason.isNotEmpty())
                    object->setProperty("audioMissingReason", reason);
            }

            if (auto peaks = peaksFiles.find(clipId); peaks != peaksFiles.end())
            {
                const auto path = peaks->second.getFullPathName();
                // A path seen once is remembered, which spares a disk check per region on later
                // calls. A peaks file that is not there yet leaves the key out and marks the
                // result incomplete.
                if (knownPeaksFiles.count(path) > 0 || peaks->second.existsAsFile())
                {
                    knownPeaksFiles.insert(path);
                    object->setProperty("peaksFile", path);
                }
                else
                {
                    serializationIncomplete = true;
                }
            }
        }
        else
        {
            serializationIncomplete = true;
        }

        const auto sourceLength = wave->getSourceLength();
        // Written as a negated test so that NaN counts as unknown too, not just 0 or less. The
        // result stays marked incomplete even if the stored duration fills in below.
        if (! (sourceLength > 0.0))
            serializationIncomplete = true;
        const auto missingDuration = numberProperty(state, props::tarnvelleMissingClipDurationMs);
        // The source length is in seconds and the stored one in milliseconds, so only the first is
        // scaled: 4 seconds gives 4000. The stored length lets a region without readable audio
        // keep its duration.
        if (sourceLength > 0.0)
            object->setProperty("clipDuration", millisVar(sourceLength * 1000.0));
        else if (missingDuration > 0.0)
            object->setProperty("clipDuration", millisVar(missingDuration));

        writeLoop();
        object->setProperty("clipGain", (double) wave->getGainDb());

        // One of crossfadeIn and fadeIn is written, never both, and the crossfade wins. Its
        // property is already in milliseconds, while the engine's fade is in seconds.
        const auto crossfadeIn = numberProperty(state, props::tarnvelleCrossfadeInMs);
        const auto fadeIn = wave->getFadeIn().inSeconds();
        if (crossfadeIn > 0.0)
            object->setProperty("crossfadeIn", millisVar(crossfadeIn));
        else if (fadeIn > 0.0)
            object->setProperty("fadeIn", millisVar(fadeIn * 1000.0));

        const auto fadeOut = wave->getFadeOut().inSeconds();
        // A fade-out that is part of a crossfade is not reported as a plain fade, so a reader does
        // not take it for one set by the user.
        if (fadeOut > 0.0 && ! (numberProperty(state, props::tarnvelleCrossfadeOutMs) > 0.0))
            object->setProperty("fadeOut", millisVar(fadeOut * 1000.0));
    }
    else if (auto* midi = dynamic_cast<MidiClip*>(&clip))
    {
        // Full writes the notes and controllers, Null writes both keys with a null value, and
        // Omitted writes neither, so a reader can tell "not sent here" from "nothing asked for".
        if (content == MidiContent::Full)
        {
            const auto list = midijson::serializeMidiList(midi->getSequence());
            object->setProperty("midiNotes", list.getProperty("midiNotes", {}));
            object->setProperty("midiControllers", list.getProperty("midiControllers", {}));
        }
        else if (content == MidiContent::Null)
        {
            object->setProperty("midiNotes", juce::var());
            object->setProperty("midiControllers", juce::var());
        }

        // Takes follow the same three modes. The active take index goes along even when the takes
        // themselves are null, so the chosen take is known without their notes.
        if (midi->hasAnyTakes() && content != MidiContent::Omitted)
        {
            if (content == MidiContent::Full)
            {
                juce::Array<juce::var> takes;
                for (int i = 0; i < midi->getNumTakes(true); ++i)
                    if (auto* take = midi->getTakeList(i))
                        takes.add(midijson::serializeMidiList(*take));
                object->setProperty("midiTakes", takes);
            }
            else
            {
                object->setProperty("midiTakes", juce::var());
            }
            object->setProperty("activeMidiTake", midi->getCurrentTake());
        }

        const auto linkGroup = state.getProperty(props::tarnvelleLinkGroupId).toString();
        if (linkGroup.isNotEmpty())
            object->setProperty("linkGroupId", linkGroup);
        if (midi->hasPlaybackMidiList())
            object->setProperty("hasPlaybackMidi", true);
    }

    const auto realTime = readRealTimeProperties(state);
    if (realTime.isObject() || realTime.isArray())
        object->setProperty("realTimeProperties", realTime);
    // The only loop data a MIDI region gets. For audio it sets the same keys to the same values
    // again, which changes nothing.
    writeLoop();
    return result;
}

//==============================================================================
RegionManager::Clip* RegionManager::findClipByItemId(const juce::String& regionId) const
{
    if (engineManager.getEdit() == nullptr)
        return nullptr;

    // Accepts either kind of id: "1042" finds the clip whose engine item id is 1042, while
    // "region-5000-0.25" parses as 0 and is matched by its text. The first match in track order
    // wins.
    const auto numeric = (juce::int64) std::strtoll(regionId.toRawUTF8(), nullptr, 10);
    Clip* result = nullptr;
    forEachClip([&](AudioTrack&, Clip& clip) {
        if (clip.state.getProperty(props::tvAppRegionId).toString() == regionId
            || (juce::int64) clip.itemID.getRawID() == numeric)
        {
            result = &clip;
            return true;
        }
        return false;
    });
    return result;
}

RegionManager::Clip* RegionManager::findLeftPartner(Clip& clip) const
{
    return tarnvelle::junctions::findClipEndingAtStartOf(clip);
}

RegionManager::Clip* RegionManager::findRightPartner(Clip& clip) const
{
    return tarnvelle::junctions::findClipStartingAtEndOf(clip);
}

// Carries the app's own properties to another clip. With an empty regionId the target takes the
// source's id; while both clips exist they share it, and findClipByItemId returns whichever comes
// first.
void RegionManager::copyTarnvelleClipState(Clip& from, Clip& to, const juce::String& regionId) const
{
    const auto id = regionId.isNotEmpty() ? regionId : from.state.getProperty(props::tvAppRegionId).toString();
    if (id.isNotEmpty())
        to.state.setProperty(props::tvAppRegionId, id, nullptr);

    // Only properties present on the source are copied, so an absent one leaves the target's value
    // alone instead of clearing it. Muting below works the same way: it is switched on but never
    // off.
    for (const auto& key : { props::tarnvelleLoopEnabled, props::tarnvelleLoopLengthTicks, props::tarnvelleLoopLengthMillis,
                             props::tarnvelleCrossfadeInMs, props::tarnvelleCrossfadeOutMs, props::tarnvelleRegionName })
        if (from.state.hasProperty(key))
            to.state.setProperty(key, from.state.getProperty(key), nullptr);

    if (from.isMuted())
        to.setMuted(true);

    // The missing mark travels with the clip id, because serializeRegionAs relies on that id alone
    // when the mark is set, and with the stored duration and reason.
    if ((bool) from.state.getProperty(props::tarnvelleAudioMissing, false))
        for (const auto& key : { props::tvAppClipId, props::tarnvelleAudioMissing, props::tarnvelleMissingClipDurationMs,
                                 props::tarnvelleAudioMissingReason })
            if (from.state.hasProperty(key))
                to.state.setProperty(key, from.state.getProperty(key), nullptr);
}

//==============================================================================
// Clip pool

juce::var RegionManager::getAllClips() const
{
    // The result is dropped; the call matters because serializing regions can add files to
    // clipPool, so it has to come before the loop over the pool.
    getAllRegionsJson();

    juce::Array<juce::var> entries;
    for (const auto& [id, file] : clipPool)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty("id", id);
        object->setProperty("url", file.getFullPathName());

        const ClipFileInfo* facts = nullptr;
        // Facts count only while the id still maps to the same file; an id that now points
        // elsewhere is opened and measured again.
        if (auto known = clipFileInfo.find(id); known != clipFileInfo.end() && known->second.file == file)
        {
            facts = &known->second;
        }
        else
        {
            // A file that does not open is still listed with id and url but without facts. Nothing
            // is cached for it, so the next call tries again.
            if (auto opened = audioengine::AudioFileOpener::open(engineManager.getFormatManager(), file))
            {
                const auto& reader = *opened.reader;
                // Length in seconds is samples divided by rate: 96000 samples at 48000 per second
                // give 2.
                clipFileInfo[id] = { file, (double) reader.lengthInSamples / reader.sampleRate, reader.sampleRate,
                                     (int) reader.numChannels };
                facts = &clipFileInfo[id];
            }
        }

        if (facts != nullptr)
        {
            object->setProperty("durationSec", facts->durationSec);
            object->setProperty("sampleRate", facts->sampleRate);
            object->setProperty("channels", facts->channels);
        }
        entries.add(juce::var(object));
    }
    return entries;
}

// Sets the hook once per edit. Calling it again for the same generation costs nothing, and a new
// edit gets its own hook because its generation differs.
void RegionManager::followPlaybackGraphRebuilds() const
{
    auto* edit = engineManager.getEdit();
    if (edit == nullptr || rebuildHookGeneration == engineManager.editGeneration)
        return;
    rebuildHookGeneration = engineManager.editGeneration;
    // Every graph says what it found: the one that starts playback, a
    // rebuild after an edit, a bounce's.
    edit->getTransport().onGraphClips = [this](const audioengine::GraphClips& found) { markUnreadableClipsMissing(found); };
}

void RegionManager::markUnreadableClipsMissing(const audioengine::GraphClips& graph) const
{
    // A region whose file the graph could not read (deleted, emptied, replaced
    // by a named pipe, a folder, or a file that is no audio) plays silence and
    // is shown as missing; once a graph reads its file again it is no longer
    // missing. Regions made missing (without a file), muted ones and those
    // the graph did not build are not looked at.
    const auto& unreadable = graph.unreadable;
    // Collects changes over the whole walk, so missingAudioChanged runs at most once per graph,
    // after all marks are set, and not at all when nothing differs.
    bool changed = false;
    forEachClip([&](AudioTrack&, Clip& clip) {
        auto* wave = dynamic_cast<WaveAudioClip*>(&clip);
        if (wave == nullptr || wave->isMuted() || wave->getAudioFile() == juce::File())
            return false;
        const auto found = std::find_if(unreadable.begin(), unreadable.end(),
                                        [&](const auto& entry) { return entry.clip == wave->itemID; });
        // A clip in neither list was not part of this graph, so the graph says nothing about its
        // file and its mark stays as it was.
        if (found == unreadable.end()
            && std::find(graph.readable.begin(), graph.readable.end(), wave->itemID) == graph.readable.end())
            return false;
        const bool missing = (bool) wave->state.getProperty(props::tarnvelleAudioMissing, false);
        const auto regionId = wave->state.getProperty(props::tvAppRegionId).toString();
        if (found != unreadable.end() && ! missing)
        {
            juce::Logger::writeToLog("[regions] region " + regionId + ": its audio file \"" + found->file.getFullPathName()
                                     + "\" " + found->reason + "; the region plays silence and is marked missing");
            // The length the page knows it by stays, as for a region restored missing.
            if (auto known = clipFileInfo.find(wave->state.getProperty(props::tvAppClipId).toString());
                known != clipFileInfo.end() && known->second.file == wave->getAudioFile()
                && ! wave->state.hasProperty(props::tarnvelleMissingClipDurationMs))
                wave->state.setProperty(props::tarnvelleMissingClipDurationMs, known->second.durationSec * 1000.0, nullptr);
            wave->state.setProperty(props::tarnvelleAudioMissing, true, nullptr);
            changed = true;
        }
        else if (found == unreadable.end() && missing)
        {
            juce::Logger::writeToLog("[regions] region " + regionId + ": its audio file \""
                                     + wave->getAudioFile().getFullPathName() + "\" reads again; no longer missing");
            wave->state.removeProperty(props::tarnvelleAudioMissing, nullptr);
            wave->state.removeProperty(props::tarnvelleAudioMissingReason, nullptr);
            changed = true;
        }
        // The page says why a file that is there plays silence; one that is
        // gone is only missing, for the user to locate.
        if (found != unreadable.end())
        {
            using Kind = tarnvelle::RegularFileInputStream::Kind;
            const auto kind = tarnvelle::RegularFileInputStream::kindOf(found->file);
            const auto reason = kind == Kind::missing || kind == Kind::folder ? juce::String() : found->reason;
            // Comparing first keeps an unchanged reason from counting as a change; otherwise each
            // rebuild with the same unreadable file would send another notice.
            if (reason != wave->state.getProperty(props::tarnvelleAudioMissingReason).toString())
            {
                if (reason.isEmpty())
                    wave->state.removeProperty(props::tarnvelleAudioMissingReason, nullptr);
                else
                    wave->state.setProperty(props::tarnvelleAudioMissingReason, reason, nullptr);
                changed = true;
            }
        }
        return false;
    });
    if (changed && missingAudioChanged)
        missingAudioChanged();
}

// Removes pool entries that no audio clip uses and reports the rest in keptIds, including ids the
// pool does not know. An unused id listed twice is removed once and then also reported as kept.
// Success is true in all cases, so callers must look at the count and the kept ids.
juce::var RegionManager::removeClips(const juce::StringArray& clipIds)
{
    // Facts go for each id given, even one that is then kept; getAllClips opens such a file again
    // when it next needs them.
    for (const auto& id : clipIds)
        clipFileInfo.erase(id);

    int removed = 0;
    juce::Array<juce::var> kept;
    for (const auto& id : clipIds)
    {
        auto entry = clipPool.find(id);
        if (entry == clipPool.end())
        {
            kept.add(id);
            continue;
        }

        const auto file = entry->second;
        // Use is judged by file path and not by clip id, so a clip that plays the same file under
        // another id also keeps the entry.
        const bool inUse = forEachClip([&](AudioTrack&, Clip& clip) {
            auto* wave = dynamic_cast<WaveAudioClip*>(&clip);
            return wave != nullptr && wave->getOriginalFile().getFullPathName() == file.getFullPathName();
        });
        if (inUse)
        {
            kept.add(id);
            continue;
        }

        clipPool.erase(entry);
        ++clipPoolGeneration;
        ++removed;
        // The peaks file is deleted from disk, while the audio file itself is not touched. The map
        // entry goes last because the steps before it still read the path through the iterator.
        if (auto peaks = peaksFiles.find(id); peaks != peaksFiles.end())
        {
            knownPeaksFiles.erase(peaks->second.getFullPathName());
            peaks->second.deleteFile();
            peaksFiles.erase(peaks);
        }
    }

    auto* object = new juce::DynamicObject();
    object->setProperty("success", true);
    object->setProperty("removedCount", removed);
    object->setProperty("keptIds", kept);
    return juce::var(object);
}

// The file need not exist yet, since serializeRegionAs checks for it. The generation moves on
// because the regions' JSON can change with the new path.
void RegionManager::setPeaksFile(const juce::String& clipId, const juce::File& peaksFile)
{
    peaksFiles[clipId] = peaksFile;
    ++clipPoolGeneration;
}

// Only builds the path and creates nothing on disk. "clip-5000-0.25" becomes
// "clip-5000-0_25.json", as the dot is neither letter, digit, "-" nor "_"; an empty id falls back
// to "clip".
juce::File RegionManager::peaksSidecarFileFor(const juce::String& clipId)
{
    // Other characters become "_", so distinct ids rarely share a file.
    juce::String safe;
    for (auto c : clipId)
        safe += juce::CharacterFunctions::isLetterOrDigit(c) || c == '-' || c == '_' ? c : (juce::juce_wchar) '_';
    if (safe.isEmpty())
        safe = "clip";
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile(tarnvelle::appfolders::applicationFolderName)
        .getChildFile("peaks-cache")
        .getChildFile(safe + ".json");
}

void RegionManager::prepareForEditReplacement()
{
    composedTakes.clear();
    loopMergeStates.clear();
    // Kept regions point at the old edit's notes, and the watcher that
    // vouches for them lets go of that edit below.
    loopRegionCaches.clear();
    clipPool.clear();
    // Held regions belong to the edit that goes.
    holds.clear();
    collecting.clear();
    clipFileInfo.clear();
    refusedFileReasons.clear();
    peaksFiles.clear();
    knownPeaksFiles.clear();
    // The counter moves on instead of going back to 0, so a value remembered from the old edit
    // cannot match again.
    ++clipPoolGeneration;

    // Running jobs end as cancelled and keep their entries until they end;
    // claims go, and the claim counter keeps counting so that a job of the
    // old edit never releases a claim of the new one.
    cancelAllRegionJobs();
    processingRegions.clear();

    if (watcher != nullptr && watcher->getWatchedTree().isValid())
    {
        watcher->detach();
        // The count moves on by hand because a detached watcher no longer sees changes, and the
        // replacement of the whole edit is one that anything comparing counts must notice.
        ++watcher->changeCount;
    }
    resetRegionListPush();
}

//==============================================================================
// Region jobs
RegionManager::RegionJob RegionManager::beginRegionJob(const juce::String& jobId) const
{
    RegionJob job { jobId, std::make_shared<std::atomic<bool>>(false) };
    if (jobId.isNotEmpty())
        activeRegionJobs[jobId] = job.cancel;
    return job;
}

// Only raises the flags; the jobs have to check them and stop by themselves. Entries stay until
// endRegionJob removes them.
void RegionManager::cancelAllRegionJobs()
{
    for (auto& entry : activeRegionJobs)
        entry.second->store(true);
}

// True means the request reached a registered job, not that the job has stopped; false means no
// job is registered under this id.
bool RegionManager::cancelRegionJob(const juce::String& jobId)
{
    auto found = activeRegionJobs.find(jobId);
    if (found == activeRegionJobs.end())
        return false;
    found->second->store(true);
    return true;
}

void RegionManager::endRegionJob(const RegionJob& job) const
{
    auto found = activeRegionJobs.find(job.jobId);
    // The id alone is not enough: if job B took over the id of job A, the entry holds B's flag.
    // Comparing flags keeps A's end from removing B's entry, so B can still be cancelled.
    if (found != activeRegionJobs.end() && found->second == job.cancel)
        activeRegionJobs.erase(found);
}
