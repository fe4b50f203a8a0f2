#include "vtinstalllib/marker_events.h"

#include <cstring>

#include "platform/access_rights.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/native_objects.h"
#include "platform/os_version.h"
#include "platform/security_descriptor.h"
#include "platform/sync.h"
#include "vtbase/privilege.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/lib_trace.h"

namespace {

using Sid = std::vector<unsigned char>;

constexpr DWORD kQueryAndWait = 0x100001;  // SYNCHRONIZE | EVENT_QUERY_STATE
constexpr DWORD kEventAllAccess = 0x1F0003; // EVENT_ALL_ACCESS

bool KnowsAppContainers()
{
    static int const known = [] {
        RTL_OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        if (RtlGetVersion(&info) != 0)
            return 0;
        DWORD const major = info.dwMajorVersion;
        DWORD const minor = info.dwMinorVersion;
        return ((major == 6 && minor <= 3) || (major == 10 && minor == 0)) ? 1 : 0;
    }();
    return known != 0;
}

DWORD CodeOfStatus(NTSTATUS status)
{
    switch (static_cast<std::uint32_t>(status)) {
    case 0xC0000033u: return ERROR_INVALID_NAME;
    case 0xC000003Au: return ERROR_PATH_NOT_FOUND;
    case 0xC0000034u: return ERROR_FILE_NOT_FOUND;
    case 0xC0000035u: return ERROR_ALREADY_EXISTS;
    case 0xC0000024u: return ERROR_INVALID_HANDLE;
    case 0xC000000Du: return ERROR_INVALID_PARAMETER;
    case 0xC0000022u: return ERROR_ACCESS_DENIED;
    default: return ERROR_GEN_FAILURE;
    }
}

NTSTATUS CreateNativeEvent(HANDLE* handle, wchar_t const* path, ULONG attributes,
                           std::vector<unsigned char>& descriptor)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES object{sizeof(OBJECT_ATTRIBUTES), nullptr, &name, attributes, descriptor.data(), nullptr};
    return ZwCreateEvent(handle, kEventAllAccess, &object, NotificationEvent, FALSE);
}

} // namespace

std::vector<unsigned char> MakeSid(BYTE authority, std::vector<DWORD> const& subs)
{
    Sid sid(8 + 4 * subs.size());
    sid[0] = SID_REVISION;
    sid[1] = static_cast<unsigned char>(subs.size());
    sid[7] = authority;
    for (std::size_t i = 0; i < subs.size(); ++i)
        std::memcpy(sid.data() + 8 + 4 * i, &subs[i], 4);
    return sid;
}

std::vector<unsigned char> BuildSecurityDescriptor(std::vector<std::vector<unsigned char>> const& sids,
                                                   std::vector<DWORD> const& masks)
{
    return BuildSecurityDescriptor(sids, masks, 0);
}

std::vector<unsigned char> BuildSecurityDescriptor(std::vector<std::vector<unsigned char>> const& sids,
                                                   std::vector<DWORD> const& masks, BYTE aceFlags)
{
    if (sids.size() != masks.size())
        return {};
    Sid administrators = MakeSid(5, {32, 544});
    SECURITY_DESCRIPTOR absolute{};
    if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&absolute, administrators.data(), FALSE) ||
        !SetSecurityDescriptorGroup(&absolute, administrators.data(), FALSE))
        return {};
    DWORD size = sizeof(ACL);
    for (auto const& sid : sids)
        size += static_cast<DWORD>(sid.size()) + 8;
    std::vector<unsigned char> aclBytes(size);
    auto* acl = reinterpret_cast<PACL>(aclBytes.data());
    if (!InitializeAcl(acl, size, ACL_REVISION))
        return {};
    for (std::size_t i = 0; i < sids.size(); ++i)
        if (!AddAccessAllowedAceEx(acl, ACL_REVISION, aceFlags, masks[i], const_cast<unsigned char*>(sids[i].data())))
            return {};
    if (!SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE))
        return {};
    DWORD needed = 0;
    MakeSelfRelativeSD(&absolute, nullptr, &needed);
    std::vector<unsigned char> selfRelative(needed);
    if (needed == 0 || !MakeSelfRelativeSD(&absolute, selfRelative.data(), &needed))
        return {};
    return selfRelative;
}

std::vector<unsigned char> BuildEventSecurityDescriptor()
{
    std::vector<Sid> sids = {MakeSid(1, {0}), MakeSid(5, {18}), MakeSid(5, {32, 544})};
    std::vector<DWORD> masks = {kQueryAndWait, kEventAllAccess, kEventAllAccess};
    if (KnowsAppContainers()) {
        sids.push_back(MakeSid(16, {4096}));
        sids.push_back(MakeSid(15, {2, 1}));
        masks.push_back(kQueryAndWait);
        masks.push_back(kQueryAndWait);
    }
    return BuildSecurityDescriptor(sids, masks);
}

HANDLE CreateNamedEvent(wchar_t const* nativePath, bool temporary)
{
    ClibFuncTraceContext context(L"CreateNamedEvent", L"" __FILE__, __LINE__);
    try {
        context.Trace(VtBase::TraceInformation, L"%s %d", nativePath ? nativePath : L"", temporary ? 1 : 0);
        std::vector<unsigned char> descriptor = BuildEventSecurityDescriptor();
        if (descriptor.empty())
            VtBase::ThrowError(ERROR_NOT_ENOUGH_MEMORY, L"" __FILE__, __LINE__, L"CreateNamedEvent");
        HANDLE handle = nullptr;
        NTSTATUS const status =
            CreateNativeEvent(&handle, nativePath, OBJ_OPENIF | (temporary ? 0 : OBJ_PERMANENT), descriptor);
        if (status < 0)
            VtBase::ThrowError(CodeOfStatus(status), L"" __FILE__, __LINE__, L"CreateNamedEvent");
        return handle;
    } catch (VtBase::CVtError const& error) {
        context.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        return nullptr;
    }
}

CSetupIsRunningEvent::CSetupIsRunningEvent(bool setNow)
{
    ClibFuncTraceContext context(L"CSetupIsRunningEvent::CSetupIsRunningEvent", L"" __FILE__, __LINE__);
    std::vector<unsigned char> descriptor = BuildEventSecurityDescriptor();
    if (descriptor.empty())
        return;
    NTSTATUS const status = CreateNativeEvent(&m_rootEvent, L"\\VtSetupIsRunning_Event", OBJ_OPENIF, descriptor);
    if (status < 0) {
        m_rootEvent = nullptr;
        DWORD const code = CodeOfStatus(status);
        context.Trace(VtBase::TraceWarning, L"%S::ZwCreateEvent(): %08X", "CSetupIsRunningEvent::CSetupIsRunningEvent",
                      code);
        SetLastError(code);
        return;
    }
    if (setNow)
        Set();
    m_alreadySet = setNow;
}

CSetupIsRunningEvent::~CSetupIsRunningEvent()
{
    if (m_rootEvent)
        CloseHandle(m_rootEvent);
    if (m_globalEvent)
        CloseHandle(m_globalEvent);
}

void CSetupIsRunningEvent::Set()
{
    if (m_alreadySet)
        return;
    if (m_rootEvent)
        SetEvent(m_rootEvent);
    if (!m_globalEvent)
        m_globalEvent = CreateEventW(nullptr, TRUE, TRUE, L"Global\\VtSetupIsRunning_Event");
}

CUinistallEvent::CUinistallEvent(bool permanent) : m_handle(INVALID_HANDLE_VALUE), m_permanent(permanent)
{
    ClibFuncTraceContext context(L"CUinistallEvent::CUinistallEvent", L"" __FILE__, __LINE__);
    // Only recorded when it fails: the creation says what came of it.
    if (!VtBase::EnablePrivilege(L"SeCreatePermanentPrivilege", true))
        context.Trace(VtBase::TraceWarning, L"SeCreatePermanentPrivilege: %u", GetLastError());
    if (!permanent)
        return;
    m_handle = CreateNamedEvent(L"\\BaseNamedObjects\\VtUninstallIsRunning_Event", false);
    if (!m_handle)
        m_handle = CreateEventW(nullptr, FALSE, FALSE, L"Global\\VtUninstallIsRunning_Event");
    if (!m_handle)
        context.Trace(VtBase::TraceWarning, L"%S::CreateEvent(): %08X", "CUinistallEvent::CUinistallEvent",
                      GetLastError());
}

CUinistallEvent::~CUinistallEvent()
{
    if (!m_permanent && m_handle && m_handle != INVALID_HANDLE_VALUE)
        CloseHandle(m_handle);
}
