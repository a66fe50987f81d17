#pragma once

#include <cstddef>

// Publishes meter frames to the page; frames up to the inline limit go inline,
// larger ones through the snapshot store. Until the meter manager measures
// levels there is no frame, so publishing does nothing.
class MeterFramePublisher
{
public:
    explicit MeterFramePublisher(std::size_t inlineFrameLimitBytes) : inlineLimit(inlineFrameLimitBytes) {}

    std::size_t getInlineFrameLimit() const noexcept { return inlineLimit; }

    // Called by the main timer on its meter cadence.
    void publish() noexcept {}

private:
    std::size_t inlineLimit;
};
