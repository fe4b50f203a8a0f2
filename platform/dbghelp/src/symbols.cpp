// The symbol functions: options, sessions, modules, names, lines.

#include <elf.h>
#include <elfutils/libdw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/dbghelp.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "session.h"

using namespace platform::dbghelp;

namespace {

using platform::FailWith;

template <std::size_t N>
void CopyText(char (&out)[N], std::string const& text)
{
    std::size_t const n = std::min(text.size(), N - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Copies a name into a caller's array of `room` characters, terminator included.
void CopyName(char* out, DWORD room, std::string const& name)
{
    if (room == 0)
        return;
    std::size_t const n = std::min<std::size_t>(name.size(), room - 1);
    std::memcpy(out, name.data(), n);
    out[n] = '\0';
}

ULONG TagOf(unsigned char type)
{
    switch (type) {
    case STT_FUNC:
    case STT_GNU_IFUNC: return SymTagFunction;
    case STT_OBJECT:
    case STT_TLS: return SymTagData;
    default: return SymTagPublicSymbol;
    }
}

void FillSymbolInfo(SYMBOL_INFO& info, ModuleEntry const& m, SymbolHit const& hit, std::string const& name)
{
    ULONG const room = info.MaxNameLen;
    std::memset(&info, 0, sizeof info);
    info.SizeOfStruct = sizeof(SYMBOL_INFO);
    info.MaxNameLen = room;
    info.ModBase = m.base;
    info.Address = hit.start;
    info.Size = static_cast<ULONG>(hit.size);
    info.Tag = TagOf(hit.type);
    info.Flags = info.Tag == SymTagFunction ? SYMFLAG_FUNCTION : 0;
    if (hit.type == STT_TLS)
        info.Flags |= SYMFLAG_TLSREL;
    info.NameLen = static_cast<ULONG>(name.size());
    CopyName(info.Name, room, name);
}

// The module and symbol for an address, or the error Windows gives.
DWORD Lookup(HANDLE process, DWORD64 address, Session*& session, ModuleEntry const*& module,
             std::optional<SymbolHit>& hit)
{
    session = SessionOf(process);
    if (!session)
        return ERROR_INVALID_HANDLE;
    module = session->Find(address);
    if (!module)
        return ERROR_MOD_NOT_FOUND;
    hit = session->Symbol(*module, address);
    return hit ? ERROR_SUCCESS : ERROR_INVALID_ADDRESS;
}

} // namespace

DWORD SymSetOptions(DWORD options)
{
    SetOptions(options);
    return options;
}

DWORD SymGetOptions() { return CurrentOptions(); }

BOOL SymInitialize(HANDLE process, char const*, BOOL invadeProcess)
{
    std::lock_guard lock(TheLock());
    if (SessionOf(process))
        return FailWith(ERROR_INVALID_PARAMETER);
    if (!CreateSession(process, invadeProcess != FALSE))
        return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    return TRUE;
}

BOOL SymCleanup(HANDLE process)
{
    std::lock_guard lock(TheLock());
    return DestroySession(process) ? TRUE : FailWith(ERROR_INVALID_HANDLE);
}

BOOL SymRefreshModuleList(HANDLE process)
{
    std::lock_guard lock(TheLock());
    Session* const session = SessionOf(process);
    if (!session)
        return FailWith(ERROR_INVALID_HANDLE);
    session->Refresh();
    return TRUE;
}

BOOL SymGetModuleInfo64(HANDLE process, DWORD64 address, IMAGEHLP_MODULE64* info)
{
    // Older, shorter versions of the record are filled as far as they go.
    constexpr std::size_t oldest = offsetof(IMAGEHLP_MODULE64, LoadedImageName);
    if (!info || info->SizeOfStruct < oldest)
        return FailWith(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(TheLock());
    Session* const session = SessionOf(process);
    if (!session)
        return FailWith(ERROR_INVALID_HANDLE);
    ModuleEntry const* const m = session->Find(address);
    if (!m)
        return FailWith(ERROR_MOD_NOT_FOUND);

    IMAGEHLP_MODULE64 full{};
    full.SizeOfStruct = info->SizeOfStruct;
    full.BaseOfImage = m->base;
    full.ImageSize = static_cast<DWORD>(m->size);
    full.MachineType = IMAGE_FILE_MACHINE_AMD64;
    CopyText(full.ModuleName, m->name);
    CopyText(full.ImageName, m->path);
    CopyText(full.LoadedImageName, m->path);
    struct stat st{};
    if (m->path.front() == '/' && ::stat(m->path.c_str(), &st) == 0)
        full.TimeDateStamp = static_cast<DWORD>(st.st_mtime);
    full.SymType = SymNone;
    if (m->module) {
        int const symbols = dwfl_module_getsymtab(m->module);
        full.NumSyms = symbols > 0 ? static_cast<DWORD>(symbols) : 0;
        full.GlobalSymbols = full.Publics = symbols > 0;
        Dwarf_Addr bias = 0;
        Dwarf* const dwarf = dwfl_module_getdwarf(m->module, &bias);
        char const* debugFile = nullptr;
        dwfl_module_info(m->module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &debugFile);
        if (dwarf) {
            full.SymType = SymPdb;
            full.LineNumbers = full.TypeInfo = TRUE;
            CopyText(full.LoadedPdbName, debugFile ? debugFile : m->path);
        } else if (symbols > 0) {
            full.SymType = SymExport;
        }
    }
    std::memcpy(info, &full, std::min<std::size_t>(info->SizeOfStruct, sizeof full));
    return TRUE;
}

DWORD64 SymGetModuleBase64(HANDLE process, DWORD64 address)
{
    std::lock_guard lock(TheLock());
    Session* const session = SessionOf(process);
    if (!session) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    ModuleEntry const* const m = session->Find(address);
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return m->base;
}

BOOL SymFromAddr(HANDLE process, DWORD64 address, DWORD64* displacement, SYMBOL_INFO* symbol)
{
    if (!symbol || symbol->SizeOfStruct != sizeof(SYMBOL_INFO))
        return FailWith(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(TheLock());
    Session* session = nullptr;
    ModuleEntry const* module = nullptr;
    std::optional<SymbolHit> hit;
    if (DWORD const error = Lookup(process, address, session, module, hit))
        return FailWith(error);
    FillSymbolInfo(*symbol, *module, *hit, ShownName(hit->rawName));
    if (displacement)
        *displacement = address - hit->start;
    return TRUE;
}

BOOL SymGetSymFromAddr64(HANDLE process, DWORD64 address, DWORD64* displacement, IMAGEHLP_SYMBOL64* symbol)
{
    if (!symbol || symbol->SizeOfStruct < sizeof(IMAGEHLP_SYMBOL64))
        return FailWith(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(TheLock());
    Session* session = nullptr;
    ModuleEntry const* module = nullptr;
    std::optional<SymbolHit> hit;
    if (DWORD const error = Lookup(process, address, session, module, hit))
        return FailWith(error);
    symbol->Address = hit->start;
    symbol->Size = static_cast<DWORD>(hit->size);
    symbol->Flags = TagOf(hit->type) == SymTagFunction ? SYMFLAG_FUNCTION : 0;
    CopyName(symbol->Name, symbol->MaxNameLength, ShownName(hit->rawName));
    if (displacement)
        *displacement = address - hit->start;
    return TRUE;
}

BOOL SymGetLineFromAddr64(HANDLE process, DWORD64 address, DWORD* displacement, IMAGEHLP_LINE64* line)
{
    if (!line || line->SizeOfStruct < sizeof(IMAGEHLP_LINE64))
        return FailWith(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(TheLock());
    Session* const session = SessionOf(process);
    if (!session)
        return FailWith(ERROR_INVALID_HANDLE);
    ModuleEntry const* const m = session->Find(address);
    if (!m)
        return FailWith(ERROR_MOD_NOT_FOUND);
    std::optional<LineHit> const hit = session->Line(*m, address);
    if (!hit)
        return FailWith(ERROR_INVALID_ADDRESS);
    line->Key = nullptr;
    line->LineNumber = static_cast<DWORD>(hit->line);
    line->FileName = session->Intern(hit->file);
    line->Address = hit->address;
    if (displacement)
        *displacement = static_cast<DWORD>(address - hit->address);
    return TRUE;
}

// Local scopes, symbol enumeration and type information: nothing here asks for
// them, though the symbol library's users look them up with the rest.

BOOL SymSetContext(HANDLE, IMAGEHLP_STACK_FRAME*, void*) { return FailWith(ERROR_CALL_NOT_IMPLEMENTED); }

BOOL SymEnumSymbols(HANDLE, ULONG64, char const*, PSYM_ENUMERATESYMBOLS_CALLBACK, void*)
{
    return FailWith(ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL SymGetTypeInfo(HANDLE, DWORD64, ULONG, IMAGEHLP_SYMBOL_TYPE_INFO, void*)
{
    return FailWith(ERROR_CALL_NOT_IMPLEMENTED);
}
