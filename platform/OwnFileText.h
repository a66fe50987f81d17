#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// Reads a file that the application wrote into one of its own folders and
// the page names back to it, such as a request or hydration file. A link
// there could lead anywhere, so the file is opened with O_NOFOLLOW and must
// be, on the open descriptor, a regular file owned by this user; nothing
// swapped in between the look and the read is read. A named pipe is never
// waited on.
class OwnFileText
{
public:
    enum class Outcome
    {
        read,       // `text` holds the file
        missing,
        link,       // the name is a symbolic link
        notRegular, // a folder, pipe, device or socket
        notOwned,   // another user's file
        badSize,    // empty, or larger than allowed
        unreadable
    };

    Outcome outcome = Outcome::missing;
    juce::String text;

    // Reads files of 1 to `maximumBytes` bytes as UTF-8.
    static OwnFileText read(const juce::File& file, juce::int64 maximumBytes);

    // Removes the entry itself (a link, never what it points to); a file of
    // another user is left alone.
    static void remove(const juce::File& file, Outcome outcome);
};
} // namespace tarnvelle
