#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <vector>

namespace tarnvelle::spectrum
{
// The tonal picture of one track's stereo signal: band levels with their
// burstiness, a third-octave spectrum, centroid, flatness and top end,
// resonant peaks, stereo correlation and the decay at the end. Samples are
// pushed during an offline render (render thread); `finish` runs once after
// it (any other thread, never both at once). Short-time Fourier analysis:
// 8192-point periodic Hann frames every 4096 samples, both channels in one
// complex transform. Only running totals and a few numbers per frame are
// kept, and the per-frame lists are reserved up front so pushing never
// allocates.
class SpectrumAccumulator
{
public:
    static constexpr int frameSize = 8192;
    static constexpr int hop = 4096;
    static constexpr int numBins = frameSize / 2 + 1;
    static constexpr int numBands = 11;
    static constexpr int numThirdOctaves = 30;
    static constexpr int numSemitones = 120;
    static constexpr double floorDb = -120.0;

    struct Band
    {
        const char* name;
        double lowHz, highHz; // highHz -1: up to half the sample rate
    };
    static const std::array<Band, numBands> bands;

    SpectrumAccumulator(double sampleRate, juce::int64 totalFrames);

    // Adds one stereo frame; ignored once every expected frame has arrived.
    void pushFrame(double left, double right) noexcept;
    // Analyses one frame over the last `validCount` frames pushed.
    void processFrame(int validCount) noexcept;
    // Pads and analyses what is left, then answers the track's JSON object. Once.
    juce::var finish(const juce::String& trackId);

    juce::int64 getTotalFrames() const noexcept { return totalFrames; }
    juce::int64 getFramesPushed() const noexcept { return framesPushed; }
    int getFrameCount() const noexcept { return frameCount; }
    // The 30 third-octave powers of each analysed frame, frame after frame.
    const std::vector<double>& getFrameThirdOctaves() const noexcept { return frameThirdOctaves; }

    static double bandPower(const double* values, int count, double binHz, double lowHz, double highHz) noexcept;
    static double median(std::vector<double> list);
    // Centre of third-octave band i (0..29).
    static double thirdOctaveCentre(int i) { return 1000.0 * std::pow(2.0, (i - 16) / 3.0); }

    // Peak picking on the 218-point level grid: the grid indices taken, most
    // prominent first, with their prominences. Used by `findPeaks`.
    struct PickedPeak
    {
        int index;
        double prominence;
    };
    static std::vector<PickedPeak> pickPeaks(const std::vector<double>& levels);
    juce::var findPeaks(const std::vector<double>& averageSpectrum, const std::vector<int>& activeFrames) const;

private:
    double sampleRate;
    juce::int64 totalFrames;
    double binHz;
    std::vector<double> window;
    double windowPower = 0.0;
    std::vector<double> leftRing, rightRing;
    int ringIndex = 0;
    juce::int64 framesPushed = 0, lastAnalysed = 0;
    std::vector<double> re, im, frameSpectrum, summedSpectrum;
    int frameCount = 0;
    std::vector<double> frameTotals, frameBands, frameThirdOctaves, frameSemitones;
    double cross = 0, powerL = 0, powerR = 0;
    double lowCross = 0, lowPowerL = 0, lowPowerR = 0, lowMid = 0, lowSide = 0;
    double energy = 0, peak = 0;
    juce::int64 clipped = 0, flatTopRuns = 0;
    int runLengthL = 1, runLengthR = 1;
    double previousL, previousR;
    double sumL = 0, sumR = 0;
    int slotSize;
    std::vector<double> energySlots;
    int bin20, bin120;

    void fft() noexcept;
};
} // namespace tarnvelle::spectrum
