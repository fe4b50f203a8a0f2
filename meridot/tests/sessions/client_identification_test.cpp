// Client identification: requests decoded from real envelope bytes, the
// activity run on its own and as the first activity of a schema that
// branches by client kind and by sub-command.

#include <filesystem>
#include <thread>

#include "ko/exceptions.h"
#include "meridot_test_support.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "quornel/server/handle_smart_ptr.h"
#include "rix/object_key.h"

namespace {

using namespace meridot_test;
using VelixServer::CGetClientInfoActivity;

std::wstring KeyText(_value_t const& value)
{
    auto const key = value_cast<SmartPtr<Rix::CObjectKey>>(value);
    if (!key)
        return L"<null>";
    return key->GetObjectType().GetObjectClass().GetClassValue() + L"|" + key->GetObjectType().GetTypeValue() + L"|" +
           key->GetInstanceID();
}

class ClientIdentification : public ::testing::Test {
protected:
    SmartPtr<messaging::IMessage> Arrive(Request const& request)
    {
        return Receive(Compose(request), std::wstring(L"C:\\in\\"));
    }

    // The activity run outside an instance on the request.
    SmartPtr<CGetClientInfoActivity> Identify(SmartPtr<messaging::IMessage> const& message)
    {
        SmartPtr<CGetClientInfoActivity> activity(new CGetClientInfoActivity);
        activity->SetValue(CGetClientInfoActivity::m_dpMessage, _value_t(message));
        EXPECT_EQ(CActivity::Closed, activity->Execute(nullptr));
        return activity;
    }

    void SetUp() override { std::filesystem::create_directories(m_root.Path() + "/c/in"); }

    platform::ScopedMachineRoot m_root;
};

TEST_F(ClientIdentification, PropertiesInOrderOnlyTheKeyFlagged)
{
    CGetClientInfoActivity const activity;
    EXPECT_STREQ(L"GetClientKeyActivity", CGetClientInfoActivity::m_name);
    EXPECT_EQ(31u, activity.GetCode());
    std::vector<std::wstring> names;
    for (auto const& property : activity.GetProperties()) {
        names.push_back(property->GetName());
        EXPECT_EQ(property->GetName() == L"ClientKey", property->GetFlag()) << property->GetName();
        EXPECT_TRUE(dynamic_cast<CValuePropertyMetadata*>(property->GetMetadata().get()));
    }
    EXPECT_EQ((std::vector<std::wstring>{L"Message", L"ClientKey", L"ClientSessionId", L"ClientComputerName",
                                         L"Action", L"Source", L"UserToken"}),
              names);
}

TEST_F(ClientIdentification, PublishesTheSenderFromTheEnvelope)
{
    Request request;
    request.fromClass = L"Console";
    request.fromType = L"TamselConfiguration";
    request.fromName = L"admin-pc";
    request.fromId = L"{C0C0C0C0-0000-4000-8000-000000000007}";
    request.action = L"GetZemConfiguration";
    request.sourceClass = L"Service";
    request.sourceType = L"Vantorel";
    request.sourceId = L"S-1-5-21-9-9-9-77";
    auto const activity = Identify(Arrive(request));
    // The name takes no part in the key.
    EXPECT_EQ(L"Console|TamselConfiguration|{C0C0C0C0-0000-4000-8000-000000000007}",
              KeyText(activity->GetValue(CGetClientInfoActivity::m_dpClientKey)));
    EXPECT_EQ(L"admin-pc", activity->GetValue(CGetClientInfoActivity::m_dpClientComputerName).as_wstring());
    EXPECT_EQ(request.sessionId, activity->GetValue(CGetClientInfoActivity::m_dpClientSessionId).as_wstring());
    EXPECT_EQ(L"GetZemConfiguration", activity->GetValue(CGetClientInfoActivity::m_dpAction).as_wstring());
    EXPECT_EQ(L"Service|Vantorel|S-1-5-21-9-9-9-77", KeyText(activity->GetValue(CGetClientInfoActivity::m_dpSource)));
    // No token header: an empty token, still done.
    _value_t const token = activity->GetValue(CGetClientInfoActivity::m_dpUserToken);
    EXPECT_FALSE(value_cast<SmartPtr<qe::CHandleSmartPtr const>>(token));
}

TEST_F(ClientIdentification, SourceLeftAloneWithoutItsHeader)
{
    SmartPtr<CGetClientInfoActivity> activity(new CGetClientInfoActivity);
    activity->SetValue(CGetClientInfoActivity::m_dpSource, _value_t(Rix::MakePObjectKey(L"Server", L"Vantorel", L"x")));
    activity->SetValue(CGetClientInfoActivity::m_dpMessage, _value_t(Arrive(Request())));
    activity->Execute(nullptr);
    EXPECT_EQ(L"Server|Vantorel|x", KeyText(activity->GetValue(CGetClientInfoActivity::m_dpSource)));
    EXPECT_EQ(L"Service|Vantorel|S-1-5-21-1-2-3-1001",
              KeyText(activity->GetValue(CGetClientInfoActivity::m_dpClientKey)));
}

TEST_F(ClientIdentification, TokenOnlyFromAnObjectTheTransportAttached)
{
    // A sender's text header of that name never becomes a token: the cast fails.
    Request request;
    request.textToken = L"S-1-5-18";
    SmartPtr<CGetClientInfoActivity> activity(new CGetClientInfoActivity);
    activity->SetValue(CGetClientInfoActivity::m_dpMessage, _value_t(Arrive(request)));
    EXPECT_THROW(activity->Execute(nullptr), EBadCastException);
    EXPECT_FALSE(activity->GetValue(CGetClientInfoActivity::m_dpUserToken).has_value());

    // The receiving side's object is published as it is; an object of another kind gives none.
    SmartPtr<messaging::IMessage> const message = Arrive(Request());
    SmartPtr<qe::CHandleSmartPtr> const handle(new qe::CHandleSmartPtr(nullptr));
    message->GetHeaders()->Add(EnvelopeKey(L"vq:UserToken"), _value_t(handle));
    auto const withToken = Identify(message);
    EXPECT_EQ(handle.get(), value_cast<SmartPtr<qe::CHandleSmartPtr const>>(
                                withToken->GetValue(CGetClientInfoActivity::m_dpUserToken))
                                .get());

    SmartPtr<messaging::IMessage> const other = Arrive(Request());
    other->GetHeaders()->Add(EnvelopeKey(L"vq:UserToken"), _value_t(Rix::MakePObjectKey(L"a", L"b", L"c")));
    EXPECT_FALSE(value_cast<SmartPtr<qe::CHandleSmartPtr const>>(
        Identify(other)->GetValue(CGetClientInfoActivity::m_dpUserToken)));
}

TEST_F(ClientIdentification, FailuresLeaveWhatWasSetAndPropagate)
{
    Request anonymous;
    anonymous.fromClass = L"-";
    SmartPtr<CGetClientInfoActivity> activity(new CGetClientInfoActivity);
    activity->SetValue(CGetClientInfoActivity::m_dpMessage, _value_t(Arrive(anonymous)));
    EXPECT_THROW(activity->Execute(nullptr), EGeneric);
    for (auto const& property : activity->GetProperties()) {
        if (property != CGetClientInfoActivity::m_dpMessage) {
            EXPECT_FALSE(activity->GetValue(property).has_value()) << property->GetName();
        }
    }

    // "Message" without an object, and a "Source" header that is text.
    SmartPtr<CGetClientInfoActivity> empty(new CGetClientInfoActivity);
    EXPECT_THROW(empty->Execute(nullptr), EBadCastException);
    SmartPtr<messaging::IMessage> const message = Arrive(Request());
    message->GetHeaders()->Add(EnvelopeKey(L"Source"), _value_t(std::wstring(L"pc9")));
    SmartPtr<CGetClientInfoActivity> source(new CGetClientInfoActivity);
    source->SetValue(CGetClientInfoActivity::m_dpMessage, _value_t(message));
    EXPECT_THROW(source->Execute(nullptr), EBadCastException);
    EXPECT_EQ(L"Test.Do", source->GetValue(CGetClientInfoActivity::m_dpAction).as_wstring());
}

class IdentificationSchema : public MeridotRuntime {
protected:
    void SetUp() override
    {
        MeridotRuntime::SetUp();
        std::filesystem::create_directories(m_root.Path() + "/c/in");
        using drumlet_test::Linked;
        using drumlet_test::Node;
        for (bool federation : {false, true}) {
            std::vector<SmartPtr<CSchemaNode>> nodes = {
                Linked(Node(CGetClientInfoActivity::m_name, CGetClientInfoActivity::m_name), L"Root", L"Message",
                       L"Message"),
                drumlet_test::IfElse({
                    drumlet_test::Branch(L"IsServiceKeyCondition", {Node(L"Record", L"agent")}),
                    drumlet_test::Branch(L"IsConsoleKeyCondition", {Node(L"Record", L"console")}),
                    drumlet_test::Branch(L"IsServerKeyCondition", {Node(L"Record", L"server")}),
                    drumlet_test::Branch(L"", {Node(L"Record", L"other")}),
                })};
            if (federation) {
                nodes.push_back(Ask(L"IsForceSynchronizationCondition", L"force"));
            } else {
                nodes.push_back(Ask(L"IsPassportUploadSesCondition", L"upload"));
                nodes.push_back(Ask(L"IsPassportCSynchronizePassportsCondition", L"sync"));
            }
            AddSchema(federation ? L"federation" : L"identify", Node(L"RequestRoot", L"Root", nodes));
        }
    }

    // The log of one instance run on the request.
    std::vector<std::wstring> RunOn(std::wstring const& schema, Request const& request)
    {
        probe->DropContexts();
        std::size_t const before = probe->LogCopy().size();
        drumlet_test::Ending const ending =
            RunToEnd(schema, {{L"Message", _value_t(Receive(Compose(request), L"C:\\in\\"))}});
        EXPECT_FALSE(ending.terminated) << ending.description;
        std::vector<std::wstring> const log = probe->LogCopy();
        return std::vector<std::wstring>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
    }

    platform::ScopedMachineRoot m_root;
};

TEST_F(IdentificationSchema, BranchesByClientKindAndSubCommand)
{
    struct Case {
        std::wstring schema, kind, type, body;
        std::vector<std::wstring> log;
    };
    std::wstring const passport = L"<SoftwarePassport><Command>UploadSES</Command></SoftwarePassport>";
    std::wstring const sync = L"<SoftwarePassport><Command>Synchronize</Command></SoftwarePassport>";
    Case const cases[] = {
        {L"identify", L"Service", L"Vantorel", passport, {L"agent:-", L"upload:yes:-", L"sync:no:-"}},
        {L"identify", L"Console", L"TamselMonitoring", sync, {L"console:-", L"upload:no:-", L"sync:yes:-"}},
        {L"identify", L"Console", L"TamselAdministration", sync, {L"console:-", L"upload:no:-", L"sync:yes:-"}},
        // Keywords compare case-sensitively; "//" finds the command anywhere.
        {L"identify", L"Server", L"Vantorel",
         L"<r><a><SoftwarePassport><Command>uploadses</Command></SoftwarePassport></a></r>",
         {L"server:-", L"upload:no:-", L"sync:no:-"}},
        {L"identify", L"Console", L"Tamsel", passport, {L"other:-", L"upload:yes:-", L"sync:no:-"}},
        {L"identify", L"Vantorel", L"Service", passport, {L"other:-", L"upload:yes:-", L"sync:no:-"}},
        {L"federation", L"Server", L"Vantorel",
         L"<FederationCommand><Command>ForceSynchronization</Command></FederationCommand>", {L"server:-", L"force:yes:-"}},
        {L"federation", L"Service", L"Vantorel", L"<FederationCommand><Command>Other</Command></FederationCommand>",
         {L"agent:-", L"force:no:-"}},
    };
    for (Case const& c : cases) {
        Request request;
        request.fromClass = c.kind;
        request.fromType = c.type;
        request.body = c.body;
        EXPECT_EQ(c.log, RunOn(c.schema, request)) << c.kind << L"/" << c.type;
    }

    // A body without the command, or not XML, ends the instance: text 11 for
    // a passport, the XML layer's checked lookup for the federation.
    struct Refusal {
        std::wstring schema, body;
        std::string function, type;
    } const refusals[] = {
        {L"identify", L"<SoftwarePassport><Other/></SoftwarePassport>",
         "VelixServer::CIsPassportUploadSesCondition::Evaluate", "InvalidOperationException"},
        {L"identify", L"not xml <", "VelixServer::CIsPassportUploadSesCondition::Evaluate",
         "InvalidOperationException"},
        {L"federation", L"<FederationCommand/>", "", ""},
        {L"federation", L"<FederationCommand>", "VelixServer::CIsForceSynchronizationCondition::Evaluate",
         "InvalidOperationException"},
    };
    for (Refusal const& r : refusals) {
        Request request;
        request.body = r.body;
        std::size_t const before = probe->Endings().size();
        Run(r.schema, {{L"Message", _value_t(Receive(Compose(request), L"C:\\in\\"))}});
        drumlet_test::Ending const ending = probe->WaitEndings(before + 1).at(before);
        EXPECT_TRUE(ending.terminated) << r.body;
        ASSERT_TRUE(ending.exception) << r.body;
        EGeneric const& e = ending.exception->GetException();
        if (r.function.empty()) {
            // The XML layer's own error for the checked lookup, naming the path.
            EXPECT_EQ(L"//FederationCommand/Command", e.get_value("Node").as_wstring()) << e.what();
            continue;
        }
        EXPECT_EQ(r.function, e.get_value("SourceFunction").as_string()) << r.body;
        EXPECT_EQ(r.type, e.get_value("TypeName").as_string()) << r.body;
        EXPECT_EQ(LoadText(11), e.get_value("InvalidOperationName").as_wstring()) << r.body;
    }
}

// Many instances of the identification schema at once on one runtime.
TEST_F(IdentificationSchema, ManyInstancesAtOnce)
{
    constexpr int kInstances = 200;
    std::vector<std::thread> starters;
    std::size_t const before = probe->Endings().size();
    for (int t = 0; t < 4; ++t)
        starters.emplace_back([&, t] {
            for (int i = t; i < kInstances; i += 4) {
                Request request;
                request.fromClass = i % 2 ? L"Service" : L"Server";
                request.body = L"<SoftwarePassport><Command>UploadSES</Command></SoftwarePassport>";
                request.fromId = L"S-1-5-21-1-2-3-" + std::to_wstring(i);
                Run(L"identify", {{L"Message", _value_t(Receive(Compose(request), L"C:\\in\\"))}});
            }
        });
    for (auto& starter : starters)
        starter.join();
    std::vector<drumlet_test::Ending> const endings = probe->WaitEndings(before + kInstances);
    int agents = 0, servers = 0;
    for (std::size_t i = before; i < endings.size(); ++i)
        EXPECT_FALSE(endings[i].terminated) << endings[i].description;
    for (std::wstring const& line : probe->LogCopy()) {
        agents += line == L"agent:-";
        servers += line == L"server:-";
    }
    EXPECT_EQ(kInstances / 2, agents);
    EXPECT_EQ(kInstances / 2, servers);
}

} // namespace
