#pragma once
// What the symbol tests share: a session for this process, the probe library.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dbghelp.h"
#include "platform/module.h"

namespace dbghelp_test {

inline HANDLE const kProcess = reinterpret_cast<HANDLE>(~std::uintptr_t{0}); // as GetCurrentProcess gives

// A symbol session for the test, cleaned up at the end.
class SymbolSession {
public:
    explicit SymbolSession(BOOL invade = TRUE, HANDLE process = kProcess) : m_process(process)
    {
        m_ok = SymInitialize(process, nullptr, invade) != FALSE;
    }
    ~SymbolSession()
    {
        if (m_ok)
            SymCleanup(m_process);
    }
    SymbolSession(SymbolSession const&) = delete;
    SymbolSession& operator=(SymbolSession const&) = delete;
    bool Ok() const { return m_ok; }

private:
    HANDLE m_process;
    bool m_ok = false;
};

inline std::string NameAt(DWORD64 address, DWORD64* displacement = nullptr)
{
    std::vector<unsigned char> buffer(sizeof(SYMBOL_INFO) + MAX_SYM_NAME);
    auto* info = reinterpret_cast<SYMBOL_INFO*>(buffer.data());
    info->SizeOfStruct = sizeof(SYMBOL_INFO);
    info->MaxNameLen = MAX_SYM_NAME;
    DWORD64 d = 0;
    if (!SymFromAddr(kProcess, address, &d, info))
        return {};
    if (displacement)
        *displacement = d;
    return info->Name;
}

inline std::string BaseName(std::string const& path) { return path.substr(path.rfind('/') + 1); }

// The probe library, loaded by its Windows name for the test's lifetime.
struct ProbeLibrary {
    HMODULE module = LoadLibraryW(L"SymbolProbe.dll");
    ~ProbeLibrary()
    {
        if (module)
            FreeLibrary(module);
    }
    template <typename F>
    F Function(char const* name) const
    {
        return reinterpret_cast<F>(GetProcAddress(module, name));
    }
};

} // namespace dbghelp_test
