#pragma once

#include <juce_core/juce_core.h>

// The fixed method sets of the bridge envelope and of result shaping. Each set
// is a function-static table built on first use; membership is an exact,
// case-sensitive match.
namespace tarnvelle
{
// The 39 methods a plug-in editor window may call.
bool isAllowedPluginWindowBridgeMethod(const juce::String& method);

// The request-resource file gate of the asynchronous dispatcher: only
// "request-" + 32 hexadecimal digits + ".json" directly inside the
// configuration folder's "BridgeRequests" passes. Nothing else is tested here.
bool isAllowedBridgeRequestResourceFile(const juce::File& file);

namespace automationwindow
{
// The 9 methods the automation window may call.
bool isAllowedAutomationWindowBridgeMethod(const juce::String& method);
const juce::String& refusedFromWindowMessage();
} // namespace automationwindow

namespace bridge
{
// The 37 methods whose synchronous dispatch runs on a worker lane.
bool isOffloadableMethod(const juce::String& method);

// The 10 structural methods held back while a native plug-in editor call runs.
bool isDeferredDuringExternalEditorCall(const juce::String& method);

// Methods whose result always travels as a snapshot reference.
bool isAlwaysSnapshotMethod(const juce::String& method);

// A request text that starts exactly like this (method first, no white
// space) may be up to largeRequestBudgetBytes long.
bool hasLargeRequestPrefix(const juce::String& requestText);

inline constexpr juce::int64 requestBudgetBytes = 16384;
inline constexpr juce::int64 largeRequestBudgetBytes = 268435456;
inline constexpr juce::int64 replyBudgetBytes = 16384;
inline constexpr juce::int64 inlineResultLimitBytes = 15360;
inline constexpr juce::int64 pushBudgetBytes = 16384;

// What the synchronous dispatcher answers for a method it does not know:
// "error: unknown <domain> method: <method>" for the prefix-routed domains
// ("clips." shares the regions text), else "error: unknown method: <method>".
juce::String unknownMethodText(const juce::String& method);
} // namespace bridge
} // namespace tarnvelle
