// A console's read of the security domain's crypto keys, private parts
// included: the whole chain under the reply's root. A failure while the keys
// are written still answers, with what was written, and the exception.

#include <exception>
#include <string>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/crypto_key_activities.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "quornel/message.h"
#include "rixserver/halcyra.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

char const kGetCryptoKeysExecute[] = "[VelixServer::CGetCryptoKeysActivity::Execute] ";

SmartPtr<Velix::CDependencyProperty> RegisterGetCryptoKeysProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

} // namespace

wchar_t const* const CGetCryptoKeysActivity::m_name = L"GetCryptoKeysActivity";

SmartPtr<Velix::CDependencyProperty> const CGetCryptoKeysActivity::m_dpInMessage =
    RegisterGetCryptoKeysProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CGetCryptoKeysActivity::m_dpOutMessage =
    RegisterGetCryptoKeysProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CGetCryptoKeysActivity::m_dpException =
    RegisterGetCryptoKeysProperty(L"Exception");

CGetCryptoKeysActivity::CGetCryptoKeysActivity() : Velix::CActivity(627)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CGetCryptoKeysActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    ko::CoInitializeEx const com;
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    xml::pdocument body;
    xml::pnode root = body << xml::element(L"GetCryptoKeys.Response");
    try {
        CActivityHelper::SaveCryptoKeys(root, CActivityHelper::GetSelfServer(provider), model);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kGetCryptoKeysExecute, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kGetCryptoKeysExecute, e);
        EGeneric failure;
        failure.put_value(qe::Guard::Param_ExceptionText, _value_t(as_wstring(e.what())));
        failure.put_value(qe::Guard::Param_Description,
                          _value_t(std::wstring(L"VelixServer::CGetCryptoKeysActivity::Execute")));
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(failure))));
    }
    SetValue(m_dpOutMessage, _value_t(CActivityHelper::CreateMessage(provider, L"GetCryptoKeys.Response", body)));
    return Closed;
}

} // namespace VelixServer
