// The software-passport service on a real database and a fresh machine
// root: passports uploaded, listed, read back, signed as master, deleted and
// synchronised, each result code, ids that would pick a path, and many
// uploads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "host_helpers.h"
#include "log_schema.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "saffen/sw_passport_service.h"
#include "text_helpers.h"

namespace {

namespace fs = std::filesystem;
using saffen_test::Narrow;
using saffen_test::Shell;
using saffen_test::Wide;
using VelixServer::ISWPassportService;
using VelixServer::PassportRecord;

std::string ReadText(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string const kDataFolder = VELIX_SAFFEN_PASSPORT_DATA;
std::string const kSampleId = "9f1c2a7e-4b3d-4e21-a8c5-0d6e7f801234";
std::wstring const kPassports = L"C:\\Velix\\Passports";
std::wstring const kAgentA = L"S-1-5-21-1001-2002-3003";
std::wstring const kAgentB = L"S-1-5-21-4004-5005-6006";

// The sample passport under another unique id.
std::string Ses(std::string const& id)
{
    std::string text = ReadText(kDataFolder + "/ses.xml");
    text.replace(text.find(kSampleId), kSampleId.size(), id);
    return text;
}

class SWPassportServicePgTest : public testing::Test {
protected:
    void SetUp() override
    {
        // One trace service, unnamed, for the pool and the service.
        m_locator = dorvel_test::LocatorWith(m_sink, nullptr);
        std::wstring password;
        m_pool = Dorvel::GetConnectionManager(m_locator, 2, dbc::ServerTypeMSSQL, Wide(m_cluster.Superuser()),
                                              qe::SecureBuf<wchar_t>(password), Wide(m_cluster.SocketFolder()),
                                              Wide(m_db.Name()));
        m_pool->Connect();
        m_locator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(m_pool.get()));
        m_service = SmartPtr<ISWPassportService>(new VelixServer::CSWPassportService(m_locator, kPassports));
        Sql("insert into client (clientclass, clienttype, msid) values ('Service', 'Vantorel', '" + Narrow(kAgentA) +
            "'), ('Service', 'Vantorel', '" + Narrow(kAgentB) + "'), ('Console', 'Vantorel', '" + Narrow(kAgentA) +
            "')");
    }
    void TearDown() override
    {
        m_service.Release();
        m_locator->Remove(typeid(Dorvel::IDBConnectionManagerService));
        m_pool->Disconnect();
    }
    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = m_cluster.Psql(m_db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    static fs::path Host(std::wstring const& windowsPath) { return platform::HostPathFromWindows(windowsPath); }
    // An attachment file of a request, as the activities hand it on.
    static std::wstring Attachment(std::wstring const& name, std::string const& content)
    {
        std::wstring const path = L"C:\\Temp\\Attachments\\" + name;
        WriteText(Host(path), content);
        return path;
    }
    std::int32_t Upload(std::wstring const& csid, std::wstring const& id, long long generated,
                        std::wstring const& agentClass = L"Service")
    {
        return m_service->UploadSes(agentClass, L"Vantorel", csid, _time_t(generated), id,
                                    Attachment(id + L".ses", Ses(Narrow(id))));
    }
    std::int32_t Sign(std::wstring const& id, long long when = 1709717400LL)
    {
        return m_service->SetMasterPassport(id, L"Anna Berg", L"CORP\\aberg", L"S-1-5-21-1001-2002-3003-1107",
                                            _time_t(when),
                                            Attachment(L"sig-" + id, ReadText(kDataFolder + "/signature.xml")));
    }
    std::vector<PassportRecord> All(SmartPtr<Dorvel::TRequest> request = {})
    {
        std::vector<PassportRecord> out;
        SmartPtr<qe::IEnumerator<PassportRecord>> const list = m_service->GetPassports(std::move(request));
        list->Reset();
        while (list->MoveNext())
            out.push_back(list->GetCurrent());
        return out;
    }
    std::set<std::wstring> Ids(SmartPtr<Dorvel::TRequest> request = {})
    {
        std::set<std::wstring> ids;
        for (PassportRecord const& r : All(std::move(request)))
            ids.insert(r.uniqueId);
        return ids;
    }
    // Every file below the machine root's C: drive but the attachments, relative to it.
    std::set<std::string> FilesOnDrive() const
    {
        std::set<std::string> files;
        fs::path const drive = Host(L"C:\\");
        for (auto const& entry : fs::recursive_directory_iterator(drive)) {
            std::string const relative = fs::relative(entry.path(), drive).generic_string();
            if (entry.is_regular_file() && relative.rfind("Temp/", 0) != 0)
                files.insert(relative);
        }
        return files;
    }
    static SmartPtr<Dorvel::TRequest> Where(std::wstring const& field, std::wstring const& value)
    {
        SmartPtr<Dorvel::CRule::TStringExpression> e(new Dorvel::CRule::TStringExpression(true, 0));
        e->values = {value};
        e->comparison = 0;
        SmartPtr<Dorvel::CRule> rule(new Dorvel::CRule);
        rule->name = field;
        rule->kind = Dorvel::CRule::KindString;
        rule->link = Dorvel::CRule::LinkAnd;
        rule->expression = SmartPtr<SmartPtrObj>(e);
        SmartPtr<Dorvel::TRequest> request(new Dorvel::TRequest);
        request->rules = {rule};
        return request;
    }

    platform::ScopedMachineRoot m_root;
    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<qe::IServiceLocator> m_locator;
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    SmartPtr<ISWPassportService> m_service;
};

TEST_F(SWPassportServicePgTest, PassportsAreStoredListedAndReadBack)
{
    EXPECT_TRUE(All().empty());
    EXPECT_EQ(Upload(kAgentA, L"a-1", 1700000000LL), 0);
    EXPECT_EQ(Upload(kAgentA, L"a-2", 1700000100LL), 0);
    // The agent's CSID in another letter case is the same agent.
    EXPECT_EQ(Upload(L"s-1-5-21-4004-5005-6006", L"b-1", 1700000200LL), 0);
    // The command-response path names the agent id first.
    EXPECT_EQ(m_service->SavePassport(kAgentA, L"Vantorel", L"Console", _time_t(1700000300LL), L"c-1",
                                      Attachment(L"c-1", Ses("c-1"))),
              0);

    PassportRecord const a1 = m_service->GetPassport(L"a-1");
    EXPECT_EQ(a1.csid, kAgentA);
    EXPECT_EQ(a1.agentClass, L"Service");
    EXPECT_EQ(a1.agentType, L"Vantorel");
    EXPECT_EQ(a1.uniqueId, L"a-1");
    EXPECT_EQ(static_cast<long long>(a1.dateGenerated), 1700000000LL);
    EXPECT_EQ(a1.passportFile, L"C:\\Velix\\Passports\\a-1\\SoftwarePassport.xml");
    EXPECT_EQ(ReadText(Host(a1.passportFile)), Ses("a-1")) << "the file is kept byte for byte";
    EXPECT_TRUE(a1.signature.signatureFile.empty());
    EXPECT_TRUE(a1.signature.userSid.empty());
    // The agent's latest upload is its SES, the earlier one an archive.
    EXPECT_EQ(a1.passportType, PassportRecord::Archive);
    EXPECT_EQ(m_service->GetPassport(L"a-2").passportType, PassportRecord::Ses);
    EXPECT_EQ(m_service->GetPassport(L"b-1").passportType, PassportRecord::Ses);
    EXPECT_EQ(m_service->GetPassport(L"c-1").agentClass, L"Console");
    EXPECT_EQ(m_service->GetPassport(L"b-1").csid, L"S-1-5-21-4004-5005-6006");

    EXPECT_EQ(Ids(), (std::set<std::wstring>{L"a-1", L"a-2", L"b-1", L"c-1"}));
    EXPECT_EQ(Ids(Where(L"ClientId", kAgentA)), (std::set<std::wstring>{L"a-1", L"a-2", L"c-1"}));
    EXPECT_EQ(Ids(Where(L"ClientClass", L"Console")), (std::set<std::wstring>{L"c-1"}));
    EXPECT_EQ(Ids(Where(L"PassportId", L"b-1")), (std::set<std::wstring>{L"b-1"}));
    EXPECT_TRUE(Ids(Where(L"PassportId", L"b-1' or '1'='1")).empty());
    EXPECT_EQ(FilesOnDrive(), (std::set<std::string>{"Velix/Passports/a-1/SoftwarePassport.xml",
                                                     "Velix/Passports/a-2/SoftwarePassport.xml",
                                                     "Velix/Passports/b-1/SoftwarePassport.xml",
                                                     "Velix/Passports/c-1/SoftwarePassport.xml"}));

    // The enumerator is a copy: it rewinds, and says when it has no current record.
    SmartPtr<qe::IEnumerator<PassportRecord>> const list = m_service->GetPassports({});
    EXPECT_THROW(list->GetCurrent(), qe::Guard::CArgumentOutOfRangeException);
    int first = 0;
    while (list->MoveNext())
        ++first;
    EXPECT_FALSE(list->MoveNext());
    EXPECT_THROW(list->GetCurrent(), qe::Guard::CArgumentOutOfRangeException);
    list->Reset();
    int second = 0;
    while (list->MoveNext())
        ++second;
    EXPECT_EQ(first, 4);
    EXPECT_EQ(second, 4);

    EXPECT_THROW(m_service->GetPassport(L"unknown"), qe::Guard::CArgumentException);
    EXPECT_THROW(m_service->GetPassport(L"A-1"), qe::Guard::CArgumentException) << "ids compare exactly";
}

TEST_F(SWPassportServicePgTest, UploadResultCodes)
{
    ASSERT_EQ(Upload(kAgentA, L"kept", 1700000000LL), 0);
    std::string const kept = ReadText(Host(L"C:\\Velix\\Passports\\kept\\SoftwarePassport.xml"));
    std::set<std::string> const before = FilesOnDrive();

    struct Case {
        char const* what;
        std::wstring csid;
        std::wstring id;
        long long generated;
        std::string content; // empty: no file at all
        std::int32_t code;
    };
    Case const cases[] = {
        {"an agent the registry does not know", L"S-1-5-21-9-9-9", L"n-1", 1700000500LL, Ses("n-1"), 1},
        {"no file", kAgentA, L"n-2", 1700000500LL, "", 2},
        {"not XML", kAgentA, L"n-3", 1700000500LL, "this is no passport", 2},
        {"half a document", kAgentA, L"n-4", 1700000500LL, Ses("n-4").substr(0, 200), 2},
        {"another root", kAgentA, L"n-5", 1700000500LL, "<Signature><UniqueId>n-5</UniqueId></Signature>", 2},
        {"the file names another id", kAgentA, L"n-6", 1700000500LL, Ses("other"), 2},
        {"no UniqueId", kAgentA, L"n-7", 1700000500LL, "<SoftwarePassport/>", 2},
        {"the invalid time", kAgentA, L"n-8", _time_t::invalid, Ses("n-8"), 3},
        {"parent folder", kAgentA, L"..", 1700000500LL, Ses(".."), 3},
        {"backslash", kAgentA, L"..\\escape", 1700000500LL, Ses("..\\escape"), 3},
        {"slash", kAgentA, L"../escape", 1700000500LL, Ses("../escape"), 3},
        {"drive", kAgentA, L"C:escape", 1700000500LL, Ses("C:escape"), 3},
        {"device", kAgentA, L"NUL", 1700000500LL, Ses("NUL"), 3},
        {"empty id", kAgentA, L"", 1700000500LL, Ses(""), 3},
        {"the id of another agent's passport", kAgentB, L"kept", 1700000000LL, Ses("kept"), 3},
        {"the id of the agent's passport of another time", kAgentA, L"kept", 1700000900LL, Ses("kept"), 3},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const file = L"C:\\Temp\\Attachments\\case" + std::to_wstring(++n);
        if (!c.content.empty())
            WriteText(Host(file), c.content);
        EXPECT_EQ(m_service->UploadSes(L"Service", L"Vantorel", c.csid, _time_t(c.generated), c.id, file), c.code);
    }
    // Nothing was stored, nothing written, the kept passport untouched.
    EXPECT_EQ(Ids(), (std::set<std::wstring>{L"kept"}));
    EXPECT_EQ(FilesOnDrive(), before);
    EXPECT_EQ(ReadText(Host(L"C:\\Velix\\Passports\\kept\\SoftwarePassport.xml")), kept);
    EXPECT_EQ(Sql("select count(*) from swpassport"), "1");
}

TEST_F(SWPassportServicePgTest, APassportOfTheSameTimeIsReplaced)
{
    ASSERT_EQ(Upload(kAgentA, L"first", 1700000000LL), 0);
    ASSERT_EQ(Sign(L"first"), 0);
    // The same passport again: stored in its own place, its signature gone.
    EXPECT_EQ(Upload(kAgentA, L"first", 1700000000LL), 4);
    EXPECT_TRUE(m_service->GetPassport(L"first").signature.signatureFile.empty());
    EXPECT_FALSE(fs::exists(Host(L"C:\\Velix\\Passports\\first\\Signature.xml")));
    ASSERT_EQ(Sign(L"first"), 0);
    // Another passport of the same time takes its place, files and all.
    EXPECT_EQ(Upload(kAgentA, L"second", 1700000000LL), 4);
    EXPECT_EQ(Ids(), (std::set<std::wstring>{L"second"}));
    EXPECT_THROW(m_service->GetPassport(L"first"), qe::Guard::CArgumentException);
    EXPECT_EQ(FilesOnDrive(), (std::set<std::string>{"Velix/Passports/second/SoftwarePassport.xml"}));
}

TEST_F(SWPassportServicePgTest, MasterPassportResultCodes)
{
    ASSERT_EQ(Upload(kAgentA, L"p", 1700000000LL), 0);
    ASSERT_EQ(Upload(kAgentA, L"q", 1700000100LL), 0);

    EXPECT_EQ(Sign(L"p"), 0);
    PassportRecord const p = m_service->GetPassport(L"p");
    EXPECT_EQ(p.passportType, PassportRecord::Master);
    EXPECT_EQ(p.signature.userName, L"Anna Berg");
    EXPECT_EQ(p.signature.userAccountName, L"CORP\\aberg");
    EXPECT_EQ(p.signature.userSid, L"S-1-5-21-1001-2002-3003-1107");
    EXPECT_EQ(static_cast<long long>(p.signature.signatureDate), 1709717400LL);
    EXPECT_EQ(p.signature.signatureFile, L"C:\\Velix\\Passports\\p\\Signature.xml");
    EXPECT_EQ(ReadText(Host(p.signature.signatureFile)), ReadText(kDataFolder + "/signature.xml"));
    EXPECT_EQ(m_service->GetPassport(L"q").passportType, PassportRecord::Ses);
    // Signed again: the later signature stands.
    EXPECT_EQ(Sign(L"p", 1709800000LL), 0);
    EXPECT_EQ(static_cast<long long>(m_service->GetPassport(L"p").signature.signatureDate), 1709800000LL);

    std::set<std::string> const before = FilesOnDrive();
    auto const signWith = [&](std::wstring const& id, std::string const& content, long long when) {
        std::wstring const file = L"C:\\Temp\\Attachments\\signature";
        fs::remove(Host(file));
        if (!content.empty())
            WriteText(Host(file), content);
        return m_service->SetMasterPassport(id, L"n", L"a", L"S-1-5-1", _time_t(when), file);
    };
    std::string const signature = ReadText(kDataFolder + "/signature.xml");
    EXPECT_EQ(signWith(L"unknown", signature, 1709717400LL), 1);
    EXPECT_EQ(signWith(L"q", "", 1709717400LL), 2) << "no file";
    EXPECT_EQ(signWith(L"q", "<Signature>", 1709717400LL), 2) << "not XML";
    EXPECT_EQ(signWith(L"q", "<SoftwarePassport/>", 1709717400LL), 2) << "no signature";
    EXPECT_EQ(signWith(L"q", signature, _time_t::invalid), 3) << "the invalid time";
    EXPECT_EQ(signWith(L"..", signature, 1709717400LL), 3);
    EXPECT_EQ(signWith(L"q\\..\\p", signature, 1709717400LL), 3);
    EXPECT_EQ(m_service->GetPassport(L"q").passportType, PassportRecord::Ses) << "q stays unsigned";
    EXPECT_EQ(FilesOnDrive(), before);
}

TEST_F(SWPassportServicePgTest, PassportsAreDeletedWithTheirFiles)
{
    ASSERT_EQ(Upload(kAgentA, L"gone", 1700000000LL), 0);
    ASSERT_EQ(Sign(L"gone"), 0);
    ASSERT_EQ(Upload(kAgentB, L"stays", 1700000000LL), 0);

    EXPECT_EQ(m_service->DeletePassport(L".."), 3);
    EXPECT_EQ(m_service->DeletePassport(L"gone/../stays"), 3);
    EXPECT_EQ(m_service->DeletePassport(L"unknown"), 1);
    EXPECT_EQ(m_service->DeletePassport(L"gone"), 0);
    EXPECT_THROW(m_service->GetPassport(L"gone"), qe::Guard::CArgumentException);
    EXPECT_EQ(m_service->DeletePassport(L"gone"), 1);
    EXPECT_EQ(Ids(), (std::set<std::wstring>{L"stays"}));
    EXPECT_EQ(Sql("select count(*) from swpsignature"), "0");
    EXPECT_EQ(FilesOnDrive(), (std::set<std::string>{"Velix/Passports/stays/SoftwarePassport.xml"}));
    EXPECT_FALSE(fs::exists(Host(L"C:\\Velix\\Passports\\gone")));
}

TEST_F(SWPassportServicePgTest, TheSynchronisationFileListsEveryPassport)
{
    std::wstring const empty = L"C:\\Temp\\empty.tmp";
    // No temporary folder yet: the service does not make one.
    EXPECT_THROW(m_service->Synchronize(empty), qe::Guard::CInvalidOperationException);
    fs::create_directories(Host(L"C:\\Temp"));
    EXPECT_EQ(m_service->Synchronize(empty), 0);
    std::string const script =
        "import sys, xml.etree.ElementTree as T\n"
        "root = T.parse(sys.argv[1]).getroot()\n"
        "print(root.tag)\n"
        "for a in root:\n"
        "    print(a.tag, a.get('type'), a.get('class'), a.get('CSID'))\n"
        "    for p in a:\n"
        "        print(' ', p.tag, p.get('UniqueId'), p.get('Type'), p.get('DateGenerated'))\n"
        "        for s in p:\n"
        "            print('   ', s.tag, s.get('UserSID'), s.get('Name'), s.get('AccountName'),"
        " s.get('SignatureDate'))\n";
    WriteText(Host(L"C:\\Temp\\read.py"), script);
    auto const read = [&](std::wstring const& file) {
        return Shell("python3 '" + Host(L"C:\\Temp\\read.py").string() + "' '" + Host(file).string() + "' 2>&1");
    };
    EXPECT_EQ(read(empty), "SoftwarePassportSynchronization\n");

    ASSERT_EQ(Upload(kAgentB, L"b-1", 1700000000LL), 0);
    ASSERT_EQ(Upload(kAgentA, L"a-2", 1700000200LL), 0);
    // Uploaded last, though generated earlier: a-1 is the agent's latest
    // upload, and once signed its master; a-2 becomes an archive.
    ASSERT_EQ(Upload(kAgentA, L"a-1", 1700000100LL), 0);
    ASSERT_EQ(Upload(kAgentA, L"c-1", 1700000300LL, L"Console"), 0);
    ASSERT_EQ(Sign(L"a-1"), 0);
    std::wstring const file = L"C:\\Temp\\0f3c9a52-sync.tmp";
    EXPECT_EQ(m_service->Synchronize(file), 4);
    EXPECT_EQ(read(file),
              "SoftwarePassportSynchronization\n"
              "Agent Vantorel Console S-1-5-21-1001-2002-3003\n"
              "  Passport c-1 2 2023-11-14T22:18:20.000Z\n"
              "Agent Vantorel Service S-1-5-21-1001-2002-3003\n"
              "  Passport a-1 1 2023-11-14T22:15:00.000Z\n"
              "    Signature S-1-5-21-1001-2002-3003-1107 Anna Berg CORP\\aberg 2024-03-06T09:30:00.000Z\n"
              "  Passport a-2 3 2023-11-14T22:16:40.000Z\n"
              "Agent Vantorel Service S-1-5-21-4004-5005-6006\n"
              "  Passport b-1 2 2023-11-14T22:13:20.000Z\n");
    EXPECT_EQ(Shell("xmllint --noout '" + Host(file).string() + "' 2>&1; echo $?"), "0\n");

    EXPECT_THROW(m_service->Synchronize(L"\\\\server\\share\\sync.tmp"), qe::Guard::CArgumentException);
}

TEST_F(SWPassportServicePgTest, ALostDatabaseRaisesAndLeavesNoFile)
{
    ASSERT_EQ(Upload(kAgentA, L"before", 1700000000LL), 0);
    std::set<std::string> const files = FilesOnDrive();
    Sql("select pg_terminate_backend(pid) from pg_stat_activity where datname = '" + m_db.Name() +
        "' and pid <> pg_backend_pid()");
    EXPECT_THROW(Upload(kAgentA, L"after", 1700000100LL), qe::Guard::CDBConnectionLostException);
    EXPECT_EQ(FilesOnDrive(), files);
    EXPECT_FALSE(fs::exists(Host(L"C:\\Velix\\Passports\\after")));
}

TEST_F(SWPassportServicePgTest, ConcurrentUploadsAndReads)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 6;
    // Attachments first: the machine root is not the threads' to change.
    std::vector<std::wstring> files;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            std::wstring const id = L"t" + std::to_wstring(t) + L"-" + std::to_wstring(i);
            files.push_back(Attachment(id, Ses(Narrow(id))));
        }
    }
    std::wstring const contested = Attachment(L"contested", Ses("contested"));

    std::atomic<int> failures{0};
    std::atomic<int> contestedWins{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::wstring const& csid = t % 2 == 0 ? kAgentA : kAgentB;
            for (int i = 0; i < kEach; ++i) {
                std::wstring const id = L"t" + std::to_wstring(t) + L"-" + std::to_wstring(i);
                if (m_service->UploadSes(L"Service", L"Vantorel", csid, _time_t(1700000000LL + t * 100 + i), id,
                                         files[static_cast<std::size_t>(t * kEach + i)]) != 0)
                    ++failures;
                SmartPtr<qe::IEnumerator<PassportRecord>> const list = m_service->GetPassports({});
                while (list->MoveNext())
                    ++reads;
            }
            // Every thread claims one id for its own agent and time: one wins.
            if (m_service->UploadSes(L"Service", L"Vantorel", csid, _time_t(1800000000LL + t), L"contested",
                                     contested) == 0)
                ++contestedWins;
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(contestedWins.load(), 1);
    EXPECT_GT(reads.load(), 0);
    std::vector<PassportRecord> const all = All();
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach + 1));
    for (PassportRecord const& r : all) {
        SCOPED_TRACE(Narrow(r.uniqueId));
        EXPECT_EQ(ReadText(Host(r.passportFile)), Ses(Narrow(r.uniqueId)));
    }
    EXPECT_EQ(FilesOnDrive().size(), static_cast<std::size_t>(kThreads * kEach + 1)) << "no file left behind";
}

} // namespace
