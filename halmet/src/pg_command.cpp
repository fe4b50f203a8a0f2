#include <cstdlib>
#include <cstring>

#include "pg_convert.h"
#include "pg_native_error.h"
#include "pg_objects.h"
#include "pg_text.h"
#include "platform/task_memory.h"
#include "platform/utf16.h"

namespace oledb {
namespace {

inline constexpr HRESULT DB_E_NOAGGREGATION = MakeHResult(0x80040E22u);
inline constexpr HRESULT DB_E_CANTFETCHBACKWARDS = MakeHResult(0x80040E24u);
inline constexpr DBROWSTATUS DBROWSTATUS_S_OK = 0;
inline constexpr DBROWSTATUS DBROWSTATUS_E_INVALID = 9;

} // namespace

DBROWCOUNT RowsAffected(PGresult const* result)
{
    if (!result || PQresultStatus(result) != PGRES_COMMAND_OK)
        return -1;
    char const* count = PQcmdTuples(const_cast<PGresult*>(result));
    if (!count || !*count)
        return -1;
    return std::strtoll(count, nullptr, 10);
}

// ---- Accessors ----

HRESULT AccessorTable::Create(DBACCESSORFLAGS flags, DBACCESSORFLAGS allowed, DBCOUNTITEM count,
                              DBBINDING const bindings[], DBLENGTH rowSize, DBORDINAL columns, HACCESSOR* accessor,
                              DBBINDSTATUS status[])
{
    if (!accessor || (count && !bindings))
        return E_INVALIDARG;
    *accessor = 0;
    if (flags != allowed)
        return DB_E_BADACCESSORTYPE;
    bool failed = false;
    for (DBCOUNTITEM i = 0; i < count; ++i) {
        DBBINDING const& b = bindings[i];
        DBBINDSTATUS s = DBBINDSTATUS_OK;
        if (!IsSupportedBindingType(b.wType))
            s = DBBINDSTATUS_UNSUPPORTEDCONVERSION;
        else if (b.iOrdinal == 0 || (allowed == DBACCESSOR_ROWDATA && b.iOrdinal > columns))
            s = DBBINDSTATUS_BADORDINAL;
        else if ((b.dwPart & ~(DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS)) || b.dwPart == 0)
            s = DBBINDSTATUS_BADBINDINFO;
        if (status)
            status[i] = s;
        failed = failed || s != DBBINDSTATUS_OK;
    }
    if (failed)
        return DB_E_ERRORSOCCURRED;
    auto entry = std::make_unique<Accessor>(Accessor{flags, std::vector<DBBINDING>(bindings, bindings + count), rowSize});
    HACCESSOR const handle = reinterpret_cast<HACCESSOR>(entry.get());
    m_accessors.emplace(handle, std::move(entry));
    *accessor = handle;
    return S_OK;
}

HRESULT AccessorTable::Release(HACCESSOR accessor, DBREFCOUNT* refCount)
{
    auto const found = m_accessors.find(accessor);
    if (found == m_accessors.end())
        return DB_E_BADACCESSORHANDLE;
    DBREFCOUNT const left = --found->second->refs;
    if (left == 0)
        m_accessors.erase(found);
    if (refCount)
        *refCount = left;
    return S_OK;
}

AccessorTable::Accessor const* AccessorTable::Find(HACCESSOR accessor) const
{
    auto const found = m_accessors.find(accessor);
    return found == m_accessors.end() ? nullptr : found->second.get();
}

// ---- Command ----

Command::Command(Session* session) : m_session(session) { static_cast<IOpenRowset*>(m_session)->AddRef(); }

Command::~Command() { static_cast<IOpenRowset*>(m_session)->Release(); }

HRESULT Command::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ICommand || iid == IID_ICommandText)
        *object = static_cast<ICommandText*>(this);
    else if (iid == IID_IAccessor)
        *object = static_cast<IAccessor*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT Command::SetCommandText(REFGUID, LPCOLESTR text)
{
    m_haveText = text && *text;
    m_text = text ? platform::FromUtf16(std::u16string_view(text)) : std::wstring();
    return S_OK;
}

HRESULT Command::CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, DBBINDING const bindings[],
                                DBLENGTH rowSize, HACCESSOR* accessor, DBBINDSTATUS status[])
{
    return m_accessors.Create(flags, DBACCESSOR_PARAMETERDATA, count, bindings, rowSize, 0, accessor, status);
}

HRESULT Command::ReleaseAccessor(HACCESSOR accessor, DBREFCOUNT* refCount)
{
    return m_accessors.Release(accessor, refCount);
}

HRESULT Command::Execute(IUnknown* outer, REFIID iid, DBPARAMS* params, DBROWCOUNT* rowsAffected,
                         IUnknown** result)
{
    if (result)
        *result = nullptr;
    if (rowsAffected)
        *rowsAffected = -1;
    if (outer)
        return DB_E_NOAGGREGATION;
    if (!m_haveText)
        return DB_E_NOCOMMAND;
    if (iid != GUID_NULL && iid != IID_IMultipleResults && iid != IID_IRowset)
        return E_NOINTERFACE;
    std::shared_ptr<DialectResult const> const statement = RewriteStatementCached(m_text);
    if (!statement->ok) {
        PostErrorRecords({{DB_E_ERRORSINCOMMAND, kNativeSyntaxError,
                           L"The SQL Server form " + WideFromUtf8(statement->refusal) +
                               L" is not supported on this server; the statement was not run.",
                           ""}});
        return DB_E_ERRORSINCOMMAND;
    }

    // Parameter values by marker, as text; output-only ones go as NULL.
    std::vector<std::optional<std::string>> values(static_cast<std::size_t>(statement->markers));
    std::vector<DBBINDING const*> outputs; // in marker order
    AccessorTable::Accessor const* parameters = nullptr;
    if (params && params->pData && params->cParamSets >= 1) {
        parameters = m_accessors.Find(params->hAccessor);
        if (!parameters)
            return DB_E_BADACCESSORHANDLE;
    }
    if (statement->markers > 0) {
        if (!parameters) {
            PostErrorRecords({{DB_E_PARAMNOTOPTIONAL, 0, L"No value given for one or more required parameters.", ""}});
            return DB_E_PARAMNOTOPTIONAL;
        }
        std::vector<DBBINDING const*> byMarker(values.size(), nullptr);
        for (DBBINDING const& b : parameters->bindings)
            if (b.iOrdinal >= 1 && b.iOrdinal <= values.size())
                byMarker[b.iOrdinal - 1] = &b;
        auto* const data = static_cast<BYTE*>(params->pData);
        for (std::size_t i = 0; i < byMarker.size(); ++i) {
            DBBINDING const* b = byMarker[i];
            if (!b) {
                PostErrorRecords(
                    {{DB_E_PARAMNOTOPTIONAL, 0, L"No value given for one or more required parameters.", ""}});
                return DB_E_PARAMNOTOPTIONAL;
            }
            if (b->eParamIO & DBPARAMIO_OUTPUT)
                outputs.push_back(b);
            if (!(b->eParamIO & DBPARAMIO_INPUT))
                continue;
            if (!LoadParameter(*b, data, values[i])) {
                if (b->dwPart & DBPART_STATUS) {
                    DBSTATUS const bad = DBSTATUS_E_CANTCONVERTVALUE;
                    std::memcpy(data + b->obStatus, &bad, sizeof bad);
                }
                PostErrorRecords({{DB_E_ERRORSOCCURRED, 0,
                                   L"The value of parameter " + std::to_wstring(i + 1) + L" could not be read.", ""}});
                return DB_E_ERRORSOCCURRED;
            }
        }
    }

    std::vector<StatementResult> results;
    std::vector<ErrorRecord> records;
    HRESULT const hr = statement->action == DialectAction::None ? m_session->Run(*statement, values, results, records)
                                                                 : m_session->RunAction(*statement, results, records);
    if (FAILED(hr)) {
        PostErrorRecords(std::move(records));
        return hr;
    }

    // A procedure call's OUT and INOUT values come back as its one row, in
    // the order of the parameters. Any other statement hands none back: its
    // output bindings read NULL, so that no consumer takes over the text
    // pointer it wrote itself.
    if (!(statement->procedureCall && !results.empty() && results.front().rowset)) {
        auto* const data = static_cast<BYTE*>(params ? params->pData : nullptr);
        for (std::size_t k = 0; data && k < outputs.size(); ++k)
            StoreValue(*outputs[k], data, nullptr, 0, true, 0);
    } else {
        StatementResult& call = results.front();
        call.rowset = false;
        PGresult* const row = call.result.get();
        auto* const data = static_cast<BYTE*>(params ? params->pData : nullptr);
        int const columns = PQnfields(row);
        for (std::size_t k = 0; data && k < outputs.size(); ++k) {
            int const c = static_cast<int>(k);
            if (PQntuples(row) < 1 || c >= columns) {
                DBBINDING b = *outputs[k];
                StoreValue(b, data, nullptr, 0, true, 0);
                continue;
            }
            StoreValue(*outputs[k], data, PQgetvalue(row, 0, c), static_cast<std::size_t>(PQgetlength(row, 0, c)),
                       PQgetisnull(row, 0, c) != 0, PQftype(row, c));
        }
    }

    if (rowsAffected && !results.empty())
        *rowsAffected = RowsAffected(results.front().result.get());
    PostErrorRecords(results.empty() ? std::vector<ErrorRecord>() : results.front().notices);
    if (!result || iid == GUID_NULL)
        return S_OK;
    if (iid == IID_IRowset) {
        if (!results.empty() && results.front().rowset) {
            auto* const rowset = new Rowset(results.front().result);
            rowset->QueryInterface(IID_IRowset, reinterpret_cast<void**>(result));
            rowset->Release();
        }
        return S_OK;
    }
    auto* const sequence = new MultipleResults(std::move(results));
    sequence->QueryInterface(IID_IMultipleResults, reinterpret_cast<void**>(result));
    sequence->Release();
    return S_OK;
}

// ---- Multiple results ----

HRESULT MultipleResults::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IMultipleResults) {
        *object = static_cast<IMultipleResults*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT MultipleResults::GetResult(IUnknown* outer, DBRESULTFLAG, REFIID iid, DBROWCOUNT* rowsAffected,
                                   IUnknown** rowset)
{
    if (rowset)
        *rowset = nullptr;
    if (rowsAffected)
        *rowsAffected = -1;
    if (outer)
        return DB_E_NOAGGREGATION;
    if (m_next >= m_results.size())
        return DB_S_NORESULT;
    StatementResult& entry = m_results[m_next++];
    if (rowsAffected)
        *rowsAffected = RowsAffected(entry.result.get());
    PostErrorRecords(std::move(entry.notices));
    if (entry.rowset && rowset && iid != GUID_NULL) {
        auto* const created = new Rowset(entry.result);
        HRESULT const hr = created->QueryInterface(iid, reinterpret_cast<void**>(rowset));
        created->Release();
        if (FAILED(hr))
            return hr;
    }
    entry.result.reset();
    return S_OK;
}

// ---- Rowset ----

HRESULT Rowset::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IRowset)
        *object = static_cast<IRowset*>(this);
    else if (iid == IID_IAccessor)
        *object = static_cast<IAccessor*>(this);
    else if (iid == IID_IColumnsInfo)
        *object = static_cast<IColumnsInfo*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT Rowset::CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, DBBINDING const bindings[],
                               DBLENGTH rowSize, HACCESSOR* accessor, DBBINDSTATUS status[])
{
    return m_accessors.Create(flags, DBACCESSOR_ROWDATA, count, bindings, rowSize,
                              static_cast<DBORDINAL>(PQnfields(m_result.get())), accessor, status);
}

HRESULT Rowset::ReleaseAccessor(HACCESSOR accessor, DBREFCOUNT* refCount)
{
    return m_accessors.Release(accessor, refCount);
}

HRESULT Rowset::GetNextRows(HCHAPTER, DBROWOFFSET offset, DBROWCOUNT rowCount, DBCOUNTITEM* obtained, HROW** rows)
{
    if (!obtained || !rows)
        return E_INVALIDARG;
    *obtained = 0;
    if (rowCount < 0 || offset < 0)
        return DB_E_CANTFETCHBACKWARDS;
    int const total = PQntuples(m_result.get());
    long long const start = std::min<long long>(m_position + offset, total);
    long long const n = std::min<long long>(rowCount, total - start);
    m_position = static_cast<int>(start);
    if (n <= 0)
        return rowCount == 0 ? S_OK : DB_S_ENDOFROWSET;
    if (!*rows) {
        *rows = static_cast<HROW*>(::CoTaskMemAlloc(static_cast<std::size_t>(n) * sizeof(HROW)));
        if (!*rows)
            return E_OUTOFMEMORY;
    }
    for (long long i = 0; i < n; ++i)
        (*rows)[i] = static_cast<HROW>(start + i + 1);
    m_position += static_cast<int>(n);
    *obtained = static_cast<DBCOUNTITEM>(n);
    return n < rowCount ? DB_S_ENDOFROWSET : S_OK;
}

HRESULT Rowset::ReleaseRows(DBCOUNTITEM count, HROW const rows[], DBROWOPTIONS[], DBREFCOUNT refCounts[],
                            DBROWSTATUS statuses[])
{
    if (count && !rows)
        return E_INVALIDARG;
    DBCOUNTITEM invalid = 0;
    auto const total = static_cast<HROW>(PQntuples(m_result.get()));
    for (DBCOUNTITEM i = 0; i < count; ++i) {
        bool const ok = rows[i] >= 1 && rows[i] <= total;
        invalid += ok ? 0 : 1;
        if (refCounts)
            refCounts[i] = 0;
        if (statuses)
            statuses[i] = ok ? DBROWSTATUS_S_OK : DBROWSTATUS_E_INVALID;
    }
    if (invalid == 0)
        return S_OK;
    return invalid == count ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
}

HRESULT Rowset::GetData(HROW row, HACCESSOR accessor, void* data)
{
    PGresult* const result = m_result.get();
    if (row < 1 || row > static_cast<HROW>(PQntuples(result)))
        return DB_E_BADROWHANDLE;
    AccessorTable::Accessor const* const a = m_accessors.Find(accessor);
    if (!a)
        return DB_E_BADACCESSORHANDLE;
    if (!data && !a->bindings.empty())
        return E_INVALIDARG;
    int const r = static_cast<int>(row - 1);
    std::size_t failed = 0;
    for (DBBINDING const& b : a->bindings) {
        int const c = static_cast<int>(b.iOrdinal - 1);
        DBSTATUS const s = StoreValue(b, static_cast<BYTE*>(data), PQgetvalue(result, r, c),
                                      static_cast<std::size_t>(PQgetlength(result, r, c)),
                                      PQgetisnull(result, r, c) != 0, PQftype(result, c));
        if (s != DBSTATUS_S_OK && s != DBSTATUS_S_ISNULL && s != DBSTATUS_S_TRUNCATED)
            ++failed;
    }
    if (failed == 0)
        return S_OK;
    return failed == a->bindings.size() ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
}

HRESULT Rowset::GetColumnInfo(DBORDINAL* count, DBCOLUMNINFO** info, OLECHAR** names)
{
    if (!count || !info || !names)
        return E_INVALIDARG;
    *count = 0;
    *info = nullptr;
    *names = nullptr;
    PGresult* const result = m_result.get();
    int const n = PQnfields(result);
    std::vector<std::u16string> texts;
    std::size_t units = 0;
    for (int c = 0; c < n; ++c) {
        texts.push_back(Utf16FromUtf8(PQfname(result, c)));
        units += texts.back().size() + 1;
    }
    auto* const columns = static_cast<DBCOLUMNINFO*>(::CoTaskMemAlloc(sizeof(DBCOLUMNINFO) * (n ? n : 1)));
    auto* const buffer = static_cast<OLECHAR*>(::CoTaskMemAlloc(sizeof(OLECHAR) * (units ? units : 1)));
    if (!columns || !buffer) {
        ::CoTaskMemFree(columns);
        ::CoTaskMemFree(buffer);
        return E_OUTOFMEMORY;
    }
    OLECHAR* at = buffer;
    for (int c = 0; c < n; ++c) {
        DBCOLUMNINFO& column = columns[c];
        std::memset(&column, 0, sizeof column);
        std::memcpy(at, texts[c].data(), texts[c].size() * sizeof(OLECHAR));
        at[texts[c].size()] = 0;
        column.pwszName = at;
        at += texts[c].size() + 1;
        column.iOrdinal = static_cast<DBORDINAL>(c + 1);
        column.wType = ColumnType(PQftype(result, c));
        column.ulColumnSize = ~DBLENGTH(0);
        column.columnid.eKind = 2; // DBKIND_NAME
        column.columnid.uName.pwszName = column.pwszName;
    }
    *count = static_cast<DBORDINAL>(n);
    *info = columns;
    *names = buffer;
    return S_OK;
}

// ---- Provider creation ----

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_SQLOLEDB)
        return REGDB_E_CLASSNOTREG;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    auto* const source = new DataSource;
    HRESULT const hr = source->QueryInterface(iid, object);
    source->Release();
    return hr;
}

} // namespace oledb
