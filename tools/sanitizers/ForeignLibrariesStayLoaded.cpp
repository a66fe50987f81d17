// AddressSanitizer builds only: a library that was not built with the
// sanitizer (a Debian plug-in, the libraries it loads, the system's) stays
// mapped when it is closed, until the process exits.
//
// The leak check runs at exit. By then the framework has closed every plug-in
// library, so memory a plug-in's globals still pointed to reads as leaked
// (its globals are gone with it), and the frames of what a plug-in really
// leaked name no module, so tools/sanitizers/lsan.supp cannot match them by
// their library's path. The project's own libraries (the in-tree test
// plug-ins among them) close as they always do.
//
// Every executable of the build links this definition of dlclose, so it
// stands in for the C library's in the whole process, plug-ins' own calls
// included.
#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace
{
// Whether the loaded object names the sanitizer's runtime among the
// libraries it needs: everything this build compiles does.
bool isSanitized(const link_map& object)
{
    const char* strings = nullptr;
    for (const auto* entry = object.l_ld; entry != nullptr && entry->d_tag != DT_NULL; ++entry)
        if (entry->d_tag == DT_STRTAB)
            // The loader turns the address into an absolute one where the
            // dynamic section is writable, and leaves it relative otherwise.
            strings = reinterpret_cast<const char*>(entry->d_un.d_ptr < object.l_addr ? object.l_addr + entry->d_un.d_ptr
                                                                                     : entry->d_un.d_ptr);
    if (strings == nullptr)
        return true;
    for (const auto* entry = object.l_ld; entry->d_tag != DT_NULL; ++entry)
        if (entry->d_tag == DT_NEEDED && std::strncmp(strings + entry->d_un.d_val, "libasan.so", 10) == 0)
            return true;
    return false;
}
} // namespace

extern "C" int dlclose(void* handle)
{
    link_map* object = nullptr;
    if (handle != nullptr && dlinfo(handle, RTLD_DI_LINKMAP, &object) == 0 && object != nullptr && ! isSanitized(*object))
        return 0;
    // The next definition is the sanitizer runtime's, which tells the
    // symbolizer the module list changed, then the C library's.
    static const auto next = reinterpret_cast<int (*)(void*)>(dlsym(RTLD_NEXT, "dlclose"));
    return next != nullptr ? next(handle) : -1;
}
