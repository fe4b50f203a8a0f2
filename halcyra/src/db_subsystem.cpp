#include "db_subsystem.h"

#include <algorithm>
#include <exception>

#include "ko/exceptions.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "message_ids.h"
#include "platform/catch_all.h"
#include "platform/wait.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/type_info.h"

namespace Halcyra {

namespace {

constexpr char kThreadPrefix[] = "[Halcyra::CDBSubsystem::ReconnectThreadFunc] ";

// The first of the named values that the exception carries, as text.
bool NamedText(EGeneric const& e, std::initializer_list<char const*> names, std::wstring& text)
{
    for (char const* name : names) {
        _value_t const value = e.get_value(name);
        if (value.has_value()) {
            text = value.as_wstring();
            return true;
        }
    }
    return false;
}

// The exception's text; bytes the code page cannot take are kept one for one.
std::wstring TextOf(std::exception const& e)
{
    char const* const what = e.what();
    try {
        return as_wstring(what);
    } catch (std::exception const&) {
        std::wstring text;
        for (char const* p = what; *p != '\0'; ++p) {
            text += static_cast<wchar_t>(static_cast<unsigned char>(*p));
        }
        return text;
    }
}

// A login the database refused (a wrong password, an unknown or disabled
// login): the portable error class 2, or SQL Server's native 18456 where the
// class is missing.
bool IsLoginRefusal(EGeneric const& e)
{
    _value_t const kind = e.get_value("DbError");
    if (kind.has_value()) {
        return kind.as_int64() == 2;
    }
    _value_t const native = e.get_value("ERROR");
    return native.has_value() && native.as_int64() == 18456;
}

DWORD PauseOf(std::chrono::milliseconds pause)
{
    // Within a wait's range and never INFINITE.
    return static_cast<DWORD>(std::clamp<long long>(pause.count(), 0, 0x7FFFFFFF));
}

} // namespace

CDBSubsystem::CDBSubsystem() : CDBSubsystem(kFirstRetryPause, kLongestRetryPause) {}

CDBSubsystem::CDBSubsystem(std::chrono::milliseconds firstRetryPause, std::chrono::milliseconds longestRetryPause)
    : m_firstRetryPause(firstRetryPause), m_longestRetryPause(std::max(firstRetryPause, longestRetryPause))
{
    m_thread = SmartPtr<IThread>(new TThread_0<CDBSubsystem>(this, &CDBSubsystem::ReconnectThreadFunc));
}

CDBSubsystem::~CDBSubsystem()
{
    try {
        m_stopEvent.SetEvent();
        if (m_thread) {
            m_thread->WaitForSingleObject(INFINITE, FALSE);
        }
    } VELIX_CATCH_EVERYTHING {
    }
}

void CDBSubsystem::Initialize(SmartPtr<qe::IServiceLocator> const& locator, int databaseType,
                              std::wstring const& dataSource, std::wstring const& schemaName,
                              std::wstring const& userName, qe::SecureBuf<wchar_t> const& password, ULONG poolSize)
{
    TLock lock(m_lock);
    if (m_manager) {
        qe::Guard::ThrowInvalidOperationException(L"Initialize", LoadResourceString(msg::DatabaseAlreadySetUp),
                                                  QE_THROW_PLACE("Halcyra::CDBSubsystem::Initialize"));
    }
    InitTrace(locator, nullptr);
    dbc::EnumServerType const serverType = databaseType == 2 ? dbc::ServerTypeMSSQL : dbc::ServerTypeOracle;
    SmartPtr<Dorvel::IDBConnectionManagerService> const manager =
        Dorvel::GetConnectionManager(locator, poolSize, serverType, userName, password, dataSource, schemaName);
    locator->Add(qe::TypeInfo(typeid(Dorvel::IDBConnectionManagerService)), SmartPtr<qe::IService>(manager));
    m_manager = manager;
    m_userName = userName;
}

void CDBSubsystem::Reconnect()
{
    TLock lock(m_lock);
    if (!m_manager) {
        qe::Guard::ThrowInvalidOperationException(L"Reconnect", LoadResourceString(msg::DatabaseNotSetUp),
                                                  QE_THROW_PLACE("Halcyra::CDBSubsystem::Reconnect"));
    }
    m_connected = false;
    m_reconnectEvent.SetEvent();
}

std::pair<LONG, std::wstring> CDBSubsystem::GetLastError() const
{
    TLock lock(m_lock);
    return {m_lastErrorCode, m_lastErrorText};
}

void CDBSubsystem::RecordError(LONG code, std::wstring const& text)
{
    TLock lock(m_lock);
    m_lastErrorCode = code;
    m_lastErrorText = text;
}

void CDBSubsystem::ReconnectThreadFunc()
{
    ko::CoInitializeEx com;
    for (;;) {
        HANDLE const events[] = {m_reconnectEvent, m_stopEvent};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
            return;
        }
        SmartPtr<Dorvel::IDBConnectionManagerService> manager;
        {
            TLock lock(m_lock);
            manager = m_manager;
        }
        // A database that stays away is not hammered: each failed attempt
        // waits longer, on the stop event, so destruction never waits the
        // pause out.
        std::chrono::milliseconds pause = m_firstRetryPause;
        for (;;) {
            if (m_stopEvent.Signaled(0)) {
                return;
            }
            if (TryReconnect(manager)) {
                break;
            }
            if (m_stopEvent.Signaled(static_cast<int>(PauseOf(pause)))) {
                return;
            }
            pause = std::min(pause * 2, m_longestRetryPause);
        }
    }
}

bool CDBSubsystem::TryReconnect(SmartPtr<Dorvel::IDBConnectionManagerService> const& manager)
{
    try {
        WriteTrace("[Halcyra::CDBSubsystem::ReconnectThreadFunc] Starts reconnect with database");
        manager->Disconnect();
        manager->Connect();
        WriteTrace("[Halcyra::CDBSubsystem::ReconnectThreadFunc] Reconnect to the database completed successfully");
        TLock lock(m_lock);
        m_connected = true;
        m_lastErrorCode = 0;
        m_lastErrorText.clear();
        m_reconnectEvent.ResetEvent();
        return true;
    } catch (EGeneric const& e) {
        WriteTraceEx("[Halcyra::CDBSubsystem::ReconnectThreadFunc] An error occurred when reconnect to the database",
                     e);
        LONG code = -1;
        for (char const* name : {"DbError", "ERROR"}) {
            _value_t const value = e.get_value(name);
            if (value.has_value()) {
                code = static_cast<LONG>(value.as_int64());
                break;
            }
        }
        std::wstring text;
        if (!NamedText(e, {"DbErrorText", "Description", "Text"}, text)) {
            text = TextOf(e);
        }
        // The settings hold a login the database does not take, which the
        // next attempt will not change: said in so many words, in the trace
        // and to every caller the server turns away meanwhile.
        if (IsLoginRefusal(e)) {
            std::wstring user;
            {
                TLock lock(m_lock);
                user = m_userName;
            }
            text = FormatResourceString(msg::DatabaseLoginRefused, user, text);
            WriteTrace(qe::ITraceService::Exception, L"[Halcyra::CDBSubsystem::ReconnectThreadFunc] %s", text.c_str());
        }
        RecordError(code, text);
    } catch (std::exception const& e) {
        WriteTraceEx("[Halcyra::CDBSubsystem::ReconnectThreadFunc] An error occurred when reconnect to the database",
                     e);
        RecordError(-1, TextOf(e));
    } VELIX_CATCH_ALL {
        WriteTrace(qe::ITraceService::Exception, "%sAn unknown error occurred when reconnect to the database",
                   kThreadPrefix);
        RecordError(-1, L"UNKNOWN EXCEPTION");
    }
    return false;
}

} // namespace Halcyra
