#include "platform/module_list.h"

#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>

#include "loader_internal.h"

namespace platform {

namespace loader {

std::string const& ProgramHostPath()
{
    static std::string const path = [] {
        char buffer[PATH_MAX];
        ssize_t const n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }();
    return path;
}

} // namespace loader

namespace {

int Collect(dl_phdr_info* info, std::size_t, void* data)
{
    auto& modules = *static_cast<std::vector<LoadedModule>*>(data);
    std::uintptr_t low = UINTPTR_MAX;
    std::uintptr_t high = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        ElfW(Phdr) const& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        low = std::min<std::uintptr_t>(low, info->dlpi_addr + ph.p_vaddr);
        high = std::max<std::uintptr_t>(high, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    if (high == 0)
        return 0;
    // Images are mapped in whole pages; the first page starts the image.
    std::uintptr_t const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    LoadedModule m;
    m.base = low & ~(page - 1);
    m.size = ((high + page - 1) & ~(page - 1)) - m.base;
    m.bias = info->dlpi_addr;
    m.isProgram = modules.empty();
    m.path = m.isProgram ? loader::ProgramHostPath() : std::string(info->dlpi_name ? info->dlpi_name : "");
    modules.push_back(std::move(m));
    return 0;
}

} // namespace

std::vector<LoadedModule> LoadedModules()
{
    std::vector<LoadedModule> modules;
    ::dl_iterate_phdr(&Collect, &modules);
    return modules;
}

std::optional<LoadedModule> ModuleContaining(std::uintptr_t address)
{
    for (LoadedModule& m : LoadedModules()) {
        if (address >= m.base && address - m.base < m.size)
            return std::move(m);
    }
    return std::nullopt;
}

std::string ModuleNameFromPath(std::string_view hostPath)
{
    std::size_t const slash = hostPath.rfind('/');
    std::string_view name = slash == std::string_view::npos ? hostPath : hostPath.substr(slash + 1);
    // A library's version numbers and ".so" go, then its "lib" prefix; any
    // other file loses only its last extension, as on Windows.
    std::size_t so = name.find(".so");
    while (so != std::string_view::npos && so + 3 != name.size() && name[so + 3] != '.')
        so = name.find(".so", so + 1);
    if (so != std::string_view::npos && so > 0) {
        name = name.substr(0, so);
        if (name.size() > 3 && name.substr(0, 3) == "lib")
            name.remove_prefix(3);
    } else if (std::size_t const dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
        name = name.substr(0, dot);
    }
    return std::string(name);
}

} // namespace platform
