// Software passports and the software repository as consoles use them, on
// the workflow test host: "SoftwarePassport" with its seven commands,
// "GetZemRepositoryInfo" and "ApplyZemRepository", on the server's own
// schemas, with real envelopes through the dispatcher, the real
// passport service on the program's PostgreSQL and the real repository
// below the machine root. The journal is read back with psql, the files on
// disk, and the difference and repository list against golden files in
// Python's canonical XML.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <mutex>
#include <utility>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drumlet/runtime.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/conditions.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/passport_activities.h"
#include "meridot/repository_activities.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/write_session_action_activity.h"
#include "outside_tools.h"
#include "platform/host_path.h"
#include "qe/async_delete_file_service.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/type_info.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/settings.h"
#include "support/chain/relay_net.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "wait_until.h"

namespace {

using halcyra_test::CAgentBoard;
using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CTestAgent;
using halcyra_test::CWorkflowHost;
using halcyra_test::CZempFront;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
using halcyra_test::Narrow;
using namespace VelixServer;
namespace fs = std::filesystem;

// Directory of the test's data files, given by the build as a macro. It is joined with "/" and a
// file name and handed to the host's own file system, not to the Windows path mapping.
std::string const kData = HALCYRA_PASSPORT_DATA;
// The unique ids the server reports after uploading base.xml and comparison.xml, so they have to
// agree with those data files. The base id sorts before the comparison id, and the checks on row
// and list order rely on that.
std::wstring const kBaseId = L"5a1c0000-0000-4000-8000-00000000000b";
std::wstring const kComparisonId = L"5a1c0000-0000-4000-8000-00000000000c";

// Reads the bytes unchanged, in binary mode, so that file contents can be compared exactly. A file
// that cannot be opened reads as an empty string instead of throwing, so a caller that must tell
// the two apart has to check existence itself.
std::string ReadText(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Called from the default initialiser of m_host, so the repository index is in the options before
// the host is constructed. A test starts with the packages this index names, on top of what it
// adds itself.
HostOptions Options()
{
    HostOptions options;
    options.repositoryIndex = ReadText(kData + "/repository.xml");
    return options;
}

// A text of the activities library's string table.
std::wstring MeridotText(unsigned id)
{
    // The module is found through the address of one of the library's own functions, so the
    // expected text comes from the same string table the server uses. Checks made this way survive
    // a rewording of the string but not a change of its number.
    return qe::LoadModuleString(
        qe::ModuleOfAddress(reinterpret_cast<void const*>(&CActivityHelper::Exception2XmlString)), id);
}

// The file's canonical XML, as Python's standard library writes it.
std::string Canonical(std::string const& path)
{
    // Both sides of a golden comparison go through the same script, so differences of pure
    // formatting do not count. The paths are quoted for the command line.
    int status = 0;
    std::string const text = quornel_test::Run(
        quornel_test::Python() + " " + quornel_test::Quoted(kData + "/canonical.py") + " " + quornel_test::Quoted(path),
        status);
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
    // After a failure the tool's output is returned, and the caller's comparison goes on with it.
    EXPECT_EQ(0, status) << text;
    return text;
}

// Gives each test a host of its own with one console session, and the helpers that build a
// request, send it and read back its traces. The usual path is Passport or Request to build, Send
// to run it to its end, then Body for the reply and Entries, PassportRows or the disk for the
// effects.
class PassportRepositorySchemas : public ::testing::Test {
protected:
    PassportRepositorySchemas()
    {
        m_console = m_host.AddConsole(L"TamselAdministration", kConsoleId);
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        // The service is taken from the running host, so settings changed through this pointer are
        // the ones the workflows see on their next request.
        m_server = SmartPtr<Halcyra::IServerInfoService>(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\ptmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        // The temporary directory is set the way a configuration would set it, here with a
        // trailing backslash. It must be read before the next line, which asks the service for the
        // directory in order to create it.
        m_server->GetDirectorySetting().ReadSettings(settings);
        fs::create_directories(platform::HostPathFromWindows(m_server->GetTempDirectory()));
        // Tests write attachment sources here with std::ofstream, which does not create
        // directories, so the folder has to be there first.
        fs::create_directories(platform::HostPathFromWindows(L"C:\\in"));
        // A fresh GUID for each fixture. Journal queries filter by it, so entries written for
        // other sessions do not show up in them.
        m_session = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_console, m_session);
        SmartPtr<CSession> const held(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_session)));
        // The name and the SID set here are what the journal entries are later expected to carry:
        // "ALPHA\ada" and the domain SID followed by -1105.
        held->SetUserName(L"ALPHA\\ada");
        held->SetUserSid(m_host.DomainSid() + L"-1105");
        // 8063 is 0x1F7F, the thirteen lowest bits without 0x80. It includes 0x100 and 0x800, the
        // bits that upload and deletion need, so a test that wants a refusal has to lower the mask
        // itself.
        held->SetAccessMask(8063);
    }
    ~PassportRepositorySchemas() override
    {
        // The overload with an error code does not throw on a file system error, which matters in
        // a destructor. The folder is often not there at all, since SaveAttachment creates it on
        // first use.
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    // A file of the console's, to attach.
    std::wstring Attach(std::string const& dataFile, std::wstring const& name)
    {
        // Returns the Windows form of the path, which is what a request's attachment list takes,
        // while the copy itself is made at the mapped host path. A copy is attached so that the
        // data file stays as it is whatever becomes of the attached one.
        std::wstring const path = L"C:\\in\\" + name;
        fs::copy_file(kData + "/" + dataFile, platform::HostPathFromWindows(path),
                      fs::copy_options::overwrite_existing);
        // The copy overwrites because tests reuse names such as ses.xml; without that option
        // copy_file throws when the target exists.
        return path;
    }

    // Fills in the console as sender and leaves messageId unset. A test that needs to know the id
    // beforehand, or to send as an agent, changes the returned request before sending it.
    ClientRequest Request(std::wstring const& action, std::wstring const& body) const
    {
        ClientRequest request;
        request.action = action;
        request.sessionId = m_session;
        request.fromClass = L"Console";
        request.fromType = L"TamselAdministration";
        request.fromName = L"CONSOLE-1";
        request.fromId = kConsoleId;
        request.body = body;
        return request;
    }

    // Command and parameters are spliced in as raw XML without escaping. The parameters must
    // therefore be a well-formed fragment, and an empty string gives an empty Parameters element.
    ClientRequest Passport(std::wstring const& command, std::wstring const& parameters) const
    {
        return Request(L"SoftwarePassport", L"<SoftwarePassport><Command>" + command + L"</Command><Parameters>" +
                                                parameters + L"</Parameters></SoftwarePassport>");
    }

    // Waits for the reply first and then for the end of the request's workflow instance, so that
    // assertions on the journal and the disk do not run while the request is still working. How
    // the instance ended is dropped here; tests that need it make the three calls themselves.
    ClientReply Send(ClientRequest request)
    {
        std::wstring const id = m_host.Send(std::move(request));
        ClientReply reply = m_host.WaitReply(id);
        m_host.WaitRequestEnd(id);
        return reply;
    }

    // "event|template|result|parameters" of the console session's journal
    // entries of the event, one a line.
    std::string Entries(int event) const
    {
        // Rows come in the order they were written, separated by a newline. No entry gives an
        // empty string, on which a find for the expected beginning returns npos, so the usual
        // "find is 0" check fails as it should.
        return m_host.Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
                           "a.actionparameters from dbo.sessionaction a join dbo.clientsession s on "
                           "s.clientsessionid = a.clientsessionid where s.sessionguid = '" +
                           Narrow(m_session) + "' and a.actioncode = " + std::to_string(event) +
                           " order by a.sessionactionid");
    }

    // The agent's passport rows: "unique id|kind" as the service stores them.
    std::string PassportRows() const
    {
        // Returns the unique ids alone, ascending and one a line. There is no filter by session or
        // agent, so the exact comparisons need a table that holds no passports when the test
        // starts.
        return m_host.Psql("select p.swp_uid from dbo.swpassport p order by p.swp_uid");
    }

    std::string SaveAttachment(ClientReply const& reply, std::string const& name)
    {
        // Writes the first attachment, or an empty file if the reply has none, which then fails
        // the comparison with a golden file. The stream is a temporary, closed at the end of its
        // statement, so the content is on disk before Python opens the path.
        std::string const path = m_folder.string() + "/" + name;
        fs::create_directories(m_folder);
        std::ofstream(path, std::ios::binary) << (reply.attachments.empty() ? "" : reply.attachments.front().second);
        return path;
    }

    // Returns the full SID, which requests carry as CSID. The agent also gets a session, whose
    // GUID is not returned; a test that wants to send under it has to add the session itself.
    std::wstring AddAgent(std::wstring const& rid, std::wstring const& name)
    {
        std::wstring const sid = m_host.DomainSid() + L"-" + rid;
        Rix::CObjectKey const agent = m_host.AddAgent(sid, name);
        m_host.AddSession(agent, qe::CGuid::Generate()->toString());
        return sid;
    }

    static inline std::wstring const kConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000084}";
    // Declared ahead of the other members that hold state, so it is constructed first and
    // destroyed last. The service pointer in m_server is therefore released while the host still
    // exists.
    CWorkflowHost m_host{Options()};
    Rix::CObjectKey m_console = Rix::g_NullKey;
    SmartPtr<Halcyra::IServerInfoService> m_server;
    std::wstring m_session;
    // The process id keeps test processes running side by side out of each other's folder. Tests
    // of one process share the name, and the destructor clears it after each of them.
    fs::path m_folder = fs::temp_directory_path() / ("passport-test-" + std::to_string(::getpid()));
};

// The root node of the reply body and the exception element of an item.
xml::pdocument Body(ClientReply const& reply)
{
    xml::pdocument document;
    // A body that is no XML is reported here with its text, and the test goes on with whatever the
    // document holds; the node lookups that follow then fail as well.
    EXPECT_TRUE(document.put_xml_text(reply.body)) << Narrow(reply.body);
    return document;
}

// "(none)" sets a missing attribute apart from an empty one, which would otherwise both read as an
// empty string.
std::wstring Attribute(xml::pnode const& node, wchar_t const* name)
{
    xml::pnode const attribute = node.get_attribute(name);
    return attribute.valid() ? attribute.get_text().wstr() : L"(none)";
}

// Returns the names in the order the node list yields them, so that a comparison with a vector
// checks the order as well as the set.
std::vector<std::wstring> AttributeNames(xml::pnode const& node)
{
    std::vector<std::wstring> names;
    xml::pnodelist const all = node >> xml::nodelist(L"@*");
    for (LONG i = 0; i < all.length(); ++i)
        names.push_back(all.item(i).get_name().wstr());
    return names;
}

} // namespace

// One long scenario whose steps build on each other: the upload supplies the two passports that
// are listed, compared, signed and read back. Signing must come before the files are fetched,
// since the signature is expected among them, and deletion comes last because it removes the base
// passport.
TEST_F(PassportRepositorySchemas, PassportsAreUploadedListedComparedSignedSynchronisedAndDeleted)
{
    // Agent A gets the two good files and agent B the two bad ones. The request alternates between
    // them, so that a failure spilling over to a neighbouring item would show.
    std::wstring const agentA = AddAgent(L"3003", L"ws-0042.alpha.test");
    std::wstring const agentB = AddAgent(L"3004", L"ws-0043.alpha.test");

    // ---- upload: two good files of one agent, one that is no XML and one
    // without its date; each failure stays with its agent.
    ClientRequest upload = Passport(
        L"UploadSES", L"<Agents>"
                      L"<Agent CSID=\"" + agentA + L"\" class=\"Service\" type=\"Vantorel\"><Reference>b</Reference></Agent>"
                      L"<Agent CSID=\"" + agentB + L"\" class=\"Service\" type=\"Vantorel\"><Reference>x</Reference></Agent>"
                      L"<Agent CSID=\"" + agentA + L"\" class=\"Service\" type=\"Vantorel\"><Reference>c</Reference></Agent>"
                      L"<Agent CSID=\"" + agentB + L"\" class=\"Service\" type=\"Vantorel\"><Reference>u</Reference></Agent>"
                      L"<Agent CSID=\"S-1-5-21-9-9-9-9\" class=\"Service\" type=\"Vantorel\"><Reference>g</Reference></Agent>"
                      L"</Agents>");
    // The first of each pair is the name a Reference element uses, the second the file to send.
    // Item "g" repeats the good base.xml under an unknown SID, so its failure can only come from
    // the agent.
    upload.attachments = {{L"b", Attach("base.xml", L"b.xml")},
                          {L"x", Attach("not_xml.txt", L"x.xml")},
                          {L"c", Attach("comparison.xml", L"c.xml")},
                          {L"u", Attach("undated.xml", L"u.xml")},
                          {L"g", Attach("base.xml", L"g.xml")}};
    ClientReply const uploaded = Send(upload);
    ASSERT_EQ(L"SoftwarePassport.Response", uploaded.action) << Narrow(uploaded.body);
    {
        xml::pdocument const body = Body(uploaded);
        EXPECT_EQ(L"UploadSES", body.get_node(L"/SoftwarePassport.Response/Command").get_text().wstr());
        xml::pnodelist const agents = body >> xml::nodelist(L"/SoftwarePassport.Response/Response/Agents/Agent");
        ASSERT_EQ(5, agents.length());
        // The reply's attribute order is fixed: type and class come before CSID, although the
        // request wrote CSID first.
        std::vector<std::wstring> const order{L"type", L"class", L"CSID", L"responseCode"};
        wchar_t const* const codes[] = {L"OK", L"Error", L"OK", L"Error", L"Error"};
        // Answers are expected in request order, one for each Agent element, even where an agent
        // appears more than once.
        for (LONG i = 0; i < 5; ++i) {
            EXPECT_EQ(order, AttributeNames(agents.item(i))) << i;
            EXPECT_EQ(codes[i], Attribute(agents.item(i), L"responseCode")) << i;
            // True for the indexes 1, 3 and 4, the same ones whose code is Error. An Exception
            // element must be there for these and absent for 0 and 2.
            EXPECT_EQ(i % 2 == 1 || i == 4, agents.item(i).get_node(L"Exception").valid()) << i;
        }
        // The service does not know the last agent: code 1, text 249.
        EXPECT_NE(std::wstring::npos, agents.item(4).get_xml_text().find(MeridotText(249)))
            << Narrow(agents.item(4).get_xml_text());
    }
    // The three failed items left no row, and the repeated base.xml did not add a second one.
    EXPECT_EQ(Narrow(kBaseId) + "\n" + Narrow(kComparisonId), PassportRows());
    std::string const uploadEntry = Entries(609);
    // Event and template are both 609, and the result is 0 although three of the five items
    // failed: the entry records the command as carried out. A find result of 0 means that the text
    // starts with this.
    EXPECT_EQ(0u, uploadEntry.find("609|609|0|")) << uploadEntry;
    // The entry names more than was stored: the id ending in 0d has no passport row, yet it is
    // expected in the parameters.
    for (std::string const& part : {std::string("ALPHA\\ada"), Narrow(kBaseId), Narrow(kComparisonId),
                                    std::string("5a1c0000-0000-4000-8000-00000000000d"), std::string("ws-0042")})
        EXPECT_NE(std::string::npos, uploadEntry.find(part)) << part << " in " << uploadEntry;
    std::string const passports = platform::HostPathFromWindows(halcyra_test::kPassportDirectory);

    // An agent without its class fails the whole upload: no reply of the
    // command, and the failure entry.
    {
        // Unlike the bad files above, a missing class attribute is not answered item by item. The
        // reply carries no SoftwarePassport.Response, and the journal gets event 610 with result 1
        // in place of 609 with 0.
        ClientReply const refused = Send(Passport(
            L"UploadSES", L"<Agents><Agent CSID=\"" + agentA + L"\" type=\"Vantorel\"><Reference>b</Reference>"
                          L"</Agent></Agents>"));
        EXPECT_EQ(std::wstring::npos, refused.body.find(L"SoftwarePassport.Response")) << Narrow(refused.body);
        EXPECT_EQ(0u, Entries(610).find("610|610|1|")) << Entries(610);
    }
    // The failed request named the base file again; the folder from the first upload must still be
    // there afterwards.
    EXPECT_TRUE(fs::is_directory(passports + "/" + Narrow(kBaseId)));

    // ---- the list, by agent, each passport's kind and date.
    {
        ClientReply const meta = Send(Passport(L"GetPassportsMeta", L""));
        xml::pdocument const body = Body(meta);
        xml::pnodelist const agents = body >> xml::nodelist(L"//Agents/Agent");
        // Agent B has a session but no stored passport, so it does not appear in the list at all,
        // not even as an empty entry.
        ASSERT_EQ(1, agents.length()) << Narrow(meta.body);
        EXPECT_EQ(agentA, Attribute(agents.item(0), L"CSID"));
        xml::pnodelist const listed = agents.item(0) >> xml::nodelist(L"Passports/Passport");
        ASSERT_EQ(2, listed.length());
        // Joins id and kind into one string, so a single comparison covers the number of
        // passports, their order and the kind of each.
        std::wstring kinds;
        for (LONG i = 0; i < listed.length(); ++i)
            kinds += listed.item(i).get_node(L"UniqueId").get_text().wstr() + L"=" +
                     listed.item(i).get_node(L"Type").get_text().wstr() + L";";
        // The later upload is the agent's SES, the earlier an archive.
        EXPECT_EQ(kBaseId + L"=Archive;" + kComparisonId + L"=SES;", kinds);
        // Item 0 is the base passport, as the comparison above has shown. Its signature name is
        // listed although no SetMasterPassport has been sent yet.
        EXPECT_TRUE(listed.item(0).get_node(L"Signatures/Signature/Name").valid());
    }

    // ---- the difference against the golden file; a request without its
    // comparison id is refused before anything is read.
    {
        ClientReply const difference = Send(Passport(
            L"GetDifference", L"<BaseUniqueId>" + kBaseId + L"</BaseUniqueId><ComparisonUniqueId>" + kComparisonId +
                                  L"</ComparisonUniqueId>"));
        xml::pdocument const body = Body(difference);
        std::wstring const reference = body.get_node(L"//Response/Reference").get_text().wstr();
        ASSERT_EQ(1u, difference.attachments.size()) << Narrow(difference.body);
        // The body refers to the attachment by name, and a console finds the file through that
        // reference, so the two must be equal.
        EXPECT_EQ(reference, difference.attachments.front().first);
        EXPECT_EQ(Canonical(kData + "/difference.xml"), Canonical(SaveAttachment(difference, "difference.xml")));

        // Leaves out ComparisonUniqueId; the reply must hold text 11 of the library's string
        // table.
        ClientReply const missing = Send(Passport(L"GetDifference", L"<BaseUniqueId>" + kBaseId + L"</BaseUniqueId>"));
        EXPECT_NE(std::wstring::npos, missing.body.find(MeridotText(11))) << Narrow(missing.body);
    }

    // ---- one master with its signature (0), one the service refuses (2:
    // the signature is no signature document).
    {
        ClientRequest master = Passport(
            L"SetMasterPassport",
            L"<Passports><Passport><UniqueId>" + kBaseId +
                L"</UniqueId><Signatures><Reference>bad</Reference></Signatures></Passport>"
                L"<Passport><UniqueId>" + kComparisonId +
                L"</UniqueId><Signatures><Reference>sig</Reference></Signatures></Passport></Passports>");
        // "bad" is a passport file sent in place of a signature, so its item fails on content and
        // not on a missing attachment. The failing item stands first, which shows that the next
        // one is still handled.
        master.attachments = {{L"bad", Attach("undated.xml", L"bad.xml")}, {L"sig", Attach("signature.xml", L"sig.xml")}};
        ClientReply const signed_ = Send(master);
        xml::pdocument const body = Body(signed_);
        xml::pnodelist const items = body >> xml::nodelist(L"//Response/Passports/Passport");
        ASSERT_EQ(2, items.length()) << Narrow(signed_.body);
        EXPECT_EQ(L"Error", Attribute(items.item(0), L"responseCode"));
        EXPECT_EQ(L"OK", Attribute(items.item(1), L"responseCode"));
        // As with the upload, a partly failed command is journaled as done, with result 0, and its
        // text names the refused passport as well as the signed one.
        std::string const entry = Entries(605);
        EXPECT_EQ(0u, entry.find("605|605|0|")) << entry;
        EXPECT_NE(std::string::npos, entry.find(Narrow(kBaseId))) << entry;
        EXPECT_NE(std::string::npos, entry.find(Narrow(kComparisonId))) << entry;
        // The query has no filter, so equality with a single name also proves that there is one
        // signature row and that the refused item stored none.
        EXPECT_EQ("Ada Admin",
                  m_host.Psql("select user_name from dbo.swpsignature"));
    }

    // ---- the files back: the signed passport with both files, an unknown
    // id failing alone, and a lower-case "all" that sends nothing.
    {
        // Three PassportInfo elements stand side by side directly under Parameters. The content
        // type is matched exactly: "All" sends the files, while "all" is answered with OK and
        // attaches nothing.
        ClientReply const files = Send(Passport(
            L"GetSoftwareEnvironmentData",
            L"<PassportInfo><UniqueId>" + kComparisonId + L"</UniqueId><ResponseContentType>All</ResponseContentType>"
            L"</PassportInfo><PassportInfo><UniqueId>nobody</UniqueId><ResponseContentType>All</ResponseContentType>"
            L"</PassportInfo><PassportInfo><UniqueId>" + kBaseId + L"</UniqueId><ResponseContentType>all"
            L"</ResponseContentType></PassportInfo>"));
        xml::pdocument const body = Body(files);
        xml::pnodelist const items = body >> xml::nodelist(L"//Response/Passport");
        ASSERT_EQ(3, items.length()) << Narrow(files.body);
        EXPECT_EQ(L"OK", Attribute(items.item(0), L"responseCode"));
        EXPECT_EQ(L"Error", Attribute(items.item(1), L"responseCode"));
        EXPECT_EQ(L"OK", Attribute(items.item(2), L"responseCode"));
        // Both attachments belong to the first item, the passport file followed by its signature.
        // The failed item and the lower-case one add none, so the indexes 0 and 1 below are fixed.
        ASSERT_EQ(2u, files.attachments.size());
        EXPECT_EQ(items.item(0).get_node(L"Reference").get_text().wstr(), files.attachments[0].first);
        EXPECT_EQ(items.item(0).get_node(L"Signatures/Reference").get_text().wstr(), files.attachments[1].first);
        // The stored files come back byte for byte as they were uploaded, so the raw contents are
        // compared and not their canonical forms.
        EXPECT_EQ(ReadText(kData + "/comparison.xml"), files.attachments[0].second);
        EXPECT_EQ(ReadText(kData + "/signature.xml"), files.attachments[1].second);
    }

    // ---- synchronisation: one attachment, named as the reply says.
    {
        ClientReply const sync = Send(Passport(L"Synchronize", L""));
        xml::pdocument const body = Body(sync);
        ASSERT_EQ(1u, sync.attachments.size()) << Narrow(sync.body);
        EXPECT_EQ(body.get_node(L"//Response/Reference").get_text().wstr(), sync.attachments.front().first);
        // The attachment's format is left open here; it is enough that the agent's current
        // passport is named in it.
        EXPECT_NE(std::string::npos, sync.attachments.front().second.find(Narrow(kComparisonId)));
        EXPECT_EQ(0u, Entries(611).find("611|611|0|"));
    }

    // ---- deletion: an unknown id and an id that would name another folder
    // fail alone, answered without error and left out of the journal text.
    {
        // The third id has a parent step in front of an existing passport's id. If it were used as
        // a path or trimmed to its last part, the comparison passport would be hit, and the row
        // and folder checks below would notice.
        ClientReply const deleted = Send(Passport(
            L"DeletePassports", L"<Passports><UniqueId>" + kBaseId +
                                    L"</UniqueId><UniqueId>no-such-passport</UniqueId><UniqueId>..\\" + kComparisonId +
                                    L"</UniqueId></Passports>"));
        EXPECT_EQ(L"SoftwarePassport.Response", deleted.action);
        // The Response element must have no child elements: failed ids are not reported to the
        // console, so the reply looks the same as after a full success.
        EXPECT_FALSE(Body(deleted).get_node(L"//Response").get_node(L"*").valid()) << Narrow(deleted.body);
        EXPECT_EQ(Narrow(kComparisonId), PassportRows());
        std::string const entry = Entries(607);
        EXPECT_EQ(0u, entry.find("607|607|0|")) << entry;
        EXPECT_NE(std::string::npos, entry.find(Narrow(kBaseId))) << entry;
        EXPECT_EQ(std::string::npos, entry.find("no-such-passport")) << entry;
        EXPECT_EQ(std::string::npos, entry.find(Narrow(kComparisonId))) << entry;
        EXPECT_FALSE(fs::exists(passports + "/" + Narrow(kBaseId)));
        // The row in the database and the folder on disk are checked separately, because a
        // passport is kept in both places.
        EXPECT_TRUE(fs::exists(passports + "/" + Narrow(kComparisonId)));
    }
}

namespace {

// References is ready XML or an empty string, which leaves out the References element altogether.
// Version and build are given as the decimal numbers the repository uses, not in dotted form.
std::wstring Software(std::wstring const& action, std::wstring const& type, std::wstring const& version,
                      std::wstring const& build, std::wstring const& references)
{
    return L"<Software action=\"" + action + L"\" type=\"" + type + L"\"><Version version=\"" + version +
           L"\" build=\"" + build + L"\"/>" + references + L"</Software>";
}

std::wstring Apply(std::wstring const& items)
{
    return L"<ApplyZemRepository><SoftwareList>" + items + L"</SoftwareList></ApplyZemRepository>";
}

} // namespace

// Follows one package from its adding through the lists to its removal. The steps depend on their
// order: the golden list is taken while the package is present, and the later remove needs it to
// be there.
TEST_F(PassportRepositorySchemas, PackagesAreAddedListedAndRemovedWithOneResultAndEntryEach)
{
    std::string const repository = platform::HostPathFromWindows(halcyra_test::kRepositoryDirectory);
    // A package folder is named by kind, then version and build as plain decimals joined by a dot.
    std::string const package = repository + "/install/65537.131073";

    // A remove the repository refuses, an add from two attachments (the kind
    // in capitals), "Add" (no add: actions are exact) and a patch without
    // its references: each its own result and journal entry.
    ClientRequest apply = Request(
        L"ApplyZemRepository",
        Apply(Software(L"remove", L"install", L"9", L"9", L"") +
              Software(L"add", L"INSTALL", L"65537", L"131073",
                       L"<References><Reference>setup.msi</Reference><Reference>data.cab</Reference></References>") +
              Software(L"Add", L"patch", L"65538", L"196614", L"") + Software(L"add", L"Patch", L"65538", L"196615", L"")));
    // The file on disk is called setup.bin while the attachment is called setup.msi. The package
    // must end up with the attachment's name, so the two differ on purpose of the check further
    // down.
    std::ofstream(platform::HostPathFromWindows(L"C:\\in\\setup.bin"), std::ios::binary) << "MSI-BYTES";
    std::ofstream(platform::HostPathFromWindows(L"C:\\in\\data.bin"), std::ios::binary) << "CAB-BYTES";
    apply.attachments = {{L"setup.msi", L"C:\\in\\setup.bin"}, {L"data.cab", L"C:\\in\\data.bin"}};
    ClientReply const applied = Send(apply);
    ASSERT_EQ(L"ApplyZemRepository.Response", applied.action) << Narrow(applied.body);
    {
        xml::pdocument const body = Body(applied);
        xml::pnodelist const items = body >> xml::nodelist(L"/ApplyZemRepository.Response/SoftwareList/Software");
        ASSERT_EQ(4, items.length());
        // One row for each Software element of the request, in the same order. Type is expected in
        // lower case even where the request wrote "INSTALL" or "Patch", and version and build are
        // echoed for failed items too.
        struct Expected {
            wchar_t const* type;
            wchar_t const* code;
            wchar_t const* version;
            wchar_t const* build;
            std::wstring text; // in the exception; empty: none
        } const expected[] = {
            {L"install", L"Error", L"9", L"9", L"does not hold"},
            {L"install", L"OK", L"65537", L"131073", L""},
            {L"patch", L"Error", L"65538", L"196614", L"\"action\""},
            {L"patch", L"Error", L"65538", L"196615", MeridotText(290)},
        };
        // An empty text means that the item must have no Exception element; otherwise the text has
        // to occur somewhere inside that element.
        for (LONG i = 0; i < 4; ++i) {
            xml::pnode const item = items.item(i);
            EXPECT_EQ(expected[i].type, Attribute(item, L"type")) << i;
            EXPECT_EQ(expected[i].code, Attribute(item, L"responseCode")) << i;
            EXPECT_EQ(expected[i].version, Attribute(item.get_node(L"Version"), L"version")) << i;
            EXPECT_EQ(expected[i].build, Attribute(item.get_node(L"Version"), L"build")) << i;
            xml::pnode const exception = item.get_node(L"Exception");
            EXPECT_EQ(!expected[i].text.empty(), exception.valid()) << i;
            if (exception.valid()) {
                EXPECT_NE(std::wstring::npos, exception.get_xml_text().find(expected[i].text))
                    << i << " " << Narrow(exception.get_xml_text());
            }
        }
    }
    EXPECT_EQ("MSI-BYTES", ReadText(package + "/setup.msi"));
    EXPECT_EQ("CAB-BYTES", ReadText(package + "/data.cab"));
    std::string const index = ReadText(repository + "/repository.xml");
    EXPECT_NE(std::string::npos, index.find("version=\"65537\" build=\"131073\" name=\"setup.msi\"")) << index;
    // One entry per item: user, SID, action, version, kind.
    std::string const entries =
        m_host.Psql("select a.actioncode || '|' || a.resultcode || '|' || a.actionparameters from dbo.sessionaction a "
                    "join dbo.clientsession s on s.clientsessionid = a.clientsessionid where s.sessionguid = '" +
                    Narrow(m_session) + "' and a.actioncode in (514, 515) order by a.sessionactionid");
    // Entries() takes one event code, but here 514 and 515 are read together, so that the lines
    // keep the order of the request's items.
    std::vector<std::string> lines;
    for (std::istringstream in(entries); std::getline(in, lines.emplace_back());) {
    }
    // The loop appends a string before each getline, so the read that fails at the end leaves one
    // empty string behind. Four entries give five strings, and no entries give one; dropping the
    // last makes the count right in both cases.
    lines.pop_back();
    ASSERT_EQ(4u, lines.size()) << entries;
    // Result 1 goes with event 515 and result 0 with 514, so a failed item differs from a
    // successful one in its event code as well as its result.
    EXPECT_EQ(0u, lines[0].find("515|1|")) << lines[0];
    EXPECT_EQ(0u, lines[1].find("514|0|")) << lines[1];
    for (std::string const& part : {std::string("ALPHA\\ada"), Narrow(m_host.DomainSid() + L"-1105"),
                                    Narrow(MeridotText(3)), std::string("1.1.2.1"), Narrow(MeridotText(1))})
        EXPECT_NE(std::string::npos, lines[1].find(part)) << part << " in " << lines[1];
    // The remove carries text 4 where the add above carries text 3, and the patch below carries
    // text 2 where the install carries text 1.
    EXPECT_NE(std::string::npos, lines[0].find(Narrow(MeridotText(4)))) << lines[0];
    EXPECT_NE(std::string::npos, lines[3].find(Narrow(MeridotText(2)))) << lines[3];

    // The list: "ALL" against the golden file, "Patch" the patch alone,
    // "both" refused naming "softType".
    ClientReply const all = Send(Request(L"GetZemRepositoryInfo", L"<GetZemRepositoryInfo type=\"ALL\"/>"));
    ASSERT_EQ(1u, all.attachments.size()) << Narrow(all.body);
    // The list is taken after the add above, so the golden file has to match the starting index
    // plus that package.
    EXPECT_EQ(Canonical(kData + "/list_all.vtrps"), Canonical(SaveAttachment(all, "list.vtrps")));
    ClientReply const patches = Send(Request(L"GetZemRepositoryInfo", L"<GetZemRepositoryInfo type=\"Patch\"/>"));
    ASSERT_EQ(1u, patches.attachments.size()) << Narrow(patches.body);
    // Nothing in this test adds fix.msp, so it has to come from the index the host started with.
    // The check for setup.msi shows that installs are filtered out.
    EXPECT_NE(std::string::npos, patches.attachments.front().second.find("fix.msp"));
    EXPECT_EQ(std::string::npos, patches.attachments.front().second.find("setup.msi"));
    ClientReply const both = Send(Request(L"GetZemRepositoryInfo", L"<GetZemRepositoryInfo type=\"both\"/>"));
    // An unknown kind is refused here, not treated as "ALL": no list is attached, and the text
    // names the offending value as "softType".
    EXPECT_TRUE(both.attachments.empty());
    EXPECT_NE(std::wstring::npos, both.body.find(L"\"softType\"")) << Narrow(both.body);

    // A message id that would name a file anywhere but right in the
    // temporary folder (its parent, a folder below, a stream, a device) is
    // refused before anything is written.
    std::wstring const stem = qe::CGuid::Generate()->toString();
    // Covers the parent folder with either separator, a subfolder, a stream suffix and a device
    // name. The GUID in the stem keeps the checks for left-over files below from meeting a file of
    // another run.
    for (std::wstring const& id :
         {L"..\\" + stem, L"../" + stem, L"sub\\" + stem, stem + L":s", std::wstring(L"NUL")}) {
        SCOPED_TRACE(Narrow(id));
        ClientRequest escaping = Request(L"GetZemRepositoryInfo", L"<GetZemRepositoryInfo type=\"all\"/>");
        // The listing file takes its name from the message id, which the sender chooses, and this
        // is why the id matters as a path.
        escaping.messageId = id;
        ClientReply const refused = Send(escaping);
        EXPECT_TRUE(refused.attachments.empty());
        EXPECT_NE(std::wstring::npos, refused.body.find(L"MessageID")) << Narrow(refused.body);
    }
    EXPECT_FALSE(fs::exists(platform::HostPathFromWindows(L"C:\\" + stem + L".vtrps")));
    EXPECT_FALSE(fs::exists(platform::HostPathFromWindows(m_server->GetTempDirectory()) + "/" + Narrow(stem) + ".vtrps"));

    // A kind the repository does not know ends the request: the remove
    // before it stands, and no reply lists anything.
    ClientReply const ended = Send(Request(
        L"ApplyZemRepository",
        Apply(Software(L"remove", L"install", L"65537", L"131073", L"") + Software(L"add", L"driver", L"1", L"1", L""))));
    // The reply is not the command's own, so the console is not told here that the first item was
    // carried out. Items take effect one after another, and a later failure does not undo them.
    EXPECT_NE(L"ApplyZemRepository.Response", ended.action) << Narrow(ended.body);
    EXPECT_NE(std::wstring::npos, ended.body.find(L"\"type\"")) << Narrow(ended.body);
    EXPECT_FALSE(fs::exists(package));
    EXPECT_EQ(std::string::npos, ReadText(repository + "/repository.xml").find("setup.msi"));

    // A reference that is no plain file name is refused before any move.
    ClientRequest escaping_add = Request(
        L"ApplyZemRepository", Apply(Software(L"add", L"install", L"2", L"2",
                                              L"<References><Reference>..\\up.msi</Reference></References>")));
    std::ofstream(platform::HostPathFromWindows(L"C:\\in\\up.bin"), std::ios::binary) << "UP";
    // The attachment has exactly the name the reference asks for. The refusal is therefore about
    // the name itself and not about an attachment that cannot be found.
    escaping_add.attachments = {{L"..\\up.msi", L"C:\\in\\up.bin"}};
    ClientReply const outside = Send(escaping_add);
    EXPECT_NE(std::wstring::npos, outside.body.find(L"responseCode=\"Error\"")) << Narrow(outside.body);
    EXPECT_NE(std::wstring::npos, outside.body.find(L"Reference")) << Narrow(outside.body);
    // Version 2 and build 2 would give the folder "2.2"; it must not be created for a refused
    // item.
    EXPECT_FALSE(fs::exists(repository + "/install/2.2"));
}

// Repeats the main operations with an agent connected through the messaging front, where the other
// passport tests just register agents with the host.
TEST_F(PassportRepositorySchemas, PassportsAndRepositoryThroughTheServer)
{
    // An agent connected over the host's messaging front, as agents are.
    CZempFront front(m_host);
    CAgentBoard board;
    std::wstring const sid = m_host.DomainSid() + L"-3003";
    // The test agent uses the front and the board, so both are declared before it and outlive it.
    CTestAgent const agent(front, board, m_host.AddAgent(sid, L"ws-0042.alpha.test"), CTestAgent::Kind::Answers);

    // 1. The console uploads the agent's SES file and lists it.
    ClientRequest upload = Passport(L"UploadSES", L"<Agents><Agent CSID=\"" + sid +
                                                      L"\" class=\"Service\" type=\"Vantorel\"><Reference>ses</Reference>"
                                                      L"</Agent></Agents>");
    upload.attachments = {{L"ses", Attach("base.xml", L"ses.xml")}};
    ClientReply const uploaded = Send(upload);
    EXPECT_NE(std::wstring::npos, uploaded.body.find(L"responseCode=\"OK\"")) << Narrow(uploaded.body);
    ClientReply const meta = Send(Passport(L"GetPassportsMeta", L""));
    EXPECT_NE(std::wstring::npos, meta.body.find(L"<UniqueId>" + kBaseId + L"</UniqueId>")) << Narrow(meta.body);
    EXPECT_EQ(Narrow(kBaseId), PassportRows());
    EXPECT_EQ(0u, Entries(609).find("609|609|0|"));
    EXPECT_TRUE(fs::is_directory(platform::HostPathFromWindows(halcyra_test::kPassportDirectory) + "/" + Narrow(kBaseId)));

    // 2. The passport against itself: only unchanged files.
    ClientReply const same = Send(Passport(L"GetDifference", L"<BaseUniqueId>" + kBaseId +
                                                                 L"</BaseUniqueId><ComparisonUniqueId>" + kBaseId +
                                                                 L"</ComparisonUniqueId>"));
    ASSERT_EQ(1u, same.attachments.size()) << Narrow(same.body);
    xml::pdocument difference;
    // The attachment arrives as bytes; 65001 is the Windows code page number for UTF-8, and the
    // XML document takes wide text.
    ASSERT_TRUE(difference.put_xml_text(as_wstring(same.attachments.front().second, 65001)));
    xml::pnodelist const states = difference >> xml::nodelist(L"//Software/SI/ST");
    // The exact count keeps the loop below from passing on an empty list.
    EXPECT_EQ(4, states.length());
    for (LONG i = 0; i < states.length(); ++i)
        EXPECT_EQ(L"N", states.item(i).get_text().wstr()) << i;

    // 3. A package added from attachments.
    std::ofstream(platform::HostPathFromWindows(L"C:\\in\\agent.bin"), std::ios::binary) << "AGENT-MSI";
    ClientRequest add = Request(L"ApplyZemRepository",
                                Apply(Software(L"add", L"install", L"262145", L"65536",
                                               L"<References><Reference>agent.msi</Reference></References>")));
    add.attachments = {{L"agent.msi", L"C:\\in\\agent.bin"}};
    ClientReply const added = Send(add);
    EXPECT_NE(std::wstring::npos, added.body.find(L"responseCode=\"OK\"")) << Narrow(added.body);
    std::string const repository = platform::HostPathFromWindows(halcyra_test::kRepositoryDirectory);
    // Version 262145 and build 65536 appear undivided in the folder name, and the file has the
    // name of the reference, not that of agent.bin.
    EXPECT_EQ("AGENT-MSI", ReadText(repository + "/install/262145.65536/agent.msi"));
    EXPECT_NE(std::string::npos, ReadText(repository + "/repository.xml").find("name=\"agent.msi\""));

    // 4. Listed, then removed again.
    ClientReply const listed = Send(Request(L"GetZemRepositoryInfo", L"<GetZemRepositoryInfo type=\"install\"/>"));
    ASSERT_EQ(1u, listed.attachments.size()) << Narrow(listed.body);
    EXPECT_NE(std::string::npos, listed.attachments.front().second.find("name=\"agent.msi\""));
    ClientReply const removed =
        Send(Request(L"ApplyZemRepository", Apply(Software(L"remove", L"install", L"262145", L"65536", L""))));
    EXPECT_NE(std::wstring::npos, removed.body.find(L"responseCode=\"OK\"")) << Narrow(removed.body);
    EXPECT_FALSE(fs::exists(repository + "/install/262145.65536"));
    ClientReply const empty = Send(Request(L"GetZemRepositoryInfo", L"<GetZemRepositoryInfo type=\"install\"/>"));
    // With the package gone the command still answers with a list attachment, which simply no
    // longer names agent.msi.
    ASSERT_EQ(1u, empty.attachments.size());
    EXPECT_EQ(std::string::npos, empty.attachments.front().second.find("agent.msi"));

    // The front is shut down while the agent is still alive; the agent is destroyed after this
    // line, at the end of the scope.
    front.Dispose();
}

// Checks that a refusal by privilege stops the command before it touches the repository and still
// leaves its trace in the journal.
TEST_F(PassportRepositorySchemas, ARefusedRepositoryChangeIsJournaledOnceAndChangesNothing)
{
    SmartPtr<CSession> const held(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_session)));
    // This is the live session object of the host's model, so clearing its mask takes effect for
    // the request sent below. The attachment and the references are valid, which leaves the
    // privilege as the reason for the refusal.
    held->SetAccessMask(0);
    ClientRequest add = Request(L"ApplyZemRepository",
                                Apply(Software(L"add", L"install", L"1", L"1",
                                               L"<References><Reference>setup.msi</Reference></References>")));
    std::ofstream(platform::HostPathFromWindows(L"C:\\in\\r.bin"), std::ios::binary) << "R";
    add.attachments = {{L"setup.msi", L"C:\\in\\r.bin"}};
    ClientReply const refused = Send(add);
    EXPECT_NE(L"ApplyZemRepository.Response", refused.action) << Narrow(refused.body);
    EXPECT_FALSE(fs::exists(platform::HostPathFromWindows(halcyra_test::kRepositoryDirectory) + "/install/1.1"));
    // One failure record: an empty first parameter, the user, the refusal.
    std::string const entries = m_host.Psql(
        "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || a.actionparameters from "
        "dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid where s.sessionguid = '" +
        Narrow(m_session) + "' and a.actioncode in (514, 515)");
    // The query covers both event codes. Starting with 515 and containing no newline means that
    // one failure was recorded and no success beside it.
    EXPECT_EQ(0u, entries.find("515|515|1|")) << entries;
    EXPECT_EQ(std::string::npos, entries.find('\n')) << entries;
    EXPECT_NE(std::string::npos, entries.find("ALPHA\\ada")) << entries;
}

namespace {

// The file the server wrote an arrived attachment to, from the request's
// own message as its instance ended.
std::wstring ArrivedFile(halcyra_test::InstanceEnd const& end, std::wstring const& name)
{
    // The message is looked up among the instance's outputs by name. An output that is absent or
    // holds no object gives an empty path, which the caller has to check before using it.
    auto const message = end.outputs.find(L"Message");
    if (message == end.outputs.end() || !message->second.is_object())
        return L"";
    auto const request = value_cast<SmartPtr<velix::messaging::IMessage>>(message->second);
    SmartPtr<velix::data::IReadStream> const stream = request->GetAttachments().GetAttachment(name);
    // Building the pointer from another interface gives null when the stream is not backed by a
    // file, and the result is then empty as well.
    SmartPtr<velix::data::IFileReadStream> const file(stream);
    return file ? file->GetFileName() : L"";
}

} // namespace

// Two adds share one request and one set of attachments, so this shows that each takes the files
// it names and leaves the others alone.
TEST_F(PassportRepositorySchemas, EachAddTakesItsOwnReferencesAndWhatIsLeftIsDeleted)
{
    std::string const repository = platform::HostPathFromWindows(halcyra_test::kRepositoryDirectory);
    // Two adds, each naming its own file, and an attachment no item names.
    ClientRequest apply = Request(
        L"ApplyZemRepository",
        Apply(Software(L"add", L"install", L"65537", L"1", L"<References><Reference>a.msi</Reference></References>") +
              Software(L"add", L"install", L"65537", L"2", L"<References><Reference>b.msi</Reference></References>")));
    std::ofstream(platform::HostPathFromWindows(L"C:\\in\\a.bin"), std::ios::binary) << "A-BYTES";
    std::ofstream(platform::HostPathFromWindows(L"C:\\in\\b.bin"), std::ios::binary) << "B-BYTES";
    std::ofstream(platform::HostPathFromWindows(L"C:\\in\\left.bin"), std::ios::binary) << "LEFT";
    apply.attachments = {{L"a.msi", L"C:\\in\\a.bin"}, {L"b.msi", L"C:\\in\\b.bin"}, {L"left", L"C:\\in\\left.bin"}};
    // Send() drops the instance's end, and the outputs in it are needed later to find where the
    // server put the unused attachment.
    std::wstring const id = m_host.Send(apply);
    ClientReply const applied = m_host.WaitReply(id);
    halcyra_test::InstanceEnd const end = m_host.WaitRequestEnd(id);
    ASSERT_EQ(L"ApplyZemRepository.Response", applied.action) << Narrow(applied.body);
    xml::pnodelist const items =
        Body(applied) >> xml::nodelist(L"/ApplyZemRepository.Response/SoftwareList/Software");
    ASSERT_EQ(2, items.length());
    for (LONG i = 0; i < 2; ++i)
        EXPECT_EQ(L"OK", Attribute(items.item(i), L"responseCode")) << i << " " << Narrow(applied.body);
    // Each package holds its own file and only that.
    struct Package {
        char const* folder;
        char const* file;
        char const* bytes;
    } const packages[] = {{"/install/65537.1", "a.msi", "A-BYTES"}, {"/install/65537.2", "b.msi", "B-BYTES"}};
    // The folder listing is compared as a whole, so a second file, such as the other package's or
    // the unnamed attachment, fails the check as surely as a missing one.
    for (Package const& p : packages) {
        SCOPED_TRACE(p.folder);
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(repository + p.folder))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(std::vector<std::string>{p.file}, names);
        EXPECT_EQ(p.bytes, ReadText(repository + p.folder + "/" + p.file));
    }
    // The attachment no item took is deleted once the request is done.
    std::wstring const left = ArrivedFile(end, L"left");
    // Without this check an empty path could make the wait below succeed without having looked at
    // any attachment.
    ASSERT_FALSE(left.empty());
    // Waits instead of checking once, since the deletion may still be going on after the request's
    // instance has ended.
    EXPECT_TRUE(halcyra_test::WaitUntil([&] { return !fs::exists(platform::HostPathFromWindows(left)); }))
        << Narrow(left);
    std::string const entries = Entries(514);
    // Rows are separated by a newline with none after the last, so one newline means two entries,
    // one for each add.
    EXPECT_EQ(1, std::count(entries.begin(), entries.end(), '\n')) << entries;
}

// Sends the same request as an agent and as a console. The two differ in sender and session alone,
// so the outcome depends on who asks.
TEST_F(PassportRepositorySchemas, AnAgentsSessionReadsNoListAndNoReadLeavesAFile)
{
    std::wstring const sid = m_host.DomainSid() + L"-3005";
    Rix::CObjectKey const agent = m_host.AddAgent(sid, L"ws-0045.alpha.test");
    // The session is added by hand, not through AddAgent, because its GUID is needed to send the
    // agent's request under it.
    std::wstring const agentSession = qe::CGuid::Generate()->toString();
    m_host.AddSession(agent, agentSession);
    std::string const temp = platform::HostPathFromWindows(m_server->GetTempDirectory());
    struct Case {
        char const* name;
        bool agent;
    };
    for (Case const& c : {Case{"agent", true}, Case{"console", false}}) {
        SCOPED_TRACE(c.name);
        ClientRequest request = Request(L"GetZemRepositoryInfo", L"<GetZemRepositoryInfo type=\"all\"/>");
        if (c.agent) {
            // Session and sender fields are changed together, so that the request is consistently
            // the agent's and not the console's session with another name on it.
            request.sessionId = agentSession;
            request.fromClass = L"Service";
            request.fromType = L"Vantorel";
            request.fromName = L"ws-0045.alpha.test";
            request.fromId = sid;
        }
        // The id is chosen here because the server names the listing after it; that way the test
        // knows which file to look for.
        request.messageId = qe::CGuid::Generate()->toString();
        ClientReply const reply = Send(request);
        std::string const listing = temp + "/" + Narrow(request.messageId) + ".vtrps";
        if (c.agent) {
            EXPECT_TRUE(reply.attachments.empty());
            EXPECT_NE(L"GetZemRepositoryInfo.Response", reply.action);
            EXPECT_NE(std::wstring::npos, reply.body.find(MeridotText(327))) << Narrow(reply.body);
            // No waiting is needed on this side: the refused request has ended, and it must not
            // have written a listing at all.
            EXPECT_FALSE(fs::exists(listing));
        } else {
            EXPECT_EQ(L"GetZemRepositoryInfo.Response", reply.action) << Narrow(reply.body);
            EXPECT_EQ(1u, reply.attachments.size());
            // The listing was the reply's attachment: it goes once sent.
            EXPECT_TRUE(halcyra_test::WaitUntil([&] { return !fs::exists(listing); })) << listing;
        }
    }
    // Neither read is journaled.
    EXPECT_EQ("0", m_host.Psql("select count(*) from dbo.sessionaction a join dbo.clientsession s on "
                               "s.clientsessionid = a.clientsessionid where s.sessionguid = '" +
                               Narrow(m_session) + "'"));
}

TEST_F(PassportRepositorySchemas, TheRepositoryEventReachesMonitoringConsolesOutsideItsBlackList)
{
    // Starts the internal command with the given body and excluded sessions and returns how its
    // instance ended. The class and type properties name the receivers, monitoring consoles, and
    // the black list takes out single sessions among them.
    auto const notice = [&](std::wstring const& body, std::list<std::wstring> const& blackList) {
        Velix::TPropertyMap properties;
        properties[L"ObjectClass"] = _value_t(std::wstring(L"Console"));
        properties[L"ObjectType"] = _value_t(std::wstring(L"TamselMonitoring"));
        SmartPtr<velix::messaging::IMessage> const message =
            velix::messaging::CreateMessage(0, L"ZemRepositoryChanged", body);
        // The host keys what it records of an ending by the message's id.
        message->GetHeaders()->GetWellKnownHeaders().SetMessageID(qe::CGuid::Generate()->toString());
        properties[L"Message"] = _value_t(message);
        properties[L"BlackListSessions"] = _value_t(blackList);
        return m_host.WaitInstanceEnd(m_host.StartInternalCommand(L"ZemRepositoryChanged", properties));
    };
    // No monitoring console: nothing to post, and the instance ends well.
    halcyra_test::InstanceEnd const none = notice(L"<ZemRepositoryChanged/>", {});
    EXPECT_TRUE(none.ended);
    EXPECT_FALSE(none.terminated) << Narrow(none.description);

    CZempFront front(m_host);
    CAgentBoard board;
    {
        // Declared inside the block so that the first notice above runs with no monitoring console
        // connected.
        halcyra_test::CTestConsole const console(front, board, m_host.DomainSid() + L"-500");
        // Left out by its session, then told.
        halcyra_test::InstanceEnd const skipped = notice(L"<ZemRepositoryChanged n=\"1\"/>", {console.Id()});
        EXPECT_FALSE(skipped.terminated) << Narrow(skipped.description);
        halcyra_test::InstanceEnd const told = notice(L"<ZemRepositoryChanged n=\"2\"/>", {});
        EXPECT_FALSE(told.terminated) << Narrow(told.description);
        // The excluded notice goes out first, numbered 1, and the delivered one second, numbered
        // 2. Had the black list been ignored, number 1 would be ahead of it and the checks on
        // count and body would fail.
        std::vector<CAgentBoard::Arrival> const arrivals = board.WaitArrivals(1);
        ASSERT_EQ(1u, arrivals.size());
        EXPECT_EQ(console.Id(), arrivals[0].agent);
        EXPECT_EQ(L"ZemRepositoryChanged", arrivals[0].action);
        EXPECT_EQ(L"<ZemRepositoryChanged n=\"2\"/>", arrivals[0].body);
        front.Dispose();
    }
}

namespace {

// Takes the paths handed over for deletion and keeps the files, so that a
// test sees where they were written.
class CKeepingDeleter : public qe::IAsyncDeleteFileService {
public:
    // Paths are kept in the order they are handed over, which the test compares with the order of
    // its requests. The lock allows the call to come from another thread than the one calling
    // Take.
    void PushFileForDelete(std::wstring path) override
    {
        std::lock_guard<std::mutex> const lock(m_mutex);
        m_paths.push_back(std::move(path));
    }
    void ForceDeleteTempFiles(std::wstring) override {}
    // Returns what has gathered and empties the list in one step under the lock, so each round of
    // a test sees just its own paths.
    std::vector<std::wstring> Take()
    {
        std::lock_guard<std::mutex> const lock(m_mutex);
        return std::exchange(m_paths, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::wstring> m_paths;
};

} // namespace

// The difference and the synchronisation file go into the temporary
// directory under their GUID names, with one separator whatever the
// directory's text ends with.
TEST_F(PassportRepositorySchemas, TemporaryFilesLieInTheTemporaryDirectoryWhateverItEndsWith)
{
    // The test keeps its own pointer to the deleter, since it has to call Take after the runtime
    // has been given the service.
    SmartPtr<CKeepingDeleter> const deleter(new CKeepingDeleter);
    // The host's own service is removed before the replacement is added under the same type key,
    // and both happen before the first request, so that no path goes to the old one.
    m_host.Runtime().RemoveService(qe::TypeInfo(typeid(qe::IAsyncDeleteFileService)));
    m_host.Runtime().AddService(qe::TypeInfo(typeid(qe::IAsyncDeleteFileService)), SmartPtr<qe::IService>(deleter));
    std::wstring const sid = AddAgent(L"3005", L"ws-0045.alpha.test");
    ClientRequest upload = Passport(L"UploadSES", L"<Agents><Agent CSID=\"" + sid +
                                                      L"\" class=\"Service\" type=\"Vantorel\"><Reference>ses</Reference>"
                                                      L"</Agent></Agents>");
    upload.attachments = {{L"ses", Attach("base.xml", L"ses.xml")}};
    ASSERT_NE(std::wstring::npos, Send(upload).body.find(L"responseCode=\"OK\""));

    fs::create_directories(platform::HostPathFromWindows(L"C:\\ptmp2"));
    // No separator, one of either kind, two backslashes and a mixed pair: the directory texts
    // differ, but the expected path is the same for all five.
    for (wchar_t const* directory : {L"C:\\ptmp2", L"C:\\ptmp2\\", L"C:\\ptmp2/", L"C:\\ptmp2\\\\", L"C:\\ptmp2\\/"}) {
        SCOPED_TRACE(Narrow(directory));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>" + std::wstring(directory) +
                              L"</TempDirectory></Properties></ServerConfiguration>");
        // Reading the settings again switches the directory of the running service, so the next
        // two requests write to the spelling under test.
        m_server->GetDirectorySetting().ReadSettings(settings);
        ClientReply const difference =
            Send(Passport(L"GetDifference", L"<BaseUniqueId>" + kBaseId + L"</BaseUniqueId><ComparisonUniqueId>" +
                                                kBaseId + L"</ComparisonUniqueId>"));
        ClientReply const sync = Send(Passport(L"Synchronize", L""));
        std::vector<std::wstring> expected;
        // The order matches the two requests above, as the handed-over paths are compared as an
        // ordered list.
        for (ClientReply const* reply : {&difference, &sync}) {
            std::wstring const reference = Body(*reply).get_node(L"//Response/Reference").get_text().wstr();
            ASSERT_FALSE(reference.empty()) << Narrow(reply->body);
            // For a directory given as "C:\ptmp2\/" the path must still be "C:\ptmp2\", the
            // reference and ".tmp", because the server hands over the normalised text and not just
            // an equivalent one.
            expected.push_back(L"C:\\ptmp2\\" + reference + L".tmp");
        }
        std::vector<std::wstring> const handed = deleter->Take();
        EXPECT_EQ(expected, handed);
        // fs::remove returns true when there was a file to delete, so this proves that the file
        // was written at that path and also clears it away before the next round.
        for (std::wstring const& path : handed)
            EXPECT_TRUE(fs::remove(platform::HostPathFromWindows(path))) << Narrow(path);
    }
}

// The command word picks the branch exactly, and the privilege bit of the
// command is checked before anything runs.
TEST_F(PassportRepositorySchemas, CommandWordsAndTheirPrivileges)
{
    std::wstring const sid = AddAgent(L"3006", L"ws-0046.alpha.test");
    ClientRequest upload = Passport(L"UploadSES", L"<Agents><Agent CSID=\"" + sid +
                                                      L"\" class=\"Service\" type=\"Vantorel\"><Reference>ses</Reference>"
                                                      L"</Agent></Agents>");
    upload.attachments = {{L"ses", Attach("base.xml", L"ses.xml")}};
    ASSERT_NE(std::wstring::npos, Send(upload).body.find(L"responseCode=\"OK\""));
    // The session object is kept so that each case can set its own mask. The upload above had to
    // run first, while the full mask was still in place.
    SmartPtr<CSession> const held(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_session)));
    // Counts the entries of the whole table, including the one from the upload just made, so that
    // any entry added by a case shows as a difference.
    std::string const journalBefore = m_host.Psql("select count(*) from dbo.sessionaction");

    // Each case pairs a mask with a command. 8063 without 0x800 is 6015 and keeps every other bit,
    // so that bit alone decides the deletion; the upload case has the reverse, 0x800 without
    // 0x100. Mask 0 shows that the two reading commands need no bit.
    struct Case {
        char const* what;
        ULONG mask;
        std::wstring command, parameters;
        // The reply's action; "Exception" for the exception reply.
        wchar_t const* action;
    } const cases[] = {
        // No branch knows the word; the request left unanswered gets the
        // exception reply of the channel.
        {"a known word in lower case", 8063, L"uploadses", L"", L"Exception"},
        {"an unknown word", 8063, L"Compress", L"", L"Exception"},
        {"a delete without 0x800", 8063 & ~0x800u, L"DeletePassports",
         L"<Passports><UniqueId>" + kBaseId + L"</UniqueId></Passports>", L"Exception"},
        {"an upload without 0x100", 0x800, L"UploadSES", L"<Agents/>", L"Exception"},
        {"the list without any bit", 0, L"GetPassportsMeta", L"", L"SoftwarePassport.Response"},
        {"the difference without any bit", 0, L"GetDifference",
         L"<BaseUniqueId>" + kBaseId + L"</BaseUniqueId><ComparisonUniqueId>" + kBaseId + L"</ComparisonUniqueId>",
         L"SoftwarePassport.Response"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        held->SetAccessMask(c.mask);
        // Sent step by step because the checks need the instance's end and the number of replies,
        // not just the reply.
        std::wstring const id = m_host.Send(Passport(c.command, c.parameters));
        ClientReply const reply = m_host.WaitReply(id);
        InstanceEnd const end = m_host.WaitRequestEnd(id);
        // A refusal or an unknown word is a regular outcome: the instance ends by itself and is
        // not terminated, and the sender gets exactly one reply.
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        EXPECT_TRUE(reply.answered);
        EXPECT_EQ(1, reply.replies);
        EXPECT_EQ(c.action, reply.action) << Narrow(reply.body);
    }
    // Nothing refused or unknown ran: the passport stays, nothing journaled.
    EXPECT_EQ(Narrow(kBaseId), PassportRows());
    // The successful list and difference are covered by this too: reading passports adds no
    // journal entry.
    EXPECT_EQ(journalBefore, m_host.Psql("select count(*) from dbo.sessionaction"));

    // An empty upload answers an empty list and journals 609 with no
    // passport line.
    held->SetAccessMask(8063);
    ClientReply const empty = Send(Passport(L"UploadSES", L"<Agents/>"));
    xml::pdocument const body = Body(empty);
    ASSERT_TRUE(body.get_node(L"/SoftwarePassport.Response/Response/Agents").valid()) << Narrow(empty.body);
    // The Agents element must be there but without children, so an empty request gets an empty
    // answer and no error.
    EXPECT_FALSE(body.get_node(L"/SoftwarePassport.Response/Response/Agents/*").valid()) << Narrow(empty.body);
    std::string const entries = Entries(609);
    // The session already has a 609 entry from the upload at the start, so the last line is cut
    // out: the text after the last newline, or the whole text if there is none.
    std::string const last = entries.substr(entries.rfind('\n') == std::string::npos ? 0 : entries.rfind('\n') + 1);
    EXPECT_EQ(0u, last.find("609|609|0|")) << entries;
    // With no passport to name, the third parameter is written as "-" and not left empty.
    EXPECT_NE(std::string::npos, last.find("<p o=\"3\" t=\"\" v=\"-\"/>")) << last;
}
