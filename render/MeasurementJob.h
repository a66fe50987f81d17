#pragma once

// The records of one measurement, shared by the renderer, the copy of the
// session, the analysis and the result. Included only by the render units.
#include "audioengine/model/Edit.h"
#include "render/LoudnessRenderer.h"
#include "render/MeasurementPluginGuard.h"

#include <atomic>
#include <set>
#include <thread>

namespace audioengine
{
class PluginManager;
}

struct LoudnessRenderer::Queued
{
    std::function<void(Result)> launch;
    Result onResult;
    double deadlineMs = 0.0;
};

struct LoudnessRenderer::Job
{
    Job();
    ~Job();

    struct Tap
    {
        juce::String trackId;
        audioengine::Plugin::Ptr plugin;
        bool audible = false;
        bool found = false;
    };

    std::unique_ptr<audioengine::Edit> edit;
    std::vector<Tap> taps;
    double startSeconds = 0.0, endSeconds = 0.0;
    double intervalMs = 100.0;
    juce::int64 windowCount = 0;
    juce::WavAudioFormat wavFormat;
    std::shared_ptr<RenderHandle> renderHandle;
    juce::TemporaryFile mixFile { ".wav" };
    bool rendersMix = false;
    bool listening = false, spectrum = false;
    // Measured tracks one of which sums the other (the master, a bus it feeds
    // through its output or a send): no masking pair, the sum holds the part.
    std::set<std::pair<juce::String, juce::String>> summingPairs;
    juce::var spectrumResult, listeningResult;
    bool captureKept = false;
    juce::String editStateSha256;
    juce::ValueTree editState;
    juce::Array<juce::var> processing;
    std::atomic<bool> cancelled { false };
    juce::var masteringResult;
    Result onResult;
    Progress onProgress;
    double lastProgress = 0.0;
    tarnvelle::measurementguard::MeasurementPluginGuard* guard = nullptr;
    audioengine::PluginManager* pluginManager = nullptr;
    std::vector<tarnvelle::measurementguard::PluginEntry> plannedPlugins;
    bool perPluginMarkers = false;
    double graceMs = 5000.0;

    // The tracks the taps sit on in the copy, for the render mask.
    juce::Array<audioengine::Track*> tapTracks;

    // Releases the copy: one plug-in instance at a time under the guard's markers.
    void releaseCopy();
};

struct LoudnessRenderer::Reap
{
    std::unique_ptr<Job> job;
    std::thread thread;
    std::atomic<bool> done { false };
    // Set when the renderer goes without it: the thread then posts nothing,
    // since the message loop may be gone by the time it ends.
    std::atomic<bool> abandoned { false };
    bool analyse = false;
    juce::String error;
    bool cancelled = false;
};
