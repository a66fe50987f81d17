#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivora {

// Samples of a decoded file, mixed down to one channel.
struct LoadedAudio {
    int sample_rate = 0;
    std::vector<float> samples;
};

struct AudioLoadOptions {
    size_t max_file_size = 0;  // bytes; 0: no limit
};

// 500 MiB: large enough for any song, small enough to refuse a stray disk image.
inline constexpr AudioLoadOptions kDefaultLoadOptions{524288000};

enum class AudioFileType : int { Unknown = 0, Wav = 1, Mp3 = 2 };

AudioFileType detect_format(const uint8_t* data, size_t size);

LoadedAudio load_buffer_wav(const uint8_t* data, size_t size);
LoadedAudio load_buffer_mp3(const uint8_t* data, size_t size);
LoadedAudio load_buffer(const uint8_t* data, size_t size);

LoadedAudio load_wav(const std::string& path);
LoadedAudio load_mp3(const std::string& path);
LoadedAudio load_audio(const std::string& path, const AudioLoadOptions& options = kDefaultLoadOptions);

// Mono integer PCM WAV, 16 or 24 bits.
void save_wav(const std::string& path, const float* samples, size_t n, int sample_rate, int bits_per_sample = 16);
void save_wav(const std::string& path, const std::vector<float>& samples, int sample_rate, int bits_per_sample = 16);

}  // namespace kivora
