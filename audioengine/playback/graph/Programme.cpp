#include "audioengine/playback/graph/Programme.h"
#include "audioengine/playback/graph/ClipCrossfades.h"
#include "audioengine/playback/graph/GainRamp.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/engine/AudioFile.h"
#include "audioengine/engine/AudioFileOpener.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/playback/TransportControl.h"
#include "audioengine/recording/EditInputDevices.h"
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "audioengine/plugins/builtin/LevelMeterPlugin.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"

#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <set>

namespace audioengine
{
namespace
{
// Files other than plain WAV frames are decoded by the framework's reader,
// opened as every reader of a clip opens its file (never a blocking open of
// something that is no regular file). None is mapped into memory: a mapped
// file that shrinks while it plays faults the process.
AudioFileOpener::Result createReaderFor (Engine& engine, const juce::File& file)
{
    if (file == juce::File())
        return { nullptr, AudioFileOpener::Problem::missing, "does not exist" };

    return AudioFileOpener::open (engine.getAudioFileFormatManager(), file);
}

Programme::ChainItem makeItem (Plugin& p)
{
    Programme::ChainItem item;
    item.plugin = &p;

    if (dynamic_cast<VolumeAndPanPlugin*> (&p) != nullptr)
        item.kind = Programme::ChainItem::Kind::volume;
    else if (auto* s = dynamic_cast<AuxSendPlugin*> (&p))
        { item.kind = Programme::ChainItem::Kind::send; item.bus = s->getBusNumber(); }
    else if (auto* r = dynamic_cast<AuxReturnPlugin*> (&p))
        { item.kind = Programme::ChainItem::Kind::returnBus; item.bus = r->getBusNumber(); }

    return item;
}

// Level meters pass audio through and measure it for the live meters only;
// in an offline render nobody reads them (a render measures what it reports
// at its output), so they are left out of a render's chains.
bool leftOutOfRenders (Plugin& p)
{
    return dynamic_cast<LevelMeterPlugin*> (&p) != nullptr;
}
} // namespace

Programme::Programme (Edit& e, const CreateNodeParams& p, const Programme* replacing) : params (p), edit (e)
{
    auto allTracks = getAllTracks (edit);
    auto audioTracks = getAudioTracks (edit);
    auto& behaviour = edit.engine.getEngineBehaviour();
    auto block = std::max (1, params.blockSize);

    auto isIncluded = [&] (int allTracksIndex)
    {
        return params.tracksToDo.isZero() || params.tracksToDo[allTracksIndex];
    };

    // A file the graph before read through a source of its own, unchanged
    // since, is read through that same source: a rebuild reopens nothing.
    auto openWav = [&] (const juce::String& path, const juce::File& file) -> std::shared_ptr<const WavFileSource>
    {
        if (replacing != nullptr)
            if (auto before = replacing->wavSources.find (path);
                before != replacing->wavSources.end() && before->second != nullptr && before->second->stillReads (file))
                return before->second;

        return WavFileSource::open (file, edit.engine.getAudioFileFormatManager());
    };

    // 1. A node for every included audio track, in edit order.
    std::vector<std::unique_ptr<TrackNode>> editOrder;
    std::map<AudioTrack*, int> indexOf;

    for (int i = 0; i < audioTracks.size(); ++i)
    {
        auto* t = audioTracks[i];

        if (! isIncluded (allTracks.indexOf (t)))
            continue;

        auto node = std::make_unique<TrackNode>();
        node->track = t;
        node->id = t->itemID;

        if (replacing != nullptr)
            for (auto& before : replacing->nodes)
                if (before->id == t->itemID)
                {
                    node->sounding = before->sounding;
                    node->soundingTakenOver = true;
                }

        node->buffer.setSize (2, block);
        node->feedSum.setSize (2, block);
        node->silentInOutput = params.forRendering && params.silentTracks[allTracks.indexOf (t)];

        bool clipsMuted = params.forRendering && t->areClipsMutedWhenRendering();

        // Monitored live inputs are a source of the track, live only.
        if (! params.forRendering && ! edit.isForRendering())
        {
            auto& inputs = edit.getTransport().getEditInputDevices();
            node->monitoredInputs = inputs.getMonitoredInputChannels (*t);
            node->monitorsLiveInput = inputs.isMonitoringLiveInput (*t);
            node->sourceWidth = std::max (node->sourceWidth, std::min (2, (int) node->monitoredInputs.size()));
            node->outputDevice = t->getWaveInputDevice();

            for (auto source : inputs.getMonitoredTrackOutputs (*t))
                node->monitoredTracks.push_back ({ source, -1, nullptr });

            if (! node->monitoredTracks.empty())
            {
                node->sourceWidth = 2;
                node->monitorScratch = std::make_shared<juce::AudioBuffer<float>> (2, block);
            }
        }

        struct Played : PlayedClip
        {
            bool streams = false;   // read by a reader of its own, not from a shared source
        };
        std::vector<Played> played;

        for (auto* c : t->getClips())
        {
            if (auto* wave = dynamic_cast<WaveAudioClip*> (c))
            {
                if (clipsMuted)
                    continue;

                // Plain WAV frames are read from one source per file, however
                // many clips play it; other files through a reader per clip.
                auto file = wave->getAudioFile();
                std::shared_ptr<const WavFileSource> shared;
                AudioFileOpener::Result opened;

                // Samples that import refuses (NaNs, noise far beyond full
                // scale) are refused here too, should the file have changed
                // since: the clip plays silence and the line says why.
                if (file != juce::File() && file.existsAsFile())
                    if (auto facts = edit.engine.getAudioFileInfoCache().getInfo (file);
                        facts.problem == AudioFileOpener::Problem::badSamples)
                        opened = { nullptr, facts.problem, facts.reason };

                if (opened.problem == AudioFileOpener::Problem::none && file != juce::File() && file.existsAsFile())
                {
                    auto path = file.getFullPathName();
                    auto found = wavSources.find (path);

                    if (found == wavSources.end())
                        found = wavSources.emplace (path, openWav (path, file)).first;

                    shared = found->second;
                }

                if (shared == nullptr && opened.problem == AudioFileOpener::Problem::none)
                    opened = createReaderFor (edit.engine, file);

                auto n = shared != nullptr ? std::make_unique<ClipAudioNode> (*wave, nullptr, block, shared)
                                           : std::make_unique<ClipAudioNode> (*wave, std::move (opened.reader), block);

                if (n->hasReader() && ! wave->isMuted())
                    readableClips.push_back (wave->itemID);

                // A missing, truncated or unreadable file plays silence; say which and why.
                if (! n->hasReader() && ! wave->isMuted())
                {
                    auto reason = opened.reason.isNotEmpty() ? opened.reason : juce::String ("cannot be read");
                    unreadableClips.push_back ({ wave->itemID, file, reason, wave->getPosition().time });
                    juce::Logger::writeToLog (file == juce::File()
                                                  ? "Engine: clip " + wave->itemID.toString() + " has no audio file; it plays as silence"
                                                  : "Engine: the audio file \"" + file.getFullPathName() + "\" of clip "
                                                        + wave->itemID.toString() + " " + reason + "; the clip plays as silence");
                }

                node->sourceWidth = std::max (node->sourceWidth, n->getNumChannels());
                played.push_back ({ wave, n.get(), shared == nullptr });
                node->audioClips.push_back (std::move (n));
            }
            else if (auto* midi = dynamic_cast<MidiClip*> (c))
            {
                // Shared with the engine's cache, not copied: a clip whose
                // content did not change costs a rebuild nothing.
                if (! midi->isMuted())
                    node->midiClips.push_back (std::make_unique<MidiClipNode> (
                        behaviour.sharedPlaybackMidiSequence (midi->getSequence(), *midi, MidiList::TimeBase::seconds, false), *node->sounding,
                        t->midiVolumeAndPanSet));
            }
        }

        layClipCrossfades (behaviour, std::vector<PlayedClip> (played.begin(), played.end()));

        // Live playback never decodes on the processing thread: other files
        // stream through a read-ahead (plain WAV frames are only copied in
        // blocks from the page cache there), primed where the clip sounds
        // with its crossfades. Renders read synchronously.
        for (auto& p : played)
        {
            if (params.forRendering || ! p.streams || ! p.node->hasReader() || p.clip->isMuted())
                continue;

            auto forLoopStart = createReaderFor (edit.engine, p.clip->getAudioFile()).reader;

            for (auto& readAhead : p.node->streamThroughReadAhead (params.startTime, std::move (forLoopStart),
                                                                   params.looping ? std::optional<TimePosition> (params.loopStart) : std::nullopt))
                edit.engine.getAudioFileCache().add (std::move (readAhead));
        }

        for (auto* plugin : t->getPluginList().getPlugins())
        {
            if (params.forRendering && ((! params.usePlugins && behaviour.isTrackEffectForRendering (*plugin)) || leftOutOfRenders (*plugin)))
                continue;

            node->chain.push_back (makeItem (*plugin));
            plugins.push_back (plugin);

            if (node->trackMuteParam == nullptr)
                if (auto param = plugin->getAutomatableParameterByID ("trackMute"))
                    node->trackMuteParam = param.get();

            if (node->faderParam == nullptr)
                if (auto* v = dynamic_cast<VolumeAndPanPlugin*> (plugin))
                    node->faderParam = v->volParam.get();
        }

        indexOf[t] = (int) editOrder.size();
        editOrder.push_back (std::move (node));
    }

    // 2. Edges: outputs into other tracks, sends into returns, keys into plug-ins.
    auto n = (int) editOrder.size();
    std::vector<std::set<int>> incoming ((size_t) n), outgoing ((size_t) n);
    std::map<int, std::vector<int>> sendsOfBus, returnsOfBus;

    for (int i = 0; i < n; ++i)
    {
        for (auto& item : editOrder[(size_t) i]->chain)
        {
            if (item.kind == ChainItem::Kind::send)      sendsOfBus[item.bus].push_back (i);
            if (item.kind == ChainItem::Kind::returnBus) returnsOfBus[item.bus].push_back (i);
        }
    }

    auto addEdge = [&] (int from, int to)
    {
        if (from != to)
        {
            outgoing[(size_t) from].insert (to);
            incoming[(size_t) to].insert (from);
        }
    };

    for (int i = 0; i < n; ++i)
    {
        auto& node = *editOrder[(size_t) i];
        auto* t = node.track.get();

        if (t->getOutput().isOutputDisconnected())
            node.destination = -2;
        else if (auto* dest = t->getOutput().getDestinationTrack(); dest != nullptr && indexOf.count (dest) > 0)
            addEdge (i, indexOf[dest]);

        for (auto& item : node.chain)
            if (auto src = item.plugin->getSidechainSourceID(); src.isValid())
                if (auto* source = dynamic_cast<AudioTrack*> (edit.findTrackForID (src)); source != nullptr && indexOf.count (source) > 0)
                    addEdge (indexOf[source], i);

        for (auto& monitored : node.monitoredTracks)
            if (auto* source = dynamic_cast<AudioTrack*> (edit.findTrackForID (monitored.sourceID)); source != nullptr && indexOf.count (source) > 0)
                addEdge (indexOf[source], i);
    }

    for (auto& [bus, senders] : sendsOfBus)
        for (auto s : senders)
            for (auto r : returnsOfBus[bus])
                addEdge (s, r);

    // 3. Order: sources first. A cycle is broken by dropping the edges into
    // the earliest remaining track (in edit order), so it never hangs.
    std::vector<int> order;
    std::vector<bool> placed ((size_t) n, false);
    auto inDegree = [&] (int i)
    {
        int d = 0;

        for (auto from : incoming[(size_t) i])
            if (! placed[(size_t) from])
                ++d;

        return d;
    };

    while ((int) order.size() < n)
    {
        int next = -1;

        for (int i = 0; i < n && next < 0; ++i)
            if (! placed[(size_t) i] && inDegree (i) == 0)
                next = i;

        if (next < 0)
        {
            for (int i = 0; i < n && next < 0; ++i)
                if (! placed[(size_t) i])
                    next = i;

            if (! cycleBroken)
                juce::Logger::writeToLog ("Engine: a routing cycle was broken at track " + editOrder[(size_t) next]->id.toString());

            cycleBroken = true;
        }

        placed[(size_t) next] = true;
        order.push_back (next);
    }

    std::vector<int> position ((size_t) n);

    for (int k = 0; k < n; ++k)
        position[(size_t) order[(size_t) k]] = k;

    // 4. Destinations, gating and solo chains in processing indices.
    for (int i = 0; i < n; ++i)
    {
        auto& node = *editOrder[(size_t) i];

        if (node.destination == -2)
            continue;

        auto* dest = node.track->getOutput().getDestinationTrack();

        if (dest != nullptr && indexOf.count (dest) > 0 && position[(size_t) indexOf[dest]] > position[(size_t) i])
        {
            auto destIndex = indexOf[dest];
            node.destination = position[(size_t) destIndex];

            auto gated = dest->getGatedInputTrackID() == node.id;
            node.gatedAtDestination = gated && ! (params.forRendering && dest->isGatedInputAudibleWhenRendering());
            editOrder[(size_t) destIndex]->sourceWidth = std::max (editOrder[(size_t) destIndex]->sourceWidth, 2);
        }
        else if (dest != nullptr && indexOf.count (dest) > 0)
        {
            node.destination = -2;   // the edge closed a cycle
        }
    }

    for (auto k : order)
    {
        editOrder[(size_t) k]->index = (int) nodes.size();
        nodes.push_back (std::move (editOrder[(size_t) k]));
    }

    for (int i = 0; i < n; ++i)
    {
        for (int d = nodes[(size_t) i]->destination, guard = 0; d >= 0 && guard < n; d = nodes[(size_t) d]->destination, ++guard)
            nodes[(size_t) i]->destinationChain.push_back (d);

        for (int j = 0; j < n; ++j)
            if (j != i)
                for (auto d : nodes[(size_t) j]->destinationChain)
                    if (d == i)
                        nodes[(size_t) i]->upstream.push_back (j);
    }

    // Side-chain keys and monitored track outputs, now that processing
    // positions are known. A source placed later (a broken cycle) would be a
    // block late; it is left out.
    for (auto& node : nodes)
    {
        for (auto& monitored : node->monitoredTracks)
        {
            for (int k = 0; k < node->index; ++k)
                if (nodes[(size_t) k]->id == monitored.sourceID)
                    monitored.source = k;

            if (monitored.source >= 0 && nodes[(size_t) monitored.source]->keyTap == nullptr)
                nodes[(size_t) monitored.source]->keyTap = std::make_shared<juce::AudioBuffer<float>> (2, block);
        }

        for (auto& item : node->chain)
        {
            juce::StringArray ins, outs;
            item.plugin->getChannelNames (&ins, &outs);
            item.numInputs = juce::jlimit (1, 4, ins.size());
            item.numOutputs = juce::jlimit (1, 2, outs.size());

            for (auto& w : item.plugin->getSidechainWires())
                if (w.sourceChannel >= 0 && w.sourceChannel < 4 && w.destChannel >= 0 && w.destChannel < item.numInputs)
                    item.wires.push_back ({ w.sourceChannel, w.destChannel });

            if (auto src = item.plugin->getSidechainSourceID(); src.isValid() && src != node->id)
                for (int k = 0; k < (int) nodes.size(); ++k)
                    if (nodes[(size_t) k]->id == src && nodes[(size_t) k].get() != node.get())
                        item.keySource = k;

            if (item.numInputs > 2 || ! item.wires.empty())
            {
                item.keyedInput = std::make_shared<juce::AudioBuffer<float>> (std::max (2, item.numInputs), block);
                item.keyedChannels = juce::AudioChannelSet::canonicalChannelSet (item.keyedInput->getNumChannels());
            }

            if (item.keySource >= 0 && nodes[(size_t) item.keySource]->keyTap == nullptr)
                nodes[(size_t) item.keySource]->keyTap = std::make_shared<juce::AudioBuffer<float>> (2, block);
        }
    }

    // 5. The master.
    masterSum.setSize (2, block);
    silence.setSize (1, block);
    silence.clear();

    if (! params.forRendering || params.useMasterPlugins)
    {
        if (auto* master = edit.getMasterTrack())
        {
            for (auto* plugin : master->getPluginList().getPlugins())
            {
                if (params.forRendering && leftOutOfRenders (*plugin))
                    continue;

                masterChain.push_back (makeItem (*plugin));
                plugins.push_back (plugin);
            }
        }

        if (auto mv = edit.getMasterVolumePlugin())
        {
            masterChain.push_back (makeItem (*mv));
            plugins.push_back (mv.get());
        }
    }

    connectBuses (block);

    // What each track waits for within a block.
    for (auto& node : nodes)
    {
        std::set<int> waits (node->waitsFor.begin(), node->waitsFor.end());

        for (auto& other : nodes)
            if (other->destination == node->index)
                node->feeders.push_back (other->index);

        waits.insert (node->feeders.begin(), node->feeders.end());

        for (auto& monitored : node->monitoredTracks)
            if (monitored.source >= 0)
                waits.insert (monitored.source);

        for (auto& item : node->chain)
        {
            if (item.keySource >= 0 && item.keySource < node->index)
                waits.insert (item.keySource);

            node->runsAlone = node->runsAlone || ! item.plugin->canProcessBesideOthers();
        }

        waits.erase (node->index);
        node->waitsFor.assign (waits.begin(), waits.end());
    }

    for (int i = 0, previous = -1; i < (int) nodes.size(); ++i)
    {
        if (! nodes[(size_t) i]->runsAlone)
            continue;

        if (previous >= 0 && std::find (nodes[(size_t) i]->waitsFor.begin(), nodes[(size_t) i]->waitsFor.end(), previous) == nodes[(size_t) i]->waitsFor.end())
        {
            nodes[(size_t) i]->waitsFor.push_back (previous);
            std::sort (nodes[(size_t) i]->waitsFor.begin(), nodes[(size_t) i]->waitsFor.end());
        }

        previous = i;
    }

    // 6. Plug-ins are initialised here, on the message thread, before their
    // latencies are asked for: a render's from a clean start, offline.
    PluginInitialisationInfo info { {}, params.sampleRate, block };

    for (auto& plugin : plugins)
    {
        plugin->prepareForGraph (info, params.forRendering);

        if (auto* send = dynamic_cast<AuxSendPlugin*> (plugin.get()))
            send->refreshAudioThreadCopies();
    }

    // 7. Latency: every summing point delays its shorter inputs to the longest.
    auto samplesOf = [&] (Plugin& plugin)
    {
        auto seconds = plugin.getLatencySeconds();
        return std::isfinite (seconds) && seconds > 0 ? (int) std::llround (seconds * params.sampleRate) : 0;
    };

    for (auto& node : nodes)
    {
        // Low-latency monitoring plays a monitored track's delaying plug-ins as
        // bypassed, so the player hears the input without their delay.
        bool lowLatency = ! params.forRendering && edit.getLowLatencyMonitoring() && node->monitorsLiveInput;

        for (auto& item : node->chain)
        {
            item.latency = samplesOf (*item.plugin);

            if (lowLatency && item.latency > 0 && item.kind == ChainItem::Kind::plugin
                && ! edit.getLowLatencyExcludedPlugins().contains (item.plugin->itemID))
            {
                item.lowLatencyBypass = true;
                item.latency = 0;
            }

            node->chainLatency += item.latency;
        }
    }

    int masterInputLatency = 0;
    std::map<int, int> busLatency;   // the latest send of each bus

    auto latencyBefore = [] (const TrackNode& node, const ChainItem* target)
    {
        int l = node.inputLatency;

        for (auto& item : node.chain)
        {
            if (&item == target)
                break;

            l += item.latency;
        }

        return l;
    };

    for (int i = 0; i < (int) nodes.size(); ++i)
    {
        auto& node = *nodes[(size_t) i];

        for (auto& other : nodes)
            if (other->destination == i)
                node.inputLatency = std::max (node.inputLatency, other->outputLatency);

        for (auto& monitored : node.monitoredTracks)
            if (monitored.source >= 0)
                node.inputLatency = std::max (node.inputLatency, nodes[(size_t) monitored.source]->outputLatency);

        // A return brings its bus's latency; the sources before it wait for it.
        for (auto& item : node.chain)
            if (item.kind == ChainItem::Kind::returnBus && busLatency.count (item.bus) > 0)
                node.inputLatency = std::max (node.inputLatency, busLatency[item.bus] - (latencyBefore (node, &item) - node.inputLatency));

        // So does a key that arrives later than the plug-in's own input.
        for (auto& item : node.chain)
            if (item.keySource >= 0 && item.keySource < i)
                node.inputLatency = std::max (node.inputLatency,
                                              nodes[(size_t) item.keySource]->outputLatency - (latencyBefore (node, &item) - node.inputLatency));

        node.outputLatency = node.inputLatency + node.chainLatency;

        for (auto& item : node.chain)
            if (item.kind == ChainItem::Kind::send)
                busLatency[item.bus] = std::max (busLatency[item.bus], latencyBefore (node, &item));

        if (node.destination == -1 && ! node.silentInOutput)
            masterInputLatency = std::max (masterInputLatency, node.outputLatency);
    }

    // Each send waits for the bus's latest; each return for its position.
    for (auto& node : nodes)
    {
        for (auto& item : node->chain)
        {
            int delay = 0;

            if (item.kind == ChainItem::Kind::send)
                delay = busLatency[item.bus] - latencyBefore (*node, &item);
            else if (item.kind == ChainItem::Kind::returnBus && busLatency.count (item.bus) > 0)
                delay = latencyBefore (*node, &item) - busLatency[item.bus];

            if (item.keySource >= 0 && item.keySource < node->index)
            {
                auto keyDelay = latencyBefore (*node, &item) - nodes[(size_t) item.keySource]->outputLatency;

                if (keyDelay > 0)
                {
                    item.keyDelay = std::make_shared<LatencyDelay>();
                    item.keyDelay->prepare (keyDelay, block);
                    item.keyScratch = std::make_shared<juce::AudioBuffer<float>> (2, block);
                }
            }

            if (delay > 0)
            {
                item.alignDelay = std::make_shared<LatencyDelay>();
                item.alignDelay->prepare (delay, block);
                item.alignScratch = std::make_shared<juce::AudioBuffer<float>> (2, block);
            }
        }
    }

    for (auto& node : nodes)
    {
        node->clipDelay.prepare (node->inputLatency, block);

        for (auto& monitored : node->monitoredTracks)
        {
            if (monitored.source < 0)
                continue;

            monitored.delay = std::make_shared<LatencyDelay>();
            monitored.delay->prepare (node->inputLatency - nodes[(size_t) monitored.source]->outputLatency, block);
        }

        if (node->destination >= 0)
            node->outputDelay.prepare (nodes[(size_t) node->destination]->inputLatency - node->outputLatency, block);
        else if (node->destination == -1)
            node->outputDelay.prepare (masterInputLatency - node->outputLatency, block);
    }

    int masterChainLatency = 0;

    for (auto& item : masterChain)
    {
        item.latency = samplesOf (*item.plugin);
        masterChainLatency += item.latency;
    }

    graphLatency = masterInputLatency + masterChainLatency;

    auto prepareBypass = [block] (std::vector<ChainItem>& chain)
    {
        for (auto& item : chain)
        {
            if (item.latency > 0)
            {
                item.bypassDelay = std::make_shared<LatencyDelay>();
                item.bypassDelay->prepare (item.latency, block);
            }
        }
    };

    for (auto& node : nodes)
        prepareBypass (node->chain);

    prepareBypass (masterChain);

    if (! params.forRendering)
        click = std::make_unique<ClickNode> (edit, params.sampleRate);

    // 8. Curves drive their parameters from published point arrays.
    for (auto& plugin : plugins)
    {
        for (auto* param : plugin->getAutomatableParameters())
        {
            param->getCurve().publishIfNeeded();
            parameters.push_back (param);
        }
    }

    curvedParameters.reserve (parameters.size());

    for (auto& node : nodes)
    {
        auto& chain = node->chain;
        // A render's volume may be followed by a plug-in that mixes steadily
        // (a track's pan), keyed by nothing and without latency.
        if (params.forRendering && chain.size() == 2 && chain[1].kind == ChainItem::Kind::plugin && chain[1].plugin->mayMixSteadily()
            && chain[1].latency == 0 && chain[1].keySource < 0 && chain[1].wires.empty())
            node->steadyMixItem = 1;

        node->mayPassStraight = node->destination == -1 && ! node->silentInOutput && node->feeders.empty()
                             && node->monitoredInputs.empty() && node->monitoredTracks.empty() && node->keyTap == nullptr
                             && node->outputDevice == nullptr && node->clipDelay.getDelay() == 0 && node->outputDelay.getDelay() == 0
                             && node->sourceWidth == 2 && ! chain.empty() && chain.front().kind == ChainItem::Kind::volume
                             && (chain.size() == 1 || node->steadyMixItem == 1);
    }

    edit.getTransport().reportGraphClips (unreadableClips, readableClips);
}

Programme::~Programme() = default;

void Programme::connectBuses (int block)
{
    // Walked in processing order, a return hears every send processed before
    // it in a block: those of earlier tracks and the earlier ones of its own
    // chain. A return before its senders (a broken cycle) hears only these.
    std::map<int, std::vector<std::pair<int, const juce::AudioBuffer<float>*>>> sendsSoFar;

    auto connect = [&] (std::vector<ChainItem>& chain, TrackNode* owner)
    {
        for (auto& item : chain)
        {
            if (item.kind == ChainItem::Kind::send)
            {
                item.sendOut = std::make_shared<juce::AudioBuffer<float>> (2, block);
                item.sendOut->clear();
                sendsSoFar[item.bus].push_back ({ owner != nullptr ? owner->index : -1, item.sendOut.get() });
            }
            else if (item.kind == ChainItem::Kind::returnBus)
            {
                item.busSum = std::make_shared<juce::AudioBuffer<float>> (2, block);

                for (auto [sender, buffer] : sendsSoFar[item.bus])
                {
                    item.busSources.push_back (buffer);

                    if (owner != nullptr && sender >= 0)
                    {
                        owner->waitsFor.push_back (sender);
                        nodes[(size_t) sender]->sendTargets.push_back (owner->index);
                    }
                }
            }
        }
    };

    for (auto& node : nodes)
        connect (node->chain, node.get());

    connect (masterChain, nullptr);
}

bool Programme::hasAudioInRange (TimeRange range) const
{
    for (auto& node : nodes)
    {
        for (auto& c : node->audioClips)
            if (c->hasReader() && c->overlaps (range))
                return true;

        // Instruments and generators sound without audio input.
        for (auto& item : node->chain)
            if (item.plugin->isEnabled() && item.plugin->producesAudioWhenNoAudioInput())
                return true;
    }

    for (auto& item : masterChain)
        if (item.plugin->isEnabled() && item.plugin->producesAudioWhenNoAudioInput())
            return true;

    return false;
}

void Programme::updateAudibility() noexcept
{
    bool anySolo = false;

    for (auto& node : nodes)
        anySolo = anySolo || node->track->soloCopy.load (std::memory_order_relaxed);

    for (auto& node : nodes)
    {
        auto& t = *node->track;
        bool muted = t.muteCopy.load (std::memory_order_relaxed);

        for (auto d : node->destinationChain)
            muted = muted || nodes[(size_t) d]->track->muteCopy.load (std::memory_order_relaxed);

        bool kept = ! anySolo || t.soloCopy.load() || t.soloIsolateCopy.load();

        for (auto d : node->destinationChain)
            kept = kept || nodes[(size_t) d]->track->soloCopy.load();

        for (auto u : node->upstream)
            kept = kept || nodes[(size_t) u]->track->soloCopy.load();

        node->audible = ! muted && kept;
        node->sendsAudible = node->audible;
        node->mutedForSends = muted;
    }

    if (! anySolo)
        return;

    // A track silenced by another's solo still feeds, through its sends, a
    // soloed bus (or one whose output reaches a soloed track): soloing a
    // return plays what is sent to it. Sends run forward in processing order,
    // so walking backwards sees every target first.
    for (auto i = (int) nodes.size() - 1; i >= 0; --i)
    {
        auto& node = *nodes[(size_t) i];
        bool reaches = node.track->soloCopy.load();

        for (auto d : node.destinationChain)
            reaches = reaches || nodes[(size_t) d]->track->soloCopy.load();

        bool sendReaches = false;

        for (auto t : node.sendTargets)
            sendReaches = sendReaches || (t > i && nodes[(size_t) t]->leadsToSolo);

        node.leadsToSolo = reaches || sendReaches;
        node.sendsAudible = node.audible || (! node.mutedForSends && sendReaches);
    }
}

void Programme::process (const ProcessState& state, juce::AudioBuffer<float>& out, int outStart, int numSamples) noexcept
{
    numSamples = beginBlock (state, numSamples);

    // Each track's share of the master sum as soon as it is processed: the
    // same order as endBlock's, while its output is still in the cache.
    for (int i = 0; i < (int) nodes.size(); ++i)
        if (! processTrack (i, state, numSamples, true))
            addToMasterSum (i, numSamples);

    finishBlock (state, out, outStart, numSamples);
}

int Programme::beginBlock (const ProcessState& state, int numSamples) noexcept
{
    numSamples = std::min (numSamples, masterSum.getNumSamples());
    updateAudibility();

    // Active curves set their parameters at the start of the segment, and
    // at the play head while stopped (what playing from there is heard at);
    // a bypassed one, or any while automation is not read, leaves the
    // written value.
    auto curvesActive = edit.getAutomationReadEnabled();
    auto t0 = state.editTime.getStart().inSeconds();

    // Only parameters whose curves have points are visited; the list is
    // made again when any curve has published since it was last made.
    if (auto generation = AutomationCurve::getPublishGeneration(); generation != curvesSeen)
    {
        curvesSeen = generation;
        curvedParameters.clear();

        for (auto* param : parameters)
            if (auto* points = param->getCurve().getPublishedPoints(); points != nullptr && ! points->empty())
                curvedParameters.push_back (param);
    }

    for (auto* param : curvedParameters)
    {
        auto* points = param->getCurve().getPublishedPoints();

        if (points == nullptr || points->empty())
            continue;

        auto base = param->getBaseValueForAudio();

        if (curvesActive && ! param->getCurve().isBypassed())
            param->setCurrentValueFromAutomation (AutomationCurve::getValueAt (*points, t0, base));
        else
            param->setCurrentValueFromAutomation (base);
    }

    masterSum.clear (0, numSamples);
    return numSamples;
}

// The volume item's gains this block would move to, left and right; worked
// out again only when the law, the pan or the fader has moved (bit for bit).
void Programme::volumeTargets (ChainItem& item, float target[2]) noexcept
{
    auto& v = static_cast<VolumeAndPanPlugin&> (*item.plugin);
    const auto law = v.getPanLawForAudio();
    const float inputs[2] { v.panParam->getCurrentValue(), v.volParam->getCurrentValue() };

    if (! item.volumeKnown || law != item.volumeLaw || std::memcmp (inputs, item.volumeInputs, sizeof (inputs)) != 0)
    {
        float gl, gr;
        VolumeAndPanPlugin::getPanGains (law, inputs[0], gl, gr);
        auto g = volumeFaderPositionToGain (inputs[1]);
        item.volumeTargets[0] = gl * g;
        item.volumeTargets[1] = gr * g;
        item.volumeLaw = law;
        std::copy (inputs, inputs + 2, item.volumeInputs);
        item.volumeKnown = true;
    }

    target[0] = item.volumeTargets[0];
    target[1] = item.volumeTargets[1];
}

void Programme::processTrack (int index, const ProcessState& state, int numSamples) noexcept
{
    processTrack (index, state, numSamples, false);
}

bool Programme::processTrack (int index, const ProcessState& state, int numSamples, bool intoMaster) noexcept
{
    auto& node = *nodes[(size_t) index];

    // The feeds, summed here in processing order; each is complete by now.
    node.feedSum.clear (0, numSamples);
    node.feedHasSignal = false;

    for (auto f : node.feeders)
    {
        auto& source = *nodes[(size_t) f];

        if (! source.audible || source.gatedAtDestination)
            continue;

        for (int ch = 0; ch < 2; ++ch)
            node.feedSum.addFrom (ch, 0, source.buffer, ch, 0, numSamples);

        node.feedHasSignal = true;
    }

    // The buffer starts the block cleared; a clip that covers the whole
    // block writes it in full instead, so it is not cleared first.
    bool clearPending = true;
    node.midi.clear();

    // Notes the graph before started on this track end here unless a clip
    // still plays them on (a region moved or deleted while its note sounded).
    // The clips are scanned only when notes sound: this is the audio thread.
    if (node.soundingTakenOver && node.sounding->notes.none())
        node.soundingTakenOver = false;

    if (node.soundingTakenOver)
    {
        node.soundingTakenOver = false;
        std::bitset<16 * 128> playedOn;

        if (state.isPlaying || state.isRendering)
            for (auto& m : node.midiClips)
                m->addNotesOnAt (playedOn, state.editTime.getStart().inSeconds());

        node.sounding->end (node.midi, node.sounding->notes & ~playedOn, 0.0);
    }

    if (state.sendAllNotesOff)
    {
        for (auto& m : node.midiClips)
            m->endSoundingNotes (node.midi, 0.0);

        node.midi.addAllNotesOff (0.0);
    }
    else if (state.loopWrapped)
    {
        for (auto& m : node.midiClips)
            m->endSoundingNotes (node.midi, 0.0);
    }

    node.track->getLiveMidiFifo().drain ([&node] (const juce::MidiMessage& m) { node.midi.add (m, 0.0); });

    // Played from a new place (a start, a seek; a loop wrap keeps what the
    // hands hold), the instrument's controllers start from rest before the
    // clips send theirs: a bend or a pedal taken out of a clip is not heard.
    if ((state.isPlaying || state.isRendering) && ! state.loopWrapped)
    {
        std::bitset<16> channels;
        bool anew = node.midiClips.empty();

        for (auto& m : node.midiClips)
            if (m->startsAt (state.editTime))
            {
                channels |= m->channelsUsed();
                anew = true;
            }

        for (int ch = 1; ch <= 16; ++ch)
            if (channels.test ((size_t) ch - 1))
                node.midi.add (juce::MidiMessage::controllerEvent (ch, 121, 0), 0.0);

        if (anew)
            SoundingMidiNotes::restVolumeAndPan (node.midi, node.track->midiVolumeAndPanSet, 0.0);
    }

    if (intoMaster && (state.isPlaying || state.isRendering) && sumStraightIntoMaster (node, state, numSamples))
    {
        // What else the block does for such a track.
        for (auto& m : node.midiClips)
            m->addEvents (node.midi, state.editTime);

        if (state.transportLooping)
            for (auto& c : node.audioClips)
                c->prefetchLoopStart (state.transportLoopStart);

        return true;
    }

    if (state.isPlaying || state.isRendering)
    {
        for (auto& c : node.audioClips)
            c->addTo (node.buffer, 0, numSamples, state.editTime, clearPending);

        if (clearPending)
            node.buffer.clear (0, numSamples);

        node.clipDelay.process (node.buffer, 0, numSamples);

        for (auto& m : node.midiClips)
            m->addEvents (node.midi, state.editTime);
    }
    else
    {
        node.buffer.clear (0, numSamples);

        for (auto& c : node.audioClips)
            c->prefetch (state.editTime.getStart());
    }

    for (size_t i = 0; i < node.monitoredInputs.size() && i < 2; ++i)
    {
        auto ch = node.monitoredInputs[i];

        if (state.inputs != nullptr && ch < state.numInputChannels && state.inputs[ch] != nullptr)
            node.buffer.addFrom ((int) i, 0, state.inputs[ch] + state.inputOffset, numSamples);
    }

    if (state.transportLooping)
        for (auto& c : node.audioClips)
            c->prefetchLoopStart (state.transportLoopStart);

    int width = node.sourceWidth;

    if (node.feedHasSignal || width > 1)
        for (int ch = 0; ch < 2; ++ch)
            node.buffer.addFrom (ch, 0, node.feedSum, ch, 0, numSamples);

    // Other tracks' outputs this track monitors; a muted source is heard as silence.
    for (auto& monitored : node.monitoredTracks)
    {
        if (monitored.source < 0)
            continue;

        auto& source = *nodes[(size_t) monitored.source];
        auto& scratch = *node.monitorScratch;

        for (int ch = 0; ch < 2; ++ch)
            scratch.copyFrom (ch, 0, *source.keyTap, ch, 0, numSamples);

        monitored.delay->process (scratch, 0, numSamples);

        if (! source.track->muteCopy.load (std::memory_order_relaxed))
            for (int ch = 0; ch < 2; ++ch)
                node.buffer.addFrom (ch, 0, scratch, ch, 0, numSamples);
    }

    if (width == 1)
        node.buffer.clear (1, 0, numSamples);

    processChain (node.chain, node.buffer, node.midi, width, state, numSamples, &node);

    if (width == 1)
        node.buffer.copyFrom (1, 0, node.buffer, 0, 0, numSamples);

    if (node.keyTap != nullptr)
        for (int ch = 0; ch < 2; ++ch)
            node.keyTap->copyFrom (ch, 0, node.buffer, ch, 0, numSamples);

    // The track's output as an input, stamped with the edit time its
    // content belongs to (the sources read ahead by the track's latency).
    if (node.outputDevice != nullptr)
    {
        auto muted = node.track->muteCopy.load (std::memory_order_relaxed);
        const float* channels[2] { muted ? silence.getReadPointer (0) : node.buffer.getReadPointer (0),
                                   muted ? silence.getReadPointer (0) : node.buffer.getReadPointer (1) };
        node.outputDevice->deliverTrackOutput (channels, numSamples, state.isPlaying,
                                               state.unloopedSample - node.outputLatency);
    }

    node.outputDelay.process (node.buffer, 0, numSamples);
    return false;
}

void Programme::endBlock (const ProcessState& state, juce::AudioBuffer<float>& out, int outStart, int numSamples) noexcept
{
    // The master hears its tracks in processing order.
    for (int i = 0; i < (int) nodes.size(); ++i)
        addToMasterSum (i, numSamples);

    finishBlock (state, out, outStart, numSamples);
}

void Programme::addToMasterSum (int index, int numSamples) noexcept
{
    auto& node = *nodes[(size_t) index];

    if (node.audible && node.destination == -1 && ! node.silentInOutput)
        for (int ch = 0; ch < 2; ++ch)
            masterSum.addFrom (ch, 0, node.buffer, ch, 0, numSamples);
}

int Programme::beginMasterSum (int numSamples) noexcept
{
    numSamples = std::min (numSamples, masterSum.getNumSamples());
    updateAudibility();
    masterSum.clear (0, numSamples);
    return numSamples;
}

bool Programme::isHeardInMaster (int index) const noexcept
{
    auto& node = *nodes[(size_t) index];
    return node.audible && node.destination == -1 && ! node.silentInOutput;
}

void Programme::addToMasterSum (int index, const juce::AudioBuffer<float>& output, int outputStart, int numSamples) noexcept
{
    if (isHeardInMaster (index))
        for (int ch = 0; ch < 2; ++ch)
            masterSum.addFrom (ch, 0, output, ch, outputStart, numSamples);
}

void Programme::finishBlock (const ProcessState& state, juce::AudioBuffer<float>& out, int outStart, int numSamples) noexcept
{
    masterMidi.clear();
    int masterWidth = 2;
    processChain (masterChain, masterSum, masterMidi, masterWidth, state, numSamples, nullptr);

    // The click is added after the master chain, while playing, live only. A
    // count-in clicks up to the take start even with the click off; the voices
    // already sounding ring out either way.
    if (click != nullptr && state.isPlaying)
    {
        auto clickTime = state.editTime;

        if (! edit.isClickTrackEnabledForAudio())
        {
            auto end = std::clamp (edit.getCountInClickEndForAudio(), clickTime.getStart().inSeconds(), clickTime.getEnd().inSeconds());
            clickTime = { clickTime.getStart(), TimePosition::fromSeconds (end) };
        }

        click->addClicks (masterSum, numSamples, clickTime, edit.getClickTrackVolumeForAudio());
    }

    for (int ch = 0; ch < std::min (2, out.getNumChannels()); ++ch)
        out.addFrom (ch, outStart, masterSum, ch, 0, numSamples);
}

void Programme::processChain (std::vector<ChainItem>& chain, juce::AudioBuffer<float>& buffer, MidiMessageArray& midi,
                              int& width, const ProcessState& state, int numSamples, TrackNode* owner) noexcept
{
    for (auto& item : chain)
    {
        auto& plugin = *item.plugin;

        switch (item.kind)
        {
            case ChainItem::Kind::volume:
            {
                if (! plugin.isEnabled())
                    break;

                if (width == 1)
                    buffer.copyFrom (1, 0, buffer, 0, 0, numSamples);

                width = 2;
                float target[2];
                volumeTargets (item, target);

                for (int ch = 0; ch < 2; ++ch)
                {
                    applyGainRamp (buffer.getWritePointer (ch), numSamples, item.started ? item.previous[ch] : target[ch], target[ch]);
                    item.previous[ch] = target[ch];
                }

                item.started = true;
                break;
            }

            case ChainItem::Kind::send:
            {
                auto* busBuffer = item.sendOut.get();
                auto& send = static_cast<AuxSendPlugin&> (plugin);
                busBuffer->clear (0, numSamples);

                if (! plugin.isEnabled())
                    break;

                float gain = 0.0f;
                auto level = send.gainParam->getCurrentValue();
                bool muted = owner != nullptr && ! owner->sendsAudible;
                muted = muted || send.muteParam->getCurrentValue() >= 0.5f;
                muted = muted || (owner != nullptr && owner->trackMuteParam != nullptr && owner->trackMuteParam->getCurrentValue() >= 0.5f);

                if (! muted)
                {
                    gain = volumeFaderPositionToGain (level) * (send.isPhaseInverted() ? -1.0f : 1.0f);

                    if (send.followsTrackFader() && owner != nullptr && owner->faderParam != nullptr)
                        gain *= volumeFaderPositionToGain (owner->faderParam->getCurrentValue());
                }

                float m[4] { 0, 0, 0, 0 };
                auto panL = send.panLParam->getCurrentValue(), panR = send.panRParam->getCurrentValue();
                auto depth = send.getPanDepth();

                switch (send.getPanLawMode())
                {
                    case 0:
                        AuxSendPlugin::auxSendDepthLawGains (panL, depth, m[0], m[1]);
                        AuxSendPlugin::auxSendDepthLawGains (panR, depth, m[2], m[3]);
                        break;
                    case 1:
                        AuxSendPlugin::auxSendDepthLawGains (panL, depth, m[0], m[1]);
                        break;
                    default:
                    {
                        double x = panL;

                        if (x < -1)      { m[0] = 1.0f; m[1] = 0.0f; }
                        else if (x > 1)  { m[0] = 6.123234e-17f; m[1] = 1.0f; }
                        else             { m[0] = (float) std::cos ((x + 1) * 0.25 * juce::MathConstants<double>::pi);
                                           m[1] = (float) std::sin ((x + 1) * 0.25 * juce::MathConstants<double>::pi); }
                        break;
                    }
                }

                float target[4];

                for (int i = 0; i < 4; ++i)
                    target[i] = m[i] * gain;

                if (! item.started)
                    std::copy (target, target + 4, item.previous);

                const juce::AudioBuffer<float>* input = &buffer;

                if (item.alignDelay != nullptr)
                {
                    for (int ch = 0; ch < 2; ++ch)
                        item.alignScratch->copyFrom (ch, 0, buffer, ch, 0, numSamples);

                    item.alignDelay->process (*item.alignScratch, 0, numSamples);
                    input = item.alignScratch.get();
                }

                auto* inL = input->getReadPointer (0);
                auto* inR = input->getReadPointer (width > 1 ? 1 : 0);
                auto* outL = busBuffer->getWritePointer (0);
                auto* outR = busBuffer->getWritePointer (1);

                for (int k = 0; k < numSamples; ++k)
                {
                    auto f = (float) k / (float) numSamples;
                    float c[4];

                    for (int i = 0; i < 4; ++i)
                        c[i] = item.previous[i] + (target[i] - item.previous[i]) * f;

                    if (width > 1)
                    {
                        outL[k] += inL[k] * c[0] + inR[k] * c[2];
                        outR[k] += inL[k] * c[1] + inR[k] * c[3];
                    }
                    else
                    {
                        outL[k] += inL[k] * c[0];
                        outR[k] += inL[k] * c[1];
                    }
                }

                std::copy (target, target + 4, item.previous);
                item.started = true;
                break;
            }

            case ChainItem::Kind::returnBus:
            {
                if (! plugin.isEnabled())
                    break;

                {
                    if (width == 1)
                        buffer.copyFrom (1, 0, buffer, 0, 0, numSamples);

                    width = 2;
                    auto& bus = *item.busSum;
                    bus.clear (0, numSamples);

                    for (auto* source : item.busSources)
                        for (int ch = 0; ch < 2; ++ch)
                            bus.addFrom (ch, 0, *source, ch, 0, numSamples);

                    if (item.alignDelay != nullptr)
                        item.alignDelay->process (bus, 0, numSamples);

                    for (int ch = 0; ch < 2; ++ch)
                        buffer.addFrom (ch, 0, bus, ch, 0, numSamples);
                }

                break;
            }

            case ChainItem::Kind::plugin:
            {
                if (item.lowLatencyBypass)
                    break;

                if (! plugin.isEnabled() || ! plugin.isInitialised())
                {
                    // A disabled plug-in keeps its latency, so timing never shifts.
                    if (item.bypassDelay != nullptr)
                        item.bypassDelay->process (buffer, 0, numSamples);

                    break;
                }

                auto outWidth = plugin.isSynth() ? 2
                              : item.keyedInput != nullptr ? item.numOutputs
                                                           : juce::jlimit (1, 2, plugin.getNumOutputChannelsGivenInputs (width));

                if (outWidth > width)
                    buffer.copyFrom (1, 0, buffer, 0, 0, numSamples);

                // A keyed plug-in gets its own and its key's channels, as wired.
                auto* target = &buffer;
                // Unwired stereo: the plug-in works on the chain's own two
                // channels in place, with the key's channels beside them,
                // instead of on copies of them that are copied back after.
                float* inPlaceChannels[4] {};
                juce::AudioBuffer<float> inPlace;

                // The key's two channels for this block, delayed to line up
                // with the plug-in's own input; none without a source.
                auto keyChannels = [&]
                {
                    std::array<const float*, 2> keys { nullptr, nullptr };

                    // A key source later in the order (a broken cycle) would be a block late; it is left out.
                    if (item.keySource >= 0 && owner != nullptr && item.keySource < owner->index)
                    {
                        auto* key = nodes[(size_t) item.keySource]->keyTap.get();

                        if (item.keyDelay != nullptr)
                        {
                            for (int ch = 0; ch < 2; ++ch)
                                item.keyScratch->copyFrom (ch, 0, *key, ch, 0, numSamples);

                            item.keyDelay->process (*item.keyScratch, 0, numSamples);
                            key = item.keyScratch.get();
                        }

                        keys[0] = key->getReadPointer (0);
                        keys[1] = key->getReadPointer (1);
                    }

                    return keys;
                };

                if (item.keyedInput != nullptr && item.wires.empty() && width > 1
                    && buffer.getNumChannels() >= 2 && buffer.getNumSamples() >= item.keyedInput->getNumSamples())
                {
                    auto& in = *item.keyedInput;
                    auto keys = keyChannels();

                    inPlaceChannels[0] = buffer.getWritePointer (0);
                    inPlaceChannels[1] = buffer.getWritePointer (1);

                    for (int ch = 2; ch < in.getNumChannels(); ++ch)
                    {
                        if (keys[ch - 2] != nullptr)
                            in.copyFrom (ch, 0, keys[ch - 2], numSamples);
                        else
                            juce::FloatVectorOperations::clear (in.getWritePointer (ch), numSamples);

                        inPlaceChannels[ch] = in.getWritePointer (ch);
                    }

                    inPlace.setDataToReferTo (inPlaceChannels, in.getNumChannels(), in.getNumSamples());
                    target = &inPlace;
                }
                else if (item.keyedInput != nullptr)
                {
                    auto& in = *item.keyedInput;
                    auto keys = keyChannels();
                    const float* sources[4] { buffer.getReadPointer (0), buffer.getReadPointer (width > 1 ? 1 : 0), keys[0], keys[1] };

                    in.clear (0, numSamples);

                    if (item.wires.empty())
                    {
                        for (int ch = 0; ch < in.getNumChannels(); ++ch)
                            if (ch < 4 && sources[ch] != nullptr)
                                in.copyFrom (ch, 0, sources[ch], numSamples);
                    }
                    else
                    {
                        for (auto [src, dst] : item.wires)
                            if (sources[src] != nullptr && dst < in.getNumChannels())
                                in.addFrom (dst, 0, sources[src], numSamples);
                    }

                    target = &in;
                }

                // Never more than the initialised block size per call.
                auto chunk = std::max (1, plugin.getBlockSize());
                auto t0 = state.editTime.getStart().inSeconds();
                auto secondsPerSample = state.editTime.getLength().inSeconds() / numSamples;
                // A keyed input is described by a canonical set of its width: a
                // discrete set's channel bits lie beyond what a channel set holds
                // without allocating, and every copy of it would allocate here.
                auto channels = target != &buffer ? item.keyedChannels
                                                  : outWidth > 1 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono();

                if (numSamples <= chunk)
                {
                    PluginRenderContext rc (target, channels, 0, numSamples, midi, state.editTime,
                                            state.isPlaying && ! state.editTime.isEmpty(), state.isRendering);
                    plugin.applyToBuffer (rc);
                }
                else
                {
                    // Each call sees the MIDI of its own chunk, timed from the
                    // chunk's start; what the plug-in leaves goes on, timed
                    // from the block's start again.
                    auto midiSecondsPerSample = 1.0 / params.sampleRate;
                    auto& chunkMidi = owner != nullptr ? owner->chunkMidi : this->chunkMidi;
                    auto& chunkMidiOut = owner != nullptr ? owner->chunkMidiOut : this->chunkMidiOut;
                    chunkMidiOut.clear();

                    for (int start = 0; start < numSamples; start += chunk)
                    {
                        auto n = std::min (chunk, numSamples - start);
                        auto chunkStart = start * midiSecondsPerSample;
                        auto chunkEnd = start + n >= numSamples ? std::numeric_limits<double>::max()
                                                                : (start + n) * midiSecondsPerSample - 0.5 * midiSecondsPerSample;
                        chunkMidi.clear();

                        for (auto& m : midi)
                        {
                            auto t = m.getTimeStamp();

                            if ((start == 0 || t >= chunkStart - 0.5 * midiSecondsPerSample) && t < chunkEnd)
                                chunkMidi.add (m, std::max (0.0, t - chunkStart));
                        }

                        TimeRange time (TimePosition::fromSeconds (t0 + start * secondsPerSample),
                                        TimePosition::fromSeconds (t0 + (start + n) * secondsPerSample));
                        PluginRenderContext rc (target, channels, start, n, chunkMidi, time,
                                                state.isPlaying && ! time.isEmpty(), state.isRendering);
                        plugin.applyToBuffer (rc);

                        for (auto& m : chunkMidi)
                            chunkMidiOut.add (m, m.getTimeStamp() + chunkStart);
                    }

                    midi.clear();

                    for (auto& m : chunkMidiOut)
                        midi.add (m, m.getTimeStamp());
                }

                if (target != &buffer && target != &inPlace)
                    for (int ch = 0; ch < 2; ++ch)
                        buffer.copyFrom (ch, 0, *target, std::min (ch, target->getNumChannels() - 1), 0, numSamples);

                width = outWidth;
                break;
            }
        }
    }
}
} // namespace audioengine
