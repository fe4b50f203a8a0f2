// Who a caller's access token names.

#include <cstdlib>
#include <vector>

#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "platform/security_descriptor.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/sid.h"
#include "qe/account_lookup.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/sid.h"
#include "qe/throw_place.h"
#include "halcyra/server_info_service.h"
#include "qe/trace_service.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"

namespace VelixServer {

namespace {

char const kGetTokenInformation[] = "VelixServer::CActivityHelper::GetTokenInformation";
char const kIsLocalAgent[] = "VelixServer::CActivityHelper::IsLocalAgent";

PSID UserSid(std::shared_ptr<void> const& block) { return static_cast<TOKEN_USER const*>(block.get())->User.Sid; }

} // namespace

std::shared_ptr<void> CActivityHelper::GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind)
{
    DWORD size = 0;
    if (!::GetTokenInformation(token, kind, nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE(kGetTokenInformation));
    if (size == 0)
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::TokenInformationEmpty),
                                                  QE_THROW_PLACE(kGetTokenInformation));
    std::shared_ptr<void> const block(std::malloc(size), std::free);
    if (!block)
        qe::Guard::ThrowSystemException(static_cast<int>(ERROR_NOT_ENOUGH_MEMORY), QE_THROW_PLACE(kGetTokenInformation));
    if (!::GetTokenInformation(token, kind, block.get(), size, &size))
        qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE(kGetTokenInformation));
    return block;
}

void CActivityHelper::GetUserInfoFromToken(HANDLE token, std::wstring& name, std::wstring& sidText)
{
    std::shared_ptr<void> const user = GetTokenInformation(token, TokenUser);
    sidText = qe::CSid(UserSid(user)).toString();
    std::wstring account, domain;
    if (qe::LookupAccountSidNames(UserSid(user), account, domain) != ERROR_SUCCESS) {
        name = sidText;
        return;
    }
    if (!account.empty() && account.back() == L'$')
        account.pop_back();
    name = qe::MakeFullAccountName(account, domain);
}

bool CActivityHelper::IsLocalAgent(HANDLE token)
{
    std::shared_ptr<void> const user = GetTokenInformation(token, TokenUser);
    PSID system = nullptr;
    if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, 18, 0, 0, 0, 0, 0, 0, 0, &system))
        qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE(kIsLocalAgent));
    std::shared_ptr<void> const release(system, [](void* sid) { FreeSid(sid); });
    PSID const sid = UserSid(user);
    return sid && IsValidSid(sid) && IsValidSid(system) && EqualSid(sid, system);
}

bool CActivityHelper::IsRemoteAgentOrServer(HANDLE token, bool domainUsersToo)
{
    std::shared_ptr<void> const block = GetTokenInformation(token, TokenGroups);
    auto const* groups = static_cast<TOKEN_GROUPS const*>(block.get());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        PSID const sid = groups->Groups[i].Sid;
        if (!sid || !IsValidSid(sid))
            continue;
        BYTE const count = *GetSidSubAuthorityCount(sid);
        if (count == 0)
            continue;
        DWORD const rid = *GetSidSubAuthority(sid, count - 1u);
        if (rid == DOMAIN_GROUP_RID_COMPUTERS || rid == DOMAIN_GROUP_RID_CONTROLLERS || rid == 521 ||
            (domainUsersToo && rid == DOMAIN_GROUP_RID_USERS))
            return true;
    }
    return false;
}

} // namespace VelixServer

namespace VelixServer {

ULONG CActivityHelper::GetTamselAccessMask(HANDLE token, SmartPtr<qe::IServiceProvider> const& provider)
{
    char const function[] = "VelixServer::CActivityHelper::GetTamselAccessMask";
    // Taken under the server object's lock and used after it: a replaced
    // descriptor counts for sessions opened later.
    SmartPtr<CHalcyra::ByteBox> const descriptor = GetSelfServer(provider)->GetSecurityDescriptor();
    if (!descriptor || descriptor->Get().empty())
        qe::Guard::ThrowPrivilegeNotHeldException(QE_THROW_PLACE(function));
    auto const& bytes = descriptor->Get();
    // The descriptor comes from the directory store: the check must read
    // nothing beyond the bytes it has.
    if (!platform::IsValidSecurityDescriptorBytes(bytes.data(), bytes.size()))
        qe::Guard::ThrowSystemException(static_cast<int>(ERROR_INVALID_SECURITY_DESCR), QE_THROW_PLACE(function));
    std::vector<BYTE> copy(bytes.begin(), bytes.end());
    GENERIC_MAPPING mapping{0, 0, 0, 0};
    alignas(PRIVILEGE_SET) BYTE privileges[20] = {};
    DWORD privilegesLength = sizeof privileges;
    DWORD granted = 0;
    BOOL status = FALSE;
    if (!::AccessCheck(copy.data(), token, MAXIMUM_ALLOWED, &mapping, reinterpret_cast<PRIVILEGE_SET*>(privileges),
                       &privilegesLength, &granted, &status))
        qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE(function));
    ULONG const specific = granted & 0xFFFFu;
    if (!status || specific == 0)
        qe::Guard::ThrowPrivilegeNotHeldException(QE_THROW_PLACE(function));
    return specific;
}

ULONG CActivityHelper::GetAccessMask(HANDLE token, SmartPtr<qe::IServiceProvider> const& provider,
                                     bool domainUsersToo)
{
    if (IsLocalAgent(token) || IsRemoteAgentOrServer(token, domainUsersToo))
        return 128;
    return GetTamselAccessMask(token, provider);
}

} // namespace VelixServer

namespace VelixServer {

namespace {

bool ActivityHelperTokenHidingNames(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    return server->GetSystemSetting().IsHidingConfigurationNames();
}

} // namespace

void CActivityHelper::TraceUserTokenInformation(SmartPtr<qe::IServiceProvider> const& provider, HANDLE token)
{
    std::vector<BYTE> buffer(32);
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenUser, nullptr, 0, &size) && size != 0)
        buffer.resize(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size))
        return;
    std::wstring account, domain;
    if (qe::LookupAccountSidNames(reinterpret_cast<TOKEN_USER const*>(buffer.data())->User.Sid, account, domain) !=
        ERROR_SUCCESS)
        return;
    std::wstring const text = ActivityHelperTokenHidingNames(provider) ? L"*****" : qe::MakeFullAccountName(account, domain);
    WriteTrace(provider, L"[VelixServer::CActivityHelper::TraceUserTokenInformation] User: %s\n", text.c_str());
}

void CActivityHelper::TraceUserSessions(SmartPtr<qe::IServiceProvider> const& provider,
                                        SmartPtr<CUserSessions const> const& sessions)
{
    SmartPtr<qe::ITraceService> const trace(GetService(provider, typeid(qe::ITraceService)));
    bool const hide = ActivityHelperTokenHidingNames(provider);
    std::vector<CUserSessions::CUserSession> const list = sessions->GetSessions();
    trace->WriteTrace(qe::ITraceService::Information,
                      L"[VelixServer::CActivityHelper::TraceUserSessions] User sessions changed, current number: %u\n",
                      static_cast<unsigned>(list.size()));
    unsigned number = 0;
    for (auto const& session : list) {
        wchar_t const* const unknown = L"undefine";
        trace->WriteTrace(qe::ITraceService::Information,
                          L"[VelixServer::CActivityHelper::TraceUserSessions] Session %u.\nInteractive: %s\nRemoteIP: "
                          L"%s\nUserName: %s\nUserSID: %s\nmandatLevel: %s\nisLocalAdmin: %s",
                          ++number, session.m_interactive ? L"YES" : L"NO", session.m_remoteIP.c_str(),
                          hide ? L"*****" : session.m_userName.c_str(), session.m_userSID.c_str(),
                          session.m_integrityPresent ? session.m_mandatLevel.c_str() : unknown,
                          session.m_integrityPresent ? (session.m_isLocalAdmin ? L"true" : L"false") : unknown);
    }
}

} // namespace VelixServer
