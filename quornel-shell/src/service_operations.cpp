#include "quornel_shell/service_operations.h"

#include <string>

#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/catch_all.h"
#include "platform/codepage.h"
#include "platform/file_management.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "quornel_shell/shell_trace.h"

namespace qox {

namespace {

// Message ids of the program's string table that has no texts for them: the
// loader's fallback names the failure.
constexpr unsigned kConfigurationNotSaved = 2903;
constexpr unsigned kNoCryptoKey = 2905;

wchar_t const* ActionWord(ServiceAction action)
{
    switch (action) {
    case ServiceAction::Add:
        return L"Add";
    case ServiceAction::Update:
        return L"Update";
    case ServiceAction::Remove:
        break;
    }
    return L"Remove";
}

// The text of the program's own string of that id.
std::wstring ProgramString(unsigned id) { return qe::LoadModuleString(nullptr, id); }

std::string Narrow(std::wstring const& text)
{
    return as_string(text.c_str(), 0);
}

} // namespace

xml::pdocument ServiceConfiguration(ServiceAction action, std::wstring const& computerSid,
                                    std::wstring const& parentId, std::uint32_t major, std::uint32_t minor)
{
    xml::pdocument document;
    xml::pnode root = document << xml::element(L"ZemConfiguration");
    xml::pnode object = root << xml::element(L"ZemObjects") << xml::element(L"ZemObject");
    object << xml::attribute(L"id") << computerSid;
    object << xml::attribute(L"class") << L"Service";
    object << xml::attribute(L"type") << L"Vantorel";
    object << xml::attribute(L"CSID") << computerSid;
    if (action == ServiceAction::Add)
        object << xml::attribute(L"parentId") << parentId;
    object << xml::attribute(L"action") << ActionWord(action);
    if (action != ServiceAction::Remove) {
        xml::pnode version = object << xml::element(L"ProductVersion");
        version << xml::attribute(L"major") << static_cast<ULONG>(major);
        version << xml::attribute(L"minor") << static_cast<ULONG>(minor);
        version << xml::attribute(L"OStype") << L"Windows";
    }
    if (action == ServiceAction::Add) {
        xml::pnode properties = object << xml::element(L"Properties");
        xml::pnode transport = properties << xml::element(L"TransportSettings");
        struct Setting {
            wchar_t const* name;
            int value;
        } const settings[] = {
            {L"ResolveTimeout", 60},          {L"SendTimeout", 60},         {L"ReceiveTimeout", 30},
            {L"BufferSize", 1024},            {L"ClientPollingTimeout", 180}, {L"ClientResponseTimeout", 60},
            {L"ConnectTimeout", 60},          {L"TransmitionBlockSize", 1024}, {L"TransmitionBlockTimeout", 60},
        };
        for (Setting const& setting : settings)
            transport << xml::element(setting.name) << setting.value;
        xml::pnode schedule = properties << xml::element(L"LogSchedule");
        for (wchar_t const* name : {L"saveLogCopy", L"takeLogExceed", L"collectApplicationLog", L"collectSecurityLog",
                                    L"collectSystemLog", L"takeLogLogin"})
            schedule << xml::attribute(name) << L"false";
        schedule << xml::attribute(L"scheduleType") << L"None";
    }
    document.normalize_text();
    return document;
}

CServiceOperation::CServiceOperation(std::wstring const& operationName, wchar_t const* className,
                                     std::wstring const& server, std::wstring const& computerSid,
                                     std::wstring const& userName,
                                     SmartPtr<velix::network::ICommunicationManager> const& manager)
    : COperation(operationName, server, computerSid, userName, manager), m_className(className)
{
}

void CServiceOperation::DeleteConfigurationFile() noexcept
{
    if (!m_file.empty() && GetFileAttributesW(m_file.c_str()) != INVALID_FILE_ATTRIBUTES)
        DeleteFileW(m_file.c_str());
}

void CServiceOperation::ExecOperation()
{
    try {
        COperation::ExecOperation();
    } catch (...) {
        // The request that held the file is gone: nothing else deletes it.
        DeleteConfigurationFile();
        throw;
    }
}

SmartPtr<velix::messaging::IMessage> CServiceOperation::MakeMessage(xml::pdocument const& configuration)
{
    std::wstring const prefix = std::wstring(L"[qox::") + m_className + L"::CreateMessage] ";
    std::string const function = "qox::" + Narrow(m_className) + "::CreateMessage";
    qe::CTraceScope scope(ShellTraceService(), prefix.c_str());
    std::wstring const guid = qe::CGuid::Generate()->toString();
    m_file = GetUserSystemDir() + guid + L".vtcfg";
    qe::CTraceObject(ShellTraceService())
        .WriteTrace(qe::ITraceService::Information, L"%s create filename: %s", prefix.c_str(), m_file.c_str());
    try {
        if (!configuration.save_xml(Narrow(m_file)))
            qe::Guard::ThrowInvalidOperationException(ProgramString(kConfigurationNotSaved),
                                                      ::qe::SourceFileValue(__FILE__),
                                                      ::qe::SourceLineValue(__LINE__),
                                                      ::qe::SourceFunctionValue(function.c_str()));
        xml::pdocument body;
        body << xml::element(L"ApplyZemConfiguration") << xml::element(L"Reference") << _value_t(guid);
        SmartPtr<velix::data::IReadStream> const stream(velix::data::CreateFileReadStream(m_file));
        SmartPtr<velix::messaging::IMessage> message =
            GetCommunicationManager()->GetEnvironment()->GetMessagingFactories()->CreateMessage(
                0, L"ApplyZemConfiguration", body);
        message->GetAttachments().Add(guid, stream);
        return message;
    } catch (...) {
        DeleteConfigurationFile();
        throw;
    }
}

CCreateService::CCreateService(std::wstring const& server, std::wstring const& computerSid,
                               std::wstring const& parentId, std::uint32_t major, std::uint32_t minor,
                               std::wstring const& userName,
                               SmartPtr<velix::network::ICommunicationManager> const& manager)
    : CServiceOperation(L"CreateService", L"CCreateService", server, computerSid, userName, manager),
      m_parentId(parentId), m_major(major), m_minor(minor)
{
}

SmartPtr<velix::messaging::IMessage> CCreateService::CreateMessage()
{
    return MakeMessage(ServiceConfiguration(ServiceAction::Add, GetComputerSid(), m_parentId, m_major, m_minor));
}

velix::network::CSessionParameters CCreateService::PrepareSessionParameters(
    velix::network::CSessionParameters parameters)
{
    parameters.SetKnownCryptoKey(std::wstring());
    return parameters;
}

void CCreateService::OnSessionOpened(SmartPtr<velix::network::ISession> const& session)
{
    for (velix::network::CCryptoKeyInfo const& key : session->GetCryptoKeys()) {
        if (!key.active)
            continue;
        m_key.id = key.id;
        m_key.publicCryptoKey = key.publicCryptoKey;
        m_key.publicSignatureKey = key.publicSignatureKey;
        return;
    }
}

CCreateService::ServerCryptoKey const& CCreateService::CryptoKey() const
{
    if (m_key.id.empty())
        qe::Guard::ThrowInvalidOperationException(ProgramString(kNoCryptoKey),
                                                  QE_THROW_PLACE("qox::CCreateService::CryptoKey"));
    return m_key;
}

CUpdateService::CUpdateService(std::wstring const& server, std::wstring const& computerSid, std::uint32_t major,
                               std::uint32_t minor, std::wstring const& userName,
                               SmartPtr<velix::network::ICommunicationManager> const& manager)
    : CServiceOperation(L"UpdateService", L"CUpdateService", server, computerSid, userName, manager), m_major(major),
      m_minor(minor)
{
}

SmartPtr<velix::messaging::IMessage> CUpdateService::CreateMessage()
{
    return MakeMessage(ServiceConfiguration(ServiceAction::Update, GetComputerSid(), L"", m_major, m_minor));
}

CRemoveService::CRemoveService(std::wstring const& server, std::wstring const& computerSid,
                               std::wstring const& userName,
                               SmartPtr<velix::network::ICommunicationManager> const& manager)
    : CServiceOperation(L"RemoveService", L"CRemoveService", server, computerSid, userName, manager)
{
}

SmartPtr<velix::messaging::IMessage> CRemoveService::CreateMessage()
{
    return MakeMessage(ServiceConfiguration(ServiceAction::Remove, GetComputerSid(), L"", 0, 0));
}

} // namespace qox
