#include "platform/tlhelp32.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/access_rights.h"
#include "platform/errors.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"
#include "platform/loader_lock.h"
#include "platform/module.h"
#include "platform/module_list.h"

namespace {

class Snapshot : public platform::kernel::Object {
public:
    std::mutex mutex;
    std::vector<MODULEENTRY32W> entries;
    std::size_t next = 0;
};

template <std::size_t N>
void CopyEntryText(wchar_t (&out)[N], std::wstring const& text)
{
    std::size_t const n = std::min(text.size(), N - 1);
    std::copy_n(text.begin(), n, out);
    out[n] = L'\0';
}

BOOL Step(HANDLE handle, MODULEENTRY32W* entry, bool first)
{
    auto const snapshot = platform::kernel::ReferenceHandleAs<Snapshot>(handle);
    if (!snapshot)
        return FALSE; // the handle table said why
    if (!entry || entry->dwSize < sizeof(MODULEENTRY32W)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    std::lock_guard lock(snapshot->mutex);
    if (first)
        snapshot->next = 0;
    if (snapshot->next >= snapshot->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    DWORD const size = entry->dwSize;
    *entry = snapshot->entries[snapshot->next++];
    entry->dwSize = size;
    return TRUE;
}

} // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId)
{
    if (!(flags & (TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32))) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    DWORD const self = static_cast<DWORD>(::getpid());
    if (processId != 0 && processId != self) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto snapshot = std::make_shared<Snapshot>();
    {
        // Under the loader lock, so that no module comes or goes meanwhile.
        void* cookie = nullptr;
        LdrLockLoaderLock(0, nullptr, &cookie);
        for (platform::LoadedModule const& m : platform::LoadedModules()) {
            if (m.path.empty() || m.path.front() != '/')
                continue; // the vDSO has no file
            MODULEENTRY32W e{};
            e.dwSize = sizeof e;
            e.th32ModuleID = 1;
            e.th32ProcessID = self;
            e.GlblcntUsage = 0xFFFF;
            e.ProccntUsage = 0xFFFF;
            e.modBaseAddr = reinterpret_cast<BYTE*>(m.base);
            e.modBaseSize = static_cast<DWORD>(m.size);
            e.hModule = reinterpret_cast<HMODULE>(m.base);
            CopyEntryText(e.szModule, platform::CallerPathFromHost(m.path.substr(m.path.rfind('/') + 1)));
            CopyEntryText(e.szExePath, platform::CallerPathFromHost(m.path));
            snapshot->entries.push_back(e);
        }
        LdrUnlockLoaderLock(0, cookie);
    }
    HANDLE const handle = platform::kernel::InsertHandle(std::move(snapshot), STANDARD_RIGHTS_ALL, false);
    return handle ? handle : INVALID_HANDLE_VALUE;
}

BOOL Module32FirstW(HANDLE snapshot, MODULEENTRY32W* entry) { return Step(snapshot, entry, true); }

BOOL Module32NextW(HANDLE snapshot, MODULEENTRY32W* entry) { return Step(snapshot, entry, false); }
