/*
 * Opens an OLE DB data source with wiped-after-use login values, keeps one session and at most one
 * local transaction on it, and streams COPY data through that session. A connection goes through
 * InitProvider, then Connect, which fills a property set, initialises the source and creates the
 * session that commands and bulk loads run on. Reconnect replaces the session on the same source,
 * and RestoreConnection repeats that with growing pauses after a lost connection. Releasing the
 * session also aborts an open transaction, so both Disconnect and Reconnect end it. Provider
 * failures mostly leave as CSqlException, while Reconnect returns a native number instead.
 */
#include "sql_connection.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "dbc/exceptions.h"
#include "platform/catch_all.h"
#include "platform/memory_protection.h"
#include "platform/secure_zero.h"
#include "platform/variant.h"
#include "provider_trace.h"
#include "pg_native_error.h"
#include "pg_text.h"
#include "sql_command.h"
#include "sql_exception.h"

namespace {

// The process-wide connection counter; the first connection gets 1.
std::atomic<ULONG> g_connectionIds{0};

// The largest protected password the connect opens, in stored bytes.
constexpr std::size_t kPasswordBufferBytes = 1044;
constexpr int kErrorInsufficientBuffer = 122;

// Password failures leave as std::runtime_error with a text such as "system error 122", not as a
// CSqlException.
[[noreturn]] void ThrowSystemError(unsigned long code)
{
    throw std::runtime_error("system error " + std::to_string(code));
}

// Takes the pointer by reference and nulls it, so releasing the same member twice does nothing the
// second time.
template <class T>
void ReleaseAndClear(T*& p) noexcept
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// The plain password for one connect, on the stack, wiped when it goes.
class PasswordBuffer {
public:
    explicit PasswordBuffer(qe::SecureBuf<wchar_t> const& password)
    {
        std::memset(m_bytes, 0, sizeof m_bytes);
        std::vector<unsigned char> const& stored = password.ProtectedBlob();
        // Checked before the copy, because the stored bytes are decrypted in place in the fixed
        // buffer.
        if (stored.size() > kPasswordBufferBytes)
            ThrowSystemError(kErrorInsufficientBuffer);
        // An empty password leaves Units() at 0 and the buffer zeroed; there is nothing to
        // decrypt.
        if (stored.empty())
            return;
        std::memcpy(m_bytes, stored.data(), stored.size());
        if (!::CryptUnprotectMemory(m_bytes, static_cast<DWORD>(stored.size()), CRYPTPROTECTMEMORY_SAME_PROCESS)) {
            // Read before the wipe, since a later call may overwrite the thread's last error. The
            // wipe is explicit because the destructor does not run for an object whose constructor
            // throws.
            unsigned long const code = ::GetLastError();
            Wipe();
            ThrowSystemError(code);
        }
        // Counted from the plain size, not from the stored blob, whose size may differ: a plain
        // size of 16 bytes gives 8 UTF-16 units.
        m_units = static_cast<std::size_t>(password.PlainSize() / 2);
    }
    PasswordBuffer(PasswordBuffer const&) = delete;
    PasswordBuffer& operator=(PasswordBuffer const&) = delete;
    ~PasswordBuffer() { Wipe(); }

    std::size_t Units() const noexcept { return m_units; }
    unsigned char const* Bytes() const noexcept { return m_bytes; }

private:
    // SecureZeroMemory rather than memset, which the compiler may drop for a buffer that is about
    // to go away.
    void Wipe() noexcept { ::SecureZeroMemory(m_bytes, sizeof m_bytes); }

    alignas(16) unsigned char m_bytes[kPasswordBufferBytes];
    std::size_t m_units = 0;
};

} // namespace

// ---- Properties ----

CSqlProperties::CSqlProperties(GUID const& setId)
{
    m_set.guidPropertySet = setId;
    m_set.cProperties = 0;
    m_set.rgProperties = nullptr;
}

CSqlProperties::~CSqlProperties()
{
    for (DBPROP& p : m_properties) {
        // The password is among the values: no plain copy is freed unwiped.
        if (p.vValue.vt == VT_BSTR && p.vValue.bstrVal)
            ::SecureZeroMemory(p.vValue.bstrVal, ::SysStringByteLen(p.vValue.bstrVal));
        ::VariantClear(&p.vValue);
    }
}

void CSqlProperties::Add(DBPROPID id, std::wstring const& value) { Add(id, value.data(), value.size()); }

void CSqlProperties::Add(DBPROPID id, wchar_t const* value, std::size_t length)
{
    Append(id, platform::SysAllocWide(std::wstring_view(value, length)));
}

// The allocation takes bytes, so 8 units ask for 16. The units go directly into the BSTR, without
// an intermediate wstring that would leave another plain copy behind.
void CSqlProperties::AddUtf16(DBPROPID id, unsigned char const* units, std::size_t count)
{
    Append(id, ::SysAllocStringByteLen(reinterpret_cast<char const*>(units), static_cast<UINT>(count * 2)));
}

// Owns the value from the moment of the call, also on failure: a null value (a failed allocation)
// becomes bad_alloc, and a failed push_back wipes and frees it. Once stored, the destructor is
// responsible for it.
void CSqlProperties::Append(DBPROPID id, BSTR value)
{
    if (!value)
        throw std::bad_alloc();
    DBPROP p;
    std::memset(&p, 0, sizeof p);
    p.dwPropertyID = id;
    p.dwOptions = 0; // required
    p.dwStatus = 0;
    p.vValue.vt = VT_BSTR;
    p.vValue.bstrVal = value;
    try {
        m_properties.push_back(p);
    } catch (...) {
        ::SecureZeroMemory(value, ::SysStringByteLen(value));
        ::SysFreeString(value);
        throw;
    }
    // Refreshed after each append, because the vector may have moved its elements while growing
    // and the old pointer would dangle.
    m_set.rgProperties = m_properties.data();
    m_set.cProperties = static_cast<ULONG>(m_properties.size());
}

CSqlConnectionProperties::CSqlConnectionProperties() : CSqlProperties(DBPROPSET_DBINIT) {}

// ---- Connection ----

CSqlConnection::CSqlConnection(int kind)
    : m_kind(kind), m_id(g_connectionIds.fetch_add(1, std::memory_order_relaxed) + 1),
      m_tracePrefix("[" + std::to_string(m_id) + "] ")
{
    // The prefix is built from m_id, so m_id must stay declared before m_tracePrefix. The first
    // connection traces as "[1] ".
    Trace("CSqlConnection::CSqlConnection");
}

// An exception escaping a destructor would end the process, so a failing trace is swallowed here,
// as it is in Disconnect.
CSqlConnection::~CSqlConnection()
{
    Disconnect();
    try {
        Trace("CSqlConnection::~CSqlConnection");
    } VELIX_CATCH_EVERYTHING {
    }
}

void CSqlConnection::Trace(char const* text) const
{
    TDebugStream& stream = ProviderTraceStream();
    if (!stream.GetEnabled())
        return;
    TDebugStreamSession(stream) << m_tracePrefix << text << '\n';
}

// Call it on a fully constructed object, since the class id comes from a pure virtual method, and
// before Connect, which throws ServerNotReachable while m_source is null.
void CSqlConnection::InitProvider()
{
    HRESULT const hr = oledb::CoCreateInstance(GetProviderClassId(), nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize,
                                               reinterpret_cast<void**>(&m_source));
    if (FAILED(hr)) {
        m_source = nullptr;
        throw CSqlException(hr);
    }
    Trace("CSqlConnection::InitProvider");
}

void CSqlConnection::IntegratedProperties(CSqlConnectionProperties& out, std::wstring const& dataSource,
                                         std::wstring const& catalog)
{
    out.Add(DBPROP_INIT_DATASOURCE, dataSource);
    out.Add(DBPROP_INIT_CATALOG, catalog);
    out.Add(DBPROP_AUTH_INTEGRATED, L"SSPI");
}

void CSqlConnection::LoginProperties(CSqlConnectionProperties& out, int kind, std::wstring const& dataSource,
                                     std::wstring const& catalog, std::wstring const& user,
                                     unsigned char const* password, std::size_t passwordUnits)
{
    out.Add(DBPROP_INIT_DATASOURCE, dataSource);
    // For the compact kind the catalog, user and password are ignored without an error; only the
    // data source is handed on.
    if (kind != KindSqlServer)
        return;
    out.Add(DBPROP_INIT_CATALOG, catalog);
    out.Add(DBPROP_AUTH_USERID, user);
    // Straight from the opened buffer into the value: the one plain copy
    // besides the buffer, wiped with the properties.
    out.AddUtf16(DBPROP_AUTH_PASSWORD, password, passwordUnits);
}

void CSqlConnection::Connect(std::wstring const& dataSource, std::wstring const& catalog)
{
    CSqlConnectionProperties properties;
    IntegratedProperties(properties, dataSource, catalog);
    Open(properties, false);
}

void CSqlConnection::Connect(std::wstring const& dataSource, std::wstring const& catalog, std::wstring const& user,
                             qe::SecureBuf<wchar_t> const& password)
{
    // Opened first, so that a password too long is refused before anything is handed on.
    PasswordBuffer plain(password);
    // Declared after the password buffer and so destroyed before it; both plain copies are wiped
    // even when Open throws.
    CSqlConnectionProperties properties;
    LoginProperties(properties, m_kind, dataSource, catalog, user, plain.Bytes(), plain.Units());
    Open(properties, true);
}

// With keepSource false, a failed Initialize releases the source, and another Connect on this
// object is refused until InitProvider runs again. With true, the source stays and the login can
// be retried, for example with another password.
void CSqlConnection::Open(CSqlConnectionProperties& properties, bool keepSource)
{
    if (!m_source)
        throw CSqlException(dbc::DbError::ServerNotReachable); // released: only a new connection object connects
    IDBProperties* setter = nullptr;
    HRESULT hr = m_source->QueryInterface(IID_IDBProperties, reinterpret_cast<void**>(&setter));
    if (hr != S_OK)
        throw CSqlException(hr);
    hr = setter->SetProperties(properties.SetCount(), properties.Sets());
    setter->Release();
    // Compared with S_OK and not FAILED: SetProperties can return a success code such as
    // DB_S_ERRORSOCCURRED when some property was not set, and connecting without it must not go
    // ahead.
    if (hr != S_OK)
        throw CSqlException(hr);
    hr = m_source->Initialize();
    if (hr != S_OK) {
        CSqlException error(hr);
        if (!keepSource) {
            m_source->Release();
            m_source = nullptr;
        }
        throw error;
    }
    // Set before the session is created, so that if only that step fails, Reconnect can still try
    // again on the initialised source.
    m_initialized = true;
    ReleaseSession();
    hr = m_source->QueryInterface(IID_IDBCreateSession, reinterpret_cast<void**>(&m_sessionFactory));
    if (hr != S_OK) {
        m_sessionFactory = nullptr;
        throw CSqlException(hr);
    }
    hr = m_sessionFactory->CreateSession(nullptr, IID_IOpenRowset, reinterpret_cast<IUnknown**>(&m_session));
    if (FAILED(hr)) {
        m_session = nullptr;
        throw CSqlException(hr);
    }
    Trace("CSqlConnection::Connect");
}

// The transaction pointer is a separate reference on the session, so it is aborted and released on
// its own; the result of the abort is ignored. Afterwards GetSession() is null and InTransaction()
// is false.
void CSqlConnection::ReleaseSession() noexcept
{
    ReleaseAndClear(m_session);
    if (m_transaction) {
        m_transaction->Abort(nullptr, FALSE, FALSE);
        ReleaseAndClear(m_transaction);
    }
    ReleaseAndClear(m_sessionFactory);
}

// The session goes first, because OLE DB refuses to uninitialise a source that still has open
// sessions. Calling it again is harmless: the pointers are already null.
void CSqlConnection::Disconnect()
{
    ReleaseSession();
    if (m_source) {
        m_source->Uninitialize();
        ReleaseAndClear(m_source);
    }
    m_initialized = false;
    try {
        Trace("CSqlConnection::Disconnect");
    } VELIX_CATCH_EVERYTHING {
    }
}

// The old session is gone whatever the result, so a pointer taken earlier from GetSession() must
// not be used afterwards.
ULONG CSqlConnection::Reconnect()
{
    Trace("CSqlConnection::Reconnect");
    ReleaseSession();
    // Never connected, or released: nothing to reconnect to, which callers
    // see as a server that cannot be reached.
    if (!m_source || !m_initialized)
        return oledb::kNativeServerNotFound;
    HRESULT hr = m_source->QueryInterface(IID_IDBCreateSession, reinterpret_cast<void**>(&m_sessionFactory));
    if (hr != S_OK) {
        m_sessionFactory = nullptr;
        // The exception is built only to turn the HRESULT into its native number; it is not
        // thrown.
        return static_cast<ULONG>(CSqlException(hr).get_value("ERROR"));
    }
    hr = m_sessionFactory->CreateSession(nullptr, IID_IOpenRowset, reinterpret_cast<IUnknown**>(&m_session));
    if (FAILED(hr)) {
        m_session = nullptr;
        return static_cast<ULONG>(CSqlException(hr).get_value("ERROR"));
    }
    return 0;
}

namespace {
bool IsConnectionClass(dbc::DbError error) noexcept
{
    return error == dbc::DbError::ConnectionBroken || error == dbc::DbError::ServerNotReachable;
}
} // namespace

void CSqlConnection::SetRestoreBound(unsigned attempts, std::chrono::milliseconds firstPause) noexcept
{
    // Zero attempts count as one and a negative pause as none. A pause of 0 stays 0 when doubled,
    // so the attempts then follow each other directly.
    m_restoreAttempts = std::max(attempts, 1u);
    m_restorePause = std::max(firstPause, std::chrono::milliseconds(0));
}

// True means only that reconnecting was tried, not that it worked; the session may still be null.
// Each attempt drops an open transaction, so its earlier work is rolled back and has to be
// repeated by the caller.
bool CSqlConnection::RestoreConnection(EGeneric const& error)
{
    if (!m_restore)
        return false;
    // A failure that carries no native number is no lost connection, and
    // must reach the caller as it is rather than as a failed conversion.
    _value_t const number = error.get_value("ERROR");
    if (!number.has_value())
        return false;
    ULONG const native = static_cast<ULONG>(number);
    if (!IsConnectionClass(CSqlException::GetDbError(native)))
        return false;
    // A server that is restarting takes a moment: pause a little longer each
    // time, and give up after the bound so a caller is not held for ever.
    std::chrono::milliseconds pause = m_restorePause;
    // The bound is tested before the pause, so no time is lost after the last attempt. With the
    // defaults, 10 attempts have 9 pauses: 50, 100, 200, 400, 800 and then four of 1000 ms, 5550
    // ms in all besides the attempts themselves.
    for (unsigned attempt = 1;; ++attempt) {
        ULONG const result = Reconnect();
        if (!IsConnectionClass(CSqlException::GetDbError(result)) || attempt >= m_restoreAttempts)
            break;
        std::this_thread::sleep_for(pause);
        // Only the doubled value is capped: a first pause of 3000 ms is slept in full, and the
        // next is 1000 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
    return true;
}

void CSqlConnection::BeginTransaction()
{
    // A non-null pointer means a transaction is already open. The second start still goes to the
    // provider, and if it is refused, the outer transaction is rolled back too.
    if (!m_transaction) {
        if (!m_session)
            throw CSqlException(dbc::DbError::ServerNotReachable);
        HRESULT const hr = m_session->QueryInterface(IID_ITransactionLocal, reinterpret_cast<void**>(&m_transaction));
        if (FAILED(hr)) {
            m_transaction = nullptr;
            throw CSqlException(hr);
        }
    }
    HRESULT const hr = m_transaction->StartTransaction(ISOLATIONLEVEL_READCOMMITTED, 0, nullptr, nullptr);
    if (FAILED(hr)) {
        CSqlException error(hr);
        // The transaction already open would otherwise hold its locks until
        // the disconnect with nobody left to end it.
        m_transaction->Abort(nullptr, FALSE, FALSE);
        ReleaseAndClear(m_transaction);
        throw error;
    }
    Trace("CSqlConnection::BeginTransaction");
}

void CSqlConnection::CommitTransaction()
{
    Trace("CSqlConnection::CommitTransaction started");
    if (!m_transaction)
        throw dbc::CDbLibraryException(dbc::LibError::NoTransaction);
    HRESULT const hr = m_transaction->Commit(FALSE, XACTTC_SYNC, 0);
    if (FAILED(hr)) {
        CSqlException error(hr);
        // A failed commit also ends the transaction for this object: InTransaction() turns false,
        // and a following RollbackTransaction throws NoTransaction.
        ReleaseAndClear(m_transaction);
        throw error;
    }
    ReleaseAndClear(m_transaction);
    Trace("CSqlConnection::CommitTransaction ended");
}

void CSqlConnection::RollbackTransaction()
{
    Trace("CSqlConnection::RollbackTransaction started");
    if (!m_transaction)
        throw dbc::CDbLibraryException(dbc::LibError::NoTransaction);
    HRESULT const hr = m_transaction->Abort(nullptr, FALSE, FALSE);
    if (FAILED(hr)) {
        CSqlException error(hr);
        ReleaseAndClear(m_transaction);
        TDebugStream& stream = ProviderTraceStream();
        if (stream.GetEnabled())
            TDebugStreamSession(stream) << error.what() << '\n';
        throw error;
    }
    ReleaseAndClear(m_transaction);
    Trace("CSqlConnection::RollbackTransaction ended");
}

void CSqlConnection::SetTraceName(std::string const& name)
{
    // For id 3 the name "db" gives "[db#3] ", and an empty name goes back to "[3] ".
    m_tracePrefix = name.empty() ? "[" + std::to_string(m_id) + "] " : "[" + name + "#" + std::to_string(m_id) + "] ";
}

CLSID const& CMsSqlConnection::GetProviderClassId() const { return CLSID_SQLOLEDB; }

CLSID const& CMsSqlCeConnection::GetProviderClassId() const { return CLSID_SQLSERVERCE; }

// ---------------------------------------------------------------------------

CSqlCopyIn::CSqlCopyIn(CSqlConnection& connection, _bstr_t const& statement) : m_text(statement)
{
    IOpenRowset* const session = connection.GetSession();
    if (!session)
        throw CSqlException(dbc::DbError::ServerNotReachable);
    HRESULT hr = session->QueryInterface(IID_ICopyIn, reinterpret_cast<void**>(&m_copy));
    // A success code with a null pointer is treated as an unsupported interface and reported as
    // E_NOINTERFACE.
    if (FAILED(hr) || !m_copy) {
        m_copy = nullptr;
        throw CSqlException(FAILED(hr) ? hr : E_NOINTERFACE, m_text);
    }
    TDebugStream& trace = ProviderTraceStream();
    // Traced before the statement is sent, so a refused one shows up in the trace as well.
    if (trace.GetEnabled())
        halmet::WriteStatementTrace(trace, connection.GetTraceName(), m_text, {}, {});
    // An empty _bstr_t may hold a null BSTR, which must not reach the string view; it becomes an
    // empty text.
    BSTR const text = m_text.GetBSTR();
    std::string const sql = oledb::Utf8(std::u16string_view(text ? text : u"", text ? ::SysStringLen(text) : 0));
    hr = m_copy->BeginCopy(sql.c_str());
    // The destructor does not run when the constructor throws, so Fail itself has to release
    // m_copy.
    if (FAILED(hr))
        Fail(hr);
    m_open = true;
}

// EndCopy(TRUE) abandons a load that is still open. After Finish only the release is left, and
// after Fail nothing, since m_copy is null.
CSqlCopyIn::~CSqlCopyIn()
{
    if (m_copy) {
        if (m_open)
            m_copy->EndCopy(TRUE);
        m_copy->Release();
    }
}

// Ends the object's use: later Put and Finish calls throw NotSupported. The message and its line
// feed are joined into one string and written under the stream's lock, so that other threads'
// records do not split them.
void CSqlCopyIn::Fail(HRESULT hr)
{
    m_open = false;
    CSqlException error(hr, m_text);
    TDebugStream& trace = ProviderTraceStream();
    if (trace.GetEnabled()) {
        TLock lock(trace.GetLock());
        TDebugStreamSession(trace) << std::string(error.what()) + "\n";
    }
    m_copy->Release();
    m_copy = nullptr;
    throw error;
}

void CSqlCopyIn::Put(char const* rows, std::size_t bytes)
{
    if (!m_open)
        throw dbc::CDbLibraryException(dbc::LibError::NotSupported);
    // The provider takes a 32-bit count; pieces stay far below it.
    constexpr std::size_t kPiece = 1u << 20;
    // Pieces are cut by size, not at row ends, which COPY allows. 2,500,000 bytes go out as
    // 1,048,576, 1,048,576 and 402,848; zero bytes send nothing.
    for (std::size_t at = 0; at < bytes; at += kPiece) {
        std::size_t const n = std::min(kPiece, bytes - at);
        HRESULT const hr = m_copy->PutCopyData(rows + at, static_cast<ULONG>(n));
        if (FAILED(hr))
            Fail(hr);
    }
}

void CSqlCopyIn::Finish()
{
    if (!m_open)
        throw dbc::CDbLibraryException(dbc::LibError::NotSupported);
    // Cleared before the call, so the destructor does not end the same load a second time, and a
    // second Finish is refused.
    m_open = false;
    HRESULT const hr = m_copy->EndCopy(FALSE);
    if (FAILED(hr))
        Fail(hr);
}
