// The computers of security domains, by whether they carry an agent or a
// server, as an attached file.

#include <memory>
#include <string>
#include <vector>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/message_ids.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "yarrick/types.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

using velix::messaging::IMessage;

char const kDomainInfoExecute[] = "VelixServer::CGetSecurityDomainInfoActivity::Execute";
char const kDomainInfoAttachment[] = "VelixServer::CGetSecurityDomainInfoActivity::CreateAttachmentFile";

SmartPtr<velix::messaging::IMessagingFactories> DomainInfoFactories(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<velix::network::ICommunicationManagerService> const service(
        CActivityHelper::GetService(provider, typeid(velix::network::ICommunicationManagerService)));
    return service->GetCommunicationManager()->GetEnvironment()->GetMessagingFactories();
}

wchar_t const* DomainInfoFlag(bool value) { return value ? L"true" : L"false"; }

} // namespace

Velix::CActivity::EStatus CGetSecurityDomainInfoActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CGetSecurityDomainInfoActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    ko::CoInitializeEx const com;
    SmartPtr<IMessage> outgoing;
    auto const failed = [&](EGeneric const& e) {
        outgoing = DomainInfoFactories(provider)->CreateExceptionMessage(velix::messaging::GetMessageDefaultVersion(), e);
    };
    try {
        try {
            SmartPtr<IMessage> const request = value_cast<SmartPtr<IMessage>>(GetValue(m_dpInMessage));
            if (!request)
                qe::Guard::ThrowNullPointerException(L"InMessage", QE_THROW_PLACE(kDomainInfoExecute));
            // The listing names computers and their places: consoles and
            // servers ask for it, agents do not.
            SmartPtr<Rix::CRixObject> const asker = CActivityHelper::GetObjectBySessionId(
                provider, request->GetHeaders()->GetWellKnownHeaders().GetSessionID());
            if (asker->GetKey().GetObjectType().GetObjectClass().GetClassValue() == L"Service")
                qe::Guard::ThrowInvalidOperationException(as_wstring(kDomainInfoExecute),
                                                          LoadResourceString(msg::AgentSessionRefused),
                                                          QE_THROW_PLACE(kDomainInfoExecute));
            SmartPtr<Halcyra::IServerInfoService> const server(
                CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
            // The file is deleted once the reply has gone: a name of the
            // server's own, since a sender's message id can name the file of
            // another request.
            std::wstring const path = server->GetTempDirectory() + qe::CGuid::Generate()->toString() + L".xml";
            SmartPtr<IYarrickService> const store(CActivityHelper::GetService(provider, typeid(IYarrickService)));
            xml::pdocument document;
            if (!document.put_xml_text(request->GetBody()) || !document.get_root().valid())
                qe::Guard::ThrowInvalidOperationException(L"xml::pdocument doc()", QE_THROW_PLACE(kDomainInfoExecute));
            SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
            CreateAttachmentFile(model, document, store->GetStore(), as_string(path));
            outgoing = CreateResponseMessage(provider, path);
            SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>{path}));
        } catch (EGeneric const& e) {
            CActivityHelper::WriteTraceEx(provider, "[VelixServer::CGetSecurityDomainInfoActivity::Execute] ", e);
            failed(e);
        } catch (std::exception const& e) {
            EGeneric const failure(
                named_value(qe::Guard::Param_InvalidOperationName, LoadResourceString(msg::ConfigurationApplyFailed)),
                named_value(qe::Guard::Param_ExceptionText, std::string(e.what())));
            CActivityHelper::WriteTraceEx(provider, "[VelixServer::CGetSecurityDomainInfoActivity::Execute] ", failure);
            failed(failure);
        }
    } catch (EGeneric const& e) {
        // Not even the exception reply could be made: the runtime has it.
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CGetSecurityDomainInfoActivity::Execute] ", e);
        throw;
    }
    SetValue(m_dpOutMessage, _value_t(outgoing));
    return Closed;
}

void CGetSecurityDomainInfoActivity::CreateAttachmentFile(SmartPtr<IRixService> const& model,
                                                          xml::pdocument const& request,
                                                          std::shared_ptr<Yarrick2::IYarrick> const& store,
                                                          std::string const& path)
{
    xml::pdocument document;
    document << xml::instruction(L"xml", L"version=\"1.0\" encoding=\"utf-8\"");
    xml::pnode root = document << xml::element(L"SecurityDomainInfo");
    root << xml::attribute(L"version") << L"1.0";
    xml::pnode computers = root << xml::element(L"Computers");
    xml::pnodelist conditions = request.get_root() >> xml::nodelist(L"/GetSecurityDomainInfo/Conditions/Condition");
    for (xml::pnode condition = conditions.nextnode(); condition.valid(); condition = conditions.nextnode()) {
        std::wstring const type = condition.get_checked_attribute(L"computerType").get_text().wstr();
        std::wstring const domain = condition.get_checked_attribute(L"domainId").get_text().wstr();
        std::uint32_t agents = 0, servers = 0;
        if (type == L"noService")
            agents = 2;
        else if (type == L"noServer")
            servers = 2;
        else if (type != L"all")
            continue;
        SaveComputersList(model, computers, store->GetComputers(domain, agents, servers));
    }
    if (!document.save_xml(path))
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::SecurityDomainInfoSaveFailed),
                                                  QE_THROW_PLACE(kDomainInfoAttachment));
}

void CGetSecurityDomainInfoActivity::SaveComputersList(SmartPtr<IRixService> const& model, xml::pnode computers,
                                                       std::vector<Yarrick2::CComputerInfo> const& records)
{
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    for (Yarrick2::CComputerInfo const& record : records) {
        std::wstring const id = record.id.toString();
        bool const isAgent = (record.flags & 1u) != 0;
        bool const isServer = (record.flags & 2u) != 0;
        SmartPtr<CZemService> agent;
        SmartPtr<CHalcyra> server;
        if (isAgent) {
            agent = SmartPtr<CZemService>(rix->TrySelect(*Rix::MakePObjectKey(L"Service", L"Vantorel", id)));
            if (agent && agent->IsCorrupted())
                continue;
        }
        if (isServer) {
            server = SmartPtr<CHalcyra>(rix->TrySelect(*Rix::MakePObjectKey(L"Server", L"Vantorel", id)));
            if (server && server->IsCorrupted())
                continue;
        }
        xml::pnode info = computers << xml::element(L"ComputerInfo");
        info << xml::attribute(L"id") << id;
        info << xml::attribute(L"dnsName") << record.dnsName;
        info << xml::attribute(L"adPath") << replace_np_chars(record.adPath, L'?');
        info << xml::attribute(L"domainId") << record.domainId;
        info << xml::attribute(L"LDAPPath") << replace_np_chars(record.ldapPath, L'?');
        info << xml::attribute(L"ADContainer") << record.adContainer.id;
        info << xml::attribute(L"userAccountControl") << static_cast<ULONG>(record.userAccountControl);
        info << xml::attribute(L"service") << DomainInfoFlag(isAgent);
        info << xml::attribute(L"server") << DomainInfoFlag(isServer);
        info << xml::attribute(L"description") << replace_np_chars(record.description, L'?');
        if (isAgent) {
            info << xml::attribute(L"serviceMajor") << static_cast<ULONG>(agent ? agent->GetMajorVersion() : 0);
            info << xml::attribute(L"serviceMinor") << static_cast<ULONG>(agent ? agent->GetMinorVersion() : 0);
            info << xml::attribute(L"osType") << (agent && agent->IsLinux() ? L"Linux" : L"Windows");
        }
        if (isServer) {
            info << xml::attribute(L"serverMajor") << static_cast<ULONG>(server ? server->GetMajorVersion() : 0);
            info << xml::attribute(L"serverMinor") << static_cast<ULONG>(server ? server->GetMinorVersion() : 0);
        }
    }
}

SmartPtr<IMessage> CGetSecurityDomainInfoActivity::CreateResponseMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                                        std::wstring const& path)
{
    SmartPtr<IMessage> const request = value_cast<SmartPtr<IMessage>>(GetValue(m_dpInMessage));
    std::wstring const action =
        velix::messaging::GetResponseActionName(request->GetHeaders()->GetWellKnownHeaders().GetAction().c_str());
    SmartPtr<velix::messaging::IMessagingFactories> const factories = DomainInfoFactories(provider);
    xml::pdocument body;
    xml::pnode root = body << xml::element(action.c_str());
    std::wstring const reference = qe::CGuid::Generate()->toString();
    root << xml::element(L"Reference") << reference;
    SmartPtr<velix::data::IReadStream> const stream(velix::data::CreateFileReadStream(path));
    SmartPtr<IMessage> const reply =
        factories->CreateMessage(velix::messaging::GetMessageDefaultVersion(), action, body);
    reply->GetAttachments().Add(reference, stream);
    return reply;
}

} // namespace VelixServer
