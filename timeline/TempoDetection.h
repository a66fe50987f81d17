#pragma once

#include <cstdint>
#include <vector>

// Building blocks of the region tempo estimate: a resampler to the analysis
// rate of 22,050 Hz, spectral-flux onset envelopes (one value per 256
// samples), envelope conditioning, and the octave evidence that decides
// between a tempo and its double or half. Plain single-threaded values.
namespace tarnvelle::tempo
{
inline constexpr double analysisRate = 22050.0;
inline constexpr double framesPerMinute = 5167.96875; // 60 x 22,050 / 256

class AnalysisResampler
{
public:
    explicit AnalysisResampler(double inputRate);

    bool isPassthrough() const noexcept { return passthrough; }
    // Appends input samples (the caller's block) and counts them.
    void append(const float* samples, int count);
    // Appends output samples while fewer than `limit` were emitted; without
    // `final` it stops where the kernel would need input not received yet.
    void emitWhile(std::vector<float>& out, int64_t limit, bool final);

    int64_t getTotal() const noexcept { return total; }
    double getInputRate() const noexcept { return inRate; }

private:
    double inRate, step = 1.0;
    bool passthrough;
    std::vector<float> table; // 513 phases x 32 taps
    std::vector<float> input;
    int64_t inputBase = 0, total = 0, count = 0;
};

class OnsetStrength
{
public:
    OnsetStrength();

    void push(const float* samples, int count);

    std::vector<double> totalFlux, lowFlux, midFlux, highFlux;
    const std::vector<int>& getBandEdges() const noexcept { return bandEdges; }

private:
    void processFrame();

    std::vector<float> frame;
    int filled = 0, sinceHop = 0;
    std::vector<double> window, re, im, cosTable, sinTable;
    std::vector<int> bitReverse, bandEdges;
    std::vector<double> previous;
    bool started = false;
};

std::vector<double> minusLocalMean(const std::vector<double>& envelope);
std::vector<double> smooth121(const std::vector<double>& envelope);
std::vector<double> smoothedUnitMean(const std::vector<double>& envelope);

// An envelope folded over a period into bins.
struct Fold
{
    Fold(const std::vector<double>& envelope, double period, int bins);

    // The largest bin from floor((center - before x period) / width) to
    // ceil((center + after x period) / width), indices wrapping.
    double maxIn(double center, double before, double after) const;

    double period, binWidth;
    std::vector<double> values;
};

// Slots: 0 whole band, 1 low, 2 low plus mid, 3 high.
struct OctaveInput
{
    std::vector<double> slots[4];
};

struct OctaveEvidence
{
    double evenness = 0.0, balance = 0.0, subdivision = 0.0, octave = 0.0;
};

OctaveEvidence evidenceFor(const OctaveInput& input, double period);

// The beat period in envelope frames from the four raw envelopes, or 0 when
// there is no tempo.
double estimateBeatPeriod(const std::vector<double>& total, const std::vector<double>& low,
                          const std::vector<double>& mid, const std::vector<double>& high);
} // namespace tarnvelle::tempo
