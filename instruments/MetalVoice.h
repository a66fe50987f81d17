#pragma once

#include <cstdint>

namespace tarnvelle::instruments::metal
{
// A second-order filter in transposed direct form II.
struct Biquad
{
    enum class Type { bandPass, highPass };

    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;

    // Audio-EQ-cookbook design; the frequency is held below 0.45 of the rate.
    void set(Type type, double frequency, double q, double sampleRate) noexcept;

    double process(double x) noexcept
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

struct Envelope
{
    struct Term
    {
        double amp = 1, length = 0, level = 1, multiplier = 1;
    };

    double attack = 0;
    double gate = -1;
    Term terms[2];
    int termCount = 0;

    // A term that falls by 60 dB at exactly `length` seconds.
    void addTerm(double length, double sampleRate) noexcept;
};

// Noise of one seed and sample index, in [-1, 1).
double noise(uint32_t seed, int64_t sampleIndex) noexcept;

// One hi-hat or cymbal: band-limited square banks, decaying partials, noise,
// and up to four filtered, enveloped layers. Fixed size, built at note-on.
struct Voice
{
    struct Oscillator
    {
        double increment = 0, phase = 0;
    };

    struct Source
    {
        int kind = 0; // 0 bank, 1 ring, 2 noise, 3 partials
        int bank = 0;
        uint32_t seed = 0;
    };

    struct Partial
    {
        double amp = 0, length = 0, sine = 0, cosine = 1, stepSine = 0, stepCosine = 1, level = 1, multiplier = 1;
    };

    struct Layer
    {
        int sourceA = 0, sourceB = 0;
        double weightA = 1, weightB = 0;
        int inputCount = 1;
        bool filter1On = false, filter2On = false;
        Biquad filter1, filter2;
        Envelope envelope;
        double drive = 0;
        double gain = 1;
        double endTime = 0;
    };

    Oscillator oscillators[12];
    Source sources[4];
    int sourceCount = 0;
    Partial partials[8];
    int partialCount = 0;
    double partialAmpSum = 1;
    Layer layers[4];
    int layerCount = 0;
    double velocity = 1;
    double pieceLevel = 1;
    double sampleRate = 44100;
    int64_t sampleIndex = 0;
    int64_t totalSamples = 0;

    Layer& addLayer(int sourceA, double gain, double velocityShare, double weightA) noexcept;
    Layer& addLayer(int sourceA, double gain, double velocityShare, double weightA, int sourceB, double weightB) noexcept;

    // Sets each layer's end and the voice's length from the envelopes.
    void finishBuilding() noexcept;

    bool finished() const noexcept { return sampleIndex >= totalSamples; }
    double renderSample() noexcept;
};

struct HiHatParams
{
    double cutoff = 8000, decayClosed = 150, decayOpen = 750, metallic = 30;
};

struct CymbalParams
{
    double cutoff = 5000, decay = 1800, metallic = 40, bright = 50;
};

extern const double kPieceLevel[10];

// Recipe by note: 42 closed, 44 pedal, 46 open hat; 49 crash, 57 second crash,
// 55 splash, 51 ride, 59 second ride, 53 bell, 52 china; -1 for other notes.
int recipeForNote(int note) noexcept;

void buildHiHat(Voice&, int recipe, double velocity, const HiHatParams&, double sampleRate) noexcept;
void buildCymbal(Voice&, int recipe, double velocity, const CymbalParams&, double sampleRate) noexcept;
void buildBell(Voice&, double velocity, const CymbalParams&, double sampleRate) noexcept;
} // namespace tarnvelle::instruments::metal
