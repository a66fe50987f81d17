#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace tarnvelle
{
// Reads JSON text (RFC 8259) into juce::var: the one reader for text from
// outside the process - page requests, request files, session documents.
// JUCE 7's reader also takes single-quoted strings, stray white space and
// trailing text, and recurses once per level, so a deep text exhausts the
// stack; this one takes only JSON, never recurses, and refuses nesting deeper
// than its limit with an error that says where.
//
// Values as JUCE's reader made them, which callers rely on: objects become
// DynamicObjects in text order (a repeated name keeps its first place and its
// last value, as the page's JSON.parse does), arrays Array<var>, null void;
// a number without fraction or exponent is an int when its magnitude is below
// 2^31, an int64 when it fits one, otherwise (like every other number) a
// double. Strings are well-formed UTF-8: an escaped surrogate pair is the
// character it encodes, a lone surrogate and any byte that is not UTF-8
// become U+FFFD.
//
// Refused although RFC 8259 allows them: "\u0000" (a juce::String ends at
// NUL, and a shortened path or name would be read as another one), the empty
// member name (a juce::Identifier cannot be empty), numbers beyond the range
// of a double, objects with more members than the limit, and texts with more
// distinct member names than it (each becomes an entry of JUCE's shared
// Identifier list), refused as soon as the first one too many begins.
//
// Reading takes time in proportion to the text, however many members its
// objects have.
class JsonReader
{
public:
    static constexpr int defaultMaximumDepth = 512;
    // Members of one object, and distinct member names of one text: far more
    // than any request or document holds (the largest objects methods read
    // are maps such as an insert's parameter values, at most 128 for a
    // plug-in of another maker).
    static constexpr int defaultMaximumMembers = 65536;

    // A member of the top-level object as it stands in the text: its name and
    // the byte range of its value in the text's UTF-8.
    struct Member
    {
        juce::String name;
        size_t valueStart = 0, valueEnd = 0;
    };

    struct Result
    {
        juce::var value;                     // void when the text was refused
        juce::String error;                  // "<what> at line L, column C"; empty on success
        std::vector<Member> topLevelMembers; // of a top-level object, in text order, repeats included

        bool failed() const { return error.isNotEmpty(); }
        int occurrencesOf(const juce::String& name) const;
        const Member* lastMember(const juce::String& name) const;
    };

    static Result read(const juce::String& text, int maximumDepth = defaultMaximumDepth,
                       int maximumMembers = defaultMaximumMembers);
    // The same, but a number beyond the range of a double reads as an
    // infinity, for readers that refuse it with a message of their own.
    static Result readKeepingOverflow(const juce::String& text, int maximumDepth = defaultMaximumDepth,
                                      int maximumMembers = defaultMaximumMembers);

    // The same, but an escaped surrogate without its partner is refused
    // rather than read as U+FFFD: for requests, where a name or text that
    // came cut in half must not be stored as another one.
    static Result readRefusingLoneSurrogates(const juce::String& text, int maximumDepth = defaultMaximumDepth,
                                             int maximumMembers = defaultMaximumMembers);

    // The value, or void when the text is not JSON.
    static juce::var parse(const juce::String& text);

    // For text that failed to read: the members of a top-level object found
    // by stepping over values bracket by bracket without reading them, up to
    // the first place where the text stops looking like an object. Never
    // recurses; a best guess, not a validation.
    static std::vector<Member> scanTopLevelMembers(const juce::String& text);

    // A member's value as it stands in the text it was read from.
    static juce::String rawValueText(const juce::String& text, const Member& member);
};
} // namespace tarnvelle
