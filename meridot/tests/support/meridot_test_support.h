#pragma once
// What the activities library's tests share: requests as real envelope bytes
// decoded by the messaging codec, a workflow runtime with the library's
// activities and conditions registered, a root that takes the request, and a
// holder activity whose properties the schema sets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drumlet/composite_activity.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/activity_helper.h"
#include "meridot/conditions.h"
#include "meridot/get_client_info_activity.h"
#include "qe/locator.h"
#include "qe/messages.h"
#include "quornel/csp_container.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message.h"
#include "quornel/message_codec.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "toys.h"

namespace meridot_test {

using namespace Velix;
namespace messaging = velix::messaging;
namespace network = velix::network;

// The XML object factories the envelope codec needs. Registered on every
// call: fixtures of the messaging server side take theirs away again when
// they end.
inline void RegisterXmlFactories()
{
    xml::xml_register_factory(&XmlParser::XmlParserFactory);
    network::RegisterEndpointAddressXmlFactory();
}

struct Request {
    std::wstring action = L"Test.Do";
    std::wstring sessionId = L"{5E55101D-0000-4000-8000-000000000001}";
    // class, type, name, id of the sender's address; no "vq:From" when the class is "-".
    std::wstring fromClass = L"Service", fromType = L"Vantorel", fromName = L"pc1.alpha.test",
                 fromId = L"S-1-5-21-1-2-3-1001";
    std::wstring body;
    // A "Source" address header when the class is not empty.
    std::wstring sourceClass, sourceType, sourceId;
    // A text header "vq:UserToken" as a sender could write one.
    std::wstring textToken;
};

// A text of the activities library's own string table.
inline std::wstring LoadText(unsigned id)
{
    return qe::LoadModuleString(qe::ModuleOfAddress(reinterpret_cast<void const*>(&VelixServer::CActivityHelper::Exception2XmlString)), id);
}

inline messaging::HeaderKey EnvelopeKey(wchar_t const* name) { return {name, messaging::EnvelopeNamespace}; }

// The request as it arrives: encoded to envelope bytes and decoded again, so
// every header is what the codec makes of the wire form.
inline SmartPtr<messaging::IMessage> Receive(SmartPtr<messaging::IMessage> const& sent, std::wstring const& folder)
{
    RegisterXmlFactories();
    SmartPtr<velix::data::ICSPMultiplexer> const stream =
        velix::data::CreateMessageEncoder(nullptr, nullptr)->Execute(sent);
    std::string bytes;
    char buffer[1 << 14];
    SmartPtr<velix::data::IReadStream> const reader(stream);
    for (std::uint64_t n; (n = reader->Read(buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(n));
    SmartPtr<velix::data::ICSPDemultiplexer> const demux = velix::data::CreateCSPDemultiplexer(nullptr, folder);
    demux->Write(bytes.data(), bytes.size());
    return velix::data::CreateMessageDecoder(nullptr)->Execute(demux);
}

inline SmartPtr<messaging::IMessage> Compose(Request const& r)
{
    RegisterXmlFactories();
    SmartPtr<messaging::IMessage> const message = messaging::CreateMessage(3, r.action, r.body);
    auto const headers = message->GetHeaders();
    auto& known = headers->GetWellKnownHeaders();
    known.SetSessionID(r.sessionId);
    if (r.fromClass != L"-")
        known.SetFrom(network::CEndpointAddress(network::CEndpointComponent(r.fromClass, r.fromType, r.fromName,
                                                                            r.fromId)));
    if (!r.sourceClass.empty())
        headers->Add(EnvelopeKey(L"Source"),
                     _value_t(SmartPtr<network::CEndpointAddress>(new network::CEndpointAddress(
                         network::CEndpointComponent(r.sourceClass, r.sourceType, L"relay", r.sourceId)))));
    if (!r.textToken.empty())
        headers->Add(EnvelopeKey(L"vq:UserToken"), _value_t(r.textToken));
    return message;
}

// The document of an XML text, which a test expects to parse.
inline xml::pdocument ParseXml(std::wstring const& text)
{
    xml::pdocument document;
    EXPECT_TRUE(document.put_xml_text(text)) << as_string(text);
    return document;
}

// An attachment a request carries: its name and its bytes.
struct SentAttachment {
    std::wstring name;
    std::string content;
};

// The protected Run of an activity, for a provider of the test's own.
template <class A>
struct Exposed : A {
    using A::Run;
};

// The services of a locator as a provider, as the runtime hands one to an
// activity: a missing service is null.
class CLocatorProvider : public qe::IServiceProvider {
public:
    explicit CLocatorProvider(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
    bool IsContains(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return m_locator->IsContains(type, name);
    }
    bool IsContains(qe::TypeInfo const& type) const override { return m_locator->IsContains(type); }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return IsContains(type, name) ? m_locator->Get(type, name) : SmartPtr<qe::IService>();
    }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type) const override
    {
        return IsContains(type) ? m_locator->Get(type) : SmartPtr<qe::IService>();
    }

private:
    SmartPtr<qe::IServiceLocator> m_locator;
};

// A root that takes the request as its "Message".
class CRequestRoot : public CSequenceActivity {
public:
    static SmartPtr<CDependencyProperty> const& MessageProperty()
    {
        static SmartPtr<CDependencyProperty> const p =
            CDependencyProperty::Register(L"Message", new CValuePropertyMetadata, false);
        return p;
    }
    CRequestRoot() : CSequenceActivity(2) { RegisterProperty(MessageProperty()); }
};

// Every property name the conditions read, so that one holder, named as the
// activity a condition binds to, can stand for it.
inline std::vector<SmartPtr<CDependencyProperty>> const& HolderProperties()
{
    static std::vector<SmartPtr<CDependencyProperty>> const properties = [] {
        std::vector<SmartPtr<CDependencyProperty>> list;
        for (wchar_t const* name :
             {L"OK", L"ClientKey", L"GetZemConfig", L"ChildServerKey", L"ServerReportType", L"Exception", L"ForceRead",
              L"LocalChanged", L"NeedUpdateUaStatistic", L"FindInCache", L"ServiceMessage", L"IsWriteCommand",
              L"ChildServerMessage", L"Message", L"NeedWriteConfiguration", L"SessionAbortInfo", L"ClientSessionId"})
            list.push_back(CDependencyProperty::Register(name, new CValuePropertyMetadata, false));
        return list;
    }();
    return properties;
}

class CHolder : public CActivity {
public:
    CHolder() : CActivity(1)
    {
        for (auto const& property : HolderProperties())
            RegisterProperty(property);
    }
    EStatus Execute(SmartPtr<CActivityExecutionContext>) override { return Closed; }
};

template <class... C>
void AddConditions(SmartPtr<IConditionFactoryLocatorService> const& locator)
{
    (locator->Add(C::m_name, SmartPtr<IConditionFactory>(new CConditionFactory<C>)), ...);
}

// The drumlet test runtime with this library's activities and conditions.
class MeridotRuntime : public drumlet_test::RuntimeFixture {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        drumlet_test::RuntimeFixture::SetUp();
        auto const activities = runtime->GetActivityFactoryLocatorService();
        activities->Add(VelixServer::CGetClientInfoActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<VelixServer::CGetClientInfoActivity>));
        activities->Add(L"RequestRoot", SmartPtr<IActivityFactory>(new CActivityFactory<CRequestRoot>));
        activities->Add(L"Holder", SmartPtr<IActivityFactory>(new CActivityFactory<CHolder>));
        using namespace VelixServer;
        AddConditions<CIsServiceKeyCondition, CIsConsoleKeyCondition, CIsServerKeyCondition,
                      CIsNotExceptionMessageCondition, CConfigurationChangeCondition, CGetConfigurationCondition,
                      CIsSubordinateRequestFalse, CIsSubordinateRequestTrue, CIsServerReportCondition,
                      CIsExceptionOccuredCondition, CIsForceReadCondition, CIsLocalChangedCondition,
                      CNeedUpdateUaStatisticCondition, CFoundInUaCacheCondition, CIsNotEmptyInstallMessageCondition,
                      CIsInstallCommandWriteCondition, CIsInstallSoftwareWriteCondition,
                      CIsGetHierarchyMessageCondition, CIsPassportUploadSesCondition,
                      CIsPassportGetSoftwareEnvironmentDataCondition, CIsPassportGetPassportsMetaCondition,
                      CIsPassportGetDifferenceCondition, CIsPassportSetMasterPassportCondition,
                      CIsPassportDeletePassportsCondition, CIsPassportSynchronizePassportsCondition,
                      CIsNeedWriteConfigurationCondition, CAbortClientsReportCondition, CAbortServerReportCondition,
                      CIsSessionAlreadyOpenedCondition, CIsForceSynchronizationCondition>(
            runtime->GetConditionFactoryLocatorService());
    }

    // An if/else whose first branch holds the condition and logs "<tag>:yes";
    // the else branch logs "<tag>:no".
    static SmartPtr<CSchemaNode> Ask(std::wstring const& condition, std::wstring const& tag)
    {
        using drumlet_test::Branch;
        using drumlet_test::IfElse;
        using drumlet_test::Node;
        return IfElse({Branch(condition, {Node(L"Record", tag + L":yes")}), Branch(L"", {Node(L"Record", tag + L":no")})});
    }
};

} // namespace meridot_test
