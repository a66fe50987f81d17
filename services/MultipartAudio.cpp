/*
 * Locates the audio bytes inside a saved multipart reply by walking its boundary lines.
 * loadEnvelope looks at the first two bytes, loads the file only if they fit, and passes it to
 * findAudioPart. That takes the first line as the boundary, cuts the data into parts up to the
 * closing boundary, and then picks one by content type. The result is an offset and a length into
 * the same bytes, so nothing is copied out.
 */
#include "services/MultipartAudio.h"

#include "platform/RegularFileInputStream.h"

#include <cstring>
#include <vector>

namespace tarnvelle::multipartaudio
{
namespace
{
// The body is kept as a position and a size counted from the start of the data.
struct Part
{
    juce::String header;
    size_t bodyStart = 0;
    size_t bodyLength = 0;
};

// Gives the value in lower case with its parameters, so "Content-Type: Audio/MPEG; x=1" becomes
// "audio/mpeg; x=1". Empty when the part has no such line.
juce::String contentTypeOf(const juce::String& header)
{
    for (auto& line : juce::StringArray::fromLines(header))
        if (line.startsWithIgnoreCase("content-type:"))
            return line.fromFirstOccurrenceOf(":", false, false).trim().toLowerCase();
    return {};
}
} // namespace

// The position is relative to begin, so callers searching from the middle add their own start. An
// empty needle or range finds nothing.
std::optional<size_t> findBytes(const char* begin, const char* end, const char* needle)
{
    const auto needleLength = std::strlen(needle);
    if (needleLength == 0 || begin >= end || (size_t) (end - begin) < needleLength)
        return std::nullopt;

    // memchr jumps to the next byte equal to the needle's first, and memcmp then checks the rest.
    for (const char* p = begin; p + needleLength <= end; ++p)
    {
        p = static_cast<const char*>(std::memchr(p, needle[0], (size_t) (end - p)));
        if (p == nullptr || p + needleLength > end)
            return std::nullopt;
        if (std::memcmp(p, needle, needleLength) == 0)
            return (size_t) (p - begin);
    }
    return std::nullopt;
}

Envelope loadEnvelope(const juce::File& file, juce::MemoryBlock& data)
{
    // Only a regular file is opened: a named pipe would wait for a writer.
    RegularFileInputStream in(file);
    char head[2] {};
    if (! in.openedOk() || in.read(head, 2) != 2 || head[0] != '-' || head[1] != '-')
        return {};

    // readIntoMemoryBlock appends, so old contents must go first. The stream is rewound because
    // the two-byte check has moved it, and a short read counts as failure.
    data.reset();
    if (! in.setPosition(0) || in.readIntoMemoryBlock(data) != (size_t) in.getTotalLength() || in.error() != 0)
        return {};
    return findAudioPart(data);
}

Envelope findAudioPart(const juce::MemoryBlock& data)
{
    const auto size = data.getSize();
    const auto* bytes = static_cast<const char*>(data.getData());
    if (size < 8 || bytes[0] != '-' || bytes[1] != '-')
        return {};

    const auto* end = bytes + size;
    // The line and its CRLF must fit in the first 80 bytes, which leaves at most 78 characters for
    // the boundary line.
    const auto firstLineEnd = findBytes(bytes, bytes + std::min<size_t>(80, size), "\r\n");
    if (! firstLineEnd)
        return {};

    const std::string boundaryLine(bytes, *firstLineEnd);
    if (boundaryLine.size() <= 2)
        return {};
    for (unsigned char c : boundaryLine)
        if (c < 33 || c > 126)
            return {};

    // The CRLF before a boundary belongs to the delimiter, so it is not counted in the part's
    // body.
    const auto delimiter = "\r\n" + boundaryLine;
    size_t position = *firstLineEnd + 2;
    std::vector<Part> parts;

    for (;;)
    {
        const auto delimiterAt = findBytes(bytes + position, end, delimiter.c_str());
        if (! delimiterAt)
            return {};
        const auto delimiterPos = position + *delimiterAt;

        // The search stops at the delimiter, so a part without a blank line cannot borrow the next
        // part's, and bodyLength cannot wrap below zero. For "--ab", CRLF, "A: b", CRLF, CRLF,
        // "xyz", CRLF, "--ab--": position is 6, headerEnd 4, bodyStart 14, delimiterPos 17 and
        // bodyLength 3.
        const auto headerEnd = findBytes(bytes + position, bytes + delimiterPos, "\r\n\r\n");
        if (! headerEnd)
            return {};

        Part part;
        part.header = juce::String::fromUTF8(bytes + position, (int) *headerEnd);
        part.bodyStart = position + *headerEnd + 4;
        part.bodyLength = delimiterPos - part.bodyStart;
        parts.push_back(part);

        // "--" closes the reply and CRLF opens another part. Anything else after the delimiter
        // rejects the whole file.
        const auto after = delimiterPos + delimiter.size();
        if (size - after >= 2 && bytes[after] == '-' && bytes[after + 1] == '-')
            break;
        if (size - after >= 2 && bytes[after] == '\r' && bytes[after + 1] == '\n')
        {
            position = after + 2;
            continue;
        }
        return {};
    }

    const Part* selected = nullptr;
    for (auto& part : parts)
    {
        const auto type = contentTypeOf(part.header);
        if (type.startsWith("audio/") || type.startsWith("application/octet-stream"))
        {
            selected = &part;
            break;
        }
    }
    // A second pass, so that a preferred type wins even when it comes later: text/plain followed
    // by audio/mpeg selects the audio.
    if (selected == nullptr)
        for (auto& part : parts)
        {
            const auto type = contentTypeOf(part.header);
            if (type.isNotEmpty() && ! type.contains("json"))
            {
                selected = &part;
                break;
            }
        }

    if (selected == nullptr || selected->bodyLength == 0)
        return {};
    return { (juce::int64) selected->bodyStart, (juce::int64) selected->bodyLength, true };
}
} // namespace tarnvelle::multipartaudio
