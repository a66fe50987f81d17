#pragma once

#include "audioengine/core/Time.h"
#include "audioengine/devices/WaveInputDevice.h"
#include "audioengine/recording/TakeRelocation.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace audioengine
{
class AudioTrack;
class DeviceManager;
class Edit;
class WaveAudioClip;

// Records one audio take from a wave input onto a track. The device thread
// hands each input block to a lock-free FIFO from the punch-in sample on; the
// shared "RecordWriter" thread writes the 24-bit WAV file. stop() closes the
// file and places the clip, or deletes the file when the take is discarded.
class AudioTakeRecorder : private WaveInputDevice::Consumer
{
public:
    AudioTakeRecorder (Edit&, WaveInputDevice&, AudioTrack& target, TimePosition punchIn);
    ~AudioTakeRecorder() override;

    // Message thread: opens the take file and starts capturing. The error text
    // says why a take could not start; nothing is left behind then.
    juce::Result start();
    bool isRecording() const { return recording; }
    const juce::File& getFile() const { return file; }

    // Message thread: ends the take. Kept takes become a clip at the punch-in
    // whose offset is the device's round trip plus the record adjustment;
    // discarded takes leave no clip and no file. Answers the clip, if any.
    // With a loop the clip covers the loop range and plays the last complete
    // pass (or, with none complete, the take from the punch-in).
    juce::ReferenceCountedObjectPtr<WaveAudioClip> stop (bool discard, std::optional<TimeRange> loop = {});

    // Samples the FIFO could not take because the writer fell behind. They
    // become silence in the file once the writer has room again, so what
    // follows a stall stays where it was played.
    juce::int64 getDroppedSamples() const { return dropped.load(); }
    double getDroppedSeconds() const { return sampleRate > 0 ? (double) getDroppedSamples() / sampleRate : 0.0; }
    // False while dropped audio still waits to be written as silence.
    bool isWriterCaughtUp() const { return pendingSilence.load() == 0; }
    // Audio recorded but never written, because the disk was full: the take
    // ends where its file ends. Known after stop().
    double getUnwrittenSeconds() const { return sampleRate > 0 ? (double) unwritten / sampleRate : 0.0; }

    // Where the take's file went when its folder (or the file itself) was
    // moved or removed while recording (its track is the take's). Known
    // after stop().
    const std::optional<TakeRelocation>& getRelocation() const { return relocation; }

    // The one thread that writes every take's file (tests hold it to stall the writer).
    static juce::TimeSliceThread& getWriterThread();
    // Called when the last engine goes: no take is left to write.
    static void stopWriterThread();

private:
    Edit& edit;
    WaveInputDevice& input;
    DeviceManager& devices;
    juce::ReferenceCountedObjectPtr<AudioTrack> track;
    TimePosition punchIn;
    double sampleRate = 0;
    juce::File file;
    bool recording = false;
    std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> writer;
    std::atomic<juce::int64> written { 0 }, dropped { 0 }, pendingSilence { 0 };
    std::vector<float> silence;   // zeros written in place of dropped audio, made at the start
    std::atomic<juce::int64> firstCapturedSample { -1 };   // where the file really begins
    juce::int64 punchInSample = 0;
    juce::int64 unwritten = 0;
    double roundTripSeconds = 0;   // taken at the start: the device may be gone at the stop
    bool fromTrackOutput = false;
    // The take file as it was made: the writer writes into this file
    // whatever its name becomes, and the stop finds it through this.
    int descriptor = -1;
    std::optional<TakeRelocation> relocation;

    void acceptInputBuffer (const InputBufferView&) override;
    juce::int64 framesInFile() const;
    // Follows the take file to where it is now, or (when asked) writes it
    // again where it was made when it was deleted; sets `file` and `relocation`.
    void followTakeFile (bool writeAgainWhenDeleted);
    void closeDescriptor();
};
} // namespace audioengine
