/*
 * Runs beat, key and chord analysis on samples that arrive in blocks. Each push converts its block
 * to the working rate, queues it, and then drains: mel blocks whose samples are complete go into
 * the onset envelope, and the key stream also separates harmonic blocks. Samples that no reader
 * needs again are then dropped from the queue. finish() flushes the resampler, drains once more
 * and runs the closing analyses, so it must come once, after exactly the announced number of
 * samples.
 */
#include "analysis/StreamedAnalysis.h"

#include <algorithm>

#include "analysis/OnsetPlacement.h"
#include "analysis/OnsetStrength.h"
#include "analysis/Resample.h"

namespace kivora {

namespace detail {

// The signal at the analysis rate as its samples arrive: resampled as
// resample() of the whole signal would be above that rate, as it is below.
// What arrived and no reader needs any more is dropped.
class WorkingSignal {
public:
    WorkingSignal(int sample_rate, size_t count) : count_(count) {
        if (sample_rate < 1)
            throw_invalid_parameter();
        // Only higher rates are converted; lower ones pass through unchanged. The working length
        // is known from the start because count is, which lets the readers lay out their frames
        // before any sample arrives.
        if (sample_rate > MusicAnalyzer::kMaxAnalysisRate) {
            resampler_ = std::make_unique<Resampler>(sample_rate, MusicAnalyzer::kMaxAnalysisRate, count);
            rate_ = MusicAnalyzer::kMaxAnalysisRate;
            length_ = static_cast<long long>(resampler_->output_length());
        } else {
            rate_ = sample_rate;
            length_ = static_cast<long long>(count);
        }
    }

    int rate() const { return rate_; }
    long long length() const { return length_; }
    SampleQueue& queue() { return queue_; }

    // Answers the working samples the input gave, also kept in the queue.
    const std::vector<float>& push(const float* samples, size_t count) {
        // Comparing with the remaining room avoids an overflow in received_ + count, as received_
        // never exceeds count_. A null pointer is accepted only for an empty block.
        if (count > count_ - received_ || (samples == nullptr && count > 0))
            throw_invalid_parameter();
        // Comes before any state changes, so a block that fails the check is neither counted nor
        // queued.
        require_finite_samples(samples, count);
        received_ += count;
        // The buffer is reused, so the returned reference holds a block's samples only until the
        // next push or finish.
        converted_.clear();
        if (resampler_)
            resampler_->push(samples, count, converted_);
        else
            converted_.assign(samples, samples + count);
        queue_.append(converted_.data(), converted_.size());
        return converted_;
    }

    const std::vector<float>& finish() {
        // The readers planned their frames for the full length, so a short input is refused.
        if (received_ != count_)
            throw_invalid_parameter();
        // Without this the last push's samples would be queued and returned a second time. When
        // there is no resampler the answer is empty.
        converted_.clear();
        if (resampler_)
            resampler_->finish(converted_);
        queue_.append(converted_.data(), converted_.size());
        return converted_;
    }

private:
    size_t count_;
    size_t received_ = 0;
    int rate_ = 0;
    long long length_ = 0;
    std::unique_ptr<Resampler> resampler_;
    SampleQueue queue_;
    std::vector<float> converted_;
};

namespace {

// Runs the mel blocks whose samples are in, into the onset envelope.
void run_mel(WorkingSignal& signal, MelBlocks& mel, OnsetAccumulator& onset) {
    auto& queue = signal.queue();
    // A loop, because one large push can complete several blocks, while a small one may complete
    // none. A block runs only once the queue reaches its last sample.
    while (!mel.done() && queue.end() >= mel.next_end()) {
        int count = 0;
        const MelBlock& block = mel.next_block(queue.data(), queue.first(), count);
        onset.add(block, count);
    }
}

// The first sample the readers that are not done still need.
long long still_needed(const WorkingSignal& signal, const MelBlocks& mel, const HarmonicSeparator* harmonic) {
    // Starts at the signal's end, so everything may go once the readers are done. Otherwise the
    // reader furthest behind decides: with mel at 40,000 and the separator at 30,000, samples from
    // 30,000 on stay.
    long long keep = signal.length();
    if (!mel.done())
        keep = std::min(keep, mel.next_begin());
    if (harmonic != nullptr && !harmonic->done())
        keep = std::min(keep, harmonic->next_begin());
    return keep;
}

}  // namespace

}  // namespace detail

//==============================================================================
BeatStream::BeatStream(int sample_rate, size_t count, const BeatConfig& config) : config_(config) {
    // Built first, since its length and rate size the readers below.
    signal_ = std::make_unique<detail::WorkingSignal>(sample_rate, count);
    // BeatAnalyzer's own checks and mel settings.
    if (signal_->length() == 0)
        throw_invalid_parameter();
    MelConfig mel;
    mel.n_fft = config.n_fft;
    // The envelope's hop must equal the one finish() hands to BeatAnalyzer, or beat times would be
    // scaled wrongly.
    mel.hop_length = config.hop_length;
    mel_ = std::make_unique<detail::MelBlocks>(signal_->length(), signal_->rate(), mel);
    onset_ = std::make_unique<detail::OnsetAccumulator>(mel_->n_mels(), mel_->n_frames(), OnsetConfig{});
    placer_ = std::make_unique<detail::OnsetPlacer>(config.hop_length);
}

BeatStream::~BeatStream() = default;

void BeatStream::drain() {
    detail::run_mel(*signal_, *mel_, *onset_);
    // Dropping follows the mel run, which moves the point still needed forward. The placer is not
    // asked, as it gets its samples directly from push().
    signal_->queue().drop_before(detail::still_needed(*signal_, *mel_, nullptr));
}

void BeatStream::push(const float* samples, size_t count) {
    const auto& converted = signal_->push(samples, count);
    // Reads the converted block, not the queue, so what drain() drops does not affect it.
    placer_->push(converted.data(), converted.size());
    drain();
}

std::vector<float> BeatStream::finish() {
    // The resampler may still hold a tail. Both the placer and the mel blocks need it before the
    // envelope can be closed.
    const auto& converted = signal_->finish();
    placer_->push(converted.data(), converted.size());
    drain();
    BeatAnalyzer beats(onset_->finish(), signal_->rate(), config_.hop_length, config_);
    // Works on beats already tracked from the envelope, and needs the placer to have seen the
    // whole signal; beat_times() is read only afterwards.
    beats.place_on_onsets(*placer_);
    return beats.beat_times();
}

//==============================================================================
KeyStream::KeyStream(int sample_rate, size_t count, const MusicAnalyzerConfig& config) : config_(config) {
    // MusicAnalyzer's own checks.
    if (count == 0)
        throw_invalid_parameter();
    signal_ = std::make_unique<detail::WorkingSignal>(sample_rate, count);
    // Checked again after conversion, apart from the test on count, because the working length is
    // what the readers use.
    if (signal_->length() == 0)
        throw_invalid_parameter();
    mel_ = std::make_unique<detail::MelBlocks>(signal_->length(), signal_->rate(), detail::mel_config(config));
    onset_ = std::make_unique<detail::OnsetAccumulator>(mel_->n_mels(), mel_->n_frames(), OnsetConfig{1, true, true});
    // Without separation harmonic_ stays null, and push() and finish() collect the working signal
    // itself instead.
    if (config.use_hpss)
        harmonic_ = std::make_unique<detail::HarmonicSeparator>(signal_->length(), detail::harmonic_hpss_config(),
                                                               detail::analysis_stft_config(config));
    // Reserves the final size at once, so the vector need not grow by reallocating, which would
    // briefly hold two copies of a long signal.
    harmonic_samples_.reserve(static_cast<size_t>(harmonic_ ? harmonic_->output_length() : signal_->length()));
}

KeyStream::~KeyStream() = default;

void KeyStream::drain() {
    detail::run_mel(*signal_, *mel_, *onset_);
    auto& queue = signal_->queue();
    // The separator reads the same queue as the mel blocks but at its own pace, so the drop has to
    // wait until both have run.
    if (harmonic_)
        while (!harmonic_->done() && queue.end() >= harmonic_->next_end())
            harmonic_->next_block(queue.data(), queue.first(), harmonic_samples_);
    queue.drop_before(detail::still_needed(*signal_, *mel_, harmonic_.get()));
}

void KeyStream::push(const float* samples, size_t count) {
    const auto& converted = signal_->push(samples, count);
    // With a separator, drain() fills harmonic_samples_ instead; doing both would mix the two
    // signals.
    if (!harmonic_)
        harmonic_samples_.insert(harmonic_samples_.end(), converted.begin(), converted.end());
    drain();
}

KeyAndChords KeyStream::finish() {
    const auto& converted = signal_->finish();
    if (!harmonic_)
        harmonic_samples_.insert(harmonic_samples_.end(), converted.begin(), converted.end());
    drain();
    // Adds what the separator still holds back after its last block, so it must follow the drain
    // and precede the chroma.
    if (harmonic_)
        harmonic_->finish(harmonic_samples_);
    const int rate = signal_->rate();
    // Beats come before chords because ChordAnalyzer takes the beat times as input.
    const std::vector<float> beats =
        BeatAnalyzer(onset_->finish(), rate, config_.hop_length, detail::beat_config(config_)).beat_times();
    // The samples are moved out to avoid a second copy, which leaves the stream unfit for another
    // finish(). Key and chords share this one chroma.
    const Chroma chroma = detail::harmonic_chroma_of(std::move(harmonic_samples_), rate, config_);
    const KeyAnalyzer key(chroma, detail::key_config(config_));
    KeyAndChords result;
    result.chords = ChordAnalyzer(chroma, beats, detail::chord_config(config_)).chords();
    result.key = key.key();
    result.chroma_mean = key.chroma_mean();
    return result;
}

}  // namespace kivora
