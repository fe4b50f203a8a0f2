#include "meridot/get_client_info_activity.h"

#include "ko/value.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/server/handle_smart_ptr.h"
#include "rix/object_key.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterGetClientInfoProperty(wchar_t const* name, bool flag = false)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), flag);
}

SmartPtr<Rix::CObjectKey> KeyOf(velix::network::CEndpointAddress const& address)
{
    auto const& component = address.GetComponent();
    return Rix::MakePObjectKey(component.GetClass(), component.GetType(), component.GetID());
}

} // namespace

wchar_t const* const CGetClientInfoActivity::m_name = L"GetClientKeyActivity";

SmartPtr<Velix::CDependencyProperty> const CGetClientInfoActivity::m_dpMessage = RegisterGetClientInfoProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetClientInfoActivity::m_dpClientKey = RegisterGetClientInfoProperty(L"ClientKey", true);
SmartPtr<Velix::CDependencyProperty> const CGetClientInfoActivity::m_dpClientSessionId = RegisterGetClientInfoProperty(L"ClientSessionId");
SmartPtr<Velix::CDependencyProperty> const CGetClientInfoActivity::m_dpClientComputerName =
    RegisterGetClientInfoProperty(L"ClientComputerName");
SmartPtr<Velix::CDependencyProperty> const CGetClientInfoActivity::m_dpAction = RegisterGetClientInfoProperty(L"Action");
SmartPtr<Velix::CDependencyProperty> const CGetClientInfoActivity::m_dpSource = RegisterGetClientInfoProperty(L"Source");
SmartPtr<Velix::CDependencyProperty> const CGetClientInfoActivity::m_dpUserToken = RegisterGetClientInfoProperty(L"UserToken");

CGetClientInfoActivity::CGetClientInfoActivity() : Velix::CActivity(31)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpClientKey);
    RegisterProperty(m_dpClientSessionId);
    RegisterProperty(m_dpClientComputerName);
    RegisterProperty(m_dpAction);
    RegisterProperty(m_dpSource);
    RegisterProperty(m_dpUserToken);
}

Velix::CActivity::EStatus CGetClientInfoActivity::Execute(SmartPtr<Velix::CActivityExecutionContext>)
{
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    auto const headers = message->GetHeaders();
    auto& known = headers->GetWellKnownHeaders();
    SmartPtr<velix::network::CEndpointAddress> const from = known.GetFrom();
    SmartPtr<Rix::CObjectKey> const clientKey = KeyOf(*from);
    std::wstring const sessionId = known.GetSessionID();
    SetValue(m_dpClientKey, _value_t(clientKey));
    SetValue(m_dpClientSessionId, _value_t(sessionId));
    SetValue(m_dpClientComputerName, _value_t(from->GetComponent().GetName()));
    SetValue(m_dpAction, _value_t(known.GetAction()));

    using velix::messaging::HeaderKey;
    if (auto const source = headers->FindHeader(HeaderKey(L"Source", velix::messaging::EnvelopeNamespace))) {
        auto const address = value_cast<SmartPtr<velix::network::CEndpointAddress const>>(source->GetValue());
        SetValue(m_dpSource, _value_t(KeyOf(*address)));
    }

    // Only an object the receiving transport attached is a token: a text
    // header of that name that came over the wire fails the cast.
    SmartPtr<qe::CHandleSmartPtr const> token;
    if (auto const header = headers->FindHeader(HeaderKey(L"vq:UserToken", velix::messaging::EnvelopeNamespace)))
        token = SmartPtr<qe::CHandleSmartPtr const>(
            dynamic_cast<qe::CHandleSmartPtr const*>(ko::detail::value_const_object(header->GetValue()).get()));
    SetValue(m_dpUserToken, _value_t(token));
    return Closed;
}

} // namespace VelixServer
