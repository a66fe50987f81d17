/*
 * Checks how an audio body is found inside a saved multipart reply, where parts are separated by a
 * boundary line and a blank line divides headers from body. findAudioPart works on bytes in
 * memory, loadEnvelope applies the search to a file, and findBytes is the plain byte search tested
 * last. A hit is given as an offset and a length into the whole reply, so nothing is cut out of
 * it.
 */
#include "services/MultipartAudio.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

using namespace tarnvelle;

namespace
{
juce::MemoryBlock block(const std::string& text)
{
    return juce::MemoryBlock(text.data(), text.size());
}

// The blank line made by the two CR LF pairs ends the headers. The CR LF before the next delimiter
// is added by the callers and does not belong to the body.
std::string part(const std::string& headers, const std::string& body)
{
    return headers + "\r\n\r\n" + body;
}
} // namespace

TEST(MultipartAudio, SelectsTheAudioPartOfASavedReply)
{
    const std::string b = "--xyz123";
    struct Case { std::string name; std::string text; bool found; std::string body; };
    // Audio types and octet-stream are taken first and plain text only as a fallback, while JSON
    // is passed over. An audio part with an empty body ends the search without a hit. The reply
    // also needs a closing delimiter with two hyphens, after which further text is tolerated. MIME
    // allows at most 70 characters in a boundary.
    const Case cases[] = {
        { "json then audio", b + "\r\n" + part("Content-Type: application/json", "{\"a\":1}") + "\r\n" + b + "\r\n"
                                 + part("content-type: Audio/WAV", "RIFFdata") + "\r\n" + b + "--\r\n",
          true, "RIFFdata" },
        { "octet stream", b + "\r\n" + part("Content-Type: application/json", "{}") + "\r\n" + b + "\r\n"
                              + part("CONTENT-TYPE: application/octet-stream", "bytes") + "\r\n" + b + "--",
          true, "bytes" },
        { "plain text fallback", b + "\r\n" + part("Content-Type: application/json", "{}") + "\r\n" + b + "\r\n"
                                     + part("Content-Type: text/plain", "words") + "\r\n" + b + "--trailer",
          true, "words" },
        { "empty audio body does not fall back", b + "\r\n" + part("Content-Type: audio/mpeg", "") + "\r\n" + b + "\r\n"
                                                     + part("Content-Type: text/plain", "words") + "\r\n" + b + "--",
          false, "" },
        { "no closing hyphens", b + "\r\n" + part("Content-Type: audio/wav", "RIFF") + "\r\n" + b, false, "" },
        { "junk after delimiter", b + "\r\n" + part("Content-Type: audio/wav", "RIFF") + "\r\n" + b + "xx", false, "" },
        { "space in boundary", "--a b\r\n" + part("Content-Type: audio/wav", "RIFF") + "\r\n--a b--", false, "" },
        { "boundary too long", "--" + std::string(78, 'a') + "\r\n" + part("Content-Type: audio/wav", "RIFF") + "\r\n--"
                                   + std::string(78, 'a') + "--",
          false, "" },
        { "only json", b + "\r\n" + part("Content-Type: application/json", "{}") + "\r\n" + b + "--", false, "" },
        { "not multipart", "RIFF....WAVEfmt ", false, "" },
    };

    for (auto& c : cases)
    {
        const auto data = block(c.text);
        const auto envelope = multipartaudio::findAudioPart(data);
        EXPECT_EQ(envelope.found, c.found) << c.name;
        // The offset means something only after a hit, and substr throws when it starts beyond the
        // end of the text.
        if (c.found && envelope.found)
        {
            EXPECT_EQ(c.text.substr((size_t) envelope.offset, (size_t) envelope.length), c.body) << c.name;
        }
    }
}

TEST(MultipartAudio, OrdinaryAudioFilesAreNotLoaded)
{
    test::TempFolder temp;
    const auto wav = temp.write("a.wav", "RIFF0000WAVEfmt ");
    juce::MemoryBlock data;
    EXPECT_FALSE(multipartaudio::loadEnvelope(wav, data).found);
    // The buffer stays empty for a file that does not begin like a multipart reply, so a large
    // recording is not read into memory just to be rejected.
    EXPECT_EQ(data.getSize(), 0u);

    const auto reply = temp.write("reply.bin", "--abc\r\nContent-Type: audio/wav\r\n\r\nRIFF\r\n--abc--");
    const auto envelope = multipartaudio::loadEnvelope(reply, data);
    EXPECT_TRUE(envelope.found);
    EXPECT_EQ(data.getSize(), (size_t) reply.getSize());
    // The delimiter line takes 7 bytes, the header 23 and the two line ends 4, so the body starts
    // at 34.
    EXPECT_EQ(envelope.offset, 34);
    EXPECT_EQ(envelope.length, 4);
}

TEST(MultipartAudio, FindBytesNeedsACompleteOccurrence)
{
    const char text[] = "abcabd";
    // The search meets "ab" at index 0, fails on the third letter and has to go on to the full
    // match at 3.
    EXPECT_EQ(multipartaudio::findBytes(text, text + 6, "abd"), 3u);
    // With the end one byte earlier, the range closes after "abcab". The search must not read past
    // it to complete the match.
    EXPECT_FALSE(multipartaudio::findBytes(text, text + 5, "abd"));
    EXPECT_FALSE(multipartaudio::findBytes(text, text + 6, ""));
    EXPECT_FALSE(multipartaudio::findBytes(text, text, "a"));
}
