// The event-record writer, and the field places both record writers use.

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "column_name_maps.h"
#include "lost_connection.h"
#include "platform/catch_all.h"
#include "batch_json.h"
#include "parameters_document.h"
#include "record_writers.h"

namespace Dorvel {

namespace {
constexpr ULONG kEventLogRecInput = 1;
constexpr ULONG kEventLogRecInputOutput = 3;
// Records held back before a statement writes them.
constexpr std::size_t kEventBatchRecords = 1000;
// The place of the parameters document among the fields.
constexpr std::size_t kEventBatchParameters = 16;
// Each record in the batch has this many places after client id and log type. AppendToBatch writes
// null for the places past the writer's own fields, so positions do not shift with the metadata.
constexpr std::size_t kEventBatchFields = 18;

// A code point into a JSON string.
void EventBatchAppendCodePoint(std::wstring& out, char32_t c)
{
    if (c == U'"') {
        out += L"\\\"";
        return;
    }
    if (c == U'\\') {
        out += L"\\\\";
        return;
    }
    if (c < 0x20) {
        static wchar_t const hex[] = L"0123456789abcdef";
        out += L"\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
        return;
    }
    out += static_cast<wchar_t>(c);
}

void EventBatchAppendString(std::wstring& out, std::wstring const& text)
{
    out += L'"';
    for (wchar_t const c : text)
        EventBatchAppendCodePoint(out, static_cast<char32_t>(c));
    out += L'"';
}

template <class Holder>
Holder& EventBatchHolder(SmartPtr<sql_genarate_helper::IParamValue> const& param)
{
    // A reference cast throws std::bad_cast when the holder is of another class, so the cases in
    // AppendToBatch must match the classes the builder creates for each type. The pointer must not
    // be null, which Prepare checks before it allows batching.
    return dynamic_cast<Holder&>(*param);
}
} // namespace

namespace detail {

// UTF-16 text as a JSON string, as the provider hands it to the server: it
// ends at a U+0000. False for a lone surrogate, whose form the provider's
// own conversion decides.
bool BatchJsonUnits(std::wstring& out, _bstr_t const& text)
{
    // A null BSTR is written as an empty JSON string; SQL null is the caller's decision, made with
    // IsNull before this call. On false, out keeps a half-written string that the caller has to
    // cut off.
    BSTR const units = text.GetBSTR();
    unsigned const length = units ? text.length() : 0;
    out += L'"';
    for (unsigned i = 0; i < length; ++i) {
        char32_t c = static_cast<char16_t>(units[i]);
        if (c == 0)
            break;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length) {
            char32_t const low = static_cast<char16_t>(units[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i
                // skips the low half.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF)
            return false;
        EventBatchAppendCodePoint(out, c);
    }
    out += L'"';
    return true;
}

// A time as the provider gives a date-time parameter ("YYYY-MM-DD
// HH:MM:SS", UTC); false outside the years 1 to 9999.
bool BatchJsonTime(std::wstring& out, long long seconds)
{
    constexpr long long kFirst = -62135596800LL; // 0001-01-01 00:00:00
    constexpr long long kLast = 253402300799LL;  // 9999-12-31 23:59:59
    if (seconds < kFirst || seconds > kLast)
        return false;
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 can leave a negative rest. For -1, days
    // 0 and rest -1 become -1 and 86399: 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // The proleptic Gregorian date of a day count.
    long long const z = days + 719468;
    // Days are counted from 0000-03-01 in eras of 400 years, 146097 days each. Starting years in
    // March puts the leap day last. For 2000-02-29, days is 11016, z 730484, era 4, doe 146096,
    // yoe 399 and doy 365.
    long long const era = (z >= 0 ? z : z - 146096) / 146097;
    long long const doe = z - era * 146097;
    long long const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Here mp counts months with March as 0. With doy 365 it is 1827 / 153 = 11, the day is 365 -
    // 337 + 1 = 29 and the month 2. January and February belong to the next calendar year, so the
    // year is 399 + 1600 + 1 = 2000.
    long long const mp = (5 * doy + 2) / 153;
    long long const day = doy - (153 * mp + 2) / 5 + 1;
    long long const month = mp < 10 ? mp + 3 : mp - 9;
    long long const year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // Fills from the right and pads with zeros, so 7 in width 2 is 07. A value wider than width
    // would lose its leading digits; the range test above keeps the year to four.
    auto digits = [&out](long long value, int width) {
        wchar_t text[8];
        for (int i = width - 1; i >= 0; --i, value /= 10)
            text[i] = static_cast<wchar_t>(L'0' + value % 10);
        out.append(text, static_cast<std::size_t>(width));
    };
    out += L'"';
    digits(year, 4);
    out += L'-';
    digits(month, 2);
    out += L'-';
    digits(day, 2);
    out += L' ';
    digits(rest / 3600, 2);
    out += L':';
    digits(rest / 60 % 60, 2);
    out += L':';
    digits(rest % 60, 2);
    out += L'"';
    return true;
}

void BatchJsonNumber(std::wstring& out, long long number)
{
    wchar_t text[24];
    std::size_t at = sizeof text / sizeof text[0];
    // Through the unsigned value, so that the lowest number has its digits.
    unsigned long long n = number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                                      : static_cast<unsigned long long>(number);
    // Digits are written backwards from the end of the buffer, so -42 stores 2, 4 and then the
    // sign. The do loop runs once for 0, which gives its single digit. The longest value takes 20
    // of the 24 places, sign included.
    do {
        text[--at] = static_cast<wchar_t>(L'0' + n % 10);
        n /= 10;
    } while (n != 0);
    if (number < 0)
        text[--at] = L'-';
    out.append(text + at, sizeof text / sizeof text[0] - at);
}

sql_genarate_helper::IParamNameMap const& RecordFieldNames()
{
    static CParamNameMap const map; // never changed once built
    return map;
}

std::wstring CallText(wchar_t const* prefix, std::wstring const& markers, wchar_t const* suffix)
{
    std::wstring text = prefix;
    if (!markers.empty())
        text += L",";
    return text + markers + suffix;
}

// The rows of a plain parameters document as JSON [order, type, value]
// arrays: the rows the server reads from it. False for any other text,
// which the server reads itself.
bool PlainParameterRows(std::wstring const& doc, std::wstring& rows)
{
    std::vector<PlainParameter> parameters;
    if (!ReadPlainParameters(doc, parameters))
        return false;
    rows = L"[";
    for (PlainParameter const& p : parameters) {
        // Size 1 means that only the opening bracket is there, so the first row takes no comma.
        // One row of order 1, type t and value v gives [[1,"t","v"]]; no parameters give [].
        rows += rows.size() == 1 ? L"[" : L",[";
        BatchJsonNumber(rows, p.order);
        rows += L',';
        EventBatchAppendString(rows, p.type);
        rows += L',';
        EventBatchAppendString(rows, p.value);
        rows += L']';
    }
    rows += L']';
    return true;
}

} // namespace detail

CEventLogRecBase::CEventLogRecBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
    m_recordId.SetValue(0);
}

// Held records are written while the connection is still the writer's; the
// commands point at the fields: they go first.
CEventLogRecBase::~CEventLogRecBase()
{
    if (m_held != 0) {
        try {
            Flush();
        } VELIX_CATCH_EVERYTHING {
            // Flush traced it and left the transaction uncommittable.
        }
    }
    // The connection keeps a plain pointer to this writer, so it must be off the list before the
    // object is gone, also when Flush failed.
    Connection()->ReleasePending(this);
    m_batchCommand = SmartPtr<dbc::CDbCommand>();
    m_command = SmartPtr<dbc::CDbCommand>();
}

// The prefix must hold exactly three markers, because BindParams binds record id, client id and
// log type before the fields from the metadata.
void CEventLogRecBase::Prepare(TMetaData const& metaData, sql_genarate_helper::CMetaData2InsertSQL& builder,
                               wchar_t const* prefix, wchar_t const* suffix, wchar_t const* batchText)
{
    builder.Parse(metaData, detail::RecordFieldNames(), 3);
    m_text = detail::CallText(prefix, builder.text, suffix);
    m_params = builder.params;
    // Kept in step with m_params: m_types[k] is the metadata type of the field in place k, and -1
    // marks a place no item filled.
    m_types.assign(m_params.size(), -1);
    for (TMetaDataItem const& item : metaData) {
        std::int32_t const index = detail::RecordFieldNames().GetParamIndex(item.Name);
        if (index >= 0 && static_cast<std::size_t>(index) < m_types.size())
            m_types[static_cast<std::size_t>(index)] = item.Type;
    }
    // Metadata that names a field twice leaves a holder empty: such a
    // writer writes each record alone.
    bool const complete =
        std::find(m_types.begin(), m_types.end(), -1) == m_types.end() &&
        std::all_of(m_params.begin(), m_params.end(), [](auto const& p) { return p.get() != nullptr; });
    if (batchText && complete)
        m_batchText = batchText;
    WriteTrace(qe::ITraceService::Information, L"%s\n", m_text.c_str());
    m_command = SmartPtr<dbc::CDbCommand>(Connection()->GetDbConnection()->CreateCommand(_bstr_t(m_text.c_str())));
    BindParams();
}

void CEventLogRecBase::BindParams()
{
    try {
        // Binding happens once per command. Execute works on these members, so a new record needs
        // only new values, and both commands return the id in m_recordId.
        m_command->BindParameter(m_recordId, kEventLogRecInputOutput);
        m_command->BindParameter(m_clientId, kEventLogRecInput);
        m_command->BindParameter(m_logType, kEventLogRecInput);
        for (SmartPtr<sql_genarate_helper::IParamValue> const& param : m_params)
            param->Bind(m_command);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CEventLogRecBase::BindParams] ", "Dorvel::CEventLogRecBase::BindParams")
}

void CEventLogRecBase::AddEventLogRec(std::int32_t clientId, std::int32_t logType, SmartPtr<ILogRecord> const& record)
{
    try {
        m_clientId.SetValue(clientId);
        m_logType.SetValue(logType);
        for (SmartPtr<sql_genarate_helper::IParamValue> const& param : m_params)
            param->SetFromRecord(record);
        // Records are held only inside a transaction, since Commit is what writes the last of
        // them; outside one, each record is executed at once.
        if (!m_batchText.empty() && Connection()->InTransaction()) {
            std::size_t const mark = m_batch.size();
            if (AppendToBatch()) {
                // The first held record registers the writer. WriteHeld unregisters it and zeroes
                // the count, so after each batch the next record registers it again. The
                // thousandth record is written within its own call.
                if (m_held++ == 0)
                    Connection()->HoldPending(this);
                if (m_held >= kEventBatchRecords)
                    WriteHeld();
                return;
            }
            // This one goes alone, after those held before it.
            m_batch.resize(mark);
            // Writing the held records first keeps the order in which they were given. The resize
            // has removed the unfinished text, which would break the JSON of the whole batch.
            WriteHeld();
        }
        m_command->Execute();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CEventLogRecBase::AddEventLogRec] ",
                                "Dorvel::CEventLogRecBase::AddEventLogRec")
}

std::int64_t CEventLogRecBase::GetEventLogRecId()
{
    // The id of the last record given: the held ones are written first.
    if (m_held != 0)
        Flush();
    return m_recordId.GetValue();
}

bool CEventLogRecBase::AppendToBatch()
{
    using namespace sql_genarate_helper;
    std::wstring& out = m_batch;
    // The first record also opens the outer array, which WriteHeld closes. Two records end up as
    // [[...],[...]], and until then m_batch lacks its last bracket.
    out += m_held == 0 ? L"[[" : L",[";
    Dorvel::detail::BatchJsonNumber(out, m_clientId.GetValue());
    out += L',';
    Dorvel::detail::BatchJsonNumber(out, m_logType.GetValue());
    std::wstring rows;
    bool shredded = false;
    for (std::size_t k = 0; k < kEventBatchFields; ++k) {
        out += L',';
        if (k >= m_params.size()) {
            out += L"null";
            continue;
        }
        SmartPtr<IParamValue> const& param = m_params[k];
        switch (m_types[k]) {
        case 0:
        case 6: {
            auto& field = EventBatchHolder<CParamValue<dbc::CDbFieldString<1>, _bstr_t>>(param).field();
            if (field.IsNull()) {
                out += L"null";
            } else if (k == kEventBatchParameters && Dorvel::detail::PlainParameterRows(field.GetValue().wstr(), rows)) {
                // Its rows go instead of the text: the server need not read it.
                shredded = true;
                out += L"null";
            } else if (!Dorvel::detail::BatchJsonUnits(out, field.GetValue())) {
                return false;
            }
            break;
        }
        case 5: {
            auto& field = EventBatchHolder<CParamValue<dbc::CDbFieldText<1>, _bstr_t>>(param).field();
            if (field.IsNull())
                out += L"null";
            else if (!Dorvel::detail::BatchJsonUnits(out, field.GetValue()))
                return false;
            break;
        }
        case 1: {
            auto& field = EventBatchHolder<CParamValue<dbc::CDbFieldInteger<1>, int>>(param).field();
            if (field.IsNull())
                out += L"null";
            else
                Dorvel::detail::BatchJsonNumber(out, field.GetValue());
            break;
        }
        case 4: {
            auto& field = EventBatchHolder<CParamValue<dbc::CDbFieldLongInteger<1>, long long>>(param).field();
            if (field.IsNull())
                out += L"null";
            else
                Dorvel::detail::BatchJsonNumber(out, field.GetValue());
            break;
        }
        case 2: {
            auto& field = EventBatchHolder<CParamValue<dbc::CDbFieldDateTime<1>, _time_t>>(param).field();
            if (field.IsNull())
                out += L"null";
            else if (!Dorvel::detail::BatchJsonTime(out, static_cast<long long>(field.GetValue())))
                return false;
            break;
        }
        case 3: {
            auto& field = EventBatchHolder<CParamValue<dbc::CDbFieldBlob<1>, std::string>>(param).field();
            if (field.IsNull()) {
                out += L"null";
                break;
            }
            // bytea's hex form, its backslash escaped for JSON.
            static wchar_t const hex[] = L"0123456789abcdef";
            // Bytes 0A FF are written as "\\x0aff", which a JSON reader turns into \x0aff.
            out += L"\"\\\\x";
            for (char const b : field.GetValue()) {
                auto const u = static_cast<unsigned char>(b);
                out += hex[u >> 4];
                out += hex[u & 15];
            }
            out += L'"';
            break;
        }
        default:
            return false;
        }
    }
    // The rows come as a 21st element, after client id, log type and the 18 places; other records
    // end at 20.
    if (shredded)
        out += L',' + rows;
    out += L']';
    return true;
}

void CEventLogRecBase::WriteHeld()
{
    // Done before anything can fail, so that the writer is off the connection's list even when the
    // statement below throws.
    Connection()->ReleasePending(this);
    if (m_held == 0)
        return;
    // The batch is taken and the count cleared before the statement runs, so a failed batch is not
    // sent again by a later flush or by the destructor.
    std::wstring records = std::move(m_batch);
    m_batch.clear();
    m_held = 0;
    try {
        if (!m_batchCommand) {
            m_batchCommand = SmartPtr<dbc::CDbCommand>(
                Connection()->GetDbConnection()->CreateCommand(_bstr_t(m_batchText.c_str())));
            m_batchCommand->BindParameter(m_recordId, kEventLogRecInputOutput);
            m_batchCommand->BindParameter(m_batchRecords, kEventLogRecInput);
        }
        records += L']';
        m_batchRecords.SetValue(_bstr_t(records.c_str()));
        m_batchCommand->Execute();
    } catch (platform::ThreadTermination const&) {
        // The transaction must not commit without these records, but the
        // thread's end is not for whoever commits to throw.
        Connection()->FailPending(std::make_exception_ptr(
            std::runtime_error("held event records were not written: the thread writing them ended")));
        throw;
    } catch (...) {
        // The records went with the statement: the transaction must not
        // commit without them.
        Connection()->FailPending(std::current_exception());
        throw;
    }
}

void CEventLogRecBase::Flush()
{
    try {
        // WriteHeld passes its exceptions on as they are. AddEventLogRec calls it inside its own
        // try, while GetEventLogRecId, Commit and the destructor come through here to get the same
        // handling.
        WriteHeld();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CEventLogRecBase::AddEventLogRec] ",
                                "Dorvel::CEventLogRecBase::AddEventLogRec")
}

void CEventLogRecBase::FlushPending() { Flush(); }

void CEventLogRecBase::DropPending() noexcept
{
    // Nothing is unregistered here, because DropAllPending has already emptied the list. The
    // commands stay, so the writer can go on in the next transaction.
    m_batch.clear();
    m_held = 0;
}

CEventLogRecMSSQL::CEventLogRecMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                     TMetaData const& metaData)
    : CEventLogRecBase(connection, std::move(trace))
{
    try {
        sql_genarate_helper::CMetaData2InsertMSSQL builder;
        // The batch call has two markers, the record id and the JSON text, bound in that order by
        // WriteHeld.
        Prepare(metaData, builder, L"{ call pi_eventlogrec2( ?,?,?", L") }", L"{ call pi_eventlogrec2( ?, ? ) }");
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CEventLogRecMSSQL::CEventLogRecMSSQL] ",
                                "Dorvel::CEventLogRecMSSQL::CEventLogRecMSSQL")
}

CEventLogRecOracle::CEventLogRecOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                       TMetaData const& metaData)
    : CEventLogRecBase(connection, std::move(trace))
{
    try {
        sql_genarate_helper::CMetaData2InsertOracle builder;
        // Passes no batch text, so m_batchText stays empty and each record is executed alone.
        Prepare(metaData, builder, L"begin pi_eventlogrec (:1,:2, :3", L"); end;");
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CEventLogRecOracle::CEventLogRecOracle] ",
                                "Dorvel::CEventLogRecOracle::CEventLogRecOracle")
}

} // namespace Dorvel
