#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace tarnvelle
{
// Measures a finished mono or stereo audio file as a mastering engineer
// checks a delivery: BS.1770 gated integrated loudness and oversampled true
// peak (libebur128), sample peak, RMS and clipped samples. The file must match
// `expectedSha256` when one is given and must not change while it is read.
// Answers the result object or {"error": message}. Any thread; the cancel
// flag (never null) is read before each block of 4096 frames. The digest and
// the meters run on threads of its own, all joined before it returns.
juce::var analyseMasteringFile(const juce::File& file, const std::atomic<bool>* cancelFlag, const juce::String& expectedSha256);
} // namespace tarnvelle
