// The server object: construction, destruction, its preferred UI languages,
// the health set and the plain operations of IServerInfoService.

#include "halcyra.h"

#include "channel_dispatcher_core.h"

#include <utility>

#include "ko/product_locale.h"
#include "message_ids.h"
#include "platform/catch_all.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/locale_name.h"
#include "platform/registry.h"
#include "platform/time_zone.h"
#include "platform/ui_language.h"
#include "qe/messages.h"
#include "qe/perf.h"

namespace Halcyra {

namespace {

// The buffers the locale reads are given, in characters.
constexpr DWORD kLocaleBuffer = 16;
constexpr wchar_t kHalcyraEnglish[] = L"en-US";

} // namespace

CHalcyra::CHalcyra(SmartPtr<qe::ITraceService> trace) : qe::CTraceObject(std::move(trace))
{
    m_startTick = GetTickCount64();
    _tzset();

    DWORD length = 0;
    GetPreferredUILanguages(nullptr, &length);
    m_preferredLanguages.resize(length);
    if (length == 0 || GetPreferredUILanguages(m_preferredLanguages.data(), &length) != ERROR_SUCCESS) {
        m_preferredLanguages.assign({L'e', L'n', L'-', L'u', L's', L'\0', L'\0'});
    }
    InitThreadLanguages(m_preferredLanguages);
    SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, m_preferredLanguages.data(), nullptr);

    qe::CTraceScope scope(GetTraceService(), L"[Halcyra::CHalcyra::CHalcyra] ");
    qe::perf::OpenServerCounters();
}

CHalcyra::~CHalcyra()
{
    // A server whose threads still run (Stop never came) must end them
    // before its members go.
    if (!m_stopped && (m_postInitThread || m_networkThread || m_watchdogThread)) {
        Stop();
    }
    qe::CTraceScope scope(GetTraceService(), L"[Halcyra::CHalcyra::~CHalcyra] ");
    qe::perf::CloseServerCounters();
}

DWORD CHalcyra::GetPreferredUILanguages(wchar_t* buffer, DWORD* length)
{
    if (length == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    wchar_t system[kLocaleBuffer] = {};
    int const systemLength = GetSystemDefaultLocaleName(system, static_cast<int>(kLocaleBuffer));
    if (systemLength == 0) {
        return GetLastError();
    }
    wchar_t product[kLocaleBuffer] = {};
    DWORD productLength = kLocaleBuffer;
    if (DWORD const error = VtBase::ReadProductLocale(HKEY_LOCAL_MACHINE, product, &productLength);
        error != ERROR_SUCCESS) {
        return error;
    }
    // Each name with its terminator, then the zero that ends the list.
    std::wstring list(product, productLength);
    list.append(kHalcyraEnglish, sizeof kHalcyraEnglish / sizeof kHalcyraEnglish[0]);
    list.append(system, static_cast<std::size_t>(systemLength));
    list.push_back(L'\0');
    DWORD const needed = static_cast<DWORD>(list.size());
    if (buffer == nullptr || *length < needed) {
        *length = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    list.copy(buffer, list.size());
    *length = needed;
    return ERROR_SUCCESS;
}

// ---- settings and directories ------------------------------------------------

std::wstring CHalcyra::GetTempDirectory() { return m_directorySetting.GetTempDirectory(); }
std::wstring CHalcyra::GetInstallDirectory() { return m_directorySetting.GetInstallDirectory(); }
std::wstring CHalcyra::GetArchiveDirectory() { return m_directorySetting.GetArchiveDirectory(); }
std::wstring CHalcyra::GetRepositoryDirectory() { return m_directorySetting.GetRepositoryDirectory(); }

ULONG CHalcyra::GetReportBalanceParameter() { return m_systemSetting.GetReportBalanceParameter(); }
ULONG CHalcyra::GetInvokeBalanceParameter() { return m_systemSetting.GetInvokeBalanceParameter(); }
ULONG CHalcyra::GetCollectBalanceParameter() { return m_systemSetting.GetCollectBalanceParameter(); }
ULONG CHalcyra::GetZemPoliciesUpdateBalanceParameter() { return m_systemSetting.GetZemPoliciesUpdateBalanceParameter(); }
bool CHalcyra::IsTrackingOn(std::uint32_t eventAction) { return m_trackingSetting.IsOn(eventAction); }

// ---- what other parts of the server keep here ---------------------------------

std::wstring CHalcyra::GetSelfSessionId()
{
    std::lock_guard<std::mutex> const lock(m_selfSessionLock);
    return m_selfSessionId;
}

SmartPtr<Tiberan::IDataSchema> CHalcyra::GetUaDataSchema()
{
    TLock lock(m_lock);
    return m_uaDataSchema;
}

SmartPtr<velix::network::ISession> CHalcyra::GetParentSession()
{
    std::lock_guard<std::mutex> const lock(m_parentSessionLock);
    return m_parentSession;
}

void CHalcyra::ReconnectParentServer() { m_parentLinkWake.SetEvent(); }
void CHalcyra::SignalSelfServerMoved() { m_parentLinkWake.SetEvent(); }

// ---- guards and counters ----------------------------------------------------------

namespace {

bool Exchange(std::atomic<LONG>& guard, LONG from, LONG to) { return guard.compare_exchange_strong(from, to); }

} // namespace

bool CHalcyra::TryBeginArchive() { return Exchange(m_archiveGuard, 0, 1); }
bool CHalcyra::EndArchive() { return Exchange(m_archiveGuard, 1, 0); }
bool CHalcyra::TryBeginReport() { return Exchange(m_reportGuard, 0, 1); }
bool CHalcyra::EndReport() { return Exchange(m_reportGuard, 1, 0); }
bool CHalcyra::TryBeginFederationSync() { return Exchange(m_federationSyncGuard, 0, 1); }
bool CHalcyra::EndFederationSync() { return Exchange(m_federationSyncGuard, 1, 0); }

LONG CHalcyra::BeginConfigurationLoad() { return ++m_configurationLoads; }
LONG CHalcyra::EndConfigurationLoad() { return --m_configurationLoads; }
LONG CHalcyra::BeginFederationLoad() { return ++m_federationLoads; }
LONG CHalcyra::EndFederationLoad() { return --m_federationLoads; }

void CHalcyra::SetReloadRequired(bool required) { m_reloadRequired.exchange(required ? 1 : 0); }
bool CHalcyra::IsReloadRequired() { return m_reloadRequired.load() != 0; }
void CHalcyra::SetCorruptJournalPending(bool pending) { m_corruptJournalPending.exchange(pending ? 1 : 0); }
bool CHalcyra::IsCorruptJournalPending() { return m_corruptJournalPending.load() != 0; }

void CHalcyra::AddConfigurationRequest(SmartPtr<Rix::CObjectKey> key)
{
    TLock lock(m_lock);
    m_configurationRequests.push_back(std::move(key));
}

ConfigurationRequests CHalcyra::GetConfigurationRequests(bool take)
{
    TLock lock(m_lock);
    if (!take) {
        return m_configurationRequests;
    }
    ConfigurationRequests taken;
    taken.swap(m_configurationRequests);
    return taken;
}

// ---- health -------------------------------------------------------------------------

void CHalcyra::SetHealthProblem(int code, bool raise)
{
    std::lock_guard<std::mutex> lock(m_healthLock);
    if (raise) {
        m_healthProblems.insert(code);
    } else {
        m_healthProblems.erase(code);
    }
}

bool CHalcyra::IsHealthy()
{
    std::lock_guard<std::mutex> lock(m_healthLock);
    return m_healthProblems.empty();
}

std::wstring CHalcyra::GetHealthReason()
{
    std::set<int> problems;
    {
        std::lock_guard<std::mutex> lock(m_healthLock);
        problems = m_healthProblems;
    }
    std::pair<LONG, std::wstring> const dbError = m_dbSubsystem.GetLastError();
    return HealthReason(problems, dbError.first, dbError.second);
}

std::wstring CHalcyra::HealthReason(std::set<int> const& problems, int dbErrorCode, std::wstring const& dbErrorText)
{
    if (problems.empty()) {
        return LoadResourceString(msg::ServerUnhealthy);
    }
    // An initialisation that waits for the database waits for as long as the
    // database stays away or refuses the login: that is what a caller is
    // told, not that the server is initialising.
    std::set<int> named = problems;
    if (named.count(6) != 0) {
        named.erase(3);
    }
    switch (*named.begin()) {
    case 1:
        return LoadResourceString(msg::ServerStarting);
    case 2:
        return LoadResourceString(msg::ServerStopping);
    case 3:
        return LoadResourceString(msg::ServerInitializing);
    case 4:
        return LoadResourceString(msg::ServerNotAvailable);
    case 5:
        return LoadResourceString(msg::DirectoryServicesNotRunning);
    case 6:
        return dbErrorCode != 0 ? FormatResourceString(msg::DatabaseError, dbErrorCode, dbErrorText)
                                : LoadResourceString(msg::DatabaseNotConnected);
    case 7:
        return LoadResourceString(msg::SelfServerObjectMissing);
    case 8:
        return LoadResourceString(msg::SelfServerObjectCorrupted);
    case 9:
        return LoadResourceString(msg::DirectoryConnectionLost);
    default:
        return LoadResourceString(msg::ServerUnhealthy);
    }
}

} // namespace Halcyra
