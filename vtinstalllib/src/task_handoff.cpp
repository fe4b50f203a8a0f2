// How an install task travels from its client to the agent and its result
// back: the Task key, the named events and the three mappings.
#include "vtinstalllib/task_handoff.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/access_rights.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file_mapping.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "vtbase/error_text.h"
#include "vtbase/security_attributes.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/lib_trace.h"
#include "vtinstalllib/marker_events.h"
#include "vtinstalllib/versions.h"

using VtInstallLib::TraceLine;

namespace {

constexpr unsigned kHandoffInfo = 2;

// Only the local system account and the Administrators group, full access;
// handles stay in this process (patch, runtime and wmic children inherit
// none of them).
VtBase::CSecurityAttributes TaskSecurityAttributes()
{
    VtBase::CSecurityAttributes attributes;
    attributes.Set(BuildSecurityDescriptor({MakeSid(5, {18}), MakeSid(5, {32, 544})}, {GENERIC_ALL, GENERIC_ALL}),
                   false);
    return attributes;
}

[[noreturn]] void RaiseLastError(wchar_t const* function, int line)
{
    DWORD code = GetLastError();
    if (code == ERROR_SUCCESS)
        code = ERROR_GEN_FAILURE;
    VtBase::ThrowError(code, L"" __FILE__, line, function);
}

class RegKey {
public:
    RegKey() = default;
    ~RegKey()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    RegKey(RegKey const&) = delete;
    RegKey& operator=(RegKey const&) = delete;

    LONG Open(std::wstring const& path, bool create, DWORD options = REG_OPTION_NON_VOLATILE)
    {
        if (create)
            return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, options, KEY_ALL_ACCESS, nullptr,
                                   &m_key, nullptr);
        return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &m_key);
    }
    HKEY Get() const { return m_key; }

    bool HasValue(wchar_t const* name) const
    {
        return RegQueryValueExW(m_key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    }
    bool ReadDword(wchar_t const* name, DWORD& value) const
    {
        DWORD type = 0;
        DWORD size = sizeof value;
        return RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                   ERROR_SUCCESS &&
               type == REG_DWORD;
    }

    // The names of the subkeys in the registry's order.
    std::vector<std::wstring> SubKeys() const
    {
        std::vector<std::wstring> names;
        for (DWORD index = 0;; ++index) {
            wchar_t name[256];
            DWORD length = 256;
            if (RegEnumKeyExW(m_key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            names.emplace_back(name, length);
        }
        return names;
    }

private:
    HKEY m_key = nullptr;
};

std::wstring TaskKey(std::wstring const& id) { return std::wstring(kTaskKeyPath) + id; }

// The whole view, to its last page: no read goes past it.
struct View {
    explicit View(HANDLE mapping) : address(static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0)))
    {
        MEMORY_BASIC_INFORMATION info{};
        if (address && VirtualQuery(address, &info, sizeof info) == sizeof info)
            size = info.RegionSize;
    }
    ~View()
    {
        if (address)
            UnmapViewOfFile(address);
    }
    View(View const&) = delete;
    View& operator=(View const&) = delete;

    unsigned char* address;
    std::size_t size = 0;
};

// UTF-16LE text up to its zero character, never past size bytes.
std::wstring ReadText(unsigned char const* data, std::size_t size)
{
    std::size_t units = 0;
    while (2 * units + 1 < size && (data[2 * units] != 0 || data[2 * units + 1] != 0))
        ++units;
    return platform::FromUtf16LeBytes(data, 2 * units);
}

} // namespace

// ----- registry values of a task

void CCommonInstallTask::SetRegDword(wchar_t const* name, DWORD value)
{
    RegKey key;
    if (IsValidTaskId(m_id) && key.Open(TaskKey(m_id), true) == ERROR_SUCCESS)
        RegSetValueExW(key.Get(), name, 0, REG_DWORD, reinterpret_cast<BYTE const*>(&value), sizeof value);
}

void CCommonInstallTask::SetRegString(wchar_t const* name, std::wstring const& text)
{
    RegKey key;
    if (!IsValidTaskId(m_id) || key.Open(TaskKey(m_id), true) != ERROR_SUCCESS)
        return;
    std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(text);
    bytes.insert(bytes.end(), {0, 0});
    RegSetValueExW(key.Get(), name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

void CCommonInstallTask::SetRegTime(wchar_t const* name, std::uint64_t fileTime)
{
    RegKey key;
    if (IsValidTaskId(m_id) && key.Open(TaskKey(m_id), true) == ERROR_SUCCESS)
        RegSetValueExW(key.Get(), name, 0, REG_BINARY, reinterpret_cast<BYTE const*>(&fileTime), sizeof fileTime);
}

DWORD CCommonInstallTask::GetRegDword(wchar_t const* name) const
{
    RegKey key;
    DWORD value = 0;
    if (!IsValidTaskId(m_id) || key.Open(TaskKey(m_id), false) != ERROR_SUCCESS || !key.ReadDword(name, value))
        return 0;
    return value;
}

std::wstring CCommonInstallTask::GetRegString(wchar_t const* name) const
{
    RegKey key;
    if (!IsValidTaskId(m_id) || key.Open(TaskKey(m_id), false) != ERROR_SUCCESS)
        return std::wstring();
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key.Get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
        return std::wstring();
    std::vector<std::uint8_t> bytes(size);
    if (RegQueryValueExW(key.Get(), name, nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS)
        return std::wstring();
    return ReadText(bytes.data(), std::min<std::size_t>(size, bytes.size()));
}

std::uint64_t CCommonInstallTask::GetRegTime(wchar_t const* name) const
{
    RegKey key;
    std::uint64_t value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    if (!IsValidTaskId(m_id) || key.Open(TaskKey(m_id), false) != ERROR_SUCCESS ||
        RegQueryValueExW(key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_BINARY || size != sizeof value)
        return 0;
    return value;
}

void CCommonInstallTask::SetPending()
{
    RegKey key;
    if (IsValidTaskId(m_id))
        key.Open(TaskKey(m_id) + L"\\Pending", true, REG_OPTION_VOLATILE);
}

// ----- the client's side

void CCommonInstallTask::Store()
{
    ClibFuncTraceContext context(L"CCommonInstallTask::Store", L"" __FILE__, __LINE__);
    if (!IsValidTaskId(m_id))
        VtBase::ThrowError(ERROR_INVALID_PARAMETER, L"" __FILE__, __LINE__, L"CCommonInstallTask::Store");
    if (IsPersistent()) {
        SetRegDword(L"type", static_cast<DWORD>(m_type));
        SetRegString(L"xml", SerializeToXml());
        SetRegTime(L"timecreated", m_timeCreated);
        return;
    }
    VtBase::CSecurityAttributes attributes = TaskSecurityAttributes();
    std::wstring const xml = SerializeToXml();
    TraceLine(kHandoffInfo, L"%s", xml.c_str());
    std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(xml);
    bytes.insert(bytes.end(), {0, 0});
    HANDLE const mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, attributes.Record(), PAGE_READWRITE, 0,
                                              static_cast<DWORD>(bytes.size()), GetTaskMapName().c_str());
    if (!mapping)
        RaiseLastError(L"CCommonInstallTask::Store", __LINE__);
    m_taskMapping.Attach(mapping);
    View view(mapping);
    if (!view.address || view.size < bytes.size())
        RaiseLastError(L"CCommonInstallTask::Store", __LINE__);
    std::memcpy(view.address, bytes.data(), bytes.size());
}

void CCommonInstallTask::CreateRunningEvent()
{
    std::wstring const name = GetRunningEventName();
    TraceLine(kHandoffInfo, L"CreateRunningEvent %s %s", m_id.c_str(), name.c_str());
    VtBase::CSecurityAttributes attributes = TaskSecurityAttributes();
    m_runningEvent.Create_Ex(false, name.c_str(), attributes.Record());
}

void CCommonInstallTask::Run()
{
    ClibFuncTraceContext context(L"CCommonInstallTask::Run", L"" __FILE__, __LINE__);
    // The slot holds 57 characters; ids that would name other objects or
    // keys are no task ids.
    if (!IsValidTaskId(m_id))
        VtBase::ThrowError(ERROR_INVALID_PARAMETER, L"" __FILE__, __LINE__, L"CCommonInstallTask::Run");
    VtBase::CWin32Event ready(false);
    if (ready.Open(kInstallerReadyEventName, EVENT_ALL_ACCESS) != ERROR_SUCCESS)
        RaiseLastError(L"CCommonInstallTask::Run", __LINE__);
    VtBase::CWin32Event newTask(false);
    if (newTask.Open(kNewInstallTaskEventName, EVENT_ALL_ACCESS) != ERROR_SUCCESS)
        RaiseLastError(L"CCommonInstallTask::Run", __LINE__);
    CreateRunningEvent();
    HANDLE const slot = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, kNewInstallTaskMapName);
    if (!slot)
        RaiseLastError(L"CCommonInstallTask::Run", __LINE__);
    VtBase::CWin32Handle slotHolder(slot);
    // One client at a time writes the slot; a client that died holding the
    // lock leaves it abandoned, which the next one takes like a free lock.
    VtBase::CSecurityAttributes attributes = TaskSecurityAttributes();
    HANDLE const lock = CreateMutexW(attributes.Record(), FALSE, kNewInstallTaskLockName);
    if (!lock)
        RaiseLastError(L"CCommonInstallTask::Run", __LINE__);
    VtBase::CWin32Handle lockHolder(lock);
    DWORD const locked = WaitForSingleObject(lock, kAnnouncementWaitMs);
    if (locked != WAIT_OBJECT_0 && locked != WAIT_ABANDONED) {
        if (locked == WAIT_TIMEOUT)
            SetLastError(WAIT_TIMEOUT);
        RaiseLastError(L"CCommonInstallTask::Run", __LINE__);
    }
    struct Unlock {
        HANDLE lock;
        ~Unlock() { ReleaseMutex(lock); }
    } const unlock{lock};
    View view(slot);
    if (!view.address || view.size < kAnnouncementSlotSize)
        RaiseLastError(L"CCommonInstallTask::Run", __LINE__);
    // The announcement before this one stays until the agent has read it. Its
    // client may have died between marking it and setting the event, so the
    // event is set again now and then: the agent reads a marked slot once,
    // and a signal that finds the slot free is nothing.
    ULONGLONG const deadline = GetTickCount64() + kAnnouncementWaitMs;
    ULONGLONG nudge = GetTickCount64() + 500;
    while (SlotState(view.address) != kSlotFree) {
        ULONGLONG const now = GetTickCount64();
        if (now >= deadline) {
            TraceLine(VtBase::TraceWarning, L"Task %s: the agent did not take the announcement before it", m_id.c_str());
            SetLastError(WAIT_TIMEOUT);
            RaiseLastError(L"CCommonInstallTask::Run", __LINE__);
        }
        if (now >= nudge) {
            newTask.Set();
            nudge = now + 500;
        }
        Sleep(1);
    }
    WriteAnnouncement(view.address, kAnnouncementSlotSize, m_id, m_type);
    SetSlotState(view.address, kSlotAnnounced);
    if (newTask.Set() != ERROR_SUCCESS)
        RaiseLastError(L"CCommonInstallTask::Run", __LINE__);
}

void CCommonInstallTask::Wait(std::uint32_t milliseconds)
{
    TraceLine(kHandoffInfo, L"Task %s wait start", m_id.c_str());
    DWORD const waited = m_runningEvent.IsValid() ? m_runningEvent.Wait(milliseconds) : WAIT_FAILED;
    DWORD const error = GetLastError();
    TraceLine(kHandoffInfo, L"Task %s wait complete %d", m_id.c_str(), static_cast<int>(waited));
    if (IsPersistent())
        return;
    if (waited != WAIT_OBJECT_0) {
        SetLastError(waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : (error ? error : ERROR_INVALID_HANDLE));
        RaiseLastError(L"CCommonInstallTask::Wait", __LINE__);
    }
    HANDLE const mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, GetResultMapName().c_str());
    if (!mapping)
        RaiseLastError(L"CCommonInstallTask::Wait", __LINE__);
    m_resultMapping.Attach(mapping);
    {
        View view(mapping);
        if (!view.address || view.size < 4)
            RaiseLastError(L"CCommonInstallTask::Wait", __LINE__);
        std::memcpy(&m_resultCode, view.address, 4);
        m_resultText = ReadText(view.address + 4, view.size - 4);
    }
    TraceLine(kHandoffInfo, L"Task result %d (%s)", static_cast<int>(m_resultCode), m_resultText.c_str());
    // Taken: the agent may close the result mapping now.
    m_runningEvent.Reset();
}

// ----- the agent's side

void CCommonInstallTask::Load()
{
    ClibFuncTraceContext context(L"CCommonInstallTask::Load", L"" __FILE__, __LINE__);
    TraceLine(kHandoffInfo, L"%s", m_id.c_str());
    std::wstring text;
    if (IsPersistent()) {
        text = GetRegString(L"xml");
        m_timeCreated = GetRegTime(L"timecreated");
        SetRegDword(L"TryCount", GetRegDword(L"TryCount") + 1);
    } else {
        HANDLE const mapping = IsValidTaskId(m_id)
                                   ? OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, GetTaskMapName().c_str())
                                   : (SetLastError(ERROR_INVALID_PARAMETER), nullptr);
        if (!mapping)
            RaiseLastError(L"CCommonInstallTask::Load", __LINE__);
        m_taskMapping.Attach(mapping);
        View view(mapping);
        if (!view.address)
            RaiseLastError(L"CCommonInstallTask::Load", __LINE__);
        text = ReadText(view.address, view.size);
    }
    TraceLine(kHandoffInfo, L"%s", text.c_str());
    InitFromXml(text);
}

void CCommonInstallTask::Complete(std::uint32_t code, std::wstring const& text)
{
    ClibFuncTraceContext context(L"CCommonInstallTask::Complete", L"" __FILE__, __LINE__);
    m_resultText = text;
    m_resultCode = code;
    TraceLine(kHandoffInfo, L"Task %s completed %d (%s)", m_id.c_str(), static_cast<int>(code), text.c_str());
    if (IsPersistent()) {
        SetRegDword(L"Result", code);
        if (!text.empty())
            SetRegString(L"error", text);
    }
    std::wstring const eventName = GetRunningEventName();
    VtBase::CWin32Event running(true);
    if (!IsValidTaskId(m_id) || running.Open(eventName.c_str(), EVENT_ALL_ACCESS) != ERROR_SUCCESS) {
        TraceLine(VtBase::TraceWarning, L"Open event %s failed %d", eventName.c_str(), static_cast<int>(GetLastError()));
        return;
    }
    if (IsPersistent()) {
        running.Set();
        return;
    }
    VtBase::CSecurityAttributes attributes = TaskSecurityAttributes();
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &code, 4);
    std::vector<std::uint8_t> const textBytes = platform::ToUtf16LeBytes(text);
    bytes.insert(bytes.end(), textBytes.begin(), textBytes.end());
    bytes.insert(bytes.end(), {0, 0});
    HANDLE const mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, attributes.Record(), PAGE_READWRITE, 0,
                                              static_cast<DWORD>(bytes.size()), GetResultMapName().c_str());
    if (mapping) {
        m_resultMapping.Attach(mapping);
        View view(mapping);
        if (view.address && view.size >= bytes.size())
            std::memcpy(view.address, bytes.data(), bytes.size());
    } else {
        // The client wakes and finds no result rather than waiting on.
        TraceLine(VtBase::TraceWarning, L"Result map %s failed %d", GetResultMapName().c_str(),
                  static_cast<int>(GetLastError()));
    }
    running.Set();
    // The mapping lives only as long as this object holds it: it stays until
    // the client has read the result and reset the (manual-reset) event, so a
    // client thread slow to wake still finds it. A client that never reads
    // is given 10 s.
    ULONGLONG const deadline = GetTickCount64() + 10000;
    while (running.Wait(0) == WAIT_OBJECT_0 && GetTickCount64() < deadline)
        Sleep(1);
}

// ----- the announcement slot

bool WriteAnnouncement(unsigned char* slot, std::size_t size, std::wstring const& id, int type)
{
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(id);
    if (!slot || size < 4 || bytes.size() + 2 > size - 4)
        return false;
    std::uint16_t const zero = 0;
    auto const code = static_cast<std::uint16_t>(type & 0xFFFF);
    std::memcpy(slot, &zero, 2);
    std::memcpy(slot + 2, &code, 2);
    std::memcpy(slot + 4, bytes.data(), bytes.size());
    std::memcpy(slot + 4 + bytes.size(), &zero, 2);
    return true;
}

TaskAnnouncement ReadAnnouncement(unsigned char const* slot, std::size_t size)
{
    TaskAnnouncement announcement;
    if (!slot || size < 6)
        return announcement;
    std::size_t end = 4;
    while (end + 1 < size && (slot[end] != 0 || slot[end + 1] != 0))
        end += 2;
    if (end + 1 >= size)
        return announcement;
    std::uint16_t code = 0;
    std::memcpy(&code, slot + 2, 2);
    announcement.type = code;
    announcement.id = platform::FromUtf16LeBytes(slot + 4, end - 4);
    return announcement;
}

std::uint16_t SlotState(unsigned char const* slot)
{
    return std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(const_cast<unsigned char*>(slot)))
        .load(std::memory_order_acquire);
}

void SetSlotState(unsigned char* slot, std::uint16_t state)
{
    std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(slot)).store(state, std::memory_order_release);
}

CTaskAnnouncementObjects::CTaskAnnouncementObjects()
{
    ClibFuncTraceContext context(L"CTaskAnnouncementObjects::CTaskAnnouncementObjects", L"" __FILE__, __LINE__);
    VtBase::CSecurityAttributes attributes = TaskSecurityAttributes();
    m_readyEvent.Create_Ex(false, kInstallerReadyEventName, attributes.Record());
    m_newTaskEvent.Create_Ex(false, kNewInstallTaskEventName, attributes.Record());
    HANDLE const slot = CreateFileMappingW(INVALID_HANDLE_VALUE, attributes.Record(), PAGE_READWRITE, 0,
                                           kAnnouncementSlotSize, kNewInstallTaskMapName);
    if (!slot)
        RaiseLastError(L"CTaskAnnouncementObjects::CTaskAnnouncementObjects", __LINE__);
    m_slot.Attach(slot);
}

CTaskAnnouncementObjects::~CTaskAnnouncementObjects() = default;

bool CTaskAnnouncementObjects::WaitAnnouncement(DWORD milliseconds, TaskAnnouncement& announcement)
{
    // A signal that finds the slot free was a client's repeat of one already read.
    ULONGLONG const deadline = GetTickCount64() + milliseconds;
    for (;;) {
        ULONGLONG const now = GetTickCount64();
        DWORD const left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        if (m_newTaskEvent.Wait(left) != WAIT_OBJECT_0)
            return false;
        View view(m_slot.GetHandle());
        if (!view.address || view.size < kAnnouncementSlotSize || SlotState(view.address) != kSlotAnnounced)
            continue;
        announcement = ReadAnnouncement(view.address, kAnnouncementSlotSize);
        SetSlotState(view.address, kSlotFree);
        TraceLine(kHandoffInfo, L"New task: %s, type: %d", announcement.id.c_str(), announcement.type);
        return true;
    }
}

// ----- the agent's calls

InstallTaskPtr GetCurrentTask(std::wstring const& id, int type)
{
    ClibFuncTraceContext context(L"GetCurrentTask", L"" __FILE__, __LINE__);
    // An empty or foreign id would pick another task's key.
    if (!IsValidTaskId(id)) {
        TraceLine(VtBase::TraceWarning, L"Not a task id: %s", id.c_str());
        return CreateInstallTask(std::wstring(), kTaskTypeNone);
    }
    RegKey tasks;
    std::vector<std::wstring> names;
    if (tasks.Open(kTaskKeyPath, false) == ERROR_SUCCESS)
        names = tasks.SubKeys();
    TraceLine(kHandoffInfo, L"%d tasks", static_cast<int>(names.size()));
    int result = type;
    int traced = type;
    for (auto const& name : names) {
        if (name != id)
            continue;
        std::wstring const path = TaskKey(name);
        TraceLine(kHandoffInfo, L"%s", path.c_str());
        RegKey key;
        if (key.Open(path, false) != ERROR_SUCCESS)
            continue;
        DWORD tries = 0;
        if (key.HasValue(L"Result")) {
            result = kTaskTypeNone;
        } else if (key.ReadDword(L"TryCount", tries) && tries > 1) {
            TraceLine(kHandoffInfo, L"Try count for task %s exceeded (%d)", id.c_str(), static_cast<int>(tries));
            CompleteTask(id, type, kTaskAbandoned);
            result = kTaskTypeNone;
        } else {
            DWORD stored = 0;
            if (key.ReadDword(L"type", stored))
                traced = static_cast<int>(stored);
        }
        break;
    }
    TraceLine(kHandoffInfo, L"%s %d", id.c_str(), result == kTaskTypeNone ? result : traced);
    return CreateInstallTask(id, result);
}

void GetStoredTasks(InstallTaskQueue& queue, std::mutex& queueLock)
{
    ClibFuncTraceContext context(L"GetStoredTasks", L"" __FILE__, __LINE__);
    RegKey tasks;
    std::vector<std::wstring> names;
    if (tasks.Open(kTaskKeyPath, false) == ERROR_SUCCESS)
        names = tasks.SubKeys();
    TraceLine(kHandoffInfo, L"%d tasks", static_cast<int>(names.size()));
    InstallTaskQueue kept;
    for (auto const& name : names) {
        std::wstring const path = TaskKey(name);
        TraceLine(kHandoffInfo, L"%s", path.c_str());
        if (!IsValidTaskId(name))
            continue;
        RegKey key;
        if (key.Open(path, false) != ERROR_SUCCESS || key.HasValue(L"Result"))
            continue;
        if (IsTaskPending(name)) {
            TraceLine(kHandoffInfo, L"%s", L"pending");
            continue;
        }
        DWORD stored = 0;
        key.ReadDword(L"type", stored);
        int const type = static_cast<int>(stored);
        DWORD tries = 0;
        if (key.ReadDword(L"TryCount", tries)) {
            DWORD allowed = type == kTaskTypeUpgrade ? 2 : 1;
            std::uint32_t code = kTaskAbandoned;
            RegKey copyJob;
            if (copyJob.Open(std::wstring(kCopyJobKeyPath) + name, false) == ERROR_SUCCESS) {
                DWORD copyTries = 0;
                if (copyJob.ReadDword(L"TryCount", copyTries) && copyTries <= 3)
                    allowed += copyTries;
                code = kTaskAbandonedCopyJob;
            }
            if (tries >= allowed) {
                TraceLine(kHandoffInfo, L"Try count for task %s exceeded (%d)", name.c_str(), static_cast<int>(tries));
                CompleteTask(name, type, code);
                continue;
            }
        }
        kept.push_back(CreateInstallTask(name, type));
    }
    // The registry's order of the keys.
    std::lock_guard lock(queueLock);
    for (auto& task : kept) {
        task->Dump();
        queue.push_back(std::move(task));
    }
}

void CompleteTask(std::wstring const& id, int type, std::uint32_t code)
{
    ClibFuncTraceContext context(L"CompleteTask", L"" __FILE__, __LINE__);
    CTaskXMLResult result;
    result.Root().SetAttribute(L"code", ToDecimalString(code));
    result.Root().SetAttribute(L"description", VtBase::CErrorText(code).Text());
    result.Root().SetAttribute(L"op", ToDecimalString(static_cast<std::uint32_t>(type)));
    CreateInstallTask(id, type)->Complete(code, result.Xml());
}

void DeleteStoredTasks()
{
    std::wstring path = kTaskKeyPath;
    path.pop_back();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
}

bool IsTaskPending(std::wstring const& id)
{
    RegKey key;
    return IsValidTaskId(id) && key.Open(TaskKey(id) + L"\\Pending", false) == ERROR_SUCCESS;
}

bool MayQueueBeside(InstallTaskQueue const& present, CCommonInstallTask const& task)
{
    if (task.CanRunConcurrently())
        return true;
    return std::all_of(present.begin(), present.end(),
                       [](InstallTaskPtr const& other) { return !other || other->CanRunConcurrently(); });
}
