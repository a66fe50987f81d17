// The measurement copy of the session: which tracks it needs, the stripped
// state, its external plug-ins and the guard's markers around loading,
// rendering and tearing it down, and the taps on the measured tracks.
#include "render/MeasurementCopy.h"

#include "audioengine/engine/Engine.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "audioengine/plugins/PluginManager.h"
#include "diagnostics/DiagnosticManager.h"
#include "engine/EngineManager.h"
#include "errors/InterfacePlaces.h"
#include "render/LoudnessTapPlugin.h"
#include "render/MeasurementJob.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>

using tarnvelle::measurementguard::MeasurementPluginGuard;
using tarnvelle::measurementguard::PluginEntry;

namespace tarnvelle::loudness
{
// Grows the requested tracks into the set that has to be rendered with them and marks each by its
// index in getAllTracks. An empty mask means the set can't be narrowed, and prepareCopy then
// copies the whole session; a submix, a rack, a requested master track or a sidechain source that
// isn't an audio track leads to it.
juce::BigInteger dependencyMask(audioengine::Edit& edit, const juce::Array<audioengine::Track*>& tracks)
{
    const auto all = audioengine::getAllTracks(edit);
    for (auto* track : all)
    {
        if (track->isPartOfSubmix())
            return {};
        for (auto* plugin : track->getAllPlugins())
            if (plugin->state.getProperty("type").toString() == "rack")
                return {};
    }

    juce::Array<audioengine::AudioTrack*> work;
    for (auto* track : tracks)
    {
        auto* audio = dynamic_cast<audioengine::AudioTrack*>(track);
        if (audio == nullptr || track->isMasterTrack())
            return {};
        work.addIfNotAlreadyThere(audio);
    }

    const auto audioTracks = audioengine::getAudioTracks(edit);
    // work grows while it is walked, so the loop goes by index and reads the size afresh. A track
    // is added once at most, which ends the walk even where routes form a circle. If A is
    // requested and A and C both output to B, A brings in B and B then brings in C.
    for (int i = 0; i < work.size(); ++i)
    {
        auto* t = work[i];
        if (auto* destination = t->getOutput().getDestinationTrack())
            work.addIfNotAlreadyThere(destination);
        for (auto* other : audioTracks)
            if (other != t && other->getOutput().getDestinationTrack() == t)
                work.addIfNotAlreadyThere(other);
        for (auto* plugin : t->getAllPlugins())
        {
            // A return needs all audio tracks that send to its bus; a send on its own pulls in
            // nothing.
            if (auto* auxReturn = dynamic_cast<audioengine::AuxReturnPlugin*>(plugin))
                for (auto* sender : audioTracks)
                    for (auto* candidate : sender->getAllPlugins())
                        if (auto* send = dynamic_cast<audioengine::AuxSendPlugin*>(candidate);
                            send != nullptr && send->getBusNumber() == auxReturn->getBusNumber())
                            work.addIfNotAlreadyThere(sender);
            if (const auto source = plugin->getSidechainSourceID(); source.isValid())
            {
                auto* sourceTrack = dynamic_cast<audioengine::AudioTrack*>(edit.findTrackForID(source));
                if (sourceTrack == nullptr)
                    return {};
                work.addIfNotAlreadyThere(sourceTrack);
            }
        }
    }

    juce::BigInteger mask;
    for (auto* t : work)
    {
        const int index = all.indexOf(t);
        if (index < 0)
            return {};
        // The bits count positions in all, and prepareCopy reads them against its own getAllTracks
        // list, so the tracks must not change between the two.
        mask.setBit(index);
    }
    return mask;
}

// Reduces the state to what the kept tracks need. TRACK nodes directly under it that aren't in
// keep, and the master track and its plug-ins in every case, become shells: their properties and
// other children stay, while plug-ins, automation tracks, clip slots and clips go. Children of
// other types are copied whole.
juce::ValueTree stateRenderingOnly(const juce::ValueTree& editState, const std::set<audioengine::EditItemID>& keep)
{
    static const juce::Identifier track("TRACK"), masterTrack("MASTERTRACK"), masterPlugins("MASTERPLUGINS"),
        plugin("PLUGIN"), automationTrack("AUTOMATIONTRACK"), clipSlots("CLIPSLOTS");

    juce::ValueTree result(editState.getType());
    result.copyPropertiesFrom(editState, nullptr);
    for (const auto& child : editState)
    {
        const bool kept = child.hasType(track) && keep.count(audioengine::EditItemID::fromVar(child.getProperty("id"))) > 0;
        if (kept || ! (child.hasType(track) || child.hasType(masterTrack) || child.hasType(masterPlugins)))
        {
            // A ValueTree node has a single parent, so copies are appended and the live session
            // keeps its own nodes.
            result.appendChild(child.createCopy(), nullptr);
            continue;
        }
        juce::ValueTree shell(child.getType());
        shell.copyPropertiesFrom(child, nullptr);
        for (const auto& grandChild : child)
            if (! grandChild.hasType(plugin) && ! grandChild.hasType(automationTrack) && ! grandChild.hasType(clipSlots)
                && ! audioengine::Clip::isClipState(grandChild))
                shell.appendChild(grandChild.createCopy(), nullptr);
        result.appendChild(shell, nullptr);
    }
    return result;
}

namespace
{
// Walks the whole tree, so plug-ins nested at any depth are found. An identifier is listed once
// however many instances use it, and a node without one is passed over, though its children are
// still searched.
void collectExternal(const juce::ValueTree& node, std::vector<PluginEntry>& entries)
{
    if (node.hasType("PLUGIN") && node.getProperty("type").toString() == "vst")
    {
        PluginEntry entry;
        entry.identifier = node.getProperty("filename").toString().trim();
        entry.name = node.getProperty("name").toString();
        entry.format = measurementguard::formatFromIdentifier(entry.identifier);
        const bool listed = std::any_of(entries.begin(), entries.end(),
                                        [&](const PluginEntry& e) { return e.identifier == entry.identifier; });
        if (entry.identifier.isNotEmpty() && ! listed)
            entries.push_back(entry);
    }
    for (const auto& child : node)
        collectExternal(child, entries);
}
} // namespace

std::vector<PluginEntry> externalPluginsIn(const juce::ValueTree& state)
{
    std::vector<PluginEntry> entries;
    collectExternal(state, entries);
    return entries;
}

// Two passes, so an exact identifier anywhere in the plan beats a name met earlier: with two
// planned plug-ins both called Comp, the one whose identifier matches is chosen. A plug-in outside
// the plan gets an entry made from its own description.
PluginEntry plannedEntryFor(const juce::PluginDescription& description, const std::vector<PluginEntry>& planned)
{
    for (const auto& entry : planned)
        if (entry.identifier == description.fileOrIdentifier)
            return entry;
    for (const auto& entry : planned)
        if (entry.name.isNotEmpty() && entry.name == description.name)
            return entry;
    return { description.fileOrIdentifier, description.name, measurementguard::formatFromIdentifier(description.fileOrIdentifier) };
}

// True when a known type that matches the entry by identifier or name belongs to a format that
// needs the message thread free while it creates the plug-in. An entry with no matching known type
// gives false.
bool loadsOutsideCreationCallback(audioengine::Engine& engine, const juce::Array<juce::PluginDescription>& knownTypes,
                                  const PluginEntry& entry)
{
    auto& formats = engine.getPluginManager().pluginFormatManager;
    for (const auto& description : knownTypes)
    {
        const bool matches = description.fileOrIdentifier == entry.identifier
                             || (entry.name.isNotEmpty() && description.name == entry.name);
        if (! matches)
            continue;
        for (auto* format : formats.getFormats())
            if (format->getName() == description.pluginFormatName
                && format->fileMightContainThisPluginType(description.fileOrIdentifier)
                && format->requiresUnblockedMessageThreadDuringCreation(description))
                return true;
    }
    return false;
}

juce::String blockedMessage(const std::vector<PluginEntry>& blocked)
{
    const bool single = blocked.size() == 1;
    const juce::String pronoun = single ? "it" : "them";
    juce::String text;
    text << "error: " << measurementguard::describe(blocked) << " can't be measured. "
         << "Tarnvelle Pro closed while it was measuring loudness or tone with a copy of " << pronoun
         << " earlier, so measurements no longer load " << (single ? "this plug-in" : "these plug-ins") << ". "
         << (single ? "It still plays" : "They still play") << " in the session. Measure a track that doesn't use "
         << pronoun << ", or allow " << pronoun << " again with Unblock in " << tarnvelle::places::crashBlockedPlugins << ".";
    return text;
}
} // namespace tarnvelle::loudness

namespace
{
// While it exists, every plug-in instance created on the message thread is
// announced before it is made.
class ScopedPluginCreationWatch
{
public:
    // Takes the manager's factory into previous and installs a wrapper that holds its own copy of
    // it. The manager has to outlive the watch, whose destructor puts the factory back.
    ScopedPluginCreationWatch(audioengine::PluginManager& manager, std::function<void(const juce::PluginDescription&)> onCreate)
        : pluginManager(manager), previous(std::move(manager.createPluginInstance))
    {
        pluginManager.createPluginInstance = [before = previous, onCreate = std::move(onCreate)](
                                                 const juce::PluginDescription& description, double rate, int block,
                                                 juce::String& error) -> std::unique_ptr<juce::AudioPluginInstance> {
            auto* messages = juce::MessageManager::getInstanceWithoutCreating();
            // onCreate comes first, so the marker already names the plug-in if its constructor
            // brings the process down.
            if (messages != nullptr && messages->isThisTheMessageThread())
                onCreate(description);
            return before(description, rate, block, error);
        };
    }
    ~ScopedPluginCreationWatch() { pluginManager.createPluginInstance = std::move(previous); }

private:
    audioengine::PluginManager& pluginManager;
    decltype(audioengine::PluginManager::createPluginInstance) previous;
    JUCE_DECLARE_NON_COPYABLE(ScopedPluginCreationWatch)
};

// While it exists, every released external instance is collected instead of
// being left to the engine's deferred deleter.
class ScopedReleasedInstanceWatch
{
public:
    // released is captured by reference and must outlive the watch; releaseCopy therefore has to
    // declare it outside the watch's block.
    ScopedReleasedInstanceWatch(audioengine::PluginManager& manager, std::vector<std::unique_ptr<juce::AudioPluginInstance>>& released)
        : pluginManager(manager), previous(std::move(manager.releasedInstanceCallback))
    {
        pluginManager.releasedInstanceCallback = [&released](std::unique_ptr<juce::AudioPluginInstance> instance) {
            if (instance != nullptr)
                released.push_back(std::move(instance));
        };
    }
    ~ScopedReleasedInstanceWatch() { pluginManager.releasedInstanceCallback = std::move(previous); }

private:
    audioengine::PluginManager& pluginManager;
    decltype(audioengine::PluginManager::releasedInstanceCallback) previous;
    JUCE_DECLARE_NON_COPYABLE(ScopedReleasedInstanceWatch)
};

// The copy's plug-ins as the breadcrumb describes them: names, formats and
// identifiers reduced to their last path component.
juce::var breadcrumbDetailsOf(const std::vector<PluginEntry>& entries)
{
    juce::Array<juce::var> list;
    for (const auto& entry : entries)
    {
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty("identifier", entry.identifier);
        object->setProperty("name", entry.name);
        object->setProperty("format", entry.format);
        list.add(juce::var(object.release()));
    }
    return DiagnosticManager::measurementCopyBreadcrumbDetails(list);
}

// The copy's plug-ins are the last plug-in action a crash report names.
void notePluginAction(const juce::String& action, const juce::var& details)
{
    DiagnosticManager::instance().notePluginAction(action, details);
}

float masterFaderGain(audioengine::Edit& copy)
{
    const auto volume = copy.getMasterVolumePlugin();
    if (volume == nullptr)
        return 1.0f;
    const float p = volume->getSliderPos();
    if (! (p > 0.0f))
        return 0.0f;
    const float level = 20.0f * std::log(p) + 6.0f;
    return level > -100.0f ? std::pow(10.0f, level / 20.0f) : 0.0f;
}
} // namespace

//==============================================================================
LoudnessRenderer::Job::Job() = default;

// Deletes the capture file unless captureKept says that it is still wanted. A failed capture holds
// a text, which has no filePath, so nothing is deleted then.
LoudnessRenderer::Job::~Job()
{
    if (listening && ! captureKept)
        if (const auto path = listeningResult.getProperty("filePath", {}).toString(); juce::File::isAbsolutePath(path))
            juce::File(path).deleteFile();
    // The taps' references go before the edit does, so they don't keep plug-ins alive past it.
    for (auto& tap : taps)
        tap.plugin = nullptr;
    releaseCopy();
}

// Destroys the edit in stages so that the marker on disk tells the stage reached if a plug-in
// crashes: teardown first, then one marker per instance where perPluginMarkers allows it, then
// grace. A second call finds edit null and does nothing. Without a guard or external plug-ins the
// edit is simply dropped.
void LoudnessRenderer::Job::releaseCopy()
{
    if (edit == nullptr)
        return;
    if (guard == nullptr || pluginManager == nullptr || plannedPlugins.empty())
    {
        edit.reset();
        return;
    }

    guard->plannedPlugins = plannedPlugins;
    guard->getFolder().createDirectory();
    guard->writeMarkerFile(false, nullptr, "teardown");

    std::vector<std::unique_ptr<juce::AudioPluginInstance>> released;
    {
        // Released instances land in the vector instead of being deleted later, so they can be
        // destroyed below one at a time, each under its own marker if those are on.
        ScopedReleasedInstanceWatch watch(*pluginManager, released);
        edit.reset();
    }

    for (auto& instance : released)
    {
        if (perPluginMarkers)
        {
            const auto entry = tarnvelle::loudness::plannedEntryFor(instance->getPluginDescription(), plannedPlugins);
            guard->writeMarkerFile(true, &entry, "teardown");
        }
        // A modal blocker keeps input away while a plug-in that pumps the
        // message loop in its destructor goes.
        auto blocker = std::make_unique<juce::Component>();
        blocker->enterModalState(false, nullptr, false);
        instance.reset();
        blocker->exitModalState(0);
        blocker.reset();
    }

    guard->writeMarkerFile(false, nullptr, "grace");
    guard->graceGeneration = guard->markerGeneration;
    guard->gracePending = true;

    const auto captured = guard->markerGeneration;
    if (graceMs <= 0.0)
    {
        if (guard->gracePending && captured == guard->graceGeneration && captured == guard->markerGeneration)
            guard->clearMarker();
        return;
    }
    // The job may be gone when the timer fires, so the callback holds only a weak reference to the
    // guard and the generation. If the guard has meanwhile moved on, say from generation 7 to 8,
    // the marker no longer belongs to this grace period and stays.
    juce::Timer::callAfterDelay((int) graceMs, [weak = juce::WeakReference<MeasurementPluginGuard>(guard), captured] {
        auto* g = weak.get();
        if (g == nullptr || ! g->gracePending || captured != g->graceGeneration || captured != g->markerGeneration)
            return;
        g->clearMarker(); // generation captured + 1, nothing pending, no plan, no file
    });
}

//==============================================================================
bool LoudnessRenderer::prepareCopy(Job& target, const juce::StringArray& trackIds)
{
    using namespace tarnvelle::loudness;
    // Needs a loaded edit. On false, onResult has been answered already and emptied; on true,
    // target holds the copy, one tap for each requested id and an onResult still to be answered.
    auto& live = *engineManager.getEdit();
    auto& engine = engineManager.getEngine();

    bool masterRequested = false;
    juce::Array<audioengine::Track*> found;
    const auto liveAudioTrack = [&](const juce::String& id) -> audioengine::AudioTrack* {
        for (auto* track : audioengine::getAudioTracks(live))
            if (engineManager.getTrackAppId(*track) == id)
                return track;
        return nullptr;
    };
    for (const auto& id : trackIds)
    {
        if (id == "999")
        {
            masterRequested = true;
            continue;
        }
        for (auto* track : audioengine::getAudioTracks(live))
            if (engineManager.getTrackAppId(*track) == id)
                found.addIfNotAlreadyThere(track);
    }
    // The master depends on the whole session, so asking for it, or finding none of the tracks,
    // leaves the mask empty and the full state is copied.
    const auto mask = ! masterRequested && ! found.isEmpty() ? dependencyMask(live, found) : juce::BigInteger();
    if (target.spectrum)
        for (int a = 0; a < trackIds.size(); ++a)
            for (int b = a + 1; b < trackIds.size(); ++b)
            {
                auto* ta = liveAudioTrack(trackIds[a]);
                auto* tb = liveAudioTrack(trackIds[b]);
                const bool sums = trackIds[a] == "999" || trackIds[b] == "999"
                                  || (ta != nullptr && tb != nullptr
                                      && (engineManager.trackFeeds(*ta, *tb, false) || engineManager.trackFeeds(*tb, *ta, false)));
                if (sums)
                    target.summingPairs.insert({ trackIds[a], trackIds[b] });
            }

    juce::ValueTree state;
    if (mask.isZero())
    {
        live.flushState();
        state = live.state.createCopy();
    }
    else
    {
        std::set<audioengine::EditItemID> keep;
        const auto all = audioengine::getAllTracks(live);
        for (int i = 0; i < all.size(); ++i)
        {
            if (! mask[i])
                continue;
            auto* track = all[i];
            keep.insert(track->itemID);
            // Brings the plug-in state of a kept track up to date in live.state, so it has to come
            // before the copy at the end of this branch.
            live.flushPluginStateIfNeeded(*track);
            if (auto* audio = dynamic_cast<audioengine::AudioTrack*>(track))
                if (auto* destination = audio->getOutput().getDestinationTrack())
                    audio->getOutput().setOutputToTrack(destination);
        }
        state = stateRenderingOnly(live.state, keep);
    }
    // The full live state even when the copy is narrowed; captureListening makes its digest from
    // this.
    if (target.listening)
        target.editState = live.state.createCopy();

    // Read from the state about to be loaded, so plug-ins that were stripped from it can't block
    // the measurement.
    const auto external = externalPluginsIn(state);
    auto* guard = measurementGuard;
    if (guard != nullptr)
        if (const auto blocked = guard->blockedAmong(external); ! blocked.empty())
        {
            // onResult is emptied before it is called, so the job can't answer a second time.
            std::exchange(target.onResult, nullptr)(blockedMessage(blocked));
            return false;
        }

    if (! external.empty())
        notePluginAction(target.spectrum ? "native.measurement.spectrum.loadCopy" : "native.measurement.loudness.loadCopy",
                         breadcrumbDetailsOf(external));

    auto& pluginManager = engine.getPluginManager();
    bool perPlugin = false;
    const bool guarded = guard != nullptr && ! external.empty();
    if (guarded)
    {
        const auto known = pluginManager.knownPluginList.getTypes();
        // A single plug-in that loads outside the creation callback turns per-plug-in markers off
        // for the whole copy, in loading and in teardown.
        perPlugin = std::none_of(external.begin(), external.end(),
                                 [&](const PluginEntry& e) { return loadsOutsideCreationCallback(engine, known, e); });
        guard->plannedPlugins = external;
        guard->getFolder().createDirectory();
        // Written before createEdit loads the first plug-in. No entry is named yet; with perPlugin
        // the watch below rewrites the marker for each one.
        guard->writeMarkerFile(perPlugin, nullptr, "load");
    }

    {
        // state is moved out here and can't be used afterwards. The end of the block also ends the
        // watch, which puts the manager's own factory back as soon as the edit exists.
        audioengine::Edit::Options options { engine, std::move(state), audioengine::ProjectItemID::createNewID(),
                                             audioengine::Edit::forRendering, nullptr, 0,
                                             [file = live.getEditFile()] { return file; } };
        std::unique_ptr<ScopedPluginCreationWatch> watch;
        if (perPlugin)
            watch = std::make_unique<ScopedPluginCreationWatch>(pluginManager, [guard, external](const juce::PluginDescription& d) {
                const auto entry = plannedEntryFor(d, external);
                guard->writeMarkerFile(true, &entry, "load");
            });
        target.edit = audioengine::Edit::createEdit(std::move(options));
    }

    if (guarded)
    {
        if (target.edit == nullptr)
        {
            guard->clearMarker();
        }
        else
        {
            // Covers the render until releaseCopy replaces it. The fields stored in target make
            // releaseCopy take the guarded path; without them it would drop the edit and leave
            // this marker behind.
            guard->writeMarkerFile(false, nullptr, "render");
            target.guard = guard;
            target.pluginManager = &pluginManager;
            target.plannedPlugins = external;
            target.perPluginMarkers = perPlugin;
            target.graceMs = markerGraceMs;
        }
    }

    if (target.edit == nullptr)
    {
        std::exchange(target.onResult, nullptr)(juce::var("error: Could not prepare a copy of the session to measure"));
        return false;
    }

    auto& copy = *target.edit;
    // Works out mute and solo inside the copy, so it has to run before isAudible() is read for the
    // taps below.
    copy.updateMuteSoloStatuses();

    const double duration = target.endSeconds - target.startSeconds;
    // Rounded to the nearest frame, since seconds times rate can land just below a whole number
    // and truncating would lose a frame.
    const auto captureFrames = (juce::int64) std::llround(duration * LoudnessTapPlugin::captureRate);
    for (const auto& id : trackIds)
    {
        Job::Tap tap;
        tap.trackId = id;
        audioengine::Track* track = nullptr;
        float gain = 1.0f;
        if (id == "999")
        {
            track = copy.getMasterTrack();
            tap.audible = true;
            gain = masterFaderGain(copy);
        }
        else
        {
            for (auto* candidate : audioengine::getAudioTracks(copy))
                if (engineManager.getTrackAppId(*candidate) == id)
                    track = candidate;
            if (auto* audio = dynamic_cast<audioengine::AudioTrack*>(track))
                tap.audible = audio->isAudible();
        }

        // An id without a track skips this block but still gets its tap, so the results can report
        // it as missing in its place.
        if (track != nullptr)
        {
            // Listed before the tap is inserted, so the tap doesn't show up among the track's own
            // plug-ins.
            if (target.listening)
                for (auto* plugin : track->getAllPlugins())
                {
                    auto entry = std::make_unique<juce::DynamicObject>();
                    entry->setProperty("id", plugin->state.getProperty("tvAppInsertId", "").toString());
                    entry->setProperty("type", plugin->getPluginType());
                    entry->setProperty("enabled", plugin->isEnabled());
                    target.processing.add(juce::var(entry.release()));
                }

            tap.found = true;
            // Index -1 appends the tap, so it receives the signal after the plug-ins already on
            // the track. If it can't be created, plugin stays null and the results list the track
            // as missing.
            if (auto created = copy.getPluginCache().createNewPlugin(LoudnessTapPlugin::xmlTypeName, juce::PluginDescription()))
                tap.plugin = track->getPluginList().insertPlugin(created, -1);

            if (auto* plugin = dynamic_cast<LoudnessTapPlugin*>(tap.plugin.get()))
            {
                plugin->startSeconds = target.startSeconds;
                plugin->gain = gain;
                plugin->windows.assign((size_t) std::max<juce::int64>(0, target.windowCount), {});
                if (target.listening)
                {
                    // setSize leaves the samples undefined, so clear() makes frames that the
                    // render never reaches silent.
                    plugin->capture.setSize(2, (int) captureFrames);
                    plugin->capture.clear();
                }
                if (target.spectrum)
                    plugin->spectrum = std::make_unique<tarnvelle::spectrum::SpectrumAccumulator>(LoudnessTapPlugin::captureRate,
                                                                                                  captureFrames);
            }
            // Holds only tracks that were found, so its indices need not line up with those of
            // taps.
            target.tapTracks.add(track);
        }
        target.taps.push_back(std::move(tap));
    }
    return true;
}
