/*
 * Renames through renameat2 with RENAME_NOREPLACE, so the kernel checks for a taken name and moves
 * in one operation.
 */
#include "platform/MoveWithoutReplacing.h"

#include <fcntl.h>
#include <stdio.h>

namespace tarnvelle
{
bool moveWithoutReplacing(const juce::File& from, const juce::File& to)
{
    return ::renameat2(AT_FDCWD, from.getFullPathName().toRawUTF8(), AT_FDCWD, to.getFullPathName().toRawUTF8(),
                       RENAME_NOREPLACE)
           == 0;
}
} // namespace tarnvelle
