/*
 * Turns a chain given as JSON text into a running rack and plays audio through it. A new chain is
 * first offered to the current rack as a change of values; only if that is refused is a new rack
 * built and published through an atomic pointer. The audio side marks the rack it is using, and
 * replaced racks wait in a list until that mark no longer names them. rackLock guards the owning
 * pointers, while processBlock() works from the atomic ones. The chain text kept in the plugin
 * state is written back in normalised form after each successful change.
 */
#include "rack/TarnvelleFxDesigner.h"

#include "audioengine/model/Edit.h"
#include "audioengine/model/TempoSequence.h"
#include "audioengine/model/TempoSnapshot.h"
#include "rack/BlockSchema.h"
#include "rack/GeneratedRack.h"

#include <cmath>

namespace tarnvelle
{
TarnvelleFxDesigner::TarnvelleFxDesigner(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addStringParam("chainJson", "[]");
}

TarnvelleFxDesigner::~TarnvelleFxDesigner()
{
    // The timer goes first because its callback works on the retired list, and the raw pointer is
    // cleared before the racks it could name are freed.
    stopTimer();
    const std::lock_guard<std::mutex> lock(rackLock);
    publishedRack = nullptr;
    retiredRacks.clear();
    rack.reset();
}

// If parsing or building fails, it returns false and leaves the rack, the definitions and the
// stored text as they were. forceRebuild skips the attempt to update in place.
bool TarnvelleFxDesigner::applyChainJson(const juce::String& text, juce::String& error, bool forceRebuild)
{
    auto parsed = parseChain(text);
    if (! parsed.ok)
    {
        error = parsed.error;
        return false;
    }

    std::shared_ptr<GeneratedRack> running;
    if (! forceRebuild)
    {
        const std::lock_guard<std::mutex> lock(rackLock);
        running = rack;
    }

    if (running == nullptr || ! running->updateParameters(parsed.blocks))
    {
        auto built = GeneratedRack::build(parsed.blocks, preparedSampleRate, preparedBlockSize, preparedChannels, error);
        if (built == nullptr)
            return false;

        bool waiting = false;
        std::vector<std::shared_ptr<GeneratedRack>> releasing; // destroyed after the lock
        {
            const std::lock_guard<std::mutex> lock(rackLock);
            if (rack != nullptr)
                retiredRacks.push_back(rack);
            rack = built;
            publishedRack.exchange(built.get());
            // Published before the audio thread's mark is read: either it
            // still runs the old rack (kept here) or it has moved on.
            auto* inUse = rackInUse.load();
            for (auto& retired : retiredRacks)
                if (retired.get() != inUse)
                    releasing.push_back(std::move(retired));
            // Moving a rack out left a null entry behind; only those are removed, and a rack still
            // in use stays for the timer to try again.
            retiredRacks.erase(std::remove(retiredRacks.begin(), retiredRacks.end(), nullptr), retiredRacks.end());
            waiting = ! retiredRacks.empty();
        }
        releasing.clear();
        if (waiting)
            startTimer(50);
    }

    juce::String normalised;
    {
        // getTailLength() reads the definitions under this lock. The text is stored after it is
        // released, so state listeners do not run while it is held.
        const juce::ScopedLock sl(definitionsLock);
        definitions = std::move(parsed.blocks);
        normalised = chainToJson(definitions);
    }
    storeChainText(normalised);
    return true;
}

// The property changes only when its text does, and only on the message
// thread, so listeners of the state never hear from another thread.
void TarnvelleFxDesigner::storeChainText(const juce::String& text)
{
    // The tree is passed by value, but copies of a ValueTree share the same data. The delayed call
    // can therefore write the state without holding a pointer to this plugin.
    auto write = [](juce::ValueTree tree, const juce::String& value)
    {
        if (tree.getProperty("chainJson").toString() != value)
            tree.setProperty("chainJson", value, nullptr);
    };
    if (juce::MessageManager::existsAndIsCurrentThread())
        write(state, text);
    else
        juce::MessageManager::callAsync([tree = state, text, write] { write(tree, text); });
}

void TarnvelleFxDesigner::timerCallback()
{
    releaseRetiredRacks();
}

void TarnvelleFxDesigner::releaseRetiredRacks()
{
    std::vector<std::shared_ptr<GeneratedRack>> releasing;
    bool empty = false;
    {
        const std::lock_guard<std::mutex> lock(rackLock);
        auto* inUse = rackInUse.load();
        for (auto& retired : retiredRacks)
            if (retired.get() != inUse)
                releasing.push_back(std::move(retired));
        retiredRacks.erase(std::remove(retiredRacks.begin(), retiredRacks.end(), nullptr), retiredRacks.end());
        empty = retiredRacks.empty();
    }
    // Racks are destroyed here, outside the lock, so nobody waits on rackLock while they are
    // freed.
    releasing.clear();
    if (empty)
        stopTimer();
}

bool TarnvelleFxDesigner::hasRetiredRacks() const
{
    const std::lock_guard<std::mutex> lock(rackLock);
    return ! retiredRacks.empty();
}

std::shared_ptr<GeneratedRack> TarnvelleFxDesigner::getRackForTesting() const
{
    const std::lock_guard<std::mutex> lock(rackLock);
    return rack;
}

void TarnvelleFxDesigner::prepareToPlay(double newSampleRate, int newBlockSize)
{
    // These must be set before applyChainJson(), which builds with them. The rebuild is forced
    // because a rack is built for one sample rate and block size, even if the chain is the same.
    preparedBlockSize = newBlockSize;
    preparedChannels = 2;
    preparedSampleRate = newSampleRate;
    auto text = getStringParamValue("chainJson");
    if (text.isEmpty())
        text = "[]";
    juce::String ignored;
    applyChainJson(text, ignored, true);
}

double TarnvelleFxDesigner::beatAtBlockStart(double beatsPerSample) const
{
    const auto* sequence = publishedTempo();
    const double t = blockStartTime;
    // With a single tempo the beat is counted in whole samples from time zero: 2 s at 48000 Hz and
    // 120 bpm is 96000 samples, or beat 4.
    if (sequence == nullptr || sequence->getSections().empty())
        return (double) std::llround(t * sampleRate) * beatsPerSample;

    const auto& sections = sequence->getSections();
    bool changesLater = false;
    for (const auto& section : sections)
        changesLater = changesLater || section.startTime > 0.0;
    if (! changesLater)
        return (double) std::llround(t * sampleRate) * beatsPerSample;

    const auto* found = &sections.front();
    // Takes the last section that has begun by t, which relies on the sections being in time
    // order. If one starts at 4 s on beat 8 with 1.5 beats per second, 6 s is beat 11.
    for (const auto& section : sections)
        if (section.startTime <= t)
            found = &section;
    return (t - found->startTime) * found->beatsPerSecond + found->startBeat;
}

void TarnvelleFxDesigner::processBlock(juce::AudioBuffer<float>& buffer, int)
{
    // Mark the rack before trusting it: after this loop it was still
    // published once marked, so the message thread keeps it alive.
    auto* r = publishedRack.load();
    // applyChainJson() publishes and then reads the mark; here the mark is set and the pointer
    // read again. In that order at least one side notices a swap.
    for (;;)
    {
        rackInUse.exchange(r);
        auto* again = publishedRack.load();
        if (again == r)
            break;
        r = again;
    }

    // Clears the mark on every way out; a mark left behind when playback stops would keep a
    // retired rack from being freed.
    struct Unmark
    {
        std::atomic<GeneratedRack*>& slot;
        ~Unmark() { slot.exchange(nullptr); }
    } unmark { rackInUse };

    if (r == nullptr)
        return;
    if (whileRackInUseForTesting)
        whileRackInUseForTesting();

    const double bpm = blockTempoBpm();
    // Tempo and transport go in before process(), since synced blocks work out their phase from
    // them.
    r->setTempo(bpm);
    TransportClock clock;
    clock.playing = blockIsPlaying;
    clock.beatsPerSample = bpm / (60.0 * sampleRate);
    clock.beatAtBlockStart = clock.playing ? beatAtBlockStart(clock.beatsPerSample) : 0.0;
    r->setTransport(clock);

    const auto kinds = getTelemetryKinds();
    r->process(buffer, (kinds & 1u) != 0, (kinds & 16u) != 0);
}

double TarnvelleFxDesigner::getTailLength() const
{
    double bpm = 0.0;
    // Picks the slowest tempo, where a beat lasts longest; tempos of 120 and 90 give 90. Without a
    // usable tempo, bpm stays 0.
    for (auto* tempo : edit.getTempoSequence().getTempos())
        if (const auto b = tempo->getBpm(); b > 0.0 && (bpm == 0.0 || b < bpm))
            bpm = b;
    const juce::ScopedLock sl(definitionsLock);
    return std::min(estimateChainTailSeconds(definitions, bpm), 120.0);
}

void TarnvelleFxDesigner::takeModuleGainReduction(std::vector<ModuleGainReduction>& out)
{
    // The shared pointer keeps the rack alive while it is read without the lock, even if it is
    // replaced meanwhile. Readings are added to what out already holds.
    std::shared_ptr<GeneratedRack> current;
    {
        const std::lock_guard<std::mutex> lock(rackLock);
        current = rack;
    }
    if (current == nullptr)
        return;
    std::vector<GeneratedRack::ModuleGainReductionReading> readings;
    current->takeModuleGainReduction(readings);
    for (const auto& reading : readings)
        out.push_back({ reading.blockId, reading.moduleIndex, reading.gainReductionDb });
}

void TarnvelleFxDesigner::takeModuleLevels(std::vector<ModuleLevels>& out)
{
    std::shared_ptr<GeneratedRack> current;
    {
        const std::lock_guard<std::mutex> lock(rackLock);
        current = rack;
    }
    if (current == nullptr)
        return;
    std::vector<GeneratedRack::ModuleLevelsReading> readings;
    current->takeModuleLevels(readings);
    for (const auto& reading : readings)
        out.push_back({ reading.blockId, reading.moduleIndex, reading.inputPeak, reading.outputPeak });
}
} // namespace tarnvelle
