#pragma once

#include "audioengine/render/RendererParameters.h"

namespace audioengine
{
class AudioTrack;
class Edit;
} // namespace audioengine

// What an offline bounce renders: how long its tail may run, how long the
// tail may stay silent before the render stops, which tracks a stem or region
// contains and which of them are rendered only for what they feed others.
// Message thread; no state.
namespace tarnvelle::renderscope
{
// 0 for a request of 0 or less; otherwise the request raised to the longest
// finite tail of an enabled plug-in.
double resolveTailSeconds(audioengine::Edit& edit, double requestedSeconds);

// Sets the tail-silence hold to the longest gap between the repeats of the
// edit's enabled delays, so the render goes on through the silence between
// echoes. Nothing changes without a tail allowance.
void holdThroughRepeatGaps(audioengine::Edit& edit, audioengine::Renderer::Parameters& parameters);

// The track, and with routing every bus its audio reaches through outputs
// and sends, as bits over the edit's full track list.
juce::BigInteger stemTrackMask(audioengine::Edit& edit, audioengine::AudioTrack& track, bool followRouting);

// Every audio track whose audio reaches the track, through outputs or
// enabled send and return pairs, in the order found; the track itself excluded.
juce::Array<audioengine::AudioTrack*> auxReturnSources(audioengine::Edit& edit, audioengine::AudioTrack& track);

// Adds the side-chain key sources of the rendered tracks (and theirs) as
// silent tracks: processed for their keys, never heard.
void addSilentKeySources(audioengine::Edit& edit, audioengine::Renderer::Parameters& parameters);
} // namespace tarnvelle::renderscope
