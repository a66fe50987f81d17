#pragma once

namespace audioengine
{
// Float samples to the 32-bit integers an integer-format writer takes, with
// exactly the framework writer's rule (-1 and below to the least integer, 1
// and above to the greatest, the rest scaled by 2^31 - 1 and rounded by its
// add-a-large-constant trick, so even a NaN gives the same bits), two at a
// time in vector registers instead of one at a time.
void convertFloatsToFixed (const float* source, int* dest, int numSamples) noexcept;

// Float samples to integers of a file's depth (16 or 24 bits), rounded to
// the nearest (ties to even) and limited to the depth's range, a NaN to its
// least: a sample read from a file of that depth (its integer over 2^(bits-1))
// comes back as the same integer, which the framework's writer, cutting the
// low bits off its 32-bit integers, does not give for half the positive ones.
void convertFloatsToDepth (const float* source, int* dest, int numSamples, int bitsPerSample) noexcept;
} // namespace audioengine
