// The toolkit: service lookup and traces, this server's key, temporary-file
// lists, new messages from the real communication manager, the file behind
// an attachment of a received envelope, and the exception XML read back by
// Python's minidom.

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "trace_lines.h"
#include "drumlet/dependency_object.h"
#include "ko/exceptions.h"
#include "meridot/activity_helper.h"
#include "meridot_test_support.h"
#include "outside_tools.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/scoped_machine_root.h"
#include "platform/sid_string.h"
#include "platform/access_token.h"
#include "platform/handles.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "qe/sid.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/data_streams.h"
#include "quornel/stream_factories.h"
#include "rixserver/zem_service.h"
#include "server_info_fake.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;

using CLines = meridot_test::CTraceLines;

class ActivityHelper : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        std::filesystem::create_directories(m_root.Path() + "/c/in");
    }

    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    platform::ScopedMachineRoot m_root;
};

TEST_F(ActivityHelper, ServicesAndTraces)
{
    SmartPtr<qe::IServiceProvider> const provider(new CLocatorProvider(m_locator));
    try {
        CActivityHelper::GetService(provider, typeid(qe::INtSystemService));
        ADD_FAILURE() << "a missing service was found";
    } catch (EGeneric const& e) {
        EXPECT_EQ(326, e.get_value("SourceLine").as_int());
        EXPECT_EQ("VelixServer::CActivityHelper::GetService", e.get_value("SourceFunction").as_string());
        EXPECT_NE(std::string(e.what()).find("INtSystemService"), std::string::npos) << e.what();
    }
    // Without a trace service, and without a provider, nothing is written and nothing raised.
    CActivityHelper::WriteTrace(provider, L"[x] %s %d\n", L"a", 1);
    CActivityHelper::WriteTraceEx(provider, "[x] ", std::runtime_error("e"));
    CActivityHelper::WriteTraceEx(nullptr, "[x] ", std::runtime_error("e"));

    SmartPtr<CLines> const lines(new CLines);
    m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(lines));
    EXPECT_EQ(SmartPtr<qe::IService>(lines).get(), CActivityHelper::GetService(provider, typeid(qe::ITraceService)).get());
    CActivityHelper::WriteTrace(provider, L"[VelixServer::X::Y] %s=%d\n", L"wide \u00e9", 7);
    try {
        qe::Guard::ThrowArgumentException(L"arg", L"bad value");
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::X::Execute] ", e);
        auto const all = lines->Lines();
        ASSERT_EQ(2u, all.size());
        EXPECT_EQ((std::pair<int, std::wstring>{0, L"[VelixServer::X::Y] wide \u00e9=7\n"}), all[0]);
        std::string const what = e.what();
        EXPECT_EQ((std::pair<int, std::wstring>{2, L"[VelixServer::X::Execute]  exception\n" +
                                                        std::wstring(what.begin(), what.end()) + L"\n"}),
                  all[1]);
    }
}

TEST_F(ActivityHelper, SelfServerKeyIsTheDomainComputerSid)
{
    ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
    SmartPtr<qe::CNtSystemService> const system(new qe::CNtSystemService(m_locator));
    m_locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(system));
    Rix::CObjectKey const key = CActivityHelper::GetSelfServerKey(SmartPtr<qe::IServiceProvider>(new CLocatorProvider(m_locator)));
    EXPECT_EQ(Rix::MakeObjectKey(L"Server", L"Vantorel", system->GetDomainComputerSID()->toString()), key);
    EXPECT_EQ(0u, key.GetInstanceID().rfind(L"S-1-5-21-", 0)) << key.GetInstanceID();
}

TEST_F(ActivityHelper, TempFilesKeepTheNonEmptyPathsAndReplace)
{
    SmartPtr<CDependencyProperty> const property =
        CDependencyProperty::Register(L"TempFiles", new CValuePropertyMetadata, false);
    SmartPtr<CDependencyObject> const object(new CHolder);
    object->RegisterProperty(property);
    auto files = [&] { return static_cast<std::vector<std::wstring>>(object->GetValue(property)); };
    struct Case {
        std::vector<std::wstring> paths;
        std::vector<std::wstring> expected;
    } const cases[] = {
        {{L"C:\\t\\a.vtcfg", L"C:\\t\\b.vtcfg"}, {L"C:\\t\\a.vtcfg", L"C:\\t\\b.vtcfg"}},
        {{L"", L"C:\\t\\b.vtcfg"}, {L"C:\\t\\b.vtcfg"}},
        {{L"C:\\t\\a.vtcfg", L""}, {L"C:\\t\\a.vtcfg"}},
        {{L"", L""}, {}},
        {{L"C:\\t\\only"}, {L"C:\\t\\only"}},
        {{L""}, {}},
    };
    for (Case const& c : cases) {
        if (c.paths.size() == 2)
            CActivityHelper::SetTempFiles(object, property, c.paths[0], c.paths[1]);
        else
            CActivityHelper::SetTempFiles(object, property, c.paths[0]);
        EXPECT_TRUE(object->GetValue(property).has_value() || c.expected.empty());
        EXPECT_EQ(c.expected, files());
    }
}

TEST_F(ActivityHelper, MessagesFromTheCommunicationManager)
{
    SmartPtr<qe::IServiceProvider> const provider(new CLocatorProvider(m_locator));
    EXPECT_THROW(CActivityHelper::CreateMessage(provider, L"A"), EGeneric);

    SmartPtr<network::ICommunicationManager> const manager =
        network::CreateCommunicationManager(m_locator, L"", network::CCommunicationTimeout());
    m_locator->Add(typeid(network::ICommunicationManagerService),
                   SmartPtr<qe::IService>(network::CreateCommunicationManagerService(manager)));
    xml::pdocument document;
    document.put_xml_text(L"<Doc a=\"1\"><b>x &amp; y</b></Doc>");
    SmartPtr<messaging::IMessage> const messages[] = {
        CActivityHelper::CreateMessage(provider, L"Plain"),
        CActivityHelper::CreateMessage(provider, L"Text", std::wstring(L"<Body>t</Body>")),
        CActivityHelper::CreateMessage(provider, L"Node", document),
    };
    std::wstring const bodies[] = {L"", L"<Body>t</Body>", L"<Doc a=\"1\"><b>x &amp; y</b></Doc>"};
    std::wstring const actions[] = {L"Plain", L"Text", L"Node"};
    SmartPtr<messaging::IMessage> const reference = messaging::CreateMessage(messaging::GetMessageDefaultVersion(), L"R");
    for (int i = 0; i < 3; ++i) {
        SmartPtr<messaging::IMessage> const& message = messages[i];
        EXPECT_EQ(messaging::GetMessageDefaultVersion(), message->GetVersion());
        EXPECT_EQ(actions[i], message->GetHeaders()->GetWellKnownHeaders().GetAction());
        EXPECT_EQ(bodies[i], message->GetBody());
        EXPECT_EQ(0u, message->GetAttachments().GetCount());
        // No header beyond the factory's own.
        EXPECT_EQ(reference->GetHeaders()->GetCount(), message->GetHeaders()->GetCount());
    }
    manager->Dispose();
}

TEST_F(ActivityHelper, AttachmentFileIsTheReceivedFile)
{
    // The attachment's name says "..\..\x"; the path handed out is the file the
    // receiving side wrote below its own folder, whatever the name says.
    std::string const bytes(200000, 'a');
    std::ofstream(m_root.Path() + "/c/in/source.bin", std::ios::binary) << bytes;
    SmartPtr<messaging::IMessage> const sent = messaging::CreateMessage(
        3, L"Put", std::wstring(L"<Put><Reference>..\\..\\x</Reference><Other>none</Other><Mem>m</Mem></Put>"));
    sent->GetAttachments().Add(L"..\\..\\x",
                               SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(L"C:\\in\\source.bin")));
    sent->GetAttachments().Add(L"m", SmartPtr<velix::data::IReadStream>(velix::data::CreateMemoryReadStream("mm", 2)));
    std::filesystem::create_directories(m_root.Path() + "/c/received");
    SmartPtr<messaging::IMessage> const received = Receive(sent, L"C:\\received\\");

    std::wstring const path = CActivityHelper::GetAttachmentFileName(received, L"//Reference");
    EXPECT_EQ(0u, path.rfind(L"C:\\received\\", 0)) << path;
    EXPECT_EQ(std::wstring::npos, path.find(L".."));
    SmartPtr<velix::data::IReadStream> const stream = received->GetAttachments().GetAttachment(L"..\\..\\x");
    EXPECT_EQ(SmartPtr<velix::data::IFileReadStream>(stream)->GetFileName(), path);
    EXPECT_EQ(path, CActivityHelper::GetAttachmentFileName(received, xml::pdocument(received->GetBody().c_str())
                                                                          .get_checked_node(L"//Reference")));

    // Refusals: no such node, no such attachment, not a file, not XML.
    EXPECT_THROW(CActivityHelper::GetAttachmentFileName(received, L"//Missing"), EGeneric);
    try {
        CActivityHelper::GetAttachmentFileName(received, L"//Other");
        ADD_FAILURE() << "an absent attachment was found";
    } catch (EGeneric const& e) {
        EXPECT_EQ(L"GetAttachment", e.get_value("InvalidOperationName").as_wstring());
    }
    SmartPtr<messaging::IMessage> const memory = messaging::CreateMessage(3, L"Put", std::wstring(L"<P><R>m</R></P>"));
    memory->GetAttachments().Add(L"m", SmartPtr<velix::data::IReadStream>(velix::data::CreateMemoryReadStream("mm", 2)));
    EXPECT_THROW(CActivityHelper::GetAttachmentFileName(memory, L"//R"), EBadCastException);
    SmartPtr<messaging::IMessage> const empty = messaging::CreateMessage(3, L"Put", std::wstring(L"<P><R/></P>"));
    EXPECT_THROW(CActivityHelper::GetAttachmentFileName(empty, L"//R"), EGeneric);
    SmartPtr<messaging::IMessage> const broken = messaging::CreateMessage(3, L"Put", std::wstring(L"<P><R>"));
    try {
        CActivityHelper::GetAttachmentFileName(broken, L"//R");
        ADD_FAILURE() << "a broken body was read";
    } catch (EGeneric const& e) {
        EXPECT_EQ("VelixServer::CActivityHelper::GetAttachmentFileName", e.get_value("SourceFunction").as_string());
        EXPECT_EQ(L"VelixServer::CActivityHelper::GetAttachmentFileName",
                  e.get_value("InvalidOperationName").as_wstring());
        EXPECT_EQ(LoadText(9), e.get_value("Description").as_wstring());
        EXPECT_FALSE(e.get_value("Node").has_value()); // raised before any path was evaluated
    }
}

TEST_F(ActivityHelper, ExceptionXmlReadByMinidom)
{
    EGeneric bare;
    std::wstring const root = CActivityHelper::Exception2XmlString(bare);
    EXPECT_EQ(L"<Exception xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"/>", root);

    std::wstring xml;
    std::string text;
    try {
        qe::Guard::ThrowArgumentOutOfRangeException(L"count", L"1..5 <&>", QE_THROW_PLACE_AT(77, "VelixServer::X::Y"));
    } catch (EGeneric& e) {
        e.put_value("Extra", 42);
        text = e.get_value("Text").as_string();
        xml = CActivityHelper::Exception2XmlString(e);
    }
    std::string const file = m_root.Path() + "/exception.xml";
    std::string const utf8(xml.begin(), xml.end()); // the texts here are ASCII
    std::ofstream(file) << utf8;
    int status = 0;
    std::string const listing = quornel_test::Run(
        quornel_test::Python() + " -c \"import sys, xml.dom.minidom as m\n"
                                 "d = m.parse(sys.argv[1]).documentElement\n"
                                 "print(d.tagName, d.getAttribute('xmlns:dt'))\n"
                                 "for c in d.childNodes:\n"
                                 "    print(c.tagName, c.getAttribute('dt:dt'), ''.join(t.data for t in c.childNodes))\n\" " +
            quornel_test::Quoted(file),
        status);
    ASSERT_EQ(0, status) << listing;
    EXPECT_EQ("Exception urn:schemas-microsoft-com:datatypes\n"
              "TypeName string ArgumentOutOfRangeException\n"
              "Text string " + text + "\n"
              "ArgumentName string count\n"
              "Range string 1..5 <&>\n"
              "SourceFile string meridot/tests/toolkit/activity_helper_test.cpp\n"
              "SourceLine int 77\n"
              "SourceFunction string VelixServer::X::Y\n"
              "Extra int 42\n",
              listing);
}

} // namespace

TEST(UaMarker, DistinctAcrossThreadsAndWrapsToZero)
{
    using VelixServer::CActivityHelper;
    CActivityHelper::m_dwUaMarker = 0;
    EXPECT_EQ(1u, CActivityHelper::GetUaMarker());

    constexpr int kThreads = 32;
    constexpr int kEach = 2000;
    std::vector<std::vector<std::uint32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&got, t] {
            for (int i = 0; i < kEach; ++i)
                got[t].push_back(CActivityHelper::GetUaMarker());
        });
    for (auto& thread : threads)
        thread.join();
    std::set<std::uint32_t> all;
    for (auto const& values : got)
        all.insert(values.begin(), values.end());
    EXPECT_EQ(std::size_t(kThreads) * kEach, all.size());
    EXPECT_EQ(2u, *all.begin());
    EXPECT_EQ(std::uint32_t(kThreads * kEach + 1), *all.rbegin());

    CActivityHelper::m_dwUaMarker = 0xFFFFFFFEu;
    EXPECT_EQ(0xFFFFFFFFu, CActivityHelper::GetUaMarker());
    EXPECT_EQ(0u, CActivityHelper::GetUaMarker());
    EXPECT_EQ(1u, CActivityHelper::GetUaMarker());
}

TEST_F(ActivityHelper, TracesOfTheTokenUserAndTheUserSessions)
{
    SmartPtr<qe::IServiceProvider> const provider(new CLocatorProvider(m_locator));
    SmartPtr<CLines> const lines(new CLines);
    SmartPtr<meridot_test::CServerInfoFake> const server(new meridot_test::CServerInfoFake);
    m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(lines));
    m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(server));
    std::vector<BYTE> system = platform::SidFromString(L"S-1-5-18");
    std::vector<BYTE> unknown = platform::SidFromString(L"S-1-5-21-9-9-9-4242");
    HANDLE const named = platform::CreateAccountToken(system.data());
    HANDLE const nameless = platform::CreateAccountToken(unknown.data());

    SmartPtr<VelixServer::CUserSessions> const sessions(new VelixServer::CUserSessions);
    VelixServer::CUserSessions::CUserSession console;
    console.m_userName = L"ALPHA\\ann";
    console.m_userSID = L"S-1-5-21-1-2-3-1105";
    console.m_integrityPresent = true;
    console.m_mandatLevel = L"high";
    console.m_isLocalAdmin = true;
    VelixServer::CUserSessions::CUserSession terminal;
    terminal.m_interactive = false;
    terminal.m_remoteIP = L"10.0.0.7";
    terminal.m_userName = L"ALPHA\\bob";
    terminal.m_userSID = L"S-1-5-21-1-2-3-1106";
    sessions->Add(console);
    sessions->Add(terminal);

    for (bool const hide : {false, true}) {
        server->HideNames(hide);
        std::size_t const before = lines->Lines().size();
        CActivityHelper::TraceUserTokenInformation(provider, named);
        CActivityHelper::TraceUserTokenInformation(provider, nameless); // no account: nothing
        CActivityHelper::TraceUserSessions(provider, sessions);
        CActivityHelper::TraceUserSessions(provider, SmartPtr<VelixServer::CUserSessions>(new VelixServer::CUserSessions));
        auto const all = lines->Lines();
        ASSERT_EQ(before + 5, all.size());
        std::wstring const ann = hide ? L"*****" : L"ALPHA\\ann";
        std::wstring const bob = hide ? L"*****" : L"ALPHA\\bob";
        std::vector<std::pair<int, std::wstring>> const expected = {
            {0, L"[VelixServer::CActivityHelper::TraceUserTokenInformation] User: " +
                    std::wstring(hide ? L"*****" : L"NT AUTHORITY\\SYSTEM") + L"\n"},
            {0, L"[VelixServer::CActivityHelper::TraceUserSessions] User sessions changed, current number: 2\n"},
            {0, L"[VelixServer::CActivityHelper::TraceUserSessions] Session 1.\nInteractive: YES\nRemoteIP: \nUserName: " +
                    ann + L"\nUserSID: S-1-5-21-1-2-3-1105\nmandatLevel: high\nisLocalAdmin: true"},
            {0, L"[VelixServer::CActivityHelper::TraceUserSessions] Session 2.\nInteractive: NO\nRemoteIP: 10.0.0.7\n"
                L"UserName: " +
                    bob + L"\nUserSID: S-1-5-21-1-2-3-1106\nmandatLevel: undefine\nisLocalAdmin: undefine"},
            {0, L"[VelixServer::CActivityHelper::TraceUserSessions] User sessions changed, current number: 0\n"},
        };
        using Lines = std::vector<std::pair<int, std::wstring>>;
        EXPECT_EQ(expected, Lines(all.begin() + before, all.end()));
    }
    CloseHandle(named);
    CloseHandle(nameless);
}
