#include "plugins/scan/LibraryChecks.h"

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <vector>

namespace tarnvelle::pluginscan
{
namespace
{
template <typename Header, typename Section, typename Symbol>
std::optional<bool> findEntryPoint(const juce::MemoryBlock& data)
{
    const auto* bytes = static_cast<const char*>(data.getData());
    const auto size = data.getSize();
    if (size < sizeof(Header))
        return std::nullopt;
    Header header;
    std::memcpy(&header, bytes, sizeof header);
    if (header.e_type != ET_DYN || header.e_shentsize != sizeof(Section) || header.e_shoff == 0
        || header.e_shoff + (juce::uint64) header.e_shnum * sizeof(Section) > size)
        return std::nullopt;

    std::vector<Section> sections(header.e_shnum);
    std::memcpy(sections.data(), bytes + header.e_shoff, sections.size() * sizeof(Section));
    for (const auto& table : sections)
    {
        if (table.sh_type != SHT_DYNSYM || table.sh_link >= sections.size() || table.sh_entsize != sizeof(Symbol))
            continue;
        const auto& strings = sections[table.sh_link];
        if (table.sh_offset + table.sh_size > size || strings.sh_offset + strings.sh_size > size)
            return std::nullopt;
        for (juce::uint64 offset = 0; offset + sizeof(Symbol) <= table.sh_size; offset += sizeof(Symbol))
        {
            Symbol symbol;
            std::memcpy(&symbol, bytes + table.sh_offset + offset, sizeof symbol);
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.sh_size)
                continue;
            const auto* name = bytes + strings.sh_offset + symbol.st_name;
            const auto room = (size_t) (strings.sh_size - symbol.st_name);
            const auto length = strnlen(name, room);
            const juce::String text(juce::CharPointer_UTF8(name), length);
            if (text == "VSTPluginMain" || text == "main")
                return true;
        }
        return false;
    }
    return std::nullopt;
}
} // namespace

std::optional<bool> exportsVst2EntryPoint(const juce::File& library)
{
    juce::MemoryBlock data;
    // Plug-in libraries are small; a file far beyond any is left to the scan.
    if (! library.existsAsFile() || library.getSize() > 512 * 1024 * 1024 || ! library.loadFileAsData(data) || data.getSize() < EI_NIDENT)
        return std::nullopt;
    const auto* ident = static_cast<const unsigned char*>(data.getData());
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    if (ident[EI_CLASS] == ELFCLASS64)
        return findEntryPoint<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(data);
    if (ident[EI_CLASS] == ELFCLASS32)
        return findEntryPoint<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(data);
    return std::nullopt;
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
