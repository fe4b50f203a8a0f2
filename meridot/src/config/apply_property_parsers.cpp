// The two shapes of a machine's settings in a configuration change: the
// "Properties" children a console sends become the store's property list,
// and the property list the store gives a new record becomes model state and
// the object's "Properties" text. Nothing here catches: the caller decides
// whether a failing object is skipped.

#include <cstdint>
#include <string>

#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/config/apply_zem_configuration_activity.h"
#include "meridot/config/parse_configuration_helper.h"
#include "meridot/message_ids.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "rixserver/halcyra.h"
#include "rixserver/schedule.h"
#include "rixserver/zem_service.h"

namespace VelixServer {

namespace {

using TransportBox = Yarrick2::CObjectContainer<Yarrick2::HttpTransportSettings>;
using ComputerInfoBox = Yarrick2::CObjectContainer<Yarrick2::VtComputerInfo>;
using ByteBox = Yarrick2::CObjectContainer<Yarrick2::ByteVector>;

// The box a stored value holds; null for a value holding a null box. A value
// of any other kind raises the bad cast.
template <class T>
SmartPtr<Yarrick2::CObjectContainer<T>> ApplyPropertyParsersBoxOrNull(_value_t const& value)
{
    if (!value.has_value() || !value.is_object())
        return Yarrick2::Unbox<T>(value);
    return value_cast<SmartPtr<Yarrick2::CObjectContainer<T>>>(value);
}

SmartPtr<TransportBox> TransportOrDefault(_value_t const& value)
{
    SmartPtr<TransportBox> box = ApplyPropertyParsersBoxOrNull<Yarrick2::HttpTransportSettings>(value);
    if (!box)
        box = SmartPtr<TransportBox>(new TransportBox());
    return box;
}

std::uint32_t ChildNumber(xml::pnode const& element, wchar_t const* name)
{
    return element.get_checked_node(name).get_value().as_ulong();
}

std::wstring Name(xml::pnode const& node) { return node.get_name().wstr(); }

void ApplyPropertyParsersTextChild(xml::pnode& parent, wchar_t const* name, std::wstring const& text)
{
    xml::pnode child = parent << xml::element(name);
    child << text;
}

// The document frame both loaders fill: a new document with its
// "Properties" root, under COM for the thread.
struct PropertiesDocument {
    ko::CoInitializeEx com;
    xml::pdocument document;
    xml::pnode root = document << xml::element(L"Properties");
};

} // namespace

Yarrick2::PropertyList CApplyZemConfigurationActivity::ParseServerProperties(
    xml::pnodelist const& properties, SmartPtr<qe::IServiceProvider> const& provider,
    SmartPtr<CHalcyra> const& server)
{
    Yarrick2::PropertyList list;
    for (LONG i = 0; i < properties.length(); ++i) {
        xml::pnode const node = properties.item(i);
        std::wstring const name = Name(node);
        if (name == L"LogSchedule") {
            list.emplace_back(L"ZemObjectCollectSchedule", _value_t(node.get_xml_text()));
        } else if (name == L"ArchiveSchedule") {
            list.emplace_back(L"ArchiveSchedule", _value_t(node.get_xml_text()));
        } else if (name == L"TransportSettings") {
            list.emplace_back(L"ZemObjectHttpTransportSetting", _value_t(ParseTransportSetting(node)));
        } else if (name == L"UAMailFilter") {
            list.emplace_back(L"MailSettings", _value_t(ParseUAMailFilter(node, provider, server, false)));
        } else if (name == L"SecurityDescriptor") {
            std::string const text = as_string(node.get_text().wstr());
            std::vector<unsigned char> const bytes = qe::base64::Decode(text);
            list.emplace_back(L"SecurityDescriptor",
                              Yarrick2::Box(Yarrick2::ByteVector(bytes.begin(), bytes.end())));
        } else if (name == L"UAFilter") {
            list.emplace_back(L"ServerUAFilter", _value_t(node.get_xml_text()));
        }
    }
    return list;
}

Yarrick2::PropertyList CApplyZemConfigurationActivity::ParseServiceProperties(xml::pnodelist const& properties)
{
    Yarrick2::PropertyList list;
    for (LONG i = 0; i < properties.length(); ++i) {
        xml::pnode const node = properties.item(i);
        std::wstring const name = Name(node);
        if (name == L"LogSchedule") {
            list.emplace_back(L"ZemObjectCollectSchedule", _value_t(node.get_xml_text()));
        } else if (name == L"TransportSettings") {
            list.emplace_back(L"ZemObjectHttpTransportSetting", _value_t(ParseTransportSetting(node)));
        } else if (name == L"RegistrationInfo") {
            list.emplace_back(L"ServiceVtComputerInfo", _value_t(ParseComputerInfo(node)));
        } else if (name == L"CriticalityLevel") {
            list.emplace_back(L"ServiceVtComputerCriticalityLevel", _value_t(node.get_value().as_int()));
        }
    }
    return list;
}

SmartPtr<Yarrick2::CObjectContainer<Yarrick2::HttpTransportSettings>>
CApplyZemConfigurationActivity::ParseTransportSetting(xml::pnode const& element)
{
    for (wchar_t const* name :
         {L"ResolveTimeout", L"SendTimeout", L"ReceiveTimeout", L"BufferSize", L"ClientPollingTimeout",
          L"ClientResponseTimeout", L"ConnectTimeout", L"TransmitionBlockSize", L"TransmitionBlockTimeout"}) {
        if (!element.exist_node(name))
            qe::Guard::ThrowInvalidOperationException(
                LoadResourceString(msg::TransportSettingsIncomplete),
                QE_THROW_PLACE("VelixServer::CApplyZemConfigurationActivity::ParseTransportSetting"));
    }
    Yarrick2::HttpTransportSettings settings;
    settings.ResolveTimeout = ChildNumber(element, L"ResolveTimeout");
    settings.ConnectTimeout = ChildNumber(element, L"ConnectTimeout");
    settings.SendTimeout = ChildNumber(element, L"SendTimeout");
    settings.ReceiveTimeout = ChildNumber(element, L"ReceiveTimeout");
    settings.BufferSize = ChildNumber(element, L"BufferSize");
    settings.TransmitionBlockSize = ChildNumber(element, L"TransmitionBlockSize");
    settings.TransmitionBlockTimeout = ChildNumber(element, L"TransmitionBlockTimeout");
    settings.ClientPollingTimeout = ChildNumber(element, L"ClientPollingTimeout");
    settings.ClientResponseTimeout = ChildNumber(element, L"ClientResponseTimeout");
    return SmartPtr<TransportBox>(new TransportBox(settings));
}

SmartPtr<Yarrick2::CObjectContainer<Yarrick2::VtComputerInfo>>
CApplyZemConfigurationActivity::ParseComputerInfo(xml::pnode const& element)
{
    for (wchar_t const* name : {L"department", L"system", L"location", L"number"}) {
        if (!element.exist_attribute(name))
            qe::Guard::ThrowInvalidOperationException(
                LoadResourceString(msg::RegistrationInfoIncomplete),
                QE_THROW_PLACE("VelixServer::CApplyZemConfigurationActivity::ParseComputerInfo"));
    }
    auto const text = [&](wchar_t const* name) { return element.get_attribute(name).get_text().wstr(); };
    auto const optional = [&](wchar_t const* name) {
        xml::pnode const attribute = element.get_attribute(name);
        return attribute.valid() ? attribute.get_text().wstr() : std::wstring();
    };
    Yarrick2::VtComputerInfo info;
    info.department = text(L"department");
    info.location = text(L"location");
    info.number = text(L"number");
    info.system = text(L"system");
    info.type = optional(L"type");
    info.responsibleEmployee = optional(L"responsibleEmployee");
    info.networkAddress = optional(L"networkAddress");
    info.operatingSystem = optional(L"operatingSystem");
    info.dbms = optional(L"dbms");
    return SmartPtr<ComputerInfoBox>(new ComputerInfoBox(info));
}

void CApplyZemConfigurationActivity::ParseLdsProperties(SmartPtr<CZemService> const& agent,
                                                        Yarrick2::PropertyList const& properties)
{
    PropertiesDocument frame;
    for (auto const& [name, value] : properties) {
        if (name == L"ZemObjectCollectSchedule") {
            agent->SetCollectSchedule(
                CParseConfigurationHelper::ParseSchedule(static_cast<std::wstring>(value), frame.root));
        } else if (name == L"ZemObjectHttpTransportSetting") {
            SmartPtr<TransportBox> const box = TransportOrDefault(value);
            CParseConfigurationHelper::WriteTransportSettings(box, frame.root);
            agent->SetHttpTransportSettings(box);
        } else if (name == L"ServiceVtComputerInfo") {
            SmartPtr<ComputerInfoBox> const box = Yarrick2::Unbox<Yarrick2::VtComputerInfo>(value);
            CParseConfigurationHelper::WriteRegistrationInfo(box, frame.root);
            agent->SetComputerInfo(box);
        }
    }
    agent->SetProperties(frame.root.get_xml_text());
}

void CApplyZemConfigurationActivity::ParseLdsProperties(SmartPtr<CHalcyra> const& server,
                                                        Yarrick2::PropertyList const& properties,
                                                        SmartPtr<qe::IServiceProvider> const& provider)
{
    PropertiesDocument frame;
    for (auto const& [name, value] : properties) {
        if (name == L"ZemObjectCollectSchedule") {
            server->SetCollectSchedule(
                CParseConfigurationHelper::ParseSchedule(static_cast<std::wstring>(value), frame.root));
        } else if (name == L"ArchiveSchedule") {
            server->SetBackupSchedule(
                CParseConfigurationHelper::ParseSchedule(static_cast<std::wstring>(value), frame.root));
        } else if (name == L"ZemObjectHttpTransportSetting") {
            SmartPtr<TransportBox> const box = TransportOrDefault(value);
            CParseConfigurationHelper::WriteTransportSettings(box, frame.root);
            server->SetHttpTransportSettings(box);
        } else if (name == L"MailSettings") {
            server->SetMailSettings(CParseConfigurationHelper::ParseMailSettings(static_cast<std::wstring>(value),
                                                                                 frame.root, server, provider));
        } else if (name == L"SecurityDescriptor") {
            SmartPtr<ByteBox> const box = ApplyPropertyParsersBoxOrNull<Yarrick2::ByteVector>(value);
            CParseConfigurationHelper::WriteSecurityDescriptor(box, frame.root);
            server->SetSecurityDescriptor(box);
        } else if (name == L"ServerUAFilter") {
            std::wstring const text = static_cast<std::wstring>(value);
            if (!text.empty()) {
                xml::pdocument filter;
                if (!filter.put_xml_text(text) || !filter.get_root().valid())
                    qe::Guard::ThrowInvalidOperationException(
                        LoadResourceString(msg::RequestBodyNotValid),
                        QE_THROW_PLACE("VelixServer::CApplyZemConfigurationActivity::ParseLdsProperties"));
                frame.root.append(filter.get_root());
            }
        } else if (name == L"ServerCertificate") {
            SmartPtr<ByteBox> const box = ApplyPropertyParsersBoxOrNull<Yarrick2::ByteVector>(value);
            if (box && !box->Get().empty()) {
                ApplyPropertyParsersTextChild(frame.root, L"Certificate", as_wstring(qe::base64::Encode(box->Get())));
                server->SetServerCertificate(box);
            }
        } else if (name == L"ServerFlags") {
            auto const flags = static_cast<std::uint32_t>(static_cast<int>(value));
            ApplyPropertyParsersTextChild(frame.root, L"ServerFlags", std::to_wstring(flags));
        }
    }
    server->SetProperties(frame.root.get_xml_text());
}

} // namespace VelixServer
