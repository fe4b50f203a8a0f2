#include <cstring>
#include <ctime>
#include <stdexcept>

#include "ldaphelper/ldap_session.h"
#include "lusmere.h"
#include "platform/account_lookup.h"
#include "platform/domain_controller.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/last_error.h"
#include "platform/sid.h"
#include "reports/common/elid_types.h"
#include "reports/report_writer.h"
#include "vtbase/vt_error.h"

namespace {

constexpr wchar_t kLusmereSource[] = L"Common\\VtReport\\Providers\\Lusmere\\ADQuisterInfo";
constexpr std::uint32_t kLusmereAborted = 0x80004004u;
constexpr std::uint32_t kLusmereNoSession = 1245;
constexpr std::uint32_t kLusmereNoSyncData = 0xE6200006u;
constexpr std::uint32_t kLusmereOtherFailure = 0x80004005u;

constexpr wchar_t kKeyOnlyQuister[] = L"Workstations@showOnlyQuister";
constexpr wchar_t kKeyRegistration[] = L"Workstations@showRegistrationInfo";
constexpr wchar_t kKeyGrouping[] = L"Workstations@grouping";
constexpr wchar_t kKeyLusmereDn[] = L"LDAPServer@dn";
constexpr wchar_t kKeyLusmereName[] = L"LDAPServer@name";
constexpr wchar_t kKeyLusmerePort[] = L"LDAPServer@port";

template <class... Args>
void LusmereTrace(unsigned level, wchar_t const* format, Args... args)
{
    reports::PluginTrace(lusmere::Trace(), level, format, args...);
}

std::wstring LusmereValue(RequestAttributes const& request, wchar_t const* key)
{
    auto const found = request.find(key);
    return found == request.end() ? std::wstring() : found->second;
}

// The domain's name; the buffer is the name's own size, so a long name is
// reported as it is.
std::wstring LusmereDomainName(wchar_t const* traceFunction)
{
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    DWORD const result = DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_DIRECTORY_SERVICE_REQUIRED, &info);
    if (result != 0 || !info) {
        LusmereTrace(2, L"%s DsGetDcName return dwRes = 0x%x", traceFunction, result);
        return L"#NaN#";
    }
    std::wstring name = info->DomainName ? info->DomainName : L"";
    NetApiBufferFree(info);
    LusmereTrace(2, L"%s DomainName = %s", traceFunction, name.c_str());
    return name;
}

std::wstring LusmereSyncDate(std::uint64_t filetime)
{
    constexpr std::uint64_t kEpochDifference = 116444736000000000ull; // 1601 to 1970 in 100 ns
    if (filetime < kEpochDifference)
        return L"#NaN#";
    std::time_t const seconds = static_cast<std::time_t>((filetime - kEpochDifference) / 10000000ull);
    std::tm local{};
    if (!localtime_r(&seconds, &local))
        return L"#NaN#";
    return platform::FormatW(L"%0.2d.%0.2d.%0.4d %0.2d:%0.2d:%0.2d", local.tm_mday, local.tm_mon + 1,
                             local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

LdapHelper::session_ptr LusmereOpen(LdapHelper::CGcServerInfo const& server)
{
    return std::make_shared<LdapHelper::LdapSession>(server, false, nullptr, nullptr, 0xFFFFFFFFu, false);
}

} // namespace

std::wstring QuisterShortName(std::wstring const& dnsHostName)
{
    std::wstring name = dnsHostName.substr(0, dnsHostName.find(L'.'));
    if (name.size() > 15)
        name.resize(15);
    return name;
}

CQuisterUARequest::CQuisterUARequest()
{
    for (wchar_t const* key :
         {kKeyOnlyQuister, kKeyRegistration, kKeyGrouping, kKeyLusmereDn, kKeyLusmereName, kKeyLusmerePort})
        emplace(key, L"");
}

// --- data source ---------------------------------------------------------

std::unique_ptr<RequestAttributes> CQuisterUAReportDataSource::ReadRequest(wchar_t const* requestPath)
{
    return std::make_unique<TSAX2DocumentReader<CQuisterUARequest>>(requestPath);
}

StringMap CQuisterUAReportDataSource::ListAttributes(RequestAttributes const&)
{
    StringMap attributes;
    AddAttribute(attributes, L"domainName", LusmereDomainName(L"CQuisterUAReportDataSource::Build"));
    return attributes;
}

std::int32_t CQuisterUAReportDataSource::Build(wchar_t const* lpReqParchetPath,
                                               wchar_t const* lpResultReportParchetPath, IVtReportAbort* pAbort)
{
    LusmereTrace(2, L"CQuisterUAReportDataSource::Build In");
    LusmereTrace(2, L"%s", lpReqParchetPath ? lpReqParchetPath : L"");
    LusmereTrace(2, L"%s", lpResultReportParchetPath ? lpResultReportParchetPath : L"");
    std::int32_t const result = CReportDataSourceFrame::Build(lpReqParchetPath, lpResultReportParchetPath, pAbort);
    if (result == 0) {
        LusmereTrace(2, L"CQuisterUAReportDataSource::Build Out");
        LusmereTrace(2, L"CQuisterUAReportDataSource::Build hrReasult == S_OK");
    }
    return result;
}

// --- algorithm -----------------------------------------------------------

std::uint32_t CADQuisterInfo::ConvertQuisterInfoElist(reports::QuisterSyncView const& sync, QuisterUserList& users)
{
    LusmereTrace(2, L"CADQuisterInfo::ConvertQuisterInfoElist In");
    try {
        for (std::size_t i = 0; i < sync.EntryCount(); ++i) {
            reports::UserInfoElid const elid = sync.EntryElid(i);
            unsigned char const* const sid = sync.EntrySid(i);
            std::vector<unsigned char> sidBytes(sid, sid + reports::kQuisterSidField);
            QuisterUserRecord* user = nullptr;
            bool const valid = IsValidSid(sidBytes.data()) && GetLengthSid(sidBytes.data()) <= sidBytes.size();
            for (QuisterUserRecord& known : users) {
                // SIDs compare as SIDs; a field that holds none only equals
                // the very same bytes.
                bool const same = valid && IsValidSid(known.sid.data()) &&
                                          GetLengthSid(known.sid.data()) <= known.sid.size()
                                      ? EqualSid(known.sid.data(), sidBytes.data()) != FALSE
                                      : known.sid == sidBytes;
                if (same) {
                    user = &known;
                    break;
                }
            }
            if (!user) {
                QuisterUserRecord made;
                made.sid = sidBytes;
                wchar_t name[257] = {};
                wchar_t domain[16] = {};
                DWORD nameSize = 257;
                DWORD domainSize = 16;
                SID_NAME_USE use = SidTypeUnknown;
                // The stored SID is checked before the lookup reads it: a
                // field that holds no SID names nobody.
                BOOL looked = FALSE;
                if (valid)
                    looked = LookupAccountSidW(nullptr, made.sid.data(), name, &nameSize, domain, &domainSize, &use);
                else
                    SetLastError(ERROR_INVALID_SID);
                if (!looked && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
                    // A domain name longer than the classic 16 characters is
                    // looked up again with room for it.
                    std::vector<wchar_t> longName(nameSize + 1);
                    std::vector<wchar_t> longDomain(domainSize + 1);
                    if (LookupAccountSidW(nullptr, made.sid.data(), longName.data(), &nameSize, longDomain.data(),
                                          &domainSize, &use)) {
                        made.user = std::wstring(longDomain.data()) + L"\\" + longName.data();
                        looked = TRUE;
                    }
                } else if (looked) {
                    made.user = std::wstring(domain) + L"\\" + name;
                }
                if (!looked) {
                    LusmereTrace(4, L"LookupAccountSid return code %d", static_cast<int>(GetLastError()));
                    made.user = L"#NaN#";
                }
                users.push_back(std::move(made));
                user = &users.back();
            }
            user->elids.push_back(elid);
        }
    } catch (VtBase::CVtError const& error) {
        LusmereTrace(4, L"%s", error.GetDump());
        SetLastError(error.GetCode());
        return error.GetCode();
    }
    LusmereTrace(2, L"CADQuisterInfo::ConvertQuisterInfoElist Out");
    return 0;
}

void CADQuisterInfo::WriteUsers(reports::QuisterSyncView const& sync, IReportWriter* writer)
{
    if (sync.IsShort())
        LusmereTrace(4, L"CADQuisterInfo::Build Quister Sync Data short: %u entries of %u", 
                     static_cast<unsigned>(sync.EntryCount()), sync.DeclaredCount());
    if (sync.EntryCount() == 0) {
        LusmereTrace(2, L"CADQuisterInfo::Build Quister Users NOT Present");
        return;
    }
    LusmereTrace(2, L"CADQuisterInfo::Build Quister Users Present");
    QuisterUserList users;
    std::uint32_t const k = ConvertQuisterInfoElist(sync, users);
    if (k != 0) {
        LusmereTrace(4, L"CADQuisterInfo::Build ConvertQuisterInfoElist return %d", static_cast<int>(k));
        writer->WriteError(k);
        return;
    }
    for (QuisterUserRecord const& user : users) {
        writer->StartElement(L"User", NoAttributes());
        LusmereTrace(2, L"CADQuisterInfo::Build Quister User = %s", user.user.c_str());
        writer->WriteElement(L"Name", user.user, NoAttributes());
        writer->StartElement(L"UserElids", NoAttributes());
        for (reports::UserInfoElid const& elid : user.elids) {
            writer->StartElement(L"UserElid", NoAttributes());
            if (VtBase::ITrace* const trace = lusmere::Trace())
                trace->Dump(2, L"CADQuisterInfo::Build (*UserInfoElid_Iter)->Id = ", elid.id, sizeof(elid.id), 0);
            wchar_t buffer[512] = {};
            DWORD size = 512;
            VtHwGetMediaDescriptionEx(7, elid.type, elid.id, buffer, &size);
            LusmereTrace(2, L"CADQuisterInfo::Build pwszTemporaryBuf = %s", buffer);
            writer->WriteElement(L"Name", buffer, NoAttributes());
            StringMap flags;
            AddAttribute(flags, L"password", (elid.flags & reports::kElidPassword) != 0);
            AddAttribute(flags, L"adminQuisterKey", (elid.flags & reports::kElidAdminQuisterKey) != 0);
            writer->WriteElement(L"Flags", L"", flags);
            writer->EndElement(L"UserElid");
        }
        writer->EndElement(L"UserElids");
        writer->EndElement(L"User");
    }
    FreeUsers(users);
}

std::int32_t CADQuisterInfo::Build(RequestAttributes const& request, IReportWriter* pWriter, IVtReportAbort* pAbort)
{
    LusmereTrace(2, L"CADQuisterInfo::Build In");
    if (reports::IsAborted(pAbort))
        return 1;
    try {
        LdapHelper::CGcServerInfo server;
        server.ssl_port = 0;
        server.domain_dn = LusmereValue(request, kKeyLusmereDn);
        server.name = LusmereValue(request, kKeyLusmereName);
        server.port = static_cast<std::uint32_t>(std::wcstoul(LusmereValue(request, kKeyLusmerePort).c_str(), nullptr, 10));
        bool const onlyQuister = GetBoolValue(request, kKeyOnlyQuister);
        bool const registration = GetBoolValue(request, kKeyRegistration);
        WorkstationList workstations;
        std::uint32_t const searched = CLdapQuisterInfo(server).Search(onlyQuister, registration, pAbort, workstations);
        if (searched != 0)
            VtBase::ThrowError(searched, kLusmereSource, __LINE__, L"CADQuisterInfo::Build");
        LusmereTrace(2, L"CADQuisterInfo::Build Read Data from AD success");
        for (std::unique_ptr<WorkstationRecord> const& ws : workstations) {
            if (reports::IsAborted(pAbort))
                return 1;
            LusmereTrace(2, L"CADQuisterInfo::Build WS = %s", ws->shortName.c_str());
            StringMap attributes;
            AddAttribute(attributes, L"name", ws->shortName);
            AddAttribute(attributes, L"isQuisterPresent", ws->quisterPresent != 0);
            pWriter->StartElement(L"Workstation", attributes);
            if (registration) {
                StringMap info;
                AddAttribute(info, L"department", ws->department);
                AddAttribute(info, L"system", ws->system);
                AddAttribute(info, L"location", ws->location);
                AddAttribute(info, L"number", ws->number);
                pWriter->WriteElement(L"WorkstationInfo", L"", info);
            }
            if (ws->quisterPresent) {
                LusmereTrace(2, L"CADQuisterInfo::Build Quister Present");
                if (ws->syncData) {
                    LusmereTrace(2, L"CADQuisterInfo::Build Quister Sync Data Present");
                    reports::QuisterSyncView const sync(ws->syncData->data(), ws->syncData->size());
                    pWriter->StartElement(L"QuisterCard", NoAttributes());
                    pWriter->StartElement(L"QuisterInfo", NoAttributes());
                    pWriter->WriteElement(L"SerialNumber", ws->serialNumber, NoAttributes());
                    if (sync.HasHeader()) {
                        pWriter->WriteElement(L"LastSyncDate", LusmereSyncDate(sync.SyncTime()), NoAttributes());
                        pWriter->WriteElement(L"CRC", platform::FormatW(L"%X", sync.Checksum()), NoAttributes());
                    } else {
                        pWriter->WriteElement(L"LastSyncDate", L"#NaN#", NoAttributes());
                        pWriter->WriteElement(L"CRC", L"#NaN#", NoAttributes());
                    }
                    pWriter->EndElement(L"QuisterInfo");
                    pWriter->StartElement(L"Users", NoAttributes());
                    WriteUsers(sync, pWriter);
                    pWriter->EndElement(L"Users");
                    pWriter->EndElement(L"QuisterCard");
                } else {
                    LusmereTrace(4, L"CADQuisterInfo::Build Quister Sync Data NOT Present");
                    pWriter->WriteError(kLusmereNoSyncData);
                }
            }
            pWriter->EndElement(L"Workstation");
        }
        CLdapQuisterInfo::FreeWorkstations(workstations);
        if (reports::IsAborted(pAbort))
            return 1;
        LusmereTrace(2, L"CADQuisterInfo::Build Out");
        LusmereTrace(2, L"CADQuisterInfo::Build heResult == S_OK");
        return 0;
    } catch (VtBase::CVtError const& error) {
        LusmereTrace(4, L"%s", error.GetDump());
        SetLastError(error.GetCode());
        // An abort seen during the search ends the build as an abort, which
        // is what the server takes 1 for.
        // The directory's own error may come first (a wait the abort cut
        // short fails with the connection's code): once aborted, the build
        // ends as an abort whatever the error says.
        if (reports::IsAborted(pAbort))
            return 1;
        return static_cast<std::int32_t>(error.GetCode());
    } catch (std::exception const& error) {
        // A directory failure during the search ends this build, not the
        // server.
        LusmereTrace(4, L"CADQuisterInfo::Build %S", error.what());
        SetLastError(kLusmereOtherFailure);
        return static_cast<std::int32_t>(kLusmereOtherFailure);
    }
}

// --- directory reader ----------------------------------------------------

std::uint32_t CLdapQuisterInfo::Search(bool showOnlyQuister, bool showRegistrationInfo, IVtReportAbort* abort,
                                       WorkstationList& workstations)
{
    if (reports::IsAborted(abort))
        return kLusmereAborted;
    LdapHelper::session_ptr defaultSession;
    try {
        defaultSession = LusmereOpen(LdapHelper::get_ADDC_server(nullptr, false));
    } catch (std::exception const&) {
        try {
            defaultSession = LusmereOpen(LdapHelper::get_ADDC_server(nullptr, true));
        } catch (std::exception const& error) {
            LusmereTrace(4, L"CLdapQuisterInfo::Search %S", error.what());
            return kLusmereNoSession;
        }
    }
    if (reports::IsAborted(abort))
        return kLusmereAborted;
    bool const own = !m_server.domain_dn.empty() && !m_server.name.empty();
    LdapHelper::session_ptr searchSession = defaultSession;
    if (own) {
        try {
            searchSession = LusmereOpen(m_server);
        } catch (std::exception const& error) {
            LusmereTrace(4, L"CLdapQuisterInfo::Search %S", error.what());
            return kLusmereNoSession;
        }
    }
    if (reports::IsAborted(abort))
        return kLusmereAborted;
    LdapHelper::filter filter(LdapHelper::and_op);
    filter.add(L"objectClass", LdapHelper::filter_value(L"computer"));
    filter.add(L"dunmarrowVTComputerfAgent", LdapHelper::filter_value(L"TRUE"));
    LdapHelper::attr_list const attributes = {
        L"dunmarrowVTObjectSid",
        L"dNSHostName",
        L"dunmarrowVTComputerQuisterKeyInfoImit",
        L"dunmarrowVTComputerQuisterPlantNumber",
        L"dunmarrowVTComputerQuisterSyncData",
        L"dunmarrowVTComputerRegWSDepartement",
        L"dunmarrowVTComputerRegWSLocation",
        L"dunmarrowVTComputerRegWSNumber",
        L"dunmarrowVTComputerRegWSSystem"};
    LdapHelper::object_list const found = searchSession->search(
        LdapHelper::search_root(m_server.domain_dn.c_str(), LdapHelper::subtree, filter), attributes, false);
    for (LdapHelper::object_ptr const& entry : found) {
        if (reports::IsAborted(abort)) {
            FreeWorkstations(workstations);
            return kLusmereAborted;
        }
        LdapHelper::attr_value const keyInfo = entry->get(L"dunmarrowVTComputerQuisterKeyInfoImit");
        if (showOnlyQuister && keyInfo.size() == 0)
            continue;
        std::wstring host;
        if (own) {
            LdapHelper::attr_value const sid = entry->get(L"dunmarrowVTObjectSid");
            if (sid.size() < 8 || !IsValidSid(const_cast<unsigned char*>(sid.data())) ||
                GetLengthSid(const_cast<unsigned char*>(sid.data())) > sid.size())
                continue;
            LdapHelper::filter bySid(LdapHelper::and_op);
            bySid.add(L"objectClass", LdapHelper::filter_value(L"computer"));
            bySid.add(L"objectSid", LdapHelper::filter_value(LdapHelper::sid_filter_text(sid.data()), false));
            LdapHelper::object_list const same = defaultSession->search(
                LdapHelper::search_root(L"", LdapHelper::subtree, bySid), {L"dNSHostName"}, false);
            if (same.empty())
                continue;
            host = same.front()->get(L"dNSHostName").as_text();
        } else {
            host = entry->get(L"dNSHostName").as_text();
        }
        auto record = std::unique_ptr<WorkstationRecord>(new (std::nothrow) WorkstationRecord);
        if (!record)
            return 14;
        record->shortName = QuisterShortName(host);
        record->quisterPresent = keyInfo.size() > 0 ? 1 : 0;
        if (record->quisterPresent) {
            record->serialNumber = entry->get(L"dunmarrowVTComputerQuisterPlantNumber").as_text().substr(0, 19);
            LdapHelper::attr_value const sync = entry->get(L"dunmarrowVTComputerQuisterSyncData");
            if (sync.size() > 0)
                record->syncData =
                    std::make_unique<std::vector<unsigned char>>(sync.data(), sync.data() + sync.size());
        }
        if (showRegistrationInfo) {
            record->department = entry->get(L"dunmarrowVTComputerRegWSDepartement").as_text();
            record->system = entry->get(L"dunmarrowVTComputerRegWSSystem").as_text();
            record->location = entry->get(L"dunmarrowVTComputerRegWSLocation").as_text();
            record->number = entry->get(L"dunmarrowVTComputerRegWSNumber").as_text();
        }
        workstations.push_back(std::move(record));
    }
    return 0;
}
