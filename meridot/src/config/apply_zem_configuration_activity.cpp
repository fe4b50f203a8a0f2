// A console's configuration change: the attached configuration document is
// applied to the directory store and the object model, as the console's
// user, in a fixed order (additions, updates, security domains, the journal
// texts of the removals, removals, corrupted removals, the firewall
// product's configuration). When the hierarchy changed, the change is
// announced to the consoles.

#include "meridot/config/apply_zem_configuration_activity.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/apply_penlark_activity.h"
#include "meridot/journal_items.h"
#include "meridot/message_ids.h"
#include "meridot/ring_predicate.h"
#include "platform/scoped_identity.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "quornel/server/handle_smart_ptr.h"
#include "quornel/message.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message_headers.h"
#include "rix/rix.h"
#include "saffen/rix_service.h"
#include "saffen/settings.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

char const kApplyZemConfigurationExecute[] = "[VelixServer::CApplyZemConfigurationActivity::Execute] ";
char const kExecuteFunction[] = "VelixServer::CApplyZemConfigurationActivity::Execute";

_value_t ApplyZemConfigurationText(wchar_t const* text) { return _value_t(std::wstring(text)); }

// The change runs inside the server's count of running configuration
// changes, on every path.
class ConfigurationChangeCount {
public:
    explicit ConfigurationChangeCount(SmartPtr<Halcyra::IServerInfoService> server) : m_server(std::move(server))
    {
        m_server->BeginConfigurationLoad();
    }
    ~ConfigurationChangeCount() { m_server->EndConfigurationLoad(); }
    ConfigurationChangeCount(ConfigurationChangeCount const&) = delete;
    ConfigurationChangeCount& operator=(ConfigurationChangeCount const&) = delete;

private:
    SmartPtr<Halcyra::IServerInfoService> m_server;
};

template <class T>
SmartPtr<T> ApplyZemConfigurationService(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<T>(CActivityHelper::GetService(provider, typeid(T)));
}

// The console user's token that the receiving transport attached; the
// caller's own headers never carry it.
HANDLE UserToken(SmartPtr<velix::messaging::IMessage> const& message)
{
    using velix::messaging::HeaderKey;
    SmartPtr<velix::messaging::IMessageHeader> const header =
        message->GetHeaders()->FindHeader(HeaderKey(L"vq:UserToken", velix::messaging::EnvelopeNamespace));
    if (!header)
        qe::Guard::ThrowNullPointerException(L"spUserTokenHeader", QE_THROW_PLACE(kExecuteFunction));
    _value_t const value = header->GetValue();
    auto const* token = value.has_value() && value.is_object()
                            ? dynamic_cast<qe::CHandleSmartPtr const*>(ko::detail::value_const_object(value).get())
                            : nullptr;
    if (!token || !token->GetHandle() || token->GetHandle() == INVALID_HANDLE_VALUE)
        qe::Guard::ThrowNullPointerException(L"spUserToken", QE_THROW_PLACE(kExecuteFunction));
    return token->GetHandle();
}

xml::pnodelist ApplyZemConfigurationSelect(xml::pdocument const& document, wchar_t const* query)
{
    return document >> xml::nodelist(query);
}

} // namespace

wchar_t const* const CApplyZemConfigurationActivity::m_name = L"ApplyZemConfigurationActivity";

CApplyZemConfigurationActivity::CApplyZemConfigurationActivity() : Velix::CActivity(85)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpEventMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTamselClass);
    SetValue(m_dpTamselClass, ApplyZemConfigurationText(L"Console"));
    RegisterProperty(m_dpTamselView);
    SetValue(m_dpTamselView, ApplyZemConfigurationText(L"TamselMonitoring"));
    RegisterProperty(m_dpRemovedObjects);
    SetValue(m_dpRemovedObjects, ApplyZemConfigurationText(L"-"));
    RegisterProperty(m_dpCorruptedRemovedObjects);
    SetValue(m_dpCorruptedRemovedObjects, ApplyZemConfigurationText(L"-"));
}

Velix::CActivity::EStatus CApplyZemConfigurationActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    // A value that is no message is the schema's fault: it leaves here.
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    try {
        SmartPtr<Halcyra::IServerInfoService> const server = ApplyZemConfigurationService<Halcyra::IServerInfoService>(provider);
        ConfigurationChangeCount const count(server);
        std::string const path =
            as_string(CActivityHelper::GetAttachmentFileName(message, L"/ApplyZemConfiguration/Reference"));
        ko::CoInitializeEx const com;
        RingPredicate ring(provider);

        xml::pdocument request;
        if (!request.put_xml_text(message->GetBody()) || !request.get_root().valid())
            qe::Guard::ThrowInvalidOperationException(L"CApplyZemConfigurationActivity",
                                                      LoadResourceString(msg::ConfigurationRequestNotValid),
                                                      QE_THROW_PLACE(kExecuteFunction));
        xml::pnode const ignoreNode = request.get_node(L"//ApplyZemConfiguration/@ignoreErrors");
        bool const ignoreErrors = ignoreNode.valid() && _value_t(ignoreNode.get_text()).as_bool();
        xml::pnode const adminInfo = request.get_node(L"/ApplyZemConfiguration/AdminInfo");

        xml::pdocument configuration;
        if (!configuration.load_xml(path) || !configuration.get_root().valid())
            qe::Guard::ThrowInvalidOperationException(L"VelixServer::CApplyZemConfigurationActivity::Execute",
                                                      LoadResourceString(msg::ConfigurationRequestNotValid),
                                                      QE_THROW_PLACE(kExecuteFunction));

        Halcyra::setting::CSystemSetting& settings = server->GetSystemSetting();
        if (settings.IsHidingConfigurationNames())
            CActivityHelper::WriteTrace(provider, L"ApplyZemConfiguration: %s", L"*****");
        else
            CActivityHelper::WriteTrace(provider, L"ApplyZemConfiguration: %s",
                                        configuration.get_xml_text().c_str());

        std::shared_ptr<void> impersonation;
        // Debug mode takes no console token: the change is written as the
        // server's own account, as an unimpersonated thread would.
        std::optional<platform::ScopedServiceIdentity> debugIdentity;
        if (!settings.IsDebugMode()) {
            HANDLE const token = UserToken(message);
            CActivityHelper::TraceUserTokenInformation(provider, token);
            impersonation = CActivityHelper::ImpersonateThread(token);
        } else {
            debugIdentity.emplace();
        }

        SmartPtr<qe::ITraceService> const trace = ApplyZemConfigurationService<qe::ITraceService>(provider);
        std::shared_ptr<Yarrick2::IYarrick> const store = ApplyZemConfigurationService<IYarrickService>(provider)->GetStore();

        m_policyChanges.clear();
        SaveCreatedObjects(provider, trace, store,
                           ApplyZemConfigurationSelect(configuration, L"//ZemConfiguration/ZemObjects/ZemObject[@action=\"Add\"]"), ring,
                           ignoreErrors);
        SaveChangedObjects(provider, trace, store,
                           ApplyZemConfigurationSelect(configuration, L"//ZemConfiguration/ZemObjects/ZemObject[@action=\"Update\"]"),
                           ring, ignoreErrors);
        SaveChangedSecurityDomains(
            provider, trace,
            ApplyZemConfigurationSelect(configuration, L"//ZemConfiguration/SecurityDomains/SecurityDomain[@action=\"Update\"]"),
            adminInfo, ignoreErrors);

        // The journal's texts of the removals, while the objects are still there.
        try {
            SmartPtr<Rix::IRix> const rix = ApplyZemConfigurationService<IRixService>(provider)->GetRix();
            SetValue(m_dpRemovedObjects, _value_t(ReadConfigurationObjects(rix, configuration, L"Remove")));
        } catch (std::exception const& e) {
            trace->WriteTrace(qe::ITraceService::Exception,
                              L"VelixServer::CApplyZemConfigurationActivity::ExecuteFailed to process removed objects "
                              L"for server log: %s",
                              as_wstring(e.what()).c_str());
            SetValue(m_dpRemovedObjects, ApplyZemConfigurationText(L"-"));
        }
        try {
            SmartPtr<Rix::IRix> const rix = ApplyZemConfigurationService<IRixService>(provider)->GetRix();
            SetValue(m_dpCorruptedRemovedObjects, _value_t(ReadRemovedCorruptedObjects(rix, configuration)));
        } catch (std::exception const& e) {
            trace->WriteTrace(qe::ITraceService::Exception,
                              L"VelixServer::CApplyZemConfigurationActivity::ExecuteFailed to process corrupted "
                              L"removed objects for server log: %s",
                              as_wstring(e.what()).c_str());
            SetValue(m_dpCorruptedRemovedObjects, ApplyZemConfigurationText(L"-"));
        }

        SaveDeletedObjects(provider, trace, store,
                           ApplyZemConfigurationSelect(configuration, L"//ZemConfiguration/ZemObjects/ZemObject[@action=\"Remove\"]"),
                           ring, ignoreErrors);
        SaveDeletedCorruptedObjects(
            provider, trace, store,
            ApplyZemConfigurationSelect(configuration, L"//ZemConfiguration/CorruptedZemObjects/ZemObject[@action=\"Remove\"]"),
            ignoreErrors);
        CApplyPenlarkActivity::UpdatePenlark(provider, configuration.get_node(L"//Penlark/Configuration/Nodes"));
        CApplyPenlarkActivity::RemovePenlark(provider, configuration.get_node(L"//Penlark/Remove"));

        if (m_hierarchyChanged) {
            xml::pdocument body;
            xml::pnode root = body << xml::element(L"ZemConfigurationChanged");
            root << xml::element(L"Hierarchy");
            xml::pnode reason = root << xml::attribute(L"reason");
            reason << L"ApplyZemConfiguration";
            SetValue(m_dpEventMessage,
                     _value_t(CActivityHelper::CreateMessage(provider, L"ZemConfigurationChanged", body)));
        } else {
            SetValue(m_dpEventMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
        }
        ApplyZemConfigurationService<Halcyra::IZemPolicyNotifyService>(provider)->NotifyPolicyChanged(m_policyChanges);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kApplyZemConfigurationExecute, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kApplyZemConfigurationExecute, e);
        EGeneric failure;
        failure.put_value(qe::Guard::Param_ExceptionText, _value_t(as_wstring(e.what())));
        failure.put_value(qe::Guard::Param_InvalidOperationName,
                          _value_t(LoadResourceString(msg::ConfigurationApplyFailed)));
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(failure))));
    }
    return Closed;
}

} // namespace VelixServer
