// The cache of user-activity files with real files in a fresh machine root,
// deleted by the server's real deletion service. The tests drive the aging
// passes themselves; the cache's own timer is a day long and never fires.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ko/exceptions.h"
#include "platform/scoped_machine_root.h"
#include "qe/async_delete_file_service.h"
#include "qe/locator.h"
#include "recording_trace.h"
#include "ua_cashe_service.h"
#include "wait_until.h"

namespace {

using Halcyra::CUaCasheServiceCore;
using Halcyra::IUaFilesHelper;
using halcyra_test::WaitUntil;

constexpr ULONG kDay = 24 * 3600;
constexpr char kTick[] = "[Halcyra::CUaCasheServiceCore::timerCallback] Deleting UA files from cache";

class UaCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_root.Path() + "/c/ua");
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_locator->Add(typeid(qe::IAsyncDeleteFileService), SmartPtr<qe::IService>(m_deleter));
        m_cache = SmartPtr<CUaCasheServiceCore>(new CUaCasheServiceCore(m_locator, kDay));
    }
    void TearDown() override
    {
        m_cache->Dispose();
        m_deleter->Dispose();
    }

    // A real file under the machine root; its path as the activities give it.
    std::wstring File(std::string const& name)
    {
        std::ofstream(Host(name)) << name;
        return L"C:\\ua\\" + std::wstring(name.begin(), name.end()) + L".vtua";
    }
    std::string Host(std::string const& name) const { return m_root.Path() + "/c/ua/" + name + ".vtua"; }
    bool Exists(std::string const& name) const { return std::filesystem::exists(Host(name)); }

    // Everything queued for deletion so far has been dealt with: the
    // service works its queue in order, so a file queued last is gone last.
    void Drain()
    {
        static int serial = 0;
        std::string const marker = "marker" + std::to_string(++serial);
        m_deleter->PushFileForDelete(File(marker));
        ASSERT_TRUE(WaitUntil([&] { return !Exists(marker); }));
    }
    void Tick()
    {
        m_cache->timerCallback(SmartPtr<SmartPtrObj>());
        Drain();
    }
    std::vector<std::wstring> Files(std::vector<std::wstring> const& ids)
    {
        SmartPtr<IUaFilesHelper> const helper = m_cache->GetUaFiles(ids);
        if (!helper)
            return {};
        return {helper->GetFiles().begin(), helper->GetFiles().end()};
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<quornel_test::CRecordingTrace> m_trace{new quornel_test::CRecordingTrace};
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<qe::CAsyncDeleteFileServiceCore> m_deleter{new qe::CAsyncDeleteFileServiceCore(m_locator, true)};
    SmartPtr<CUaCasheServiceCore> m_cache;
};

TEST_F(UaCache, ConstructionNeedsALocatorAndALifeTime)
{
    EXPECT_TRUE(m_cache->IsScheduled());
    EXPECT_EQ(kDay, m_cache->GetLifeTime());
    struct Case {
        char const* what;
        SmartPtr<qe::IServiceLocator> locator;
        ULONG lifeTime;
        char const* typeName;
        char const* argument;
    } const cases[] = {
        {"no locator", SmartPtr<qe::IServiceLocator>(), kDay, "NullArgumentException", "spServiceLocator"},
        // A zero period would make the timer fire once, and the cache never age again.
        {"a life time of 0", m_locator, 0, "ArgumentException", "lifeTimeSeconds"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            CUaCasheServiceCore const refused(c.locator, c.lifeTime);
            ADD_FAILURE() << "accepted";
        } catch (EGeneric const& e) {
            EXPECT_EQ(c.typeName, e.get_value("TypeName").as_string());
            EXPECT_EQ(c.argument, e.get_value("ArgumentName").as_string());
            EXPECT_EQ("Halcyra::CUaCasheServiceCore::CUaCasheServiceCore",
                      e.get_value("SourceFunction").as_string());
        }
    }
    m_cache->Dispose();
    EXPECT_FALSE(m_cache->IsScheduled());
}

TEST_F(UaCache, LookupsKeepTheOrderAskedForAndFailWhole)
{
    std::wstring const a = File("a"), b = File("b"), later = File("later");
    m_cache->AddUaFile(L"A", a);
    m_cache->AddUaFile(L"A", later); // the first path of an id stays
    m_cache->AddUaFile(L"b", b);
    EXPECT_EQ((std::vector<std::wstring>{b, a}), Files({L"b", L"A"}));
    EXPECT_EQ((std::vector<std::wstring>{a}), Files({L"A"}));
    SmartPtr<IUaFilesHelper> const one = m_cache->GetUaFiles(L"b");
    ASSERT_TRUE(one);
    EXPECT_EQ((std::list<std::wstring>{b}), one->GetFiles());
    // Ids compare exactly; one unknown id among known ones gives nothing.
    EXPECT_FALSE(m_cache->GetUaFiles(L"a"));
    EXPECT_FALSE(m_cache->GetUaFiles(std::vector<std::wstring>{L"A", L"missing", L"b"}));
}

TEST_F(UaCache, AFileGoesAtTheSecondTickWithoutReaders)
{
    std::wstring const first = File("first");
    m_cache->AddUaFile(L"first", first);
    // Refused for its id, yet given to the cache: it ages alike.
    m_cache->AddUaFile(L"first", File("refused"));
    Tick();
    // Aged, still there and still handed out.
    EXPECT_TRUE(Exists("first"));
    EXPECT_TRUE(Exists("refused"));
    EXPECT_EQ((std::vector<std::wstring>{first}), Files({L"first"}));
    m_cache->AddUaFile(L"second", File("second"));
    Tick();
    EXPECT_FALSE(Exists("first"));
    EXPECT_FALSE(Exists("refused"));
    EXPECT_TRUE(Files({L"first"}).empty());
    EXPECT_TRUE(Exists("second"));
    Tick();
    EXPECT_FALSE(Exists("second"));
    EXPECT_EQ(3u, m_trace->CountStarting(kTick));
    // A lookup that failed let its reader go: it holds nothing back.
    m_cache->AddUaFile(L"third", File("third"));
    EXPECT_FALSE(m_cache->GetUaFiles(std::vector<std::wstring>{L"third", L"missing"}));
    Tick();
    Tick();
    EXPECT_FALSE(Exists("third"));
}

TEST_F(UaCache, AReaderAcrossATickDefersEveryDeletion)
{
    m_cache->AddUaFile(L"old", File("old"));
    Tick();
    m_cache->AddUaFile(L"new", File("new"));
    {
        SmartPtr<IUaFilesHelper> const reader = m_cache->GetUaFiles(L"old");
        ASSERT_TRUE(reader);
        Tick();
        Tick();
        EXPECT_TRUE(Exists("old"));
        EXPECT_TRUE(Exists("new"));
        EXPECT_EQ(2u, Files({L"old", L"new"}).size());
    }
    // Both are old now and go together.
    Tick();
    EXPECT_FALSE(Exists("old"));
    EXPECT_FALSE(Exists("new"));
    EXPECT_TRUE(Files({L"old"}).empty());
    EXPECT_TRUE(Files({L"new"}).empty());
}

// An id stored again once its first file had aged: the newer path is the one
// handed out, and whichever way the ticks fall both files go in the end.
TEST_F(UaCache, AnIdInBothGenerations)
{
    for (bool const readerAtTick : {false, true}) {
        SCOPED_TRACE(readerAtTick ? "a reader at the tick" : "no reader at the tick");
        std::wstring const first = File("first"), second = File("second");
        m_cache->AddUaFile(L"id", first);
        Tick();
        m_cache->AddUaFile(L"id", second);
        EXPECT_EQ((std::vector<std::wstring>{second}), Files({L"id"}));
        {
            SmartPtr<IUaFilesHelper> const reader = readerAtTick ? m_cache->GetUaFiles(L"id") : nullptr;
            Tick();
            EXPECT_EQ(!readerAtTick, !Exists("first"));
            EXPECT_TRUE(Exists("second"));
        }
        Tick();
        Tick();
        EXPECT_FALSE(Exists("first"));
        EXPECT_FALSE(Exists("second"));
        EXPECT_TRUE(Files({L"id"}).empty());
    }
}

// The same file registered again after it aged stays while it is listed.
TEST_F(UaCache, AFileListedAgainIsNotDeletedUnderItsReaders)
{
    std::wstring const path = File("same");
    m_cache->AddUaFile(L"id", path);
    Tick();
    m_cache->AddUaFile(L"again", path);
    Tick();
    EXPECT_TRUE(Exists("same"));
    EXPECT_EQ((std::vector<std::wstring>{path}), Files({L"again"}));
    Tick();
    EXPECT_FALSE(Exists("same"));
}

// A deletion step that fails is traced and no error leaves the callback,
// which would end the timer's thread. Without a deletion service the pass
// still ages (the files stay on disk); an outside error leaves the
// generations as they were, for the next pass to try again.
TEST_F(UaCache, AFailingDeletionIsTracedAndTheCacheGoesOn)
{
    struct CThrowingDeleter : qe::IAsyncDeleteFileService {
        void PushFileForDelete(std::wstring) override { throw std::runtime_error("the disk is gone"); }
        void ForceDeleteTempFiles(std::wstring) override {}
    };
    struct Case {
        char const* what;
        SmartPtr<qe::IService> deleter;
        char const* trace;
        std::size_t traces; // over two passes
        bool stillListed;
    } const cases[] = {
        {"no deletion service", SmartPtr<qe::IService>(),
         "[Halcyra::CUaCasheServiceCore::timerCallback] oO Wtf? Exception\n", 2, false},
        {"an outside error", SmartPtr<qe::IService>(new CThrowingDeleter),
         "[Halcyra::CUaCasheServiceCore::timerCallback] Exception:the disk is gone", 1, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator);
        locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        if (c.deleter)
            locator->Add(typeid(qe::IAsyncDeleteFileService), c.deleter);
        CUaCasheServiceCore cache(locator, kDay);
        cache.AddUaFile(L"id", File("kept"));
        EXPECT_NO_THROW(cache.timerCallback(SmartPtr<SmartPtrObj>()));
        EXPECT_NO_THROW(cache.timerCallback(SmartPtr<SmartPtrObj>()));
        EXPECT_EQ(c.traces, m_trace->CountStarting(c.trace));
        EXPECT_TRUE(cache.IsScheduled());
        EXPECT_EQ(c.stillListed, static_cast<bool>(cache.GetUaFiles(L"id")));
        EXPECT_TRUE(Exists("kept"));
        cache.Dispose();
    }
}

// Writers, readers and aging passes on one cache at once. A reader's files
// exist as long as it holds them; once all are done, two quiet passes
// delete every file the cache was given, refused and replaced ones included.
TEST_F(UaCache, ReadersAndAgingFromManyThreads)
{
    constexpr int kWriters = 4, kReaders = 6, kFilesPerWriter = 40;
    std::atomic<int> writersLeft{kWriters};
    std::atomic<int> vanished{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kFilesPerWriter; ++i) {
                // Eight ids per writer, each stored again and again.
                std::wstring const id = L"w" + std::to_wstring(w) + L"-" + std::to_wstring(i % 8);
                m_cache->AddUaFile(id, File("w" + std::to_string(w) + "-" + std::to_string(i)));
            }
            --writersLeft;
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            int round = 0;
            while (writersLeft.load() > 0 || round < 50) {
                std::wstring const id = L"w" + std::to_wstring((r + round) % kWriters) + L"-" +
                                        std::to_wstring(round % 8);
                ++round;
                SmartPtr<IUaFilesHelper> const helper = m_cache->GetUaFiles(id);
                if (!helper)
                    continue;
                for (std::wstring const& path : helper->GetFiles()) {
                    std::string const name(path.begin() + 6, path.end() - 5); // "C:\ua\" ... ".vtua"
                    if (!Exists(name))
                        ++vanished;
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (writersLeft.load() > 0)
            m_cache->timerCallback(SmartPtr<SmartPtrObj>());
    });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, vanished.load());
    Tick();
    Tick();
    std::set<std::string> left;
    for (auto const& entry : std::filesystem::directory_iterator(m_root.Path() + "/c/ua"))
        left.insert(entry.path().stem().string());
    EXPECT_EQ(std::set<std::string>{}, left);
}

} // namespace
