#pragma once
// Event-log archives: the records of the agents' event logs, their alerts
// and the server's own log moved out of the database into one archive file
// each, listed back from the archive directory and restored into the
// database.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "ko/smart_ptr.h"
#include "ko/time.h"
#include "qe/delegate.h"
#include "qe/service.h"

namespace qe {
struct IServiceLocator;
}

namespace VelixServer {

// Operations in slot order: CreateArchive, GetArchives, RestoreArchive.
// One archive creation or restore runs at a time; another one asked for
// meanwhile raises qe::Guard::CServiceBusyException at once. Listing runs
// at any time. A lost database raises qe::Guard::CDBConnectionLostException.
struct IArchiveLogService : virtual qe::IService {
    static constexpr char const TypeName[] = "class VelixServer::IArchiveLogService";

    // One archive file. The log types are "Application", "System",
    // "Security", "Vantorel" (event logs), "UA" (alerts) and "Server" (the
    // server log), compared without regard to case.
    struct CArchiveInfo : virtual SmartPtrObj {
        std::wstring ArchiveName; // the file's name in its directory
        std::list<std::wstring> LogTypes;
        _time_t TimeLimit{0LL}; // records up to this time are archived
        std::wstring Description;
        std::wstring UserName;
        std::wstring ServerName;
    };
    using CArchiveInfos = std::list<SmartPtr<CArchiveInfo>>;

    // Asked between steps of the work with the caller's state object; true
    // stops the work, false lets it go on. An empty delegate never stops it.
    using CProgressDelegate = qe::CDelegate<bool(SmartPtr<SmartPtrObj>)>;

    // Writes the records of the types up to the time limit into the file (a
    // path in Windows form that must not exist yet) and only then removes
    // them from the database. Returns once the work is over with the record
    // of the file made. A stop leaves the database as it was and no file.
    // The number is not used.
    virtual CArchiveInfos CreateArchive(std::wstring const& archiveFile, SmartPtr<CArchiveInfo> const& info,
                                        std::int32_t number, CProgressDelegate& progress,
                                        SmartPtr<SmartPtrObj> const& state) = 0;
    // The archives in the directory whose names match the mask ("*" and
    // "?", without regard to case), by name; files that are no archive are
    // passed over.
    virtual CArchiveInfos GetArchives(std::wstring const& directory, std::wstring const& mask) = 0;
    // Puts the archive's records of the types back into the database, all or
    // nothing; a type asked for twice is restored once. The file name must be
    // one plain name and the folder must not climb ("..").
    virtual void RestoreArchive(std::wstring const& archivePath, std::list<std::wstring> const& logTypes,
                                CProgressDelegate& progress, SmartPtr<SmartPtrObj> const& state) = 0;
};

// The three data schema files, by full path, of event logs, alerts and the
// server's own log.
class CArchiveLogService : public IArchiveLogService {
public:
    CArchiveLogService(std::wstring eventSchemaPath, std::wstring uaSchemaPath, std::wstring serverSchemaPath,
                       SmartPtr<qe::IServiceLocator> locator);
    ~CArchiveLogService() override;

    CArchiveInfos CreateArchive(std::wstring const& archiveFile, SmartPtr<CArchiveInfo> const& info,
                                std::int32_t number, CProgressDelegate& progress,
                                SmartPtr<SmartPtrObj> const& state) override;
    CArchiveInfos GetArchives(std::wstring const& directory, std::wstring const& mask) override;
    void RestoreArchive(std::wstring const& archivePath, std::list<std::wstring> const& logTypes,
                        CProgressDelegate& progress, SmartPtr<SmartPtrObj> const& state) override;

    // Server-log sessions deleted in one transaction: a thousand sessions'
    // actions are a small transaction, and each transaction costs three
    // round trips besides its delete.
    static constexpr std::uint64_t kSessionBatch = 1000;
    // Restored records between two questions to the progress delegate.
    static constexpr std::size_t kRestoreProbeEvery = 500;

private:
    // Set once by the constructor; only read afterwards.
    std::wstring const m_eventSchemaPath;
    std::wstring const m_uaSchemaPath;
    std::wstring const m_serverSchemaPath;
    SmartPtr<qe::IServiceLocator> const m_locator;
    // Taken by the archive creation or restore that runs.
    std::atomic<bool> m_running{false};
};

} // namespace VelixServer
