#include "monitoring/StackCopyUnwinder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

#include <libunwind.h>

// Exported by the remote library but not declared in its headers: the lookup
// of an address in an object's sorted frame-description table.
using SearchUnwindTable = int (*)(unw_addr_space_t, unw_word_t, unw_dyn_info_t*, unw_proc_info_t*, int, void*);

namespace tarnvelle::stackcapture
{
struct StackCopyUnwinder::Functions
{
    unw_addr_space_t (*createAddressSpace)(unw_accessors_t*, int) = nullptr;
    int (*setCachingPolicy)(unw_addr_space_t, unw_caching_policy_t) = nullptr;
    void (*flushCache)(unw_addr_space_t, unw_word_t, unw_word_t) = nullptr;
    int (*initRemote)(unw_cursor_t*, unw_addr_space_t, void*) = nullptr;
    int (*step)(unw_cursor_t*) = nullptr;
    int (*getRegister)(unw_cursor_t*, unw_regnum_t, unw_word_t*) = nullptr;
    SearchUnwindTable searchTable = nullptr;

    // Each loaded object's executable range and its binary-search table of
    // frame descriptions; rebuilt when objects are loaded or unloaded.
    struct Object
    {
        std::uint64_t codeStart = 0, codeEnd = 0, headerAddress = 0, tableAddress = 0, tableEntries = 0;
    };
    std::vector<Object> objects;
    unsigned long long loadsSeen = ~0ull, unloadsSeen = ~0ull;
};

namespace
{
struct UnwindContext
{
    StackCopyUnwinder::Functions* functions;
    const InterruptedRegisters* registers;
    const unsigned char* copy;
    std::uint64_t copyStart;
    std::size_t copyBytes;
    std::uint64_t stackEnd;
};

// Reads this process's memory without faulting on an unmapped address.
bool readOwnMemory(std::uint64_t address, void* into, std::size_t bytes)
{
    iovec local { into, bytes };
    iovec remote { reinterpret_cast<void*>(address), bytes };
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t) bytes;
}

constexpr unsigned char kEncodingUData4 = 0x03;
constexpr unsigned char kEncodingPcRelSData4 = 0x1b;
constexpr unsigned char kEncodingDataRelSData4 = 0x3b;

int collectObject(dl_phdr_info* info, size_t, void* data)
{
    auto& objects = *static_cast<std::vector<StackCopyUnwinder::Functions::Object>*>(data);
    StackCopyUnwinder::Functions::Object object;
    object.codeStart = ~0ull;
    for (int i = 0; i < info->dlpi_phnum; ++i)
    {
        const auto& header = info->dlpi_phdr[i];
        const auto start = (std::uint64_t) info->dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0)
        {
            object.codeStart = std::min(object.codeStart, start);
            object.codeEnd = std::max(object.codeEnd, start + header.p_memsz);
        }
        else if (header.p_type == PT_GNU_EH_FRAME)
        {
            object.headerAddress = start;
        }
    }
    if (object.headerAddress == 0 || object.codeEnd == 0)
        return 0;

    // The table is usable as it stands only in the layout linkers write:
    // version 1, a 4-byte frame pointer, a 4-byte count and 4-byte entries
    // relative to the header.
    unsigned char head[12];
    if (! readOwnMemory(object.headerAddress, head, sizeof(head)) || head[0] != 1 || head[1] != kEncodingPcRelSData4
        || head[2] != kEncodingUData4 || head[3] != kEncodingDataRelSData4)
        return 0;
    std::uint32_t count = 0;
    std::memcpy(&count, head + 8, 4);
    object.tableAddress = object.headerAddress + 12;
    object.tableEntries = count;
    objects.push_back(object);
    return 0;
}

int findProcInfo(unw_addr_space_t space, unw_word_t ip, unw_proc_info_t* info, int needUnwindInfo, void* arg)
{
    auto* context = static_cast<UnwindContext*>(arg);
    for (const auto& object : context->functions->objects)
    {
        if (ip < object.codeStart || ip >= object.codeEnd)
            continue;
        unw_dyn_info_t table {};
        table.format = UNW_INFO_FORMAT_REMOTE_TABLE;
        table.start_ip = object.codeStart;
        table.end_ip = object.codeEnd;
        table.u.rti.segbase = object.headerAddress;
        table.u.rti.table_data = object.tableAddress;
        // In words: each entry is two 4-byte values.
        table.u.rti.table_len = object.tableEntries * 8 / sizeof(unw_word_t);
        return context->functions->searchTable(space, ip, &table, info, needUnwindInfo, arg);
    }
    return -UNW_ENOINFO;
}

void putUnwindInfo(unw_addr_space_t, unw_proc_info_t*, void*) {}

int getDynamicInfoListAddress(unw_addr_space_t, unw_word_t*, void*)
{
    return -UNW_ENOINFO;
}

int accessMemory(unw_addr_space_t, unw_word_t address, unw_word_t* value, int write, void* arg)
{
    if (write != 0)
        return -UNW_EINVAL;
    auto* context = static_cast<UnwindContext*>(arg);
    if (address >= context->copyStart && address - context->copyStart + sizeof(unw_word_t) <= context->copyBytes)
    {
        std::memcpy(value, context->copy + (address - context->copyStart), sizeof(unw_word_t));
        return 0;
    }
    // The rest of the stack is what the thread has made of it since.
    if (address >= context->copyStart && address < context->stackEnd)
        return -UNW_EINVAL;
    return readOwnMemory(address, value, sizeof(unw_word_t)) ? 0 : -UNW_EINVAL;
}

int accessRegister(unw_addr_space_t, unw_regnum_t reg, unw_word_t* value, int write, void* arg)
{
    if (write != 0 || reg < 0 || reg >= InterruptedRegisters::kCount)
        return -UNW_EBADREG;
    *value = static_cast<UnwindContext*>(arg)->registers->values[reg];
    return 0;
}

int accessFloatRegister(unw_addr_space_t, unw_regnum_t, unw_fpreg_t*, int, void*)
{
    return -UNW_EBADREG;
}

int resume(unw_addr_space_t, unw_cursor_t*, void*)
{
    return -UNW_EINVAL;
}

template <typename Function>
bool lookUp(void* library, const char* name, Function& into)
{
    into = reinterpret_cast<Function>(dlsym(library, name));
    return into != nullptr;
}
} // namespace

StackCopyUnwinder& StackCopyUnwinder::instance()
{
    static auto* unwinder = new StackCopyUnwinder();
    return *unwinder;
}

StackCopyUnwinder::StackCopyUnwinder()
{
    // Reads outside the copy go through process_vm_readv, which a sandbox may
    // refuse: then captures keep unwinding in the handler.
    static const std::uint64_t probe = 0x5eed;
    std::uint64_t probed = 0;
    if (! readOwnMemory((std::uint64_t) &probe, &probed, sizeof(probed)) || probed != probe)
        return;

    // RTLD_LOCAL keeps the library's symbols (its backtrace() among them) out
    // of the process's global scope.
    void* library = dlopen("libunwind-x86_64.so.8", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return;
    auto* f = new Functions();
    if (! (lookUp(library, "_Ux86_64_create_addr_space", f->createAddressSpace)
           && lookUp(library, "_Ux86_64_set_caching_policy", f->setCachingPolicy)
           && lookUp(library, "_Ux86_64_flush_cache", f->flushCache) && lookUp(library, "_Ux86_64_init_remote", f->initRemote)
           && lookUp(library, "_Ux86_64_step", f->step) && lookUp(library, "_Ux86_64_get_reg", f->getRegister)
           && lookUp(library, "_Ux86_64_dwarf_search_unwind_table", f->searchTable)))
    {
        delete f;
        dlclose(library);
        return;
    }
    static unw_accessors_t accessors { &findProcInfo, &putUnwindInfo, &getDynamicInfoListAddress, &accessMemory,
                                       &accessRegister, &accessFloatRegister, &resume, nullptr };
    auto space = f->createAddressSpace(&accessors, 0);
    if (space == nullptr)
    {
        delete f;
        dlclose(library);
        return;
    }
    // The frame rules of an address do not change while its object stays
    // loaded, so they are kept across captures (dropped when objects change).
    f->setCachingPolicy(space, UNW_CACHE_GLOBAL);
    functions = f;
    addressSpace = space;
}

int StackCopyUnwinder::unwind(const InterruptedRegisters& registers, const unsigned char* stackCopy, std::size_t copiedBytes,
                              std::uint64_t stackEnd, std::uint64_t* out, int maxFrames)
{
    if (! available() || maxFrames <= 0)
        return 0;
    auto space = static_cast<unw_addr_space_t>(addressSpace);

    // The counters of loads and unloads say whether the object table (and the
    // rules kept for addresses in it) still describe this process.
    unsigned long long counts[2] = { 0, 0 };
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t size, void* data) {
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs))
            {
                static_cast<unsigned long long*>(data)[0] = info->dlpi_adds;
                static_cast<unsigned long long*>(data)[1] = info->dlpi_subs;
            }
            return 1;
        },
        counts);
    if (counts[0] != functions->loadsSeen || counts[1] != functions->unloadsSeen || functions->objects.empty())
    {
        functions->objects.clear();
        dl_iterate_phdr(&collectObject, &functions->objects);
        functions->flushCache(space, 0, 0);
        functions->loadsSeen = counts[0];
        functions->unloadsSeen = counts[1];
    }

    UnwindContext context { functions, &registers, stackCopy, registers.values[UNW_X86_64_RSP], copiedBytes, stackEnd };
    unw_cursor_t cursor;
    if (functions->initRemote(&cursor, space, &context) < 0)
        return 0;
    int count = 0;
    while (count < maxFrames)
    {
        unw_word_t ip = 0;
        if (functions->getRegister(&cursor, UNW_REG_IP, &ip) < 0 || ip == 0)
            break;
        out[count++] = ip;
        if (functions->step(&cursor) <= 0)
            break;
    }
    return count;
}
} // namespace tarnvelle::stackcapture
