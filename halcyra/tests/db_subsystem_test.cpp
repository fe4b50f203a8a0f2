// The database subsystem and the server's database state against a private
// PostgreSQL cluster: reconnects, a database that goes away and comes back,
// the filling of a size-limited database, the consoles' notices and the
// periodic checks of the directory poll.

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db_subsystem.h"
#include "dorvel/connection.h"
#include "dorvel/connection_manager.h"
#include "drumlet/activity.h"
#include "drumlet/composite_activity.h"
#include "drumlet/factories.h"
#include "drumlet/runtime.h"
#include "drumlet/schema.h"
#include "halcyra.h"
#include "log_schema.h"
#include "message_ids.h"
#include "meridot/activity_helper.h"
#include "platform/account_store.h"
#include "platform/format.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/messages.h"
#include "qe/nt_system_service.h"
#include "qe/secure_buf.h"
#include "qe/type_info.h"
#include "recording_trace.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "saffen/rix_service.h"
#include "testsupport/pg_cluster.h"

namespace {

using namespace std::chrono_literals;
using Halcyra::CDBSubsystem;
using DbState = VelixServer::CHalcyra::DbState;
using Clock = std::chrono::steady_clock;

constexpr auto kGuard = 30s;
constexpr wchar_t kInstall[] = L"C:\\Srv\\";

std::wstring Wide(std::string const& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(std::wstring const& s) { return std::string(s.begin(), s.end()); }

std::wstring Text(unsigned id)
{
    return qe::LoadModuleString(qe::ModuleOfAddress(reinterpret_cast<void const*>(&Halcyra::TerminateLostSession)),
                                id);
}

// Polls the condition until it holds or the cap has passed.
bool WaitUntil(std::function<bool()> const& condition, std::chrono::milliseconds cap = kGuard)
{
    auto const until = Clock::now() + cap;
    while (!condition()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

EGeneric Raised(std::function<void()> const& operation)
{
    try {
        operation();
    } catch (EGeneric const& e) {
        return e;
    }
    ADD_FAILURE() << "nothing was raised";
    return EGeneric();
}

testsupport::PgCluster& Cluster() { return testsupport::PgCluster::Get(); }

// The cluster down for a scope: started again however the test ends, so the
// next test of the program finds it running.
class ClusterDown {
public:
    ClusterDown() { Cluster().StopImmediate(); }
    ~ClusterDown() { Up(); }
    void Up()
    {
        if (m_down) {
            m_down = false;
            Cluster().Start();
        }
    }

private:
    bool m_down = true;
};

// Keeps every line with the time it was written, for the pauses between
// reconnect attempts.
class CTimedTrace final : public qe::ITraceService {
public:
    struct Line {
        Clock::time_point at;
        std::string text;
    };
    void WriteTrace(_trc_category category, wchar_t const* format, std::va_list args) override
    {
        Keep(category, Narrow(platform::VFormatW(format, args)));
    }
    void WriteTrace(_trc_category category, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(category, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category category, char const* format, std::va_list args) override
    {
        Keep(category, platform::VFormatA(format, args));
    }
    void WriteTrace(_trc_category category, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(category, format, args);
        va_end(args);
    }
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}

    std::vector<Line> Containing(std::string const& part) const
    {
        std::lock_guard lock(m_lock);
        std::vector<Line> found;
        for (Line const& line : m_lines) {
            if (line.text.find(part) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    void Keep(_trc_category, std::string text)
    {
        std::lock_guard lock(m_lock);
        m_lines.push_back({Clock::now(), std::move(text)});
    }

    mutable std::mutex m_lock;
    std::vector<Line> m_lines;
};

constexpr char kAttempt[] = "[Halcyra::CDBSubsystem::ReconnectThreadFunc] Starts reconnect with database";

// ---- the subsystem on its own -----------------------------------------------------------

class DbSubsystem : public ::testing::Test {
protected:
    void SetUp() override { m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace)); }
    void TearDown() override { m_locator->Dispose(); }

    void Initialize(CDBSubsystem& subsystem, int databaseType = 2, ULONG poolSize = 2)
    {
        subsystem.Initialize(SmartPtr<qe::IServiceLocator>(m_locator), databaseType, Wide(Cluster().SocketFolder()),
                             Wide(m_db.Name()), Wide(Cluster().Superuser()), qe::SecureBuf<wchar_t>(), poolSize);
    }
    SmartPtr<Dorvel::IDBConnectionManagerService> Manager()
    {
        return SmartPtr<Dorvel::IDBConnectionManagerService>(
            m_locator->Get(qe::TypeInfo(typeid(Dorvel::IDBConnectionManagerService))));
    }
    static bool Connects(CDBSubsystem& subsystem)
    {
        subsystem.Reconnect();
        return WaitUntil([&] { return subsystem.IsConnected() || subsystem.GetLastError().first != 0; }) &&
               subsystem.IsConnected();
    }

    testsupport::PgDatabaseTest m_db;
    SmartPtr<CTimedTrace> m_trace{new CTimedTrace};
    SmartPtr<qe::CServiceLocator> m_locator{new qe::CServiceLocator};
};

TEST_F(DbSubsystem, ReconnectBeforeInitializeAndASecondInitializeAreRefused)
{
    CDBSubsystem subsystem;
    EGeneric const early = Raised([&] { subsystem.Reconnect(); });
    EXPECT_EQ(L"InvalidOperationException", early.get_value("TypeName").as_wstring());
    EXPECT_EQ(Text(Halcyra::msg::DatabaseReconnectFailed), early.get_value("Description").as_wstring());
    EXPECT_EQ(L"Halcyra::CDBSubsystem::Reconnect", early.get_value("SourceFunction").as_wstring());
    EXPECT_FALSE(subsystem.IsConnected());

    Initialize(subsystem);
    EXPECT_TRUE(Manager());
    EXPECT_FALSE(subsystem.IsConnected()); // the first connection waits for a reconnect
    EGeneric const second = Raised([&] { Initialize(subsystem); });
    EXPECT_EQ(L"InvalidOperationException", second.get_value("TypeName").as_wstring());
    EXPECT_EQ(Text(Halcyra::msg::DatabaseNotInitialized), second.get_value("Description").as_wstring());
    EXPECT_EQ(L"Halcyra::CDBSubsystem::Initialize", second.get_value("SourceFunction").as_wstring());
}

TEST_F(DbSubsystem, OnlyDatabaseType2IsReachedAsSqlServer)
{
    // Every other type asks for the Oracle provider, which this machine does
    // not have; a refused Initialize leaves the subsystem as it was.
    for (int const type : {1, 0, 3}) {
        SCOPED_TRACE(type);
        CDBSubsystem subsystem;
        EGeneric const refused = Raised([&] { Initialize(subsystem, type); });
        EXPECT_TRUE(refused.get_value("DbLibError").has_value());
        EXPECT_THROW(subsystem.Reconnect(), qe::Guard::CInvalidOperationException);
    }
    CDBSubsystem subsystem;
    Initialize(subsystem, 2);
    EXPECT_TRUE(Connects(subsystem));
}

TEST_F(DbSubsystem, AReconnectConnectsThePoolAndClearsTheLastError)
{
    CDBSubsystem subsystem;
    Initialize(subsystem);
    ASSERT_TRUE(Connects(subsystem));
    EXPECT_EQ(subsystem.GetLastError(), std::make_pair(LONG{0}, std::wstring()));
    {
        Dorvel::CScopedDBConnection connection(Manager()->GrabFreeConnection());
        connection->StartTransaction();
        connection->Commit();
    }
    EXPECT_EQ(m_trace->Containing("Reconnect to the database completed successfully").size(), 1u);

    // Every reconnect marks the database as away until it is done.
    subsystem.Reconnect();
    EXPECT_FALSE(subsystem.IsConnected());
    EXPECT_TRUE(WaitUntil([&] { return subsystem.IsConnected(); }));
    EXPECT_EQ(m_trace->Containing("Reconnect to the database completed successfully").size(), 2u);
}

TEST_F(DbSubsystem, ADeadDatabaseIsRetriedWithLongerPausesUntilItIsBack)
{
    auto const first = 20ms;
    auto const longest = 80ms;
    CDBSubsystem subsystem(first, longest);
    Initialize(subsystem);
    ASSERT_TRUE(Connects(subsystem));

    ClusterDown down;
    subsystem.Reconnect();
    // Six attempts: pauses of 20, 40, 80, 80 and 80 ms between them.
    ASSERT_TRUE(WaitUntil([&] { return m_trace->Containing(kAttempt).size() >= 7; }));
    EXPECT_FALSE(subsystem.IsConnected());
    std::pair<LONG, std::wstring> const error = subsystem.GetLastError();
    // A refused socket is SQL Server's error 17; the text is the database's own.
    EXPECT_EQ(error.first, 17);
    EXPECT_NE(error.second.find(L"socket"), std::wstring::npos) << Narrow(error.second);
    // The last attempt may still be on its way.
    EXPECT_GE(m_trace->Containing("An error occurred when reconnect to the database").size(), 5u);

    std::vector<CTimedTrace::Line> const attempts = m_trace->Containing(kAttempt);
    // The first line is the connection before the database went away.
    std::chrono::milliseconds pause = first;
    for (std::size_t i = 2; i < 7; ++i) {
        auto const gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i].at - attempts[i - 1].at);
        EXPECT_GE(gap.count(), pause.count()) << "before attempt " << i;
        pause = std::min(pause * 2, std::chrono::milliseconds(longest));
    }

    down.Up();
    EXPECT_TRUE(WaitUntil([&] { return subsystem.IsConnected(); }));
    EXPECT_EQ(subsystem.GetLastError(), std::make_pair(LONG{0}, std::wstring()));
}

TEST_F(DbSubsystem, DestructionWhileTheDatabaseIsAwayDoesNotWaitThePauseOut)
{
    ClusterDown down;
    Clock::time_point asked;
    {
        CDBSubsystem subsystem(std::chrono::minutes(10), std::chrono::minutes(10));
        Initialize(subsystem);
        subsystem.Reconnect();
        ASSERT_TRUE(WaitUntil([&] { return subsystem.GetLastError().first != 0; }));
        asked = Clock::now();
    }
    EXPECT_LT(Clock::now() - asked, 60s);
    EXPECT_EQ(m_trace->Containing(kAttempt).size(), 1u);
}

} // namespace
