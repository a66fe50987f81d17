/* A plug-in file whose exported function hands a null pointer to the C
   library, so that the fault happens in libc with this file's code as the
   caller. Built with frame pointers and without builtins so the call stays
   a real call into libc and this frame stays on the stack. */
#include <string.h>

/* The undefined-behaviour checks would stop at the null argument first. */
__attribute__((visibility("default"), noinline, no_sanitize("undefined"))) int tarnvelleFaultInLibc(void)
{
    const char* volatile text = 0;
    const size_t length = strlen(text);
    return (int) length + 1;
}
