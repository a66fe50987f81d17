/*
 * Supplies test data (digests, Base64, repeatable random bytes) and a way to test file permissions
 * without root's exemptions. A permission test creates its files in a SharedTempFolder, can hand
 * them over with giveToNobody(), and evaluates its condition through runAsNobody(), whose forked
 * child reports back by exit code alone.
 */
#include "tests/services/ServicesTestSupport.h"

#include "services/FileServiceHelpers.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnvelle::test
{
juce::String sha256Of(const juce::MemoryBlock& data)
{
    return tarnvelle::fileservice::sha256Hex(data.getData(), data.getSize());
}

juce::String sha256Of(const juce::String& text)
{
    return sha256Of(bytesOf(text));
}

juce::String standardBase64(const juce::MemoryBlock& data)
{
    return juce::Base64::toBase64(data.getData(), data.getSize());
}

juce::MemoryBlock bytesOf(const juce::String& text)
{
    return juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::MemoryBlock randomBytes(size_t size, int seed)
{
    juce::MemoryBlock block(size);
    juce::Random random(seed);
    random.fillBitsRandomly(block.getData(), block.getSize());
    return block;
}

juce::File homeFolder()
{
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory);
}

bool runAsNobody(const std::function<bool()>& check)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        const gid_t group = 65534;
        // The groups change first, because a process that has given up root may no longer set
        // them.
        if (::setgroups(1, &group) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    // The child exits with 0 for true, 1 for false and 2 when the change of user failed, so a
    // failed change also reads as false.
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void giveToNobody(const juce::File& file)
{
    [[maybe_unused]] auto r = ::chown(file.getFullPathName().toRawUTF8(), 65534, 65534);
}

SharedTempFolder::SharedTempFolder()
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char name[] = "/tmp/tv-perm-XXXXXX";
    if (::mkdtemp(name) != nullptr)
    {
        folder = juce::File(name);
        ::chmod(name, 0711);
    }
}

SharedTempFolder::~SharedTempFolder()
{
    // The path stays empty when mkdtemp failed, and then there is nothing to delete.
    if (folder != juce::File())
        folder.deleteRecursively();
}
} // namespace tarnvelle::test
