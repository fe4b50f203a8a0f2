#pragma once
// Exports of a library bound by name for as long as the binding lives. The
// binding is complete once constructed: a library that cannot be loaded
// raises CVtError 0xE6000002 (path, code text, system text), a missing export
// 0xE6000003 (export name, path, code text, system text); the library is freed
// again before the error leaves. Callers keep a binding as a local of the
// function that calls the export, so the library is unloaded on every way out.

#include <string>

#include "vtbase/buffer.h"
#include "vtbase/dll.h"

namespace VtBase {

// The signature text of a binding's error ("VtBase::CDllCall<...>::Load"):
// an instance whose name matters to its callers gives the compiler's text of
// its function-pointer type here.
template <class F>
inline constexpr wchar_t const* kDllCallSignature = nullptr;

namespace detail {
// Raises 0xE6000003 for the export in the name of function.
[[noreturn]] void ThrowExportMissing(std::wstring const& function, char const* exportName, std::wstring const& path,
                                     DWORD error);
// GetProcAddress and, when it fails, the thread's last error.
FARPROC FindExport(CDll const& library, char const* exportName, DWORD& error);
// "VtBase::<binding><signatures>::Load".
std::wstring BindingLoadName(wchar_t const* binding, wchar_t const* first, wchar_t const* second);
} // namespace detail

template <class F>
class CDllCall {
public:
    CDllCall(std::wstring const& path, char const* exportName) { CDllCall::Load(path, exportName); }
    virtual ~CDllCall() { CDllCall::Free(); }
    CDllCall(CDllCall const&) = delete;
    CDllCall& operator=(CDllCall const&) = delete;

    virtual void Load(std::wstring const& path, char const* exportName)
    {
        m_library.Load(path);
        DWORD error = 0;
        m_function = reinterpret_cast<F>(detail::FindExport(m_library, exportName, error));
        if (!m_function)
            detail::ThrowExportMissing(detail::BindingLoadName(L"CDllCall", kDllCallSignature<F>, nullptr), exportName,
                                       path, error);
    }

    // Unloads the library; the bound function must not be called afterwards.
    virtual void Free() { m_library.Free(); }

    F GetFunction() const { return m_function; }

private:
    CDll m_library;
    F m_function = nullptr;
};

template <class F1, class F2>
class CDllCall2 {
public:
    CDllCall2(std::wstring const& path, char const* firstName, char const* secondName)
    {
        CDllCall2::Load(path, firstName, secondName);
    }
    virtual ~CDllCall2() = default;
    CDllCall2(CDllCall2 const&) = delete;
    CDllCall2& operator=(CDllCall2 const&) = delete;

    // The second export is looked for only once the first is found, so the
    // error names the first missing one.
    virtual void Load(std::wstring const& path, char const* firstName, char const* secondName)
    {
        m_library.Load(path);
        DWORD error = 0;
        m_first = reinterpret_cast<F1>(detail::FindExport(m_library, firstName, error));
        if (m_first)
            m_second = reinterpret_cast<F2>(detail::FindExport(m_library, secondName, error));
        if (!m_first || !m_second)
            detail::ThrowExportMissing(
                detail::BindingLoadName(L"CDllCall2", kDllCallSignature<F2> ? kDllCallSignature<F1> : nullptr,
                                        kDllCallSignature<F2>),
                m_first ? secondName : firstName, path, error);
    }

    virtual void Free() { m_library.Free(); }

    F1 GetFirstFunction() const { return m_first; }
    F2 GetSecondFunction() const { return m_second; }

private:
    CDll m_library;
    F1 m_first = nullptr;
    F2 m_second = nullptr;
};

} // namespace VtBase
