#pragma once

// Places of the page that notices and refusals send the user to, written as
// the page labels them: "Audio > Input" is the title bar's Audio button, then
// the Input row of the settings it opens. A page test walks every such path
// of every text to check that the place exists.
namespace tarnvelle::places
{
inline constexpr const char* audioInput = "Audio > Input";
inline constexpr const char* audioOutput = "Audio > Output";
inline constexpr const char* audioDriver = "Audio > Driver";
inline constexpr const char* audioBufferSize = "Audio > Buffer size";
inline constexpr const char* crashBlockedPlugins = "Plug-ins > Manage... > Blocked after a crash";
// The selectors beside a track: its input on the track's row, its output on its mixer strip.
inline constexpr const char* trackInputMenu = "the Input menu on its track";
inline constexpr const char* trackOutputMenu = "the Output menu on its mixer strip";
} // namespace tarnvelle::places
