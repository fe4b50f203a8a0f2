#pragma once
// The users' electronic identifier report "UsersElidInfo".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ldaphelper/session.h"
#include "reports/common/elid_types.h"
#include "reports/common/plugin_support.h"
#include "reports/report_frame.h"

namespace ferovin {

// The plug-in's trace object; null before the library was set up.
VtBase::ITrace* Trace();

} // namespace ferovin

class CUsersElidRequest : public RequestAttributes {
public:
    CUsersElidRequest();
};

struct UsersElidOptions {
    bool significantFlags = false;
    bool password = false;
    bool keys = false;
    bool quister = false;
    bool allElids = false;
    bool allTypes = false;
    std::vector<std::uint32_t> types;
    std::map<std::wstring, std::wstring, OrdinalLess> displayNames;
};

struct ElidRecord {
    reports::UserInfoElid info{};
    std::wstring name = L"-";
    std::uint32_t displayClass = 0;
};

using UserElidMap = std::map<std::wstring, std::vector<ElidRecord>, OrdinalLess>;

// A user's SID as the directory stores it, and its account's names.
class CElidSid {
public:
    // Raises std::invalid_argument for bytes that are no SID or longer than 68.
    CElidSid(void const* bytes, std::size_t size);
    // "domain\account"; "\" for a SID the system cannot map. Other failures
    // raise std::runtime_error.
    std::wstring UserText() const;

private:
    std::vector<unsigned char> m_sid;
};

class CLdapUsersElidInfo {
public:
    CLdapUsersElidInfo(LdapHelper::CGcServerInfo const& server, UsersElidOptions const& options);
    UserElidMap GetInfo(IVtReportAbort* abort);

private:
    void OpenSession();
    UserElidMap GetElids(IVtReportAbort* abort);
    LdapHelper::object_list SearchElids();
    UserElidMap SearchParse(LdapHelper::object_list const& found, IVtReportAbort* abort);
    void GetQuisterForElid(LdapHelper::object const& entry, ElidRecord& record);
    bool GetNameByElid(ElidRecord& record);

    LdapHelper::CGcServerInfo m_server;
    UsersElidOptions m_options;
    LdapHelper::session_ptr m_session;
};

class CAdUserElidInfo final : public IReportAlgorithm {
public:
    void Release() override { delete this; }
    std::int32_t Build(RequestAttributes const& request, IReportWriter* pWriter, IVtReportAbort* pAbort) override;

    // Whether the record is shown, and the Flags attributes it gets.
    static bool IsShown(UsersElidOptions const& options, reports::UserInfoElid const& info);
    static StringMap FlagAttributes(UsersElidOptions const& options, std::uint32_t flags);
    static UsersElidOptions ReadOptions(RequestAttributes const& request);

private:
    ~CAdUserElidInfo() = default;
    static std::wstring GetDomainName();
    static void WriteElidsInfo(UsersElidOptions const& options, IReportWriter* writer);
};

class CUsersElidDataSource final : public CReportDataSourceFrame {
public:
    std::int32_t Build(wchar_t const* lpReqParchetPath, wchar_t const* lpResultReportParchetPath,
                       IVtReportAbort* pAbort) override;

protected:
    wchar_t const* SourceName() const override { return L"Ferovin"; }
    wchar_t const* RootElementName() const override { return L"UsersElidInfo"; }
    wchar_t const* ListElementName() const override { return L"Users"; }
    std::unique_ptr<RequestAttributes> ReadRequest(wchar_t const* requestPath) override;
    StringMap ListAttributes(RequestAttributes const&) override { return {}; }
    IReportAlgorithm* CreateAlgorithm(RequestAttributes const&) override { return new CAdUserElidInfo; }
};
