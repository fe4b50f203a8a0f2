/*
 * Exercises the HTTP service configuration calls of Httpapi.dll through pointers fetched at run
 * time, then the two platform functions that read an SSL binding from registry text and values.
 * The fixture loads the library and wraps the raw calls, so that a test hands over an endpoint and
 * a hash and gets a status code back. Bindings can only be set between initialise and terminate,
 * and the longer test walks one binding through its life in that order, with the state left by one
 * step being the input of the next. The parser tests need neither the library nor the fixture.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/httpapi.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"

namespace {

using Bytes = std::vector<BYTE>;

using InitializeFn = ULONG (*)(HTTPAPI_VERSION, ULONG, void*);
using TerminateFn = ULONG (*)(ULONG, void*);
using SetFn = ULONG (*)(HANDLE, HTTP_SERVICE_CONFIG_ID, void*, ULONG, OVERLAPPED*);
using QueryFn = ULONG (*)(HANDLE, HTTP_SERVICE_CONFIG_ID, void*, ULONG, void*, ULONG, ULONG*, OVERLAPPED*);

// Address and port go in byte by byte, in network order whatever the byte order of the host: port
// 443 is 0x01BB and is stored as 01 BB. The rest of the structure stays zero, which the
// whole-structure memcmp checks below depend on.
SOCKADDR_IN Endpoint(BYTE a, BYTE b, BYTE c, BYTE d, unsigned port)
{
    SOCKADDR_IN in{};
    in.sin_family = 2;
    BYTE const address[4] = {a, b, c, d};
    std::memcpy(&in.sin_addr, address, 4);
    BYTE const p[2] = {static_cast<BYTE>(port >> 8), static_cast<BYTE>(port)};
    std::memcpy(&in.sin_port, p, 2);
    return in;
}

// Members are built before SetUp runs and destroyed after TearDown, so m_root exists before the
// library is loaded and outlives the FreeLibrary call.
class HttpApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_module = LoadLibraryW(L"Httpapi.dll");
        ASSERT_NE(m_module, nullptr);
        m_init = reinterpret_cast<InitializeFn>(GetProcAddress(m_module, "HttpInitialize"));
        m_term = reinterpret_cast<TerminateFn>(GetProcAddress(m_module, "HttpTerminate"));
        m_set = reinterpret_cast<SetFn>(GetProcAddress(m_module, "HttpSetServiceConfiguration"));
        m_delete = reinterpret_cast<SetFn>(GetProcAddress(m_module, "HttpDeleteServiceConfiguration"));
        m_query = reinterpret_cast<QueryFn>(GetProcAddress(m_module, "HttpQueryServiceConfiguration"));
        // A fatal failure in SetUp keeps the test body from running, so the tests can call these
        // pointers without checking them.
        ASSERT_TRUE(m_init && m_term && m_set && m_delete && m_query);
    }
    void TearDown() override { FreeLibrary(m_module); }

    // The record only points at the caller's endpoint and hash, so both must stay alive until the
    // call returns. An empty hash gives length 0, which one test uses on purpose.
    ULONG Set(SOCKADDR_IN& endpoint, Bytes& hash, wchar_t const* store = L"MY", DWORD flags = 0)
    {
        HTTP_SERVICE_CONFIG_SSL_SET set{};
        set.KeyDesc.pIpPort = reinterpret_cast<SOCKADDR*>(&endpoint);
        set.ParamDesc.SslHashLength = static_cast<ULONG>(hash.size());
        set.ParamDesc.pSslHash = hash.data();
        set.ParamDesc.pSslCertStoreName = const_cast<wchar_t*>(store);
        set.ParamDesc.DefaultFlags = flags;
        return m_set(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set, nullptr);
    }
    // Only the key is filled in; the parameter part stays zero because the endpoint alone names
    // the binding to remove.
    ULONG Delete(SOCKADDR_IN& endpoint)
    {
        HTTP_SERVICE_CONFIG_SSL_SET set{};
        set.KeyDesc.pIpPort = reinterpret_cast<SOCKADDR*>(&endpoint);
        return m_delete(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set, nullptr);
    }
    // Asks twice: first with no buffer to learn the size, then with one of that size. On success
    // the pointers inside the returned record are read through answer, so that vector must be kept
    // unchanged while they are in use.
    ULONG Query(SOCKADDR_IN& endpoint, std::vector<std::uint64_t>& answer, ULONG* needed)
    {
        HTTP_SERVICE_CONFIG_SSL_QUERY query{};
        query.QueryDesc = HttpServiceConfigQueryExact;
        query.KeyDesc.pIpPort = reinterpret_cast<SOCKADDR*>(&endpoint);
        ULONG const first = m_query(nullptr, HttpServiceConfigSSLCertInfo, &query, sizeof query, nullptr, 0, needed,
                                    nullptr);
        // Any other code, such as not found, goes straight back and leaves answer as it was.
        if (first != ERROR_INSUFFICIENT_BUFFER)
            return first;
        // 64-bit elements give the storage the alignment that a structure holding pointers needs.
        // The division rounds down and the added element covers the rest: 100 bytes give 13
        // elements, or 104 bytes.
        answer.assign(*needed / 8 + 1, 0);
        return m_query(nullptr, HttpServiceConfigSSLCertInfo, &query, sizeof query, answer.data(), *needed, needed,
                       nullptr);
    }

    platform::ScopedMachineRoot m_root;
    HMODULE m_module = nullptr;
    InitializeFn m_init = nullptr;
    TerminateFn m_term = nullptr;
    SetFn m_set = nullptr;
    SetFn m_delete = nullptr;
    QueryFn m_query = nullptr;
};

TEST_F(HttpApi, BindingIsSetFoundReplacedOnlyAfterDeletionAndRemoved)
{
    SOCKADDR_IN endpoint = Endpoint(0, 0, 0, 0, 443);
    // Twenty different bytes, 0xA0 to 0xB3, so a shifted or reordered copy would not compare
    // equal.
    Bytes hash(20);
    for (std::size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<BYTE>(0xA0 + i);
    EXPECT_EQ(Set(endpoint, hash), ERROR_INVALID_HANDLE); // not initialised
    ASSERT_EQ(m_init(HTTPAPI_VERSION_1, HTTP_INITIALIZE_CONFIG, nullptr), 0u);

    EXPECT_EQ(Set(endpoint, hash), 0u);
    EXPECT_EQ(Set(endpoint, hash), ERROR_ALREADY_EXISTS);

    // The registry entry other processes read.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            L"SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters\\SslBindingInfo\\0.0.0.0:443", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    BYTE stored[64];
    DWORD size = sizeof stored, type = 0;
    ASSERT_EQ(RegQueryValueExW(key, L"SslCertHash", nullptr, &type, stored, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(Bytes(stored, stored + size), hash);
    // The size is both input and output: the previous call left the length of the hash in it, so
    // the full capacity has to be put back before the next read.
    size = sizeof stored;
    ASSERT_EQ(RegQueryValueExW(key, L"SslCertStoreName", nullptr, &type, stored, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // The stored text has two bytes per character, low byte first, with its terminator included:
    // six bytes for MY.
    EXPECT_EQ(Bytes(stored, stored + size), (Bytes{'M', 0, 'Y', 0, 0, 0}));
    RegCloseKey(key);

    std::vector<std::uint64_t> answer;
    ULONG needed = 0;
    ASSERT_EQ(Query(endpoint, answer, &needed), 0u);
    auto const* set = reinterpret_cast<HTTP_SERVICE_CONFIG_SSL_SET const*>(answer.data());
    // Strictly greater, because the answer also has to hold the hash, store name and address that
    // the record points to.
    EXPECT_GT(needed, sizeof(HTTP_SERVICE_CONFIG_SSL_SET));
    ASSERT_EQ(set->ParamDesc.SslHashLength, 20u);
    EXPECT_EQ(std::memcmp(set->ParamDesc.pSslHash, hash.data(), 20), 0);
    EXPECT_STREQ(set->ParamDesc.pSslCertStoreName, L"MY");
    EXPECT_EQ(std::memcmp(set->KeyDesc.pIpPort, &endpoint, sizeof endpoint), 0);
    EXPECT_EQ(set->ParamDesc.DefaultFlags, 0u);

    // Another endpoint is another binding; a small buffer gives the size again.
    SOCKADDR_IN other = Endpoint(10, 0, 0, 1, 443);
    EXPECT_EQ(Query(other, answer, &needed), ERROR_FILE_NOT_FOUND);
    HTTP_SERVICE_CONFIG_SSL_QUERY query{HttpServiceConfigQueryExact, {reinterpret_cast<SOCKADDR*>(&endpoint)}, 0};
    ULONG again = 0;
    EXPECT_EQ(m_query(nullptr, HttpServiceConfigSSLCertInfo, &query, sizeof query, answer.data(), 10, &again, nullptr),
              ERROR_INSUFFICIENT_BUFFER);
    // needed still has to hold the size from the first successful query, so the comparison also
    // relies on the not-found lookup in between leaving it alone.
    EXPECT_EQ(again, needed);

    EXPECT_EQ(Delete(endpoint), 0u);
    EXPECT_EQ(Delete(endpoint), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Query(endpoint, answer, &needed), ERROR_FILE_NOT_FOUND);
    // Hash, store and flags all differ from the first binding, so values left over from the
    // deleted one would show up in the checks that follow.
    hash[0] = 1;
    EXPECT_EQ(Set(endpoint, hash, L"Root", 2), 0u);
    ASSERT_EQ(Query(endpoint, answer, &needed), 0u);
    // The query refilled answer and may have moved its storage, so the earlier pointer can't be
    // used any more.
    set = reinterpret_cast<HTTP_SERVICE_CONFIG_SSL_SET const*>(answer.data());
    EXPECT_STREQ(set->ParamDesc.pSslCertStoreName, L"Root");
    EXPECT_EQ(set->ParamDesc.DefaultFlags, 2u);
    EXPECT_EQ(static_cast<BYTE const*>(set->ParamDesc.pSslHash)[0], 1);

    EXPECT_EQ(m_term(HTTP_INITIALIZE_CONFIG, nullptr), 0u);
    // The one successful initialise was already matched by the terminate before, so a second one
    // has nothing to end.
    EXPECT_EQ(m_term(HTTP_INITIALIZE_CONFIG, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(HttpApi, RefusesWhatItDoesNotKeep)
{
    ASSERT_EQ(m_init(HTTPAPI_VERSION_1, HTTP_INITIALIZE_CONFIG, nullptr), 0u);
    EXPECT_EQ(m_init(HTTPAPI_VERSION{3, 0}, HTTP_INITIALIZE_CONFIG, nullptr), ERROR_INVALID_PARAMETER);
    SOCKADDR_IN v6 = Endpoint(0, 0, 0, 0, 443);
    // Address and port are the ones the test above binds with success; the family is what makes
    // this endpoint unacceptable.
    v6.sin_family = 23;
    Bytes hash(20, 1);
    EXPECT_EQ(Set(v6, hash), ERROR_INVALID_PARAMETER);
    SOCKADDR_IN endpoint = Endpoint(127, 0, 0, 1, 8443);
    Bytes none;
    EXPECT_EQ(Set(endpoint, none), ERROR_INVALID_PARAMETER);
    HTTP_SERVICE_CONFIG_SSL_SET set{};
    set.KeyDesc.pIpPort = reinterpret_cast<SOCKADDR*>(&endpoint);
    EXPECT_EQ(m_set(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set - 1, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_set(nullptr, HttpServiceConfigUrlAclInfo, &set, sizeof set, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_term(HTTP_INITIALIZE_CONFIG, nullptr), 0u);
}

TEST(SslBindingKey, ParsesDottedAddressAndPortOnly)
{
    struct Case {
        wchar_t const* text;
        bool ok;
    };
    // The pairs sit on both sides of a limit where there is one: port 65535 is accepted and 65536
    // is not. The others lack a part, leave one empty or use another address form.
    for (Case const& c : {Case{L"0.0.0.0:443", true}, Case{L"192.168.0.10:65535", true}, Case{L"1.2.3.4:65536", false},
                          Case{L"256.0.0.1:443", false}, Case{L"1.2.3:443", false}, Case{L"1.2.3.4", false},
                          Case{L"1.2.3.4:", false}, Case{L"[::1]:443", false}, Case{L"1..3.4:1", false},
                          Case{L"", false}}) {
        auto const parsed = platform::ParseSslBindingKey(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << std::string(c.text, c.text + std::wcslen(c.text));
    }
    auto const parsed = platform::ParseSslBindingKey(L"192.168.0.10:443");
    ASSERT_TRUE(parsed);
    SOCKADDR_IN const expected = Endpoint(192, 168, 0, 10, 443);
    // Compares the padding of the structure too, so the parser has to leave it zero as Endpoint
    // does.
    EXPECT_EQ(std::memcmp(&*parsed, &expected, sizeof expected), 0);
}

TEST(SslBindingRecord, RefusesValuesOfTheWrongShape)
{
    using Values = std::map<std::wstring, platform::RegistryValue>;
    // The value names are in lower case here, unlike the SslCertHash spelling used with the
    // registry calls above. The flags are four bytes, low byte first, so 2, 0, 0, 0 reads as 2.
    Values const good{{L"sslcerthash", {REG_BINARY, Bytes(20, 7)}},
                      {L"sslcertstorename", {REG_SZ, {'M', 0, 'Y', 0, 0, 0}}},
                      {L"defaultflags", {REG_DWORD, {2, 0, 0, 0}}}};
    auto const b = platform::ReadSslBinding(good);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->storeName, L"MY");
    EXPECT_EQ(b->flags, 2u);
    struct Case {
        char const* what;
        wchar_t const* name;
        platform::RegistryValue value;
    };
    for (Case const& c : {Case{"empty hash", L"sslcerthash", {REG_BINARY, {}}},
                          Case{"hash as text", L"sslcerthash", {REG_SZ, {'a', 0}}},
                          Case{"hash too long", L"sslcerthash", {REG_BINARY, Bytes(65, 1)}},
                          Case{"short flags", L"defaultflags", {REG_DWORD, {1, 0}}},
                          Case{"app id of 15 bytes", L"appid", {REG_BINARY, Bytes(15, 0)}},
                          Case{"store as binary", L"sslcertstorename", {REG_BINARY, {'M', 0}}}}) {
        // Each case starts from a fresh valid copy and changes one value, so a refusal can only
        // come from that value. The appid entry is missing from the valid set, which shows that it
        // may be absent but is checked when present.
        Values v = good;
        v[c.name] = c.value;
        EXPECT_FALSE(platform::ReadSslBinding(v)) << c.what;
    }
}

} // namespace
