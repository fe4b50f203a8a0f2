/*
 * Connects to PostgreSQL through libpq and runs statements, transactions and bulk loads on that
 * connection behind OLE DB style interfaces. The data source gathers properties, connects in
 * Initialize and keeps that connection for the first session; later sessions connect anew. A
 * session owns its connection and holds a reference on its data source. Inside a transaction a
 * statement or load runs under the savepoint halmet_statement, so that its failure can be undone
 * alone. Failures gather in ErrorRecord lists: Run hands them back to its caller, while
 * connecting, transaction and load methods post them. A lost connection marks the session broken,
 * and later calls test that first.
 */
#include <cstring>

#include "pg_data_source.h"
#include "pg_native_error.h"
#include "pg_objects.h"
#include "pg_text.h"
#include "platform/machine_root.h"
#include "platform/memory_protection.h"
#include "platform/secure_zero.h"
#include "platform/utf16.h"

namespace oledb {
namespace {

// libpq's text without its line breaks: the first line says what failed,
// the rest repeats it for each address tried.
std::string OneLine(char const* text)
{
    // A null text counts as an empty one, so the result is then an empty line.
    std::string line = text ? text : "";
    std::size_t const end = line.find('\n');
    if (end != std::string::npos)
        line.resize(end);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// For connection failures the whole text, joined: the reason comes after the
// address ("connection to server on socket ... failed: FATAL: ...").
std::string Joined(char const* text)
{
    std::string line;
    for (char const* p = text ? text : ""; *p; ++p) {
        char const c = *p == '\n' || *p == '\t' ? ' ' : *p;
        // A blank is dropped at the start and after another blank, so "a\n\tb" becomes "a b".
        if (c == ' ' && (line.empty() || line.back() == ' '))
            continue;
        line += c;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

template <class I, class O>
HRESULT Give(I* iface, O** out)
{
    iface->AddRef();
    *out = iface;
    return S_OK;
}

} // namespace

// ---- Data source ----

DataSource::~DataSource()
{
    // Set only between a successful Initialize and the first CreateSession; a connection that a
    // session has taken is closed by that session.
    if (m_first)
        PQfinish(m_first);
    ForgetPassword();
}

// Wipes before clearing, because clear() drops the size but leaves the old bytes in the buffer.
// Afterwards the vector is empty, which Connect reads as no password given.
void DataSource::ForgetPassword()
{
    if (!m_password.empty())
        ::SecureZeroMemory(m_password.data(), m_password.size());
    m_password.clear();
    m_passwordBytes = 0;
}

HRESULT DataSource::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    // IUnknown is answered with the same base pointer each time, since COM clients compare
    // IUnknown pointers to tell whether two interfaces belong to one object.
    if (iid == IID_IUnknown || iid == IID_IDBInitialize)
        *object = static_cast<IDBInitialize*>(this);
    else if (iid == IID_IDBProperties)
        *object = static_cast<IDBProperties*>(this);
    else if (iid == IID_IDBCreateSession)
        *object = static_cast<IDBCreateSession*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// Judges the properties one by one and leaves the verdict in dwStatus. With three properties, one
// unsupported gives DB_S_ERRORSOCCURRED and three unsupported give DB_E_ERRORSOCCURRED. Values
// accepted before a failing one stay set. Nothing can be changed while the source is initialized;
// Uninitialize opens it again.
HRESULT DataSource::SetProperties(ULONG setCount, DBPROPSET sets[])
{
    if (setCount && !sets)
        return E_INVALIDARG;
    if (m_initialized)
        return DB_E_ALREADYINITIALIZED;
    ULONG total = 0, failed = 0;
    for (ULONG s = 0; s < setCount; ++s) {
        DBPROPSET& set = sets[s];
        if (set.cProperties && !set.rgProperties)
            return E_INVALIDARG;
        for (ULONG p = 0; p < set.cProperties; ++p) {
            DBPROP& prop = set.rgProperties[p];
            ++total;
            if (set.guidPropertySet != DBPROPSET_DBINIT) {
                prop.dwStatus = DBPROPSTATUS_NOTSUPPORTED;
                ++failed;
                continue;
            }
            if (prop.vValue.vt != VT_BSTR) {
                prop.dwStatus = DBPROPSTATUS_BADVALUE;
                ++failed;
                continue;
            }
            BSTR const value = prop.vValue.bstrVal;
            // A null BSTR is a valid empty string, so it gives an empty view instead of an error.
            std::u16string_view const units(value ? value : u"", value ? ::SysStringLen(value) : 0);
            prop.dwStatus = DBPROPSTATUS_OK;
            switch (prop.dwPropertyID) {
            case DBPROP_INIT_DATASOURCE:
                m_dataSource = platform::FromUtf16(units);
                break;
            case DBPROP_INIT_CATALOG:
                m_catalog = platform::FromUtf16(units);
                break;
            case DBPROP_AUTH_USERID:
                m_user = platform::FromUtf16(units);
                break;
            case DBPROP_AUTH_INTEGRATED:
                // The text itself is not read: anything but an empty value turns this on, and
                // Connect then leaves the user name out.
                m_integrated = !units.empty();
                break;
            case DBPROP_AUTH_PASSWORD: {
                // Kept only in protected form; the plain bytes are the
                // caller's and libpq's (for its connection's life).
                ForgetPassword();
                std::size_t const bytes = units.size() * 2;
                // CryptProtectMemory takes whole blocks only. The sum adds a full block before
                // dividing, so there is always some padding: with blocks of 16, 10 bytes take 16,
                // 16 take 32 and 0 take 16. An empty password thus still has a block to protect.
                std::size_t const padded = (bytes + CRYPTPROTECTMEMORY_BLOCK_SIZE) / CRYPTPROTECTMEMORY_BLOCK_SIZE *
                                           CRYPTPROTECTMEMORY_BLOCK_SIZE;
                m_password.assign(padded, 0);
                std::memcpy(m_password.data(), units.data(), bytes);
                // The true length, without the padding; Connect needs it to cut the decrypted
                // block back to the password.
                m_passwordBytes = bytes;
                // Encrypts in place, so the plain bytes in m_password are overwritten here. If
                // that fails they are still plain, and ForgetPassword wipes them.
                if (!::CryptProtectMemory(m_password.data(), static_cast<DWORD>(padded),
                                          CRYPTPROTECTMEMORY_SAME_PROCESS)) {
                    ForgetPassword();
                    prop.dwStatus = DBPROPSTATUS_BADVALUE;
                    ++failed;
                }
                break;
            }
            default:
                prop.dwStatus = DBPROPSTATUS_NOTSUPPORTED;
                ++failed;
                break;
            }
        }
    }
    if (failed == 0)
        return S_OK;
    // Reached with at least one failure; equal counts mean that no property was accepted.
    return failed == total ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
}

// Returns an open connection that the caller owns, or null with a record added and hr set. On
// success hr still holds E_FAIL, so callers must test the pointer and not hr. A databaseName, when
// given, takes the place of the catalog property.
PGconn* DataSource::Connect(std::vector<ErrorRecord>& records, HRESULT& hr, std::string const* databaseName)
{
    hr = E_FAIL;
    std::optional<PgAddress> const address = ParseDataSource(m_dataSource);
    if (!address) {
        records.push_back({E_FAIL, kNativeServerNotFound,
                           L"The data source \"" + m_dataSource + L"\" names no server this provider can reach.",
                           ""});
        return nullptr;
    }
    std::string const database = databaseName ? *databaseName : DatabaseForCatalog(m_catalog);
    // An empty user is left out of the parameters below, and libpq then falls back on its own
    // default user.
    std::string const user = m_integrated ? std::string() : Utf8(m_user);
    // The plain password exists only for the connect, and is wiped after.
    std::vector<BYTE> plain(m_password);
    std::string password;
    if (!plain.empty()) {
        // Decrypts the copy in place; m_password stays protected and can serve later connects.
        if (!::CryptUnprotectMemory(plain.data(), static_cast<DWORD>(plain.size()), CRYPTPROTECTMEMORY_SAME_PROCESS)) {
            records.push_back({E_FAIL, 0, L"The password could not be read.", ""});
            return nullptr;
        }
        // The stored length is in bytes and the view counts two-byte units: a five-letter password
        // has 10 bytes in a 16 byte block, and 10 / 2 cuts the padding off.
        password = Utf8(std::u16string_view(reinterpret_cast<char16_t const*>(plain.data()), m_passwordBytes / 2));
        ::SecureZeroMemory(plain.data(), plain.size());
    }
    std::vector<char const*> keywords, values;
    // Every value outlives the connect; empty ones are left to libpq.
    auto add = [&](char const* k, char const* v) {
        if (*v) {
            keywords.push_back(k);
            values.push_back(v);
        }
    };
    add("host", address->host.c_str());
    add("port", address->port.c_str());
    add("dbname", database.c_str());
    add("user", user.c_str());
    add("password", password.c_str());
    add("client_encoding", "UTF8");
    // SQL Server's names resolve in the compatibility schema's dbo and sys
    // first; the catalogue views give files in Windows form below the
    // machine root.
    std::string options = "-c TimeZone=UTC -c DateStyle=ISO,YMD -c IntervalStyle=postgres "
                          "-c search_path=dbo,sys,public -c velix.machine_root=";
    for (char const c : platform::MachineRoot()) {
        if (c == ' ' || c == '\\')
            options += '\\';
        options += c;
    }
    add("options", options.c_str());
    add("application_name", "Halmet");
    add("connect_timeout", "15");
    // libpq reads the two arrays in step and stops at the null keyword.
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // The last argument, 0, keeps libpq from expanding dbname, so a catalog that looks like
    // "host=other" is taken as a plain database name and not as connection settings.
    PGconn* const connection = PQconnectdbParams(keywords.data(), values.data(), 0);
    if (!password.empty())
        ::SecureZeroMemory(password.data(), password.size());
    if (connection && PQstatus(connection) == CONNECTION_OK)
        return connection;
    // A null connection means that libpq had no memory for it. Otherwise a failed connection is
    // still an object that holds the error text, so the text is read before PQfinish frees it.
    std::string const message = Joined(connection ? PQerrorMessage(connection) : "out of memory");
    DWORD const native = ClassifyFailure(FailureStage::Connect, "", message, true);
    // Only a refused login changes hr; other connect failures keep the E_FAIL set at the top.
    if (native == kNativeLoginFailed)
        hr = DB_SEC_E_AUTH_FAILED;
    records.push_back({hr, native, WideFromUtf8(message), ""});
    if (connection)
        PQfinish(connection);
    return nullptr;
}

// Connecting here shows at once whether the properties work. The flag is set on success only, so
// after a failure the properties can be changed and Initialize called again.
HRESULT DataSource::Initialize()
{
    if (m_initialized)
        return DB_E_ALREADYINITIALIZED;
    std::vector<ErrorRecord> records;
    HRESULT hr = S_OK;
    m_first = Connect(records, hr);
    if (!m_first) {
        PostErrorRecords(std::move(records));
        return hr;
    }
    m_initialized = true;
    return S_OK;
}

// Closes just the connection that no session has taken; running sessions keep theirs. The
// properties, the protected password among them, stay for another Initialize.
HRESULT DataSource::Uninitialize()
{
    if (m_first) {
        PQfinish(m_first);
        m_first = nullptr;
    }
    m_initialized = false;
    return S_OK;
}

HRESULT DataSource::CreateSession(IUnknown* outer, REFIID iid, IUnknown** session)
{
    if (!session)
        return E_INVALIDARG;
    *session = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    if (!m_initialized)
        return E_UNEXPECTED;
    // Taken out of the member before it is tested, so the connection can go to one session at
    // most. A second CreateSession finds null here and connects for itself.
    PGconn* connection = m_first;
    m_first = nullptr;
    // PQstatus tells what libpq last saw and does not ask the server. A connection already known
    // to be lost is replaced by a new one below.
    if (connection && PQstatus(connection) != CONNECTION_OK) {
        PQfinish(connection);
        connection = nullptr;
    }
    if (!connection) {
        std::vector<ErrorRecord> records;
        HRESULT hr = S_OK;
        connection = Connect(records, hr);
        if (!connection) {
            PostErrorRecords(std::move(records));
            return hr;
        }
    }
    auto* const created = new Session(this, connection);
    // QueryInterface adds the caller's reference and Release gives up the one from creation. If
    // the interface is unknown, Release is the last one, and it destroys the session and closes
    // its connection.
    HRESULT const hr = created->QueryInterface(iid, reinterpret_cast<void**>(session));
    created->Release();
    return hr;
}

// ---- Session ----

namespace {
// libpq hands back the pointer registered in the constructor. It was registered as a Session*, so
// it must be cast from void* to exactly that type.
void ReceiveNotice(void* session, PGresult const* notice) { static_cast<Session*>(session)->OnNotice(notice); }
} // namespace

// Takes over the connection, and keeps the data source alive as long as the session. From here on,
// libpq calls may append to m_notices.
Session::Session(DataSource* source, PGconn* connection) : m_source(source), m_connection(connection)
{
    static_cast<IDBInitialize*>(m_source)->AddRef();
    PQsetNoticeReceiver(m_connection, &ReceiveNotice, this);
}

Session::~Session()
{
    // Closing the connection makes the server roll back a transaction that is still open.
    PQfinish(m_connection);
    static_cast<IDBInitialize*>(m_source)->Release();
}

// Runs inside libpq calls such as PQexec and PQgetResult. The notices wait in m_notices until
// CollectResults attaches them to the result that follows them. The notice object belongs to libpq
// and must not be cleared here.
void Session::OnNotice(PGresult const* notice)
{
    char const* primary = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
    char const* state = PQresultErrorField(notice, PG_DIAG_SQLSTATE);
    m_notices.push_back({S_OK, 0, WideFromUtf8(primary ? primary : OneLine(PQresultErrorMessage(notice))),
                         state ? state : ""});
}

HRESULT Session::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IOpenRowset)
        *object = static_cast<IOpenRowset*>(this);
    else if (iid == IID_IDBCreateCommand)
        *object = static_cast<IDBCreateCommand*>(this);
    else if (iid == IID_ITransactionLocal || iid == IID_ITransaction)
        *object = static_cast<ITransactionLocal*>(this);
    else if (iid == IID_ICopyIn)
        *object = static_cast<ICopyIn*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT Session::CreateCommand(IUnknown* outer, REFIID iid, IUnknown** command)
{
    if (!command)
        return E_INVALIDARG;
    *command = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    auto* const created = new Command(this);
    HRESULT const hr = created->QueryInterface(iid, reinterpret_cast<void**>(command));
    created->Release();
    return hr;
}

// Builds the record from the result, or from the connection's text when there is no result. It
// also changes state: a lost connection marks the session broken, ends its transaction and
// replaces the given hr with E_FAIL. Callers must therefore go on with record.hr, and must call
// this before another libpq command overwrites the error text.
ErrorRecord Session::FailureRecord(PGresult const* result, HRESULT hr)
{
    char const* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    // The primary message only: a detail or context line can quote the
    // statement's values (a password among them).
    char const* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string const message = primary ? std::string(primary) : OneLine(PQerrorMessage(m_connection));
    bool const lost = PQstatus(m_connection) != CONNECTION_OK;
    DWORD const native = ClassifyFailure(FailureStage::Statement, state ? state : "", message, lost);
    if (native == kNativeConnectionBroken) {
        m_broken = true;
        m_inTransaction = false;
        hr = E_FAIL;
    }
    return {hr, native, WideFromUtf8(message.empty() ? std::string("the server's answer was lost") : message),
            state ? state : ""};
}

// Marks the session broken and returns E_FAIL for the caller to pass on. The transaction flag goes
// too, because the server drops an open transaction together with its connection.
HRESULT Session::BrokenFailure(std::vector<ErrorRecord>& records)
{
    m_broken = true;
    m_inTransaction = false;
    std::string message = OneLine(PQerrorMessage(m_connection));
    if (message.empty())
        message = "the connection to the server is broken";
    records.push_back({E_FAIL, kNativeConnectionBroken, WideFromUtf8(message), ""});
    return E_FAIL;
}

// Runs SQL whose rows nobody needs and adds a record if it fails, without posting it. The text may
// hold several statements split by semicolons: PQexec stops at the first that fails and returns
// that error, otherwise the last result. A null result, when nothing could be sent or memory ran
// out, counts as a fatal error.
HRESULT Session::Simple(char const* sql, std::vector<ErrorRecord>& records)
{
    if (Broken())
        return BrokenFailure(records);
    PgResultPtr const result(PQexec(m_connection, sql), PQclear);
    ExecStatusType const status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return S_OK;
    ErrorRecord record = FailureRecord(result.get(), DB_E_ERRORSINCOMMAND);
    HRESULT const hr = record.hr;
    records.push_back(std::move(record));
    return hr;
}

HRESULT Session::StartTransaction(ISOLEVEL level, ULONG, ITransactionOptions*, ULONG* levelOut)
{
    if (m_inTransaction) {
        PostErrorRecords({{XACT_E_XTIONEXISTS, 0, L"Only one transaction can be active on this session.", ""}});
        return XACT_E_XTIONEXISTS;
    }
    char const* sql = "BEGIN ISOLATION LEVEL READ COMMITTED";
    // PostgreSQL's repeatable read works on a snapshot, so it serves both levels. Read uncommitted
    // keeps the default text above, as the server treats it like read committed.
    if (level == ISOLATIONLEVEL_REPEATABLEREAD || level == ISOLATIONLEVEL_SNAPSHOT)
        sql = "BEGIN ISOLATION LEVEL REPEATABLE READ";
    else if (level == ISOLATIONLEVEL_SERIALIZABLE)
        sql = "BEGIN ISOLATION LEVEL SERIALIZABLE";
    else if (level != ISOLATIONLEVEL_READCOMMITTED && level != ISOLATIONLEVEL_READUNCOMMITTED)
        return E_INVALIDARG; // XACT_E_ISOLATIONLEVEL on Windows; no caller asks for others
    std::vector<ErrorRecord> records;
    HRESULT const hr = Simple(sql, records);
    if (FAILED(hr)) {
        PostErrorRecords(std::move(records));
        return hr;
    }
    m_inTransaction = true;
    // Run and BeginCopy set this once something is run inside the transaction.
    m_transactionUsed = false;
    // Kept so that a retaining commit or abort can open the next transaction at the same level.
    m_level = level;
    // Transactions do not nest here, so the level is 1 whenever one has started.
    if (levelOut)
        *levelOut = 1;
    return S_OK;
}

// Shared by Commit and Abort. With retaining, the result is that of the new StartTransaction: a
// failure there means the old transaction has ended but no new one is open. The flag must be
// cleared first, since StartTransaction refuses to run while it is set.
HRESULT Session::EndTransaction(char const* sql, bool retaining)
{
    if (!m_inTransaction) {
        PostErrorRecords({{XACT_E_NOTRANSACTION, 0, L"No transaction is active on this session.", ""}});
        return XACT_E_NOTRANSACTION;
    }
    std::vector<ErrorRecord> records;
    HRESULT const hr = Simple(sql, records);
    // COMMIT and ROLLBACK end the transaction whatever they answer.
    m_inTransaction = false;
    if (FAILED(hr)) {
        PostErrorRecords(std::move(records));
        return hr;
    }
    if (retaining)
        return StartTransaction(m_level, 0, nullptr, nullptr);
    return S_OK;
}

HRESULT Session::Commit(BOOL retaining, DWORD, DWORD) { return EndTransaction("COMMIT", retaining != 0); }

HRESULT Session::Abort(BOID*, BOOL retaining, BOOL) { return EndTransaction("ROLLBACK", retaining != 0); }

// Reads until PQgetResult returns null, even after a failure, because libpq takes no new command
// before that. In pipeline mode the null ends one command's answers, so the answers of the
// commands behind it stay unread. Results gathered before a failure are left in the list for the
// caller to drop.
HRESULT Session::CollectResults(std::vector<StatementResult>& results, std::vector<ErrorRecord>& records)
{
    HRESULT hr = S_OK;
    while (PGresult* const raw = PQgetResult(m_connection)) {
        PgResultPtr result(raw, PQclear);
        // The waiting notices came before this result, so they go with it. The clear() that
        // follows makes the moved-from vector surely empty for the next ones.
        StatementResult entry{result, std::move(m_notices)};
        m_notices.clear();
        ExecStatusType const status = PQresultStatus(raw);
        entry.rowset = status == PGRES_TUPLES_OK;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
            if (SUCCEEDED(hr))
                results.push_back(std::move(entry));
            continue;
        }
        if (SUCCEEDED(hr)) {
            // The first failure is the one to report, after its notices.
            for (auto& notice : entry.notices)
                records.push_back(std::move(notice));
            ErrorRecord record = FailureRecord(raw, DB_E_ERRORSINCOMMAND);
            hr = record.hr;
            records.push_back(std::move(record));
        }
    }
    // The connection can drop without a failed result to show for it; without this test that would
    // pass as success.
    if (SUCCEEDED(hr) && PQstatus(m_connection) != CONNECTION_OK)
        hr = BrokenFailure(records);
    return hr;
}

// Statements with markers are prepared once per session, found again by their text; those without
// go as plain text, which may hold several statements. Inside a transaction both run under a
// savepoint. On failure the results are emptied, so the caller gets no rows of a statement that
// was undone. The records are returned, not posted.
HRESULT Session::Run(DialectResult const& statement, std::vector<std::optional<std::string>> const& parameters,
                     std::vector<StatementResult>& results, std::vector<ErrorRecord>& records)
{
    if (Broken())
        return BrokenFailure(records);
    if (m_copying)
        return CopyInProgress(records);
    m_notices.clear();
    // Read once, because a lost connection clears m_inTransaction while the statement runs, and
    // the ending below must match what was begun here.
    bool const underSavepoint = m_inTransaction;
    m_transactionUsed = m_inTransaction;
    // A statement prepared before runs with its savepoint and release in one
    // round trip: inside a transaction they would otherwise cost two more.
    if (underSavepoint && statement.markers != 0) {
        // The first run of a text finds nothing here and takes the longer way below, which
        // prepares it; later runs in a transaction use the pipeline.
        auto const found = m_prepared.find(statement.text);
        if (found != m_prepared.end()) {
            std::vector<char const*> values;
            for (auto const& p : parameters)
                values.push_back(p ? p->c_str() : nullptr);
            HRESULT hr = S_OK;
            bool released = false;
            // False means that the pipeline was not entered and nothing was sent, so the longer
            // way can still run the statement. On true the outcome is in hr.
            if (RunUnderSavepointPipelined(found->second, values, results, records, hr, released)) {
                // The server skipped the release behind the failed statement, so the savepoint is
                // still there to roll back to.
                if (FAILED(hr) && !m_broken)
                    EndFailedStatement(records);
                if (FAILED(hr))
                    results.clear();
                return hr;
            }
        }
    }
    if (underSavepoint) {
        HRESULT const hr = Simple("SAVEPOINT halmet_statement", records);
        if (FAILED(hr))
            return hr;
    }
    HRESULT hr = S_OK;
    if (statement.markers == 0) {
        // PQsendQuery passes on the result of each statement in the text, where PQexec would give
        // just the last.
        if (!PQsendQuery(m_connection, statement.text.c_str()))
            hr = BrokenFailure(records);
        else
            hr = CollectResults(results, records);
    } else {
        auto found = m_prepared.find(statement.text);
        std::string name;
        if (found == m_prepared.end()) {
            // Shared by the sessions of the process, hence atomic. The server needs names unique
            // within one connection only, so the gaps a session sees do no harm. The first name is
            // "halmet_1".
            static std::atomic<unsigned long> counter{0};
            name = "halmet_" + std::to_string(++counter);
            PgResultPtr const prepared(
                PQprepare(m_connection, name.c_str(), statement.text.c_str(), statement.markers, nullptr), PQclear);
            if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
                // Notices go in before the error, as in CollectResults: EndFailedStatement looks
                // at the last record to learn what failed.
                for (auto& notice : m_notices)
                    records.push_back(std::move(notice));
                m_notices.clear();
                ErrorRecord record = FailureRecord(prepared.get(), DB_E_ERRORSINCOMMAND);
                hr = record.hr;
                records.push_back(std::move(record));
                // An empty name skips the execution below. The text is not stored either, so the
                // next Run prepares it anew.
                name.clear();
            } else
                m_prepared.emplace(statement.text, name);
        } else
            name = found->second;
        if (!name.empty()) {
            std::vector<char const*> values;
            for (auto const& p : parameters)
                values.push_back(p ? p->c_str() : nullptr);
            // The null arrays and the final 0 ask for text form both ways: parameters go as C
            // strings, with a null pointer for SQL NULL, and the results come back as text.
            if (!PQsendQueryPrepared(m_connection, name.c_str(), static_cast<int>(values.size()), values.data(),
                                     nullptr, nullptr, 0))
                hr = BrokenFailure(records);
            else
                hr = CollectResults(results, records);
        }
    }
    if (underSavepoint)
        EndSavepoint(hr, records);
    if (FAILED(hr))
        results.clear();
    return hr;
}

// Releasing keeps the statement's work in the transaction; a failure goes to EndFailedStatement
// instead. On a broken session there is no server left to tell.
void Session::EndSavepoint(HRESULT hr, std::vector<ErrorRecord> const& records)
{
    if (m_broken)
        return;
    if (SUCCEEDED(hr)) {
        std::vector<ErrorRecord> ignored;
        Simple("RELEASE SAVEPOINT halmet_statement", ignored);
    } else
        EndFailedStatement(records);
}

// The failure must be the last record, because that one decides between the two endings. After a
// deadlock the transaction is gone, and a later Commit answers XACT_E_NOTRANSACTION. Otherwise the
// transaction goes on: rolling back to a savepoint leaves it defined, so it is released as well,
// or savepoints of the same name would pile up.
void Session::EndFailedStatement(std::vector<ErrorRecord> const& records)
{
    std::vector<ErrorRecord> ignored;
    if (!records.empty() && records.back().native == kNativeDeadlockVictim) {
        // SQL Server ends a deadlock victim's whole transaction, which
        // also frees the locks the other side waits for.
        Simple("ROLLBACK", ignored);
        m_inTransaction = false;
    } else
        Simple("ROLLBACK TO SAVEPOINT halmet_statement; RELEASE SAVEPOINT halmet_statement", ignored);
}

// Sends savepoint, statement, release and sync without waiting, then reads the answers in that
// same order. If one command fails, the server skips the rest up to the sync, so the release
// cannot run after a failed statement. Returns false only if nothing was sent; any later trouble
// returns true with the failure in hr.
bool Session::RunUnderSavepointPipelined(std::string const& name, std::vector<char const*> const& values,
                                         std::vector<StatementResult>& results, std::vector<ErrorRecord>& records,
                                         HRESULT& hr, bool& released)
{
    if (!PQenterPipelineMode(m_connection))
        return false;
    bool const sent = PQsendQueryParams(m_connection, "SAVEPOINT halmet_statement", 0, nullptr, nullptr, nullptr,
                                        nullptr, 0) &&
                      PQsendQueryPrepared(m_connection, name.c_str(), static_cast<int>(values.size()), values.data(),
                                          nullptr, nullptr, 0) &&
                      PQsendQueryParams(m_connection, "RELEASE SAVEPOINT halmet_statement", 0, nullptr, nullptr,
                                        nullptr, nullptr, 0) &&
                      PQpipelineSync(m_connection);
    // A pipeline sent in part cannot be taken back, so the session is given up. Returning true
    // keeps Run from sending the statement a second time.
    if (!sent) {
        hr = BrokenFailure(records);
        return true;
    }
    // The savepoint's answer: a failure there is the statement's failure.
    hr = S_OK;
    while (PGresult* const raw = PQgetResult(m_connection)) {
        PgResultPtr const result(raw, PQclear);
        ExecStatusType const status = PQresultStatus(raw);
        if (status != PGRES_COMMAND_OK && SUCCEEDED(hr)) {
            ErrorRecord record = FailureRecord(raw, DB_E_ERRORSINCOMMAND);
            hr = record.hr;
            records.push_back(std::move(record));
        }
    }
    if (SUCCEEDED(hr)) {
        // Stops at the null that ends the statement's answers, which leaves the release and the
        // sync for the loop below.
        hr = CollectResults(results, records);
    } else {
        // The statement was skipped; its answer says so and is dropped.
        while (PGresult* const raw = PQgetResult(m_connection))
            PQclear(raw);
    }
    // The release's answer, then the end of the pipeline. A lost server
    // leaves no end to wait for.
    released = false;
    bool synced = false;
    // In the usual course this reads the release's result, a null, then the sync, which ends the
    // loop. Two nulls in a row mean that nothing more will come, so the loop stops instead of
    // turning forever.
    for (int nulls = 0; !synced && nulls < 2 && PQstatus(m_connection) == CONNECTION_OK;) {
        PGresult* const raw = PQgetResult(m_connection);
        if (!raw) {
            ++nulls;
            continue;
        }
        nulls = 0;
        ExecStatusType const status = PQresultStatus(raw);
        if (status == PGRES_PIPELINE_SYNC)
            synced = true;
        else if (status == PGRES_COMMAND_OK)
            released = true;
        PQclear(raw);
    }
    // libpq refuses to leave pipeline mode while answers are outstanding, and a session stuck in
    // it could not run PQexec again. So both cases count as a broken connection.
    if (!synced || !PQexitPipelineMode(m_connection)) {
        // If the statement's failure already marked the session broken, its record is there and a
        // second one is not added.
        if (SUCCEEDED(hr) || !m_broken)
            hr = BrokenFailure(records);
        return true;
    }
    if (SUCCEEDED(hr) && !released) {
        // The statement ran but its savepoint stays: undo it as a failure
        // would, so that the transaction does not keep it.
        records.push_back({E_FAIL, 0, L"the statement's savepoint could not be released", ""});
        hr = E_FAIL;
    }
    return true;
}

// ---- Bulk load ----

HRESULT Session::CopyInProgress(std::vector<ErrorRecord>& records)
{
    records.push_back({E_UNEXPECTED, 0, L"A load is in progress on this session; end it first.", ""});
    return E_UNEXPECTED;
}

// Starts a load that PutCopyData feeds and EndCopy must finish; until then Run and another
// BeginCopy are refused. The SQL has to put the connection into copy-in state. With any other
// outcome the savepoint is undone, the records are posted and no load is open.
HRESULT Session::BeginCopy(char const* sql)
{
    if (!sql)
        return E_INVALIDARG;
    std::vector<ErrorRecord> records;
    HRESULT hr = S_OK;
    if (Broken())
        hr = BrokenFailure(records);
    else if (m_copying)
        hr = CopyInProgress(records);
    if (FAILED(hr)) {
        PostErrorRecords(std::move(records));
        return hr;
    }
    m_notices.clear();
    m_transactionUsed = m_inTransaction;
    // One statement of the caller's transaction: a failed load is undone
    // alone, as a failed insert would be.
    m_copySavepoint = m_inTransaction;
    // The member carries the choice over to EndCopy, which has to end this savepoint.
    if (m_copySavepoint) {
        hr = Simple("SAVEPOINT halmet_statement", records);
        if (FAILED(hr)) {
            m_copySavepoint = false;
            PostErrorRecords(std::move(records));
            return hr;
        }
    }
    PgResultPtr const result(PQexec(m_connection, sql), PQclear);
    ExecStatusType const status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COPY_IN) {
        m_copying = true;
        return S_OK;
    }
    for (auto& notice : m_notices)
        records.push_back(std::move(notice));
    m_notices.clear();
    // The statement ran but reads nothing from the client. It is reported as a failure, and inside
    // a transaction the rollback below undoes what it did.
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
        records.push_back({DB_E_ERRORSINCOMMAND, 0, L"The statement is not a load from the client.", ""});
        hr = DB_E_ERRORSINCOMMAND;
    } else {
        ErrorRecord record = FailureRecord(result.get(), DB_E_ERRORSINCOMMAND);
        hr = record.hr;
        records.push_back(std::move(record));
    }
    // Must come before the records are moved away, since EndFailedStatement reads the last one.
    if (m_copySavepoint && !m_broken)
        EndFailedStatement(records);
    m_copySavepoint = false;
    PostErrorRecords(std::move(records));
    return hr;
}

HRESULT Session::PutCopyData(char const* data, ULONG bytes)
{
    if (!m_copying) {
        PostErrorRecords({{E_UNEXPECTED, 0, L"No load is in progress on this session.", ""}});
        return E_UNEXPECTED;
    }
    if (bytes == 0)
        return S_OK;
    if (!data)
        return E_INVALIDARG;
    // A 1 says that libpq took the bytes, not that the server accepted the rows. A malformed row
    // is reported by EndCopy.
    if (PQputCopyData(m_connection, data, static_cast<int>(bytes)) == 1)
        return S_OK;
    // The server went away mid-load; what it said last is the better reason.
    m_copying = false;
    m_copySavepoint = false;
    std::vector<ErrorRecord> records;
    std::vector<StatementResult> ignored;
    HRESULT hr = CollectResults(ignored, records);
    // Whatever the last answers said, the load cannot go on. Unless the session is already marked
    // broken, this marks it and adds that record after them.
    if (SUCCEEDED(hr) || !m_broken)
        hr = BrokenFailure(records);
    PostErrorRecords(std::move(records));
    return hr;
}

HRESULT Session::EndCopy(BOOL abort)
{
    if (!m_copying) {
        PostErrorRecords({{E_UNEXPECTED, 0, L"No load is in progress on this session.", ""}});
        return E_UNEXPECTED;
    }
    // Cleared before anything can fail, so that no outcome leaves the session inside a load.
    m_copying = false;
    bool const savepoint = m_copySavepoint;
    m_copySavepoint = false;
    std::vector<ErrorRecord> records;
    HRESULT hr = S_OK;
    // An error text makes the server fail the COPY and keep none of its rows; a null ends the data
    // normally.
    if (PQputCopyEnd(m_connection, abort ? "the load was abandoned by the client" : nullptr) != 1)
        hr = BrokenFailure(records);
    else {
        std::vector<StatementResult> results;
        hr = CollectResults(results, records);
        // An abort normally comes back as the server's error. Should the server answer with
        // success, it is turned into a failure here, so EndCopy with abort set does not return
        // S_OK.
        if (SUCCEEDED(hr) && abort) {
            records.push_back({DB_E_ERRORSINCOMMAND, 0, L"The load was abandoned.", ""});
            hr = DB_E_ERRORSINCOMMAND;
        }
    }
    // Comes before the posting for the same reason as in BeginCopy: the last record tells a
    // deadlock from other failures.
    if (savepoint)
        EndSavepoint(hr, records);
    if (FAILED(hr))
        PostErrorRecords(std::move(records));
    return hr;
}

} // namespace oledb
