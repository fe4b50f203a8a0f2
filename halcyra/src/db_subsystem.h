#pragma once
// The server's way to its relational database: the pooled connection
// manager, registered in the main locator for every activity, and the thread
// that reconnects it whenever the server notices that the database is gone.
// The thread only reconnects and records the last error; the database state
// that consoles see is kept by the server object.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "dorvel/connection_manager.h"
#include "ko/critical_section.h"
#include "ko/handle.h"
#include "ko/smart_ptr.h"
#include "ko/thread.h"
#include "qe/secure_buf.h"
#include "qe/trace_service.h"

namespace qe {
struct IServiceLocator;
}

namespace Halcyra {

class CDBSubsystem : public qe::CTraceObject {
public:
    // A database that stays away is tried again after the first pause,
    // doubling up to the longest one.
    static constexpr std::chrono::milliseconds kFirstRetryPause{100};
    static constexpr std::chrono::milliseconds kLongestRetryPause{5000};

    // Starts the reconnect thread, which waits for the first Reconnect.
    CDBSubsystem();
    CDBSubsystem(std::chrono::milliseconds firstRetryPause, std::chrono::milliseconds longestRetryPause);
    // Ends the thread (at once, also while it pauses between attempts) and
    // waits for it.
    ~CDBSubsystem();
    CDBSubsystem(CDBSubsystem const&) = delete;
    CDBSubsystem& operator=(CDBSubsystem const&) = delete;

    // Creates the connection manager (server type 2 for database type 2, 1
    // for any other) and registers it in the locator; it does not connect.
    // A second call raises the invalid-operation error.
    void Initialize(SmartPtr<qe::IServiceLocator> const& locator, int databaseType, std::wstring const& dataSource,
                    std::wstring const& schemaName, std::wstring const& userName,
                    qe::SecureBuf<wchar_t> const& password, ULONG poolSize);
    bool IsConnected() const noexcept { return m_connected.load(); }
    // Marks the database as not connected and wakes the thread; before
    // Initialize it raises the invalid-operation error.
    void Reconnect();
    // The code (0 after a success, -1 when the error carried none) and text
    // of the last reconnect; a login the database refused is named as such.
    std::pair<LONG, std::wstring> GetLastError() const;

private:
    void ReconnectThreadFunc();
    // One Disconnect and Connect; true when it succeeded.
    bool TryReconnect(SmartPtr<Dorvel::IDBConnectionManagerService> const& manager);
    void RecordError(LONG code, std::wstring const& text);

    mutable TCriticalSection m_lock;
    std::atomic<bool> m_connected{false};
    LONG m_lastErrorCode = 0;
    std::wstring m_lastErrorText;
    // The login the manager connects with, for the text of a refusal.
    std::wstring m_userName;
    TEvent m_reconnectEvent{true, false};
    TEvent m_stopEvent{false, false};
    SmartPtr<Dorvel::IDBConnectionManagerService> m_manager;
    std::chrono::milliseconds const m_firstRetryPause;
    std::chrono::milliseconds const m_longestRetryPause;
    // Last: the thread starts once everything it uses exists.
    SmartPtr<IThread> m_thread;
};

} // namespace Halcyra
