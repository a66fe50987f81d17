// VST2 interface for JUCE's VST2 host and plug-in wrapper, taken from Debian's
// FST headers. This folder sits ahead of /usr/include so that JUCE's
// <pluginterfaces/vst2.x/aeffect.h> and <.../aeffectx.h> land here.
//
// Two FST structures are smaller than the ones JUCE and real plug-ins fill,
// and each one is given back its full size for the one include:
//   - the speaker arrangement: FST's speaker array is a flexible array, while
//     JUCE sizes the structure as if it already held 8 speakers, so every VST2
//     instance creation wrote past JUCE's allocation. It gets 8 fixed entries
//     (and an empty flexible tail, as before);
//   - the pin properties: FST stops after the 8-byte short label, where
//     plug-ins write a terminating ninth byte (JUCE's wrapper does) or clear
//     48 more reserved bytes, past the host's variable on the stack. It gets
//     its 48 reserved bytes back (128 bytes in all).
#ifndef TARNVELLE_VST2_SHIM_AEFFECT_H
#define TARNVELLE_VST2_SHIM_AEFFECT_H

#ifndef FST2VST
 #define FST2VST 1 // the classic VST2 type and constant names
#endif

#define speakers speakers[8]; t_fstSpeakerProperties tarnvelleUnusedSpeakers
#define shortLabel shortLabel[8]; char tarnvelleReservedPinBytes[40]; char tarnvelleReservedPinTail
#include <pluginterfaces/fst/fst.h>
#undef speakers
#undef shortLabel

#endif
