#pragma once

namespace audioengine
{
// Float samples to the 32-bit integers an integer-format writer takes, with
// exactly the framework writer's rule (-1 and below to the least integer, 1
// and above to the greatest, the rest scaled by 2^31 - 1 and rounded by its
// add-a-large-constant trick, so even a NaN gives the same bits), two at a
// time in vector registers instead of one at a time.
void convertFloatsToFixed (const float* source, int* dest, int numSamples) noexcept;
} // namespace audioengine
