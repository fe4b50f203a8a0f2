// A plug-in the loader tests load by its Windows name. Its entry point reports
// each notification to the test program, which decides the answer.

#include <dlfcn.h>

#include "platform/module.h"

namespace {

using Notify = BOOL (*)(HMODULE, DWORD);

BOOL Report(HMODULE module, DWORD reason)
{
    auto const notify = reinterpret_cast<Notify>(::dlsym(RTLD_DEFAULT, "LoaderTestNotify"));
    return notify ? notify(module, reason) : TRUE;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int ProbeAnswer() { return 42; }

__attribute__((visibility("default"))) BOOL DllMain(HMODULE module, DWORD reason, void*)
{
    return Report(module, reason);
}

}
