// The object-model service and the directory services (server objects,
// integrity control, black list) against a private slapd started through
// scripts/slapd-fixture and seeded with a small directory: one security
// domain, this server's computer and record, two agents' computers. What the
// services write is checked with ldapsearch, and changes made by another
// client are made with ldapmodify.

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/catch_all.h"
#include "platform/scoped_identity.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "rix/rix.h"
#include "saffen/black_list_service.h"
#include "saffen/check_integrity_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "slapd_server.h"
#include "text_helpers.h"
#include "yarrick/endpoint_map.h"

namespace {

using saffen_test::Narrow;
using yarrick_test::Guid;
using yarrick_test::Quote;
using yarrick_test::RunCommand;

// Both names reach an address through SetEndpoint, which is given the name together with
// kLocalPort. The services must be made with that same port.
constexpr wchar_t kHost[] = L"dirsrv.saffen.test";
constexpr wchar_t kNowhere[] = L"nowhere.saffen.test";
constexpr std::uint32_t kLocalPort = 389;
constexpr wchar_t kDomain[] = L"0d0d0d0d-4444-4444-8444-dddddddddddd";
constexpr wchar_t kServerSid[] = L"S-1-5-21-7-22-33-1000";
constexpr wchar_t kAgent1[] = L"S-1-5-21-7-22-33-1001";
constexpr wchar_t kAgent2[] = L"S-1-5-21-7-22-33-1002";

// Gives "DC={0d0d0d0d-4444-4444-8444-dddddddddddd},DC=Vantorel-GC"; the braces are part of the
// name.
std::string PartitionDn() { return "DC={" + Narrow(kDomain) + "},DC=Vantorel-GC"; }
std::string BlackListDn() { return "CN=BlackList,CN=Vantorel 5.0 Configuration," + PartitionDn(); }

SmartPtr<qe::IServiceLocator> NewLocator() { return SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()); }

// The server and its directory are shared by all tests of the suite, so a test has to undo what it
// writes: integrity entries are removed again and the black list version goes back to 1.
class DirectoryServices : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = new platform::ScopedMachineRoot();
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/saft.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;

        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", Guid(1)}, {"dc=alpha,dc=test", Guid(2)}};
        unsigned const uid = static_cast<unsigned>(::getuid());
        // The SIDs here are the ones the tests use: kServerSid must come back from the store's
        // GetServerId, and the agents' SIDs become integrity entries. Only SRV is given the uid
        // this process runs under.
        d.computers = {
            {"cn=SRV,cn=Computers,dc=alpha,dc=test", kServerSid, Guid(100), "srv.alpha.test", 532480, "", uid},
            {"cn=PC1,cn=Computers,dc=alpha,dc=test", kAgent1, Guid(101), "pc1.alpha.test", 4096, ""},
            {"cn=PC2,cn=Computers,dc=alpha,dc=test", kAgent2, Guid(102), "pc2.alpha.test", 4096, ""},
        };
        d.securityDomains = {{kDomain, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"srv.alpha.test",
                              L"", L"", 1}};
        d.records = {{true, kDomain, kServerSid, L"", 10}};
        std::string const domainFile = s_folder + "/domain.ldif";
        std::string const configFile = s_folder + "/config.ldif";
        // The temporary stream is closed at the end of the statement, so the file is complete on
        // disk before slapd is started from it. The same goes for the next line.
        std::ofstream(domainFile) << yarrick_test::DomainLdif(d);
        std::ofstream(configFile) << yarrick_test::ConfigLdif(d);
        s_server = new yarrick_test::SlapdServer(
            d.domainSuffix, std::map<std::string, std::string>{{"domain", domainFile}, {"config", configFile}});
        // The socket's address is known only once the server exists, so the endpoints are set
        // after it and before a test makes a service.
        std::string const ldapi = s_server->Ldapi();
        Yarrick2::SetEndpoint(kHost, kLocalPort, std::wstring(ldapi.begin(), ldapi.end()));
        // Port 1 of the loopback refuses at once.
        Yarrick2::SetEndpoint(kNowhere, kLocalPort, L"ldap://127.0.0.1:1");
        // An LDAP add needs the parent entry, so this comes after the configuration is loaded.
        // Version 1 is the value the black list test starts from and restores.
        s_server->Modify("dn: " + BlackListDn() +
                         "\nchangetype: add\nobjectClass: yrkBlackList\ncn: BlackList\nyrkBlackListVersion: 1\n");
    }

    static void TearDownTestSuite()
    {
        // Undone in the reverse order of the setup: the server, then the folder its LDIF came
        // from, and the machine root last.
        delete s_server;
        s_server = nullptr;
        int status = 0;
        RunCommand("rm -rf " + Quote(s_folder), status);
        delete s_root;
        s_root = nullptr;
    }

    static yarrick_test::SlapdServer& Server() { return *s_server; }

    // Each call makes a new service with its own locator and so its own store; tests that need a
    // shared store must share the returned pointer. Nothing is opened yet, so an unreachable host
    // can be passed too.
    static SmartPtr<VelixServer::CYarrickServiceCore> Directory(std::wstring const& host = kHost)
    {
        return SmartPtr<VelixServer::CYarrickServiceCore>(
            new VelixServer::CYarrickServiceCore(NewLocator(), false, host, 3890, 636, kLocalPort, 0, L""));
    }

    static SmartPtr<VelixServer::CCheckIntegrityService> Integrity(std::wstring const& host = kHost)
    {
        return SmartPtr<VelixServer::CCheckIntegrityService>(
            new VelixServer::CCheckIntegrityService(NewLocator(), false, host, kLocalPort, 0, PartitionDnWide()));
    }

    static std::wstring PartitionDnWide()
    {
        std::string const dn = PartitionDn();
        return std::wstring(dn.begin(), dn.end());
    }

    // The computers ldapsearch finds under the integrity-control container.
    static std::set<std::string> Listed()
    {
        // The search covers the whole partition, so an entry written to the wrong place would be
        // listed as well. Only lines that start with "cn: " count, and substr(4) leaves the bare
        // value, here the computer's SID.
        std::set<std::string> out;
        std::istringstream in(Server().Search(PartitionDn(), "(objectClass=yrkIntegrityComputer)", "cn", "sub"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("cn: ", 0) == 0)
                out.insert(line.substr(4));
        return out;
    }

    // Goes straight to the server, past the services under test, as a change by another client
    // would.
    static void SetBlackListVersion(int version)
    {
        Server().Modify("dn: " + BlackListDn() + "\nchangetype: modify\nreplace: yrkBlackListVersion\n"
                        "yrkBlackListVersion: " + std::to_string(version) + "\n");
    }

    // The test writes the integrity list as the server would.
    platform::ScopedServiceIdentity m_identity;

private:
    static platform::ScopedMachineRoot* s_root;
    static yarrick_test::SlapdServer* s_server;
    static std::string s_folder;
};

platform::ScopedMachineRoot* DirectoryServices::s_root = nullptr;
yarrick_test::SlapdServer* DirectoryServices::s_server = nullptr;
std::string DirectoryServices::s_folder;

TEST_F(DirectoryServices, EveryOperationGivesTheOneStoreUntilDisposed)
{
    auto service = Directory();
    std::shared_ptr<Yarrick2::IYarrick> store = service->GetStore();
    ASSERT_TRUE(store);
    // All the accessors, also when reached through either interface, must give the same object;
    // the pointers are compared, not the contents.
    EXPECT_EQ(service->GetServerObjects(), store);
    EXPECT_EQ(service->GetServerObjectsForKeys(), store);
    EXPECT_EQ(SmartPtr<VelixServer::IYarrickService>(service)->GetStore(), store);
    EXPECT_EQ(SmartPtr<VelixServer::IVtServerObjectsService>(service)->GetServerObjects(), store);
    EXPECT_EQ(store->GetServerId(false).toString(), kServerSid);

    // The weak pointer shows whether the store is really destroyed. The test's own reference has
    // to go first, or it would keep the store alive after Dispose.
    std::weak_ptr<Yarrick2::IYarrick> const watched = store;
    store.reset();
    service->Dispose();
    EXPECT_TRUE(watched.expired()) << "Dispose keeps no store";
    EXPECT_THROW(service->GetStore(), qe::Guard::CInvalidOperationException);
    EXPECT_THROW(service->GetServerObjects(), qe::Guard::CInvalidOperationException);
}

TEST_F(DirectoryServices, AnUnreachableDirectoryRaisesAtFirstUseNotAtConstruction)
{
    // Declared outside the assertions because the macro runs its statement in a block of its own,
    // where a variable would end at once.
    SmartPtr<VelixServer::CYarrickServiceCore> directory;
    SmartPtr<VelixServer::CCheckIntegrityService> integrity;
    ASSERT_NO_THROW(directory = Directory(kNowhere));
    ASSERT_NO_THROW(integrity = Integrity(kNowhere));
    EXPECT_THROW(directory->GetStore(), Yarrick2::CAdConnectionLostException);
    // A failed opening keeps nothing: the next request tries again.
    EXPECT_THROW(directory->GetServerObjects(), Yarrick2::CAdConnectionLostException);
    EXPECT_THROW(integrity->AddComputer(qe::CSid(kAgent1)), Yarrick2::CAdConnectionLostException);
    EXPECT_THROW(integrity->RemoveComputer(qe::CSid(kAgent1)), Yarrick2::CAdConnectionLostException);

    // The black list service has no connection of its own: it asks the directory service for the
    // store, and the connection error must come through with its type unchanged.
    VelixServer::CBlackListService blackList(kServerSid, SmartPtr<VelixServer::IYarrickService>(directory), {}, {});
    EXPECT_THROW(blackList.IsBlackListChanged(), Yarrick2::CAdConnectionLostException);
}

TEST_F(DirectoryServices, IntegrityEntriesAppearAndVanishInTheDirectory)
{
    auto integrity = Integrity();
    integrity->AddComputer(qe::CSid(kAgent1));
    // Adding a computer twice is no error and leaves one entry.
    integrity->AddComputer(qe::CSid(kAgent1));
    EXPECT_EQ(Listed(), std::set<std::string>{Narrow(kAgent1)});
    integrity->AddComputer(qe::CSid(kAgent2));
    EXPECT_EQ(Listed(), (std::set<std::string>{Narrow(kAgent1), Narrow(kAgent2)}));
    // The attribute "1.1" asks LDAP for no attributes, so the output is the entry's DN, enough to
    // see which container it lies in.
    std::string const where = Server().Search(PartitionDn(), "(cn=" + Narrow(kAgent2) + ")", "1.1", "sub");
    EXPECT_NE(where.find("cn=IntegrityControl,"), std::string::npos) << where;

    integrity->RemoveComputer(qe::CSid(kAgent1));
    // Removing is just as tolerant: neither an entry already gone nor a SID that was never listed
    // raises an error, and agent 2 stays.
    integrity->RemoveComputer(qe::CSid(kAgent1));
    integrity->RemoveComputer(qe::CSid(L"S-1-5-21-7-22-33-4242"));
    EXPECT_EQ(Listed(), std::set<std::string>{Narrow(kAgent2)});
    integrity->RemoveComputer(qe::CSid(kAgent2));
    EXPECT_TRUE(Listed().empty());

    // An empty SID is refused as a bad argument while the service is still open. The final Listed
    // check shows that neither this call nor the one after Dispose wrote anything.
    EXPECT_THROW(integrity->AddComputer(qe::CSid()), qe::Guard::CArgumentException);
    integrity->Dispose();
    EXPECT_THROW(integrity->AddComputer(qe::CSid(kAgent1)), qe::Guard::CInvalidOperationException);
    EXPECT_TRUE(Listed().empty());
}

TEST_F(DirectoryServices, BlackListChangeIsSeenOncePerVersionChange)
{
    auto directory = Directory();
    VelixServer::CBlackListService service(kServerSid, SmartPtr<VelixServer::IYarrickService>(directory), {}, {});
    EXPECT_FALSE(service.IsBlackListChanged()) << "the first call only learns the version";
    EXPECT_FALSE(service.IsBlackListChanged());
    // From 1 to 2: the next call reports the change and takes 2 as the known version, so the call
    // after it reports nothing.
    SetBlackListVersion(2);
    EXPECT_TRUE(service.IsBlackListChanged());
    EXPECT_FALSE(service.IsBlackListChanged());

    // A failed read keeps the version known before.
    VelixServer::CBlackListService stranger(L"S-1-5-21-7-22-33-9999", SmartPtr<VelixServer::IYarrickService>(directory),
                                            {}, {});
    // This SID belongs to no computer in the seeded directory, so the question fails with an
    // exception instead of being answered with false.
    EXPECT_THROW(stranger.IsBlackListChanged(), qe::Guard::CInvalidOperationException);
    // Disposing the directory service is enough to stop the black list service, which asks it for
    // the store on each check.
    directory->Dispose();
    EXPECT_THROW(service.IsBlackListChanged(), qe::Guard::CInvalidOperationException);
    SetBlackListVersion(1);

    // A new directory service is needed because the first one is disposed. This black list service
    // starts without a known version, so its first call learns 1 and answers false.
    VelixServer::CBlackListService again(kServerSid, SmartPtr<VelixServer::IYarrickService>(Directory()), {}, {});
    EXPECT_FALSE(again.IsBlackListChanged());
    SetBlackListVersion(3);
    EXPECT_TRUE(again.IsBlackListChanged());
    // Now the black list service itself is disposed, where before it was the directory service
    // under it.
    again.Dispose();
    EXPECT_THROW(again.IsBlackListChanged(), qe::Guard::CInvalidOperationException);
    // Puts back the version the suite was set up with. Left at 2 or 3, it would carry over to the
    // tests that follow.
    SetBlackListVersion(1);
}

TEST_F(DirectoryServices, ManyThreadsAskingAtOnceGetOneStore)
{
    auto directory = Directory();
    auto integrity = Integrity();
    VelixServer::CBlackListService blackList(kServerSid, SmartPtr<VelixServer::IYarrickService>(directory), {}, {});
    constexpr int kThreads = 16;
    // Holds the threads until all 16 have arrived, so that they compete for the first opening of
    // the store instead of finding it already made.
    std::latch start(kThreads);
    std::vector<Yarrick2::IYarrick*> seen(kThreads, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The fixture took its identity on the test's own thread; each worker takes one for
            // itself before it touches the directory.
            platform::ScopedServiceIdentity const identity;
            // An exception that left the thread's function would end the whole process, so it is
            // counted as a failure instead.
            try {
                start.arrive_and_wait();
                std::shared_ptr<Yarrick2::IYarrick> store =
                    t % 2 ? directory->GetStore() : directory->GetServerObjects();
                // Each thread writes only its own element and the vector is never resized, so no
                // lock is needed; the joins below come before the first read.
                seen[static_cast<std::size_t>(t)] = store.get();
                // Threads 0, 4, 8 and 12 add the same computer at once, and threads 1, 5, 9 and 13
                // ask for the black list. Its version does not change during the test, so an
                // answer of true counts as a failure.
                if (t % 4 == 0)
                    integrity->AddComputer(qe::CSid(kAgent1));
                if (t % 4 == 1 && blackList.IsBlackListChanged())
                    ++failures;
            }
            VELIX_CATCH_ALL { ++failures; }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Needed beside the next check: if every thread had failed, all elements would be null and the
    // set would also have size 1.
    EXPECT_NE(seen.front(), nullptr);
    EXPECT_EQ(std::set<Yarrick2::IYarrick*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(Listed(), std::set<std::string>{Narrow(kAgent1)});
    integrity->RemoveComputer(qe::CSid(kAgent1));
}

TEST(RixService, GivesTheStoreItWasMadeWithUntilDisposed)
{
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(NewLocator());
    VelixServer::CRixService service(rix);
    // The service hands out the very object it was given, on repeated calls too, and makes no
    // copy.
    EXPECT_EQ(service.GetRix().get(), rix.get());
    EXPECT_EQ(service.GetRix().get(), rix.get());
    service.Dispose();
    EXPECT_THROW(service.GetRix(), qe::Guard::CInvalidOperationException);
    // A null store is refused by the constructor, so a service that exists was given a store.
    EXPECT_THROW(VelixServer::CRixService(SmartPtr<Rix::IRix>()), qe::Guard::CNullArgumentException);
}

} // namespace
