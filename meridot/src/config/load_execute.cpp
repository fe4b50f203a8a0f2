// A run of the configuration load: the federation synchronises first when
// this server owns it, then the model is reloaded from the store and the
// consoles' notice of what changed is built.

#include <exception>
#include <string>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "halcyra/server_services.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/object_key.h"
#include "rixserver/federation.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

char const kLoadZemConfigurationExecute[] = "[VelixServer::CLoadZemConfigurationActivity::Execute] ";

bool IsConnectionLost(_value_t const& value)
{
    if (!value.has_value() || !value.is_object())
        return false;
    SmartPtr<qe::CExceptionHolder> const holder = value_cast<SmartPtr<qe::CExceptionHolder>>(value);
    return holder && holder->IsDBConnectionLostException();
}

// The load runs inside the host's count of configuration loads, on every path.
class ConfigurationLoadCount {
public:
    explicit ConfigurationLoadCount(SmartPtr<Halcyra::IServerInfoService> server) : m_server(std::move(server))
    {
        m_server->BeginConfigurationLoad();
    }
    ~ConfigurationLoadCount() { m_server->EndConfigurationLoad(); }
    ConfigurationLoadCount(ConfigurationLoadCount const&) = delete;
    ConfigurationLoadCount& operator=(ConfigurationLoadCount const&) = delete;

private:
    SmartPtr<Halcyra::IServerInfoService> m_server;
};

SmartPtr<qe::CExceptionHolder> LoadExecuteHold(EGeneric const& e) { return SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e)); }

} // namespace

Velix::CActivity::EStatus CLoadZemConfigurationActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CLoadZemConfigurationActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    if (IsConnectionLost(GetValue(m_dpException)))
        return Closed;
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    ConfigurationLoadCount const count(server);
    // This load is the one asked for; one asked for while it runs sets the
    // flag again and gets the next.
    server->SetReloadRequired(false);
    try {
        SynchronizeFederation(provider);
        LoadRixFromStorage(provider);
        SetValue(m_dpNeedUpdateUaStatistic, _value_t(m_uaStatisticsChanged));

        ko::CoInitializeEx const com;
        xml::pdocument body;
        xml::pnode root = body << xml::element(L"ZemConfigurationChanged");
        root << xml::attribute(L"reason") << L"LoadZemConfiguration";
        if (m_hierarchyChanged)
            root << xml::element(L"Hierarchy");
        if (m_policiesChanged)
            root << xml::element(L"PolicyContainer");
        if (m_propertiesLoaded)
            root << xml::element(L"Properties");
        if (m_cryptoKeysChanged)
            root << xml::element(L"CryptoKeys");
        SmartPtr<velix::messaging::IMessage> const message =
            CActivityHelper::CreateMessage(provider, L"ZemConfigurationChanged", body);
        SetValue(m_dpTamselViewMessage, _value_t(message));
        // The configuration consoles get the notice without the headers.
        velix::messaging::HeaderFilter headers;
        headers.Add([](SmartPtr<velix::messaging::IMessageHeader>) { return false; });
        velix::messaging::IMessage::AttachmentFilter attachments;
        attachments.Add([](velix::messaging::CItemAttachmentImpl const&) { return true; });
        SetValue(m_dpTamselConfigMessage, _value_t(message->Clone(headers, attachments)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kLoadZemConfigurationExecute, e);
        Fail(e);
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kLoadZemConfigurationExecute, e);
        try {
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::ConfigurationLoadOperation),
                                                      named_value("Text", std::string(e.what())));
        } catch (EGeneric const& wrapped) {
            Fail(wrapped);
        }
    }
    return Closed;
}

void CLoadZemConfigurationActivity::Fail(EGeneric const& e)
{
    SetValue(m_dpException, _value_t(LoadExecuteHold(e)));
    // A failed load is journaled as much as one that changed objects: the
    // journal step runs only when this is false.
    SetValue(m_dpNeedWriteConfiguration, _value_t(false));
}

void CLoadZemConfigurationActivity::SynchronizeFederation(SmartPtr<qe::IServiceProvider> const& provider)
{
    try {
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        SmartPtr<VelixServer::Federation> const federation = CActivityHelper::Federation(model);
        Rix::CObjectKey const own = CActivityHelper::GetSelfServerKey(provider);
        if (strlower(own.GetInstanceID()) != strlower(federation->GetSyncOwner()))
            return;
        SmartPtr<Halcyra::IFdSyncService> const sync(
            CActivityHelper::GetService(provider, typeid(Halcyra::IFdSyncService)));
        sync->Synchronize(own, 0);
    } catch (std::exception const& e) {
        // The load goes on without the federation's run.
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CLoadZemConfigurationActivity::SynchronizeFederation] ",
                                      e);
    }
}

} // namespace VelixServer
