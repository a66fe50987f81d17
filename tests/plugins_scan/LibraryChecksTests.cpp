// The reading of a plug-in library's ELF tables before any of its code runs,
// on an in-tree VST2 plug-in and on damaged copies of it.
#include "plugins/scan/LibraryChecks.h"

#include "TestPluginPaths.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <functional>

namespace
{
using namespace tarnvelle::pluginscan;
namespace testplugins = tarnvelle::test::plugins;

// Gives each caller its own copy of the bytes, so a damage done to one never reaches the plug-in
// on disk or the next case.
juce::MemoryBlock bytesOf(const juce::File& file)
{
    juce::MemoryBlock data;
    EXPECT_TRUE(file.loadFileAsData(data)) << file.getFullPathName();
    return data;
}

// The section header of the first section of `type`, inside `data`.
Elf64_Shdr* sectionOfType(juce::MemoryBlock& data, juce::uint32 type)
{
    // The result points into `data`, so writing through it damages that copy, and it lasts as long
    // as the block is not resized. The lookup trusts the header's own offset, so it must run
    // before that offset is damaged.
    auto* bytes = static_cast<char*>(data.getData());
    auto* header = reinterpret_cast<Elf64_Ehdr*>(bytes);
    auto* sections = reinterpret_cast<Elf64_Shdr*>(bytes + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i)
        if (sections[i].sh_type == type)
            return sections + i;
    return nullptr;
}

// For the symbol table and the dynamic section, sh_link is the index of the string table that
// holds their names. Both may lead to the same table.
Elf64_Shdr* stringsOfSection(juce::MemoryBlock& data, juce::uint32 type)
{
    auto* bytes = static_cast<char*>(data.getData());
    auto* header = reinterpret_cast<Elf64_Ehdr*>(bytes);
    auto* sections = reinterpret_cast<Elf64_Shdr*>(bytes + header->e_shoff);
    return sections + sectionOfType(data, type)->sh_link;
}

TEST(LibraryChecks, APluginLibraryIsReadAndADamagedCopyIsRefusedWithoutReadingOutsideIt)
{
    const juce::File plugin(testplugins::vst("TestGain"));
    ASSERT_TRUE(plugin.existsAsFile()) << plugin.getFullPathName();

    EXPECT_EQ(exportsVst2EntryPoint(plugin), std::optional<bool>(true));
    const auto needed = neededLibraries(plugin);
    ASSERT_TRUE(needed.has_value());
    EXPECT_TRUE(needed->contains("libc.so.6")) << needed->joinIntoString(", ");
    EXPECT_FALSE(needsGtk2(plugin));

    // This is 0xFFFFFFFFFFFFFFF0. Adding a 64-byte section header wraps round to 48, so a check
    // that only compares offset plus length with the file size would let it through.
    const auto far = ~(juce::uint64) 0 - 15; // an offset whose sum with any length wraps
    // Each damage, and whether it leaves the entry point (the symbols) and
    // the needed libraries (the dynamic section) unreadable.
    struct Damage
    {
        const char* what;
        std::function<void(juce::MemoryBlock&)> apply;
        // False means that the case makes no claim, not that the part stays readable: damage to a
        // shared string table can reach both.
        bool symbolsUnreadable, librariesUnreadable;
    };
    const Damage damages[] = {
        { "the section table's offset", [&](juce::MemoryBlock& d) { reinterpret_cast<Elf64_Ehdr*>(d.getData())->e_shoff = far; }, true, true },
        { "the section table past the end", [](juce::MemoryBlock& d) {
              // Leaves room for exactly one 64-byte header before the end of the file. The first
              // entry can be read, but a table of more entries runs past the end.
              reinterpret_cast<Elf64_Ehdr*>(d.getData())->e_shoff = d.getSize() - sizeof(Elf64_Shdr);
          }, true, true },
        { "the symbol table's offset", [&](juce::MemoryBlock& d) { sectionOfType(d, SHT_DYNSYM)->sh_offset = far; }, true, false },
        { "the symbol table's size", [&](juce::MemoryBlock& d) { sectionOfType(d, SHT_DYNSYM)->sh_size = far; }, true, false },
        { "the symbol names' offset", [&](juce::MemoryBlock& d) { stringsOfSection(d, SHT_DYNSYM)->sh_offset = far; }, true, false },
        { "the dynamic section's offset", [&](juce::MemoryBlock& d) { sectionOfType(d, SHT_DYNAMIC)->sh_offset = far; }, false, true },
        { "the library names' size", [&](juce::MemoryBlock& d) { stringsOfSection(d, SHT_DYNAMIC)->sh_size = far; }, false, true },
    };
    for (const auto& damage : damages)
    {
        SCOPED_TRACE(damage.what);
        // Starts again from the intact plug-in, so each case carries a single damage.
        auto data = bytesOf(plugin);
        damage.apply(data);
        const auto copy = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("Damaged.so");
        ASSERT_TRUE(copy.replaceWithData(data.getData(), data.getSize()));
        if (damage.symbolsUnreadable)
        {
            EXPECT_EQ(exportsVst2EntryPoint(copy), std::nullopt);
        }
        if (damage.librariesUnreadable)
        {
            EXPECT_EQ(neededLibraries(copy), std::nullopt);
            // An unreadable library gives a plain false here, where neededLibraries gives no
            // value. A caller that must tell "no GTK 2" from "could not read" has to ask the
            // latter.
            EXPECT_FALSE(needsGtk2(copy));
        }
    }

    // The first half of the file: its section table is gone.
    auto data = bytesOf(plugin);
    const auto half = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("Half.so");
    // The ELF header survives in the first half, so it still gives the old table offset, which now
    // lies outside the file.
    ASSERT_TRUE(half.replaceWithData(data.getData(), data.getSize() / 2));
    EXPECT_EQ(exportsVst2EntryPoint(half), std::nullopt);
    EXPECT_EQ(neededLibraries(half), std::nullopt);
}
} // namespace
