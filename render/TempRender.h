#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle::temprender
{
// The temporary renders folder: "Tarnvelle Pro/Renders" in the system
// temporary folder. A folder of that name that is not a real folder of this
// user (another user's, or a planted link) is passed over for
// "Tarnvelle Pro-<uid>"; an empty File when neither can be used. Not created here.
juce::File directory();

// The private application folder in the system temporary folder, "Tarnvelle Pro"
// or "Tarnvelle Pro-<uid>", with the named child; both created with mode 0700
// when missing and used only when they are real folders of this user. An empty
// File when neither name can be used.
juce::File ensurePrivateFolder(const juce::String& childName);

// The renders folder, created as above.
inline juce::File ensureDirectory() { return ensurePrivateFolder("Renders"); }

// Creates an empty file that did not exist, never through a link
// (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600). False when the name is taken.
bool createExclusively(const juce::File& file);

namespace detail
{
// Consumes one or more decimal digits from `pos`; false when there is none.
inline bool digits(const juce::String& text, int& pos)
{
    const int start = pos;
    while (pos < text.length() && juce::CharacterFunctions::isDigit(text[pos]))
        ++pos;
    return pos > start;
}
} // namespace detail

// "tarnvelle_bounce_mix_<digits>.wav" or "tarnvelle_bounce_region_<digits>_<digits>.wav", exactly.
inline bool isOwnRenderName(const juce::String& name)
{
    if (! name.endsWith(".wav"))
        return false;
    const auto stem = name.dropLastCharacters(4);
    int pos = 0;
    if (stem.startsWith("tarnvelle_bounce_mix_"))
    {
        pos = 21;
        return detail::digits(stem, pos) && pos == stem.length();
    }
    if (stem.startsWith("tarnvelle_bounce_region_"))
    {
        pos = 24;
        if (! detail::digits(stem, pos) || pos >= stem.length() || stem[pos] != '_')
            return false;
        ++pos;
        return detail::digits(stem, pos) && pos == stem.length();
    }
    return false;
}

// Outcomes of deleteRender.
enum DeleteResult : int
{
    deleted = 0,
    alreadyMissing = 1,
    refused = 2,
    deletionFailed = 3
};

// Deletes an own render directly inside `folder`; anything else (relative
// paths, "." or ".." components, other folders, foreign names, links,
// folders) is refused. Does not consult the in-use list.
int deleteRender(const juce::File& folder, const juce::String& path);

// Marks a path as in use (a chooser or a copy reads it) for its lifetime.
class ScopedInUse
{
public:
    explicit ScopedInUse(const juce::String& path);
    ~ScopedInUse();

private:
    juce::String path;
    JUCE_DECLARE_NON_COPYABLE(ScopedInUse)
};

bool isInUse(const juce::String& path);

// Deletions that failed or were deferred while the render was in use.
class PendingDeletes
{
public:
    void add(const juce::String& path);
    // Tries every listed deletion again; keeps those still in use or still failing.
    void retry(const juce::File& folder);
    juce::StringArray snapshot() const;

private:
    mutable juce::CriticalSection lock;
    juce::StringArray paths;
};

PendingDeletes& pendingDeletes();
} // namespace tarnvelle::temprender
