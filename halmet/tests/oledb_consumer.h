/*
 * Drives the OLE DB layer through its COM interfaces, as a client program would, and turns what
 * comes back into plain strings that tests can compare. Control runs from OpenDataSource to
 * OpenSession to a Statement, whose Execute fills `results` for NextRows to step through and
 * parameter slots for Output to read. Ref owns the interface pointers along the way. Errors travel
 * separately, as the thread's error object, which TakeRecords empties. LayerTest supplies a
 * database and the connection properties, and clears that object after each test.
 */
#pragma once
// A small consumer of the OLE DB layer for the tests: connects a data source,
// runs statements with text and integer parameters, reads rows as text and
// the thread's error records.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "oledb.h"
#include "pg_text.h"
#include "platform/task_memory.h"
#include "platform/utf16.h"
#include "testsupport/pg_cluster.h"

namespace halmet_test {

struct Record {
    HRESULT hr;
    DWORD native;
    std::string message;
};

// The thread's error records (consumed); empty when there is no error object.
inline std::vector<Record> TakeRecords(bool* hadObject = nullptr)
{
    std::vector<Record> out;
    IErrorInfo* info = nullptr;
    // GetErrorInfo hands the object over and clears it from the thread, so a second call finds
    // nothing until another error is set. The reference is now ours, hence the Release at the end.
    bool const have = ::GetErrorInfo(0, &info) == S_OK && info;
    if (hadObject)
        *hadObject = have;
    if (!have)
        return out;
    IErrorRecords* records = nullptr;
    if (info->QueryInterface(IID_IErrorRecords, reinterpret_cast<void**>(&records)) == S_OK) {
        ULONG count = 0;
        records->GetRecordCount(&count);
        for (ULONG i = 0; i < count; ++i) {
            ERRORINFO basic{};
            records->GetBasicErrorInfo(i, &basic);
            IErrorInfo* one = nullptr;
            std::string text;
            if (records->GetErrorInfo(i, 0, &one) == S_OK) {
                BSTR description = nullptr;
                one->GetDescription(&description);
                // SysStringLen gives 0 for a null string, so a record without a description yields
                // an empty message.
                text = oledb::Utf8(std::u16string_view(description, ::SysStringLen(description)));
                ::SysFreeString(description);
                one->Release();
            }
            out.push_back({basic.hrError, basic.dwMinor, text});
        }
        records->Release();
    }
    info->Release();
    return out;
}

inline DWORD LastNative(std::vector<Record> const& records) { return records.empty() ? 0 : records.back().native; }

// Owns one COM reference and releases it on destruction. Copying is deleted because two owners of
// one pointer would release it twice.
template <class T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    Ref(Ref const&) = delete;
    Ref& operator=(Ref const&) = delete;
    ~Ref() { reset(); }
    void reset()
    {
        if (p)
            p->Release();
        p = nullptr;
    }
    T* operator->() const { return p; }
    // Gives the address for a call to write into and does not release what is there. The Ref must
    // be empty first, and the interface id passed beside it must be the one for T, since the cast
    // checks nothing.
    void** out() { return reinterpret_cast<void**>(&p); }
    IUnknown** unknown() { return reinterpret_cast<IUnknown**>(&p); }
};

struct Props {
    std::wstring dataSource, catalog, user, password;
    bool integrated = false;
};

// A data source with the properties; Initialize's result in *hr.
inline HRESULT OpenDataSource(Props const& props, Ref<IDBInitialize>& source)
{
    // From here on `source` owns the object, so the early returns below need no clean-up. The
    // caller gets the HRESULT as the return value.
    HRESULT hr = oledb::CoCreateInstance(CLSID_SQLOLEDB, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize, source.out());
    if (FAILED(hr))
        return hr;
    std::vector<std::pair<DBPROPID, std::wstring>> values{{DBPROP_INIT_DATASOURCE, props.dataSource},
                                                          {DBPROP_INIT_CATALOG, props.catalog}};
    if (props.integrated)
        values.push_back({DBPROP_AUTH_INTEGRATED, L"SSPI"});
    else {
        values.push_back({DBPROP_AUTH_USERID, props.user});
        values.push_back({DBPROP_AUTH_PASSWORD, props.password});
    }
    std::vector<DBPROP> list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Zeroing also sets dwOptions to 0, which is DBPROPOPTIONS_REQUIRED, and leaves the column
        // id and the VARIANT empty before the string is put in.
        std::memset(&list[i], 0, sizeof list[i]);
        list[i].dwPropertyID = values[i].first;
        list[i].vValue.vt = VT_BSTR;
        list[i].vValue.bstrVal = platform::SysAllocWide(values[i].second);
    }
    DBPROPSET set{list.data(), static_cast<ULONG>(list.size()), DBPROPSET_DBINIT};
    Ref<IDBProperties> properties;
    source->QueryInterface(IID_IDBProperties, properties.out());
    hr = properties->SetProperties(1, &set);
    // Done before the result is looked at, so the strings are freed on success and failure alike.
    for (auto& p : list)
        ::VariantClear(&p.vValue);
    if (FAILED(hr))
        return hr;
    return source->Initialize();
}

inline HRESULT OpenSession(IDBInitialize* source, Ref<IOpenRowset>& session)
{
    Ref<IDBCreateSession> factory;
    HRESULT const hr = source->QueryInterface(IID_IDBCreateSession, factory.out());
    if (FAILED(hr))
        return hr;
    return factory->CreateSession(nullptr, IID_IOpenRowset, session.unknown());
}

// A parameter: text (as a BSTR), a 32-bit integer, or NULL; with a direction.
struct Param {
    // The factories below fill the struct by position, so the order of the fields must match
    // theirs.
    enum Kind { Text, Int, Null } kind = Null;
    std::wstring text;
    std::int32_t number = 0;
    DBPARAMIO io = DBPARAMIO_INPUT;
    // After Execute, for output parameters: the status and the value read back.
    static Param T(std::wstring t, DBPARAMIO io = DBPARAMIO_INPUT) { return {Text, std::move(t), 0, io}; }
    static Param I(std::int32_t n, DBPARAMIO io = DBPARAMIO_INPUT) { return {Int, L"", n, io}; }
    static Param N(DBPARAMIO io = DBPARAMIO_INPUT) { return {Null, L"", 0, io}; }
};

// One slot per parameter: 8 bytes of value, length, status.
struct ParamSlot {
    // Eight bytes hold either a 4-byte integer or a BSTR pointer. Values go in and out by memcpy
    // because this is a raw byte array.
    BYTE value[8];
    DBLENGTH length;
    DBSTATUS status;
};

class Statement {
public:
    Statement(IOpenRowset* session, std::wstring const& text)
    {
        Ref<IDBCreateCommand> factory;
        session->QueryInterface(IID_IDBCreateCommand, factory.out());
        factory->CreateCommand(nullptr, IID_ICommandText, command.unknown());
        std::u16string const units = platform::ToUtf16(text);
        command->SetCommandText(DBGUID_DEFAULT, units.c_str());
    }
    ~Statement()
    {
        FreeSlots();
        for (BSTR text : inputs)
            ::SysFreeString(text);
    }

    // Executes; the HRESULT; results in `results`.
    HRESULT Execute(std::vector<Param> const& params = {}, DBROWCOUNT* affected = nullptr)
    {
        // Must come before `types` is cleared: FreeSlots looks at the old types to tell which
        // slots hold strings.
        FreeSlots();
        results.reset();
        types.clear();
        // Sized once, since the provider gets a pointer into this vector. The zeroed status equals
        // DBSTATUS_S_OK, so integers and texts need not set it.
        slots.assign(params.size(), ParamSlot{});
        std::vector<DBBINDING> bindings(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            DBBINDING& b = bindings[i];
            std::memset(&b, 0, sizeof b);
            b.iOrdinal = i + 1;
            // The offsets count from the start of the whole slot array. With an 8-byte DBLENGTH a
            // slot takes 24 bytes, so the second parameter has its value at 24, its length at 32
            // and its status at 40.
            b.obValue = i * sizeof(ParamSlot) + offsetof(ParamSlot, value);
            b.obLength = i * sizeof(ParamSlot) + offsetof(ParamSlot, length);
            b.obStatus = i * sizeof(ParamSlot) + offsetof(ParamSlot, status);
            b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
            b.eParamIO = params[i].io;
            // A NULL parameter is bound as a string too, so an output value for one made with N
            // comes back as text.
            b.wType = params[i].kind == Param::Int ? DBTYPE_I4 : DBTYPE_BSTR;
            types.push_back(b.wType);
            ios.push_back(b.eParamIO);
            ParamSlot& s = slots[i];
            if (params[i].kind == Param::Null)
                s.status = DBSTATUS_S_ISNULL;
            else if (params[i].kind == Param::Int)
                std::memcpy(s.value, &params[i].number, 4);
            else {
                BSTR const text = platform::SysAllocWide(params[i].text);
                // Kept until the Statement is destroyed, because the slot holds just the pointer.
                inputs.push_back(text);
                std::memcpy(s.value, &text, sizeof text);
            }
        }
        DBPARAMS dbparams{slots.data(), 1, 0};
        Ref<IAccessor> accessor;
        if (!params.empty()) {
            command->QueryInterface(IID_IAccessor, accessor.out());
            HRESULT const hr = accessor->CreateAccessor(DBACCESSOR_PARAMETERDATA, bindings.size(), bindings.data(),
                                                        sizeof(ParamSlot) * slots.size(), &dbparams.hAccessor, nullptr);
            if (FAILED(hr))
                return hr;
        }
        HRESULT const hr = command->Execute(nullptr, IID_IMultipleResults, params.empty() ? nullptr : &dbparams,
                                            affected, results.unknown());
        // There is an accessor when there were parameters. Its handle goes; the slots stay for
        // Output.
        if (accessor.p)
            accessor->ReleaseAccessor(dbparams.hAccessor, nullptr);
        return hr;
    }

    // The output value of parameter i as text ("<null>" for NULL).
    std::string Output(std::size_t i) const
    {
        ParamSlot const& s = slots[i];
        if (s.status == DBSTATUS_S_ISNULL)
            return "<null>";
        // Other outcomes show as their number: a truncated value (DBSTATUS_S_TRUNCATED) reads
        // "<status 4>".
        if (s.status != DBSTATUS_S_OK)
            return "<status " + std::to_string(s.status) + ">";
        if (types[i] == DBTYPE_I4) {
            std::int32_t n;
            std::memcpy(&n, s.value, 4);
            return std::to_string(n);
        }
        BSTR text;
        std::memcpy(&text, s.value, sizeof text);
        return oledb::Utf8(std::u16string_view(text ? text : u"", text ? ::SysStringLen(text) : 0));
    }

    // The next result's rows, each column as text ("<null>" for NULL); the
    // GetResult answer in *hr.
    std::vector<std::vector<std::string>> NextRows(HRESULT* hr = nullptr, DBROWCOUNT* affected = nullptr)
    {
        Ref<IRowset> rowset;
        HRESULT const r = results->GetResult(nullptr, DBRESULTFLAG_ROWSET, IID_IRowset, affected, rowset.unknown());
        if (hr)
            *hr = r;
        // The end of the results, DB_S_NORESULT, is a success code, so FAILED would miss it. A
        // statement without rows can answer S_OK with no rowset. Both give an empty list, as a
        // rowset with no rows does; `hr` tells the end and a failure from the rest. Needs an
        // Execute that filled `results`.
        if (r != S_OK || !rowset.p)
            return {};
        return ReadAll(rowset.p);
    }

    static std::vector<std::vector<std::string>> ReadAll(IRowset* rowset, std::size_t limit = SIZE_MAX)
    {
        Ref<IColumnsInfo> info;
        rowset->QueryInterface(IID_IColumnsInfo, info.out());
        DBORDINAL count = 0;
        DBCOLUMNINFO* columns = nullptr;
        OLECHAR* names = nullptr;
        // Just the count is used, and both blocks are the caller's to free.
        info->GetColumnInfo(&count, &columns, &names);
        ::CoTaskMemFree(columns);
        ::CoTaskMemFree(names);
        std::vector<DBBINDING> bindings(count);
        for (DBORDINAL c = 0; c < count; ++c) {
            DBBINDING& b = bindings[c];
            std::memset(&b, 0, sizeof b);
            b.iOrdinal = c + 1;
            b.obValue = c * sizeof(ParamSlot) + offsetof(ParamSlot, value);
            b.obLength = c * sizeof(ParamSlot) + offsetof(ParamSlot, length);
            b.obStatus = c * sizeof(ParamSlot) + offsetof(ParamSlot, status);
            b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
            b.wType = DBTYPE_BSTR;
        }
        Ref<IAccessor> accessor;
        rowset->QueryInterface(IID_IAccessor, accessor.out());
        HACCESSOR handle = 0;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return rows.
        EXPECT_EQ(accessor->CreateAccessor(DBACCESSOR_ROWDATA, count, bindings.data(), count * sizeof(ParamSlot),
                                           &handle, nullptr),
                  S_OK);
        std::vector<ParamSlot> row(count);
        std::vector<std::vector<std::string>> out;
        while (out.size() < limit) {
            HROW h = 0;
            // A non-null array pointer makes the provider write the handle into `h` instead of
            // allocating an array. Rows come one at a time, so nothing past `limit` is fetched.
            HROW* rows = &h;
            DBCOUNTITEM obtained = 0;
            if (rowset->GetNextRows(0, 0, 1, &obtained, &rows) != S_OK || obtained != 1)
                break;
            rowset->GetData(h, handle, row.data());
            std::vector<std::string> values;
            for (auto& s : row) {
                BSTR text;
                std::memcpy(&text, s.value, sizeof text);
                if (s.status == DBSTATUS_S_ISNULL)
                    values.push_back("<null>");
                else {
                    values.push_back(oledb::Utf8(std::u16string_view(text, ::SysStringLen(text))));
                    ::SysFreeString(text);
                }
            }
            out.push_back(values);
            // Without this a rowset that cannot hold rows would refuse the next fetch.
            rowset->ReleaseRows(1, &h, nullptr, nullptr, nullptr);
        }
        accessor->ReleaseAccessor(handle, nullptr);
        return out;
    }

    // Declared before `results`, so it is destroyed after it and the results are released first.
    Ref<ICommandText> command;
    Ref<IMultipleResults> results;

private:
    // Run before each Execute and on destruction. An integer slot is skipped by its type, as its
    // bytes are a number and not a pointer.
    void FreeSlots()
    {
        for (std::size_t i = 0; i < slots.size(); ++i)
            // An output text is a new string the consumer owns; an input one
            // is among the inputs.
            if (types[i] == DBTYPE_BSTR && (ios[i] & DBPARAMIO_OUTPUT) && slots[i].status == DBSTATUS_S_OK) {
                BSTR text;
                std::memcpy(&text, slots[i].value, sizeof text);
                ::SysFreeString(text);
            }
        slots.clear();
        ios.clear();
    }
    std::vector<ParamSlot> slots;
    std::vector<DBTYPE> types;
    std::vector<DBPARAMIO> ios;
    std::vector<BSTR> inputs;
};

// A test on a fresh database of the program's cluster, with the superuser's
// session open on it.
class LayerTest : public ::testing::Test {
protected:
    testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
    testsupport::PgDatabaseTest database;

    // A successful call leaves its notices as the thread's error object, as
    // a provider does; a consumer drops it, and so does every test, so that
    // the next test on this thread starts without one.
    void TearDown() override { TakeRecords(); }

    Props Superuser() const
    {
        return {Folder(), Db(), L"postgres", L""};
    }
    // Widens byte by byte, which is right for ASCII names. The two ends come from separate calls,
    // so SocketFolder has to return the same string object both times; Db relies on Name in the
    // same way.
    std::wstring Folder() const { return std::wstring(cluster.SocketFolder().begin(), cluster.SocketFolder().end()); }
    std::wstring Db() const { return std::wstring(database.Name().begin(), database.Name().end()); }
    std::string Psql(std::string const& sql) const { return cluster.Psql(database.Name(), sql); }

    // Returns void because ASSERT needs it. A failure leaves just this function, so a test that
    // must stop there has to check HasFatalFailure. The number printed on failure is the count of
    // error records, which are consumed by it.
    void Open(Ref<IDBInitialize>& source, Ref<IOpenRowset>& session) const
    {
        ASSERT_EQ(OpenDataSource(Superuser(), source), S_OK) << TakeRecords().size();
        ASSERT_EQ(OpenSession(source.p, session), S_OK);
    }
};

} // namespace halmet_test
