#pragma once
// An object model that the configuration load fills from a private slapd,
// for the query tests: this computer as the security domain's server, the
// server SRV2 (rid 4100) below it, and the agents PC1 (4001) and PC3 (4003)
// of this server and PC2 (4002) of SRV2, all in the unit Sales. The
// directory lives as long as the test suite; each test loads its own model.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/smart_ptr.h"
#include "meridot_test_support.h"
#include "rix/rix.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "server_info_fake.h"
#include "trace_lines.h"

namespace platform {
class ScopedMachineRoot;
}
namespace yarrick_test {
class SlapdServer;
}

namespace meridot_test {

inline constexpr wchar_t kSeededTemp[] = L"C:\\Server\\Temp\\";

// What tells one suite's directory from another's: each registers its own
// directory name in the process's endpoint map.
struct SeededDomain {
    char const* folderPattern; // for mkdtemp
    wchar_t const* host;
    std::wstring domain; // the security domain's id
    std::wstring key;    // its crypto key's id
    // Recovery keys too (RecoveryKeySeed), and the computer PC9 (4009) with
    // an account but no agent record.
    bool recoveryKeys = false;
};

// The recovery keys of a seed that asks for them, by the computer's rid:
// PC1 a computer key (FDE, with a comment beyond the basic plane) and a
// removable-drive key without date; PC2 (below SRV2) a computer key of the
// earlier kind 0; PC3 a DSKCRYPT computer key and a key of kind 3; 4099, a
// computer without account, a computer key; PC9 a computer key and a
// removable-drive key. Ids "RK-<computer>-<kind>", first stored in this order.
struct RecoveryKeySeedKey {
    unsigned rid;
    std::wstring id;
    std::uint32_t kind;
    std::wstring subsystem;
    std::int64_t time;
    std::wstring comment;
};
std::vector<RecoveryKeySeedKey> const& RecoveryKeySeed();

// The SID of another account of this computer's domain.
std::wstring SiblingSid(std::wstring const& self, unsigned rid);

class CQueryServerFake : public CServerInfoFake {
public:
    std::wstring GetTempDirectory() override { return kSeededTemp; }
    std::wstring GetArchiveDirectory() override { return L"C:\\Server\\Archive\\"; }
    std::wstring GetRepositoryDirectory() override { return L"C:\\Server\\Repository\\"; }
    void SetCorruptJournalPending(bool) override {}
    bool IsCorruptJournalPending() override { return false; }
};

class SeededModelTest : public ::testing::Test {
protected:
    explicit SeededModelTest(SeededDomain const& domain);

    // For the suite's SetUpTestSuite and TearDownTestSuite.
    static void StartDirectory(SeededDomain const& domain);
    static void StopDirectory();

    // The services a load and a query ask for, into the locator.
    void AddServices();
    // The load from the directory, and an empty temporary folder.
    void LoadModel();
    void TearDown() override;

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    static yarrick_test::SlapdServer* s_server;
    static platform::ScopedMachineRoot* s_root;
    static std::string s_folder;
    static std::wstring s_self;

    SmartPtr<qe::IServiceLocator> m_locator;
    SmartPtr<qe::IServiceProvider> m_provider;
    SmartPtr<CTraceLines> m_lines{new CTraceLines};
    SmartPtr<CQueryServerFake> m_server{new CQueryServerFake};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<VelixServer::IRixService> m_rixService{new VelixServer::CRixService(m_rix)};
    SmartPtr<VelixServer::IYarrickService> m_store;
};

} // namespace meridot_test
