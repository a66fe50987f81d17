/*
 * Condenses a run of stack samples into one juce::var report. summarise walks the samples once,
 * feeding each to two Aggregate groups, one keyed by phase and one by top-level phase, while it
 * gathers stop times and module names. The groups are then ranked by ordered and rendered by
 * describe, in long form for phases and short form for top-level phases. Lists are capped, and the
 * report says how many groups and modules were left out. No state is kept between calls.
 */
#include "monitoring/StackSampler.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace tarnvelle::stacksampler
{
namespace
{
// A cut key is 169 characters: 160 of text plus the 9 of the marker. Keys that differ only beyond
// the first 160 become equal, so their hits are counted together.
juce::String bounded(const juce::String& text)
{
    return text.length() > 160 ? text.substring(0, 160) + "[trimmed]" : text;
}

// Decides which frames add passes over when it looks for the dominant one. Names are compared
// without regard to case.
bool isOperatingSystemCoreModule(const juce::String& name)
{
    static const char* const exact[] = { "libsystem_kernel.dylib", "libsystem_pthread.dylib", "libsystem_platform.dylib",
                                         "libc++.1.dylib", "libc++abi.dylib", "ntdll.dll", "kernelbase.dll", "kernel32.dll",
                                         "win32u.dll", "libc.so.6", "libpthread.so.0", "linux-vdso.so.1", "libstdc++.so.6" };
    for (auto* candidate : exact)
        if (name.equalsIgnoreCase(candidate))
            return true;
    // The runtime DLLs are matched by prefix because their names carry suffixes:
    // "VCRUNTIME140_1.dll" matches "vcruntime140". Names not ending in ".dll" never reach the
    // prefix test.
    const auto lower = name.toLowerCase();
    if (! lower.endsWith(".dll"))
        return false;
    for (auto* prefix : { "msvcp140", "vcruntime140", "concrt140", "ucrtbase" })
        if (lower.startsWith(prefix))
            return true;
    return false;
}

// The map yields entries in key order and the sort is stable, so ties stay in key order and the
// result is repeatable: a=2, b=5, c=2 with n=2 gives b, a.
std::vector<std::pair<juce::String, int>> topByHits(const std::map<juce::String, int>& hits, size_t n)
{
    std::vector<std::pair<juce::String, int>> entries(hits.begin(), hits.end());
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (entries.size() > n)
        entries.resize(n);
    return entries;
}

struct Aggregate
{
    juce::String phase, parent, topLevelPhase;
    int sampleCount = 0, failedCount = 0;
    double firstSampleAtMs = -1, lastSampleAtMs = -1;
    // Holds whole, untrimmed stacks; only its size is reported. Two stacks that differ below the
    // eighth frame are two entries here but one in stackHits.
    std::set<juce::String> stacks;
    std::map<juce::String, int> stackHits;
    // Has the same keys as stackHits; describe looks them up with at(), which throws on a missing
    // key, so the two must be filled together.
    std::map<juce::String, juce::StringArray> stackFrames;
    std::map<juce::String, int> frameHits;
    // Sum of the positions at which a frame was counted; divided by its frameHits it gives the
    // mean depth, 0 being innermost.
    std::map<juce::String, double> frameDepthSum;
    std::map<juce::String, int> dominantHits, moduleHits, leafHits;

    // Call in time order, since the last sample added sets lastSampleAtMs. A failed or empty
    // sample counts towards the sample count and times but adds nothing to the hit maps.
    void add(const Sample& sample)
    {
        sampleCount += 1;
        if (firstSampleAtMs < 0 && sampleCount == 1)
            firstSampleAtMs = sample.atMs;
        lastSampleAtMs = sample.atMs;
        if (sample.status != "ok" || sample.frames.empty())
        {
            failedCount += 1;
            return;
        }
        juce::String full;
        for (const auto& frame : sample.frames)
            full << stackcapture::frameKey(frame) << "\n";
        stacks.insert(full);

        juce::StringArray top;
        juce::String topText;
        std::set<juce::String> seen;
        for (size_t i = 0; i < juce::jmin((size_t) 8, sample.frames.size()); ++i)
        {
            const auto key = bounded(stackcapture::frameKey(sample.frames[i]));
            top.add(key);
            topText << key << "\n";
            // A recursive frame counts once per sample, at its innermost position: A, B, A gives A
            // one hit at depth 0 and B one at depth 1.
            if (seen.insert(key).second)
            {
                frameHits[key] += 1;
                frameDepthSum[key] += (double) i;
            }
        }
        stackHits[topText] += 1;
        stackFrames[topText] = top;

        // The innermost frame with a known module outside the system core is charged with the
        // sample. If there is none, the innermost frame stands in, so each usable sample adds
        // exactly one dominant hit.
        const stackcapture::Frame* dominant = &sample.frames.front();
        for (const auto& frame : sample.frames)
            if (frame.module.isNotEmpty() && ! isOperatingSystemCoreModule(frame.module))
            {
                dominant = &frame;
                break;
            }
        dominantHits[bounded(stackcapture::frameKey(*dominant))] += 1;
        moduleHits[dominant->module.isNotEmpty() ? dominant->module : juce::String("?")] += 1;
        leafHits[bounded(stackcapture::frameKey(sample.frames.front()))] += 1;
    }

    juce::var describe(bool longForm) const
    {
        auto* o = new juce::DynamicObject();
        // The var holds a reference to the object from here on, so the raw pointer stays valid
        // until the return.
        juce::var result(o);
        o->setProperty("phase", phase);
        if (parent.isNotEmpty())
            o->setProperty("parent", parent);
        o->setProperty("topLevelPhase", topLevelPhase);
        o->setProperty("sampleCount", sampleCount);
        o->setProperty("failedCount", failedCount);
        o->setProperty("firstSampleAtMs", (juce::int64) std::llround(firstSampleAtMs));
        o->setProperty("lastSampleAtMs", (juce::int64) std::llround(lastSampleAtMs));
        o->setProperty("distinctStacks", (int) stacks.size());
        // With no usable sample the hit maps are empty, and the report gets an empty name and 0
        // hits.
        auto putTop = [o](const char* key, const char* hitsKey, const std::map<juce::String, int>& hits) {
            const auto top = topByHits(hits, 1);
            o->setProperty(key, top.empty() ? juce::String() : top.front().first);
            o->setProperty(hitsKey, top.empty() ? 0 : top.front().second);
        };
        putTop("dominantFrame", "dominantFrameHits", dominantHits);
        putTop("dominantModule", "dominantModuleHits", moduleHits);
        putTop("leafFrame", "leafFrameHits", leafHits);

        juce::Array<juce::var> topStacks;
        for (const auto& [text, hits] : topByHits(stackHits, longForm ? 3 : 1))
        {
            auto* s = new juce::DynamicObject();
            s->setProperty("hits", hits);
            juce::Array<juce::var> frames;
            for (const auto& key : stackFrames.at(text))
                frames.add(key);
            s->setProperty("frames", frames);
            topStacks.add(juce::var(s));
        }
        o->setProperty("topStacks", topStacks);

        if (longForm)
        {
            std::vector<std::pair<juce::String, int>> entries(frameHits.begin(), frameHits.end());
            // Equal hits are ordered by smaller mean depth, then by key. With two hits each, a
            // frame seen at depths 1 and 1 (mean 1) precedes one at 0 and 4 (mean 2). Hits are at
            // least 1, so the division is sound.
            std::stable_sort(entries.begin(), entries.end(), [this](const auto& a, const auto& b) {
                if (a.second != b.second)
                    return a.second > b.second;
                const auto depthA = frameDepthSum.at(a.first) / a.second, depthB = frameDepthSum.at(b.first) / b.second;
                if (depthA != depthB)
                    return depthA < depthB;
                return a.first < b.first;
            });
            juce::Array<juce::var> topFrames;
            for (size_t i = 0; i < juce::jmin((size_t) 8, entries.size()); ++i)
            {
                auto* f = new juce::DynamicObject();
                f->setProperty("frame", entries[i].first);
                f->setProperty("hits", entries[i].second);
                topFrames.add(juce::var(f));
            }
            o->setProperty("topFrames", topFrames);
        }
        return result;
    }
};

// Moves the groups out, so a map can be passed only once. Equal sample counts put the earlier
// first sample first.
std::vector<Aggregate> ordered(std::map<juce::String, Aggregate>& groups)
{
    std::vector<Aggregate> list;
    for (auto& [name, group] : groups)
        list.push_back(std::move(group));
    std::stable_sort(list.begin(), list.end(), [](const Aggregate& a, const Aggregate& b) {
        if (a.sampleCount != b.sampleCount)
            return a.sampleCount > b.sampleCount;
        return a.firstSampleAtMs < b.firstSampleAtMs;
    });
    return list;
}
} // namespace

juce::var summarise(const std::vector<Sample>& samples, const stackcapture::ModuleTable& modules, const Config& config,
                    const Tally& tally, const juce::String& status)
{
    auto* o = new juce::DynamicObject();
    juce::var result(o);
    o->setProperty("status", status);
    o->setProperty("thresholdMs", config.thresholdMs);
    o->setProperty("intervalMs", config.intervalMs);
    o->setProperty("maxSamplesPerPhase", config.maxSamplesPerPhase);
    o->setProperty("maxSamplesPerProfile", config.maxSamplesPerProfile);
    o->setProperty("sampleCount", (int) samples.size());
    o->setProperty("failedCount", tally.failedCount);
    o->setProperty("discardedCount", tally.discardedCount);
    o->setProperty("skippedByPhaseCap", tally.skippedByPhaseCap);
    o->setProperty("skippedByProfileCap", tally.skippedByProfileCap);

    double maxStopped = -1, sumStopped = 0;
    int stoppedCount = 0;
    std::map<juce::String, Aggregate> phaseGroups, topGroups;
    std::set<juce::String> moduleNames;
    for (const auto& sample : samples)
    {
        // Negative stop times are left out of both figures; if no others exist, maximum and mean
        // are reported as -1.
        if (sample.stoppedUs >= 0)
        {
            maxStopped = juce::jmax(maxStopped, sample.stoppedUs);
            sumStopped += sample.stoppedUs;
            stoppedCount += 1;
        }
        auto& phaseGroup = phaseGroups[sample.phase];
        phaseGroup.phase = sample.phase;
        phaseGroup.parent = sample.parent;
        phaseGroup.topLevelPhase = sample.topLevelPhase;
        phaseGroup.add(sample);

        auto& topGroup = topGroups[sample.topLevelPhase];
        // The parent stays empty here, so describe omits that property for top-level groups.
        topGroup.phase = topGroup.topLevelPhase = sample.topLevelPhase;
        topGroup.add(sample);

        for (const auto& frame : sample.frames)
            if (frame.module.isNotEmpty())
                moduleNames.insert(frame.module);
    }
    o->setProperty("stoppedUsMax", stoppedCount > 0 ? (juce::int64) std::llround(maxStopped) : (juce::int64) -1);
    o->setProperty("stoppedUsMean", stoppedCount > 0 ? (juce::int64) std::llround(sumStopped / stoppedCount) : (juce::int64) -1);

    // Eight groups are listed at most: with 11, the three lowest ranked are only counted.
    auto listGroups = [&](const char* key, const char* notListedKey, std::map<juce::String, Aggregate>& groups, bool longForm) {
        juce::Array<juce::var> list;
        const auto sorted = ordered(groups);
        for (size_t i = 0; i < juce::jmin((size_t) 8, sorted.size()); ++i)
            list.add(sorted[i].describe(longForm));
        o->setProperty(key, list);
        o->setProperty(notListedKey, (int) (sorted.size() > 8 ? sorted.size() - 8 : 0));
    };
    listGroups("phases", "phasesNotListed", phaseGroups, true);
    listGroups("topLevelPhases", "topLevelPhasesNotListed", topGroups, false);

    juce::Array<juce::var> moduleList;
    int listed = 0;
    // The set is sorted, so the 32 modules kept are the first by name, whatever their hits.
    for (const auto& name : moduleNames)
    {
        if (listed++ >= 32)
            break;
        auto* m = new juce::DynamicObject();
        m->setProperty("name", name);
        // A module absent from the table is still listed, with an empty build id.
        const auto found = modules.find(name);
        m->setProperty("buildId", found != modules.end() ? found->second.buildId : juce::String());
        if (found != modules.end() && found->second.debugFile.isNotEmpty())
            m->setProperty("debugFile", found->second.debugFile);
        moduleList.add(juce::var(m));
    }
    o->setProperty("modules", moduleList);
    o->setProperty("modulesNotListed", (int) (moduleNames.size() > 32 ? moduleNames.size() - 32 : 0));
    return result;
}
} // namespace tarnvelle::stacksampler
