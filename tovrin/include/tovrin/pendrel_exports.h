#pragma once
// The entries of the installer main library "Pendrel.dll" that carry out a
// whole operation, as the jobs bind them (vtbase/dll_call.h). The library is
// loaded for the call and freed afterwards; its exports are extern "C".

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "platform/types.h"
#include "vtbase/dll_call.h"

class CInstallContext;
class CPatch;

namespace Tovrin {

inline constexpr wchar_t kPendrelFileName[] = L"Pendrel.dll";
inline constexpr char kVtInstMainExport[] = "VtInstMain";
inline constexpr char kVtInstMainSilentExport[] = "VtInstMainSilent";

// Installs what the context describes: 0 installed, anything else the failure.
using VtInstMainFunction = unsigned int (*)(std::shared_ptr<CInstallContext>);
// Runs the operation the context carries (uninstall, repair, upgrade); the
// code and the text it writes are the job's result.
using VtInstMainSilentFunction = unsigned int (*)(std::shared_ptr<CInstallContext>, std::wstring&);

// One component (numbered as in the response file): 0 done, 1626 done once
// the machine restarts, anything else the failure; the text says what happened.
inline constexpr char kVtInstInstallComponentExport[] = "VtInstInstallComponent";
inline constexpr char kVtInstUninstallComponentExExport[] = "VtInstUninstallComponentEx";
inline constexpr char kVtInstIsInstalledExport[] = "VtInstIsInstalled";
using VtInstInstallComponentFunction = unsigned int (*)(std::uint32_t, std::wstring&);
// Component, options, force.
using VtInstUninstallComponentExFunction = unsigned int (*)(std::uint32_t, DWORD, bool, std::wstring&);
// Component, 1 or 0 into the integer; a non-zero return is a failure.
using VtInstIsInstalledFunction = unsigned int (*)(std::uint32_t, std::int32_t*, std::wstring&);

// The installed patches: as text for the client, as patch objects for removal.
inline constexpr char kVtGetPatchesListExport[] = "VtGetPatchesList";
inline constexpr char kVtInstGetPatchesPathListExport[] = "VtInstGetPatchesPathList";
inline constexpr char kVtInstReportEventExport[] = "VtInstReportEvent";
using VtGetPatchesListFunction = unsigned int (*)(std::wstring&);
using VtInstGetPatchesPathListFunction = unsigned int (*)(std::list<CPatch>&);
// Operation (6 or 100), code, text.
using VtInstReportEventFunction = void (*)(std::uint32_t, DWORD, std::wstring);

} // namespace Tovrin

// The names of the bindings in their errors, as the Windows compiler spells
// the signatures.
template <>
inline constexpr wchar_t const* VtBase::kDllCallSignature<Tovrin::VtInstMainFunction> =
    L"unsigned int (__cdecl*)(class std::shared_ptr<class CInstallContext>)";
template <>
inline constexpr wchar_t const* VtBase::kDllCallSignature<Tovrin::VtInstMainSilentFunction> =
    L"unsigned int (__cdecl*)(class std::shared_ptr<class CInstallContext>,class std::basic_string<wchar_t,struct "
    L"std::char_traits<wchar_t>,class std::allocator<wchar_t> > &)";
template <>
inline constexpr wchar_t const* VtBase::kDllCallSignature<Tovrin::VtInstInstallComponentFunction> =
    L"unsigned int (__cdecl*)(enum VtInstall::CInstallableComponent,class std::basic_string<wchar_t,struct "
    L"std::char_traits<wchar_t>,class std::allocator<wchar_t> > &)";
template <>
inline constexpr wchar_t const* VtBase::kDllCallSignature<Tovrin::VtInstUninstallComponentExFunction> =
    L"unsigned int (__cdecl*)(enum VtInstall::CInstallableComponent,unsigned long,bool,class "
    L"std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> > &)";
template <>
inline constexpr wchar_t const* VtBase::kDllCallSignature<Tovrin::VtInstIsInstalledFunction> =
    L"unsigned int (__cdecl*)(enum VtInstall::CInstallableComponent,int *,class std::basic_string<wchar_t,struct "
    L"std::char_traits<wchar_t>,class std::allocator<wchar_t> > &)";
template <>
inline constexpr wchar_t const* VtBase::kDllCallSignature<Tovrin::VtGetPatchesListFunction> =
    L"unsigned int (__cdecl*)(class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
    L"std::allocator<wchar_t> > &)";
template <>
inline constexpr wchar_t const* VtBase::kDllCallSignature<Tovrin::VtInstGetPatchesPathListFunction> =
    L"unsigned int (__cdecl*)(class std::list<class CPatch,class std::allocator<class CPatch> > &)";
template <>
inline constexpr wchar_t const* VtBase::kDllCallSignature<Tovrin::VtInstReportEventFunction> =
    L"void (__cdecl*)(enum VtInstall::CRequstedOperation,unsigned long,class std::basic_string<wchar_t,struct "
    L"std::char_traits<wchar_t>,class std::allocator<wchar_t> >)";
