// What the unloads share.

#include "log_unload_file.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "platform/module.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "tiberan/event_log_writer.h"

namespace VelixServer::detail {

namespace {

// The host folder of this library, where the data schemas are shipped.
std::string LibraryFolder()
{
    static char const anchor = 0;
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<wchar_t const*>(&anchor), &module))
        qe::Guard::ThrowInvalidOperationException(L"LoadShippedSchema", L"the library's own module is not known",
                                                  L"", QE_THROW_PLACE("VelixServer::detail::LoadShippedSchema"));
    std::string const file = platform::ModuleHostPath(module);
    std::size_t const cut = file.find_last_of('/');
    return cut == std::string::npos ? std::string(".") : file.substr(0, cut);
}

_value_t LogUnloadFileText(std::wstring const& text) { return _value_t(text); }
_value_t Number(std::int32_t value) { return _value_t(value); }
// A time the store has not set reads as 0; the file gives it as null.
_value_t Time(_time_t const& time) { return time.valid() && time != 0 ? _value_t(time) : _value_t(); }

using TServerField = std::function<_value_t(Dorvel::CServerLogRecord const&)>;

std::map<std::wstring, TServerField> const& ServerFields()
{
    using R = Dorvel::CServerLogRecord;
    static std::map<std::wstring, TServerField> const fields = {
        {L"cc", [](R const& r) { return LogUnloadFileText(r.clientclass); }},
        {L"ct", [](R const& r) { return LogUnloadFileText(r.clienttype); }},
        {L"cn", [](R const& r) { return LogUnloadFileText(r.mname); }},
        {L"cs", [](R const& r) { return LogUnloadFileText(r.msid); }},
        {L"un", [](R const& r) { return LogUnloadFileText(r.uname); }},
        {L"us", [](R const& r) { return LogUnloadFileText(r.usid); }},
        {L"sd", [](R const& r) { return Time(r.datestart); }},
        {L"ed", [](R const& r) { return Time(r.dateend); }},
        {L"ec", [](R const& r) { return Number(r.exitcode); }},
        {L"sg", [](R const& r) { return LogUnloadFileText(r.sessionguid); }},
        {L"ac", [](R const& r) { return Number(r.actioncode); }},
        {L"tc", [](R const& r) { return Number(r.templatecode); }},
        {L"at", [](R const& r) { return Time(r.actiontime); }},
        {L"ap", [](R const& r) { return LogUnloadFileText(r.actionparameters); }},
        {L"rc", [](R const& r) { return Number(r.resultcode); }},
    };
    return fields;
}

} // namespace

SmartPtr<Tiberan::IDataSchema> LoadShippedSchema(std::wstring const& fileName)
{
    std::string const path = LibraryFolder() + "/" + std::string(fileName.begin(), fileName.end());
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        qe::Guard::ThrowInvalidOperationException(L"LoadShippedSchema", L"the data schema is not installed",
                                                  fileName, QE_THROW_PLACE("VelixServer::detail::LoadShippedSchema"));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        qe::Guard::ThrowInvalidOperationException(L"LoadShippedSchema", L"the data schema cannot be read", fileName,
                                                  QE_THROW_PLACE("VelixServer::detail::LoadShippedSchema"));
    return Tiberan::CXmlEventLogReader::FromBytes(bytes.str()).GetDataSchema();
}

Dorvel::TMetaData UnloadMetaData(Tiberan::IDataSchema const& schema, bool alertLog)
{
    Dorvel::TMetaData metaData;
    bool confirmation = false;
    for (std::int32_t i = 0; i < schema.GetCount(); ++i) {
        Tiberan::TField const& field = schema.GetField(i);
        metaData.push_back({field.type, field.name});
        confirmation = confirmation || field.type == Tiberan::FieldConfirmation;
    }
    if (alertLog && !confirmation)
        metaData.push_back({Tiberan::FieldConfirmation, L"ce"});
    return metaData;
}

void ReadStoreRecords(Dorvel::ILogRecSet& set, std::size_t metaDataSize, Tiberan::IDataSchema const& schema,
                      std::vector<SmartPtr<Tiberan::TRecord>>& records, std::size_t& held)
{
    auto const fields = static_cast<std::size_t>(schema.GetCount());
    Dorvel::CRecord row;
    while (set.GetCurrent(row)) {
        if (row.elements.size() != metaDataSize)
            qe::Guard::ThrowInvalidOperationException(
                L"unload", L"the data schema names fields the log store does not keep", L"",
                QE_THROW_PLACE("VelixServer::detail::ReadStoreRecords"));
        CountUnloadRecord(held);
        std::vector<_value_t> values;
        values.reserve(fields);
        for (std::size_t i = 0; i < fields; ++i)
            values.push_back(row.elements[i] ? row.elements[i]->value : _value_t());
        records.emplace_back(new Tiberan::TRecord(std::move(values)));
    }
}

void CountUnloadRecord(std::size_t& held)
{
    if (held >= kMaxUnloadRecords)
        qe::Guard::ThrowInvalidOperationException(
            L"unload",
            L"the query selects more than " + std::to_wstring(kMaxUnloadRecords) + L" records; narrow it",
            L"", QE_THROW_PLACE("VelixServer::detail::CountUnloadRecord"));
    ++held;
}

SmartPtr<Tiberan::TRecord> ServerLogRecord(Dorvel::CServerLogRecord const& row, Tiberan::IDataSchema const& schema)
{
    std::vector<_value_t> values;
    values.reserve(static_cast<std::size_t>(schema.GetCount()));
    for (std::int32_t i = 0; i < schema.GetCount(); ++i) {
        auto const field = ServerFields().find(schema.GetField(i).name);
        values.push_back(field == ServerFields().end() ? _value_t() : field->second(row));
    }
    return SmartPtr<Tiberan::TRecord>(new Tiberan::TRecord(std::move(values)));
}

void OrderRecords(std::vector<SmartPtr<Tiberan::TRecord>>& records, Tiberan::IDataSchema const& schema,
                  std::vector<std::wstring> const& timeFields, std::int32_t order)
{
    if (order != 1 && order != 2)
        return;
    std::int32_t field = -1;
    for (auto const& name : timeFields) {
        field = schema.GetIndex(name);
        if (field >= 0)
            break;
    }
    if (field < 0)
        return;
    auto const key = [field](SmartPtr<Tiberan::TRecord> const& record) -> long long {
        _value_t const& value = record->GetValue(field);
        return value.has_value() ? static_cast<long long>(value.as_time()) : _time_t::invalid;
    };
    if (order == 1)
        std::stable_sort(records.begin(), records.end(),
                         [&](auto const& a, auto const& b) { return key(a) < key(b); });
    else
        std::stable_sort(records.begin(), records.end(),
                         [&](auto const& a, auto const& b) { return key(a) > key(b); });
}

void CheckUnloadPath(std::wstring const& path, wchar_t const* argument)
{
    if (path.empty())
        qe::Guard::ThrowArgumentException(argument, L"the path is empty",
                                          QE_THROW_PLACE("VelixServer::detail::CheckUnloadPath"));
}

void WriteUnloadFile(std::wstring const& path, SmartPtr<Tiberan::IDataSchema const> const& schema,
                     std::vector<TUnloadSet> const& sets)
{
    CheckUnloadPath(path, L"file");
    // The writer works in a file of its own beside the target and names it
    // only at its end; leaving this scope early removes it.
    Tiberan::CXmlEventLogWriter writer(path);
    writer.BeginWriteHeader();
    writer.GetSchemaElementWriter().WriteDataSchema(*schema);
    for (TUnloadSet const& set : sets) {
        SmartPtr<Tiberan::CRecordWriterBase> const records = writer.GetRecordWriter2(schema, kUnloadRecordSet);
        for (auto const& [name, value] : set.header)
            records->BeginWriteHeader(name, value);
        for (auto const& record : set.records)
            records->WriteRecord(*record);
        records->EndWriteHeader();
    }
    writer.EndWriteHeader();
}

} // namespace VelixServer::detail
