/*
 * Holds the running state of a drum machine: its hits, controllers, volume ramp and one filter per
 * output side. The logic here is small: the filter's step, and the reserve that lets hits be added
 * without allocating.
 */
#pragma once

#include "instruments/ControllerResponse.h"
#include "instruments/MetalVoice.h"

#include <cstdint>
#include <vector>

namespace tarnvelle::instruments
{
// One running drum hit; a fixed-size record so starting one never allocates.
struct DrumHit
{
    int piece = 0; // 0 kick, 1 snare, 2 hi-hat, 3 open hi-hat, 4 tom, 5 cymbal
    int64_t sampleIndex = 0;
    metal::Voice metalVoice;
    float gain = 1.0f, pitch = 0.0f, click = 0.0f, phase = 0.0f;
    // Equal-power centre: the squares of the two gains add up to 1.
    float gainLeft = 0.70710678f, gainRight = 0.70710678f;
    double amp = 1, ampMultiplier = 1, pitchEnv = 1, pitchMultiplier = 1, clickEnv = 1, clickMultiplier = 1;
    int fadeRemaining = 0, fadeLength = 1;
    bool fading = false, finished = false, chokable = false;
};

inline bool drumHitFinished(const DrumHit& hit) noexcept { return hit.finished; }

struct DrumOutputFilter
{
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;

    float process(float x) noexcept
    {
        const float y = b0 * x + z1;
        // Uses the previous z2, so it must run before the next line overwrites it.
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

struct DrumMachineState
{
    static constexpr int hitCapacity = 289;

    // A hit added beyond this capacity would reallocate the vector and move the hits.
    DrumMachineState() { hits.reserve(hitCapacity); }

    ControllerResponse controllers;
    std::vector<DrumHit> hits;
    float volumeTarget = 0, volumeCurrent = 0, volumeStep = 0;
    bool volumeInitialised = false;
    DrumOutputFilter outputFilterLeft, outputFilterRight;
};
} // namespace tarnvelle::instruments
