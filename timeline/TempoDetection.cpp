#include "timeline/TempoDetection.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnvelle::tempo
{
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr int taps = 32;
constexpr int phases = 513;
constexpr int frameSize = 2048;
constexpr int hop = 256;
constexpr int bands = 40;

double besselI0(double z)
{
    double sum = 0.0;
    double factorial = 1.0;
    for (int k = 0; k < 32; ++k)
    {
        if (k > 0)
            factorial *= k;
        const auto term = std::pow(std::pow(z / 2.0, k) / factorial, 2.0);
        sum += term;
        if (k >= 1 && term < 1.0e-12 * sum)
            break;
    }
    return sum;
}
} // namespace

AnalysisResampler::AnalysisResampler(double inputRate) : inRate(inputRate), passthrough(inputRate == analysisRate)
{
    if (passthrough)
        return;
    step = inRate / analysisRate;
    const auto c = 0.91 * std::min(1.0, analysisRate / inRate);
    const auto i0Beta = besselI0(8.6);
    table.resize((size_t) phases * taps);
    for (int i = 0; i < phases; ++i)
        for (int t = -15; t <= 16; ++t)
        {
            const auto x = (double) t - (double) i / 512.0;
            const auto window = std::abs(x) < 16.0 ? besselI0(8.6 * std::sqrt(1.0 - (x / 16.0) * (x / 16.0))) / i0Beta : 0.0;
            const auto tap = x == 0.0 ? c * window : std::sin(pi * c * x) / (pi * x) * window;
            table[(size_t) i * taps + (size_t) (t + 15)] = (float) tap;
        }
}

void AnalysisResampler::append(const float* samples, int n)
{
    input.insert(input.end(), samples, samples + n);
    total += n;
}

void AnalysisResampler::emitWhile(std::vector<float>& out, int64_t limit, bool final)
{
    while (count < limit)
    {
        const auto pos = (double) count * step;
        const auto f = (int64_t) std::floor(pos);
        const auto phase = (int) std::llround(512.0 * (pos - (double) f));
        if (! final && f + 16 >= total)
            break;
        const auto* row = table.data() + (size_t) phase * taps;
        double y = 0.0;
        for (int k = 0; k < taps; ++k)
        {
            const auto index = f - 15 + k;
            if (index < 0 || index >= total || index < inputBase)
                continue;
            y += (double) input[(size_t) (index - inputBase)] * (double) row[k];
        }
        out.push_back((float) y);
        ++count;
    }
    const auto firstNeeded = (int64_t) std::floor((double) count * step) - 15;
    const auto droppable = firstNeeded - inputBase;
    if (droppable > 65536)
    {
        input.erase(input.begin(), input.begin() + (std::ptrdiff_t) droppable);
        inputBase += droppable;
    }
}

OnsetStrength::OnsetStrength()
    : frame(frameSize, 0.0f), window(frameSize), re(frameSize), im(frameSize), cosTable(frameSize / 2),
      sinTable(frameSize / 2), bitReverse(frameSize), bandEdges(bands + 1), previous(bands, 0.0)
{
    for (int i = 0; i < frameSize; ++i)
        window[(size_t) i] = 0.5 - 0.5 * std::cos(2.0 * pi * i / frameSize);
    for (int k = 0; k < frameSize / 2; ++k)
    {
        cosTable[(size_t) k] = std::cos(2.0 * pi * k / frameSize);
        sinTable[(size_t) k] = -std::sin(2.0 * pi * k / frameSize);
    }
    for (int n = 0; n < frameSize; ++n)
    {
        int r = 0;
        for (int b = 0; b < 11; ++b)
            if (n & (1 << b))
                r |= 1 << (10 - b);
        bitReverse[(size_t) n] = r;
    }
    for (int b = 0; b <= bands; ++b)
    {
        auto e = (int) std::lround(30.0 * std::pow(11000.0 / 30.0, b / 40.0) * frameSize / analysisRate);
        if (e <= 1)
            e = 1;
        if (e > 1023)
            e = 1024;
        bandEdges[(size_t) b] = e;
    }
}

void OnsetStrength::push(const float* samples, int n)
{
    int i = 0;
    while (i < n && filled < frameSize)
    {
        frame[(size_t) filled++] = samples[i++];
        if (filled == frameSize)
            processFrame();
    }
    while (i < n)
    {
        const int take = std::min(hop - sinceHop, n - i);
        // The frame keeps the newest 2,048 samples: shift in the new ones.
        std::copy(frame.begin() + take, frame.end(), frame.begin());
        std::copy(samples + i, samples + i + take, frame.end() - take);
        sinceHop += take;
        i += take;
        if (sinceHop == hop)
        {
            sinceHop = 0;
            processFrame();
        }
    }
}

void OnsetStrength::processFrame()
{
    for (int n = 0; n < frameSize; ++n)
    {
        re[(size_t) bitReverse[(size_t) n]] = (double) frame[(size_t) n] * window[(size_t) n];
        im[(size_t) bitReverse[(size_t) n]] = 0.0;
    }
    for (int length = 2; length <= frameSize; length *= 2)
    {
        const int half = length / 2, stride = frameSize / length;
        for (int start = 0; start < frameSize; start += length)
            for (int k = 0; k < half; ++k)
            {
                const auto wr = cosTable[(size_t) (k * stride)], wi = sinTable[(size_t) (k * stride)];
                const auto a = (size_t) (start + k), b = (size_t) (start + k + half);
                const auto tr = re[b] * wr - im[b] * wi, ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
    }

    double levels[bands];
    for (int b = 0; b < bands; ++b)
    {
        const int from = bandEdges[(size_t) b], to = std::max(bandEdges[(size_t) b], bandEdges[(size_t) b + 1] - 1);
        double energy = 0.0;
        for (int k = from; k <= to; ++k)
            energy += re[(size_t) k] * re[(size_t) k] + im[(size_t) k] * im[(size_t) k];
        levels[b] = std::max(std::log10(1.0e-10 + energy), -8.0);
    }
    double sums[4] = {};
    if (started)
        for (int b = 0; b < bands; ++b)
        {
            const auto flux = std::max(0.0, levels[b] - previous[(size_t) b]);
            sums[0] += flux;
            sums[b < 12 ? 1 : b < 30 ? 2 : 3] += flux;
        }
    started = true;
    std::copy(levels, levels + bands, previous.begin());
    totalFlux.push_back(sums[0]);
    lowFlux.push_back(sums[1]);
    midFlux.push_back(sums[2]);
    highFlux.push_back(sums[3]);
}

std::vector<double> minusLocalMean(const std::vector<double>& v)
{
    const auto n = v.size();
    std::vector<double> sum(n + 1, 0.0), out(n);
    for (size_t k = 0; k < n; ++k)
        sum[k + 1] = sum[k] + v[k];
    for (size_t k = 0; k < n; ++k)
    {
        const auto lo = k >= 21 ? k - 21 : 0;
        const auto hi = std::min(n, k + 22);
        out[k] = std::max(0.0, v[k] - (sum[hi] - sum[lo]) / (double) (hi - lo));
    }
    return out;
}

std::vector<double> smooth121(const std::vector<double>& v)
{
    std::vector<double> out(v.size());
    for (size_t k = 0; k < v.size(); ++k)
        out[k] = 0.25 * (k > 0 ? v[k - 1] : 0.0) + 0.5 * v[k] + 0.25 * (k + 1 < v.size() ? v[k + 1] : 0.0);
    return out;
}

std::vector<double> smoothedUnitMean(const std::vector<double>& v)
{
    auto s = smooth121(v);
    if (s.empty())
        return s;
    double mean = 0.0;
    for (auto x : s)
        mean += x;
    mean /= (double) s.size();
    if (mean > 0.0)
        for (auto& x : s)
            x /= mean;
    return s;
}

Fold::Fold(const std::vector<double>& v, double foldPeriod, int bins)
    : period(foldPeriod), binWidth(foldPeriod / bins), values((size_t) bins, 0.0)
{
    const auto limit = (double) v.size() - 1.0;
    for (int i = 0; i < bins; ++i)
    {
        double sum = 0.0;
        int n = 0;
        for (double t = i * binWidth; t < limit; t += period)
        {
            const auto base = (size_t) std::floor(t);
            const auto frac = t - std::floor(t);
            sum += (1.0 - frac) * v[base] + frac * v[base + 1];
            ++n;
        }
        values[(size_t) i] = n > 0 ? sum / n : 0.0;
    }
}

double Fold::maxIn(double center, double before, double after) const
{
    const auto from = (int64_t) std::floor((center - before * period) / binWidth);
    const auto to = (int64_t) std::ceil((center + after * period) / binWidth);
    const auto n = (int64_t) values.size();
    double best = 0.0;
    for (auto i = from; i <= to && n > 0; ++i)
        best = std::max(best, values[(size_t) (((i % n) + n) % n)]);
    return best;
}

OctaveEvidence evidenceFor(const OctaveInput& input, double a)
{
    OctaveEvidence e;
    auto barBins = (int) std::ceil(8.0 * a);
    if (barBins <= 4)
        barBins = 4;
    const auto bar = 4.0 * a;
    // Windows of +-0.04 a, in units of the bar's period.
    const auto w = 0.04 * a / bar;

    const Fold total(input.slots[0], bar, barBins);
    double phase = 0.0, bestScore = -1.0;
    for (int j = 0; j * total.binWidth < a; ++j)
    {
        const auto phi = j * total.binWidth;
        double score = 0.0;
        for (int L = 0; L < 4; ++L)
            score += total.maxIn(L * a + phi, w, w);
        if (score > bestScore)
            bestScore = score, phase = phi;
    }

    double s[4];
    const Fold low(input.slots[1], bar, barBins);
    for (int L = 0; L < 4; ++L)
        s[L] = low.maxIn(L * a + phase, w, w);
    const auto mean = (s[0] + s[1] + s[2] + s[3]) / 4.0;
    e.evenness = mean > 1.0e-9 ? std::min({ s[0], s[1], s[2], s[3] }) / mean : 0.0;

    const Fold lowMid(input.slots[2], bar, barBins);
    for (int L = 0; L < 4; ++L)
        s[L] = lowMid.maxIn(L * a + phase, w, w);
    const auto on = s[0] + s[2], off = s[1] + s[3];
    e.balance = std::max(on, off) > 1.0e-9 ? std::min(on, off) / std::max(on, off) : 0.0;

    const auto beatBins = std::max(4, (int) std::ceil(2.0 * a));
    const Fold high(input.slots[3], a, beatBins);
    double f = 0.0, bestV = -1.0;
    for (int j = 0; j * high.binWidth < a / 2.0; ++j)
    {
        const auto candidate = j * high.binWidth;
        const auto v = high.maxIn(candidate, 0.04, 0.04) + high.maxIn(candidate + a / 2.0, 0.04, 0.04);
        if (v > bestV)
            bestV = v, f = candidate;
    }
    const auto q = high.maxIn(f + a / 4.0, 0.04, 0.09) + high.maxIn(f + 3.0 * a / 4.0, 0.04, 0.09);
    const auto o = high.maxIn(f + a / 2.0, 0.04, 0.04), r = high.maxIn(f, 0.04, 0.04);
    const auto d = high.maxIn(o > r ? f + a : f + a / 2.0, 0.04, 0.17) + std::max(o, r);
    e.subdivision = d > 0.0 ? q / d : 0.0;
    e.octave = std::log2(framesPerMinute / a / 120.0);
    return e;
}

double estimateBeatPeriod(const std::vector<double>& totalRaw, const std::vector<double>& lowRaw,
                          const std::vector<double>& midRaw, const std::vector<double>& highRaw)
{
    const auto total = minusLocalMean(totalRaw), low = minusLocalMean(lowRaw), mid = minusLocalMean(midRaw),
               high = minusLocalMean(highRaw);
    const auto x = smooth121(total);
    const auto n = (int) x.size();
    if (n < 176)
        return 0.0;
    const int maxLag = std::min(n - 2, 693);
    std::vector<double> ac((size_t) maxLag + 1);
    for (int l = 0; l <= maxLag; ++l)
    {
        double sum = 0.0;
        for (int i = 0; i + l < n; ++i)
            sum += x[(size_t) i] * x[(size_t) (i + l)];
        ac[(size_t) l] = sum / (double) (n - l);
    }
    if (ac[0] <= 1.0e-12)
        return 0.0;

    const auto at = [&](int lag) { return lag <= maxLag ? ac[(size_t) lag] : 0.0; };
    int best = 0;
    double bestScore = 0.0;
    for (int L = 25; L <= 87 && L + 1 <= maxLag; ++L)
    {
        if (! (ac[(size_t) L] >= ac[(size_t) L - 1] && ac[(size_t) L] >= ac[(size_t) L + 1]))
            continue;
        const auto harmonic = at(L) + at(2 * L) + at(3 * L) + at(4 * L);
        const auto octaves = std::log2((framesPerMinute / L) / 120.0) / 1.5;
        const auto score = 0.25 * harmonic * std::exp(-0.5 * octaves * octaves);
        if (score > bestScore)
            bestScore = score, best = L;
    }
    if (best == 0)
        return 0.0;
    const auto peak = ac[(size_t) best];
    if (! (peak >= 0.15 * ac[0] && peak > 0.0 && std::sqrt(peak) >= 2.0))
        return 0.0;

    const auto parabolic = [&](int p) {
        const auto d = ac[(size_t) p - 1] - 2.0 * ac[(size_t) p] + ac[(size_t) p + 1];
        return std::abs(d) <= 1.0e-30 ? 0.0 : 0.5 * (ac[(size_t) p - 1] - ac[(size_t) p + 1]) / d;
    };
    double period = best + parabolic(best);

    if (maxLag >= 2.0 * period + 3.0 && 2.0 * period <= 689.0625)
    {
        double s = period, w = 1.0;
        for (int k = 2; k <= 8; ++k)
        {
            const auto target = k * (s / w);
            const auto from = std::max(1, (int) std::floor(target - 2.0));
            const auto to = std::min(maxLag - 1, (int) std::ceil(target + 2.0));
            int found = -1;
            double height = -1.0;
            for (int p = from; p <= to; ++p)
                if (p > 0 && p < maxLag && ac[(size_t) p] >= ac[(size_t) p - 1] && ac[(size_t) p] >= ac[(size_t) p + 1]
                    && ac[(size_t) p] > height)
                    height = ac[(size_t) p], found = p;
            if (found > 0)
            {
                s += k * (found + parabolic(found));
                w += (double) k * k;
            }
            const auto estimate = s / w;
            if (maxLag < (k + 1) * estimate + 3.0 || (k + 1) * estimate > 689.0625)
                break;
        }
        period = s / w;
        if (period <= 0.0)
            return 0.0;
    }

    OctaveInput input;
    input.slots[0] = smoothedUnitMean(total);
    input.slots[1] = smoothedUnitMean(low);
    const auto scaledMid = smoothedUnitMean(mid);
    input.slots[2] = input.slots[1];
    for (size_t i = 0; i < input.slots[2].size() && i < scaledMid.size(); ++i)
        input.slots[2][i] += scaledMid[i];
    input.slots[3] = smoothedUnitMean(high);

    const auto score = [](const OctaveEvidence& e) {
        return 2.76 * e.evenness + 3.47 * e.balance + 4.0 * e.subdivision - 4.7 * e.octave - 1.34;
    };
    for (int pass = 0; pass < 3; ++pass)
    {
        const auto bpm = framesPerMinute / period;
        if (2.0 * bpm <= 206.0)
        {
            if (score(evidenceFor(input, period / 2.0)) > 0.0)
                period /= 2.0;
            else
                break;
        }
        else
        {
            if (bpm / 2.0 < 58.2)
                break;
            if (score(evidenceFor(input, period)) < 0.0)
                period *= 2.0;
            else
                break;
        }
    }
    return period;
}
} // namespace tarnvelle::tempo
