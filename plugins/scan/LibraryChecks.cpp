#include "plugins/scan/LibraryChecks.h"

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <vector>

namespace tarnvelle::pluginscan
{
namespace
{
// True when [offset, offset + length) lies inside a file of `size` bytes;
// written so that no offset a damaged file holds can wrap the sum.
bool inside(juce::uint64 offset, juce::uint64 length, size_t size)
{
    return offset <= size && length <= size - offset;
}

// The section headers of a shared library, when its ELF header and section
// table lie inside the file.
template <typename Header, typename Section>
std::optional<std::vector<Section>> sectionsOf(const juce::MemoryBlock& data)
{
    const auto* bytes = static_cast<const char*>(data.getData());
    const auto size = data.getSize();
    if (size < sizeof(Header))
        return std::nullopt;
    Header header;
    std::memcpy(&header, bytes, sizeof header);
    if (header.e_type != ET_DYN || header.e_shentsize != sizeof(Section) || header.e_shoff == 0
        || ! inside(header.e_shoff, (juce::uint64) header.e_shnum * sizeof(Section), size))
        return std::nullopt;
    std::vector<Section> sections(header.e_shnum);
    std::memcpy(sections.data(), bytes + header.e_shoff, sections.size() * sizeof(Section));
    return sections;
}

// Each entry of the first section of `type` whose entries are `Entry`, with
// that section's string table, until `visit` returns false; false when there
// is no such section, nullopt when it or its strings lie outside the file.
template <typename Header, typename Section, typename Entry, typename Visit>
std::optional<bool> visitEntries(const juce::MemoryBlock& data, juce::uint32 type, Visit&& visit)
{
    const auto sections = sectionsOf<Header, Section>(data);
    if (! sections)
        return std::nullopt;
    const auto* bytes = static_cast<const char*>(data.getData());
    const auto size = data.getSize();
    for (const auto& table : *sections)
    {
        if (table.sh_type != type || table.sh_link >= sections->size() || table.sh_entsize != sizeof(Entry))
            continue;
        const auto& strings = (*sections)[table.sh_link];
        if (! inside(table.sh_offset, table.sh_size, size) || ! inside(strings.sh_offset, strings.sh_size, size))
            return std::nullopt;
        // The text at `at` in the string table, cut at the table's end.
        const auto text = [&](juce::uint64 at) {
            const auto* name = bytes + strings.sh_offset + at;
            return juce::String(juce::CharPointer_UTF8(name), strnlen(name, (size_t) (strings.sh_size - at)));
        };
        for (juce::uint64 offset = 0; offset + sizeof(Entry) <= table.sh_size; offset += sizeof(Entry))
        {
            Entry entry;
            std::memcpy(&entry, bytes + table.sh_offset + offset, sizeof entry);
            if (! visit(entry, (juce::uint64) strings.sh_size, text))
                break;
        }
        return true;
    }
    return false;
}

template <typename Header, typename Section, typename Symbol>
std::optional<bool> findEntryPoint(const juce::MemoryBlock& data)
{
    bool found = false;
    const auto read = visitEntries<Header, Section, Symbol>(data, SHT_DYNSYM, [&](const Symbol& symbol, juce::uint64 stringsSize, const auto& text) {
        if (symbol.st_shndx != SHN_UNDEF && symbol.st_name < stringsSize)
        {
            const auto name = text(symbol.st_name);
            found = name == "VSTPluginMain" || name == "main";
        }
        return ! found;
    });
    if (! read || ! *read)
        return std::nullopt;
    return found;
}

template <typename Header, typename Section, typename Dynamic>
std::optional<juce::StringArray> findNeeded(const juce::MemoryBlock& data)
{
    juce::StringArray needed;
    const auto read = visitEntries<Header, Section, Dynamic>(data, SHT_DYNAMIC, [&](const Dynamic& entry, juce::uint64 stringsSize, const auto& text) {
        if (entry.d_tag == DT_NULL)
            return false;
        if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < stringsSize)
            needed.add(text(entry.d_un.d_val));
        return true;
    });
    if (! read || ! *read)
        return std::nullopt;
    return needed;
}

// The library's bytes when it is a little-endian ELF file of a size a plug-in
// library has (a file far beyond any is left to the scan); the ELF class in `elfClass`.
bool readElf(const juce::File& library, juce::MemoryBlock& data, unsigned char& elfClass)
{
    if (! library.existsAsFile() || library.getSize() > 512 * 1024 * 1024 || ! library.loadFileAsData(data) || data.getSize() < EI_NIDENT)
        return false;
    const auto* ident = static_cast<const unsigned char*>(data.getData());
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB)
        return false;
    elfClass = ident[EI_CLASS];
    return true;
}
} // namespace

std::optional<bool> exportsVst2EntryPoint(const juce::File& library)
{
    juce::MemoryBlock data;
    unsigned char elfClass = 0;
    if (! readElf(library, data, elfClass))
        return std::nullopt;
    if (elfClass == ELFCLASS64)
        return findEntryPoint<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(data);
    if (elfClass == ELFCLASS32)
        return findEntryPoint<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(data);
    return std::nullopt;
}

std::optional<juce::StringArray> neededLibraries(const juce::File& library)
{
    juce::MemoryBlock data;
    unsigned char elfClass = 0;
    if (! readElf(library, data, elfClass))
        return std::nullopt;
    if (elfClass == ELFCLASS64)
        return findNeeded<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(data);
    if (elfClass == ELFCLASS32)
        return findNeeded<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(data);
    return std::nullopt;
}

bool needsGtk2(const juce::File& library)
{
    if (const auto needed = neededLibraries(library))
        for (const auto& name : *needed)
            if (name.startsWith("libgtk-x11-2.0.so") || name.startsWith("libgdk-x11-2.0.so"))
                return true;
    return false;
}

juce::File pluginLibraryFile(const juce::String& fileOrIdentifier)
{
    if (! juce::File::isAbsolutePath(fileOrIdentifier))
        return {};
    const juce::File file(fileOrIdentifier);
    if (file.isDirectory() && file.hasFileExtension("vst3"))
        return file.getChildFile("Contents").getChildFile("x86_64-linux").getChildFile(file.getFileNameWithoutExtension() + ".so");
    return file;
}

juce::String describeLoaderError(const juce::String& loaderMessage, const juce::File& library)
{
    const auto message = loaderMessage.trim();
    // "libfoo.so.1: cannot open shared object file: No such file or directory"
    // names the library itself when that is what is missing.
    const auto missingMarker = ": cannot open shared object file";
    if (message.contains(missingMarker))
    {
        const auto missing = message.upToFirstOccurrenceOf(missingMarker, false, false).trim();
        if (missing.isNotEmpty() && missing != library.getFullPathName())
            return "needs " + juce::File::createFileWithoutCheckingPath(missing).getFileName() + ", which is not installed";
    }
    if (message.startsWith(library.getFullPathName() + ": "))
        return message.fromFirstOccurrenceOf(": ", false, false).trim();
    return message;
}

juce::String libraryLoadError(const juce::File& library)
{
    if (! library.existsAsFile())
        return {};
    dlerror();
    if (auto* handle = dlopen(library.getFullPathName().toRawUTF8(), RTLD_LAZY | RTLD_LOCAL))
    {
        dlclose(handle);
        return {};
    }
    const auto* error = dlerror();
    return describeLoaderError(error != nullptr ? juce::String::fromUTF8(error) : juce::String("the system could not load it"), library);
}
} // namespace tarnvelle::pluginscan
