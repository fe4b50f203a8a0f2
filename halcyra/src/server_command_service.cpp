#include "server_command_service.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "rixserver/task_context.h"
#include "saffen/rix_service.h"

namespace Halcyra {

namespace {

Rix::CObjectKey OwnServerKey(SmartPtr<qe::IServiceLocator> const& locator)
{
    if (!locator)
        qe::Guard::ThrowNullArgumentException(L"locator");
    SmartPtr<qe::INtSystemService> const system(locator->Get(qe::TypeInfo(typeid(qe::INtSystemService))));
    if (!system)
        qe::Guard::ThrowNullArgumentException(L"INtSystemService");
    return Rix::MakeObjectKey(L"Server", L"Vantorel", system->GetDomainComputerSID()->toString());
}

// The known key id of the target's first open session; empty without one.
std::wstring KnownKeyOf(Rix::IRix& rix, Rix::CObjectKey const& target)
{
    Rix::ObjectList const sessions = rix.SelectChild(target, Rix::MakeObjectType(L"Session", L"Logic"));
    if (sessions.empty())
        return std::wstring();
    return SmartPtr<VelixServer::CSession>(sessions.front())->GetKnownCryptoKey();
}

} // namespace

CServerCommandService::CServerCommandService(SmartPtr<qe::IServiceLocator> locator)
    : m_trace(locator, nullptr), m_locator(std::move(locator))
{
}

void CServerCommandService::NotifyChangeCryptoKey(std::list<SmartPtr<Rix::CRixObject>> const& targets)
{
    qe::CTraceScope const scope(m_trace.GetTraceService(), L"[Halcyra::CServerCommandService::NotifyChangeCryptoKey] ");
    SmartPtr<Velix::CVelixRuntime> const runtime = GetRuntime();
    if (!runtime)
        qe::Guard::ThrowNullArgumentException(L"runtime");
    SmartPtr<qe::IServiceProvider> const provider(runtime);
    SmartPtr<VelixServer::IRixService> const model(
        VelixServer::CActivityHelper::GetService(provider, qe::TypeInfo(typeid(VelixServer::IRixService))));
    SmartPtr<velix::network::ICommunicationManagerService> const communication(
        m_locator->Get(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService))));
    if (!communication)
        qe::Guard::ThrowNullArgumentException(L"ICommunicationManagerService");
    SmartPtr<velix::messaging::IMessagingFactories> const factories =
        communication->GetCommunicationManager()->GetEnvironment()->GetMessagingFactories();

    Send(targets, [&](std::list<SmartPtr<Rix::CRixObject>> const& list) {
        SmartPtr<Rix::IRix> const rix = model->GetRix();
        // Targets that know the same key get the same message: the keys are
        // written once per known key, not once per target.
        std::map<std::wstring, SmartPtr<velix::messaging::IMessage>> byKnownKey;
        MessageList messages;
        for (SmartPtr<Rix::CRixObject> const& target : list) {
            std::wstring const known = KnownKeyOf(*rix, target->GetKey());
            auto found = byKnownKey.find(known);
            if (found == byKnownKey.end()) {
                xml::pdocument document;
                if (!document.put_xml_text(L"<ServerCommand><Command type=\"ChangeCryptoKey\"/></ServerCommand>"))
                    qe::Guard::ThrowNullArgumentException(L"document");
                xml::pnode command = document.get_root() >> xml::node(L"Command");
                VelixServer::CActivityHelper::SerialiazePublicCryptoKeys(command, known, provider);
                SmartPtr<velix::messaging::IMessage> const message =
                    factories->CreateMessage(factories->GetMessageDefaultVersion(), L"ServerCommand", document);
                found = byKnownKey.emplace(known, message).first;
            }
            messages.push_back(SmartPtr<SmartPtrObj>(found->second));
        }
        return messages;
    });
}

void CServerCommandService::Send(std::list<SmartPtr<Rix::CRixObject>> const& targets, MessageBuilder const& builder)
{
    if (targets.empty())
        return;
    ko::CoInitializeEx const com;
    // The lists first: a failure there leaves no context behind. They are
    // built before the send lock is taken, since building reads the model
    // under its own lock, and a caller may hold that lock already while it
    // sends (the configuration load does): the model's lock always comes
    // first.
    std::list<SmartPtr<SmartPtrObj>> services;
    for (SmartPtr<Rix::CRixObject> const& target : targets)
        services.push_back(SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(target->GetKey())));
    MessageList const messages = builder(targets);
    std::unique_ptr<Rix::CObjectKey> self;
    {
        TLock const lock(m_sendLock);
        // Taken at the first send, not at construction: the service table
        // makes this service before every machine it runs on has joined its
        // domain.
        if (!m_selfKey)
            m_selfKey = std::make_unique<Rix::CObjectKey>(OwnServerKey(m_locator));
        self = std::make_unique<Rix::CObjectKey>(*m_selfKey);
    }
    SmartPtr<Velix::CVelixRuntime> const runtime = GetRuntime();
    if (!runtime)
        qe::Guard::ThrowNullArgumentException(L"runtime");
    Velix::TPropertyMap properties;
    properties[L"ServicesList"] = _value_t(services);
    properties[L"MessagesList"] = _value_t(messages);
    SmartPtr<VelixServer::CTaskContext> const context(new VelixServer::CTaskContext(
        *self, VelixServer::CTaskContext::MakeInternalCommandKey(), L"ZEM\\InternalCommand\\ServerCommand",
        m_locator));
    VelixServer::StartInternalCommand(runtime, context, L"ServerCommand", properties);
}

} // namespace Halcyra
