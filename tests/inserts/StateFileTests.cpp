// Content-addressed state files: references, writes, verified reads and copies.
#include "plugins/inserts/PluginStateFiles.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

using namespace tarnvelle::plugin_state;
using tarnvelle::test::TempFolder;

namespace
{
// Replaces one property on a clone, so the reference passed in stays intact for later cases. Calls
// can be nested to change two properties. The reference must hold an object, since the pointer is
// used without a null check.
juce::var changed(const juce::var& reference, const char* key, const juce::var& value)
{
    auto copy = reference.getDynamicObject()->clone();
    copy->setProperty(key, value);
    return juce::var(copy.get());
}
} // namespace

TEST(PluginStateFiles, OnlyReferencesInTheirExactFormAreValid)
{
    // The length is given explicitly, so the block holds the 11 characters and no terminating
    // zero.
    const juce::MemoryBlock blob("state bytes", 11);
    const auto reference = makeReference(blob);
    const auto digest = reference["sha256"].toString();
    const auto path = reference["path"].toString();
    // Pins the file name to the digest: equal bytes lead to one path, and the reference's two
    // fields have to agree.
    EXPECT_EQ(path, "plugin-state/sha256-" + digest + ".tvs-plugin-state");

    struct Case
    {
        const char* what;
        juce::var reference;
        bool valid;
    };
    // Most cases break one thing. A SHA-256 digest has 64 hex digits, so substring(1) leaves 63;
    // that case and the "g" one change the path to match, so the refusal must come from the
    // digest's form and not from a mismatch. The digest passes in upper case beside its lower-case
    // path, while the path itself must match exactly.
    const Case cases[] = {
        { "as made", reference, true },
        { "version 2", changed(reference, "version", 2), false },
        { "no version", [&] { auto c = reference.getDynamicObject()->clone(); c->removeProperty("version"); return juce::var(c.get()); }(), false },
        { "size -1", changed(reference, "size", -1), false },
        { "63 digits", changed(changed(reference, "sha256", digest.substring(1)), "path", "plugin-state/sha256-" + digest.substring(1) + ".tvs-plugin-state"), false },
        { "a g", changed(changed(reference, "sha256", "g" + digest.substring(1)), "path", "plugin-state/sha256-g" + digest.substring(1) + ".tvs-plugin-state"), false },
        { "upper-case digest", changed(reference, "sha256", digest.toUpperCase()), true },
        { "upper-case path", changed(reference, "path", path.toUpperCase()), false },
        { "other folder", changed(reference, "path", "state/sha256-" + digest + ".tvs-plugin-state"), false },
        { "other extension", changed(reference, "path", "plugin-state/sha256-" + digest + ".bin"), false },
        { "not an object", juce::var("x"), false },
    };
    for (const auto& c : cases)
    {
        // Fresh outputs for each case; only the verdict is checked, not what is filled in.
        juce::String p, s;
        juce::int64 size = 0;
        EXPECT_EQ(isValidReference(c.reference, p, s, size), c.valid) << c.what;
    }
}

TEST(PluginStateFiles, OneFilePerContentAndOnlyVerifiedBytesAreReadOrCopied)
{
    TempFolder project, copy;
    const juce::MemoryBlock blob("plug-in state", 13);
    juce::String error;
    ASSERT_TRUE(writeSidecar(blob, project.file(), error)) << error;
    const auto reference = makeReference(blob);
    const auto file = project.file().getChildFile(reference["path"].toString());
    const auto written = file.getLastModificationTime();
    // Moved back an hour so that a second write would show in the time stamp, however soon it
    // follows the first.
    file.setLastModificationTime(written - juce::RelativeTime::hours(1));
    ASSERT_TRUE(writeSidecar(blob, project.file(), error)) << error;
    EXPECT_EQ(file.getLastModificationTime(), written - juce::RelativeTime::hours(1)); // not written again
    // Counting folders and files of any name also catches a temporary file left behind by a write.
    EXPECT_EQ(project.file().getChildFile("plugin-state").getNumberOfChildFiles(juce::File::findFilesAndDirectories), 1);

    // An empty block is refused, not stored as an empty file.
    EXPECT_FALSE(writeSidecar({}, project.file(), error));
    EXPECT_EQ(error, "Could not atomically write external plugin state sidecar.");

    // References that are not an array count as nothing to copy, which succeeds even without
    // folders.
    EXPECT_TRUE(copySidecars({}, {}, juce::var("not a list"), error));
    juce::Array<juce::var> references { reference };
    ASSERT_TRUE(copySidecars(project.file(), copy.file(), references, error)) << error;
    EXPECT_EQ(readVerifiedSidecar(copy.file(), reference), blob);

    // One byte changed, same size: never read, never copied.
    juce::MemoryBlock edited(blob);
    edited[0] = 'P';
    file.replaceWithData(edited.getData(), edited.getSize());
    EXPECT_FALSE(readVerifiedSidecar(project.file(), reference).has_value());
    // A new folder, because the earlier target already holds a good copy of this file.
    TempFolder other;
    EXPECT_FALSE(copySidecars(project.file(), other.file(), references, error));
    EXPECT_EQ(error, "External plugin state sidecar failed hash verification: " + reference["path"].toString());

    // A missing file gets its own message, distinct from changed bytes.
    file.deleteFile();
    EXPECT_FALSE(copySidecars(project.file(), other.file(), references, error));
    EXPECT_EQ(error, "External plugin state sidecar is missing: " + reference["path"].toString());
}
