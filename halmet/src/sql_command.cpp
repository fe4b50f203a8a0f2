// The OLE DB command: bindings, execution with its statement trace, fetching
// and the walk over further results.

#include "sql_command.h"

#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <string_view>

#include "dbc/exceptions.h"
#include "dbc/types.h"
#include "ko/debug_stream.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "platform/task_memory.h"
#include "provider_trace.h"
#include "sql_connection.h"
#include "sql_exception.h"

namespace halmet {
namespace {

// Runs one SQL text as an OLE DB command and copies its values between caller-owned fields and
// provider buffers. Create makes the command object, AddColumn and AddParameter collect the
// bindings, and Execute lays out the buffers, runs the text and takes its first result. Fetch then
// reads rows one at a time, and NextResult moves to the following result. The command, results,
// rowset, row and accessor handles live in members shared by these methods, so each step releases
// what the one before it left. A failed execution is repeated on a new command object when the
// connection reports itself restored. Statement traces mask the parameters recognised as
// passwords.
std::string Narrow(_bstr_t const& text)
{
    if (!text)
        return std::string();
    char const* const s = static_cast<char const*>(text);
    return s ? std::string(s) : std::string();
}

// Folds only the ASCII letters, so the result does not depend on the locale; other bytes must
// match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Underscore counts as a word character, so sp_addlogin stays one word when the text is split.
bool IsWordChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Releases an interface when the scope ends.
template <class T>
struct Held {
    // Owns one reference. Copying is deleted because two holders would release it twice.
    T* p = nullptr;
    Held() = default;
    Held(Held const&) = delete;
    Held& operator=(Held const&) = delete;
    ~Held()
    {
        if (p)
            p->Release();
    }
    // For calls that return an interface through a void**. The holder must still be empty, because
    // the old pointer would be overwritten without a release.
    void** out() { return reinterpret_cast<void**>(&p); }
};

// A parameter accessor with its interface, released when the scope ends.
struct ParameterAccessor {
    // The handle is valid only with the interface that created it, so the two are kept and
    // released together.
    IAccessor* accessor = nullptr;
    HACCESSOR handle = 0;
    ParameterAccessor() = default;
    ParameterAccessor(ParameterAccessor const&) = delete;
    ParameterAccessor& operator=(ParameterAccessor const&) = delete;
    ~ParameterAccessor() { Reset(); }
    // Leaves both members zero, so it can run again before a retry and once more from the
    // destructor.
    void Reset() noexcept
    {
        if (accessor) {
            // The handle goes first, while the interface needed to release it is still held.
            if (handle)
                accessor->ReleaseAccessor(handle, nullptr);
            accessor->Release();
        }
        accessor = nullptr;
        handle = 0;
    }
};

} // namespace

// Tells which parameters the trace must mask, by position. It splits the text into words and "?"
// markers and then looks for password procedures and for a marker directly after the word
// password. The result always has parameterCount entries, even when the text holds more or fewer
// markers.
std::vector<bool> SecretParameters(_bstr_t const& text, std::size_t parameterCount)
{
    std::vector<bool> secret(parameterCount, false);
    std::string const sql = Narrow(text);
    // The words and markers of the text, literals, quoted names and comments skipped.
    std::vector<std::string> words;
    std::vector<std::size_t> markerAfterWord; // for each marker, how many words came before it
    for (std::size_t i = 0; i < sql.size();) {
        char const c = sql[i];
        if (c == '\'' || c == '"' || c == '[') {
            // A bracketed name closes with another character than it opens with; the two quote
            // characters close themselves.
            char const close = c == '[' ? ']' : c;
            for (++i; i < sql.size(); ++i)
                if (sql[i] == close) {
                    // A doubled closing character is an escaped one and does not end the literal.
                    // In 'it''s ?' the scan passes both inner quotes, and the question mark is not
                    // taken for a marker.
                    if (i + 1 < sql.size() && sql[i + 1] == close) {
                        ++i;
                        continue;
                    }
                    break;
                }
            // Steps past the closing character. An unterminated literal has already run to the
            // end, and the outer loop then stops.
            ++i;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            while (i < sql.size() && sql[i] != '\n')
                ++i;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            std::size_t const end = sql.find("*/", i + 2);
            // A comment without an end swallows the rest of the text.
            i = end == std::string::npos ? sql.size() : end + 2;
        } else if (c == '?') {
            markerAfterWord.push_back(words.size());
            // The marker also goes into the word list, so that the word just before it can be
            // looked up later.
            words.emplace_back("?");
            ++i;
        } else if (IsWordChar(c)) {
            std::size_t const start = i;
            while (i < sql.size() && IsWordChar(sql[i]))
                ++i;
            words.push_back(sql.substr(start, i - start));
        } else {
            // Punctuation and spaces leave no word, which is why "password = ?" and "password=?"
            // both give password followed by "?".
            ++i;
        }
    }
    auto mark = [&](std::size_t marker) {
        // Guards against a position with no bound parameter, such as sp_addlogin called with a
        // single one.
        if (marker < secret.size())
            secret[marker] = true;
    };
    // A login procedure takes the password as its second argument; the
    // password procedure takes the old and the new one first.
    for (std::string const& w : words) {
        // Positions count from zero over the markers of the whole text: in "exec sp_addlogin ?, ?"
        // marker 1 is the second one.
        if (EqualsNoCase(w, "sp_addlogin"))
            mark(1);
        if (EqualsNoCase(w, "sp_password")) {
            mark(0);
            mark(1);
        }
    }
    // "password = ?" anywhere (a login's or a user's option).
    std::size_t marker = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] != "?")
            continue;
        if (i > 0 && EqualsNoCase(words[i - 1], "password"))
            mark(marker);
        // Counts every marker, masked or not, so that it stays in step with the parameter index.
        ++marker;
    }
    return secret;
}

// Writes one line: the prefix, the text and the values in braces. The text "select ?" with the
// integer 5 and an empty prefix gives "select ? {'5'}". The caller checks whether the stream is
// enabled.
void WriteStatementTrace(TDebugStream& stream, std::string const& prefix, _bstr_t const& text,
                         std::vector<std::unique_ptr<ISqlField>> const& parameters,
                         std::vector<bool> const& secretParameters)
{
    std::string line = prefix;
    line += Narrow(text);
    line += " {";
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        ISqlField& p = *parameters[i];
        unsigned short const type = p.GetType();
        switch (type) {
        case DBTYPE_I4:
        case DBTYPE_BSTR:
        case DBTYPE_I8:
        case DBTYPE_WSTR:
        case DBTYPE_DBTIMESTAMP:
            line += '\'';
            // The mask has a fixed length, so the trace does not show how long the secret is. An
            // index beyond secretParameters counts as not secret.
            line += i < secretParameters.size() && secretParameters[i] ? std::string("******") : Narrow(p.ToString());
            line += '\'';
            break;
        case DBTYPE_BYTES:
        case DBTYPE_IUNKNOWN:
        case DBTYPE_BYTES | DBTYPE_BYREF:
            // Binary values and streams are named but not read.
            line += "<long data>";
            break;
        default:
            line += "<unknown type: " + std::to_string(type) + ">";
            break;
        }
        if (i + 1 < parameters.size())
            line += ',';
    }
    line += "}\n";
    // The line is complete before the lock is taken, so the lock covers just the one write.
    TLock lock(stream.GetLock());
    TDebugStreamSession(stream) << line;
}

} // namespace halmet

using halmet::Held;
using halmet::ISqlField;
using halmet::ParameterAccessor;

namespace {

void TraceFailure(EGeneric const& error)
{
    TDebugStream& stream = ProviderTraceStream();
    if (!stream.GetEnabled())
        return;
    TLock lock(stream.GetLock());
    TDebugStreamSession(stream) << std::string(error.what()) + "\n";
}

// The 8-aligned block of a buffer of size bytes, zero-filled.
std::unique_ptr<std::uint64_t[]> NewBuffer(std::uint64_t size)
{
    // Rounds up to whole 8-byte words and adds one: 20 bytes give 3 + 1 words, or 32 bytes. Size 0
    // still gives one word, so the pointer is never null. The trailing parentheses do the zeroing.
    return std::unique_ptr<std::uint64_t[]>(new std::uint64_t[(size + 7) / 8 + 1]());
}

// Lets every binding read its slot; the first failure is raised once all
// have read, so that values the provider allocated all reach their fields.
void ReadSlots(std::vector<std::unique_ptr<ISqlField>> const& list, std::vector<DBBINDING> const& bindings,
               BYTE* buffer, bool outputOnly)
{
    std::exception_ptr first;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Slots of parameters that are input only are left alone, so the caller's values are not
        // overwritten.
        if (outputOnly && !(list[i]->GetParamIO() & DBPARAMIO_OUTPUT))
            continue;
        try {
            list[i]->ReadValue(buffer + bindings[i].obValue);
        } catch (EGeneric const&) {
            // Keeps the first error only. An exception that is not an EGeneric is not caught here
            // and ends the loop at once.
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

// The "Description" of the thread's error object; empty when there is none.
std::wstring ResultDescription()
{
    // The exception is never thrown; it is built because its constructor collects the error
    // details that values() lists.
    CSqlException const e(E_FAIL);
    for (auto const& v : e.values())
        if (halmet::EqualsNoCase(v.first, "Description"))
            return v.second.as_wstring();
    return std::wstring();
}

} // namespace

CSqlCommand::~CSqlCommand() { Close(); }

void CSqlCommand::AddColumn(std::unique_ptr<ISqlField> binding)
{
    // The command owns the binding object. Bindings without a name are matched to result columns
    // by the order in which they were added, the first to column 1.
    m_columns.push_back(std::move(binding));
}

void CSqlCommand::AddParameter(std::unique_ptr<ISqlField> binding)
{
    // The order of the calls decides which marker a parameter fills: the first added goes to the
    // first "?".
    m_parameters.push_back(std::move(binding));
}

// The connection pointer and the text are kept because a retry in Execute builds the command
// object again from them.
void CSqlCommand::Create(CSqlConnection* connection, _bstr_t const& text)
{
    m_connection = connection;
    m_text = text;
    CreateCommandObject();
}

// Replaces the command object with a new one from the connection's present session. Execute calls
// it again after a restored connection, so it must work both with and without an old command.
void CSqlCommand::CreateCommandObject()
{
    if (m_command) {
        m_command->Release();
        m_command = nullptr;
    }
    // No connection and a connection without a session are reported alike, as server not
    // reachable.
    IOpenRowset* const session = m_connection ? m_connection->GetSession() : nullptr;
    if (!session)
        throw CSqlException(dbc::DbError::ServerNotReachable);
    Held<IDBCreateCommand> factory;
    HRESULT hr = session->QueryInterface(IID_IDBCreateCommand, factory.out());
    if (FAILED(hr))
        throw CSqlException(hr, m_text);
    hr = factory.p->CreateCommand(nullptr, IID_ICommand, reinterpret_cast<IUnknown**>(&m_command));
    if (FAILED(hr))
        throw CSqlException(hr, m_text);
    Held<ICommandText> commandText;
    if (FAILED(m_command->QueryInterface(IID_ICommandText, commandText.out())) || !commandText.p)
        _com_issue_error(E_POINTER);
    hr = commandText.p->SetCommandText(DBGUID_DEFAULT, m_text.GetBSTR());
    if (FAILED(hr))
        throw CSqlException(hr, m_text);
}

// Lays the fields out one after another and describes each to the provider; returns the buffer
// size needed, 0 for an empty list. The caller must delete the pObject of earlier bindings first,
// because clearing the vector does not.
std::uint64_t CSqlCommand::BuildBindings(std::vector<std::unique_ptr<ISqlField>> const& list,
                                         std::vector<DBBINDING>& out, bool byName)
{
    out.clear();
    if (list.empty())
        return 0;
    // Names to ordinals, built at the first named binding; exact case, the
    // first column of a name winning.
    std::map<std::u16string, DBORDINAL> ordinals;
    bool haveOrdinals = false;
    auto lookUp = [&](wchar_t const* name) -> DBORDINAL {
        // The column list is asked for once per call, and not at all when no binding has a name.
        // Without a rowset the map stays empty and each name gives 0.
        if (!haveOrdinals) {
            haveOrdinals = true;
            Held<IColumnsInfo> info;
            if (m_rowset && SUCCEEDED(m_rowset->QueryInterface(IID_IColumnsInfo, info.out())) && info.p) {
                DBORDINAL count = 0;
                DBCOLUMNINFO* columns = nullptr;
                OLECHAR* names = nullptr;
                HRESULT const hr = info.p->GetColumnInfo(&count, &columns, &names);
                if (FAILED(hr) || !columns) {
                    ::CoTaskMemFree(columns);
                    ::CoTaskMemFree(names);
                    throw CSqlException(hr);
                }
                for (DBORDINAL i = 0; i < count; ++i)
                    if (columns[i].pwszName)
                        ordinals.emplace(std::u16string(columns[i].pwszName), columns[i].iOrdinal);
                ::CoTaskMemFree(columns);
                ::CoTaskMemFree(names);
            }
        }
        _bstr_t const wanted(name);
        BSTR const units = wanted.GetBSTR();
        // The length comes from the BSTR, not from a terminator, and a null BSTR becomes an empty
        // name of length 0.
        auto const found = ordinals.find(std::u16string(units ? units : u"", ::SysStringLen(units)));
        return found == ordinals.end() ? 0 : found->second;
    };
    out.resize(list.size());
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        ISqlField& field = *list[i];
        halmet::SlotLayout const slot = halmet::LayoutSlot(offset, field.GetAlignment(), field.GetSize());
        DBBINDING& b = out[i];
        b = DBBINDING{};
        wchar_t const* const name = byName ? field.GetName() : nullptr;
        // OLE DB ordinals start at 1, so the binding at index 0 without a name takes column or
        // parameter 1.
        b.iOrdinal = name ? lookUp(name) : i + 1;
        b.obValue = slot.value;
        b.obLength = slot.length;
        b.obStatus = slot.status;
        if (field.GetType() == DBTYPE_IUNKNOWN) {
            // An interface value needs a DBOBJECT naming the interface wanted. It is allocated
            // here and freed by FreeColumnBindings for columns, or by the FreeObjects guard in
            // Execute for parameters.
            b.pObject = new DBOBJECT{};
            b.pObject->dwFlags = 0;
            b.pObject->iid = IID_ISequentialStream;
        }
        // Value, length and status are all bound, so each slot has room for the three, at the
        // offsets taken from its layout.
        b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
        b.dwMemOwner = 0;
        b.eParamIO = field.GetParamIO();
        b.cbMaxLen = field.GetMaxLength();
        b.wType = field.GetType();
        offset = slot.next;
    }
    return offset;
}

// The one place that frees the column bindings' DBOBJECTs; it must run before the vector is filled
// again.
void CSqlCommand::FreeColumnBindings()
{
    for (DBBINDING& b : m_columnBindings)
        delete b.pObject;
    m_columnBindings.clear();
}

// Drops the rowset with what depends on it. The accessor and row handles belong to the rowset, so
// they are released before it and zeroed, which makes Fetch create a new accessor for the next
// one.
void CSqlCommand::ReleaseRowset()
{
    if (!m_rowset)
        return;
    if (m_rowAccessor) {
        Held<IAccessor> accessor;
        if (SUCCEEDED(m_rowset->QueryInterface(IID_IAccessor, accessor.out())) && accessor.p)
            accessor.p->ReleaseAccessor(m_rowAccessor, nullptr);
        m_rowAccessor = 0;
    }
    if (m_row) {
        m_rowset->ReleaseRows(1, &m_row, nullptr, nullptr, nullptr);
        m_row = 0;
    }
    m_rowset->Release();
    m_rowset = nullptr;
}

// Takes the next result into m_rowset, which must be null on entry because it is overwritten. A
// result without rows, such as that of an insert, succeeds and leaves it null. Having no more
// results is also a success code, DB_S_NORESULT, so callers cannot detect the end with FAILED.
HRESULT CSqlCommand::NextRowset(DBROWCOUNT* rowsAffected)
{
    DBROWCOUNT ignored = 0;
    return m_results->GetResult(nullptr, DBRESULTFLAG_ROWSET, IID_IRowset, rowsAffected ? rowsAffected : &ignored,
                                reinterpret_cast<IUnknown**>(&m_rowset));
}

// Rebuilds the bindings once a rowset exists whose column names can be read. The row size may
// change, so the caller must renew the row buffer.
void CSqlCommand::ResolveColumnNames()
{
    FreeColumnBindings();
    m_rowSize = BuildBindings(m_columns, m_columnBindings, true);
    m_namesPending = false;
}

// Runs the statement and stops at its first result; rows are read later by Fetch. Returns that
// result's row count. The parameter buffer, bindings and accessor are local and end with the call,
// whether it returns or throws.
int CSqlCommand::Execute()
{
    std::vector<DBBINDING> parameterBindings;
    std::uint64_t parameterSize = 0;
    std::unique_ptr<std::uint64_t[]> parameterBuffer;
    ParameterAccessor parameterAccessor;
    DBPARAMS params{};
    bool const haveParameters = !m_parameters.empty();
    // Kept apart because a retry needs it again: an accessor made on the old command object cannot
    // serve the new one.
    auto prepareParameters = [&] {
        parameterAccessor.Reset();
        HRESULT hr = m_command->QueryInterface(IID_IAccessor, reinterpret_cast<void**>(&parameterAccessor.accessor));
        if (FAILED(hr) || !parameterAccessor.accessor)
            throw CSqlException(FAILED(hr) ? hr : E_NOINTERFACE);
        hr = parameterAccessor.accessor->CreateAccessor(DBACCESSOR_PARAMETERDATA, parameterBindings.size(),
                                                        parameterBindings.data(), parameterSize,
                                                        &parameterAccessor.handle, nullptr);
        if (FAILED(hr))
            throw CSqlException(hr);
        params.pData = parameterBuffer.get();
        params.cParamSets = 1;
        params.hAccessor = parameterAccessor.handle;
    };
    // Frees the DBOBJECTs of stream parameters on each way out, including exceptions from the
    // execution.
    struct FreeObjects {
        std::vector<DBBINDING>& bindings;
        ~FreeObjects()
        {
            for (DBBINDING& b : bindings)
                delete b.pObject;
        }
    } freeObjects{parameterBindings};

    auto writeParameters = [&] {
        auto* const buffer = reinterpret_cast<BYTE*>(parameterBuffer.get());
        for (std::size_t i = 0; i < m_parameters.size(); ++i)
            m_parameters[i]->WriteValue(buffer + parameterBindings[i].obValue);
    };
    // Without a command object, as before Create or after Close, nothing can be run.
    if (!m_command)
        throw CSqlException(E_UNEXPECTED, m_text);
    if (haveParameters) {
        parameterSize = BuildBindings(m_parameters, parameterBindings, false);
        parameterBuffer = NewBuffer(parameterSize);
        writeParameters();
        prepareParameters();
    }

    TDebugStream& trace = ProviderTraceStream();
    if (trace.GetEnabled()) {
        // The mask is worked out only when tracing is on, and is kept for later executions with
        // the same number of parameters.
        if (m_secretParameters.size() != m_parameters.size())
            m_secretParameters = halmet::SecretParameters(m_text, m_parameters.size());
        // Written before the execution, so a statement that fails is in the trace ahead of its
        // error.
        halmet::WriteStatementTrace(trace, m_connection ? m_connection->GetTraceName() : std::string(), m_text,
                                    m_parameters, m_secretParameters);
    }

    DBROWCOUNT count = 0;
    for (;;) {
        // The rowset and results of an earlier execution or attempt are released before the
        // command runs again, since the calls below overwrite both pointers.
        ReleaseRowset();
        if (m_results) {
            m_results->Release();
            m_results = nullptr;
        }
        HRESULT hr = m_command->Execute(nullptr, IID_IMultipleResults, haveParameters ? &params : nullptr, &count,
                                        reinterpret_cast<IUnknown**>(&m_results));
        // Fetching the first result counts as part of the execution, so a failure there also goes
        // through the restore and retry.
        if (SUCCEEDED(hr))
            hr = m_results ? NextRowset(&count) : E_FAIL;
        if (SUCCEEDED(hr))
            break;
        CSqlException error(hr, m_text);
        TraceFailure(error);
        // The loop is left by success or by an exception. When the connection is not restored, the
        // original error reaches the caller.
        if (!m_connection || !m_connection->RestoreConnection(error))
            throw error;
        // The old command object belongs to the session that broke. The
        // values are written again: a stream parameter's reference went to
        // the failed attempt.
        CreateCommandObject();
        if (haveParameters) {
            writeParameters();
            prepareParameters();
        }
    }

    if (haveParameters)
        ReadSlots(m_parameters, parameterBindings, reinterpret_cast<BYTE*>(parameterBuffer.get()), true);

    FreeColumnBindings();
    // A name can be resolved only against a rowset. When the first result has none, the named
    // bindings get ordinal 0 for now, and the flag makes Fetch resolve them before it creates its
    // accessor.
    m_namesPending = false;
    bool named = false;
    for (auto const& c : m_columns)
        named = named || c->GetName() != nullptr;
    if (named && !m_rowset)
        m_namesPending = true;
    m_rowSize = BuildBindings(m_columns, m_columnBindings, true);
    m_rowBuffer.reset();
    if (m_rowSize != 0)
        m_rowBuffer = NewBuffer(m_rowSize);
    // Keeps the low 32 bits of the count, so -1 stays -1, while a count above the int range does
    // not come through whole.
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(count)));
}

// Moves to the next row and copies its values into the bound fields; false means no row, and the
// fields then keep their former values.
bool CSqlCommand::Fetch()
{
    if (!m_results)
        return false;
    // When the current result has no rowset, this moves on by one result. For an insert followed
    // by a select, Execute stops at the insert and the first Fetch reaches the select's rows.
    if (!m_rowset) {
        HRESULT const hr = NextRowset(nullptr);
        if (FAILED(hr))
            throw CSqlException(hr);
        if (!m_rowset)
            return false;
    }
    // Only one row is held at a time; the last is given back before the next is asked for.
    if (m_row) {
        m_rowset->ReleaseRows(1, &m_row, nullptr, nullptr, nullptr);
        m_row = 0;
    }
    // Made at the first fetch from each rowset and reused for its later rows.
    if (!m_rowAccessor) {
        if (m_namesPending) {
            ResolveColumnNames();
            m_rowBuffer.reset();
            if (m_rowSize != 0)
                m_rowBuffer = NewBuffer(m_rowSize);
        }
        Held<IAccessor> accessor;
        HRESULT hr = m_rowset->QueryInterface(IID_IAccessor, accessor.out());
        if (FAILED(hr) || !accessor.p)
            throw CSqlException(FAILED(hr) ? hr : E_NOINTERFACE);
        hr = accessor.p->CreateAccessor(DBACCESSOR_ROWDATA, m_columnBindings.size(), m_columnBindings.data(),
                                        m_rowSize, &m_rowAccessor, nullptr);
        if (FAILED(hr)) {
            m_rowAccessor = 0;
            throw CSqlException(hr);
        }
    }
    DBCOUNTITEM obtained = 0;
    // Passing the address of m_row makes the provider store the handle there; with a null pointer
    // it would allocate an array that had to be freed.
    HROW* rows = &m_row;
    HRESULT hr = m_rowset->GetNextRows(0, 0, 1, &obtained, &rows);
    // DB_S_ENDOFROWSET is a success code, so the end must be tested for before the failure check.
    if (hr == DB_S_ENDOFROWSET || (SUCCEEDED(hr) && obtained == 0)) {
        m_row = 0;
        return false;
    }
    if (FAILED(hr)) {
        m_row = 0;
        throw CSqlException(hr);
    }
    // The provider fills the slots at the offsets in the bindings; the fields get the values only
    // in ReadSlots.
    hr = m_rowset->GetData(m_row, m_rowAccessor, m_rowBuffer.get());
    if (FAILED(hr))
        throw CSqlException(hr);
    ReadSlots(m_columns, m_columnBindings, reinterpret_cast<BYTE*>(m_rowBuffer.get()), false);
    return true;
}

// Gives up the current rowset, with any rows left in it, and takes the next result. True does not
// promise rows: a result that only counts changes also returns S_OK.
bool CSqlCommand::NextResult()
{
    if (!m_results)
        return false;
    if (m_rowset) {
        if (m_rowAccessor) {
            Held<IAccessor> accessor;
            if (SUCCEEDED(m_rowset->QueryInterface(IID_IAccessor, accessor.out())) && accessor.p)
                accessor.p->ReleaseAccessor(m_rowAccessor, nullptr);
            m_rowAccessor = 0;
        }
        m_rowset->ReleaseRows(1, &m_row, nullptr, nullptr, nullptr);
        m_row = 0;
        m_rowset->Release();
        m_rowset = nullptr;
    }
    HRESULT const hr = NextRowset(nullptr);
    if (FAILED(hr))
        throw CSqlException(hr);
    // DB_S_NORESULT passes the check above and gives false here.
    return hr == S_OK;
}

// Walks through all remaining results, so no rows can be fetched afterwards. The description is
// read again after each one and the last read wins, even if empty. Without results the argument is
// left unchanged.
void CSqlCommand::GetResultMessage(std::wstring& message)
{
    if (!m_results)
        return;
    message = ResultDescription();
    while (NextResult())
        message = ResultDescription();
}

int CSqlCommand::GetColumnAsInteger(int position)
{
    // Positions start at 1, so position 1 reads m_columns[0]. Zero and negative values are refused
    // before the cast to an unsigned type.
    if (position < 1 || static_cast<std::size_t>(position) > m_columns.size())
        throw dbc::CDbLibraryException(dbc::LibError::ColumnOutOfRange);
    return m_columns[static_cast<std::size_t>(position) - 1]->GetInteger();
}

_bstr_t CSqlCommand::GetColumnText(int position)
{
    if (position < 1 || static_cast<std::size_t>(position) > m_columns.size())
        throw dbc::CDbLibraryException(dbc::LibError::ColumnOutOfRange);
    return _bstr_t();
}

// Releases from the inside out: rowset, results, command. It also drops the bindings, so after
// another Create the columns and parameters must be added again. Repeated calls are harmless
// because each pointer is nulled.
void CSqlCommand::Close()
{
    ReleaseRowset();
    if (m_results) {
        m_results->Release();
        m_results = nullptr;
    }
    if (m_command) {
        m_command->Release();
        m_command = nullptr;
    }
    FreeColumnBindings();
    m_rowBuffer.reset();
    m_rowSize = 0;
    m_columns.clear();
    m_parameters.clear();
}

// ---- The bind slots ----

namespace {

// The field type and size are deduced from the holder. The binding gets the addresses of the
// holder's value and null flag, so the holder must stay in place as long as the command may fetch
// into it.
template <class Binding, int type, int N>
std::unique_ptr<ISqlField> MakeColumn(dbc::CDbFieldValue<type, N>& holder, _bstr_t const& name)
{
    return std::unique_ptr<ISqlField>(new Binding(holder.ValueAddress(), holder.NullFlagAddress(), name));
}

// As for columns, the holder must outlive its use: the value is read when Execute writes the
// buffer, not when it is bound, and an output value is stored back through the same address.
template <class Binding, int type, int N>
std::unique_ptr<ISqlField> MakeParameter(dbc::CDbFieldValue<type, N>& holder, ULONG direction)
{
    return std::unique_ptr<ISqlField>(new Binding(holder.ValueAddress(), holder.NullFlagAddress(), direction));
}

} // namespace

// Defines four overloads for one field type: column and parameter, each for holders of size 0 and
// 1. A new field type needs one more line below, and its binding classes must be templates on that
// size.
#define HALMET_BIND_SLOTS(Class, type, Column, Parameter)                                                          \
    void Class::BindColumn(dbc::CDbFieldValue<dbc::type, 0>& holder, _bstr_t const& name)                        \
    {                                                                                                              \
        AddColumn(MakeColumn<halmet::Column<0>>(holder, name));                                                    \
    }                                                                                                              \
    void Class::BindColumn(dbc::CDbFieldValue<dbc::type, 1>& holder, _bstr_t const& name)                        \
    {                                                                                                              \
        AddColumn(MakeColumn<halmet::Column<1>>(holder, name));                                                    \
    }                                                                                                              \
    void Class::BindParameter(dbc::CDbFieldValue<dbc::type, 0>& holder, ULONG direction)                         \
    {                                                                                                              \
        AddParameter(MakeParameter<halmet::Parameter<0>>(holder, direction));                                      \
    }                                                                                                              \
    void Class::BindParameter(dbc::CDbFieldValue<dbc::type, 1>& holder, ULONG direction)                         \
    {                                                                                                              \
        AddParameter(MakeParameter<halmet::Parameter<1>>(holder, direction));                                      \
    }

HALMET_BIND_SLOTS(CMsSqlCommand, FieldUnsignedInteger, CSqlColumnUnsignedInteger, CSqlParameterUnsignedInteger)
HALMET_BIND_SLOTS(CMsSqlCommand, FieldText, CSqlColumnText, CSqlParameterText)
HALMET_BIND_SLOTS(CMsSqlCommand, FieldString, CSqlColumnString, CSqlParameterString)
HALMET_BIND_SLOTS(CMsSqlCommand, FieldLongInteger, CSqlColumnLongInteger, CSqlParameterLongInteger)
HALMET_BIND_SLOTS(CMsSqlCommand, FieldInteger, CSqlColumnInteger, CSqlParameterInteger)
HALMET_BIND_SLOTS(CMsSqlCommand, FieldDateTime, CSqlColumnDateTime, CSqlParameterDateTime)
HALMET_BIND_SLOTS(CMsSqlCommand, FieldBoolean, CSqlColumnBoolean, CSqlParameterBoolean)
HALMET_BIND_SLOTS(CMsSqlCommand, FieldBlobStream, CSqlColumnBlobStream, CSqlParameterBlobStream)
HALMET_BIND_SLOTS(CMsSqlCommand, FieldBlob, CSqlColumnBlob, CSqlParameterBlob)
HALMET_BIND_SLOTS(CMsSqlCommand, FieldBinary, CSqlColumnBinary, CSqlParameterBinary)
#undef HALMET_BIND_SLOTS

void CMsSqlCeCommand::BindParameter(dbc::CDbFieldValue<dbc::FieldString, 0>& holder, ULONG direction)
{
    // String parameters of this command class use the WSTR binding in place of the
    // CSqlParameterString that CMsSqlCommand uses.
    AddParameter(MakeParameter<halmet::CSqlParameterStringWSTR<0>>(holder, direction));
}

void CMsSqlCeCommand::BindParameter(dbc::CDbFieldValue<dbc::FieldString, 1>& holder, ULONG direction)
{
    AddParameter(MakeParameter<halmet::CSqlParameterStringWSTR<1>>(holder, direction));
}
