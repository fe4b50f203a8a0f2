#pragma once
// What the gzip conversion tests share: a machine root with the work folder
// "C:\work" and a source folder "C:\src", a communication manager over that
// work folder in a locator, and a file-deletion service that deletes at once,
// so that a test sees a file go the moment its last stream goes.

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "platform/file_management.h"
#include "platform/scoped_machine_root.h"
#include "qe/async_delete_file_service.h"
#include "qe/locator.h"
#include "qe/perf.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"

#include "outside_tools.h"

namespace quornel_test {

class CDeleteAtOnceService final : public qe::IAsyncDeleteFileService {
public:
    void PushFileForDelete(std::wstring path) override
    {
        ::DeleteFileW(path.c_str());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pushed.push_back(path);
    }
    void ForceDeleteTempFiles(std::wstring) override {}
    std::vector<std::wstring> Pushed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pushed;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::wstring> m_pushed;
};

class CGzipFolders {
public:
    explicit CGzipFolders(bool withDeleteService = true, std::wstring const& workFolder = L"C:\\work")
    {
        std::filesystem::create_directories(m_root.Path() + "/c/work");
        std::filesystem::create_directories(m_root.Path() + "/c/src");
        qe::perf::OpenServerCounters();
        m_manager = velix::network::CreateCommunicationManager(m_locator, workFolder,
                                                               velix::network::CCommunicationTimeout());
        m_locator->Add(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService)),
                       SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        if (withDeleteService)
            m_locator->Add(qe::TypeInfo(typeid(qe::IAsyncDeleteFileService)), SmartPtr<qe::IService>(m_delete));
    }
    CGzipFolders(CGzipFolders const&) = delete;
    CGzipFolders& operator=(CGzipFolders const&) = delete;
    ~CGzipFolders()
    {
        m_locator->RemoveAll();
        m_manager->Dispose();
        qe::perf::CloseServerCounters();
    }

    std::string Host(std::wstring const& windowsPath) const
    {
        std::string path = Utf8(windowsPath);
        std::replace(path.begin(), path.end(), '\\', '/');
        return m_root.Path() + "/c" + path.substr(2);
    }
    std::string WorkHost() const { return m_root.Path() + "/c/work"; }
    std::string SourceHost(std::string const& name) const { return m_root.Path() + "/c/src/" + name; }
    static std::wstring Source(std::wstring const& name) { return L"C:\\src\\" + name; }

    // The names of the files in the work folder.
    std::set<std::string> WorkFiles() const
    {
        std::set<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(WorkHost()))
            names.insert(entry.path().filename().string());
        return names;
    }

    SmartPtr<qe::IServiceLocator> Locator() const { return m_locator; }
    SmartPtr<CDeleteAtOnceService> DeleteService() const { return m_delete; }
    SmartPtr<velix::network::ICommunicationManager> Manager() const { return m_manager; }

private:
    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<CDeleteAtOnceService> m_delete{new CDeleteAtOnceService};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
};

// Mixed text and binary bytes that compress, but not to nothing.
inline std::string MixedBytes(std::size_t size, unsigned seed)
{
    std::string bytes;
    bytes.reserve(size);
    unsigned state = seed * 2654435761u + 1;
    while (bytes.size() < size) {
        state = state * 1103515245u + 12345u;
        if ((state >> 28) < 10) {
            bytes += "<line n=\"" + std::to_string(bytes.size()) + "\">text</line>\n";
        } else {
            for (int i = 0; i < 16; ++i) {
                state = state * 1103515245u + 12345u;
                bytes += static_cast<char>(state >> 24);
            }
        }
    }
    bytes.resize(size);
    return bytes;
}

} // namespace quornel_test
