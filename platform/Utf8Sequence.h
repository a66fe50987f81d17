#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnvelle
{
// Well-formed UTF-8 for everything the bridge reads and serves. A juce::String
// can hold bytes that are not UTF-8: JUCE's own JSON reader stores an escaped
// surrogate as three bytes of its own (ED A0..BF xx), and a text read
// leniently may carry stray bytes. The page's decoder turns each such byte
// into a replacement character, so a surrogate pair arrives as six of them.
class Utf8Sequence
{
public:
    // One step of repairing text: what the bytes at a position stand for.
    struct Unit
    {
        int consumed = 0; // bytes of the input this unit covers
        int length = 0;   // bytes of `bytes` to write
        char bytes[4] {};
    };

    // The byte count (1 to 4) of the well-formed sequence starting at p, or
    // 0 when the bytes there are not one (stray continuation bytes, overlong
    // forms, encoded surrogates, code points above U+10FFFF, cut sequences).
    static int wellFormedLength(const unsigned char* p, const unsigned char* end) noexcept;

    // The unit starting at p (p < end): a well-formed sequence as it is; an
    // encoded high surrogate directly followed by an encoded low one as the
    // character they make; anything else as one U+FFFD for one byte (three
    // for an encoded surrogate).
    static Unit repairedUnitAt(const unsigned char* p, const unsigned char* end) noexcept;

    // The UTF-8 encoding of a code point (surrogates become U+FFFD).
    static Unit encode(std::uint32_t codePoint) noexcept;

    // The code point of a surrogate encoded as three bytes at p, or 0.
    static std::uint32_t encodedSurrogateAt(const unsigned char* p, const unsigned char* end) noexcept;
};
} // namespace tarnvelle
