// The recording mode of "Tarvish.dll": a connection creator of the provider
// contract whose connections and commands do nothing but note what they are
// asked and fail when the test says so.

// The library itself keeps to the server mode until a program asks.
#define TARVISH_INSIDE_LIBRARY
#include "tarvish/tarvish.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "dbc/dbc.h"
#include "dbc/exceptions.h"
#include "qe/secure_buf.h"
#include "tarvish_modes.h"

namespace tarvish {
namespace {

// Stands in for a database provider: connections and commands write a line to a shared log for
// what they are asked, then throw if a failure was queued for that call. The creator numbers
// connections, a connection hands its number to its commands, and that number ties their log lines
// together. Creator, connections, commands and the control functions at the end share this one
// state, guarded by its mutex. The mutex isn't recursive, so code holding it must not call Note or
// MaybeFail, and exceptions are raised after it is released.
struct RecorderState {
    std::mutex mutex;
    std::vector<std::wstring> log;
    unsigned connections = 0;
    std::wstring password;
    std::map<unsigned, NativeError> failConnect;
    std::deque<NativeError> failReconnect;
    std::map<std::wstring, std::deque<NativeError>> failNext;
};

RecorderState& TheState()
{
    // Allocated once and never deleted, so calls made while static objects are being destroyed
    // still find a live state.
    static RecorderState* const state = new RecorderState;
    return *state;
}

void Note(std::wstring line)
{
    RecorderState& s = TheState();
    std::lock_guard lock(s.mutex);
    s.log.push_back(std::move(line));
}

// Copies into the exception just the values that were asked for, so a handler can tell an unset
// value from a zero one. A default NativeError yields DbError 0 and nothing else.
[[noreturn]] void RaiseRecorded(NativeError const& e)
{
    dbc::CDbNativeException error;
    if (e.hasCode)
        error.put_value("ERROR", _value_t(static_cast<ULONG>(e.code)));
    if (e.hasDbError)
        error.put_value("DbError", _value_t(e.dbError));
    // A code brings a Description with it even when the text is empty; without a code, an empty
    // description is left unset.
    if (!e.description.empty() || e.hasCode)
        error.put_value("Description", _value_t(e.description));
    if (!e.text.empty())
        error.put_value("Text", _value_t(e.text));
    throw error;
}

// Raises the failure asked for the operation, if any.
void MaybeFail(std::wstring const& operation)
{
    RecorderState& s = TheState();
    NativeError e;
    {
        std::lock_guard lock(s.mutex);
        auto const found = s.failNext.find(operation);
        // A drained queue stays in the map as an empty deque, so finding the name isn't enough and
        // front() needs this second check.
        if (found == s.failNext.end() || found->second.empty())
            return;
        e = found->second.front();
        found->second.pop_front();
    }
    RaiseRecorded(e);
}

std::wstring Number(unsigned long long n) { return std::to_wstring(n); }

// One bound parameter: its type and form, and how to show its value.
struct Bound {
    int type;
    int form;
    ULONG direction;
    // Instantiated for the same field class that the pointer below was taken from. The pair must
    // stay matched, since the function casts the untyped pointer straight back to that class.
    std::wstring (*show)(void const* field);
    // Not owned and read only when the command executes, so the caller's field must still be alive
    // then.
    void const* field;
};

template <class Field>
std::wstring ShowNumber(void const* field)
{
    auto const* f = static_cast<Field const*>(field);
    return f->IsNull() ? L"NULL" : Number(static_cast<unsigned long long>(f->GetValue()));
}

template <class Field>
std::wstring ShowSigned(void const* field)
{
    auto const* f = static_cast<Field const*>(field);
    return f->IsNull() ? L"NULL" : std::to_wstring(static_cast<long long>(f->GetValue()));
}

// Keeps a null field apart from an empty text: the first shows as NULL, the second as ''. Quotes
// inside the value are not escaped.
template <class Field>
std::wstring ShowText(void const* field)
{
    auto const* f = static_cast<Field const*>(field);
    if (f->IsNull())
        return L"NULL";
    // The field can be non-null and still give an empty _bstr_t, whose pointer may be null;
    // building a wstring from a null pointer is undefined, hence the test before the cast.
    _bstr_t const value = f->GetValue();
    return L"'" + (!value ? std::wstring() : std::wstring(static_cast<wchar_t const*>(value))) + L"'";
}

template <class Field>
std::wstring ShowTime(void const* field)
{
    auto const* f = static_cast<Field const*>(field);
    return f->IsNull() ? L"NULL" : L"time " + std::to_wstring(static_cast<long long>(f->GetValue()));
}

// For binary and stream kinds the log tells only whether a value was present, not its content.
template <class Field>
std::wstring ShowOther(void const* field)
{
    return static_cast<Field const*>(field)->IsNull() ? L"NULL" : L"value";
}

class CRecordingCommand : public dbc::CDbCommand {
public:
    CRecordingCommand(unsigned connection, _bstr_t const& text) : dbc::CDbCommand(text), m_connection(connection)
    {
        Note(L"command " + Number(connection) + L": " + Text());
    }

    void Close() override {}
    void Unsupported(void*, void*, void*) override {}
    unsigned long long Execute() override
    {
        // Values are read here rather than at bind time, so a field changed between two executions
        // shows its new value in the second line. With 7 and a null field bound, the line ends in
        // "(7, NULL)"; with nothing bound it ends in "()".
        std::wstring line = L"execute " + Number(m_connection) + L": " + Text() + L" (";
        for (std::size_t i = 0; i < m_bound.size(); ++i)
            line += (i ? L", " : L"") + m_bound[i].show(m_bound[i].field);
        Note(line + L")");
        // Comes after Note so that a failed execution still leaves its line in the log.
        MaybeFail(L"execute");
        return 0;
    }
    void GetResultMessage(std::wstring& message) override { message.clear(); }
    bool Fetch() override { return false; }
    bool NextResult() override { return false; }

#define TARVISH_COLUMN(Kind)                                                                                  \
    void BindColumn(dbc::Kind<0>&, _bstr_t const&) override {}                                           \
    void BindColumn(dbc::Kind<1>&, _bstr_t const&) override {}
    // Column bindings can be ignored because Fetch never reports a row, so there is never a value
    // to put in them.
    TARVISH_COLUMN(CDbFieldUnsignedInteger)
    TARVISH_COLUMN(CDbFieldText)
    TARVISH_COLUMN(CDbFieldString)
    TARVISH_COLUMN(CDbFieldLongInteger)
    TARVISH_COLUMN(CDbFieldInteger)
    TARVISH_COLUMN(CDbFieldDateTime)
    TARVISH_COLUMN(CDbFieldBoolean)
    TARVISH_COLUMN(CDbFieldBlobStream)
    TARVISH_COLUMN(CDbFieldBlob)
    TARVISH_COLUMN(CDbFieldBinary)
#undef TARVISH_COLUMN

#define TARVISH_PARAMETER(Kind, Type, Show)                                                                   \
    void BindParameter(dbc::Kind<0>& field, ULONG direction) override                                    \
    {                                                                                                        \
        Bind({Type, 0, direction, &Show<dbc::Kind<0>>, &field});                                           \
    }                                                                                                        \
    void BindParameter(dbc::Kind<1>& field, ULONG direction) override                                    \
    {                                                                                                        \
        Bind({Type, 1, direction, &Show<dbc::Kind<1>>, &field});                                           \
    }
    TARVISH_PARAMETER(CDbFieldUnsignedInteger, dbc::FieldUnsignedInteger, ShowNumber)
    TARVISH_PARAMETER(CDbFieldText, dbc::FieldText, ShowText)
    TARVISH_PARAMETER(CDbFieldString, dbc::FieldString, ShowText)
    TARVISH_PARAMETER(CDbFieldLongInteger, dbc::FieldLongInteger, ShowSigned)
    TARVISH_PARAMETER(CDbFieldInteger, dbc::FieldInteger, ShowSigned)
    TARVISH_PARAMETER(CDbFieldDateTime, dbc::FieldDateTime, ShowTime)
    TARVISH_PARAMETER(CDbFieldBoolean, dbc::FieldBoolean, ShowSigned)
    TARVISH_PARAMETER(CDbFieldBlobStream, dbc::FieldBlobStream, ShowOther)
    TARVISH_PARAMETER(CDbFieldBlob, dbc::FieldBlob, ShowOther)
    TARVISH_PARAMETER(CDbFieldBinary, dbc::FieldBinary, ShowOther)
#undef TARVISH_PARAMETER

    int GetColumnAsInteger(ULONG) override { return 0; }
    _bstr_t GetColumnText(ULONG) override { return _bstr_t(); }

private:
    // Gives an empty string for a null command text, which the pointer constructor of wstring
    // could not take.
    std::wstring Text() const
    {
        _bstr_t const& text = GetText();
        return !text ? std::wstring() : std::wstring(static_cast<wchar_t const*>(text));
    }
    void Bind(Bound const& b)
    {
        Note(L"bind " + Number(m_connection) + L": " + Number(static_cast<unsigned>(b.type)) + L"<" +
             Number(static_cast<unsigned>(b.form)) + L"> " + Number(b.direction));
        // Parameters are shown in the order they were bound, and the list is never cleared:
        // binding again on the same command adds a further value instead of replacing one.
        m_bound.push_back(b);
    }

    unsigned m_connection;
    std::vector<Bound> m_bound;
};

class CRecordingConnection : public dbc::CDbConnection {
public:
    explicit CRecordingConnection(unsigned number) : m_number(number) { Note(L"create " + Number(number)); }

    void BeginTransaction() override { Step(L"begin"); }
    void CommitTransaction() override { Step(L"commit"); }
    void RollbackTransaction() override { Step(L"rollback"); }
    // Works out the password result and any failure under the lock, then logs and throws after
    // releasing it, as Note locks the same mutex. A differing password is only reported in the
    // line; it does not make the connect fail. Before ExpectPassword is called the expected
    // password is empty, so an empty one reports "match".
    void Connect(std::wstring const& dataSource, std::wstring const& user, qe::SecureBuf<wchar_t> const& password,
                 std::wstring const& location) override
    {
        bool matches;
        NativeError failure;
        bool fails = false;
        {
            RecorderState& s = TheState();
            auto const plain = password.GetPlainText();
            std::lock_guard lock(s.mutex);
            matches = s.password == std::wstring(plain.Data(), plain.Length());
            auto const found = s.failConnect.find(m_number);
            // The entry is copied, not erased, so this connection number keeps failing on later
            // tries until Reset.
            if (found != s.failConnect.end()) {
                fails = true;
                failure = found->second;
            }
        }
        Note(L"connect " + Number(m_number) + L" " + dataSource + L"|" + user + L"|" + location + L"|password " +
             (matches ? L"match" : L"differs"));
        if (fails)
            RaiseRecorded(failure);
    }
    void Connect(std::wstring const&, std::wstring const&) override
    {
        // Throws before anything is noted, so this form of connect leaves no line.
        throw dbc::CDbLibraryException(dbc::LibError::NotSupported);
    }
    void ConnectForInstall(std::wstring const& dataSource, std::wstring const& user,
                           qe::SecureBuf<wchar_t> const& password, std::wstring const& location) override
    {
        // Logged as an ordinary "connect" line and subject to the same failures.
        Connect(dataSource, user, password, location);
    }
    dbc::CDbCommand* CreateCommand(_bstr_t const& text) override { return new CRecordingCommand(m_number, text); }
    void Disconnect() override { Step(L"disconnect"); }
    dbc::EnumServerType GetServerType() override { return dbc::ServerTypeOracle; }
    // Draws from its own queue shared by all connections, not from the one MaybeFail reads, so
    // FailNext with "reconnect" has no effect here.
    void Reconnect() override
    {
        Note(L"reconnect " + Number(m_number));
        RecorderState& s = TheState();
        NativeError e;
        {
            std::lock_guard lock(s.mutex);
            if (s.failReconnect.empty())
                return;
            e = s.failReconnect.front();
            s.failReconnect.pop_front();
        }
        RaiseRecorded(e);
    }
    void SetRestoreConnection(bool) override {}
    bool RestoreConnection(EGeneric const&) override { return false; }

private:
    // The operation's name serves both as the first word of the line and as the key for FailNext,
    // so changing one spelling changes both.
    void Step(std::wstring const& operation)
    {
        Note(operation + L" " + Number(m_number));
        MaybeFail(operation);
    }

    unsigned m_number;
};

class CRecordingCreator : public dbc::CDbConnectionCreator {
public:
    dbc::CDbConnection* CreateConnection() override
    {
        RecorderState& s = TheState();
        unsigned number;
        {
            std::lock_guard lock(s.mutex);
            // Incremented before use, so the first connection after a Reset is 1.
            number = ++s.connections;
        }
        // Constructed outside the lock because the constructor calls Note.
        return new CRecordingConnection(number);
    }
    dbc::CDbTools* CreateTools(dbc::CDbConnection*) override
    {
        throw dbc::CDbLibraryException(dbc::LibError::NotSupported);
    }
    void ClearWriters() override {}
    void SetTraceFile(char const*) override {}
};

} // namespace

void Record() { UseRecorder(); }

// Does not leave recorder mode. Connections made earlier keep their numbers, so one still in use
// can share a number with a new one.
void Reset()
{
    RecorderState& s = TheState();
    std::lock_guard lock(s.mutex);
    s.log.clear();
    s.connections = 0;
    s.password.clear();
    s.failConnect.clear();
    s.failReconnect.clear();
    s.failNext.clear();
}

std::vector<std::wstring> Log()
{
    RecorderState& s = TheState();
    std::lock_guard lock(s.mutex);
    return s.log;
}

// Filters a copy of the log, so the lock isn't held during the comparison. The prefix "execute 1"
// also picks up "execute 12: ..."; ending it with the colon selects one connection. An empty
// prefix returns all lines.
std::vector<std::wstring> LogOf(std::wstring const& prefix)
{
    std::vector<std::wstring> out;
    for (std::wstring const& line : Log()) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    }
    return out;
}

void ExpectPassword(std::wstring const& password)
{
    RecorderState& s = TheState();
    std::lock_guard lock(s.mutex);
    s.password = password;
}

// The number may be given before that connection exists; a second call for the same number
// replaces the error.
void FailConnect(unsigned n, NativeError const& error)
{
    RecorderState& s = TheState();
    std::lock_guard lock(s.mutex);
    s.failConnect[n] = error;
}

// Calls add up: two of error A followed by one of error B make the next three reconnects throw A,
// A, B, and the fourth succeeds.
void FailReconnects(unsigned count, NativeError const& error)
{
    RecorderState& s = TheState();
    std::lock_guard lock(s.mutex);
    for (unsigned i = 0; i < count; ++i)
        s.failReconnect.push_back(error);
}

// The name isn't checked. One that no call passes to MaybeFail, such as "connect", just stays
// queued until Reset.
void FailNext(std::wstring const& operation, NativeError const& error)
{
    RecorderState& s = TheState();
    std::lock_guard lock(s.mutex);
    s.failNext[operation].push_back(error);
}

dbc::CDbConnectionCreator* NewRecordingCreator() { return new CRecordingCreator; }

} // namespace tarvish
