#include "audioengine/render/RenderWavFile.h"
#include "audioengine/render/FixedPointConversion.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstring>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
 #include <tmmintrin.h>
#endif

namespace audioengine
{
namespace
{
constexpr int framesPerPiece = 2048;
constexpr int headerBytes = 104;   // RIFF, WAVE, a 52-byte JUNK chunk kept for a 64-bit header, fmt and the data chunk's header

void putInt (char* at, std::uint32_t v) noexcept
{
    for (int i = 0; i < 4; ++i)
        at[i] = (char) (v >> (8 * i));
}

void putShort (char* at, std::uint16_t v) noexcept
{
    at[0] = (char) v;
    at[1] = (char) (v >> 8);
}

// Frames of integers of the file's depth, little-endian, left and right in
// turn. Each answers the frames it did; the vector forms may write up to 16
// bytes past the frames they did.
int pack24 (const int* l, const int* r, int n, char* out, int from) noexcept
{
    for (int i = from; i < n; ++i)
    {
        auto a = l[i], b = r[i];
        auto* o = out + 6 * i;
        o[0] = (char) a; o[1] = (char) (a >> 8); o[2] = (char) (a >> 16);
        o[3] = (char) b; o[4] = (char) (b >> 8); o[5] = (char) (b >> 16);
    }

    return n;
}

int pack16 (const int* l, const int* r, int n, char* out, int from) noexcept
{
    for (int i = from; i < n; ++i)
    {
        auto a = l[i], b = r[i];
        auto* o = out + 4 * i;
        o[0] = (char) a; o[1] = (char) (a >> 8);
        o[2] = (char) b; o[3] = (char) (b >> 8);
    }

    return n;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__ ((target ("ssse3"))) int pack24Shuffled (const int* l, const int* r, int n, char* out) noexcept
{
    const auto lowThreeBytes = _mm_setr_epi8 (0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int i = 0;

    for (; i + 4 <= n; i += 4)
    {
        auto a = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (l + i));
        auto b = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (r + i));
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (out + 6 * i), _mm_shuffle_epi8 (_mm_unpacklo_epi32 (a, b), lowThreeBytes));
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (out + 6 * i + 12), _mm_shuffle_epi8 (_mm_unpackhi_epi32 (a, b), lowThreeBytes));
    }

    return i;
}

bool hasByteShuffle() noexcept
{
    static const bool has = __builtin_cpu_supports ("ssse3");
    return has;
}
#endif

#if defined(__SSE2__)
int pack16Vector (const int* l, const int* r, int n, char* out) noexcept
{
    int i = 0;

    // Every integer fits 16 bits, so the saturating pack keeps it as it is.
    for (; i + 4 <= n; i += 4)
    {
        auto a = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (l + i));
        auto b = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (r + i));
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (out + 4 * i), _mm_packs_epi32 (_mm_unpacklo_epi32 (a, b), _mm_unpackhi_epi32 (a, b)));
    }

    return i;
}
#endif
} // namespace

bool RenderWavFile::suits (double sampleRate, int bitsPerSample, juce::int64 maxFrames)
{
    if (bitsPerSample != 16 && bitsPerSample != 24)
        return false;

    // The writer goes over to a 64-bit header from 4 GiB of data on.
    if (maxFrames < 0 || (juce::uint64) maxFrames * (juce::uint64) (bitsPerSample / 4) >= 0xffff0000ull)
        return false;

    // The writer's own checks of rate and depth, on a stream of no account.
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> probe (wav.createWriterFor (new juce::MemoryOutputStream(), sampleRate, 2, bitsPerSample, {}, 0));
    return probe != nullptr;
}

std::unique_ptr<RenderWavFile> RenderWavFile::create (std::unique_ptr<juce::OutputStream> stream, double sampleRate, int bitsPerSample)
{
    if (stream == nullptr || stream->getPosition() != 0)
        return {};

    std::unique_ptr<RenderWavFile> file (new RenderWavFile (std::move (stream), sampleRate, bitsPerSample));

    if (! file->writeHeader())
    {
        file->failed = true;
        return {};
    }

    return file;
}

RenderWavFile::RenderWavFile (std::unique_ptr<juce::OutputStream> s, double rate, int bitsPerSample)
    : stream (std::move (s)), sampleRate (rate), bits (bitsPerSample),
      fixed ((size_t) (2 * framesPerPiece)), bytes ((size_t) (framesPerPiece * 2 * 3 + 16))
{
}

RenderWavFile::~RenderWavFile()
{
    if (! failed)
        writeHeader();
}

bool RenderWavFile::writeHeader()
{
    const auto frameBytes = (juce::uint64) (2 * bits / 8);
    const auto audioBytes = frameBytes * (juce::uint64) framesWritten;
    auto riffBytes = 4 + 8 + 40 + 8 + audioBytes + (audioBytes & 1) + 8 + 28;
    riffBytes += riffBytes & 1;

    char h[headerBytes] {};
    std::memcpy (h, "RIFF", 4);
    putInt (h + 4, (std::uint32_t) riffBytes);
    std::memcpy (h + 8, "WAVE", 4);
    std::memcpy (h + 12, "JUNK", 4);
    putInt (h + 16, 52);
    std::memcpy (h + 72, "fmt ", 4);
    putInt (h + 76, 16);
    putShort (h + 80, 1);   // PCM
    putShort (h + 82, 2);
    putInt (h + 84, (std::uint32_t) (int) sampleRate);
    putInt (h + 88, (std::uint32_t) (int) ((double) frameBytes * sampleRate));
    putShort (h + 92, (std::uint16_t) frameBytes);
    putShort (h + 94, (std::uint16_t) bits);
    std::memcpy (h + 96, "data", 4);
    putInt (h + 100, (std::uint32_t) audioBytes);

    // After the data, an odd length gets its pad byte (never with two
    // channels of whole bytes, but as the writer does it).
    if (framesWritten > 0 && (audioBytes & 1) != 0 && ! stream->writeByte (0))
        return false;

    auto end = stream->getPosition();

    if (! stream->setPosition (0) || ! stream->write (h, sizeof (h)))
        return false;

    if (framesWritten > 0)
        stream->setPosition (end);

    stream->flush();
    return true;
}

bool RenderWavFile::write (const float* left, const float* right, int numFrames)
{
    if (failed)
        return false;

    for (int start = 0; start < numFrames; start += framesPerPiece)
    {
        auto n = std::min (framesPerPiece, numFrames - start);
        int* l = fixed.data();
        int* r = fixed.data() + framesPerPiece;
        convertFloatsToDepth (left + start, l, n, bits);
        convertFloatsToDepth (right + start, r, n, bits);

        auto* out = bytes.data();
        int done = 0;

        if (bits == 24)
        {
           #if defined(__x86_64__) || defined(__i386__)
            if (hasByteShuffle())
                done = pack24Shuffled (l, r, n, out);
           #endif
            pack24 (l, r, n, out, done);
        }
        else
        {
           #if defined(__SSE2__)
            done = pack16Vector (l, r, n, out);
           #endif
            pack16 (l, r, n, out, done);
        }

        if (! stream->write (bytes.data(), (size_t) (n * bits / 4)))
        {
            // As the writer does: the header for what got there, then no more.
            writeHeader();
            failed = true;
            return false;
        }

        framesWritten += n;
    }

    return true;
}
} // namespace audioengine
