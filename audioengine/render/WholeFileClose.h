#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace audioengine
{
// The framework's file stream writes what it still buffers when it is
// deleted, where a failure (a disk that filled up at the last moment) cannot
// be told. Deletes `owner` (a writer owning `stream`, or the stream itself)
// and answers whether `file` then holds all the stream had taken: at least
// as many bytes as its position said just before.
template <typename Owner>
bool closeWholly (std::unique_ptr<Owner>& owner, juce::OutputStream* stream, const juce::File& file)
{
    const auto taken = stream != nullptr ? stream->getPosition() : (juce::int64) 0;
    owner.reset();
    return stream == nullptr || file.getSize() >= taken;
}
} // namespace audioengine
