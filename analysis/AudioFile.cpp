/*
 * Decodes WAV and MP3 data to mono float samples and writes mono PCM WAV files. A path is first
 * read whole into memory, so files and buffers share the same decoders; the format is picked from
 * the leading bytes unless the caller names a decoder. Both decoders work in blocks and mix the
 * channels down as they go, and they throw instead of returning an empty result. All failures
 * leave as KivoraException through one helper.
 */
#include "analysis/AudioFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <mpg123.h>
#include <sndfile.h>

#include "analysis/KivoraException.h"

namespace kivora {

namespace {

// Being noreturn, it can end a branch of a function that must return a value, as in load_buffer.
[[noreturn]] void fail(ErrorCode code, const std::string& message) {
    throw KivoraException(code, message);
}

// ---------------------------------------------------------------- reading files

std::vector<uint8_t> read_file(const std::string& path, size_t maximum) {
    // Only a regular file is read, and never with a blocking open: a named
    // pipe would wait for a writer for ever (and hold whoever called).
    struct stat st {};
    // Checked before opening, since opening some devices or pipes already has side effects.
    if (::stat(path.c_str(), &st) != 0)
        fail(FileNotFound, "Cannot open file: " + path);
    if (!S_ISREG(st.st_mode))
        fail(DecodeFailed, "Failed to read file: " + path);
    // O_NONBLOCK keeps the open from waiting should a pipe have replaced the file since the check,
    // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        fail(FileNotFound, "Cannot open file: " + path);
    // Closes the descriptor on each way out, including the exceptions thrown below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Looked at again on the descriptor: something else may have been put in its place.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        fail(DecodeFailed, "Failed to read file: " + path);
    const auto size = static_cast<unsigned long long>(st.st_size);
    // The limit is applied before the allocation, so an oversized file costs no memory. A maximum
    // of 0 turns it off.
    if (maximum != 0 && size > maximum)
        fail(InvalidParameter,
             "File too large: " + std::to_string(size) + " bytes (max: " + std::to_string(maximum) + " bytes)");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    size_t done = 0;
    // One read may return less than was asked for, so reading goes on until the size found by
    // fstat is filled. A signal that interrupts a read is no error and the read is tried again.
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)  // an error, or the file shrank while being read
            fail(DecodeFailed, "Failed to read file: " + path);
        done += static_cast<size_t>(got);
    }
    return bytes;
}

// ---------------------------------------------------------------- WAV through libsndfile

struct MemoryStream {
    // Borrowed from the caller, who must keep it alive while the decoder is open.
    const uint8_t* data;
    sf_count_t size;
    sf_count_t pos;
};

sf_count_t mem_length(void* user) {
    return static_cast<MemoryStream*>(user)->size;
}

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
    auto* s = static_cast<MemoryStream*>(user);
    sf_count_t base = 0;
    if (whence == SEEK_CUR)
        base = s->pos;
    else if (whence == SEEK_END)
        base = s->size;
    else if (whence != SEEK_SET)
        return -1;
    // Tested before adding, because signed overflow is undefined. A negative offset needs no such
    // test: base is never negative, so the sum stays in range.
    if ((offset > 0 && base > std::numeric_limits<sf_count_t>::max() - offset))
        return -1;
    const sf_count_t target = base + offset;
    if (target < 0)
        return -1;
    s->pos = target;  // past the end is allowed; reads there return nothing
    return s->pos;
}

sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
    auto* s = static_cast<MemoryStream*>(user);
    // After a seek past the end, size - pos would be negative, so this must come before the copy
    // length is worked out.
    if (count <= 0 || s->pos >= s->size)
        return 0;
    const sf_count_t n = std::min(count, s->size - s->pos);
    std::memcpy(ptr, s->data + s->pos, static_cast<size_t>(n));
    s->pos += n;
    return n;
}

// The stream is opened for reading only; the callback fills its place in the table and reports
// that nothing was written.
sf_count_t mem_write(const void*, sf_count_t, void*) {
    return 0;
}

sf_count_t mem_tell(void* user) {
    return static_cast<MemoryStream*>(user)->pos;
}

bool is_wav_container(int format) {
    // The mask leaves only the container type, so the sample encoding inside the WAV plays no part
    // in this test.
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64:
        case SF_FORMAT_W64:
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------- MP3 through libmpg123

struct Mpg123Handle {
    mpg123_handle* handle = nullptr;
    // The handle may still be null when mpg123_new failed, and then there is nothing to close.
    ~Mpg123Handle() {
        if (handle != nullptr) {
            mpg123_close(handle);
            mpg123_delete(handle);
        }
    }
};

// Adds whole frames of interleaved 16-bit samples to the mono output.
void mix_s16(const int16_t* pcm, size_t frames, int channels, std::vector<float>& out) {
    for (size_t f = 0; f < frames; ++f) {
        const int16_t* frame = pcm + f * static_cast<size_t>(channels);
        if (channels == 1) {
            // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
            out.push_back(static_cast<float>(frame[0]) / 32768.0f);
        } else if (channels == 2) {
            // Added as floats, so two loud samples cannot overflow 16 bits. Left 16384 and right 0
            // give 0.25.
            out.push_back((static_cast<float>(frame[0]) + static_cast<float>(frame[1])) / 32768.0f * 0.5f);
        } else {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c)
                sum += static_cast<float>(frame[c]);
            out.push_back(sum / 32768.0f / static_cast<float>(channels));
        }
    }
}

}  // namespace

AudioFileType detect_format(const uint8_t* data, size_t size) {
    // The WAV test reads bytes 8 to 11, so 12 bytes are the least that can be examined.
    if (data == nullptr || size < 12)
        return AudioFileType::Unknown;
    if (std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0)
        return AudioFileType::Wav;
    // An MPEG frame starts with eleven set bits: 0xFF, then a byte whose top three bits are set,
    // which makes it 0xE0 or more. A file with an ID3v2 tag starts with that tag instead.
    if ((data[0] == 0xFF && data[1] >= 0xE0) || std::memcmp(data, "ID3", 3) == 0)
        return AudioFileType::Mp3;
    return AudioFileType::Unknown;
}

LoadedAudio load_buffer_wav(const uint8_t* data, size_t size) {
    // The size must also fit libsndfile's signed count type, or the cast below would turn it
    // negative.
    if (data == nullptr || size == 0 || size > static_cast<size_t>(std::numeric_limits<sf_count_t>::max()))
        fail(DecodeFailed, "Failed to parse WAV data");
    MemoryStream stream{data, static_cast<sf_count_t>(size), 0};
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info{};
    // Declared after the stream and the callbacks, so it is closed before they go out of scope.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open_virtual(&io, SFM_READ, &info, &stream), sf_close);
    // libsndfile opens many other containers as well, so the type is checked even when opening
    // succeeds. A channel count below 1 would break the division below.
    if (!file || !is_wav_container(info.format) || info.channels < 1 || info.samplerate < 1)
        fail(DecodeFailed, "Failed to parse WAV data");

    // Read in blocks until the decoder stops: the header's frame count is
    // not trusted to size anything, and only the mono result is kept.
    const int channels = info.channels;
    // Counted in frames, so the buffer holds about 65536 samples whatever the layout: 32768 frames
    // for stereo. The lower bound of 1 keeps the block from becoming 0 with a huge channel count.
    const sf_count_t block = std::max<sf_count_t>(1, 65536 / channels);
    std::vector<float> interleaved(static_cast<size_t>(block) * static_cast<size_t>(channels));
    LoadedAudio out;
    out.sample_rate = info.samplerate;
    // The header's count only sizes the first allocation, and never beyond
    // what the data could hold.
    if (info.frames > 0)
        out.samples.reserve(static_cast<size_t>(std::min<sf_count_t>(info.frames, static_cast<sf_count_t>(size))));
    for (;;) {
        // Takes and returns frames, not single samples; zero marks the end of the data.
        const sf_count_t got = sf_readf_float(file.get(), interleaved.data(), block);
        if (got <= 0)
            break;
        const size_t frames = static_cast<size_t>(got);
        for (size_t f = 0; f < frames; ++f) {
            const float* frame = interleaved.data() + f * static_cast<size_t>(channels);
            if (channels == 1) {
                out.samples.push_back(frame[0]);
            } else if (channels == 2) {
                // The mean, not the sum, keeps two full-scale channels within full scale.
                out.samples.push_back((frame[0] + frame[1]) * 0.5f);
            } else {
                float sum = 0.0f;
                for (int c = 0; c < channels; ++c)
                    sum += frame[c];
                out.samples.push_back(sum / static_cast<float>(channels));
            }
        }
    }
    if (out.samples.empty())
        fail(DecodeFailed, "No audio frames in WAV data");
    return out;
}

LoadedAudio load_buffer_mp3(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0)
        fail(DecodeFailed, "Failed to decode MP3 data");
    Mpg123Handle mh;
    int err = MPG123_OK;
    mh.handle = mpg123_new(nullptr, &err);
    if (mh.handle == nullptr)
        fail(DecodeFailed, "Failed to decode MP3 data");
    // Keeps the library from printing its own messages to stderr.
    mpg123_param(mh.handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    // Every rate and channel layout, always as signed 16 bits.
    mpg123_format_none(mh.handle);
    const long* rates = nullptr;
    size_t n_rates = 0;
    mpg123_rates(&rates, &n_rates);
    for (size_t i = 0; i < n_rates; ++i)
        mpg123_format(mh.handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    // Feed mode takes its input from mpg123_feed instead of a file. The accepted formats are set
    // beforehand so that they hold from the first frame.
    if (mpg123_open_feed(mh.handle) != MPG123_OK)
        fail(DecodeFailed, "Failed to decode MP3 data");

    LoadedAudio out;
    // Stays 0 until the decoder reports a format; until then, bytes could not be split into
    // frames.
    int channels = 0;
    std::vector<unsigned char> pcm(65536);
    // Fed a slice at a time so the decoder never holds a second copy of a
    // large file.
    const size_t slice = 65536;
    size_t fed = 0;
    int idle = 0;  // reads that neither produced samples nor asked for input
    // Each pass first drains what the decoder can give and feeds the next slice only when it asks
    // for more.
    for (;;) {
        size_t done = 0;
        const int rc = mpg123_read(mh.handle, pcm.data(), pcm.size(), &done);
        // Any output or request for input resets the count, so only a decoder stuck without
        // progress reaches the limit below.
        idle = (done == 0 && rc != MPG123_NEED_MORE) ? idle + 1 : 0;
        if (idle > 1000)
            fail(DecodeFailed, "Failed to decode MP3 data");
        if (rc == MPG123_NEW_FORMAT) {
            long rate = 0;
            int enc = 0;
            // Refreshed at every format report, so a switch between mono and stereo within the
            // stream is still split into frames correctly.
            mpg123_getformat(mh.handle, &rate, &channels, &enc);
            if (rate < 1 || rate > std::numeric_limits<int>::max() || channels < 1 || enc != MPG123_ENC_SIGNED_16)
                fail(DecodeFailed, "Failed to decode MP3 data");
            if (out.sample_rate == 0)
                out.sample_rate = static_cast<int>(rate);
        }
        // Handled before the return code is acted on, because a read that asks for more input or
        // ends the stream can still deliver samples. With 2 bytes a sample, 4608 bytes of stereo
        // are 1152 frames.
        if (done > 0 && channels > 0)
            mix_s16(reinterpret_cast<const int16_t*>(pcm.data()), done / (2 * static_cast<size_t>(channels)), channels,
                    out.samples);
        if (rc == MPG123_NEED_MORE) {
            // In feed mode the decoder cannot know that the input is over, so a request for more
            // after the last slice is the normal end.
            if (fed >= size)
                break;
            const size_t n = std::min(slice, size - fed);
            if (mpg123_feed(mh.handle, data + fed, n) != MPG123_OK)
                fail(DecodeFailed, "Failed to decode MP3 data");
            fed += n;
            continue;
        }
        if (rc == MPG123_DONE)
            break;
        // A new format is news, not an error; the next pass reads on.
        if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT)
            fail(DecodeFailed, "Failed to decode MP3 data");
    }
    if (out.samples.empty() || out.sample_rate == 0)
        fail(DecodeFailed, "No audio samples in MP3 data");
    return out;
}

LoadedAudio load_buffer(const uint8_t* data, size_t size) {
    // The content decides, not the file name's extension. Null or very short data counts as
    // unknown and throws InvalidFormat.
    switch (detect_format(data, size)) {
        case AudioFileType::Wav:
            return load_buffer_wav(data, size);
        case AudioFileType::Mp3:
            return load_buffer_mp3(data, size);
        default:
            fail(InvalidFormat, "Unknown or unsupported audio format");
    }
}

LoadedAudio load_wav(const std::string& path) {
    // The 0 means no size limit, unlike load_audio with its default options.
    const std::vector<uint8_t> bytes = read_file(path, 0);
    return load_buffer_wav(bytes.data(), bytes.size());
}

LoadedAudio load_mp3(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file(path, 0);
    return load_buffer_mp3(bytes.data(), bytes.size());
}

LoadedAudio load_audio(const std::string& path, const AudioLoadOptions& options) {
    const std::vector<uint8_t> bytes = read_file(path, options.max_file_size);
    return load_buffer(bytes.data(), bytes.size());
}

// ---------------------------------------------------------------- writing

namespace {

// Writes the low byte first: 0x1234 in two bytes becomes 0x34, 0x12. Higher bytes are dropped,
// which for a negative sample in 24 bits still leaves its correct two's complement form.
void put_le(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>((value >> (8 * i)) & 0xFF));
}

// Out-of-range samples are clipped and not wrapped. The scale is symmetric, so -1.0 gives -32767
// in 16 bits, not -32768.
int32_t to_pcm(float x, int32_t full_scale) {
    if (x >= 1.0f)
        return full_scale;
    if (x <= -1.0f)
        return -full_scale;
    if (std::isnan(x))
        return 0;  // truncation of NaN is undefined; silence is the honest value
    // Multiplied in double to keep the precision of 24-bit values, then cut toward zero: 0.5 in 16
    // bits is 16383.5 and becomes 16383.
    return static_cast<int32_t>(static_cast<double>(x) * full_scale);
}

}  // namespace

void save_wav(const std::string& path, const float* samples, size_t n, int sample_rate, int bits_per_sample) {
    // All arguments are checked before the file is opened, since opening with "wb" would already
    // empty an existing file.
    if (samples == nullptr)
        fail(InvalidParameter, "Samples pointer is null");
    if (n == 0)
        fail(InvalidParameter, "No samples to save");
    if (sample_rate < 1)
        fail(InvalidParameter, "Invalid sample rate");
    if (bits_per_sample != 16 && bits_per_sample != 24)
        fail(InvalidParameter, "bits_per_sample must be 16 or 24");
    const uint32_t bytes_per_sample = static_cast<uint32_t>(bits_per_sample / 8);
    // The RIFF sizes are 32-bit: a longer file would carry a wrapped,
    // lying header.
    if (n > (0xFFFFFFFFull - 36) / bytes_per_sample)
        fail(InvalidParameter, "Invalid parameter");
    // Cannot wrap after the check above, which lets through at most 2147483629 samples at 16 bits.
    const uint32_t data_bytes = static_cast<uint32_t>(n) * bytes_per_sample;

    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file)
        fail(DecodeFailed, "Failed to create WAV file: " + path);
    std::vector<uint8_t> header;
    header.insert(header.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: 44 bytes of header less 8 are 36, plus the
    // data. Since the length is known in advance, the header is never patched afterwards.
    put_le(header, 36 + data_bytes, 4);
    header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(header, 16, 4);
    put_le(header, 1, 2);  // integer PCM
    put_le(header, 1, 2);  // mono
    put_le(header, static_cast<uint32_t>(sample_rate), 4);
    // Bytes per second, then bytes per frame; with one channel a frame is a single sample.
    put_le(header, static_cast<uint32_t>(sample_rate) * bytes_per_sample, 4);
    put_le(header, bytes_per_sample, 2);
    put_le(header, static_cast<uint32_t>(bits_per_sample), 2);
    header.insert(header.end(), {'d', 'a', 't', 'a'});
    put_le(header, data_bytes, 4);
    if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size())
        fail(DecodeFailed, "Failed to create WAV file: " + path);

    const int32_t full_scale = bits_per_sample == 16 ? 32767 : 8388607;
    const size_t block = 16384;
    std::vector<uint8_t> buffer;
    buffer.reserve(block * bytes_per_sample);
    size_t written = 0;
    // Converted block by block, so a long recording needs only one small buffer.
    for (size_t start = 0; start < n; start += block) {
        const size_t count = std::min(block, n - start);
        buffer.clear();
        for (size_t i = 0; i < count; ++i)
            put_le(buffer, static_cast<uint32_t>(to_pcm(samples[start + i], full_scale)), static_cast<int>(bytes_per_sample));
        const size_t put = std::fwrite(buffer.data(), 1, buffer.size(), file.get());
        written += put / bytes_per_sample;
        // Stopping here leaves written below n, so the error is thrown after the file has been
        // closed.
        if (put != buffer.size())
            break;
    }
    // A failed flush at close loses the tail just as a short write does.
    const bool closed = std::fclose(file.release()) == 0;
    if (written < n || !closed)
        fail(DecodeFailed, "Failed to write all samples");
}

void save_wav(const std::string& path, const std::vector<float>& samples, int sample_rate, int bits_per_sample) {
    // An empty vector may hold no storage at all; it is "no samples", not a
    // null pointer.
    if (samples.empty())
        fail(InvalidParameter, "No samples to save");
    save_wav(path, samples.data(), samples.size(), sample_rate, bits_per_sample);
}

}  // namespace kivora
