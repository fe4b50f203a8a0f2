#pragma once
// The entries of the installer main library "Pendrel.dll" that carry out a
// whole operation, as the jobs bind them (vtbase/dll_call.h). The library is
// loaded for the call and freed afterwards; its exports are extern "C".

#include <memory>
#include <string>

#include "vtbase/dll_call.h"

class CInstallContext;

namespace Tovrin {

inline constexpr wchar_t kPendrelFileName[] = L"Pendrel.dll";
inline constexpr char kVtInstMainExport[] = "VtInstMain";
inline constexpr char kVtInstMainSilentExport[] = "VtInstMainSilent";

// Installs what the context describes: 0 installed, anything else the failure.
using VtInstMainFunction = unsigned int (*)(std::shared_ptr<CInstallContext>);
// Runs the operation the context carries (uninstall, repair, upgrade); the
// code and the text it writes are the job's result.
using VtInstMainSilentFunction = unsigned int (*)(std::shared_ptr<CInstallContext>, std::wstring&);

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
