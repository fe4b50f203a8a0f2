// One handle shared by many threads: its first connection is made once,
// searches run side by side, and a socket closed under them ends every
// search with an error instead of a hang.
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/winldap.h"
#include "wldap_env.h"

namespace {

using wldap_test::kDomainW;
using wldap_test::kHost;
using wldap_test::WldapEnv;

ULONG CountItems(LDAP* ld, wchar_t const* filter, ULONG* count)
{
    std::wstring const base = std::wstring(L"OU=Many,") + kDomainW;
    wchar_t const* attrs[] = {L"cn", nullptr};
    LDAPMessage* res = nullptr;
    ULONG const rc = ldap_search_ext_sW(ld, base.c_str(), LDAP_SCOPE_ONELEVEL, filter, attrs, 0, nullptr, nullptr,
                                        nullptr, 0, &res);
    *count = res ? ldap_count_entries(ld, res) : 0;
    ldap_msgfree(res);
    return rc;
}

TEST(WldapConcurrency, ManyThreadsShareOneHandle)
{
    WldapEnv::Get();
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    std::atomic<int> failures{0};

    // The first operation of every thread meets a handle not yet connected:
    // one connection is made, and every anonymous search finds the account.
    wldap_test::Handle fresh(ldap_initW(kHost, LDAP_PORT));
    ASSERT_NE(fresh.ld, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            wchar_t const* attrs[] = {L"sAMAccountName", nullptr};
            LDAPMessage* res = nullptr;
            if (ldap_search_ext_sW(fresh.ld, kDomainW, LDAP_SCOPE_SUBTREE, L"(sAMAccountName=alice)", attrs, 0,
                                   nullptr, nullptr, nullptr, 0, &res) != LDAP_SUCCESS ||
                ldap_count_entries(fresh.ld, res) != 1)
                ++failures;
            ldap_msgfree(res);
        });
    }
    for (std::thread& t : threads)
        t.join();
    threads.clear();
    EXPECT_EQ(failures.load(), 0);

    // Bound once (LDAP allows no other operation during a bind), then
    // searched from every thread at once.
    auto bound = wldap_test::LocalHandle();
    LDAP* ld = bound->ld;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::wstring const filter = L"(cn=Item" + std::to_wstring(t * kRounds + i) + L")";
                ULONG count = 0;
                ULONG const rc = CountItems(ld, filter.c_str(), &count);
                if (rc != LDAP_SUCCESS || count != 1 || LdapGetLastError() != LDAP_SUCCESS)
                    ++failures;
            }
            LDAPMessage* res = nullptr;
            ULONG const rc = ldap_search_ext_sW(ld, L"CN=Missing,DC=wldap,DC=test", LDAP_SCOPE_BASE, nullptr,
                                                nullptr, 0, nullptr, nullptr, nullptr, 0, &res);
            // Each call's code is its own, whatever the others got.
            if (rc != LDAP_NO_SUCH_OBJECT || LdapGetLastError() != LDAP_NO_SUCH_OBJECT)
                ++failures;
            ldap_msgfree(res);
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(WldapConcurrency, AClosedSocketEndsTheSearchesOfEveryThread)
{
    WldapEnv::Get();
    wldap_test::Handle h(ldap_initW(kHost, LDAP_PORT));
    ASSERT_EQ(ldap_bind_sW(h.ld, nullptr, nullptr, LDAP_AUTH_NEGOTIATE), LDAP_SUCCESS);
    SOCKET socket = 0;
    ASSERT_EQ(ldap_get_optionW(h.ld, LDAP_OPT_SOCKET, &socket), LDAP_SUCCESS);

    constexpr int kThreads = 6;
    std::atomic<int> started{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ++started;
            // Searches until the connection is gone; each ends one way or
            // the other. The deadline ends only a thread whose searches go
            // on succeeding after the close, which counts as unexpected.
            for (auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                 std::chrono::steady_clock::now() < deadline;) {
                ULONG count = 0;
                ULONG const rc = CountItems(h.ld, L"(cn=Item1*)", &count);
                if (rc == LDAP_SERVER_DOWN)
                    return;
                if (rc != LDAP_SUCCESS)
                    ++unexpected;
            }
            ++unexpected;
        });
    }
    while (started.load() < kThreads)
        std::this_thread::yield();
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(unexpected.load(), 0);
    ULONG count = 0;
    EXPECT_EQ(CountItems(h.ld, L"(cn=Item1)", &count), LDAP_SERVER_DOWN);
    EXPECT_EQ(h.ld->ld_errno, LDAP_SERVER_DOWN);
}

// A connection whose sending side is gone: the next request's write fails
// with EPIPE, which must come back as a code, not as a SIGPIPE ending the
// process, and the thread's signal state stays as it was.
TEST(WldapConcurrency, AWriteToAClosedConnectionIsACodeNotASignal)
{
    WldapEnv::Get();
    wldap_test::Handle h(ldap_initW(kHost, LDAP_PORT));
    ASSERT_EQ(ldap_bind_sW(h.ld, nullptr, nullptr, LDAP_AUTH_NEGOTIATE), LDAP_SUCCESS);
    SOCKET socket = 0;
    ASSERT_EQ(ldap_get_optionW(h.ld, LDAP_OPT_SOCKET, &socket), LDAP_SUCCESS);
    ASSERT_EQ(::shutdown(static_cast<int>(socket), SHUT_WR), 0);
    ULONG count = 0;
    EXPECT_NE(CountItems(h.ld, L"(cn=Item1)", &count), static_cast<ULONG>(LDAP_SUCCESS));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

} // namespace
