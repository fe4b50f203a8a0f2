// The store's writes, maintenance and gates against the private slapd of
// directory_env.cpp. Records these tests make are removed again, so that the
// read tests see the seed whatever the order.

#include <ldap.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "directory_env.h"
#include "ldap_client.h"
#include "ldif_values.h"
#include "platform/access_token.h"
#include "platform/catch_all.h"
#include "platform/handles.h"
#include "platform/scoped_identity.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "platform/account_store.h"
#include "yarrick/integrity_control.h"
#include "yarrick/yarrick.h"

using namespace Yarrick2;
using namespace yarrick_test;

namespace {

// Asks the server itself, not a store, so a test compares the store's work with what the directory
// really holds. A missing entry, a missing attribute and an empty value come back as -1, which a
// test can tell from a real number by requiring more than 0.
long long Counter(std::string const& suffix = "dc=Vantorel-GC")
{
    auto const values = FromLdif(Env().Server().Search(suffix, "(objectClass=*)", "yrkUsn", "base"), "yrkUsn");
    return values.empty() || values.begin()->second.empty() ? -1 : std::stoll(values.begin()->second);
}

// The entries of the configuration store with this cn: DN to the attribute's value.
std::map<std::string, std::string> ByCn(std::wstring const& cn, std::string const& attr)
{
    // The search starts at the root, so a record is found in whichever domain it lies, and no
    // match gives an empty map. The cn goes into the filter as it is, so it must hold no filter
    // characters such as brackets or an asterisk.
    return FromLdif(Env().Server().Search("dc=Vantorel-GC", "(cn=" + Narrow(cn) + ")", attr), attr);
}

std::string AgentDn(std::wstring const& sid)
{
    // The domain is fixed to kSdA, so the DN is right only for computers of that domain.
    return "CN=" + Narrow(sid) + ",CN=Computers,DC={" + Narrow(kSdA) + "},DC=Vantorel-GC";
}

// The result points into r and is valid only as long as r lives. A temporary record therefore has
// to be used up within the same statement. Names are compared exactly, case included.
_value_t const* Find(CServerInfo const& r, std::wstring const& name)
{
    for (auto const& [n, v] : r.properties)
        if (n == name)
            return &v;
    return nullptr;
}

// Deletes agent records when the test ends, however it ends.
struct Cleanup {
    // An id may be listed before its record exists, since deleting a missing record is no error.
    // Tests add it before the create, so that a create failing halfway is cleaned up as well.
    std::vector<std::wstring> agents;
    ~Cleanup()
    {
        try {
            // The destructor opens a store of its own and so needs nothing from the test that is
            // ending. No exception may leave it, because it can run while another one unwinds the
            // stack.
            auto store = Env().Open();
            for (std::wstring const& id : agents)
                store->DeleteService(CServiceId(id));
        } VELIX_CATCH_EVERYTHING {
        }
    }
};

} // namespace

// Three processes race on the one counter: every write gets its own number,
// the numbers are dense, and the counter ends at the last.
TEST(StoreWrites, ThreeProcessesGetDenseSequenceNumbers)
{
    // Three times 300 writes make 900 numbers. With a counter of 100 at the start they must be
    // exactly 101 to 1000.
    constexpr int kProcesses = 3;
    constexpr int kWrites = 300;
    Cleanup cleanup;
    auto store = Env().Open();
    for (int p = 0; p < kProcesses; ++p) {
        cleanup.agents.push_back(Sid(1, 3000 + static_cast<unsigned>(p)));
        store->CreateService(CServiceId(cleanup.agents.back()), 5, 0);
    }
    // Read after the creates, because each of those takes a number too. From here on only the
    // children write, so the first of their numbers is start + 1.
    long long const start = Counter();
    ASSERT_GT(start, 0);

    std::vector<std::pair<pid_t, int>> children;
    for (int p = 0; p < kProcesses; ++p) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t const pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must leave through _exit: returning would run the rest of the test, its
        // Cleanup and the other tests a second time. For the same reason nothing may be thrown
        // past this block.
        if (pid == 0) {
            ::close(fds[0]);
            // The exit status tells the parent what happened: 0 for success, 1 for an exception
            // and 2 for output that did not fit through the pipe in full.
            int status = 0;
            try {
                // The child's thread is a new one, acting for no one.
                platform::ScopedServiceIdentity const self;
                // A store of its own and a reader of its own record's stamp.
                auto mine = Env().Open();
                // The stamp is read over a separate pool, so the number comes from the directory
                // and not from anything the writing store may remember.
                detail::ConnectSettings settings;
                settings.url = Env().Server().Ldapi();
                detail::Pool reader(settings);
                std::wstring const id = Sid(1, 3000 + static_cast<unsigned>(p));
                std::string out;
                // Each process writes only its own record, so the stamp read right after a write
                // is the number of that very write, however the others interleave.
                for (int k = 0; k < kWrites; ++k) {
                    mine->SetServiceProperties(CServiceId(id),
                                               {{L"ZemLocale", _value_t(std::wstring(L"l") + std::to_wstring(k))}});
                    // An entry that cannot be read adds no line. The parent then counts fewer than
                    // 900 numbers and fails there.
                    reader.Run([&](detail::Connection& c) {
                        detail::Entry e;
                        if (c.ReadEntry(AgentDn(id), {"yrkUsnChanged"}, e))
                            out += e.Text("yrkusnchanged") + "\n";
                    });
                }
                // The numbers are sent in one piece after the loop, so that a slow parent cannot
                // hold up the race. If the pipe is full, the write waits until the parent reaches
                // this child.
                if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size()))
                    status = 2;
            } catch (EGeneric const& e) {
                std::fprintf(stderr, "writer %d: %s\n", p, e.what());
                status = 1;
            } VELIX_CATCH_ALL {
                status = 1;
            }
            ::close(fds[1]);
            ::_exit(status);
        }
        ::close(fds[1]);
        // The parent has closed its write end by now. Were it still open, the read loop below
        // would not see the end of the data, and the next child would inherit it as well.
        children.emplace_back(pid, fds[0]);
    }
    std::vector<long long> numbers;
    for (auto const& [pid, fd] : children) {
        std::string text;
        char buffer[4096];
        // The pipe is emptied before the wait. The other way round, a child blocked on a full pipe
        // and a parent waiting for its exit would hold each other up for good.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        // The value -1 does not count as a normal exit, so a failed waitpid is reported as a
        // failed child.
        int status = -1;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            numbers.push_back(std::stoll(line));
    }
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kProcesses * kWrites));
    // Sorted, the numbers must rise by one from start + 1. With a start of 100, the list 101, 101,
    // 102 fails at index 1, where 102 is due, and 101, 103 fails there as well.
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t k = 0; k < numbers.size(); ++k)
        ASSERT_EQ(numbers[k], start + 1 + static_cast<long long>(k)) << "gap or duplicate at " << k;
    // This also catches a number that was taken from the counter but ended up in no child's list.
    EXPECT_EQ(Counter(), start + kProcesses * kWrites);
}

// Threads of one store share its connections: every write lands once.
TEST(StoreWrites, ThreadsOfOneStoreRaceOnTheCounter)
{
    // Four threads with 25 writes each must move the counter by 100.
    constexpr int kThreads = 4;
    constexpr int kWrites = 25;
    auto store = Env().Open();
    std::wstring const id = Sid(1, 1004);
    long long const start = Counter();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The identity belongs to the thread, not to the process or the store. Without this
            // line the writes of a new thread are refused.
            platform::ScopedServiceIdentity const self;
            // Threads 0 and 2 write the version and threads 1 and 3 the criticality level, so the
            // writes meet on the same attribute as well as on the same record.
            for (int k = 0; k < kWrites; ++k) {
                try {
                    // Each thread its own property of the same record.
                    if (t % 2)
                        store->SetServiceProperties(CServiceId(id), {{L"ServiceVtComputerCriticalityLevel",
                                                                      _value_t(ULONG(k))}});
                    else
                        store->SetServiceVersion(CServiceId(id), 5, static_cast<std::uint32_t>(k));
                } catch (EGeneric const&) {
                    // Counted and not thrown on, since an exception leaving a thread's function
                    // ends the whole process. The test thread checks the sum after the joins.
                    ++failures;
                }
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // A write counts even when it stores the value already there, as when threads 0 and 2 both set
    // minor version 5. Two writes that drew the same number would leave the counter short.
    EXPECT_EQ(Counter(), start + kThreads * kWrites);
    // Back to the seed for the read tests.
    Env().Server().Modify("dn: " + AgentDn(id) + "\nchangetype: modify\ndelete: yrkCriticalityLevel\n-\n"
                          "replace: yrkMinorVersion\nyrkMinorVersion: 0\n");
}

TEST(StoreWrites, CreateIsIdempotentAndDeleteLeavesOneTombstone)
{
    Cleanup cleanup;
    // PC5 has a computer and no seeded record, so reads join it.
    std::wstring const id = Sid(1, 1005);
    cleanup.agents.push_back(id);
    auto store = Env().Open();
    long long const before = Counter();
    // Both creates succeed and both take a number. With 40 before, the record is created at 41,
    // and the second call updates it at 42 without touching yrkUsnCreated.
    store->CreateService(CServiceId(id), 5, 1);
    store->CreateService(CServiceId(id), 6, 2);
    auto const created = ByCn(id, "yrkUsnCreated");
    // One entry shows that the second create made no twin, and it makes the begin() calls below
    // valid.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created.begin()->second, std::to_string(before + 1));
    EXPECT_EQ(ByCn(id, "yrkUsnChanged").begin()->second, std::to_string(before + 2));
    CServiceInfo const info = store->GetService(CServiceId(id));
    EXPECT_EQ(info.majorVersion, 6u);
    EXPECT_EQ(info.minorVersion, 2u);
    EXPECT_EQ(info.securityDomainId, kSdA);

    store->SetServiceServer(CServiceId(id), CServerId(Sid(1, 1000)));
    EXPECT_EQ(store->GetService(CServiceId(id)).parentId.toString(), Sid(1, 1000));
    // An empty server id is how the parent is taken away again; it reads back as empty and not as
    // an error.
    store->SetServiceServer(CServiceId(id), CServerId());
    EXPECT_TRUE(store->GetService(CServiceId(id)).parentId.IsEmpty());
    store->SetServiceVersion(CServiceId(id), 7, 3);
    EXPECT_EQ(store->GetService(CServiceId(id)).majorVersion, 7u);

    // Something below the record goes with it.
    Env().Server().Modify("dn: CN=Child," + AgentDn(id) + "\nchangetype: add\nobjectClass: yrkContainer\ncn: Child\n");
    // Other tests' clean-ups delete this id too: only the new deletion
    // record counts.
    auto const tombstonesOfId = [&] {
        // Looks tombstones up by the deleted id, because their own cn is a sequence number that is
        // not known beforehand.
        return FromLdif(Env().Server().Search("CN=Deleted Objects,dc=Vantorel-GC",
                                              "(yrkDeletedId=" + Narrow(id) + ")", "yrkDeletedKind"),
                        "yrkDeletedKind");
    };
    auto const earlier = tombstonesOfId();
    // Read after the child entry was added. That entry went straight to the server, so the
    // deletion of the record and everything below it is measured alone and must cost a single
    // number.
    long long const beforeDelete = Counter();
    store->DeleteService(CServiceId(id));
    EXPECT_EQ(Counter(), beforeDelete + 1);
    EXPECT_TRUE(ByCn(id, "cn").empty());
    EXPECT_TRUE(FromLdif(Env().Server().Search("dc=Vantorel-GC", "(cn=Child)", "cn"), "cn").empty());
    // Taking away the DNs seen before leaves the tombstone of this deletion. An earlier one that
    // has gone in the meantime does no harm, since erasing a missing key does nothing.
    auto tombstones = tombstonesOfId();
    for (auto const& [oldDn, kind] : earlier)
        tombstones.erase(oldDn);
    ASSERT_EQ(tombstones.size(), 1u);
    EXPECT_EQ(tombstones.begin()->second, "4");
    std::string dn = tombstones.begin()->first;
    // DNs do not depend on case, so the answer is brought to lower case before the text
    // comparison. The tombstone is named after the number of its deletion: with 50 before, it is
    // cn=51.
    std::transform(dn.begin(), dn.end(), dn.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(dn, "cn=" + std::to_string(beforeDelete + 1) + ",cn=deleted objects,dc=vantorel-gc");

    // A missing record: no error and nothing written; writes to it refused.
    store->DeleteService(CServiceId(id));
    EXPECT_EQ(Counter(), beforeDelete + 1);
    // Two kinds of refusal: a well-formed id without a record is an invalid operation, a malformed
    // id a bad argument. Neither uses up a number, as the last check shows.
    EXPECT_THROW(store->SetServiceVersion(CServiceId(id), 1, 1), qe::Guard::CInvalidOperationException);
    EXPECT_THROW(store->CreateService(CServiceId(L"S-1-x"), 1, 1), qe::Guard::CArgumentException);
    EXPECT_EQ(Counter(), beforeDelete + 1);
}

TEST(StoreWrites, PropertiesMergeByName)
{
    Cleanup cleanup;
    std::wstring const id = Sid(1, 1005);
    cleanup.agents.push_back(id);
    auto store = Env().Open();
    store->CreateService(CServiceId(id), 5, 0);
    // Only two of the nine texts are filled, so the comparison below shows that empty fields keep
    // their places when the structure is stored and read back.
    VtComputerInfo info{L"Dept", L"", L"Room 2", L"", L"", L"", L"", L"", L""};
    store->SetServiceProperties(CServiceId(id), {{L"ServiceVtComputerOsType", _value_t(10)},
                                                 {L"ZemLocale", _value_t(std::wstring(L"de-de"))},
                                                 {L"ServiceVtComputerInfo", Box(info)}});
    // One name changed, the others kept; an empty text is a value.
    store->SetServiceProperties(CServiceId(id), {{L"ZemLocale", _value_t(std::wstring())}});
    CServiceInfo const r = store->GetService(CServiceId(id));
    // The null check has to be an ASSERT, since the next line dereferences the result.
    ASSERT_NE(Find(r, L"ServiceVtComputerOsType"), nullptr);
    EXPECT_EQ(static_cast<ULONG>(*Find(r, L"ServiceVtComputerOsType")), 10u);
    ASSERT_NE(Find(r, L"ZemLocale"), nullptr);
    EXPECT_EQ(static_cast<std::wstring>(*Find(r, L"ZemLocale")), L"");
    EXPECT_EQ(Unbox<VtComputerInfo>(*Find(r, L"ServiceVtComputerInfo"))->Get(), info);
    // A property that was not written is missing from the list; it does not appear with a default
    // value.
    EXPECT_EQ(Find(r, L"ServiceVtComputerCriticalityLevel"), nullptr);

    // A bad list writes nothing, not even its good part.
    long long const before = Counter();
    // The good entry stands before the bad one in both calls. A store that wrote as it went along
    // would leave "fr" behind, so the whole list has to be checked first. The first call has an
    // unknown name, the second a known name with a value of the wrong type.
    EXPECT_THROW(store->SetServiceProperties(CServiceId(id), {{L"ZemLocale", _value_t(std::wstring(L"fr"))},
                                                              {L"NoSuchProperty", _value_t(1)}}),
                 qe::Guard::CArgumentException);
    EXPECT_THROW(store->SetServiceProperties(CServiceId(id), {{L"ZemLocale", _value_t(std::wstring(L"fr"))},
                                                              {L"ServiceVtComputerInfo", _value_t(1)}}),
                 EBadCastException);
    EXPECT_EQ(Counter(), before);
    EXPECT_EQ(static_cast<std::wstring>(*Find(store->GetService(CServiceId(id)), L"ZemLocale")), L"");
}

TEST(StoreWrites, OwnServerLocaleAndCertificateReadBack)
{
    auto store = Env().Open();
    CServerId const own = store->GetServerId(false);
    // This is only the head of an LDIF change. Restore appends the operations to it, so the text
    // must end right after the changetype line.
    std::string const dn = "dn: CN=" + Narrow(own.toString()) + ",CN=Zemora Servers,CN=Vantorel 5.0 Configuration,DC={" +
                           Narrow(kSdA) + "},DC=Vantorel-GC\nchangetype: modify\n";
    // Back to the seed afterwards, for the read tests.
    struct Restore {
        std::string dn;
        // LDAP applies a modify as a whole, and deleting a missing yrkLocale makes it fail. That
        // fits the order below: the locale is written first, so if it is missing, the certificate
        // has not been changed either. The length is passed explicitly because the bytes include a
        // zero.
        ~Restore()
        {
            try {
                Env().Server().Modify(dn + "delete: yrkLocale\n-\nreplace: yrkServerCertificate\n"
                                           "yrkServerCertificate:: " + qe::base64::Encode(reinterpret_cast<unsigned char const*>("\x30\x82\x00\x01"), 4) + "\n");
            } VELIX_CATCH_EVERYTHING {
            }
        }
    } restore{dn};
    ByteVector certificate;
    // 37 is odd, so the first 256 steps already produce every byte value once: 0, 37, 74 and so
    // on, with k = 7 giving 259 % 256 = 3. Zero bytes and bytes above 127 are thus part of the
    // round trip.
    for (int k = 0; k < 700; ++k)
        certificate.push_back(static_cast<std::uint8_t>((k * 37) % 256));
    store->SetServerProperty(own, {{L"ZemLocale", _value_t(std::wstring(L"en-us"))}});
    store->SetServerProperties(own, {{L"ServerCertificate", Box(certificate)}});
    CServerInfo const r = store->GetServer(own);
    ASSERT_NE(Find(r, L"ZemLocale"), nullptr);
    EXPECT_EQ(static_cast<std::wstring>(*Find(r, L"ZemLocale")), L"en-us");
    EXPECT_EQ(Unbox<ByteVector>(*Find(r, L"ServerCertificate"))->Get(), certificate);
    // The other properties of the seeded record are untouched.
    EXPECT_EQ(static_cast<std::wstring>(*Find(r, L"MailSettings")), L"\u00e9t\u00e9");
}

TEST(StoreMaintenance, SynchronizeWritesOnlyWhatDiffersAndPurgesOldTombstones)
{
    auto store = Env().Open();
    std::string const containers = "CN=Containers,DC={" + Narrow(kSdB) + "},DC=Vantorel-GC";
    // Removes the folder behind the store's back, so that the synchronization has exactly this
    // entry to put back.
    Env().Server().Modify("dn: " + containers + "\nchangetype: delete\n");
    long long const now = static_cast<long long>(std::time(nullptr));
    // Makes a tombstone of a chosen age directly on the server. The time is in seconds since the
    // epoch, and the counter does not move.
    auto tombstone = [&](std::string const& cn, long long when) {
        Env().Server().Modify("dn: CN=" + cn + ",CN=Deleted Objects,DC=Vantorel-GC\nchangetype: add\n"
                              "objectClass: yrkTombstone\ncn: " + cn + "\nyrkDeletedKind: 4\nyrkDeletedId: S-1-5-1\n"
                              "yrkDeletedTime: " + std::to_string(when) + "\n");
    };
    // The two ages lie on either side of the purge limit: 181 days is removed, 179 days stays. A
    // day of 86400 seconds is a wide enough margin for the time the test itself takes.
    tombstone("old-one", now - 181LL * 86400);
    tombstone("recent-one", now - 179LL * 86400);

    long long const before = Counter();
    store->SynchronizeSdAndGc(false);
    // Putting back the folder and purging the tombstone together move the counter by one.
    EXPECT_EQ(Counter(), before + 1);
    EXPECT_EQ(FromLdif(Env().Server().Search(containers, "(objectClass=*)", "cn", "base"), "cn").size(), 1u);
    // The pattern matches only the two tombstones made here, so those left by other tests do not
    // disturb the count.
    auto const left = FromLdif(Env().Server().Search("CN=Deleted Objects,DC=Vantorel-GC", "(cn=*-one)", "cn"), "cn");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->second, "recent-one");

    // With nothing left to repair, a second run must not take a number.
    store->SynchronizeSdAndGc(false);
    EXPECT_EQ(Counter(), before + 1);
    Env().Server().Modify("dn: CN=recent-one,CN=Deleted Objects,DC=Vantorel-GC\nchangetype: delete\n");
}

TEST(StoreGates, EnumeratedByModeAndSequenceNumber)
{
    // The pointer to the store is gone at the end of this statement, so the federation has to stay
    // usable without its caller holding the store.
    auto federation = Env().Open()->GetFederation();
    // Keeps the order of the gates, so the comparisons below check the order of the enumeration
    // too.
    auto ids = [](std::vector<std::unique_ptr<IGate>> const& gates) {
        std::vector<std::wstring> out;
        for (auto const& g : gates)
            out.push_back(g->GetId());
        return out;
    };
    std::wstring const outbound = L"{4a000000-0000-4000-8000-000000000003}";
    std::wstring const imported = L"{4a000000-0000-4000-8000-000000000002}";
    // An empty mode list means no restriction by mode, and both conditions must hold together. The
    // outbound gate has mode 3 and number 7, so it alone passes a minimum of 5; asking for mode 2
    // with that minimum leaves nothing.
    struct Case {
        std::list<std::int32_t> modes;
        std::int64_t minUsn;
        std::vector<std::wstring> ids;
    } const cases[] = {
        {{}, 0, {L"_self", imported, outbound}},
        {{3}, 0, {outbound}},
        {{1, 2}, 0, {L"_self", imported}},
        {{}, 5, {outbound}},
        {{2}, 5, {}},
        {{4}, 0, {}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(ids(federation->EnumerateGates(c.modes, c.minUsn)), c.ids) << "minUsn " << c.minUsn;

    std::vector<std::unique_ptr<IGate>> const found = federation->EnumerateGates({3}, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->GetMode(), 3);
    EXPECT_EQ(found[0]->GetUsn(), 7);
    CGateInfo const info = found[0]->GetInfo();
    EXPECT_EQ(info.id, outbound);
    EXPECT_EQ(info.name, L"To parent");
    EXPECT_EQ(info.serverId, Sid(9, 1000));
    EXPECT_EQ(info.partner, L"parent.test");
    EXPECT_EQ(info.partnerPort, 3890u);
    EXPECT_EQ(info.partnerSslPort, 636u);
    EXPECT_TRUE(info.partnerSsl);
    EXPECT_EQ(info.partnerWebPort, 443u);
    EXPECT_EQ(info.user, L"PARENT\\gate");
    // The length is given because the second byte is zero; without it the string would end after
    // one byte.
    std::string const password("\x01\x00\xfe\x7fsecret", 10);
    EXPECT_EQ(info.password, ByteVector(password.begin(), password.end()));
    EXPECT_EQ(info.syncFromDn, L"dc=up");
    EXPECT_EQ(info.syncToDn, L"dc=down");
    EXPECT_EQ(info.partialSyncSchedule, L"<Partial/>");
    EXPECT_EQ(info.fullSyncSchedule, L"<Full/>");

    std::unique_ptr<IGate> const self = federation->FindGate(L"_self");
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->GetMode(), 1);
    EXPECT_FALSE(self->GetInfo().partnerSsl);
    // Gate ids are matched with their case, and an asterisk is an ordinary character. If it
    // reached the directory as a wildcard, this lookup would find some gate.
    EXPECT_EQ(federation->FindGate(L"_SELF"), nullptr);
    EXPECT_EQ(federation->FindGate(L"*"), nullptr);
}

// A write from a thread that acts for no one is refused before it reaches the
// directory, whatever it writes; under a user's token the same write lands.
TEST(StoreWrites, AThreadThatActsForNoOneWritesNothing)
{
    auto store = Env().Open();
    auto federation = store->GetFederation();
    // The same store seen through its other interface; the cast gives null if the object does not
    // implement it.
    auto integrity = std::dynamic_pointer_cast<IIntegrityControl>(store);
    ASSERT_NE(integrity, nullptr);
    std::wstring const id = Sid(1, 3400);
    // Gates and interfaces are fetched here, on the test's own thread, so that in the new threads
    // the write itself is what gets refused.
    std::unique_ptr<IGate> const self = federation->FindGate(L"_self");
    ASSERT_NE(self, nullptr);
    CGateInfo gate;
    gate.id = L"{4a000000-0000-4000-8000-0000000000ee}";
    struct Write {
        char const* name;
        // The functions hold references to the locals above. That is sound because each thread is
        // joined before the loop goes on.
        std::function<void()> run;
    } const writes[] = {
        {"CreateService", [&] { store->CreateService(CServiceId(id), 5, 0); }},
        {"SetServiceProperties",
         [&] { store->SetServiceProperties(CServiceId(Sid(1, 1004)), {{L"ZemLocale", _value_t(std::wstring(L"x"))}}); }},
        {"SetServerProperty",
         [&] { store->SetServerProperty(store->GetServerId(false), {{L"ZemLocale", _value_t(std::wstring(L"x"))}}); }},
        {"DeleteService", [&] { store->DeleteService(CServiceId(Sid(1, 1004))); }},
        {"SynchronizeSdAndGc", [&] { store->SynchronizeSdAndGc(true); }},
        {"AddIntegrityComputer", [&] { integrity->AddIntegrityComputer(Sid(1, 1004)); }},
        {"CreateGate", [&] { federation->CreateGate(gate, 3); }},
        {"SetSyncState", [&] { self->SetSyncState({1, 2}); }},
        {"Synchronize", [&] { self->GetStorage()->Synchronize(L"", 0, 5); }},
    };
    // Complete dumps of both trees, counter included, so even a number taken without a visible
    // change would show up as a difference.
    std::string const before = Env().Server().Search("dc=Vantorel-GC", "(objectClass=*)", "*");
    std::string const gatesBefore = Env().Server().Search("o=vantorel federation", "(objectClass=*)", "*");
    for (Write const& w : writes) {
        SCOPED_TRACE(w.name);
        // Stays empty if the write goes through, and the comparison after the join then fails for
        // that entry.
        std::string refused;
        // A new thread is needed for every write, since a thread starts without an identity while
        // the test's own thread has one.
        std::thread([&] {
            try {
                w.run();
            } catch (EGeneric const& e) {
                refused = static_cast<std::string>(e.get_value("TypeName"));
            }
        }).join();
        EXPECT_EQ(refused, qe::Guard::TypeName_UnauthorizedAccessException);
    }
    EXPECT_EQ(Env().Server().Search("dc=Vantorel-GC", "(objectClass=*)", "*"), before);
    EXPECT_EQ(Env().Server().Search("o=vantorel federation", "(objectClass=*)", "*"), gatesBefore);

    // A console user's token is an identity too.
    Cleanup cleanup;
    cleanup.agents.push_back(id);
    // The SID bytes are kept in a variable because the token call takes a bare pointer to them.
    std::vector<BYTE> const user = platform::SidFromString(Sid(1, 2001));
    HANDLE const token = platform::CreateAccountToken(const_cast<BYTE*>(user.data()));
    ASSERT_NE(token, nullptr);
    // Starts as a failure and is cleared only after the create has returned, so a refused
    // impersonation cannot pass as success.
    std::string failure = "not impersonated";
    std::thread([&] {
        if (!ImpersonateLoggedOnUser(token))
            return;
        try {
            store->CreateService(CServiceId(id), 5, 0);
            failure.clear();
        } catch (EGeneric const& e) {
            failure = e.what();
        }
        // Placed after the try block, so the thread drops the user's identity whether the create
        // succeeded or threw an EGeneric.
        RevertToSelf();
    }).join();
    // Closed only after the join, as the thread uses the token until then.
    CloseHandle(token);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(ByCn(id, "yrkMajorVersion").size(), 1u);
}

// Last of the writes: it kills and restarts the server. A write the kill cut
// short landed whole or not at all: the counter and the record's stamp agree,
// and the record holds the last write that was answered or the one in flight.
TEST(StoreWritesKilled, AKilledServerLeavesTheWholeChangeOrNone)
{
    std::wstring const id = Sid(1, 3300);
    auto store = Env().Open();
    store->CreateService(CServiceId(id), 5, 0);
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        platform::ScopedServiceIdentity const self;
        try {
            // The bound merely ends the loop if the kill has no effect; failed then stays false
            // and the test reports it.
            for (int k = 1; k < 100000; ++k) {
                store->SetServiceProperties(CServiceId(id), {{L"ZemLocale", _value_t(std::to_wstring(k))}});
                // Set only after the store has answered. A kill between the commit and the answer
                // leaves done one behind the directory, which is why two values are accepted
                // below.
                done = k;
            }
        } catch (CAdConnectionLostException const&) {
            failed = true;
        }
    });
    // Waits for 20 answered writes, so that the kill falls into a running series and not into the
    // first connection.
    while (done.load() < 20)
        std::this_thread::yield();
    Env().Server().Kill();
    // The writer stops at the lost connection. After the join done no longer changes and can be
    // compared.
    writer.join();
    EXPECT_TRUE(failed.load());
    Env().Server().Restart();

    std::string const ldif = Env().Server().Search("dc=Vantorel-GC", "(cn=" + Narrow(id) + ")", "yrkUsnChanged yrkLocale");
    ASSERT_EQ(FromLdif(ldif, "yrkUsnChanged").size(), 1u);
    long long const stamp = std::stoll(FromLdif(ldif, "yrkUsnChanged").begin()->second);
    int const locale = std::stoi(FromLdif(ldif, "yrkLocale").begin()->second);
    // This record was the last one written, so its stamp must equal the counter. If only the
    // counter's half of a write had survived, it would be one ahead.
    EXPECT_EQ(Counter(), stamp);
    // With done at 57, the record holds 57 if the write in flight was lost, or 58 if it landed
    // without an answer.
    EXPECT_GE(locale, done.load());
    EXPECT_LE(locale, done.load() + 1);
    Env().Server().Modify("dn: " + AgentDn(id) + "\nchangetype: delete\n");
}

namespace {

// The templates of one stored list, as they come back.
std::vector<std::pair<std::wstring, std::uint32_t>> GuidsAndVersions(PolicyTemplateList const& list)
{
    std::vector<std::pair<std::wstring, std::uint32_t>> out;
    for (PolicyTemplate const& t : list)
        out.emplace_back(t.guid, t.version);
    return out;
}

// The one entry's value of a base search.
std::string BaseValue(std::string const& dn, std::string const& attr)
{
    // No entry, no attribute and an empty value all give an empty string, so callers cannot tell
    // them apart.
    auto const values = FromLdif(Env().Server().Search(dn, "(objectClass=*)", attr, "base"), attr);
    return values.size() == 1 ? values.begin()->second : std::string();
}

// Tells a record without the property, which gives nullopt, from one with an empty list. The list
// is written as ServerPolicyList but read back as ZemPolicyList.
std::optional<PolicyTemplateList> StoredPolicies(CServerInfo const& record)
{
    _value_t const* value = Find(record, L"ZemPolicyList");
    if (!value)
        return std::nullopt;
    return Unbox<PolicyTemplateList>(*value)->Get();
}

} // namespace

// A server's and a container's policy lists: a template keeps its guid or
// gets a new one, its version counts on from the stored template of its
// revision and type, and ldapsearch finds the list where the reads take it.
TEST(StoreWrites, PolicyListsGetGuidsAndVersions)
{
    auto store = Env().Open();
    CServerId const own = store->GetServerId(false);
    std::string const serverDn = "CN=" + Narrow(own.toString()) + ",CN=Zemora Servers,CN=Vantorel 5.0 Configuration,DC={" +
                                 Narrow(kSdA) + "},DC=Vantorel-GC";
    std::wstring const east = L"{00000004-0000-0000-0000-00000000005a}";
    std::string const linkDn = "CN=" + Narrow(east) + ",CN=Containers,DC={" + Narrow(kSdA) + "},DC=Vantorel-GC";
    // Must be read before the first write. If it is empty, Restore removes the attribute instead
    // of replacing its value.
    std::string const seeded = BaseValue(serverDn, "yrkPolicyList");
    // Back to the seed afterwards, for the read tests.
    struct Restore {
        std::string serverDn, linkDn, seeded;
        ~Restore()
        {
            try {
                Env().Server().Modify("dn: " + serverDn + "\nchangetype: modify\n" +
                                      (seeded.empty() ? std::string("delete: yrkPolicyList\n")
                                                      : "replace: yrkPolicyList\nyrkPolicyList:: " +
                                                            qe::base64::Encode(reinterpret_cast<unsigned char const*>(
                                                                                   seeded.data()),
                                                                               seeded.size()) +
                                                            "\n"));
                Env().Server().Modify("dn: " + linkDn + "\nchangetype: delete\n");
            } VELIX_CATCH_EVERYTHING {
            }
        }
    } restore{serverDn, linkDn, seeded};

    // The first template has no guid and must be given one; the second brings its own guid and a
    // version of 7 that the store must ignore.
    PolicyTemplateList const first{{L"", L"", 0, 1, L"", L"<Policies type=\"Basic\"/>", L""},
                                   {L"{f1}", L"{f1}", 7, 2, L"Firewall", L"<Firewall/>", L""}};
    store->SetServerProperty(own, {{L"ServerPolicyList", Box(first)}});
    std::optional<PolicyTemplateList> stored = StoredPolicies(store->GetServer(own));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    // The generated guid cannot be foreseen, so it is taken from the answer and handed back in the
    // second list.
    std::wstring const made = (*stored)[0].guid;
    EXPECT_FALSE(made.empty());
    EXPECT_EQ((*stored)[0].content, L"<Policies type=\"Basic\"/>");
    // The version is the store's, not the caller's.
    EXPECT_EQ(GuidsAndVersions(*stored),
              (std::vector<std::pair<std::wstring, std::uint32_t>>{{made, 1}, {L"{f1}", 1}}));

    // The template sent again under its guid goes from version 1 to 2, the new {a1} starts at 1,
    // and {f1} disappears because the list is replaced and not merged.
    PolicyTemplateList const second{{made, made, 0, 1, L"", L"<Policies type=\"Basic\"/>", L""},
                                    {L"{a1}", L"{a1}", 0, 3, L"Audit", L"<Audit/>", L""}};
    store->SetServerProperty(own, {{L"ServerPolicyList", Box(second)}});
    stored = StoredPolicies(store->GetServer(own));
    ASSERT_TRUE(stored);
    EXPECT_EQ(GuidsAndVersions(*stored),
              (std::vector<std::pair<std::wstring, std::uint32_t>>{{made, 2}, {L"{a1}", 1}}));
    // The stored bytes contain guid and content as readable text, so a plain search in them is
    // enough.
    std::string const listed = BaseValue(serverDn, "yrkPolicyList");
    EXPECT_NE(listed.find(Narrow(made)), std::string::npos);
    EXPECT_NE(listed.find("<Audit/>"), std::string::npos);

    long long const before = Counter();
    EXPECT_THROW(store->SetServerProperty(own, {{L"ServerPolicyList", _value_t(std::wstring(L"<Policies/>"))}}),
                 EBadCastException);
    // The list itself is valid here; it is the container id that is refused. Like the wrong type
    // above, this must leave the counter alone.
    EXPECT_THROW(store->SetContainerPolicies(CContainerId{L"{00000099-0000-0000-0000-00000000005a}", 0}, first),
                 qe::Guard::CInvalidOperationException);
    EXPECT_EQ(Counter(), before);

    // Both templates go in with one number. The container counts its own versions: {f1} starts at
    // 1 here although the server's list held it before.
    store->SetContainerPolicies(CContainerId{east, 0}, first);
    EXPECT_EQ(Counter(), before + 1);
    PolicyTemplateList const east1 = store->GetContainer(CContainerId{east, 0}).policies;
    ASSERT_EQ(east1.size(), 2u);
    EXPECT_EQ(east1[1].guid, L"{f1}");
    EXPECT_EQ(east1[1].version, 1u);
    // The caller's version is still 7, yet the stored 1 becomes 2. The other template is dropped,
    // as a list is written whole.
    store->SetContainerPolicies(CContainerId{east, 0}, {first[1]});
    PolicyTemplateList const east2 = store->GetContainer(CContainerId{east, 0}).policies;
    ASSERT_EQ(east2.size(), 1u);
    EXPECT_EQ(east2[0].version, 2u);
    std::string const link = BaseValue(linkDn, "yrkPolicyList");
    EXPECT_NE(link.find("<Firewall/>"), std::string::npos);
    EXPECT_EQ(link.find("<Policies type=\"Basic\"/>"), std::string::npos);
}

// A new key becomes the active one in one write, then its comment and sealed
// private key are written; the active key cannot be removed, another can.
TEST(StoreKeyWrites, AddCommentResealAndRemoveReadBackWithLdapsearch)
{
    auto store = Env().Open();
    auto keys = store->GetCryptoKeys();
    // Kept for two purposes: the new key must name this one as its predecessor, and it has to be
    // made active again at the end.
    std::wstring const before = keys->GetActiveKey()->GetId();
    auto bytes = [](std::string const& text) { return ByteVector(text.begin(), text.end()); };
    auto stored = [](std::string const& attr) {
        return FromLdif(Env().Server().Search("dc=Vantorel-GC", "(&(objectClass=yrkCryptoKey)(yrkKeyId=K-new))", attr),
                        attr);
    };

    CCryptoKeyRecord record;
    record.publicCryptoKey = bytes("pub-c3");
    // The key contains a zero byte, so its length of 6 is given; the comparison after reading
    // shows that nothing is cut off there.
    record.privateCryptoKey = bytes(std::string("prv\0c3", 6));
    record.pckSign = bytes("pck3");
    record.publicSignatureKey = bytes("pub-s3");
    record.privateSignatureKey = bytes("prv-s3");
    record.pskSign = bytes("psk3");
    record.date = 133000000000000003LL;
    record.pskSelfSign = bytes("self3");
    std::wstring password = L"never-stored";
    // Beyond the basic plane: a surrogate pair in the stored bytes.
    std::wstring const comment = L"dritter \u00fc \U0001F511";
    long long const counter = Counter();
    keys->AddKey(L"K-new", record, qe::SecureBuf<wchar_t>(password), comment);
    // Storing the key and making it the active one must share a single number, so no reader finds
    // one without the other.
    EXPECT_EQ(Counter(), counter + 1);

    std::unique_ptr<ICryptoKey> const added = keys->GetActiveKey();
    EXPECT_EQ(added->GetId(), L"K-new");
    EXPECT_EQ(added->GetPreviousId(), before);
    EXPECT_EQ(added->GetComment(), comment);
    CCryptoKeyRecord const r = added->GetKeyData();
    EXPECT_EQ(r.privateCryptoKey, record.privateCryptoKey);
    EXPECT_EQ(r.pskSign, record.pskSign);
    EXPECT_EQ(r.pskSelfSign, record.pskSelfSign);
    EXPECT_EQ(r.date, record.date);
    std::map<std::string, std::string> const commentBytes = stored("yrkKeyComment");
    ASSERT_EQ(commentBytes.size(), 1u);
    std::string const dn = commentBytes.begin()->first;
    // The comment is stored as UTF-16, low byte first. The first eight characters take 16 bytes,
    // the umlaut and the space 4, and the last character becomes the pair D83D DD11 with 4 more,
    // 24 in all. The length is needed because of the zero bytes.
    EXPECT_EQ(commentBytes.begin()->second,
              std::string("d\0r\0i\0t\0t\0e\0r\0 \0\xfc\0 \0\x3d\xd8\x11\xdd", 24));
    // The password is in no attribute of the record.
    std::string const everything = Env().Server().Search(dn, "(objectClass=*)", "*", "base");
    // A value that is not plain text is printed in base64, so the password is looked for in both
    // forms.
    EXPECT_EQ(everything.find("never-stored"), std::string::npos);
    std::string const plain = "never-stored";
    EXPECT_EQ(everything.find(qe::base64::Encode(reinterpret_cast<unsigned char const*>(plain.data()), plain.size())),
              std::string::npos);

    // An id some key has is refused and writes nothing.
    EXPECT_THROW(keys->AddKey(L"K-new", record, qe::SecureBuf<wchar_t>(password), L""),
                 qe::Guard::CInvalidOperationException);
    EXPECT_THROW(keys->AddKey(L"", record, qe::SecureBuf<wchar_t>(password), L""), qe::Guard::CArgumentException);
    EXPECT_EQ(Counter(), counter + 1);

    // Two separate changes, each with its own number: after the add at counter + 1 they bring it
    // to counter + 3, which is also the record's stamp.
    added->SetComment(L"");
    added->SetPrivateCryptoKey(bytes("resealed"));
    EXPECT_EQ(Counter(), counter + 3);
    // Found anew, so the values come from a fresh lookup and not from the object that wrote them.
    // The public key must have survived the resealing.
    std::unique_ptr<ICryptoKey> const again = keys->FindKey(L"K-new");
    EXPECT_EQ(again->GetComment(), L"");
    EXPECT_EQ(again->GetKeyData().privateCryptoKey, bytes("resealed"));
    EXPECT_EQ(again->GetKeyData().publicCryptoKey, record.publicCryptoKey);
    EXPECT_EQ(stored("yrkKeyComment").begin()->second, "");
    EXPECT_EQ(stored("yrkPrivateCryptoKey").begin()->second, "resealed");
    EXPECT_EQ(stored("yrkUsnChanged").begin()->second, std::to_string(counter + 3));

    // The active key and an unknown id are refused with the same exception, and the key must still
    // be there afterwards.
    EXPECT_THROW(keys->RemoveKey(L"K-new"), qe::Guard::CInvalidOperationException);
    EXPECT_THROW(keys->RemoveKey(L"K-none"), qe::Guard::CInvalidOperationException);
    EXPECT_NE(keys->FindKey(L"K-new"), nullptr);

    // The seeded key active again, as the other tests of the store expect it.
    std::string const folder = dn.substr(dn.find(',') + 1);
    Env().Server().Modify("dn: " + folder + "\nchangetype: modify\nreplace: yrkActiveKeyId\nyrkActiveKeyId: " +
                          Narrow(before) + "\n");
    // Works only now that the folder names another key as active; before the change above the same
    // call was refused.
    keys->RemoveKey(L"K-new");
    EXPECT_EQ(keys->FindKey(L"K-new"), nullptr);
    EXPECT_TRUE(stored("cn").empty());
    // The object outlives its record. A write through it must be refused and must not bring the
    // deleted key back.
    EXPECT_THROW(again->SetComment(L"gone"), qe::Guard::CInvalidOperationException);
    EXPECT_EQ(keys->GetActiveKey()->GetId(), before);
}
