// The requests served without the directory store: a console's question for
// an agent's service information (the copy for the agent, the relayed
// answer, the journal record), a token's flash challenge (its key data
// checked with Python's hmac) and the server's log templates.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "caught.h"
#include "ko/strings.h"
#include "meridot/activity_helper.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/message_ids.h"
#include "meridot/service_info_activities.h"
#include "meridot/token_service_commands.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/tracking_service.h"
#include "server_info_fake.h"
#include "slapd_server.h"
#include "tiberan/penlark_service.h"
#include "tiberan/vt_token_service.h"
#include "trace_lines.h"

namespace {

using namespace meridot_test;
using velix::messaging::IMessage;
using VelixServer::CGetServiceInfoActivity;
using VelixServer::CGetServiceInfoCompleteActivity;
using VelixServer::CGetServiceInfoTrackingActivity;
using VelixServer::CJaCartaCommandActivity;
using VelixServer::CGetServerLogTemplatesActivity;
using Record = SmartPtr<VelixServer::ITrackingService::CSessionActionInfo>;
namespace msg = VelixServer::msg;

std::wstring const kClientConsoleSession = L"5e55104e-0000-4000-8000-0000000000c1";
std::wstring const kClientAgentSession = L"5e55104e-0000-4000-8000-0000000000c2";
std::wstring const kClientAgentSid = L"S-1-5-21-7-8-9-1001";
std::wstring const kClientOtherSid = L"S-1-5-21-7-8-9-1002";
constexpr wchar_t kClientTemp[] = L"C:\\Server\\Temp\\";
constexpr wchar_t kClientInstall[] = L"C:\\Program Files\\Server";

// The token key the server holds a secret for.
std::vector<unsigned char> const kClientKeyId = {0x01, 0x00, 0xff, 0x7f};
std::string const kClientSecret = std::string("token secret\0with a zero", 24);

class CClientServerFake : public CServerInfoFake {
public:
    std::wstring GetTempDirectory() override { return kClientTemp; }
    std::wstring GetInstallDirectory() override { return kClientInstall; }
};

std::string ClientReadStream(SmartPtr<velix::data::IReadStream> const& stream)
{
    std::string bytes;
    char buffer[4096];
    for (std::uint64_t n; (n = stream->Read(buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

class ClientRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()),
                                                               L"", velix::network::CCommunicationTimeout());
        m_locator->Add(typeid(velix::network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new CClientServerFake));
        m_locator->Add(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(m_penlark));
        m_locator->Add(typeid(Tiberan::IVtTokenService),
                       SmartPtr<qe::IService>(new Tiberan::CVtTokenService(
                           [](std::wstring const& name) -> std::optional<qe::SecureBuf<char>> {
                               if (name != Tiberan::CVtTokenService::SecretName(kClientKeyId))
                                   return std::nullopt;
                               std::string secret = kClientSecret;
                               return qe::SecureBuf<char>(secret);
                           })));
        SmartPtr<VelixServer::CHalcyra> const self(
            new VelixServer::CHalcyra(Rix::g_NullKey, ServerKey(L"S-1-5-21-7-8-9-1000")));
        Insert(self.get());
        SmartPtr<VelixServer::CZemService> const agent(new VelixServer::CZemService(self->GetKey(), AgentKey(kClientAgentSid), false));
        agent->SetHostName(L"pc1.alpha.test");
        Insert(agent.get());
        // A console's session hangs below the server here; what counts is
        // that it is no agent's.
        Insert(new VelixServer::CSession(self->GetKey(), Rix::MakeObjectKey(L"Session", L"Logic", kClientConsoleSession)));
        Insert(new VelixServer::CSession(agent->GetKey(), Rix::MakeObjectKey(L"Session", L"Logic", kClientAgentSession)));
        std::filesystem::create_directories(platform::HostPathFromWindows(kClientTemp));
    }

    template <class T>
    void Insert(T* object)
    {
        SmartPtr<Rix::CRixObject> node(object);
        m_rix->Insert(node);
    }

    SmartPtr<IMessage> Message(std::wstring const& action, std::wstring const& body, std::wstring const& session)
    {
        Request r;
        r.action = action;
        r.body = body;
        r.sessionId = session;
        r.fromClass = L"Console";
        return Compose(r);
    }

    std::string AllTraces()
    {
        std::string text;
        for (auto const& [category, line] : m_lines->Lines())
            text += as_string(line) + "\n";
        return text;
    }

    template <class A>
    static SmartPtr<qe::CExceptionHolder> Held(A& activity, SmartPtr<Velix::CDependencyProperty> const& property)
    {
        _value_t const value = activity.GetValue(property);
        return value.has_value() ? value_cast<SmartPtr<qe::CExceptionHolder>>(value) : SmartPtr<qe::CExceptionHolder>();
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<CTraceLines> m_lines{new CTraceLines};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<Tiberan::CPenlarkService> m_penlark{
        new Tiberan::CPenlarkService(Tiberan::IPenlarkService::CLogonInfo{}, L"C:\\Penlark")};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
};

// Service information -----------------------------------------------------

std::wstring ClientServiceInfoBody(std::wstring const& attributes)
{
    return L"<GetServiceInfo><Agent " + attributes + L"/><Detail>kept</Detail></GetServiceInfo>";
}

TEST_F(ClientRequests, TheAgentGetsACopyWithoutHeadersAndTheConsoleItsAnswer)
{
    SmartPtr<IMessage> const request = Message(
        L"GetServiceInfo", ClientServiceInfoBody(L"class='Service' type='Vantorel' CSID='" + kClientAgentSid + L"'"), kClientConsoleSession);
    std::string const payload("\0\1attachment bytes\xff", 20);
    request->GetAttachments().Add(L"extra", SmartPtr<velix::data::IReadStream>(
                                                velix::data::CreateMemoryReadStream(payload.data(), payload.size())));
    Exposed<CGetServiceInfoActivity> ask;
    ask.SetValue(CGetServiceInfoActivity::m_dpMessage, _value_t(request));
    EXPECT_EQ(Velix::CActivity::Closed, ask.Run(m_provider));
    ASSERT_FALSE(Held(ask, CGetServiceInfoActivity::m_dpException)) << AllTraces();
    auto const key = value_cast<SmartPtr<Rix::CObjectKey>>(ask.GetValue(CGetServiceInfoActivity::m_dpServiceKey));
    ASSERT_TRUE(key);
    EXPECT_TRUE(AgentKey(kClientAgentSid) == *key);
    auto const copy = value_cast<SmartPtr<IMessage>>(ask.GetValue(CGetServiceInfoActivity::m_dpServiceMessage));
    ASSERT_TRUE(copy);
    EXPECT_EQ(request->GetBody(), copy->GetBody());
    EXPECT_FALSE(copy->GetHeaders()->FindHeader(EnvelopeKey(L"vq:SessionID")));
    EXPECT_FALSE(copy->GetHeaders()->FindHeader(EnvelopeKey(L"vq:From")));
    EXPECT_TRUE(request->GetHeaders()->FindHeader(EnvelopeKey(L"vq:SessionID")));
    EXPECT_EQ(payload, ClientReadStream(copy->GetAttachments().GetAttachment(L"extra")));

    // The agent's answer: its action, body and attachments; none of its headers.
    Request a;
    a.action = L"GetServiceInfo.Response";
    a.body = L"<GetServiceInfo.Response><Services count='3'/></GetServiceInfo.Response>";
    a.sessionId = kClientAgentSession;
    SmartPtr<IMessage> const answer = Compose(a);
    answer->GetAttachments().Add(L"report", SmartPtr<velix::data::IReadStream>(
                                                 velix::data::CreateMemoryReadStream(payload.data(), payload.size())));
    Exposed<CGetServiceInfoCompleteActivity> complete;
    complete.SetValue(CGetServiceInfoCompleteActivity::m_dpMessage, _value_t(answer));
    EXPECT_EQ(Velix::CActivity::Closed, complete.Run(m_provider));
    auto const reply =
        value_cast<SmartPtr<IMessage>>(complete.GetValue(CGetServiceInfoCompleteActivity::m_dpResponseMessage));
    ASSERT_TRUE(reply);
    EXPECT_EQ(a.body, reply->GetBody());
    EXPECT_EQ(a.action, reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    EXPECT_FALSE(reply->GetHeaders()->FindHeader(EnvelopeKey(L"vq:SessionID")));
    EXPECT_EQ(payload, ClientReadStream(reply->GetAttachments().GetAttachment(L"report")));
}

TEST_F(ClientRequests, FailedQuestionsLeaveTheReplyUnsetAndTheJournalFailed)
{
    struct Case {
        char const* name;
        std::wstring body, session;
        bool agentAnswersException;
        std::vector<std::wstring> tail; // parameters 5 to 8
    };
    std::wstring const good = ClientServiceInfoBody(L"class='Service' type='Vantorel' CSID='" + kClientAgentSid + L"'");
    std::vector<Case> const cases = {
        {"MissingCsid", ClientServiceInfoBody(L"class='Service' type='Vantorel'"), kClientConsoleSession, false,
         {L"-", L"-", L"-", L"-"}},
        {"AgentsSession", good, kClientAgentSession, false, {L"pc1.alpha.test", kClientAgentSid, L"Vantorel", L"Service"}},
        {"AgentAnswersException", good, kClientConsoleSession, true, {L"pc1.alpha.test", kClientAgentSid, L"Vantorel", L"Service"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SmartPtr<IMessage> const request = Message(L"GetServiceInfo", c.body, kClientConsoleSession);
        request->GetHeaders()->GetWellKnownHeaders().SetSessionID(c.session);
        Exposed<CGetServiceInfoActivity> ask;
        ask.SetValue(CGetServiceInfoActivity::m_dpMessage, _value_t(request));
        ask.Run(m_provider);
        SmartPtr<qe::CExceptionHolder> failure = Held(ask, CGetServiceInfoActivity::m_dpException);
        Exposed<CGetServiceInfoCompleteActivity> complete;
        if (c.agentAnswersException) {
            ASSERT_FALSE(failure);
            SmartPtr<IMessage> const refused = velix::messaging::CreateExceptionMessage(
                0, EGeneric(named_value("TypeName", std::string("AccessDeniedException")),
                            named_value("Text", std::string("the agent refused"))));
            complete.SetValue(CGetServiceInfoCompleteActivity::m_dpMessage, _value_t(refused));
        } else {
            ASSERT_TRUE(failure);
            EXPECT_FALSE(ask.GetValue(CGetServiceInfoActivity::m_dpServiceKey).has_value());
            complete.SetValue(CGetServiceInfoCompleteActivity::m_dpException, _value_t(failure));
        }
        complete.Run(m_provider);
        EXPECT_FALSE(complete.GetValue(CGetServiceInfoCompleteActivity::m_dpResponseMessage).has_value());
        failure = Held(complete, CGetServiceInfoCompleteActivity::m_dpException);
        ASSERT_TRUE(failure);
        if (c.agentAnswersException) {
            EXPECT_EQ(L"the agent refused", Named(failure->GetException(), "Text"));
        }

        Exposed<CGetServiceInfoTrackingActivity> track;
        track.SetValue(CGetServiceInfoTrackingActivity::m_dpMessage, _value_t(request));
        track.SetValue(CGetServiceInfoTrackingActivity::m_dpException, _value_t(failure));
        track.Run(m_provider);
        Record const record = value_cast<Record>(track.GetValue(CGetServiceInfoTrackingActivity::m_dpSessionActionInfo));
        ASSERT_TRUE(record);
        EXPECT_EQ(301u, record->eventCode);
        EXPECT_EQ(861u, record->messageTemplate);
        EXPECT_EQ(1u, record->result);
        std::vector<std::wstring> const parameters(record->parameters.begin(), record->parameters.end());
        ASSERT_EQ(9u, parameters.size());
        EXPECT_EQ(c.tail, std::vector<std::wstring>(parameters.begin() + 4, parameters.begin() + 8));
        EXPECT_EQ(velix::messaging::GetMessageExceptionDescription(failure->GetException()), parameters[8]);
    }
}

TEST_F(ClientRequests, TheJournalNamesTheAgentOrDashesWhenTheModelLacksIt)
{
    struct Case {
        std::wstring attributes;
        std::vector<std::wstring> tail;
    };
    for (Case const& c : {Case{L"class='Service' type='Vantorel' CSID='" + kClientAgentSid + L"'",
                               {L"pc1.alpha.test", kClientAgentSid, L"Vantorel", L"Service"}},
                          Case{L"class='Service' type='Vantorel' CSID='" + kClientOtherSid + L"'", {L"-", L"-", L"-", L"-"}}}) {
        Exposed<CGetServiceInfoTrackingActivity> track;
        track.SetValue(CGetServiceInfoTrackingActivity::m_dpMessage,
                       _value_t(Message(L"GetServiceInfo", ClientServiceInfoBody(c.attributes), kClientConsoleSession)));
        track.Run(m_provider);
        Record const record = value_cast<Record>(track.GetValue(CGetServiceInfoTrackingActivity::m_dpSessionActionInfo));
        ASSERT_TRUE(record);
        EXPECT_EQ(300u, record->eventCode);
        EXPECT_EQ(860u, record->messageTemplate);
        std::vector<std::wstring> const parameters(record->parameters.begin(), record->parameters.end());
        ASSERT_EQ(8u, parameters.size());
        EXPECT_EQ(c.tail, std::vector<std::wstring>(parameters.begin() + 4, parameters.end()));
    }
    EXPECT_NE(std::string::npos, AllTraces().find("An error occurred while data collect for write to server log"));
}

// Token challenges ----------------------------------------------------------

std::string ClientPythonKeyData(std::string const& secret, std::vector<unsigned char> const& authData)
{
    static char const digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : secret) {
        hex += digits[b >> 4];
        hex += digits[b & 0xF];
    }
    int status = 0;
    std::string out = yarrick_test::RunCommand(
        "python3 -c 'import hmac, hashlib, base64, sys; print(base64.b64encode(hmac.new(bytes.fromhex(sys.argv[1]), "
        "base64.b64decode(sys.argv[2]), hashlib.sha256).digest()).decode())' " +
            hex + " " + qe::base64::Encode(authData),
        status);
    EXPECT_EQ(0, status) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST_F(ClientRequests, TokenChallengesAreAnsweredWithKeyDataOrTheTokensRefusal)
{
    std::vector<unsigned char> const authData = {0, 1, 2, 0xfe, 0xff, 0x80};
    std::wstring const keyId = as_wstring(qe::base64::Encode(kClientKeyId));
    std::wstring const auth = as_wstring(qe::base64::Encode(authData));
    struct Case {
        char const* name;
        std::wstring body;
        wchar_t const* responseCode; // nullptr: no FlashChallenge in the reply
        std::uint32_t error;
    };
    std::vector<Case> const cases = {
        {"KnownKey",
         L"<JaCartaCommand><FlashChallenge><KeyId>" + keyId + L"</KeyId><AuthData>" + auth +
             L"</AuthData></FlashChallenge></JaCartaCommand>",
         L"OK", 0},
        {"UnknownKey",
         L"<JaCartaCommand><FlashChallenge><KeyId>AQID</KeyId><AuthData>" + auth + L"</AuthData></FlashChallenge>"
                                                                                   L"</JaCartaCommand>",
         L"Error", ERROR_NOT_FOUND},
        {"NoChallenge", L"<JaCartaCommand/>", nullptr, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Exposed<CJaCartaCommandActivity> activity;
        activity.SetValue(CJaCartaCommandActivity::m_dpMessage, _value_t(Message(L"JaCartaCommand", c.body, kClientConsoleSession)));
        EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
        EXPECT_FALSE(Held(activity, CJaCartaCommandActivity::m_dpException)) << AllTraces();
        Record const record = value_cast<Record>(activity.GetValue(CJaCartaCommandActivity::m_dpSessionActionInfo));
        ASSERT_TRUE(record);
        EXPECT_EQ(527u, record->eventCode);
        EXPECT_EQ(527u, record->messageTemplate);
        EXPECT_EQ(0u, record->result);
        EXPECT_TRUE(record->parameters.empty());
        auto const reply = value_cast<SmartPtr<IMessage>>(activity.GetValue(CJaCartaCommandActivity::m_dpOutMessage));
        ASSERT_TRUE(reply);
        EXPECT_EQ(L"JaCartaCommand.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
        xml::pdocument const body = ParseXml(reply->GetBody());
        xml::pnode const challenge = body.get_node(L"/JaCartaCommand.Response/FlashChallenge");
        if (!c.responseCode) {
            EXPECT_FALSE(challenge.valid());
            EXPECT_FALSE(body.get_root().get_node(L"*").valid());
            continue;
        }
        ASSERT_TRUE(challenge.valid());
        EXPECT_EQ(c.responseCode, challenge.get_attribute(L"responseCode").get_text().wstr());
        xml::pnode const keyData = challenge.get_node(L"KeyData");
        if (c.error == 0) {
            ASSERT_TRUE(keyData.valid());
            EXPECT_EQ(ClientPythonKeyData(kClientSecret, authData), as_string(keyData.get_text().wstr()));
        } else {
            EXPECT_FALSE(keyData.valid());
            xml::pnode const exception = challenge.get_node(L"Exception");
            ASSERT_TRUE(exception.valid()) << as_string(reply->GetBody());
            EXPECT_NE(std::wstring::npos, exception.get_xml_text().find(std::to_wstring(c.error)))
                << as_string(exception.get_xml_text());
        }
    }
    // The token's bytes reach neither traces nor journal.
    std::string const traces = AllTraces();
    EXPECT_EQ(std::string::npos, traces.find(as_string(keyId)));
    EXPECT_EQ(std::string::npos, traces.find(as_string(auth)));
}

TEST_F(ClientRequests, BrokenOrSessionlessChallengesFailWithRecord528)
{
    struct Case {
        char const* name;
        std::wstring body, session;
    };
    std::vector<Case> const cases = {
        {"NoAuthData", L"<JaCartaCommand><FlashChallenge><KeyId>AQ==</KeyId></FlashChallenge></JaCartaCommand>",
         kClientConsoleSession},
        {"NoKeyId", L"<JaCartaCommand><FlashChallenge><AuthData>AQ==</AuthData></FlashChallenge></JaCartaCommand>",
         kClientConsoleSession},
        {"NotXml", L"<JaCartaCommand>", kClientConsoleSession},
        {"NoSession", L"<JaCartaCommand/>", L"5e55104e-0000-4000-8000-0000000000ff"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Exposed<CJaCartaCommandActivity> activity;
        activity.SetValue(CJaCartaCommandActivity::m_dpMessage, _value_t(Message(L"JaCartaCommand", c.body, c.session)));
        EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
        SmartPtr<qe::CExceptionHolder> const failure = Held(activity, CJaCartaCommandActivity::m_dpException);
        ASSERT_TRUE(failure);
        EXPECT_FALSE(activity.GetValue(CJaCartaCommandActivity::m_dpOutMessage).has_value());
        Record const record = value_cast<Record>(activity.GetValue(CJaCartaCommandActivity::m_dpSessionActionInfo));
        ASSERT_TRUE(record);
        EXPECT_EQ(528u, record->eventCode);
        EXPECT_EQ(1u, record->result);
        EXPECT_EQ(std::list<std::wstring>{velix::messaging::GetMessageExceptionDescription(failure->GetException())},
                  record->parameters);
    }
}

// Log templates --------------------------------------------------------------

TEST_F(ClientRequests, LogTemplatesNameTheLanguagesFileAndSaveTheFirewallsInTheTempFolder)
{
    m_penlark->SetLogTemplates(L"<?xml version=\"1.0\" encoding=\"utf-8\"?><Templates xmlns=\"" +
                               std::wstring(Tiberan::IPenlarkService::LogTemplatesNamespace) +
                               L"\"><Template id=\"1\">Zugriff verweigert: \u00fc</Template></Templates>");
    struct Case {
        char const* name;
        std::wstring body;
        std::wstring language;
    };
    std::vector<Case> const cases = {
        {"NoLanguage", L"<GetServerLogTemplates/>", L"en-US"},
        {"Russian", L"<GetServerLogTemplates><Language>ru-RU</Language></GetServerLogTemplates>", L"ru-RU"},
        {"PathSeparator", L"<GetServerLogTemplates><Language>..\\..\\x</Language></GetServerLogTemplates>", L"en-US"},
        {"Dot", L"<GetServerLogTemplates><Language>en.US</Language></GetServerLogTemplates>", L"en-US"},
        {"Empty", L"<GetServerLogTemplates><Language/></GetServerLogTemplates>", L""},
        {"German", L"<GetServerLogTemplates><Language>de-DE</Language></GetServerLogTemplates>", L"de-DE"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Exposed<CGetServerLogTemplatesActivity> activity;
        activity.SetValue(CGetServerLogTemplatesActivity::m_dpMessage,
                          _value_t(Message(L"GetServerLogTemplates", c.body, kClientConsoleSession)));
        EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
        // The language's folder below the installation's, then its file.
        EXPECT_EQ(std::wstring(kClientInstall) + L"\\ServerLogTemplates." + c.language + L".xml",
                  activity.GetValue(CGetServerLogTemplatesActivity::m_dpFile).as_wstring());
        auto const files = static_cast<std::vector<std::wstring>>(activity.GetValue(CGetServerLogTemplatesActivity::m_dpTempFiles));
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ(0u, files[0].rfind(kClientTemp, 0)) << as_string(files[0]);
        EXPECT_EQ(std::vector<std::wstring>{L"vtl"},
                  static_cast<std::vector<std::wstring>>(activity.GetValue(CGetServerLogTemplatesActivity::m_dpTempFileUri)));
        EXPECT_EQ(std::vector<std::wstring>{Tiberan::IPenlarkService::LogTemplatesNamespace},
                  static_cast<std::vector<std::wstring>>(
                      activity.GetValue(CGetServerLogTemplatesActivity::m_dpTempFileNamespaces)));
        // The saved file is the firewall's document, checked by another parser.
        std::string const host = platform::HostPathFromWindows(files[0]);
        int status = 0;
        std::string const out = yarrick_test::RunCommand(
            "python3 -c 'import sys, xml.dom.minidom as m; d = m.parse(sys.argv[1]); e = d.documentElement; "
            "print(e.namespaceURI, e.getElementsByTagName(\"Template\")[0].firstChild.data.encode(\"unicode_escape\").decode())' " +
                yarrick_test::Quote(host),
            status);
        EXPECT_EQ(0, status) << out;
        EXPECT_EQ(as_string(Tiberan::IPenlarkService::LogTemplatesNamespace) + " Zugriff verweigert: \\xfc\n", out);
        std::filesystem::remove(host);
    }
    EXPECT_TRUE(std::filesystem::is_empty(platform::HostPathFromWindows(kClientTemp)));
}

TEST_F(ClientRequests, LogTemplatesRefuseAnAgentsSessionWithNoFileAndTheRefusalHeld)
{
    m_penlark->SetLogTemplates(L"<Templates/>");
    Exposed<CGetServerLogTemplatesActivity> activity;
    activity.SetValue(CGetServerLogTemplatesActivity::m_dpMessage,
                      _value_t(Message(L"GetServerLogTemplates", L"<GetServerLogTemplates/>", kClientAgentSession)));
    EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
    _value_t const file = activity.GetValue(CGetServerLogTemplatesActivity::m_dpFile);
    EXPECT_TRUE(!file.has_value() || file.as_wstring().empty());
    EXPECT_TRUE(static_cast<std::vector<std::wstring>>(activity.GetValue(CGetServerLogTemplatesActivity::m_dpTempFiles)).empty());
    SmartPtr<qe::CExceptionHolder> const held =
        value_cast<SmartPtr<qe::CExceptionHolder>>(activity.GetValue(CGetServerLogTemplatesActivity::m_dpException));
    ASSERT_TRUE(held);
    EXPECT_NE(std::string::npos, AllTraces().find("[VelixServer::CGetServerLogTemplatesActivity::Execute] "));
    EXPECT_TRUE(std::filesystem::is_empty(platform::HostPathFromWindows(kClientTemp)));
}

TEST_F(ClientRequests, LogTemplatesFailWhenTheRequestOrTheFirewallsDocumentIsBroken)
{
    Exposed<CGetServerLogTemplatesActivity> broken;
    broken.SetValue(CGetServerLogTemplatesActivity::m_dpMessage,
                    _value_t(Message(L"GetServerLogTemplates", L"<GetServerLogTemplates>", kClientConsoleSession)));
    EGeneric const notXml = Caught([&] { broken.Run(m_provider); });
    EXPECT_EQ(L"xml::pdocument doc( spMessage->GetContent().c_str() )", Named(notXml, "InvalidOperationName"));

    m_penlark->SetLogTemplates(L"<Templates>");
    Exposed<CGetServerLogTemplatesActivity> activity;
    activity.SetValue(CGetServerLogTemplatesActivity::m_dpMessage,
                      _value_t(Message(L"GetServerLogTemplates", L"<GetServerLogTemplates/>", kClientConsoleSession)));
    Caught([&] { activity.Run(m_provider); });
    EXPECT_TRUE(static_cast<std::vector<std::wstring>>(activity.GetValue(CGetServerLogTemplatesActivity::m_dpTempFiles)).empty());
    EXPECT_TRUE(std::filesystem::is_empty(platform::HostPathFromWindows(kClientTemp)));
}

} // namespace
