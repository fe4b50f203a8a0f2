// The files a request leaves behind reach the background deletion service:
// the listed paths in order, and of a message only the attachments that are
// files on disk. The real service deletes what it was handed.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "meridot/file_deleting_activities.h"
#include "meridot_test_support.h"
#include "platform/scoped_machine_root.h"
#include "qe/async_delete_file_service.h"
#include "quornel/stream_factories.h"
#include "runtime_outputs.h"

namespace {

using namespace meridot_test;
using VelixServer::CAsyncDeleteFilesActivity;
using VelixServer::CDeleteMessageFilesActivity;

class CDeletionRecorder : public qe::IAsyncDeleteFileService {
public:
    void PushFileForDelete(std::wstring path) override
    {
        std::lock_guard lock(m_lock);
        m_paths.push_back(std::move(path));
    }
    void ForceDeleteTempFiles(std::wstring) override {}
    std::vector<std::wstring> Paths()
    {
        std::lock_guard lock(m_lock);
        return m_paths;
    }

private:
    std::mutex m_lock;
    std::vector<std::wstring> m_paths;
};

struct DeleteFiles : CAsyncDeleteFilesActivity {
    using CAsyncDeleteFilesActivity::Run;
};
struct DeleteMessageFiles : CDeleteMessageFilesActivity {
    using CDeleteMessageFilesActivity::Run;
};

class FileDeleting : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_root.Path() + "/c/in");
        std::filesystem::create_directories(m_root.Path() + "/c/out");
    }
    void Use(SmartPtr<qe::IAsyncDeleteFileService> const& service)
    {
        m_locator->Add(typeid(qe::IAsyncDeleteFileService), SmartPtr<qe::IService>(service));
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
};

TEST_F(FileDeleting, ListedPathsInOrder)
{
    SmartPtr<CDeletionRecorder> const recorder(new CDeletionRecorder);
    Use(recorder);
    SmartPtr<DeleteFiles> const activity(new DeleteFiles);
    activity->Run(m_provider); // never set
    activity->SetValue(CAsyncDeleteFilesActivity::m_dpFiles, _value_t(std::wstring(L"C:\\one")));
    activity->Run(m_provider); // not a list
    EXPECT_TRUE(recorder->Paths().empty());
    activity->SetValue(CAsyncDeleteFilesActivity::m_dpFiles,
                       _value_t(std::list<std::wstring>{L"C:\\b.tmp", L"C:\\a.tmp"}));
    activity->Run(m_provider);
    EXPECT_EQ((std::vector<std::wstring>{L"C:\\b.tmp", L"C:\\a.tmp"}), recorder->Paths());
}

TEST_F(FileDeleting, OnlyFileBackedAttachments)
{
    SmartPtr<CDeletionRecorder> const recorder(new CDeletionRecorder);
    Use(recorder);
    SmartPtr<DeleteMessageFiles> const activity(new DeleteMessageFiles);

    SmartPtr<messaging::IMessage> const bare = Compose({});
    activity->SetValue(CDeleteMessageFilesActivity::m_dpMessage, _value_t(bare));
    activity->Run(m_provider);
    EXPECT_TRUE(recorder->Paths().empty());

    SmartPtr<messaging::IMessage> const message = Compose({});
    message->GetAttachments().Add(L"memory", SmartPtr<velix::data::IReadStream>(
                                                 velix::data::CreateMemoryReadStream("12", 2)));
    message->GetAttachments().Add(L"text", SmartPtr<velix::data::IReadStream>(
                                               velix::data::CreateStringReadStream(L"x")));
    message->GetAttachments().Add(L"file", SmartPtr<velix::data::IReadStream>(
                                               velix::data::CreateFileReadStream(L"C:\\out\\f.bin")));
    activity->SetValue(CDeleteMessageFilesActivity::m_dpMessage, _value_t(message));
    activity->Run(m_provider);
    EXPECT_EQ((std::vector<std::wstring>{L"C:\\out\\f.bin"}), recorder->Paths());
}

// A received message's attachments are files the receiving side wrote; the
// real service deletes them, and the memory attachment leaves nothing behind.
TEST_F(FileDeleting, TheRealServiceDeletesReceivedFiles)
{
    SmartPtr<qe::CAsyncDeleteFileServiceCore> const service(
        new qe::CAsyncDeleteFileServiceCore(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), true));
    Use(service);
    for (char const* name : {"a", "b"})
        std::ofstream(m_root.Path() + "/c/out/" + name) << name;
    SmartPtr<messaging::IMessage> const sent = Compose({});
    sent->GetAttachments().Add(L"a", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(L"C:\\out\\a")));
    sent->GetAttachments().Add(L"b", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(L"C:\\out\\b")));
    SmartPtr<messaging::IMessage> const arrived = Receive(sent, L"C:\\in\\");
    auto const received = [&] {
        std::size_t n = 0;
        for (auto const& entry : std::filesystem::directory_iterator(m_root.Path() + "/c/in"))
            n += entry.is_regular_file() ? 1 : 0;
        return n;
    };
    ASSERT_EQ(2u, received());

    SmartPtr<DeleteMessageFiles> const activity(new DeleteMessageFiles);
    activity->SetValue(CDeleteMessageFilesActivity::m_dpMessage, _value_t(arrived));
    activity->Run(m_provider);
    // The service deletes on a thread of its own.
    auto const until = std::chrono::steady_clock::now() + kCap;
    while (received() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(0u, received());
    EXPECT_TRUE(std::filesystem::exists(m_root.Path() + "/c/out/a")); // the sender's own files stay
    service->Dispose();
}

TEST_F(FileDeleting, NoServiceIsAnError)
{
    SmartPtr<DeleteFiles> const activity(new DeleteFiles);
    EXPECT_THROW(activity->Run(m_provider), EGeneric);
}

TEST(FileDeletingNames, NamesAndNumbers)
{
    EXPECT_STREQ(L"AsyncDeleteFilesActivity", CAsyncDeleteFilesActivity::m_name);
    EXPECT_STREQ(L"DeleteMessageFilesActivity", CDeleteMessageFilesActivity::m_name);
    EXPECT_EQ(L"Files", CAsyncDeleteFilesActivity::m_dpFiles->GetName());
    EXPECT_EQ(L"Message", CDeleteMessageFilesActivity::m_dpMessage->GetName());
    EXPECT_EQ(127u, SmartPtr<CAsyncDeleteFilesActivity>(new CAsyncDeleteFilesActivity)->GetCode());
    EXPECT_EQ(129u, SmartPtr<CDeleteMessageFilesActivity>(new CDeleteMessageFilesActivity)->GetCode());
}

} // namespace
