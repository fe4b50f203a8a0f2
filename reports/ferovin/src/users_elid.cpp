/*
 * Builds a report of users' identifiers read over LDAP and writes it through an IReportWriter.
 * CAdUserElidInfo::Build turns the request into server data and options, has CLdapUsersElidInfo
 * read the directory into a map from account text to records, then writes the list of names and
 * the users. Reading is finished before the first element is written, so a directory failure
 * leaves no partial output from here. Both halves share the options: the reader takes the display
 * names from them, the writer also the type and flag choices. Failures travel as exceptions and
 * become Build's return code.
 */
#include <cstring>
#include <cwchar>
#include <stdexcept>

#include "ferovin.h"
#include "ldaphelper/ldap_session.h"
#include "platform/account_lookup.h"
#include "platform/bstr.h"
#include "platform/domain_controller.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/msxml.h"
#include "platform/sid.h"
#include "platform/utf16.h"
#include "reports/report_writer.h"
#include "vtbase/vt_error.h"

namespace {

constexpr wchar_t kFerovinSource[] = L"Common\\VtReport\\Providers\\Ferovin\\LdapUsersElidInfo";
// Carries an abort out of the directory reader as an error; Build's handler then asks the abort
// object again and returns 1.
constexpr std::uint32_t kFerovinAborted = 0x80004004u;
constexpr std::uint32_t kFerovinNoSession = 1245;
// A directory or platform failure that is no error object of ours.
constexpr std::uint32_t kFerovinOtherFailure = 0x80004005u;

constexpr wchar_t kKeyShowLocal[] = L"UsersElidInfo/Users@showLocalUsers";
constexpr wchar_t kKeyShowDomain[] = L"UsersElidInfo/Users@showDomainUsers";
constexpr wchar_t kKeySignificant[] = L"UsersElidInfo/ElidInfo@showOnlySignificantFlags";
constexpr wchar_t kKeyPassword[] = L"UsersElidInfo/ElidInfo@showPasswordElid";
constexpr wchar_t kKeyKeys[] = L"UsersElidInfo/ElidInfo@showKeysElid";
constexpr wchar_t kKeyQuister[] = L"UsersElidInfo/ElidInfo@showQuisterElid";
constexpr wchar_t kKeyAll[] = L"UsersElidInfo/ElidInfo@showAllElids";
constexpr wchar_t kKeyTypes[] = L"UsersElidInfo/ElidInfo@elidTypes";
constexpr wchar_t kKeyElids[] = L"UsersElidInfo/ElidInfo@elids";
constexpr wchar_t kKeyDn[] = L"UsersElidInfo/LDAPServer@dn";
constexpr wchar_t kKeyName[] = L"UsersElidInfo/LDAPServer@name";
constexpr wchar_t kKeyPort[] = L"UsersElidInfo/LDAPServer@port";

// The arguments end up in a C variadic call, so pass plain numbers and c_str() pointers, not
// std::wstring objects.
template <class... Args>
void FerovinTrace(unsigned level, wchar_t const* format, Args... args)
{
    reports::PluginTrace(ferovin::Trace(), level, format, args...);
}

// The line comes from the caller because __LINE__ in here would name this helper instead of the
// place that failed.
[[noreturn]] void FerovinRaise(std::uint32_t code, int line, wchar_t const* function)
{
    VtBase::ThrowError(code, kFerovinSource, line, function);
}

// A missing key and an empty value look the same to the caller.
std::wstring FerovinValue(RequestAttributes const& request, wchar_t const* key)
{
    auto const found = request.find(key);
    return found == request.end() ? std::wstring() : found->second;
}

// Empty or non-numeric text gives 0, and parsing stops at the first character that is no digit:
// "389x" gives 389.
std::uint32_t FerovinPort(std::wstring const& text) { return static_cast<std::uint32_t>(std::wcstoul(text.c_str(), nullptr, 10)); }

// The display names of the "elids" text: /Elids/Elid with name and
// displayName. A text that does not load, or a node that fails, gives
// nothing; the DOM loads no DTD and fetches nothing.
void FerovinReadDisplayNames(std::wstring const& xml, UsersElidOptions& options)
{
    if (xml.empty())
        return;
    MSXML2_VELIX::IXMLDOMDocument* document = nullptr;
    if (FAILED(platform::CreateMsxmlInstance(MSXML2_VELIX::CLSID_DOMDocument, nullptr, 0x17,
                                             MSXML2_VELIX::IID_IXMLDOMDocument, reinterpret_cast<void**>(&document))) ||
        !document)
        return;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    HRESULT const hr = document->loadXML(xml.c_str(), &loaded);
    MSXML2_VELIX::IXMLDOMNodeList* nodes = nullptr;
    // loadXML answers S_FALSE for text it cannot parse, which SUCCEEDED would let through, hence
    // the comparison with S_OK.
    if (hr == S_OK && loaded == VARIANT_TRUE && SUCCEEDED(document->selectNodes(L"/Elids/Elid", &nodes)) && nodes) {
        long count = 0;
        nodes->get_length(&count);
        wchar_t const nameKey[] = L"name";
        wchar_t const displayKey[] = L"displayName";
        for (long i = 0; i < count; ++i) {
            MSXML2_VELIX::IXMLDOMNode* node = nullptr;
            if (nodes->get_item(i, &node) != S_OK || !node)
                continue;
            MSXML2_VELIX::IXMLDOMElement* element = nullptr;
            if (SUCCEEDED(node->QueryInterface(MSXML2_VELIX::IID_IXMLDOMElement, reinterpret_cast<void**>(&element))) &&
                element) {
                VARIANT name;
                VARIANT display;
                // Both are initialised up front because VariantClear runs on them below even when
                // getAttribute failed or the && chain never reached the second call.
                VariantInit(&name);
                VariantInit(&display);
                // getAttribute answers S_FALSE for an attribute that is not there, so such a node
                // is skipped, as is one with an empty value. When two nodes have the same name,
                // the later one replaces the earlier.
                if (element->getAttribute(nameKey, &name) == S_OK && element->getAttribute(displayKey, &display) == S_OK &&
                    name.vt == VT_BSTR && display.vt == VT_BSTR && name.bstrVal && display.bstrVal &&
                    *name.bstrVal && *display.bstrVal)
                    options.displayNames[platform::FromUtf16(name.bstrVal, std::char_traits<char16_t>::length(name.bstrVal))] =
                        platform::FromUtf16(display.bstrVal, std::char_traits<char16_t>::length(display.bstrVal));
                VariantClear(&name);
                VariantClear(&display);
                element->Release();
            }
            node->Release();
        }
        nodes->Release();
    }
    document->Release();
}

} // namespace

// Enters each key with an empty value; emplace leaves a key that is already present as it is.
CUsersElidRequest::CUsersElidRequest()
{
    for (wchar_t const* key : {kKeyShowLocal, kKeyShowDomain, kKeySignificant, kKeyPassword, kKeyKeys, kKeyQuister,
                               kKeyAll, kKeyTypes, kKeyElids, kKeyDn, kKeyName, kKeyPort})
        emplace(key, L"");
}

// --- data source ---------------------------------------------------------

std::unique_ptr<RequestAttributes> CUsersElidDataSource::ReadRequest(wchar_t const* requestPath)
{
    // The reader converts to RequestAttributes, so the parsed document itself is handed on as the
    // request.
    return std::make_unique<TSAX2DocumentReader<CUsersElidRequest>>(requestPath);
}

// Adds traces round the frame's Build and returns its result unchanged. A null path is traced as
// empty text, since %s must not be given a null pointer.
std::int32_t CUsersElidDataSource::Build(wchar_t const* lpReqParchetPath, wchar_t const* lpResultReportParchetPath,
                                         IVtReportAbort* pAbort)
{
    FerovinTrace(2, L"CUsersElidDataSource::Build In");
    FerovinTrace(2, L"%s", lpReqParchetPath ? lpReqParchetPath : L"");
    FerovinTrace(2, L"%s", lpResultReportParchetPath ? lpResultReportParchetPath : L"");
    std::int32_t const result = CReportDataSourceFrame::Build(lpReqParchetPath, lpResultReportParchetPath, pAbort);
    if (result == 0) {
        FerovinTrace(2, L"CUsersElidDataSource::Build Out");
        FerovinTrace(2, L"CUsersElidDataSource::Build hrReasult == S_OK");
    }
    return result;
}

// --- algorithm -----------------------------------------------------------

UsersElidOptions CAdUserElidInfo::ReadOptions(RequestAttributes const& request)
{
    UsersElidOptions options;
    options.significantFlags = GetBoolValue(request, kKeySignificant);
    options.password = GetBoolValue(request, kKeyPassword);
    options.keys = GetBoolValue(request, kKeyKeys);
    options.quister = GetBoolValue(request, kKeyQuister);
    options.allElids = GetBoolValue(request, kKeyAll);
    std::wstring const types = FerovinValue(request, kKeyTypes);
    // The comparison is exact. With "All" the types vector stays empty and allTypes decides; with
    // an empty text both are unset, and IsShown then rejects each record.
    options.allTypes = types == L"All";
    if (!options.allTypes) {
        std::size_t begin = 0;
        // The <= lets the last piece through, after which begin is one past the size and the loop
        // ends. "A;;B" has size 4: the pieces are "A" at 0, an empty one at 2 that is skipped, and
        // "B" at 3, then begin is 5.
        while (begin <= types.size()) {
            std::size_t end = types.find(L';', begin);
            if (end == std::wstring::npos)
                end = types.size();
            std::wstring const piece = types.substr(begin, end - begin);
            if (!piece.empty()) {
                auto const found = reports::ElidTypesByName().find(piece);
                // An unknown name is traced and dropped without failing the request. A name given
                // twice is stored twice, and WriteElidsInfo then handles it twice.
                if (found != reports::ElidTypesByName().end())
                    options.types.push_back(found->second);
                else
                    FerovinTrace(4, L"GetElidTypesFromRequest elidType = %s not found", piece.c_str());
            }
            begin = end + 1;
        }
    }
    FerovinReadDisplayNames(FerovinValue(request, kKeyElids), options);
    return options;
}

// A record has to pass two steps: its type must be chosen, then one of its flags must belong to a
// chosen category. allElids waives only the second step, so a record of an unchosen type stays
// hidden even then.
bool CAdUserElidInfo::IsShown(UsersElidOptions const& options, reports::UserInfoElid const& info)
{
    std::uint32_t const t = info.type;
    std::uint32_t const f = info.flags;
    bool chosen = options.allTypes;
    // A listed code matches either the whole type or its low 16 bits. A listed 0x00000004 accepts
    // the type 0x00010004, because masking leaves 4, while a listed 0x00010004 accepts only that
    // exact type.
    for (std::uint32_t code : options.types)
        if (code == (t & 0xFFFFu) || code == t)
            chosen = true;
    if (!chosen)
        return false;
    if (options.allElids)
        return true;
    // A failed test falls through to the next, so a record with several flags can pass on a later
    // one: with the password and quister bits set and only options.quister on, it is shown by the
    // last test. A record with none of these bits is shown only through allElids.
    if ((f & reports::kElidPassword) && options.password)
        return true;
    if ((f & (reports::kElidKeyPresent | reports::kElidPreviousKeyPresent)) && options.keys)
        return true;
    if (f & (reports::kElidQuister | reports::kElidGlobalQuisterKey | reports::kElidAdminQuisterKey))
        return options.quister;
    return false;
}

StringMap CAdUserElidInfo::FlagAttributes(UsersElidOptions const& options, std::uint32_t flags)
{
    struct FlagRow {
        wchar_t const* name;
        std::uint32_t bit;
        bool category;
    };
    FlagRow const rows[] = {
        {L"password", reports::kElidPassword, options.password},
        {L"keyPresent", reports::kElidKeyPresent, options.keys},
        {L"previousKeyPresent", reports::kElidPreviousKeyPresent, options.keys},
        {L"integrationQuister", reports::kElidQuister, options.quister},
        {L"globalQuisterKey", reports::kElidGlobalQuisterKey, options.quister},
        {L"adminQuisterKey", reports::kElidAdminQuisterKey, options.quister},
    };
    StringMap attributes;
    for (FlagRow const& row : rows) {
        bool const set = (flags & row.bit) != 0;
        if (!options.significantFlags || (row.category && set))
            AddAttribute(attributes, row.name, set);
    }
    return attributes;
}

std::wstring CAdUserElidInfo::GetDomainName()
{
    // With null names DsGetDcNameW looks for a controller of the domain this computer belongs to,
    // which need not be the one given in the request. A failure gives the placeholder text instead
    // of an error, so the report is still written.
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    DWORD const result = DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_DIRECTORY_SERVICE_REQUIRED, &info);
    if (result != 0 || !info) {
        FerovinTrace(2, L"CAdUserElidInfo::GetDomainName DsGetDcName return dwRes = 0x%x", result);
        return L"#NaN#";
    }
    // The structure is allocated by DsGetDcNameW, so the name is copied out before
    // NetApiBufferFree releases it.
    std::wstring name = info->DomainName ? info->DomainName : L"";
    NetApiBufferFree(info);
    FerovinTrace(2, L"CAdUserElidInfo::GetDomainName DomainName = %s", name.c_str());
    return name;
}

void CAdUserElidInfo::WriteElidsInfo(UsersElidOptions const& options, IReportWriter* writer)
{
    writer->StartElement(L"ElidNames", NoAttributes());
    // ReadOptions leaves the types vector empty for "All", so a single entry stands in for the
    // list.
    if (options.allTypes) {
        StringMap all;
        AddAttribute(all, L"elidName", L"All");
        AddAttribute(all, L"elidDisplayName", L"все");
        writer->StartElement(L"Elid", all);
        writer->EndElement(L"Elid");
    } else {
        for (std::uint32_t code : options.types) {
            // These codes get no entry in the list of names, but if chosen they still select
            // records in IsShown.
            if (code == 0x00020004u || code == 0x00040004u || code == 0x00020006u)
                continue;
            std::wstring name = reports::ElidTypeName(code);
            // The replaced name is both the one written and the key used for the configured
            // display names below, so the replacement has to come before that lookup.
            if (code == 0x00010004u)
                name = L"FloppyDisk";
            else if (code == 0x00010006u)
                name = L"RuToken1020";
            std::wstring display;
            auto const configured = options.displayNames.find(name);
            // A display name from the request wins; only without one is the description asked for.
            if (configured != options.displayNames.end()) {
                display = configured->second;
            } else {
                wchar_t buffer[512] = {};
                DWORD size = 512;
                // No identifier is passed because the entry describes a type, not one record.
                DWORD const r = VtHwGetMediaDescriptionEx(kMediaDescriptionFamily | kMediaDescriptionModel, code,
                                                          nullptr, buffer, &size);
                if (r == 0) {
                    display = buffer;
                } else {
                    // A failed description costs only this display name; the entry itself is still
                    // written.
                    display = L"#NaN#";
                    FerovinTrace(4, L"CAdUserElidInfo::WriteElidsInfo r = 0x%x", r);
                }
            }
            StringMap attributes;
            AddAttribute(attributes, L"elidName", name);
            AddAttribute(attributes, L"elidDisplayName", display);
            writer->StartElement(L"Elid", attributes);
            writer->EndElement(L"Elid");
        }
    }
    writer->EndElement(L"ElidNames");
}

// Returns 0 when the report was written to its end, 1 for an abort, and otherwise an error code.
// Errors of the types caught below do not leave this method as exceptions.
std::int32_t CAdUserElidInfo::Build(RequestAttributes const& request, IReportWriter* pWriter, IVtReportAbort* pAbort)
{
    FerovinTrace(2, L"CAdUserElidInfo::Build In");
    if (reports::IsAborted(pAbort))
        return 1;
    try {
        LdapHelper::CGcServerInfo server;
        server.ssl_port = 0;
        server.domain_dn = FerovinValue(request, kKeyDn);
        server.name = FerovinValue(request, kKeyName);
        server.port = FerovinPort(FerovinValue(request, kKeyPort));
        UsersElidOptions const options = ReadOptions(request);

        CLdapUsersElidInfo reader(server, options);
        UserElidMap const users = reader.GetInfo(pAbort);
        FerovinTrace(2, L"CAdUserElidInfo::Build Read Data from AD success");
        std::wstring const domain = GetDomainName();
        WriteElidsInfo(options, pWriter);

        StringMap domainAttributes;
        AddAttribute(domainAttributes, L"domainName", domain);
        pWriter->StartElement(L"DomainUsers", domainAttributes);
        // Users come in the OrdinalLess order of their account text, and the records of one user
        // in the order the search returned them.
        for (auto const& [user, records] : users) {
            // Asked between users, so an abort never cuts a User element in half; of the elements
            // started here only DomainUsers is open at this point.
            if (reports::IsAborted(pAbort))
                return 1;
            // The records are tested before User is started, so that a user with nothing to show
            // gets no empty element.
            bool any = false;
            for (ElidRecord const& record : records)
                any = any || IsShown(options, record.info);
            if (!any)
                continue;
            pWriter->StartElement(L"User", NoAttributes());
            pWriter->WriteElement(L"Name", user, NoAttributes());
            pWriter->StartElement(L"UserElids", NoAttributes());
            for (ElidRecord const& record : records) {
                if (!IsShown(options, record.info))
                    continue;
                pWriter->StartElement(L"UserElid", NoAttributes());
                pWriter->WriteElement(L"Name", record.name, NoAttributes());
                pWriter->WriteElement(L"DisplayType", reports::ElidDisplayText(record.displayClass), NoAttributes());
                StringMap const flags = FlagAttributes(options, record.info.flags);
                if (!flags.empty())
                    pWriter->WriteElement(L"Flags", L"", flags);
                pWriter->EndElement(L"UserElid");
            }
            pWriter->EndElement(L"UserElids");
            pWriter->EndElement(L"User");
        }
        pWriter->EndElement(L"DomainUsers");
        // An abort that arrives after the last user still counts: the result is 1 although the
        // elements are complete.
        if (reports::IsAborted(pAbort))
            return 1;
        FerovinTrace(2, L"CAdUserElidInfo::Build Out");
        FerovinTrace(2, L"CAdUserElidInfo::Build heResult == S_OK");
        return 0;
    } catch (VtBase::CVtError const& error) {
        FerovinTrace(4, L"%s", error.GetDump());
        // Set before the abort check, so the last error holds the directory's code even when the
        // return value becomes 1.
        SetLastError(error.GetCode());
        // An abort seen while the directory is read ends the build as an
        // abort: the server takes 1 for that, and a finished report with
        // an Error element for a build that was done.
        // The directory's own error may come first (a wait the abort cut
        // short fails with the connection's code): once aborted, the build
        // ends as an abort whatever the error says.
        if (reports::IsAborted(pAbort))
            return 1;
        return static_cast<std::int32_t>(error.GetCode());
    } catch (std::exception const& error) {
        // A directory or platform failure must end this build, not the
        // server: it becomes the report's Error element.
        FerovinTrace(4, L"CAdUserElidInfo::Build %S", error.what());
        // Errors without a code of their own share this one, such as the std::runtime_error from
        // CElidSid::UserText. The cast below makes it negative, -2147467259.
        SetLastError(kFerovinOtherFailure);
        return static_cast<std::int32_t>(kFerovinOtherFailure);
    }
}

// --- directory reader ----------------------------------------------------

CElidSid::CElidSid(void const* bytes, std::size_t size)
{
    // The bounds are the smallest and the largest SID: 8 bytes with no sub-authority, and 8 + 15 *
    // 4 = 68 with the maximum of 15. The lower bound also makes sure that the count field exists
    // before IsValidSid looks at it.
    if (!bytes || size < 8 || size > 68)
        throw std::invalid_argument("CElidSid: not a SID");
    m_sid.assign(static_cast<unsigned char const*>(bytes), static_cast<unsigned char const*>(bytes) + size);
    // GetLengthSid works the length out from the sub-authority count in the bytes, so a SID that
    // claims more than was given is refused: a count of 5 needs 8 + 5 * 4 = 28 bytes, and 24 would
    // fail. It must come second, as its result means nothing for an invalid SID.
    if (!IsValidSid(m_sid.data()) || GetLengthSid(m_sid.data()) > size)
        throw std::invalid_argument("CElidSid: not a SID");
}

// Makes up to two attempts: the first with 64-character buffers, the second with the sizes the
// first one asked for. A second shortage is treated as a failure, so the loop cannot go on for
// ever.
std::wstring CElidSid::UserText() const
{
    std::vector<wchar_t> name(64);
    std::vector<wchar_t> domain(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The call overwrites both sizes, so they are set again from the buffers on each turn.
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD domainSize = static_cast<DWORD>(domain.size());
        SID_NAME_USE use = SidTypeUnknown;
        if (LookupAccountSidW(nullptr, const_cast<unsigned char*>(m_sid.data()), name.data(), &nameSize,
                              domain.data(), &domainSize, &use))
            return std::wstring(domain.data()) + L"\\" + name.data();
        DWORD const error = GetLastError();
        if (error == ERROR_NONE_MAPPED)
            return L"\\";
        if (error != ERROR_INSUFFICIENT_BUFFER || attempt == 1)
            throw std::runtime_error("CElidSid: LookupAccountSid failed");
        // After ERROR_INSUFFICIENT_BUFFER the sizes hold the required lengths. Both buffers are
        // resized because the error does not say which one was too short.
        name.resize(nameSize + 1);
        domain.resize(domainSize + 1);
    }
    throw std::runtime_error("CElidSid: LookupAccountSid failed");
}

// Keeps its own copies of both arguments and does not connect; that waits for GetInfo.
CLdapUsersElidInfo::CLdapUsersElidInfo(LdapHelper::CGcServerInfo const& server, UsersElidOptions const& options)
    : m_server(server), m_options(options)
{
}

// The abort is asked before and after connecting, since that step is not given the abort object.
// It is raised as an error because an empty map would look to Build like a directory without
// identifiers.
UserElidMap CLdapUsersElidInfo::GetInfo(IVtReportAbort* abort)
{
    if (reports::IsAborted(abort))
        FerovinRaise(kFerovinAborted, __LINE__, L"CLdapUsersElidInfo::GetInfo");
    OpenSession();
    if (reports::IsAborted(abort))
        FerovinRaise(kFerovinAborted, __LINE__, L"CLdapUsersElidInfo::GetInfo");
    return GetElids(abort);
}

void CLdapUsersElidInfo::OpenSession()
{
    try {
        // Whatever standard exception the session raises, the caller sees one code; the original
        // text survives only in the trace.
        m_session = std::make_shared<LdapHelper::LdapSession>(m_server, false, nullptr, nullptr, 0xFFFFFFFFu, false);
    } catch (std::exception const& error) {
        FerovinTrace(4, L"CLdapUsersElidInfo::OpenSession %S", error.what());
        FerovinRaise(kFerovinNoSession, __LINE__, L"CLdapUsersElidInfo::OpenSession");
    }
}

UserElidMap CLdapUsersElidInfo::GetElids(IVtReportAbort* abort)
{
    FerovinTrace(2, L"CLdapUsersElidInfo::GetElids in");
    LdapHelper::object_list const found = SearchElids();
    UserElidMap users = SearchParse(found, abort);
    FerovinTrace(2, L"CLdapUsersElidInfo::GetElids out");
    return users;
}

// Uses m_session, so OpenSession must have succeeded first.
LdapHelper::object_list CLdapUsersElidInfo::SearchElids()
{
    FerovinTrace(2, L"CLdapUsersElidInfo::SearchElids in");
    LdapHelper::filter filter(LdapHelper::and_op);
    filter.add(L"objectCategory", LdapHelper::filter_value(L"dunmarrowVTUEI"));
    // These are the attributes that SearchParse and GetQuisterForElid read; one that is newly read
    // there has to be added here as well.
    LdapHelper::attr_list const attributes = {L"dunmarrowVTUEIAuthInfo", L"dunmarrowVTUEIFlags",
                                              L"dunmarrowVTUEIId",       L"dunmarrowVTUEISize",
                                              L"dunmarrowVTUEIType",     L"dunmarrowVTUEIUserSID"};
    LdapHelper::object_list found = m_session->search(
        LdapHelper::search_root(m_server.domain_dn.c_str(), LdapHelper::subtree, filter), attributes, false);
    FerovinTrace(2, L"CLdapUsersElidInfo::SearchElids out");
    return found;
}

// Turns the entries into records grouped by account text. SIDs the system cannot map share the
// text "\", so their records end up under one user. A value that is no SID makes CElidSid throw,
// which ends the whole read and not just that entry.
UserElidMap CLdapUsersElidInfo::SearchParse(LdapHelper::object_list const& found, IVtReportAbort* abort)
{
    FerovinTrace(2, L"CLdapUsersElidInfo::SearchParse in");
    UserElidMap users;
    // A user holds many identifiers: each SID is looked up once a build.
    std::map<std::string, std::wstring> known;
    for (LdapHelper::object_ptr const& entry : found) {
        // Asked for each entry because an account lookup can be slow.
        if (reports::IsAborted(abort))
            FerovinRaise(kFerovinAborted, __LINE__, L"CLdapUsersElidInfo::SearchParse");
        LdapHelper::attr_value const sid = entry->get(L"dunmarrowVTUEIUserSID");
        // The key is the raw bytes of the SID, which may contain zeros, so the length is given
        // explicitly.
        std::string const sidKey(reinterpret_cast<char const*>(sid.data()), sid.size());
        auto known_user = known.find(sidKey);
        if (known_user == known.end())
            known_user = known.emplace(sidKey, CElidSid(sid.data(), sid.size()).UserText()).first;
        std::wstring const& user = known_user->second;

        ElidRecord record;
        record.info.size = entry->get(L"dunmarrowVTUEISize").as_number();
        record.info.flags = entry->get(L"dunmarrowVTUEIFlags").as_number();
        record.info.type = entry->get(L"dunmarrowVTUEIType").as_number();
        LdapHelper::attr_value const id = entry->get(L"dunmarrowVTUEIId");
        // On a mismatch the record is kept with its id still zero-filled from ElidRecord's
        // initialiser. Otherwise the copy is cut to the size of the id field, so a longer value
        // cannot write past it.
        if (id.size() != record.info.size)
            FerovinTrace(4, L"CLdapUsersElidInfo::GetElids elidId.size() != elidSize");
        else
            std::memcpy(record.info.id, id.data(), std::min<std::size_t>(id.size(), sizeof(record.info.id)));
        // Both calls work on what was filled in above: the name needs the type and id, and
        // GetQuisterForElid rewrites a bit of the flags, so neither may move before those
        // assignments.
        GetNameByElid(record);
        GetQuisterForElid(*entry, record);
        record.displayClass = reports::ElidDisplayClass(record.info.type);
        users[user].push_back(record);
    }
    FerovinTrace(2, L"CLdapUsersElidInfo::SearchParse out");
    return users;
}

// Derives the kElidQuister bit from the authentication data instead of taking it from the stored
// flags. The bit is cleared first, so the early returns leave it off, and it is set only when the
// data has a nonzero byte. The global and admin key bits stay as the directory gave them.
void CLdapUsersElidInfo::GetQuisterForElid(LdapHelper::object const& entry, ElidRecord& record)
{
    record.info.flags &= ~reports::kElidQuister;
    LdapHelper::attr_value const auth = entry.get(L"dunmarrowVTUEIAuthInfo");
    if (auth.size() == 0) {
        FerovinTrace(2, L"CLdapUsersElidInfo::GetQuisterForElid no lock data");
        return;
    }
    // An unexpected size is only traced; the test below still runs over however many bytes there
    // are.
    if (auth.size() != 40)
        FerovinTrace(4, L"CLdapUsersElidInfo::GetQuisterForElid %Xh", 0xE6200003u);
    bool allZero = true;
    for (std::size_t i = 0; i < auth.size(); ++i)
        allZero = allZero && auth.data()[i] == 0;
    if (allZero) {
        FerovinTrace(2, L"CLdapUsersElidInfo::GetQuisterForElid CheckBufferForAllZeros");
        return;
    }
    record.info.flags |= reports::kElidQuister;
    FerovinTrace(2, L"CLdapUsersElidInfo::GetQuisterForElid lock data present");
}

// Returns whether a description was obtained; if not, record.name keeps its default "-".
bool CLdapUsersElidInfo::GetNameByElid(ElidRecord& record)
{
    FerovinTrace(2, L"CLdapUsersElidInfo::GetNameByElid");
    wchar_t buffer[80] = {};
    DWORD size = 80;
    DWORD result = 0;
    std::wstring const typeName = reports::ElidTypeName(record.info.type);
    // A type without a name skips the lookup and goes to the unconfigured branch.
    auto const configured = typeName.empty() ? m_options.displayNames.end() : m_options.displayNames.find(typeName);
    std::wstring name;
    if (configured != m_options.displayNames.end()) {
        // The configured name takes the place of the type's description, so only the identifier
        // part is requested: "Token" and an identifier text of "1234" give "Token 1234".
        result = VtHwGetMediaDescriptionEx(kMediaDescriptionId, record.info.type, record.info.id, buffer, &size);
        name = configured->second + L" " + buffer;
    } else {
        // The choice depends on bits 16 to 23 of the type: 0x00010004 has one of them set and
        // gives 7, 0x00000004 has none and gives 5.
        DWORD const flags = (record.info.type & 0x00FF0000u) ? 7u : 5u;
        result = VtHwGetMediaDescriptionEx(flags, record.info.type, record.info.id, buffer, &size);
        name = buffer;
    }
    FerovinTrace(2, L"CLdapUsersElidInfo::VtHwGetMediaDescription=%Xh", result);
    bool const named = result == 0;
    // The text is taken only on success; otherwise a configured name would appear with no
    // identifier after it.
    if (named)
        record.name = name;
    FerovinTrace(2, L"CLdapUsersElidInfo::GetNameByElid out");
    return named;
}
