// The symbol functions: options, sessions, modules, names, lines, scopes.

#include <dwarf.h>
#include <elf.h>
#include <elfutils/libdw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string_view>

#include "platform/dbghelp.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "session.h"

using namespace platform::dbghelp;

namespace {

BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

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

bool WildcardMatch(std::string_view pattern, std::string_view text, bool noCase)
{
    auto same = [noCase](char a, char b) {
        return noCase ? std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)) : a == b;
    };
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t starP = std::string_view::npos;
    std::size_t starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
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
        return Fail(ERROR_INVALID_PARAMETER);
    if (!CreateSession(process, invadeProcess != FALSE))
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    return TRUE;
}

BOOL SymCleanup(HANDLE process)
{
    std::lock_guard lock(TheLock());
    return DestroySession(process) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

BOOL SymRefreshModuleList(HANDLE process)
{
    std::lock_guard lock(TheLock());
    Session* const session = SessionOf(process);
    if (!session)
        return Fail(ERROR_INVALID_HANDLE);
    session->Refresh();
    return TRUE;
}

BOOL SymGetModuleInfo64(HANDLE process, DWORD64 address, IMAGEHLP_MODULE64* info)
{
    // Older, shorter versions of the record are filled as far as they go.
    constexpr std::size_t oldest = offsetof(IMAGEHLP_MODULE64, LoadedImageName);
    if (!info || info->SizeOfStruct < oldest)
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(TheLock());
    Session* const session = SessionOf(process);
    if (!session)
        return Fail(ERROR_INVALID_HANDLE);
    ModuleEntry const* const m = session->Find(address);
    if (!m)
        return Fail(ERROR_MOD_NOT_FOUND);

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
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(TheLock());
    Session* session = nullptr;
    ModuleEntry const* module = nullptr;
    std::optional<SymbolHit> hit;
    if (DWORD const error = Lookup(process, address, session, module, hit))
        return Fail(error);
    FillSymbolInfo(*symbol, *module, *hit, ShownName(hit->rawName));
    if (displacement)
        *displacement = address - hit->start;
    return TRUE;
}

BOOL SymGetSymFromAddr64(HANDLE process, DWORD64 address, DWORD64* displacement, IMAGEHLP_SYMBOL64* symbol)
{
    if (!symbol || symbol->SizeOfStruct < sizeof(IMAGEHLP_SYMBOL64))
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(TheLock());
    Session* session = nullptr;
    ModuleEntry const* module = nullptr;
    std::optional<SymbolHit> hit;
    if (DWORD const error = Lookup(process, address, session, module, hit))
        return Fail(error);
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
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(TheLock());
    Session* const session = SessionOf(process);
    if (!session)
        return Fail(ERROR_INVALID_HANDLE);
    ModuleEntry const* const m = session->Find(address);
    if (!m)
        return Fail(ERROR_MOD_NOT_FOUND);
    std::optional<LineHit> const hit = session->Line(*m, address);
    if (!hit)
        return Fail(ERROR_INVALID_ADDRESS);
    line->Key = nullptr;
    line->LineNumber = static_cast<DWORD>(hit->line);
    line->FileName = session->Intern(hit->file);
    line->Address = hit->address;
    if (displacement)
        *displacement = static_cast<DWORD>(address - hit->address);
    return TRUE;
}

BOOL SymSetContext(HANDLE process, IMAGEHLP_STACK_FRAME* frame, void*)
{
    if (!frame)
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(TheLock());
    Session* const session = SessionOf(process);
    if (!session)
        return Fail(ERROR_INVALID_HANDLE);
    if (session->scope && *session->scope == frame->InstructionOffset)
        return Fail(ERROR_SUCCESS);
    ModuleEntry const* const m = session->Find(frame->InstructionOffset);
    if (!m)
        return Fail(ERROR_MOD_NOT_FOUND);
    session->scope = frame->InstructionOffset;
    return TRUE;
}

namespace {

// The type DIE a symbol's DW_AT_type names.
bool TypeOf(Dwarf_Die* die, Dwarf_Die* type)
{
    Dwarf_Attribute attribute;
    return dwarf_attr_integrate(die, DW_AT_type, &attribute) && dwarf_formref_die(&attribute, type);
}

// A call-frame-relative location: the function's frame base must be the call
// frame address and the variable at a fixed offset from it.
bool FrameOffset(Dwarf_Die* variable, Dwarf_Die* function, Dwarf_Addr pc, LONG64& offset)
{
    Dwarf_Attribute base;
    Dwarf_Op* ops = nullptr;
    std::size_t count = 0;
    if (!dwarf_attr_integrate(function, DW_AT_frame_base, &base) ||
        dwarf_getlocation_addr(&base, pc, &ops, &count, 1) != 1 || count != 1 || ops[0].atom != DW_OP_call_frame_cfa)
        return false;
    Dwarf_Attribute location;
    if (!dwarf_attr_integrate(variable, DW_AT_location, &location) ||
        dwarf_getlocation_addr(&location, pc, &ops, &count, 1) != 1 || count != 1 || ops[0].atom != DW_OP_fbreg)
        return false;
    offset = static_cast<LONG64>(ops[0].number);
    return true;
}

struct Enumeration {
    PSYM_ENUMERATESYMBOLS_CALLBACK callback;
    void* context;
    std::string_view mask;
    bool noCase;
    std::vector<unsigned char> buffer;

    SYMBOL_INFO& Record()
    {
        buffer.assign(sizeof(SYMBOL_INFO) + MAX_SYM_NAME, 0);
        auto& info = *reinterpret_cast<SYMBOL_INFO*>(buffer.data());
        info.SizeOfStruct = sizeof(SYMBOL_INFO);
        info.MaxNameLen = MAX_SYM_NAME;
        return info;
    }
    // False when the callback asked to stop.
    bool Offer(SYMBOL_INFO& info) { return callback(&info, info.Size, context) != FALSE; }
};

bool EnumerateLocals(Session& session, Enumeration& e)
{
    if (!session.scope)
        return true;
    std::uint64_t const pc = *session.scope;
    ModuleEntry const* const m = session.Find(pc);
    if (!m || !m->module)
        return true;
    Dwarf_Addr bias = 0;
    Dwarf_Die* const cu = dwfl_module_addrdie(m->module, pc, &bias);
    if (!cu)
        return true;
    Dwarf_Die* scopes = nullptr;
    int const n = dwarf_getscopes(cu, pc - bias, &scopes);
    bool go = true;
    Dwarf_Die* function = nullptr;
    for (int k = 0; k < n && !function; ++k) {
        int const tag = dwarf_tag(&scopes[k]);
        if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine)
            function = &scopes[k];
    }
    for (int k = 0; k < n && go; ++k) {
        Dwarf_Die child;
        if (dwarf_child(&scopes[k], &child) == 0) {
            do {
                int const tag = dwarf_tag(&child);
                if (tag != DW_TAG_variable && tag != DW_TAG_formal_parameter)
                    continue;
                char const* const name = dwarf_diename(&child);
                if (!name || !WildcardMatch(e.mask, name, e.noCase))
                    continue;
                SYMBOL_INFO& info = e.Record();
                info.ModBase = m->base;
                info.Tag = SymTagData;
                info.Index = static_cast<ULONG>(dwarf_dieoffset(&child));
                info.Flags = tag == DW_TAG_formal_parameter ? SYMFLAG_PARAMETER : SYMFLAG_LOCAL;
                Dwarf_Die type;
                if (TypeOf(&child, &type)) {
                    info.TypeIndex = static_cast<ULONG>(dwarf_dieoffset(&type));
                    Dwarf_Word size = 0;
                    if (dwarf_aggregate_size(&type, &size) == 0)
                        info.Size = static_cast<ULONG>(size);
                }
                LONG64 offset = 0;
                if (function && FrameOffset(&child, function, pc - bias, offset)) {
                    info.Flags |= SYMFLAG_FRAMEREL;
                    info.Address = static_cast<ULONG64>(offset);
                }
                info.NameLen = static_cast<ULONG>(std::strlen(name));
                CopyName(info.Name, info.MaxNameLen, name);
                go = e.Offer(info);
            } while (go && dwarf_siblingof(&child, &child) == 0);
        }
        if (&scopes[k] == function)
            break;
    }
    std::free(scopes);
    return go;
}

bool EnumerateModule(ModuleEntry const& m, Enumeration& e)
{
    if (!m.module)
        return true;
    int const count = dwfl_module_getsymtab(m.module);
    for (int i = 1; i < count; ++i) {
        GElf_Sym sym{};
        GElf_Addr address = 0;
        GElf_Word section = 0;
        char const* const raw = dwfl_module_getsym_info(m.module, i, &sym, &address, &section, nullptr, nullptr);
        unsigned char const type = static_cast<unsigned char>(GELF_ST_TYPE(sym.st_info));
        if (!raw || !*raw || section == SHN_UNDEF ||
            (type != STT_FUNC && type != STT_OBJECT && type != STT_TLS && type != STT_GNU_IFUNC && type != STT_NOTYPE))
            continue;
        std::string const name = ShownName(WithoutVersion(raw));
        if (!WildcardMatch(e.mask, name, e.noCase))
            continue;
        SYMBOL_INFO& info = e.Record();
        SymbolHit hit{raw, static_cast<std::uintptr_t>(address), sym.st_size, type, true};
        FillSymbolInfo(info, m, hit, name);
        info.Index = static_cast<ULONG>(i);
        if (!e.Offer(info))
            return false;
    }
    return true;
}

} // namespace

BOOL SymEnumSymbols(HANDLE process, ULONG64 moduleBase, char const* mask, PSYM_ENUMERATESYMBOLS_CALLBACK callback,
                    void* userContext)
{
    if (!callback)
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(TheLock());
    Session* const session = SessionOf(process);
    if (!session)
        return Fail(ERROR_INVALID_HANDLE);
    std::string_view pattern = mask ? mask : "*";
    Enumeration e{callback, userContext, pattern, (CurrentOptions() & SYMOPT_CASE_INSENSITIVE) != 0, {}};
    std::size_t const bang = pattern.find('!');
    if (moduleBase != 0) {
        ModuleEntry const* const m = session->FindByBase(moduleBase);
        if (!m)
            return Fail(ERROR_MOD_NOT_FOUND);
        if (bang != std::string_view::npos)
            e.mask = pattern.substr(bang + 1);
        EnumerateModule(*m, e);
        return TRUE;
    }
    if (bang == std::string_view::npos) {
        EnumerateLocals(*session, e);
        return TRUE;
    }
    // Module names compare without regard to case, as file names do on Windows.
    std::string_view const modules = pattern.substr(0, bang);
    e.mask = pattern.substr(bang + 1);
    for (ModuleEntry const& m : session->Modules()) {
        if (WildcardMatch(modules, m.name, true) && !EnumerateModule(m, e))
            break;
    }
    return TRUE;
}

BOOL SymGetTypeInfo(HANDLE process, DWORD64 moduleBase, ULONG typeId, IMAGEHLP_SYMBOL_TYPE_INFO getType, void* info)
{
    if (!info)
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(TheLock());
    Session* const session = SessionOf(process);
    if (!session)
        return Fail(ERROR_INVALID_HANDLE);
    ModuleEntry const* const m = session->FindByBase(moduleBase);
    if (!m || !m->module)
        return Fail(ERROR_MOD_NOT_FOUND);
    Dwarf_Addr bias = 0;
    Dwarf* const dwarf = dwfl_module_getdwarf(m->module, &bias);
    Dwarf_Die die;
    if (!dwarf || !dwarf_offdie(dwarf, typeId, &die))
        return Fail(ERROR_INVALID_PARAMETER);
    int const tag = dwarf_tag(&die);
    switch (getType) {
    case TI_GET_SYMTAG: {
        DWORD symTag = SymTagNull;
        switch (tag) {
        case DW_TAG_base_type: symTag = SymTagBaseType; break;
        case DW_TAG_pointer_type:
        case DW_TAG_reference_type:
        case DW_TAG_rvalue_reference_type: symTag = SymTagPointerType; break;
        case DW_TAG_array_type: symTag = SymTagArrayType; break;
        case DW_TAG_structure_type:
        case DW_TAG_class_type:
        case DW_TAG_union_type: symTag = SymTagUDT; break;
        case DW_TAG_enumeration_type: symTag = SymTagEnum; break;
        case DW_TAG_typedef: symTag = SymTagTypedef; break;
        case DW_TAG_subroutine_type: symTag = SymTagFunctionType; break;
        case DW_TAG_subprogram: symTag = SymTagFunction; break;
        case DW_TAG_variable:
        case DW_TAG_formal_parameter: symTag = SymTagData; break;
        default: break;
        }
        *static_cast<DWORD*>(info) = symTag;
        return TRUE;
    }
    case TI_GET_LENGTH: {
        Dwarf_Word size = 0;
        if (dwarf_aggregate_size(&die, &size) != 0)
            return Fail(ERROR_NOT_SUPPORTED);
        *static_cast<ULONG64*>(info) = size;
        return TRUE;
    }
    case TI_GET_TYPE:
    case TI_GET_TYPEID: {
        Dwarf_Die type;
        if (!TypeOf(&die, &type))
            return Fail(ERROR_NOT_SUPPORTED);
        *static_cast<DWORD*>(info) = static_cast<DWORD>(dwarf_dieoffset(&type));
        return TRUE;
    }
    case TI_GET_BASETYPE: {
        Dwarf_Attribute attribute;
        Dwarf_Word encoding = 0;
        if (tag != DW_TAG_base_type || !dwarf_attr_integrate(&die, DW_AT_encoding, &attribute) ||
            dwarf_formudata(&attribute, &encoding) != 0)
            return Fail(ERROR_NOT_SUPPORTED);
        DWORD basic = btNoType;
        switch (encoding) {
        case DW_ATE_boolean: basic = btBool; break;
        case DW_ATE_float: basic = btFloat; break;
        case DW_ATE_signed: basic = btInt; break;
        case DW_ATE_unsigned: basic = btUInt; break;
        case DW_ATE_signed_char:
        case DW_ATE_unsigned_char: basic = btChar; break;
        case DW_ATE_UTF: basic = btWChar; break;
        default: break;
        }
        *static_cast<DWORD*>(info) = basic;
        return TRUE;
    }
    case TI_GET_COUNT: {
        Dwarf_Die child;
        if (tag != DW_TAG_array_type || dwarf_child(&die, &child) != 0)
            return Fail(ERROR_NOT_SUPPORTED);
        Dwarf_Attribute attribute;
        Dwarf_Word count = 0;
        if (dwarf_attr_integrate(&child, DW_AT_count, &attribute) && dwarf_formudata(&attribute, &count) == 0) {
        } else if (dwarf_attr_integrate(&child, DW_AT_upper_bound, &attribute) &&
                   dwarf_formudata(&attribute, &count) == 0) {
            ++count;
        } else {
            return Fail(ERROR_NOT_SUPPORTED);
        }
        *static_cast<DWORD*>(info) = static_cast<DWORD>(count);
        return TRUE;
    }
    default:
        return Fail(ERROR_NOT_SUPPORTED);
    }
}
