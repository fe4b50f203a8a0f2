#pragma once
// The directory all store tests read: one slapd for the test program, started
// and seeded when a test first asks for it (see directory_env.cpp for what it holds), with the endpoint map of a
// fresh machine root pointing at it.

#include <memory>
#include <string>

#include "seed_writer.h"
#include "slapd_server.h"
#include "yarrick/yarrick.h"

namespace yarrick_test {

// Names the seed uses.
inline constexpr wchar_t kHost[] = L"dirsrv.alpha.test";
inline constexpr std::uint32_t kLocalPort = 389;
inline constexpr std::uint32_t kPort = 3890;
inline constexpr std::uint32_t kSslPort = 636;
inline constexpr wchar_t kSdA[] = L"0a0a0a0a-1111-4111-8111-aaaaaaaaaaaa";
inline constexpr wchar_t kSdB[] = L"0b0b0b0b-2222-4222-8222-bbbbbbbbbbbb";
inline constexpr wchar_t kSdP[] = L"0c0c0c0c-3333-4333-8333-cccccccccccc";
inline constexpr int kPagingAgents = 1200;

std::wstring Sid(unsigned domain, unsigned rid);

// Each wide character as one byte: the names the tests compare are ASCII.
inline std::string Narrow(std::wstring const& text) { return std::string(text.begin(), text.end()); }

class DirectoryEnv {
public:
    static DirectoryEnv& Get();

    SlapdServer& Server() { return *m_server; }
    SeedDirectory const& Seed() const { return m_seed; }
    std::string const& CaFile() const { return m_caFile; }

    // A store over the local socket (SASL EXTERNAL) or, with a user, over the
    // loopback port (or ldaps).
    std::shared_ptr<Yarrick2::IYarrick> Open() const;
    std::shared_ptr<Yarrick2::IYarrick> OpenAs(std::wstring const& user, std::wstring password, bool ssl) const;

    void SetUp();
    void TearDown();

private:
    SeedDirectory m_seed;
    std::unique_ptr<SlapdServer> m_server;
    std::string m_folder;
    std::string m_caFile;
};

// The program's directory, started by the first test that asks for it.
inline DirectoryEnv& Env() { return DirectoryEnv::Get(); }

} // namespace yarrick_test
