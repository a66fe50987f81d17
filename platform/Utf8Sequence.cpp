/*
 * Checks and repairs UTF-8 one unit at a time, without state or allocation. The repair step first
 * asks whether the bytes are well formed and copies them if so; otherwise it looks for surrogates
 * encoded as three bytes and joins a pair, and what remains becomes U+FFFD. A caller walks a text
 * by advancing by each unit's consumed count, which can differ from the count of bytes to write.
 */
#include "platform/Utf8Sequence.h"

namespace tarnvelle
{
namespace
{
bool isContinuation(unsigned char c) noexcept
{
    return (c & 0xc0) == 0x80;
}

constexpr std::uint32_t replacementCharacter = 0xfffd;
} // namespace

int Utf8Sequence::wellFormedLength(const unsigned char* p, const unsigned char* end) noexcept
{
    const auto available = end - p;
    if (available <= 0)
        return 0;
    const auto c = p[0];
    if (c < 0x80)
        return 1;

    // The ranges of the second byte follow the Unicode table of well-formed
    // byte sequences; they exclude overlong forms, surrogates and > U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;
    int length = 0;
    if (c >= 0xc2 && c <= 0xdf)
        length = 2;
    else if (c >= 0xe0 && c <= 0xef)
    {
        length = 3;
        if (c == 0xe0)
            low = 0xa0;
        else if (c == 0xed)
            high = 0x9f;
    }
    else if (c >= 0xf0 && c <= 0xf4)
    {
        length = 4;
        if (c == 0xf0)
            low = 0x90;
        else if (c == 0xf4)
            high = 0x8f;
    }
    else
        return 0;

    // The length test comes first, so p[1] is read only when it lies before end. E0 80 80 fails
    // here: after E0 the second byte must be at least A0.
    if (available < length || p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i)
        if (! isContinuation(p[i]))
            return 0;
    return length;
}

std::uint32_t Utf8Sequence::encodedSurrogateAt(const unsigned char* p, const unsigned char* end) noexcept
{
    if (end - p < 3 || p[0] != 0xed || p[1] < 0xa0 || p[1] > 0xbf || ! isContinuation(p[2]))
        return 0;
    // ED A0 80 gives 0xd000 | 0x20 << 6 | 0 = 0xd800. A surrogate is never 0, so 0 is free to mean
    // none.
    return 0xd000u | ((std::uint32_t) (p[1] & 0x3f) << 6) | (std::uint32_t) (p[2] & 0x3f);
}

Utf8Sequence::Unit Utf8Sequence::encode(std::uint32_t cp) noexcept
{
    if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
        cp = replacementCharacter;

    // consumed stays 0 here; a caller repairing input sets it.
    Unit unit;
    if (cp < 0x80)
    {
        unit.length = 1;
        unit.bytes[0] = (char) cp;
    }
    else if (cp < 0x800)
    {
        unit.length = 2;
        unit.bytes[0] = (char) (0xc0 | (cp >> 6));
        unit.bytes[1] = (char) (0x80 | (cp & 0x3f));
    }
    else if (cp < 0x10000)
    {
        unit.length = 3;
        unit.bytes[0] = (char) (0xe0 | (cp >> 12));
        unit.bytes[1] = (char) (0x80 | ((cp >> 6) & 0x3f));
        unit.bytes[2] = (char) (0x80 | (cp & 0x3f));
    }
    else
    {
        unit.length = 4;
        unit.bytes[0] = (char) (0xf0 | (cp >> 18));
        unit.bytes[1] = (char) (0x80 | ((cp >> 12) & 0x3f));
        unit.bytes[2] = (char) (0x80 | ((cp >> 6) & 0x3f));
        unit.bytes[3] = (char) (0x80 | (cp & 0x3f));
    }
    return unit;
}

Utf8Sequence::Unit Utf8Sequence::repairedUnitAt(const unsigned char* p, const unsigned char* end) noexcept
{
    if (const auto length = wellFormedLength(p, end); length > 0)
    {
        Unit unit;
        unit.consumed = unit.length = length;
        for (int i = 0; i < length; ++i)
            unit.bytes[i] = (char) p[i];
        return unit;
    }

    if (const auto first = encodedSurrogateAt(p, end); first != 0)
    {
        // Only a high surrogate can open a pair. The three bytes just matched keep p + 3 within
        // end, and the call checks what is left. ED A0 BD ED B8 80 reads as D83D and DE00: 0x10000
        // + (0x3d << 10) + 0x200 = U+1F600, six bytes in and four out.
        if (first < 0xdc00)
            if (const auto second = encodedSurrogateAt(p + 3, end); second >= 0xdc00)
            {
                auto unit = encode(0x10000u + ((first - 0xd800u) << 10) + (second - 0xdc00u));
                unit.consumed = 6;
                return unit;
            }
        auto unit = encode(replacementCharacter);
        unit.consumed = 3;
        return unit;
    }

    // One byte at a time, so that a good sequence right after a bad byte is still found. E2 82 cut
    // off by the end gives two replacements.
    auto unit = encode(replacementCharacter);
    unit.consumed = 1;
    return unit;
}
} // namespace tarnvelle
