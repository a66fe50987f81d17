/*
 * Finds the moments where a recording changes character by comparing its frames with one another.
 * compute_features builds one row per frame from MFCC and chroma; analyze turns the rows into a
 * similarity matrix, slides a checkerboard kernel along its diagonal to get a novelty curve, and
 * passes that curve to pick_boundaries. Both constructors run compute_features first, because
 * analyze reads the n_frames_, feature_dim_ and features_ it sets.
 */
#include "analysis/BoundaryDetector.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <new>

#include <Eigen/Core>

#include "analysis/Chroma.h"
#include "analysis/MelSpectrogram.h"

namespace kivora {

namespace {

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Scales the row to length 1, so that the dot product of two rows is their cosine: (3, 4) becomes
// (0.6, 0.8). A row whose squared sum is 1e-10 or less, such as one of all zeros, stays as it is,
// which avoids a division by zero.
void normalize_feature(float* v, int dim) {
    float sum = 0.0f;
    for (int i = 0; i < dim; ++i)
        sum += v[i] * v[i];
    if (sum > 1e-10f) {
        const float norm = std::sqrt(sum);
        for (int i = 0; i < dim; ++i)
            v[i] /= norm;
    }
}

}  // namespace

// The block comes from mmap, so delete[] would be wrong for it; munmap needs the length, which is
// why the deleter carries bytes.
void detail::MappedRelease::operator()(float* p) const {
    if (p != nullptr)
        ::munmap(p, bytes);
}

BoundaryDetector::BoundaryDetector(const Audio& audio, const BoundaryConfig& config)
    : sample_rate_(audio.sample_rate()), hop_length_(config.hop_length), config_(config), audio_(audio) {
    if (audio.size() == 0)
        throw_invalid_parameter();
    MelSpectrogram mel;
    Chroma chroma;
    if (config.use_mfcc) {
        MelConfig mc;
        mc.n_fft = config.n_fft;
        mc.hop_length = config.hop_length;
        mel = MelSpectrogram::compute(audio, mc);
    }
    if (config.use_chroma) {
        ChromaConfig cc;
        cc.n_fft = config.n_fft;
        cc.hop_length = config.hop_length;
        chroma = Chroma::compute(audio, cc);
    }
    // A null pointer tells compute_features to leave that feature out; with both switched off
    // there are no frames and analyze returns early.
    compute_features(config.use_mfcc ? &mel : nullptr, config.use_chroma ? &chroma : nullptr);
    analyze();
}

BoundaryDetector::BoundaryDetector(const MelSpectrogram& mel, const Chroma& chroma, int sample_rate,
                                   const BoundaryConfig& config)
    : sample_rate_(sample_rate), hop_length_(config.hop_length), config_(config) {
    compute_features(config.use_mfcc ? &mel : nullptr, config.use_chroma ? &chroma : nullptr);
    analyze();
}

void BoundaryDetector::compute_features(const MelSpectrogram* mel, const Chroma* chroma) {
    std::vector<float> mfcc;
    int mfcc_frames = 0;
    const int n_mfcc = mel ? config_.n_mfcc : 0;
    const int n_chroma = chroma ? config_.n_chroma : 0;
    if (mel) {
        mfcc = mel->mfcc(config_.n_mfcc, 0.0f);
        mfcc_frames = mel->n_frames();
    }
    // Asking for more rows than the chroma holds would read past its data in the copy below.
    if (chroma && (n_chroma < 0 || n_chroma > chroma->n_chroma()))
        throw_invalid_parameter();
    const int chroma_frames = chroma ? chroma->n_frames() : 0;
    if (!mel && !chroma)
        return;
    // The two sources can differ in frame count, so the shorter one sets the length and both parts
    // of each row are filled.
    n_frames_ = mel && chroma ? std::min(mfcc_frames, chroma_frames) : (mel ? mfcc_frames : chroma_frames);
    feature_dim_ = n_mfcc + n_chroma;
    features_.assign(static_cast<size_t>(n_frames_) * static_cast<size_t>(feature_dim_), 0.0f);
    for (int t = 0; t < n_frames_; ++t) {
        float* row = features_.data() + static_cast<size_t>(t) * static_cast<size_t>(feature_dim_);
        // The sources store one coefficient over all frames, then the next, while features_ keeps
        // a frame's values side by side. The stride is therefore the source's own frame count,
        // which can be larger than n_frames_.
        for (int c = 0; c < n_mfcc; ++c)
            row[c] = mfcc[static_cast<size_t>(c) * static_cast<size_t>(mfcc_frames) + static_cast<size_t>(t)];
        for (int c = 0; c < n_chroma; ++c)
            row[n_mfcc + c] = chroma->data()[static_cast<size_t>(c) * static_cast<size_t>(chroma_frames) + static_cast<size_t>(t)];
        normalize_feature(row, feature_dim_);
    }
}

void BoundaryDetector::analyze() {
    const int n = n_frames_;
    if (n == 0 || feature_dim_ == 0)
        return;
    // S = F x F^T in one dense product; its size is what limits the input length.
    const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(n) * sizeof(float);
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        throw std::bad_alloc();  // what any allocation of this size reports
    ::madvise(block, bytes, MADV_HUGEPAGE);
    similarity_ = std::unique_ptr<float[], detail::MappedRelease>(static_cast<float*>(block), detail::MappedRelease{bytes});
    const Eigen::Map<const RowMajor> f(features_.data(), n, feature_dim_);
    Eigen::Map<RowMajor> s(similarity_.get(), n, n);
    // A fresh anonymous mapping reads as zeros, so accumulating into it is
    // the product itself, without the pass that clears the destination.
    s.noalias() += f * f.transpose();

    novelty_.assign(static_cast<size_t>(n), 0.0f);
    const int k = config_.kernel_size;
    if (k >= 2) {
        const int h = k / 2;
        const float area = static_cast<float>(k) * static_cast<float>(k);
        // The kernel adds similarity within the past and within the future and subtracts
        // similarity across the two. With k = 64 and h = 32, two uniform but unrelated halves give
        // 2 * 32 * 32 / 4096 = 0.5, and a steady passage gives 0. Frames nearer than h to the
        // start or end keep 0.
        for (int i = h; i < n - h; ++i) {
            float sum = 0.0f;
            for (int r = -h; r < h; ++r) {
                const float* row = similarity_.get() + static_cast<size_t>(i + r) * static_cast<size_t>(n);
                for (int c = -h; c < h; ++c) {
                    const float v = row[i + c];
                    sum += ((r < 0) == (c < 0)) ? v : -v;
                }
            }
            novelty_[static_cast<size_t>(i)] = sum / area;
        }
        float peak = 0.0f;
        for (float v : novelty_)
            peak = std::max(peak, v);
        // Scales the curve to a maximum of 1, so the threshold is relative to the strongest
        // change; negative values become 0. A flat curve is not scaled, which would only magnify
        // rounding noise.
        if (peak > 1e-10f)
            for (float& v : novelty_)
                v = std::max(0.0f, v / peak);
    }
    boundaries_ = pick_boundaries(novelty_, sample_rate_, hop_length_, config_.threshold, config_.min_segment_duration);
}

std::vector<Boundary> BoundaryDetector::pick_boundaries(const std::vector<float>& novelty, int sample_rate,
                                                        int hop_length, float threshold, float min_segment_duration) {
    std::vector<Boundary> out;
    const int n = static_cast<int>(novelty.size());
    if (n < 3 || sample_rate < 1 || hop_length < 1)
        return out;
    const float d = static_cast<float>(hop_length) / static_cast<float>(sample_rate);
    const float gap_frames = min_segment_duration / d;
    // 2.0 s at 22,050 Hz and hop 512 is 86.13 frames, cut to 86. The cap keeps a huge gap within
    // int.
    const int min_gap = std::max(1, gap_frames < 2e9f ? static_cast<int>(gap_frames) : 2000000000);
    for (int j = 1; j <= n - 2; ++j) {
        const float v = novelty[static_cast<size_t>(j)];
        if (!(v > novelty[static_cast<size_t>(j) - 1] && v > novelty[static_cast<size_t>(j) + 1] && v >= threshold))
            continue;
        if (out.empty() || j - out.back().frame >= min_gap) {
            out.push_back({static_cast<float>(j) * d, j, v});
        } else if (v > out.back().strength) {
            // Within the gap the stronger peak wins, and the earlier one on a tie. The replacement
            // lies later, so its distance to the boundary before it can only grow.
            out.back() = {static_cast<float>(j) * d, j, v};
        }
    }
    return out;
}

std::vector<float> BoundaryDetector::boundary_times() const {
    std::vector<float> t;
    t.reserve(boundaries_.size());
    for (const auto& b : boundaries_)
        t.push_back(b.time);
    return t;
}

// Throws as well when analyze returned early and there is no matrix.
float BoundaryDetector::similarity(int a, int b) const {
    if (a < 0 || b < 0 || a >= n_frames_ || b >= n_frames_ || !similarity_)
        throw_invalid_parameter();
    return similarity_[static_cast<size_t>(a) * static_cast<size_t>(n_frames_) + static_cast<size_t>(b)];
}

std::vector<float> detect_boundaries(const Audio& audio, const BoundaryConfig& config) {
    return BoundaryDetector(audio, config).boundary_times();
}

}  // namespace kivora
