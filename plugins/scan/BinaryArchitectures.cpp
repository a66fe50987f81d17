/*
 * Reads the first bytes of executables and turns the processor field of a PE, ELF or Mach-O header
 * into a short name such as "x86_64" or "elf32-8". binaryArchitectures tries the three readers in
 * turn on one file; the two bundle functions pick files under Contents, pass them through it and
 * merge the names without duplicates. A file that can't be read or recognised gives an empty list.
 * holdsOnly32BitCode judges such a list purely by the spelling of its names, so the spellings made
 * by the readers and the tests made there have to change together.
 */
#include "plugins/scan/BinaryArchitectures.h"

#ifndef TARNVELLE_APP_VERSION
 // A build that defines no version identifies itself as "0.0.0|x64"; builds sharing that text
 // accept each other's remembered failures.
 #define TARNVELLE_APP_VERSION "0.0.0"
#endif

namespace tarnvelle::pluginscan
{
namespace
{
juce::uint16 le16(const juce::uint8* p) { return (juce::uint16) (p[0] | (p[1] << 8)); }
juce::uint16 be16(const juce::uint8* p) { return (juce::uint16) ((p[0] << 8) | p[1]); }
// Each byte is widened before its shift: as a promoted int, p[3] << 24 would overflow for bytes
// from 0x80 up.
juce::uint32 le32(const juce::uint8* p) { return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24); }
juce::uint32 be32(const juce::uint8* p) { return ((juce::uint32) p[0] << 24) | ((juce::uint32) p[1] << 16) | ((juce::uint32) p[2] << 8) | (juce::uint32) p[3]; }

juce::String hex(juce::uint32 v) { return juce::String::toHexString((juce::int64) v); }

// A type without a name here keeps its decimal number, 18 giving "cpu18", which holdsOnly32BitCode
// parses back.
juce::String cpuTypeName(juce::uint32 cpu)
{
    switch (cpu)
    {
        case 7: return "i386";
        case 12: return "arm";
        case 0x1000007: return "x86_64";
        case 0x100000c: return "arm64";
        case 0x200000c: return "arm64_32";
        default: return "cpu" + juce::String((juce::int64) cpu);
    }
}

// A short read is a failure, so no header is judged from a partly filled buffer.
bool readExactly(juce::InputStream& in, void* dest, int bytes)
{
    return in.read(dest, bytes) == bytes;
}

juce::String peMachine(juce::FileInputStream& in)
{
    juce::uint8 dos[64];
    if (! in.setPosition(0) || ! readExactly(in, dos, 64) || dos[0] != 'M' || dos[1] != 'Z')
        return {};

    // The DOS header stores the position of the PE header at byte 60. A value below 64 would point
    // back into the DOS header itself, and the upper limit of 16 MiB rejects damaged values.
    const auto offset = le32(dos + 60);
    if (offset < 64 || offset > 16777216)
        return {};

    // 4 bytes of signature, 20 of file header and the 2-byte magic that opens the optional header:
    // hence the machine at 4 and the magic at 24.
    juce::uint8 header[26];
    if (! in.setPosition((juce::int64) offset) || ! readExactly(in, header, 26))
        return {};
    if (header[0] != 'P' || header[1] != 'E' || header[2] != 0 || header[3] != 0)
        return {};

    const auto machine = le16(header + 4);
    const auto magic = le16(header + 24);
    switch (machine)
    {
        case 0x14c: return "i386";
        case 0x1c0: case 0x1c2: case 0x1c4: return "arm";
        case 0x8664: return "x86_64";
        case 0xa641: return "arm64ec";
        case 0xaa64: return "arm64";
        default: break;
    }
    // For a machine not listed above, the magic still tells the width: machine 0x1f0 with magic
    // 0x10b becomes "pe32-1f0", which counts as 32-bit code.
    if (magic == 0x10b)
        return "pe32-" + hex(machine);
    if (magic == 0x20b)
        return "pe64-" + hex(machine);
    return {};
}

juce::String elfMachine(juce::FileInputStream& in)
{
    juce::uint8 h[20];
    if (! in.setPosition(0) || ! readExactly(in, h, 20))
        return {};
    if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || (h[4] != 1 && h[4] != 2))
        return {};

    // Byte 5 gives the byte order and has to be consulted first: the bytes 00 08 mean 8 in a
    // big-endian file but 2048 in a little-endian one.
    const auto machine = h[5] == 2 ? be16(h + 18) : le16(h + 18);
    switch (machine)
    {
        case 3: return "i386";
        case 40: return "arm";
        case 62: return "x86_64";
        case 183: return "arm64";
        default: return (h[4] == 1 ? "elf32-" : "elf64-") + juce::String((int) machine);
    }
}

juce::StringArray machOArchitectures(const juce::File& file)
{
    juce::FileInputStream in(file);
    juce::uint8 h[8];
    if (! in.openedOk() || ! readExactly(in, h, 8))
        return {};

    const auto magic = be32(h);
    juce::StringArray names;
    if (magic == 0xcafebabe || magic == 0xcafebabf)
    {
        const auto count = be32(h + 4);
        // Java class files open with 0xcafebabe too, and have their version where the count stands
        // here; version 52 is above 16 and so is refused.
        if (count < 1 || count > 16)
            return {};
        const int entrySize = magic == 0xcafebabe ? 20 : 32;
        juce::HeapBlock<juce::uint8> entry((size_t) entrySize);
        for (juce::uint32 i = 0; i < count; ++i)
        {
            // The processor type is the first field of both entry sizes. A table that ends early
            // discards the names already read, so the answer is the full list or none.
            if (! readExactly(in, entry.get(), entrySize))
                return {};
            names.addIfNotAlreadyThere(cpuTypeName(be32(entry.get())));
        }
        return names;
    }
    if (magic == 0xfeedface || magic == 0xfeedfacf)
        return { cpuTypeName(be32(h + 4)) };
    // The magic appears reversed when the header is little-endian, so the type is read that way
    // too: 07 00 00 01 gives 0x1000007, "x86_64".
    if (magic == 0xcefaedfe || magic == 0xcffaedfe)
        return { cpuTypeName(le32(h + 4)) };
    return {};
}

bool isBinaryName(const juce::File& f)
{
    const auto name = f.getFileName().toLowerCase();
    return name.endsWith(".vst3") || name.endsWith(".dll") || name.endsWith(".so");
}

void addAll(juce::StringArray& to, const juce::StringArray& from)
{
    for (const auto& s : from)
        to.addIfNotAlreadyThere(s);
}

// Takes the name from CFBundleExecutable in Info.plist when that file exists, else the bundle's
// own name, so "Foo.vst3" falls back to Contents/MacOS/Foo. The fallback is not checked for
// existence; binaryArchitectures answers empty for a missing file.
juce::File macExecutable(const juce::File& bundle)
{
    const auto contents = bundle.getChildFile("Contents");
    const auto macOS = contents.getChildFile("MacOS");
    if (auto plist = juce::parseXML(contents.getChildFile("Info.plist")))
    {
        if (auto* dict = plist->getChildByName("dict"))
        {
            for (auto* key = dict->getFirstChildElement(); key != nullptr; key = key->getNextElement())
            {
                if (key->hasTagName("key") && key->getAllSubText() == "CFBundleExecutable")
                {
                    // In a plist dict the value is the sibling element that follows its key.
                    auto* next = key->getNextElement();
                    if (next != nullptr && next->hasTagName("string"))
                    {
                        const auto exe = macOS.getChildFile(next->getAllSubText().trim());
                        if (exe.existsAsFile())
                            return exe;
                    }
                    break;
                }
            }
        }
    }
    return macOS.getChildFile(bundle.getFileNameWithoutExtension());
}

// Sorting makes the order of the resulting names independent of the order in which the file system
// lists a folder.
juce::Array<juce::File> sortedChildren(const juce::File& folder, int what)
{
    auto children = folder.findChildFiles(what, false, "*", juce::File::FollowSymlinks::yes);
    children.sort();
    return children;
}
} // namespace

juce::StringArray binaryArchitectures(const juce::File& file)
{
    if (! file.existsAsFile())
        return {};
    {
        // Both readers seek to 0 first, so they can share this stream. The block closes it before
        // machOArchitectures opens its own.
        juce::FileInputStream in(file);
        if (! in.openedOk())
            return {};
        if (auto pe = peMachine(in); pe.isNotEmpty())
            return { pe };
        if (auto elf = elfMachine(in); elf.isNotEmpty())
            return { elf };
    }
    return machOArchitectures(file);
}

juce::StringArray pluginBinaryArchitectures(const juce::String& id)
{
    if (id.isEmpty() || id.startsWithIgnoreCase("AudioUnit:") || ! juce::File::isAbsolutePath(id))
        return {};
    const juce::File path(id);
    if (path.existsAsFile())
        return binaryArchitectures(path);
    if (! path.isDirectory())
        return {};

    juce::StringArray names;
    addAll(names, binaryArchitectures(macExecutable(path)));
    for (const auto& folder : sortedChildren(path.getChildFile("Contents"), juce::File::findDirectories))
    {
        const auto n = folder.getFileName();
        // The MacOS executable has already been read through macExecutable, so its folder is not
        // walked again.
        if (n.equalsIgnoreCase("MacOS") || n.equalsIgnoreCase("Resources"))
            continue;
        for (const auto& f : sortedChildren(folder, juce::File::findFiles))
            if (isBinaryName(f))
                addAll(names, binaryArchitectures(f));
    }
    return names;
}

juce::StringArray hostBinaryArchitectures(const juce::String& id, PluginHostOs)
{
    if (id.isEmpty() || id.startsWithIgnoreCase("AudioUnit:") || ! juce::File::isAbsolutePath(id))
        return {};
    const juce::File path(id);
    if (path.existsAsFile())
        return binaryArchitectures(path);
    if (! path.isDirectory())
        return {};

    juce::StringArray names;
    // Folders ending in "-linux" count whatever their processor prefix: i386-linux and
    // x86_64-linux together can give both "i386" and "x86_64", a list that holdsOnly32BitCode
    // answers with false.
    for (const auto& folder : sortedChildren(path.getChildFile("Contents"), juce::File::findDirectories))
        if (folder.getFileName().toLowerCase().endsWith("-linux"))
            for (const auto& f : sortedChildren(folder, juce::File::findFiles))
                if (isBinaryName(f))
                    addAll(names, binaryArchitectures(f));
    return names;
}

// One name that is not known to be 32-bit settles the answer as false, and so does an empty list,
// because nothing is known about such a file.
bool holdsOnly32BitCode(const juce::StringArray& architectures)
{
    if (architectures.isEmpty())
        return false;
    for (const auto& name : architectures)
    {
        if (name == "i386" || name == "arm" || name.startsWith("pe32-") || name.startsWith("elf32-"))
            continue;
        if (name.startsWith("cpu") && name.substring(3).containsOnly("0123456789"))
        {
            const auto value = (juce::uint32) name.substring(3).getLargeIntValue();
            // Either of these two bits marks a type as not plain 32-bit: "cpu18" has neither and
            // passes, while "cpu16777234" (0x1000012) has the first and makes the answer false.
            if ((value & 0x1000000u) == 0 && (value & 0x2000000u) == 0)
                continue;
        }
        return false;
    }
    return true;
}

juce::String currentHostIdentity()
{
    return juce::String(TARNVELLE_APP_VERSION) + "|x64";
}
} // namespace tarnvelle::pluginscan
