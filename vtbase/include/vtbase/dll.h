#pragma once
// One library loaded by name for as long as the holder lives, and its exports
// looked up by name. Failures raise VtBase::CVtError: 0xE6000002 when the
// library cannot be loaded, 0xE6000003 when it lacks an export.

#include <string>

#include "platform/module.h"

namespace VtBase {

class CDll {
public:
    CDll() = default;
    // Loads the library at once (Load).
    explicit CDll(std::wstring const& name);
    virtual ~CDll();
    CDll(CDll const&) = delete;
    CDll& operator=(CDll const&) = delete;

    // Loads the library with the system's search order; nothing when one is
    // already held.
    void Load(std::wstring const& name);
    // The export's address; never null.
    FARPROC GetFuncAddress(char const* name) const;
    // Unloads the library when one is held.
    void Free() noexcept;

    bool IsLoaded() const noexcept { return m_module != nullptr; }
    HMODULE Handle() const noexcept { return m_module; }
    // The name the library was loaded with; empty while none is held.
    std::wstring const& Name() const noexcept { return m_name; }

private:
    HMODULE m_module = nullptr;
    std::wstring m_name;
};

} // namespace VtBase
