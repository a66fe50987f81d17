#pragma once

#include <vector>

namespace tarnvelle
{
// The oversampled true peak of a mono or stereo signal exactly as libebur128
// 1.2.6 measures it: its polyphase interpolator (49 taps, a Hann-windowed
// sinc, 4x below 96 kHz, 2x below 192 kHz, none from 192 kHz on), the same
// coefficients summed in the same order in double and rounded to float; both
// channels are interpolated at once. What the library adds on top, the
// sample peak, is left to the caller.
class TruePeakMeter
{
public:
    TruePeakMeter(double sampleRate, int channels);

    // Planar samples of every channel, as many frames as given.
    void add(const float* const* channels, int frames);

    // The largest magnitude of the oversampled signal so far, over all
    // channels; 0 when the rate needs no oversampling.
    double getPeak() const noexcept;

private:
    struct Phase
    {
        std::vector<int> delays;      // in input samples, by ascending tap
        std::vector<double> weights;
    };

    int channels = 1, longestDelay = 0;
    std::vector<Phase> phases;
    std::vector<double> history;      // frames interleaved by two: the last longestDelay, then a block
    float peak[2] {};
};
} // namespace tarnvelle
