// The server's log templates in a console's language, with the firewall
// product's templates beside them.

#include <cwctype>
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
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/rix.h"
#include "saffen/rix_service.h"
#include "tiberan/penlark_service.h"

namespace VelixServer {

namespace {

char const kLogTemplatesExecute[] = "VelixServer::CGetServerLogTemplatesActivity::Execute";

// A language tag names a file: letters, digits and hyphens only.
bool LogTemplatesLanguageAllowed(std::wstring const& language)
{
    for (wchar_t c : language)
        if (!(c < 0x80 && (std::iswalnum(static_cast<wint_t>(c)) || c == L'-')))
            return false;
    return true;
}

std::wstring LogTemplatesFolder(std::wstring folder)
{
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/')
        folder += L'\\';
    return folder;
}

// The templates describe what the server journals: consoles and servers
// read them, an agent's session does not.
bool LogTemplatesAskedByAgent(SmartPtr<qe::IServiceProvider> const& provider,
                              velix::messaging::IMessage const& request)
{
    std::wstring const sessionId = request.GetHeaders()->GetWellKnownHeaders().GetSessionID();
    if (sessionId.empty())
        return false;
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::CRixObject> const session =
        model->GetRix()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", sessionId));
    return session && Rix::GetClassValue(session->GetParentKey()) == L"Service";
}

} // namespace

Velix::CActivity::EStatus CGetServerLogTemplatesActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CGetServerLogTemplatesActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    std::wstring language = L"en-US";
    SmartPtr<velix::messaging::IMessage> const request = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    if (!request)
        qe::Guard::ThrowNullPointerException(L"Message", QE_THROW_PLACE(kLogTemplatesExecute));
    if (LogTemplatesAskedByAgent(provider, *request)) {
        // No file then: the reply answers with the refusal.
        try {
            qe::Guard::ThrowInvalidOperationException(as_wstring(kLogTemplatesExecute),
                                                      LoadResourceString(msg::AgentSessionRefused),
                                                      QE_THROW_PLACE(kLogTemplatesExecute));
        } catch (EGeneric const& refused) {
            CActivityHelper::WriteTraceEx(provider, "[VelixServer::CGetServerLogTemplatesActivity::Execute] ", refused);
            SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(refused))));
        }
        return Closed;
    }
    xml::pdocument document;
    if (!document.put_xml_text(request->GetBody()) || !document.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(L"xml::pdocument doc( spMessage->GetContent().c_str() )",
                                                  QE_THROW_PLACE(kLogTemplatesExecute));
    try {
        xml::pnode const node = document.get_root().get_node(L"//GetServerLogTemplates/Language");
        if (node.valid()) {
            std::wstring const text = node.get_text().wstr();
            // An empty tag names no language: the default stands.
            if (!text.empty() && LogTemplatesLanguageAllowed(text))
                language = text;
        }
    } catch (EGeneric const&) {
        CActivityHelper::WriteTrace(provider, L"[VelixServer::CGetServerLogTemplatesActivity::Execute] Failed to read "
                                              L"server log templates language from Tamsel");
    }

    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    std::wstring const install = server->GetInstallDirectory();
    // Each language has its folder below the installation's.
    SetValue(m_dpFile, _value_t(LogTemplatesFolder(install) + language + L"\\ServerLogTemplates." + language + L".xml"));

    ko::CoInitializeEx const com;
    SmartPtr<Tiberan::IPenlarkService> const penlark(
        CActivityHelper::GetService(provider, typeid(Tiberan::IPenlarkService)));
    xml::pdocument templates;
    if (!templates.put_xml_text(penlark->GetLogTemplates()) || !templates.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::LogTemplatesSaveFailed),
                                                  QE_THROW_PLACE(kLogTemplatesExecute));
    // The server's temporary folder, named here: the process's current
    // folder is nobody's promise.
    std::wstring const file =
        LogTemplatesFolder(server->GetTempDirectory()) + qe::CGuid::Generate()->toString() + L".tmp";
    if (!templates.save_xml(as_string(file)))
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::LogTemplatesSaveFailed),
                                                  QE_THROW_PLACE(kLogTemplatesExecute));
    SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>{file}));
    SetValue(m_dpTempFileUri, _value_t(std::vector<std::wstring>{L"vtl"}));
    SetValue(m_dpTempFileNamespaces,
             _value_t(std::vector<std::wstring>{Tiberan::IPenlarkService::LogTemplatesNamespace}));
    return Closed;
}

} // namespace VelixServer
