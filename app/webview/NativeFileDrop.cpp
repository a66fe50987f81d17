/*
 * Turns the phases of a native drag into page events. Phases other than "drop" are passed on with
 * their position; a drop is filtered file by file, and the files that pass go out together under
 * one fresh id. Accepted MIDI paths are also entered in the selected MIDI list, which the resource
 * provider consults when the page asks for their contents.
 */
#include "app/webview/NativeFileDrop.h"

#include "diagnostics/LogLine.h"

#include <sys/random.h>

namespace tarnvelle
{
bool isAcceptedDroppedAudioFile(const juce::String& path)
{
    // Only the name is examined, never the contents; lower-casing lets "Take.WAV" through.
    static const juce::StringArray extensions { ".wav", ".wave", ".aif", ".aiff", ".flac", ".mp3", ".ogg", ".m4a", ".aac", ".wma" };
    return extensions.contains(juce::File::createFileWithoutCheckingPath(path).getFileExtension().toLowerCase());
}

juce::String createDropId()
{
    unsigned char bytes[16] = {};
    // A failed or short read falls back to juce::Random, which refills all 16 bytes.
    if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes)))
    {
        juce::Random random;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(random.nextInt(256));
    }
    // The masks keep the random low bits: 0xab becomes 0x4b here, and 0xff becomes 0xbf in byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // a version-4 UUID
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    return juce::String::toHexString(bytes, sizeof(bytes), 0).toLowerCase();
}

void handleNativeFileDrop(const juce::String& phase, const juce::StringArray& paths, int clientX, int clientY,
                          SelectedMidiFiles& selectedMidi, const PagePush& push)
{
    if (phase != "move")
        logLine("native-file-drop", "phase=" + phase + " paths=" + juce::String(paths.size()) + " x=" + juce::String(clientX)
                                        + " y=" + juce::String(clientY));

    if (phase != "drop")
    {
        // Owned from the start: without a push there is nobody to take it.
        juce::DynamicObject::Ptr drag(new juce::DynamicObject());
        drag->setProperty("phase", phase);
        drag->setProperty("clientX", clientX);
        drag->setProperty("clientY", clientY);
        if (push)
            push("nativeAudioFileDrag", juce::var(drag.get()));
        return;
    }

    juce::Array<juce::var> files;
    for (auto& path : paths)
    {
        const bool midi = ResourceProvider::isSupportedTimelineMidiFile(path);
        if (! midi && ! isAcceptedDroppedAudioFile(path))
            continue;
        const auto file = juce::File::createFileWithoutCheckingPath(path);
        // Folders, missing files and relative paths are dropped silently; the remaining files
        // still go through.
        if (! juce::File::isAbsolutePath(path) || ! file.existsAsFile())
            continue;
        // Added before the push, so the page can request the file as soon as it hears of it. The
        // list compares exact text, so this must be the same string as the "path" property below.
        if (midi)
            selectedMidi.add(file.getFullPathName());

        auto* entry = new juce::DynamicObject();
        entry->setProperty("path", file.getFullPathName());
        entry->setProperty("name", file.getFileName());
        files.add(juce::var(entry));
    }

    // A drop with no accepted file sends no event.
    if (files.isEmpty())
        return;

    juce::DynamicObject::Ptr dropped(new juce::DynamicObject());
    dropped->setProperty("dropId", createDropId());
    dropped->setProperty("files", files);
    dropped->setProperty("clientX", clientX);
    dropped->setProperty("clientY", clientY);
    if (push)
        push("nativeAudioFilesDropped", juce::var(dropped.get()));
}
} // namespace tarnvelle
