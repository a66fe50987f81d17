#pragma once

#include <juce_core/juce_core.h>

// The gates the envelope applies to requests of the MIDI editor window and
// of its MIDI tool windows: each window may call only its own method set,
// and calls that act on a track must name one of the editor's own tracks.
namespace tarnvelle::midieditorwindow
{
// "#midi-tool-window:" - a tool window's source key is this followed by the tool.
const juce::String& toolBridgeSourcePrefix();

// The MIDI editor window's source key.
const juce::String& editorBridgeSource();

// True for the MIDI editor window's own source key.
bool isBridgeSource(const juce::String& source);

// The tool named by a source key when it is one of the three MIDI tools
// ("eventOperations", "eventList", "notationTrackSettings"); else empty.
juce::String toolKindOfSource(const juce::String& source);

// The refusal texts the gates and the MIDI editor router share.
const juce::String& refusedFromWindowMessage();     // from the MIDI editor window
const juce::String& refusedFromToolWindowMessage(); // from a MIDI tool window
const juce::String& windowOnlyMessage();            // a window method called by the main page
const juce::String& scopeErrorMessage();            // a call naming a track the editor does not show

// Void when the call is allowed, else the refusal error object.
juce::var midiEditorWindowGateRefusal(const juce::String& method, const juce::var& params,
                                      const juce::Array<juce::var>& trackIds);
juce::var midiToolWindowGateRefusal(const juce::String& method, const juce::var& params,
                                    const juce::Array<juce::var>& trackIds);
} // namespace tarnvelle::midieditorwindow
