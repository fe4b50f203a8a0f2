#include "drumlet/execution_context.h"
#include "ko/value.h"
#include "meridot/event_log_intake_activity.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "rix/object_key.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterPutEventLogErrorProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

} // namespace

wchar_t const* const CPutEventLogErrorActivity::m_name = L"PutEventLogErrorActivity";

SmartPtr<Velix::CDependencyProperty> const CPutEventLogErrorActivity::m_dpException = RegisterPutEventLogErrorProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CPutEventLogErrorActivity::m_dpSessionActionInfo =
    RegisterPutEventLogErrorProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CPutEventLogErrorActivity::m_dpComputerName =
    RegisterPutEventLogErrorProperty(L"ClientComputerName");
SmartPtr<Velix::CDependencyProperty> const CPutEventLogErrorActivity::m_dpClientKey = RegisterPutEventLogErrorProperty(L"ClientKey");

CPutEventLogErrorActivity::CPutEventLogErrorActivity() : Velix::CActivity(77)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpComputerName);
    RegisterProperty(m_dpClientKey);
}

Velix::CActivity::EStatus CPutEventLogErrorActivity::Execute(SmartPtr<Velix::CActivityExecutionContext>)
{
    _value_t const pending = GetValue(m_dpException);
    auto const held =
        pending.has_value() ? value_cast<SmartPtr<qe::CExceptionHolder>>(pending) : SmartPtr<qe::CExceptionHolder>();
    if (!held)
        qe::Guard::ThrowNullArgumentException(L"Exception",
                                              QE_THROW_PLACE("VelixServer::CPutEventLogErrorActivity::Execute"));

    SmartPtr<CSessionActionWriter> const writer(new CSessionActionWriter(25, 26, 825, 826));
    _value_t const computer = GetValue(m_dpComputerName);
    writer->AddParameter(computer.has_value() ? static_cast<std::wstring>(computer) : std::wstring());
    // The failure may come before the client was identified: no key reads "-".
    _value_t const keyValue = GetValue(m_dpClientKey);
    auto const key =
        keyValue.has_value() ? value_cast<SmartPtr<Rix::CObjectKey>>(keyValue) : SmartPtr<Rix::CObjectKey>();
    writer->AddParameter(key ? key->GetInstanceID() : std::wstring());
    writer->AddParameter(LoadResourceString(msg::DefaultParameter));
    writer->SetError(held->GetException());
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

} // namespace VelixServer
