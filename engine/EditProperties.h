#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// The page's time base: positions in ticks, this many to a quarter-note beat.
inline constexpr double ticksPerBeat = 960.0;
} // namespace tarnvelle

// The program's own properties on the edit's objects. They live and die with
// the object that carries them; readers fall back to the defaults noted here.
namespace tarnvelle::props
{
#define TARNVELLE_EDIT_PROPERTY(name) inline const juce::Identifier name { #name };

// Track state
TARNVELLE_EDIT_PROPERTY(tvAppTrackId)          // text, absent until assigned
TARNVELLE_EDIT_PROPERTY(tvTrackType)           // "audio", "midi", "aux", "bus"; default ""
TARNVELLE_EDIT_PROPERTY(tvTimeBase)            // "linear" or "musical"
TARNVELLE_EDIT_PROPERTY(tvChannelCount)        // int, default 1
TARNVELLE_EDIT_PROPERTY(tvChannelPans)         // "left,right", default "-1,1"
TARNVELLE_EDIT_PROPERTY(tvAutomationMode)      // default "read"
TARNVELLE_EDIT_PROPERTY(tvAutomationTrim)      // bool, default false
TARNVELLE_EDIT_PROPERTY(tvSoloSafe)            // bool, default false
TARNVELLE_EDIT_PROPERTY(tvPanLink)             // bool, default false
TARNVELLE_EDIT_PROPERTY(tvPanInverse)          // bool, default false
TARNVELLE_EDIT_PROPERTY(tvUserMuted)           // bool, absent: the engine's mute flag
TARNVELLE_EDIT_PROPERTY(tarnvelleRealTimeProperties) // JSON object text (tracks and clips)
TARNVELLE_EDIT_PROPERTY(tvAuxBusNumber)        // int, default -1

// Routing render flags read by the graph builder
TARNVELLE_EDIT_PROPERTY(gatedInputTrack)
TARNVELLE_EDIT_PROPERTY(gatedInputAudibleWhenRendering)
TARNVELLE_EDIT_PROPERTY(clipsMutedWhenRendering)

// Aux-send plug-in state
TARNVELLE_EDIT_PROPERTY(tvAppSendId)
TARNVELLE_EDIT_PROPERTY(tvSendDestinationTrackId)
TARNVELLE_EDIT_PROPERTY(tvSendSlotIndex)
TARNVELLE_EDIT_PROPERTY(tvSendPreFader)
TARNVELLE_EDIT_PROPERTY(tvSendFollowMainPan)
TARNVELLE_EDIT_PROPERTY(tvSendPan)
TARNVELLE_EDIT_PROPERTY(tvSendChannelPans)
TARNVELLE_EDIT_PROPERTY(tvSendUserMuted)

// Insert plug-in state
TARNVELLE_EDIT_PROPERTY(tvAppInsertId)
TARNVELLE_EDIT_PROPERTY(tvSlotIndex)
TARNVELLE_EDIT_PROPERTY(tvAutomationEnabledParams)
TARNVELLE_EDIT_PROPERTY(tvUnavailableSavedInsert)
TARNVELLE_EDIT_PROPERTY(tvUnavailableReason)
TARNVELLE_EDIT_PROPERTY(tvUnavailableDetail)
TARNVELLE_EDIT_PROPERTY(tvRmsMeter)

// Clip state
TARNVELLE_EDIT_PROPERTY(tvAppRegionId)
TARNVELLE_EDIT_PROPERTY(tvAppClipId)
TARNVELLE_EDIT_PROPERTY(tarnvelleAudioMissing)
TARNVELLE_EDIT_PROPERTY(tarnvelleMissingClipDurationMs)
TARNVELLE_EDIT_PROPERTY(tarnvelleAudioMissingReason)
TARNVELLE_EDIT_PROPERTY(tarnvelleLinkGroupId)
TARNVELLE_EDIT_PROPERTY(tarnvelleCrossfadeInMs)
TARNVELLE_EDIT_PROPERTY(tarnvelleCrossfadeOutMs)
TARNVELLE_EDIT_PROPERTY(tarnvelleCrossfadePendingMs)
TARNVELLE_EDIT_PROPERTY(tarnvelleLoopEnabled)
TARNVELLE_EDIT_PROPERTY(tarnvelleLoopLengthTicks)
TARNVELLE_EDIT_PROPERTY(tarnvelleLoopLengthMillis)
TARNVELLE_EDIT_PROPERTY(tarnvelleRegionName)

// Note and controller state
TARNVELLE_EDIT_PROPERTY(tarnvelleNoteId)
TARNVELLE_EDIT_PROPERTY(tarnvellePerformance)
TARNVELLE_EDIT_PROPERTY(tarnvelleChannel)
TARNVELLE_EDIT_PROPERTY(tarnvelleControllerId)

#undef TARNVELLE_EDIT_PROPERTY
} // namespace tarnvelle::props
