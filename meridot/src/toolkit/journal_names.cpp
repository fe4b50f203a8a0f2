// Display texts and identity texts of session-action journal entries.

#include "meridot/journal_names.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/event_log_query_activities.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "platform/account_store.h"
#include "platform/catch_all.h"
#include "qe/account_lookup.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/data_streams.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "rixserver/zem_object.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

// The product's own event log is shown by its name, which has no translation.
constexpr wchar_t kProductName[] = L"Vantorel";

struct KeywordText {
    wchar_t const* keyword;
    unsigned id; // 0: the product name
};

std::wstring JournalNamesTextOf(unsigned id) { return id == 0 ? std::wstring(kProductName) : LoadResourceString(id); }

std::wstring MapExact(std::wstring keyword, std::initializer_list<KeywordText> table)
{
    for (KeywordText const& entry : table)
        if (keyword == entry.keyword)
            return JournalNamesTextOf(entry.id);
    return keyword;
}

std::wstring MapAnyCase(std::wstring keyword, std::initializer_list<KeywordText> table)
{
    std::wstring const upper = strupper(keyword);
    for (KeywordText const& entry : table)
        if (upper == strupper(entry.keyword))
            return JournalNamesTextOf(entry.id);
    return keyword;
}

// Component commands by their exact names; built while the library loads and
// only read afterwards.
std::map<std::wstring, unsigned> const g_componentCommands = {
    {L"Activate", msg::ComponentCommandActivate},
    {L"Deactivate", msg::ComponentCommandDeactivate},
    {L"VTAV_QUARANTINE_LIST_ITEMS", msg::ComponentCommandQuarantineList},
    {L"VTAV_ON_DEMAND_INIT_SCAN", msg::ComponentCommandScanStart},
    {L"VTAV_ON_DEMAND_CANCEL_SCAN", msg::ComponentCommandScanCancel},
    {L"VTAV_INIT_UPD_AV_BASE", msg::ComponentCommandBasesUpdate},
    {L"VTAV_QUARANTINE_DELETE_LIST", msg::ComponentCommandQuarantineDelete},
    {L"VTAV_QUARANTINE_RESTORE", msg::ComponentCommandQuarantineRestore},
    {L"ForceUnblock", msg::ComponentCommandForceUnblock},
    {L"BuildSES", msg::ComponentCommandBuildSes},
    {L"GetSES", msg::ComponentCommandGetSes},
    {L"RefreshConfiguration", msg::ComponentCommandRefreshConfiguration},
    {L"ChangeCryptoKeys", msg::ComponentCommandChangeCryptoKeys},
    {L"GetRecoveryFile", msg::ComponentCommandGetRecoveryFile},
};

// The resource of a component command, 0 for a name the table lacks.
unsigned ComponentCommandResource(std::wstring const& name)
{
    auto const found = g_componentCommands.find(name);
    return found == g_componentCommands.end() ? 0 : found->second;
}

std::wstring JournalNamesJoin(std::vector<std::wstring> const& texts)
{
    if (texts.empty())
        return L"0";
    std::wstring result;
    for (std::wstring const& text : texts)
        result += text + L", ";
    TrimTrailingSeparator(result);
    return result;
}

velix::network::CEndpointComponent SenderOf(SmartPtr<velix::messaging::IMessage> const& message)
{
    if (!message)
        throw std::runtime_error("no message");
    SmartPtr<velix::network::CEndpointAddress> const from = message->GetHeaders()->GetWellKnownHeaders().GetFrom();
    if (!from)
        throw std::runtime_error("no sender");
    return from->GetComponent();
}

} // namespace

std::wstring GetReportTypeDisplayName(std::wstring keyword)
{
    return MapExact(std::move(keyword), {{L"PassportSW", msg::ReportSoftwarePassport},
                                         {L"QuisterUserAccess", msg::ReportUserAccess},
                                         {L"ResourceWS", msg::ReportWorkstationResources},
                                         {L"UsersElidInfo", msg::ReportUserIdentifiers}});
}

std::wstring GetServerPropertyDisplayName(std::wstring keyword)
{
    return MapExact(std::move(keyword), {{L"ArchivesDirectory", msg::PropertyArchivesDirectory},
                                         {L"TempDirectory", msg::PropertyTempDirectory},
                                         {L"RepositoryDirectory", msg::PropertyRepositoryDirectory},
                                         {L"TraceSettings", msg::PropertyTraceSettings},
                                         {L"ServerSessionSettings", msg::PropertyServerSessionSettings}});
}

std::wstring GetLogCategoryDisplayName(std::wstring keyword)
{
    return MapExact(std::move(keyword), {{L"ServerLog", msg::LogCategoryServer},
                                         {L"StationLog", msg::LogCategoryStation},
                                         {L"UALog", msg::LogCategoryAlerts}});
}

std::wstring GetEventLogTypeDisplayName(std::wstring keyword)
{
    return MapExact(std::move(keyword), {{L"Application", msg::LogApplication},
                                         {L"System", msg::LogSystem},
                                         {L"Security", msg::LogSecurity},
                                         {kProductName, 0}});
}

std::wstring GetArchiveLogTypeDisplayName(std::wstring keyword)
{
    return MapAnyCase(std::move(keyword), {{L"Application", msg::LogApplication},
                                           {L"System", msg::LogSystem},
                                           {L"Security", msg::LogSecurity},
                                           {kProductName, 0},
                                           {L"Server", msg::ArchiveServerLog},
                                           {L"UA", msg::ArchiveAlertLog}});
}

std::wstring GetPolicyTypeDisplayName(std::wstring keyword)
{
    return MapAnyCase(std::move(keyword), {{L"BASIC", msg::PolicyBasic},
                                           {L"DACS", msg::PolicyDacs},
                                           {L"ANTIVIRUS", msg::ComponentAntivirus},
                                           {L"AV", msg::ComponentAntivirus},
                                           {L"HIPS", msg::ComponentIntrusionPrevention},
                                           {L"NIPS", msg::ComponentIntrusionPrevention},
                                           {L"UPD", msg::ComponentUpdates},
                                           {L"SOFTPSPT", msg::SoftwarePassportName}});
}

std::wstring GetComponentDisplayName(std::wstring keyword)
{
    return MapAnyCase(std::move(keyword), {{L"AV", msg::ComponentAntivirus},
                                           {L"HIPS", msg::ComponentIntrusionPrevention},
                                           {L"NIPS", msg::ComponentIntrusionPrevention},
                                           {L"NETAUTH", msg::ComponentNetworkAuthentication},
                                           {L"FW", msg::ComponentFirewall},
                                           {L"UPD", msg::ComponentUpdates},
                                           {L"SOFTPSPT", msg::SoftwarePassportName},
                                           {L"FDE", msg::ComponentDiskEncryption}});
}

std::wstring GetInvokeCommandDisplayName(std::wstring command, SmartPtr<velix::messaging::IMessage> const& message)
{
    std::wstring const upper = strupper(command);
    if (upper == L"INVOKECOMPONENTCOMMAND")
        return GetComponentCommandDisplayName(message);
    return MapAnyCase(std::move(command), {{L"Lock", msg::CommandLock},
                                           {L"Unlock", msg::CommandUnlock},
                                           {L"Restart", msg::CommandRestart},
                                           {L"Shutdown", msg::CommandShutdown},
                                           {L"SecuritySubsystem", msg::CommandSecuritySubsystem},
                                           {L"Policies", msg::CommandPolicies},
                                           {L"GpUpdate", msg::CommandGpUpdate},
                                           {L"ApplyProperties", msg::CommandApplyProperties},
                                           {L"ApplyHWChangeConfiguration", msg::CommandApplyHWChangeConfiguration},
                                           {L"ZemPoliciesUpdate", msg::CommandZemPoliciesUpdate},
                                           {L"SetComponentConfiguration", msg::CommandSetComponentConfiguration},
                                           {L"FunctionRecheck", msg::CommandFunctionRecheck},
                                           {L"TerminateSession", msg::CommandTerminateSession}});
}

std::wstring GetComponentCommandDisplayName(SmartPtr<velix::messaging::IMessage> message)
{
    char const function[] = "VelixServer::GetComponentCommandDisplayName";
    if (!message)
        qe::Guard::ThrowNullArgumentException(L"message", QE_THROW_PLACE(function));
    ko::CoInitializeEx const com;
    xml::pdocument body;
    if (!body.put_xml_text(message->GetBody()))
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RequestBodyNotValid),
                                                  QE_THROW_PLACE_AT(647, function));
    xml::pnode const reference = body.get_checked_node(L"/InvokeCommand/Invoke/InvokeComponentCommand/Reference");
    // The file the receiving side wrote for the attachment, never a path made
    // from the attachment's name; an attachment of another kind holds no file
    // to load.
    SmartPtr<velix::data::IReadStream> const stream =
        message->GetAttachments().GetAttachment(reference.get_text().wstr());
    auto const file = dynamic_cast<velix::data::IFileReadStream*>(stream.get());
    xml::pdocument description;
    if (file == nullptr || !description.load_xml(as_string(file->GetFileName(), 0)))
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RequestBodyNotValid),
                                                  QE_THROW_PLACE_AT(655, function));

    std::wstring result;
    xml::pnodelist components = description >> xml::nodelist(L"/SecuritySubsystemInfo/Component");
    for (xml::pnode component; (component = components.nextnode()).valid();) {
        xml::pnode const nameAttribute = component.get_attribute(L"Name");
        std::wstring const componentName = nameAttribute.valid() ? nameAttribute.get_text().wstr() : std::wstring();
        std::wstring const componentText = GetComponentDisplayName(componentName);
        xml::pnodelist commands = component >> xml::nodelist(L"Command/Name");
        for (xml::pnode command; (command = commands.nextnode()).valid();) {
            std::wstring const commandName = command.get_text().wstr();
            unsigned const id = ComponentCommandResource(commandName);
            result += id != 0 ? LoadResourceString(id) : commandName;
            result += L" (" + componentText + L"); ";
        }
    }
    if (!result.empty())
        TrimTrailingSeparator(result);
    return result;
}

std::wstring CGetEventLogBeginActivity::GetLogTypeNumberName(std::int32_t number)
{
    switch (number) {
    case 1: return LoadResourceString(msg::LogApplication);
    case 2: return LoadResourceString(msg::LogSecurity);
    case 3: return LoadResourceString(msg::LogSystem);
    case 4: return kProductName;
    default: return std::to_wstring(number);
    }
}

std::wstring CGetEventLogBeginActivity::GetThreatLevelNumberName(std::int32_t number)
{
    if (number < 0)
        return std::to_wstring(number);
    if (number <= 4)
        return LoadResourceString(msg::ThreatLow);
    if (number <= 9)
        return LoadResourceString(msg::ThreatMedium);
    return LoadResourceString(msg::ThreatHigh);
}

std::wstring CGetEventLogBeginActivity::GetEventTypeNumberName(std::int32_t number)
{
    switch (number) {
    case 0:
    case 4: return LoadResourceString(msg::EventTypeInformation);
    case 1: return LoadResourceString(msg::EventTypeError);
    case 2: return LoadResourceString(msg::EventTypeWarning);
    case 8: return LoadResourceString(msg::EventTypeAuditSuccess);
    case 16: return LoadResourceString(msg::EventTypeAuditFailure);
    default: return std::to_wstring(number);
    }
}

void AppendEventLogDisplayName(std::wstring type, std::wstring& text)
{
    if (!text.empty())
        text += L", ";
    text += GetEventLogTypeDisplayName(std::move(type));
}

void TrimTrailingSeparator(std::wstring& text)
{
    // Never more than there is: a shorter text is left empty.
    if (!text.empty())
        text.erase(text.size() - std::min<std::size_t>(2, text.size()));
}

std::wstring GetNodeListValues(xml::pnodelist const& nodes)
{
    std::vector<std::wstring> texts;
    try {
        for (LONG i = 0; i < nodes.length(); ++i)
            texts.push_back(GetArchiveLogTypeDisplayName(nodes.item(i).get_text().wstr()));
    } VELIX_CATCH_ALL {
        // What was read stands; the journal still gets a text.
    }
    return JournalNamesJoin(texts);
}

std::wstring JoinDistinctNames(std::list<std::wstring> names)
{
    names.sort();
    names.unique();
    return JournalNamesJoin(std::vector<std::wstring>(names.begin(), names.end()));
}

std::wstring GetReportTargetNames(SmartPtr<Rix::IRix> const& rix, std::list<Rix::CObjectKey> const& resultKeys)
{
    std::vector<std::wstring> names;
    for (SmartPtr<Rix::CRixObject> const& object : rix->Select(resultKeys))
        if (auto const target = dynamic_cast<CZemObject const*>(object.get()))
            names.push_back(target->GetHostName());
    return JournalNamesJoin(names);
}

CPolicyNameTable::CPolicyNameTable()
{
    struct Group {
        std::vector<wchar_t const*> names;
        unsigned id;
    };
    Group const groups[] = {
        {{L"ControlBrisquePrivilege"}, msg::PolicyDeviceControl},
        {{L"Marker", L"PrintSup", L"PrintMarkingDocument", L"PrintShadowCopy", L"RdpPrintDefined", L"Prn"},
         msg::PolicyPrinting},
        {{L"ControlAccessRightsPrivilege", L"EraseLocal", L"EraseRemovable", L"EraseMemory", L"EraseDemand",
          L"LabelNames", L"MandatMode", L"MandatControl", L"ExeQuotaBypassPrivilege", L"EncryptFilesPrivilege",
          L"RdpClipDefined"},
         msg::PolicyAccessControl},
    };
    for (auto const& [names, id] : groups) {
        std::wstring const text = LoadResourceString(id);
        for (wchar_t const* name : names)
            m_names.emplace(name, text);
    }
}

std::wstring CPolicyNameTable::GetDisplayName(std::wstring name)
{
    {
        TLock const lock(m_lock);
        auto const found = m_names.find(name);
        if (found != m_names.end())
            return found->second;
    }
    return GetPolicyTypeDisplayName(L"Basic");
}

std::wstring GetComputerNameBySid(std::wstring sidText)
{
    std::vector<BYTE> sid = platform::SidFromString(sidText);
    if (sid.empty())
        return {};
    std::wstring account, domain;
    if (qe::LookupAccountSidNames(sid.data(), account, domain) != 0)
        return {};
    if (!account.empty() && account.back() == L'$')
        account.pop_back();
    return account + L"." + domain;
}

void GetSessionUserInfo(SmartPtr<velix::messaging::IMessage> const& message, SmartPtr<IRixService> const& model,
                        std::wstring& userName, std::wstring& userSid)
{
    try {
        // Without a request or a model the journal still gets its "-".
        if (message && model) {
            std::wstring const sessionId = message->GetHeaders()->GetWellKnownHeaders().GetSessionID();
            SmartPtr<Rix::CRixObject> const object =
                model->GetRix()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", sessionId));
            if (auto const session = dynamic_cast<CSession const*>(object.get())) {
                userName = session->GetUserName();
                userSid = session->GetUserSid();
                return;
            }
        }
    } VELIX_CATCH_ALL {
    }
    userName = L"-";
    userSid = L"-";
}

std::wstring GetSenderName(SmartPtr<velix::messaging::IMessage> const& message)
{
    try {
        return SenderOf(message).GetName();
    } VELIX_CATCH_ALL {
        return L"-";
    }
}

std::wstring GetSenderInstanceId(SmartPtr<velix::messaging::IMessage> const& message)
{
    try {
        velix::network::CEndpointComponent const sender = SenderOf(message);
        return Rix::MakePObjectKey(sender.GetClass(), sender.GetType(), sender.GetID())->GetInstanceID();
    } VELIX_CATCH_ALL {
        return L"-";
    }
}

SmartPtr<IRixService> FindRixService(SmartPtr<qe::IServiceProvider> const& provider)
{
    try {
        return SmartPtr<IRixService>(CActivityHelper::GetService(provider, typeid(IRixService)));
    } VELIX_CATCH_ALL {
        return {};
    }
}

void AddRequesterParameters(CSessionActionWriter& writer, SmartPtr<velix::messaging::IMessage> const& message,
                            SmartPtr<IRixService> const& model)
{
    std::wstring userName;
    std::wstring userSid;
    GetSessionUserInfo(message, model, userName, userSid);
    writer.AddParameter(std::move(userName));
    writer.AddParameter(std::move(userSid));
    writer.AddParameter(GetSenderName(message));
    writer.AddParameter(GetSenderInstanceId(message));
}

} // namespace VelixServer
