/*
 * Delays the input, feeds the sum of its channels into a bank of parallel damped combs and serial
 * all-passes per side, filters the result and mixes it with a saved dry copy. processBlock cuts
 * each block into pieces of at most pieceLimit samples. A piece goes through the vectorised
 * runNetworkSteady while comb delays and feedbacks are settled, and through the sample-by-sample
 * runNetworkGliding while they move. Both paths work on the same comb, all-pass and damping state
 * with the same arithmetic, so they can alternate within a block. prepareToPlay must come first,
 * since it allocates that state.
 */
#include "plugins/builtin/effects/TarnvelleReverb.h"

#include <algorithm>
#include <cmath>

#include <emmintrin.h>

namespace tarnvelle
{
namespace
{
// Delays in samples at 44.1 kHz and room scale 1, rescaled to the running rate. The right bank
// adds stereoSpread to each, so the two sides differ although they get the same input. At 48 kHz
// and size 50, 1116 becomes floor(1214.7) = 1214.
constexpr int combTunings[TarnvelleReverb::numCombs] = { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 };
constexpr int allPassTunings[TarnvelleReverb::numAllPasses] = { 556, 441, 341, 225 };
constexpr int stereoSpread = 23;
constexpr float inputGain = 0.015f;
constexpr float wetGain = 3.0f;
constexpr float allPassFeedback = 0.5f;

// Below this magnitude a stored value sits on the rounding grid of numbers
// near 0.1, one step of which is `grid`.
constexpr float nearSilence = 1.0f / 65536.0f;
// Floats between 1/16 and 1/8 lie 2^-27 apart, and 0.1 plus or minus nearSilence stays inside that
// range.
constexpr float grid = 1.0f / 134217728.0f; // 2^-27

// roundForStore and roundForDelayStore on four values at once, with the same steps.
inline __m128 roundForStore4(__m128 v) noexcept
{
    const __m128 tenth = _mm_set1_ps(0.1f);
    return _mm_sub_ps(_mm_add_ps(v, tenth), tenth);
}

inline __m128 roundForDelayStore4(__m128 v) noexcept
{
    const __m128 magnitudeBits = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 t = roundForStore4(v);
    const __m128 magnitude = _mm_and_ps(v, magnitudeBits);
    // All bits set in the lanes where v is near silent and rounding has increased its magnitude;
    // these are the lanes that step back.
    const __m128 away = _mm_and_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(nearSilence)), _mm_cmpgt_ps(_mm_and_ps(t, magnitudeBits), magnitude));
    // One grid step with the sign of v. Masking it with away leaves zero in the other lanes, so
    // the subtraction doesn't change them.
    const __m128 step = _mm_or_ps(_mm_andnot_ps(magnitudeBits, v), _mm_set1_ps(grid));
    return _mm_sub_ps(t, _mm_and_ps(away, step));
}

// Writes a second-order design into an existing coefficient set, so no
// allocation happens on the audio thread.
void writeBiquad(juce::dsp::IIR::Coefficients<float>& c, float b0, float b1, float b2, float a1, float a2) noexcept
{
    // The set stores b0, b1, b2, a1, a2 with a0 already divided out. It must have been built as
    // second order, as the constructor does, or these five slots would not exist.
    auto* raw = c.coefficients.getRawDataPointer();
    raw[0] = b0;
    raw[1] = b1;
    raw[2] = b2;
    raw[3] = a1;
    raw[4] = a2;
}

unsigned ringLengthFor(int samples)
{
    // The smallest power of two that is at least samples, so that an index can be wrapped with a
    // mask: 1000 gives 1024, and 1024 stays 1024.
    unsigned length = 1;
    while (length < (unsigned) samples)
        length <<= 1;
    return length;
}
} // namespace

float TarnvelleReverb::roundForStore(float v) noexcept
{
    // The sum must be rounded to float before 0.1 is taken off again; simplifying the expression
    // to v would undo it. Anything smaller than half a grid step comes out as exactly zero, so a
    // fading store ends in silence instead of lingering in denormal numbers.
    return (v + 0.1f) - 0.1f;
}

float TarnvelleReverb::roundForDelayStore(float v) noexcept
{
    // Near silence this amounts to rounding towards zero, so rounding can't hold a feedback loop
    // at a small constant level. A v of 1.6 grid steps rounds to 2 and is returned as 1; 0.6 steps
    // becomes 0.
    const float t = roundForStore(v);
    // Near silence t is a multiple of the grid; one rounded away from zero
    // steps back to the multiple below v's magnitude.
    if (std::abs(v) < nearSilence && std::abs(t) > std::abs(v))
        return t - std::copysign(grid, v);
    return t;
}

void TarnvelleReverb::PreDelayLine::prepare(int slack)
{
    // Beyond the longest delay the ring needs the older neighbour used for interpolation, and
    // slack for the samples of a piece that are written before the first of them is read.
    ring.assign(ringLengthFor(maxPreDelaySamples + 2 + slack), 0.0f);
    mask = (unsigned) ring.size() - 1;
    // Both positions count up freely and are masked on use. Unsigned overflow does no harm,
    // because the ring's length is a power of two and divides the counter's range.
    writePosition = readPosition = 0;
}

void TarnvelleReverb::PreDelayLine::write(const float* samples, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        ring[(writePosition + (unsigned) i) & mask] = samples[i];
    writePosition += (unsigned) n;
}

float TarnvelleReverb::PreDelayLine::popSample(int, float delay, bool updateReadPointer) noexcept
{
    const float d = std::clamp(delay, 0.0f, (float) maxPreDelaySamples);
    const int whole = (int) std::floor(d);
    const float fraction = d - (float) whole;
    const float a = ring[(readPosition - (unsigned) whole) & mask];
    const float b = ring[(readPosition - (unsigned) whole - 1u) & mask];
    if (updateReadPointer)
        ++readPosition;
    return a + fraction * (b - a);
}

// Gives what n calls of popSample at a fixed delay would give, advancing the read position by n.
void TarnvelleReverb::PreDelayLine::read(float delay, float* out, int n) noexcept
{
    const float d = std::clamp(delay, 0.0f, (float) maxPreDelaySamples);
    const int whole = (int) std::floor(d);
    const float fraction = d - (float) whole;
    const unsigned from = (readPosition - (unsigned) whole) & mask;
    // The direct loop also reads a[-1], so the run must start at slot 1 or later and end within
    // the ring. Otherwise every index is masked, and the neighbour of slot 0 wraps to the last
    // slot.
    if (from >= 1 && from + (unsigned) n <= mask + 1)
    {
        const float* a = ring.data() + from;
        for (int i = 0; i < n; ++i)
            out[i] = a[i] + fraction * (a[i - 1] - a[i]);
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            const float a = ring[(from + (unsigned) i) & mask];
            const float b = ring[(from + (unsigned) i - 1u) & mask];
            out[i] = a + fraction * (b - a);
        }
    }
    readPosition += (unsigned) n;
}

TarnvelleReverb::TarnvelleReverb(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    // A neutral second-order set whose five slots later designs overwrite.
    lowCut.state = new juce::dsp::IIR::Coefficients<float>(1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    highCut.state = new juce::dsp::IIR::Coefficients<float>(1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);

    addFloatParam("size", "Room Size", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("decay", "Decay", 0.1f, 10.0f, 2.0f, 0.1f);
    addFloatParam("damping", "Damping", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("predelay", "Pre-Delay", 0.0f, 200.0f, 20.0f, 1.0f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 30.0f, 1.0f);
    // The defaults of both cuts are their off positions: applyCuts skips the low cut at 20 Hz and
    // the high cut at 20000 Hz.
    addFloatParam("tailLowCut", "Low Cut", 20.0f, 1000.0f, 20.0f, 1.0f);
    addFloatParam("tailHighCut", "High Cut", 1000.0f, 20000.0f, 20000.0f, 10.0f);
}

TarnvelleReverb::~TarnvelleReverb() = default;

double TarnvelleReverb::getTailLength() const
{
    // Decay is the time to fall by 60 dB, so 70/60 of it reaches -70 dB. The defaults give 2.333 s
    // plus 0.02 s of pre-delay.
    return (double) lookUpParamValue("decay") * 70.0 / 60.0 + (double) lookUpParamValue("predelay") / 1000.0;
}

// Allocates and clears the delay memory for the given rate. Each comb gets the same length, enough
// for any size setting, so a later size change moves only the read point. At 44.1 kHz that is 2460
// + 2 slots; the extra ones leave room for the older neighbour in an interpolated read.
void TarnvelleReverb::prepareToPlay(double sr, int maximumBlockSize)
{
    // Room for the longest right-bank comb at the largest room scale.
    const int combLength = (int) std::ceil(sr * 1640.0 * 1.5 / 44100.0) + 2;

    for (int bank = 0; bank < 2; ++bank)
    {
        for (int j = 0; j < numCombs; ++j)
        {
            auto& c = combs[(size_t) bank][(size_t) j];
            c.buffer.assign((size_t) combLength, 0.0f);
            c.writeIndex = 0;
            c.filterStore = 0.0f;
            c.tuning = combTunings[j] + stereoSpread * bank;
            // A delay change glides over 50 ms and a feedback change over 10 ms, which is 2400 and
            // 480 samples at 48 kHz.
            c.delay.reset((int) std::floor(0.05 * sr));
            c.feedback.reset((int) std::floor(0.01 * sr));
        }

        for (int k = 0; k < numAllPasses; ++k)
        {
            auto& a = allPasses[(size_t) bank][(size_t) k];
            // All-pass lengths follow the sample rate but not the room size. At 48 kHz the first
            // is 605 samples on the left and 630 on the right.
            const auto length = (juce::int64) sr * (allPassTunings[k] + stereoSpread * bank) / 44100;
            a.buffer.assign((size_t) std::max<juce::int64>(1, length), 0.0f);
            a.index = 0;
        }
    }

    // Has to follow the loop above, because the targets are computed from the tunings stored
    // there.
    setCombTargets(lookUpParamValue("size"), lookUpParamValue("decay"), true);

    damping.reset((int) std::floor(0.01 * sr));
    damping.setCurrentAndTargetValue(lookUpParamValue("damping") / 100.0f * 0.4f);

    preDelayLeft.prepare(pieceLimit);
    preDelayRight.prepare(pieceLimit);
    preDelayInitialised = false;

    dry.setSize(2, std::max(1, maximumBlockSize));

    const juce::dsp::ProcessSpec stereo { sr, (juce::uint32) std::max(1, maximumBlockSize), 2 };
    lowCut.prepare(stereo);
    highCut.prepare(stereo);
    lowCutActive = highCutActive = false;
}

// Turns size and decay into a delay and a feedback per comb. With snap they apply at once; without
// it they become targets to glide to. The cached pair lets processBlock skip this work while
// neither value changes.
void TarnvelleReverb::setCombTargets(float size, float decay, bool snap)
{
    cachedSize = size;
    cachedDecay = decay;

    const double scale = size < 0.0f ? 0.5 : size > 100.0f ? 1.5 : 0.5 + size / 100.0;
    const double decaySamples = std::max((double) decay, 0.01) * sampleRate;

    for (auto& bank : combs)
    {
        for (auto& c : bank)
        {
            // Whole samples, so a settled comb needs no interpolation, and at least one, so a comb
            // never reads the slot it is about to write.
            const double d = std::floor(c.tuning * sampleRate * scale / 44100.0);
            const double delay = d > 1.0 ? d : 1.0;
            // Falls by 60 dB after the decay time while circulating.
            const auto g = (float) std::pow(10.0, -3.0 * delay / decaySamples);

            if (snap)
            {
                c.delay.setCurrentAndTargetValue((float) delay);
                c.feedback.setCurrentAndTargetValue(g);
            }
            else
            {
                c.delay.setTargetValue((float) delay);
                c.feedback.setTargetValue(g);
            }
        }
    }
}

// Advances one comb by one sample. The value returned is the raw delayed sample; damping acts only
// on what is fed back, so it darkens the tail a little more with each round trip.
float TarnvelleReverb::runComb(Comb& c, float input, float damp) noexcept
{
    const int size = (int) c.buffer.size();
    auto at = [&](int back)
    {
        const int i = c.writeIndex - back;
        return c.buffer[(size_t) (i < 0 ? i + size : i)];
    };

    float y;
    if (c.delay.isSmoothing())
    {
        // A gliding delay falls between samples, so the two nearest are blended: 1200.25 takes
        // 0.75 of the sample 1200 back and 0.25 of the one 1201 back.
        const float d = c.delay.getNextValue();
        const int n = (int) d;
        const float f = d - (float) n;
        const float a = at(n);
        y = a + f * (at(n + 1) - a);
    }
    else
    {
        y = at((int) c.delay.getTargetValue());
    }

    // A one-pole low-pass whose damp runs from 0, no filtering, to 0.4. runDampingRecurrence
    // repeats this step and the store below in the same order of operations; a change here has to
    // be made there too.
    c.filterStore = roundForStore(c.filterStore * damp + y * (1.0f - damp));
    const float fb = c.feedback.isSmoothing() ? c.feedback.getNextValue() : c.feedback.getTargetValue();
    c.buffer[(size_t) c.writeIndex] = roundForDelayStore(c.filterStore * fb + input);
    if (++c.writeIndex >= size)
        c.writeIndex = 0;
    return y;
}

// Works in place on x, so each all-pass's output is the next one's input. A sample leaves as the
// stored value minus the input, while the input plus half the stored value goes back into the
// slot.
void TarnvelleReverb::runAllPasses(std::array<AllPass, numAllPasses>& chain, float* x, int n) noexcept
{
    // Up to its end an all-pass's run visits each slot once (read, then
    // written), so a run has no dependency between its samples; a run longer
    // than the all-pass goes on from its start, seeing what was just written.
    const __m128 half = _mm_set1_ps(allPassFeedback);
    for (auto& a : chain)
    {
        const int size = (int) a.buffer.size();
        for (int done = 0; done < n;)
        {
            // A run stops at the end of the buffer. With 605 slots, index 600 and n = 20, it takes
            // 5 samples and then 15 from slot 0.
            const int run = std::min(n - done, size - a.index);
            float* slots = a.buffer.data() + a.index;
            float* in = x + done;
            int i = 0;
            for (; i + 4 <= run; i += 4)
            {
                const __m128 b = _mm_loadu_ps(slots + i);
                const __m128 v = _mm_loadu_ps(in + i);
                _mm_storeu_ps(slots + i, roundForDelayStore4(_mm_add_ps(v, _mm_mul_ps(b, half))));
                _mm_storeu_ps(in + i, _mm_sub_ps(b, v));
            }
            for (; i < run; ++i)
            {
                const float b = slots[i];
                slots[i] = roundForDelayStore(in[i] + b * allPassFeedback);
                in[i] = b - in[i];
            }
            done += run;
            a.index += run;
            if (a.index >= size)
                a.index = 0;
        }
    }
}

// Returns how many samples runNetworkSteady may take, or 0 if a comb in use is still gliding.
// Since wanted is at least 1 and settled delays are too, a settled network always makes progress.
// Gliding damping is no obstacle, because the steady path steps it for each sample.
int TarnvelleReverb::steadyPieceLength(int banks, int wanted) const noexcept
{
    int n = std::min(wanted, pieceLimit);
    for (int b = 0; b < banks; ++b)
    {
        for (const auto& c : combs[(size_t) b])
        {
            if (c.delay.isSmoothing() || c.feedback.isSmoothing())
                return 0;
            n = std::min(n, (int) c.delay.getTargetValue());
        }
    }
    return n;
}

// Runs the feedback low-pass of groups * 4 combs side by side, from the rows in combOut to those
// in combWrite. Lanes count through the left bank and then the right, so two groups serve mono and
// four serve stereo. stores must be aligned to 16 bytes for the aligned loads.
template <int groups>
void TarnvelleReverb::runDampingRecurrence(float* stores, int n) noexcept
{
    // Kept in registers: each sample's store depends on the one before.
    constexpr int lanes = groups * 4;
    __m128 store[groups], feedback[groups];
    for (int g = 0; g < groups; ++g)
    {
        alignas(16) float f[4];
        for (int l = 0; l < 4; ++l)
            f[l] = combs[(size_t) ((g * 4 + l) / numCombs)][(size_t) ((g * 4 + l) % numCombs)].feedback.getTargetValue();
        store[g] = _mm_load_ps(stores + 4 * g);
        feedback[g] = _mm_load_ps(f);
    }
    for (int i = 0; i < n; ++i)
    {
        const __m128 damp = _mm_set1_ps(pieceDamp[(size_t) i]);
        const __m128 undamp = _mm_set1_ps(pieceUndamp[(size_t) i]);
        const __m128 in = _mm_set1_ps(pieceInput[(size_t) i]);
        const float* y = combOut.data() + i * lanes;
        float* w = combWrite.data() + i * lanes;
        for (int g = 0; g < groups; ++g)
        {
            store[g] = roundForStore4(_mm_add_ps(_mm_mul_ps(store[g], damp), _mm_mul_ps(_mm_load_ps(y + 4 * g), undamp)));
            _mm_store_ps(w + 4 * g, roundForDelayStore4(_mm_add_ps(_mm_mul_ps(store[g], feedback[g]), in)));
        }
    }
    // Handed back so that the caller can return them to the combs for the next piece.
    for (int g = 0; g < groups; ++g)
        _mm_store_ps(stores + 4 * g, store[g]);
}

void TarnvelleReverb::runNetworkSteady(float* left, float* right, int n) noexcept
{
    // n is no longer than the shortest comb delay: every comb output of this
    // piece was written by an earlier one. Combs go four at a time (a group),
    // their runs moved between the comb buffers and rows of one sample by
    // four-by-four transposes.
    const int banks = right != nullptr ? 2 : 1;
    const int lanes = banks * numCombs;
    const int groups = lanes / 4;

    // The input sum is saved first, because left and right are overwritten with the output at the
    // end.
    for (int i = 0; i < n; ++i)
    {
        pieceDamp[(size_t) i] = damping.getNextValue();
        pieceUndamp[(size_t) i] = 1.0f - pieceDamp[(size_t) i];
        pieceInput[(size_t) i] = (right != nullptr ? left[i] + right[i] : left[i]) * inputGain;
    }

    // Lane g * 4 + l counts across both banks: g = 2, l = 1 is lane 9, the second comb of the
    // right bank.
    auto combOf = [this](int g, int l) -> Comb& { return combs[(size_t) ((g * 4 + l) / numCombs)][(size_t) ((g * 4 + l) % numCombs)]; };

    // Each comb's outputs into rows of samples, and each bank's sum in comb order.
    for (int b = 0; b < banks; ++b)
        std::fill(bankSum[(size_t) b].begin(), bankSum[(size_t) b].begin() + n, 0.0f);
    for (int g = 0; g < groups; ++g)
    {
        float* sum = bankSum[(size_t) (g * 4 / numCombs)].data();
        int from[4], size[4];
        for (int l = 0; l < 4; ++l)
        {
            const auto& c = combOf(g, l);
            size[l] = (int) c.buffer.size();
            // The oldest sample still needed. The write index stays put until the rows are copied
            // back, so it still marks the start of the piece. Index 100 with delay 1116 in 2462
            // slots gives -1016, which wraps to 1446.
            from[l] = c.writeIndex - (int) c.delay.getTargetValue();
            if (from[l] < 0)
                from[l] += size[l];
        }
        for (int done = 0; done < n;)
        {
            // The four combs advance together, so a run ends as soon as one of them reaches the
            // end of its buffer.
            int run = n - done;
            for (int l = 0; l < 4; ++l)
                run = std::min(run, size[l] - from[l]);
            const float* y[4];
            for (int l = 0; l < 4; ++l)
                y[l] = combOf(g, l).buffer.data() + from[l];
            float* rows = combOut.data() + done * lanes + 4 * g;
            float* s = sum + done;
            int i = 0;
            for (; i + 4 <= run; i += 4)
            {
                __m128 a = _mm_loadu_ps(y[0] + i), b = _mm_loadu_ps(y[1] + i), c = _mm_loadu_ps(y[2] + i), d = _mm_loadu_ps(y[3] + i);
                // Added one comb after another, as runNetworkGliding does. Float addition depends
                // on order, so pairing the terms would make the two paths round differently.
                _mm_storeu_ps(s + i, _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_loadu_ps(s + i), a), b), c), d));
                // Before this, a holds four consecutive samples of one comb; afterwards it holds
                // one sample from each of the four.
                _MM_TRANSPOSE4_PS(a, b, c, d);
                _mm_store_ps(rows + i * lanes, a);
                _mm_store_ps(rows + (i + 1) * lanes, b);
                _mm_store_ps(rows + (i + 2) * lanes, c);
                _mm_store_ps(rows + (i + 3) * lanes, d);
            }
            for (; i < run; ++i)
                for (int l = 0; l < 4; ++l)
                {
                    rows[i * lanes + l] = y[l][i];
                    s[i] += y[l][i];
                }
            done += run;
            for (int l = 0; l < 4; ++l)
                if ((from[l] += run) >= size[l])
                    from[l] = 0;
        }
    }

    // The damping recurrence of every comb at once, a group a step.
    alignas(16) float stores[2 * numCombs];
    for (int k = 0; k < lanes; ++k)
        stores[k] = combOf(k / 4, k % 4).filterStore;
    if (banks == 2)
        runDampingRecurrence<4>(stores, n);
    else
        runDampingRecurrence<2>(stores, n);
    for (int k = 0; k < lanes; ++k)
        combOf(k / 4, k % 4).filterStore = stores[k];

    // The rows back into the combs.
    for (int g = 0; g < groups; ++g)
    {
        float* slots[4];
        int size[4];
        for (int l = 0; l < 4; ++l)
            size[l] = (int) combOf(g, l).buffer.size();
        for (int done = 0; done < n;)
        {
            // Runs are cut anew here, because the write positions reach the buffer ends at other
            // samples than the read positions did.
            int run = n - done;
            for (int l = 0; l < 4; ++l)
                run = std::min(run, size[l] - combOf(g, l).writeIndex);
            for (int l = 0; l < 4; ++l)
                slots[l] = combOf(g, l).buffer.data() + combOf(g, l).writeIndex;
            const float* rows = combWrite.data() + done * lanes + 4 * g;
            int i = 0;
            for (; i + 4 <= run; i += 4)
            {
                __m128 a = _mm_load_ps(rows + i * lanes), b = _mm_load_ps(rows + (i + 1) * lanes);
                __m128 c = _mm_load_ps(rows + (i + 2) * lanes), d = _mm_load_ps(rows + (i + 3) * lanes);
                // Turns four rows of one sample each back into four consecutive samples per comb.
                _MM_TRANSPOSE4_PS(a, b, c, d);
                _mm_storeu_ps(slots[0] + i, a);
                _mm_storeu_ps(slots[1] + i, b);
                _mm_storeu_ps(slots[2] + i, c);
                _mm_storeu_ps(slots[3] + i, d);
            }
            for (; i < run; ++i)
                for (int l = 0; l < 4; ++l)
                    slots[l][i] = rows[i * lanes + l];
            done += run;
            for (int l = 0; l < 4; ++l)
            {
                auto& c = combOf(g, l);
                if ((c.writeIndex += run) >= size[l])
                    c.writeIndex = 0;
            }
        }
    }

    for (int b = 0; b < banks; ++b)
    {
        float* sum = bankSum[(size_t) b].data();
        runAllPasses(allPasses[(size_t) b], sum, n);
        float* out = b == 0 ? left : right;
        for (int i = 0; i < n; ++i)
            out[i] = sum[i] * wetGain;
    }
}

// Takes one sample at a time through every comb, since a moving delay needs its own read point for
// each sample. Damping advances once per sample and is shared by both banks, and in mono the right
// bank is left untouched.
void TarnvelleReverb::runNetworkGliding(float* left, float* right, int n) noexcept
{
    auto& leftCombs = combs[0];
    auto& rightCombs = combs[1];

    for (int i = 0; i < n; ++i)
    {
        const float damp = damping.getNextValue();
        // Read before left[i] and right[i] are replaced by the output below.
        const float in = (right != nullptr ? left[i] + right[i] : left[i]) * inputGain;
        float sumL = 0.0f, sumR = 0.0f;

        for (int j = 0; j < numCombs; ++j)
        {
            sumL += runComb(leftCombs[(size_t) j], in, damp);
            if (right != nullptr)
                sumR += runComb(rightCombs[(size_t) j], in, damp);
        }

        runAllPasses(allPasses[0], &sumL, 1);
        left[i] = sumL * wetGain;

        if (right != nullptr)
        {
            runAllPasses(allPasses[1], &sumR, 1);
            right[i] = sumR * wetGain;
        }
    }
}

void TarnvelleReverb::runPreDelay(float* left, float* right, int n) noexcept
{
    // Written before it is read, so a pre-delay of 0 passes the sample through.
    preDelayLeft.write(left, n);
    if (right != nullptr)
        preDelayRight.write(right, n);

    if (preDelayFade.countdown <= 0)
    {
        // No fade running, and none starts within a block: one delay for the piece, clamped as a fade read clamps it.
        const float delay = std::clamp(preDelayFade.current, 0.0f, (float) (maxPreDelaySamples - 1));
        preDelayLeft.read(delay, left, n);
        if (right != nullptr)
            preDelayRight.read(delay, right, n);
        return;
    }

    // Both sides read at the same step of the fade, which advances only after the pair; advancing
    // between them would pull the channels apart.
    for (int i = 0; i < n; ++i)
    {
        left[i] = preDelayFade.read(preDelayLeft, 0);
        if (right != nullptr)
            right[i] = preDelayFade.read(preDelayRight, 0);
        preDelayFade.advance();
    }
}

// Filters the wet signal with second-order Butterworth designs, recomputed from the parameters in
// each block where a cut is on. The filters' memory carries over between blocks.
void TarnvelleReverb::applyCuts(juce::AudioBuffer<float>& buffer, int numSamples)
{
    constexpr float sqrt2 = 1.41421356f;
    constexpr float pi = 3.14159265f;
    const float sr = (float) sampleRate;
    // Designs stay below the Nyquist frequency at low rates.
    const float limit = 0.49f * sr;
    const float lowHz = lookUpParamValue("tailLowCut");
    const float highHz = lookUpParamValue("tailHighCut");
    const bool lowOn = lowHz > 20.0f;
    const bool highOn = highHz < 20000.0f;

    juce::dsp::AudioBlock<float> block(buffer.getArrayOfWritePointers(), (size_t) buffer.getNumChannels(), (size_t) numSamples);
    juce::dsp::ProcessContextReplacing<float> context(block);

    if (lowOn)
    {
        // A filter that was off still holds samples from when it last ran; clearing them keeps
        // that old sound out of the new output.
        if (! lowCutActive)
            lowCut.reset();
        const float k = std::tan(pi * std::min(lowHz, limit) / sr);
        const float n = 1.0f / (1.0f + sqrt2 * k + k * k);
        // A high-pass: the numerator n - 2n + n sums to zero, so a constant input is removed.
        writeBiquad(*lowCut.state, n, -2.0f * n, n, 2.0f * (k * k - 1.0f) * n, (1.0f - sqrt2 * k + k * k) * n);
        lowCut.process(context);
    }

    if (highOn)
    {
        if (! highCutActive)
            highCut.reset();
        const float k = 1.0f / std::tan(pi * std::min(highHz, limit) / sr);
        const float n = 1.0f / (1.0f + sqrt2 * k + k * k);
        // A low-pass, with k inverted against the high-pass. At a constant input numerator and
        // denominator both sum to 4n, so the gain is 1.
        writeBiquad(*highCut.state, n, 2.0f * n, n, 2.0f * (1.0f - k * k) * n, (1.0f - sqrt2 * k + k * k) * n);
        highCut.process(context);
    }

    lowCutActive = lowOn;
    highCutActive = highOn;
}

void TarnvelleReverb::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int channels = std::min(2, buffer.getNumChannels());
    if (channels < 1 || numSamples < 1)
        return;

    const float mix = lookUpParamValue("mix") / 100.0f;
    // Milliseconds to samples: 20 ms at 48 kHz is 960.
    const float preDelay = lookUpParamValue("predelay") / 1000.0f * (float) sampleRate;
    const float size = lookUpParamValue("size");
    const float decay = lookUpParamValue("decay");

    // The first block jumps to the current settings; later changes glide.
    if (firstBlock)
        setCombTargets(size, decay, true);
    else if (size != cachedSize || decay != cachedDecay)
        setCombTargets(size, decay, false);

    damping.setTargetValue(lookUpParamValue("damping") / 100.0f * 0.4f);
    if (firstBlock)
        damping.setCurrentAndTargetValue(damping.getTargetValue());

    // Pre-delay changes cross-fade over 50 ms; the first block after
    // preparing starts at the requested delay.
    if (! preDelayInitialised)
    {
        preDelayFade.reset(preDelay, sampleRate);
        preDelayInitialised = true;
    }
    else
        preDelayFade.request(preDelay);

    // The dry copy has to be taken before the network overwrites the buffer, and the cleared flag
    // tested before getWritePointer resets it.
    for (int ch = 0; ch < channels; ++ch)
    {
        if (buffer.hasBeenCleared())
            dry.clear(ch, 0, numSamples);
        else
            dry.copyFrom(ch, 0, buffer, ch, 0, numSamples);
    }

    float* left = buffer.getWritePointer(0);
    float* right = channels > 1 ? buffer.getWritePointer(1) : nullptr;
    const int banks = right != nullptr ? 2 : 1;

    for (int start = 0; start < numSamples;)
    {
        const int piece = std::min(pieceLimit, numSamples - start);
        float* l = left + start;
        float* r = right != nullptr ? right + start : nullptr;
        runPreDelay(l, r, piece);

        for (int done = 0; done < piece;)
        {
            // Asked again after each steady run, because a shortest delay below the piece length
            // splits the piece into several runs.
            const int steady = steadyPieceLength(banks, piece - done);
            if (steady > 0)
            {
                runNetworkSteady(l + done, r != nullptr ? r + done : nullptr, steady);
                done += steady;
            }
            else
            {
                // Takes the whole rest of the piece, even if the glides end midway, since runComb
                // also handles settled values.
                runNetworkGliding(l + done, r != nullptr ? r + done : nullptr, piece - done);
                done = piece;
            }
        }
        start += piece;
    }

    // Comes before the blend, so the cuts colour only the reverb and not the dry signal.
    applyCuts(buffer, numSamples);

    for (int ch = 0; ch < channels; ++ch)
    {
        auto* out = buffer.getWritePointer(ch);
        const auto* d = dry.getReadPointer(ch);
        for (int i = 0; i < numSamples; ++i)
            out[i] = d[i] * (1.0f - mix) + out[i] * mix;
    }
}
} // namespace tarnvelle
