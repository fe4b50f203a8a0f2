#pragma once
// The hardware-lock access report "QuisterUserAccess".

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ldaphelper/session.h"
#include "reports/common/plugin_support.h"
#include "reports/common/quister_sync.h"
#include "reports/report_frame.h"

namespace lusmere {

VtBase::ITrace* Trace();

} // namespace lusmere

class CQuisterUARequest : public RequestAttributes {
public:
    CQuisterUARequest();
};

struct WorkstationRecord {
    std::wstring shortName; // at most 15 characters
    std::uint32_t quisterPresent = 0;
    std::wstring serialNumber; // at most 19 characters
    std::unique_ptr<std::vector<unsigned char>> syncData;
    std::wstring department;
    std::wstring system;
    std::wstring location;
    std::wstring number;
};

using WorkstationList = std::deque<std::unique_ptr<WorkstationRecord>>;

struct QuisterUserRecord {
    std::vector<unsigned char> sid;
    std::wstring user;
    std::vector<reports::UserInfoElid> elids;
};

using QuisterUserList = std::vector<QuisterUserRecord>;

// The first DNS label, cut to 15 characters.
std::wstring QuisterShortName(std::wstring const& dnsHostName);

class CLdapQuisterInfo {
public:
    explicit CLdapQuisterInfo(LdapHelper::CGcServerInfo const& server) : m_server(server) {}
    std::uint32_t Search(bool showOnlyQuister, bool showRegistrationInfo, IVtReportAbort* abort,
                         WorkstationList& workstations);
    static void FreeWorkstations(WorkstationList& workstations) { workstations.clear(); }

private:
    LdapHelper::CGcServerInfo m_server;
};

class CADQuisterInfo final : public IReportAlgorithm {
public:
    void Release() override { delete this; }
    std::int32_t Build(RequestAttributes const& request, IReportWriter* pWriter, IVtReportAbort* pAbort) override;

    static std::uint32_t ConvertQuisterInfoElist(reports::QuisterSyncView const& sync, QuisterUserList& users);
    static void FreeUsers(QuisterUserList& users) { users.clear(); }

private:
    ~CADQuisterInfo() = default;
    static void WriteUsers(reports::QuisterSyncView const& sync, IReportWriter* writer);
};

class CQuisterUAReportDataSource final : public CReportDataSourceFrame {
public:
    std::int32_t Build(wchar_t const* lpReqParchetPath, wchar_t const* lpResultReportParchetPath,
                       IVtReportAbort* pAbort) override;

protected:
    wchar_t const* SourceName() const override { return L"Lusmere"; }
    wchar_t const* RootElementName() const override { return L"QuisterUserAccess"; }
    wchar_t const* ListElementName() const override { return L"Workstations"; }
    std::unique_ptr<RequestAttributes> ReadRequest(wchar_t const* requestPath) override;
    StringMap ListAttributes(RequestAttributes const& request) override;
    IReportAlgorithm* CreateAlgorithm(RequestAttributes const&) override { return new CADQuisterInfo; }
};
