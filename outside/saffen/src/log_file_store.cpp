// Storing an agent's event-log or alert file in the database.

#include "log_file_store.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cwctype>
#include <map>
#include <tuple>
#include <vector>

#include "dorvel/client.h"
#include "dorvel/connection_manager.h"
#include "dorvel/log_rec_set.h"
#include "dorvel/object_creator.h"
#include "dorvel/record.h"
#include "dorvel/request.h"
#include "dorvel/sql_values.h"
#include "dorvel/stores.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "saffen/log_services.h"
#include "tiberan/event_log_reader.h"
#include "tiberan/log_values.h"

namespace VelixServer::detail {

namespace {

// The type code serves twice: WriterMetaData hands it to the record writers, and CheckLaidOut
// picks the value converter by it, so the check converts to the same column types as the store.
struct TFieldName {
    wchar_t const* longName;
    wchar_t const* shortName;
    std::int32_t type;
};

// Every field the record writers know, in their order, so that one prepared
// statement serves any file whatever fields and order its schema has.
constexpr std::array<TFieldName, 18> kFields = {{
    {L"TimeGenerated", L"tg", 2},
    {L"TimeWritten", L"tw", 2},
    {L"EventID", L"eid", 1},
    {L"EventMessage", L"em", 5},
    {L"EventType", L"et", 1},
    {L"EventTypeDescription", L"etd", 0},
    {L"Category", L"c", 1},
    {L"CategoryMessage", L"cm", 0},
    {L"SourceName", L"sn", 0},
    {L"ComputerName", L"cn", 0},
    {L"UserSID", L"us", 0},
    {L"UserName", L"un", 0},
    {L"DomainName", L"dn", 0},
    {L"Data", L"d", 3},
    {L"TypeOS", L"os", 1},
    {L"Order", L"o", 1},
    {L"Parameters", L"ps", 6},
    {L"ThreatLevel", L"tl", 1},
}};
// Positions in kFields of the two entries that Convert treats specially; they have to move with
// the table when an entry is added before them or the order changes.
constexpr std::size_t kParameters = 16;
constexpr std::size_t kThreatLevel = 17;

// Built on the first call and shared afterwards. Its order is that of kFields, so position i here,
// in CFileRecord::values and in CFileLayout::m_at means the same field.
Dorvel::TMetaData const& WriterMetaData()
{
    static Dorvel::TMetaData const metaData = [] {
        Dorvel::TMetaData m;
        for (TFieldName const& f : kFields)
            m.push_back({f.type, f.shortName});
        return m;
    }();
    return metaData;
}

// The long name wins when a schema has both. A negative result means the schema has neither, which
// Convert turns into an empty value.
std::int32_t FileIndex(Tiberan::IDataSchema const& schema, wchar_t const* longName, wchar_t const* shortName)
{
    std::int32_t const index = schema.GetIndex(longName);
    return index >= 0 ? index : schema.GetIndex(shortName);
}

// One record as the writers read it: the value of each writer field.
class CFileRecord : public Dorvel::ILogRecord {
public:
    // The position is an index into kFields; one outside the table throws out_of_range, a negative
    // one too, since the cast makes it huge. The reference points into the array that the next
    // Convert overwrites, so it holds good for the current record alone.
    _value_t const& GetValue(std::int32_t position) const override
    {
        return values.at(static_cast<std::size_t>(position));
    }
    std::array<_value_t, kFields.size()> values;
};

// Follows the character range of XML 1.0: below 0x20 just tab, line feed and carriage return pass,
// so 0x1F is refused while 0x20 is carried.
bool XmlCarries(wchar_t c)
{
    auto const u = static_cast<std::uint32_t>(c);
    if (u < 0x20)
        return u == 0x9 || u == 0xA || u == 0xD;
    return !(u >= 0xD800 && u <= 0xDFFF) && u != 0xFFFE && u != 0xFFFF && u <= 0x10FFFF;
}

// An attribute value of the database's parameters document. A character
// XML cannot hold at all becomes U+FFFD: the database reads the document as
// XML, and one such character would cost the record all its parameters.
void AppendAttribute(std::wstring& out, std::wstring const& text, std::size_t& replaced)
{
    for (wchar_t const c : text) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"': out += L"&quot;"; break;
        // Tab, line feed and carriage return are legal in XML, but a parser turns literal ones in
        // an attribute value into spaces. Written as character references they come back
        // unchanged.
        case L'\t': out += L"&#9;"; break;
        case L'\n': out += L"&#10;"; break;
        case L'\r': out += L"&#13;"; break;
        default:
            if (XmlCarries(c)) {
                out += c;
            } else {
                out += L'\xFFFD';
                // Added to the caller's running count and not reset here, so one counter can span
                // the parameters of a whole file.
                ++replaced;
            }
        }
    }
}

// The replacement strings as the insert procedures take them: "<ps>" with a
// "<p o t v/>" each; none at all is no document.
_value_t LogFileStoreParametersDocument(_value_t const& value, std::size_t& replaced)
{
    // A single parameter with order 1, type "s" and value "a<b" gives <ps><p o="1" t="s"
    // v="a&lt;b"/></ps>.
    std::vector<SmartPtr<SmartPtrObj const>> const list = value;
    std::wstring text;
    for (SmartPtr<SmartPtrObj const> const& item : list) {
        auto const* p = dynamic_cast<Tiberan::CParameter const*>(item.get());
        // An item of another class is left out without an error; if that leaves no text at all,
        // the result is the empty value, as for an empty list.
        if (p == nullptr)
            continue;
        text += L"<p o=\"" + std::to_wstring(p->m_order) + L"\" t=\"";
        AppendAttribute(text, p->m_semanticType, replaced);
        text += L"\" v=\"";
        AppendAttribute(text, p->m_value, replaced);
        text += L"\"/>";
    }
    if (text.empty())
        return _value_t();
    return _value_t(L"<ps>" + text + L"</ps>");
}

// Key of the id map in StoreLogFile. The comparison is case-sensitive, so two spellings of one
// client are separate keys and each is looked up on its own.
struct TClientName {
    std::wstring clientClass;
    std::wstring clientType;
    std::wstring sid;
    bool operator<(TClientName const& o) const
    {
        return std::tie(clientClass, clientType, sid) < std::tie(o.clientClass, o.clientType, o.sid);
    }
};

TClientName ClientOf(Tiberan::TRecordSetHeader const& header)
{
    TClientName name;
    // The SID has no default: an empty one ends the whole file. Class and type fall back to their
    // defaults when the attribute is absent; one that is present but empty stays empty.
    name.sid = header.GetAttribute(kClientSidAttribute);
    if (name.sid.empty())
        qe::Guard::ThrowArgumentException(kClientSidAttribute, L"the record set \"" + header.name +
                                                                   L"\" names no agent",
                                          QE_THROW_PLACE("VelixServer::detail::StoreLogFile"));
    name.clientClass = header.HasAttribute(kClientClassAttribute) ? header.GetAttribute(kClientClassAttribute)
                                                                  : std::wstring(L"Service");
    name.clientType = header.HasAttribute(kClientTypeAttribute) ? header.GetAttribute(kClientTypeAttribute)
                                                                : std::wstring(L"Vantorel");
    return name;
}

bool LogFileStoreSameText(std::wstring const& a, std::wstring const& b)
{
    // The lengths are compared first because this form of std::equal takes no end for the second
    // range and would read past a shorter b. Case is folded one character at a time by the current
    // C locale.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(static_cast<wint_t>(x)) == std::towupper(static_cast<wint_t>(y));
           });
}

// A record set's own log type; 0 when its header names none.
std::int32_t LogTypeOf(Tiberan::TRecordSetHeader const& header)
{
    // ParseLogType refuses the number 0, which leaves 0 free to mean that the header is silent and
    // Convert has to find the log elsewhere. A malformed attribute throws instead of counting as
    // absent.
    return header.HasAttribute(kLogTypeAttribute) ? ParseLogType(header.GetAttribute(kLogTypeAttribute)) : 0;
}

// The pool hands out no connection while the host restores it after a lost
// database; for the caller that is the lost database itself.
Dorvel::CScopedDBConnection LogFileStoreGrab(Dorvel::IDBConnectionManagerService& pool)
{
    try {
        // A loss the pool reports itself passes through unchanged below; an invalid operation is
        // the one other failure that is turned into a lost connection.
        return pool.GrabFreeConnection();
    } catch (qe::Guard::CDBConnectionLostException const&) {
        throw;
    } catch (qe::Guard::CInvalidOperationException const& e) {
        std::wstring text = L"the database connection pool has no connection";
        // The first of the two properties that holds a value becomes the message; with neither,
        // the general text above stays.
        for (char const* name : {"Description", "InvalidOperationName"}) {
            _value_t const value = e.get_value(name);
            if (value.has_value()) {
                text = value.as_wstring();
                break;
            }
        }
        qe::Guard::ThrowDBConnectionLostException(0, text, QE_THROW_PLACE("VelixServer::detail::StoreLogFile"));
    }
}

bool BatchStored(Dorvel::IDBObjectCreator& creator, std::wstring const& uaId)
{
    SmartPtr<Dorvel::TRequest> const request(new Dorvel::TRequest);
    // One row is enough, as the question is whether the batch id occurs at all. The contents of
    // the fetched record are not looked at.
    request->rowLimit = 1;
    SmartPtr<Dorvel::CRule> const rule(new Dorvel::CRule);
    rule->name = L"UAID";
    rule->kind = Dorvel::CRule::KindString;
    rule->link = Dorvel::CRule::LinkNone;
    SmartPtr<Dorvel::CRule::TStringExpression> const same(new Dorvel::CRule::TStringExpression(true, 0));
    same->values.push_back(uaId);
    same->comparison = 0;
    rule->expression = SmartPtr<SmartPtrObj>(same.get());
    request->rules.push_back(rule);
    SmartPtr<Dorvel::IUaLogRecSet> const set = creator.GetUaLogRecSet(request, Dorvel::TMetaData{{4, L"id"}, {7, L"ce"}});
    set->Open();
    Dorvel::CRecord record;
    // GetCurrent's result is the whole answer. The set is closed before the connection goes on to
    // the roll-back or to the writers.
    bool const found = set->GetCurrent(record);
    set->Close();
    return found;
}

// The file's fields as the record writers take them, and each of its records
// made into the writers' record: one rule for the check and the store, so
// that a file the check passes is stored as it was checked.
class CFileLayout {
public:
    explicit CFileLayout(Tiberan::CXmlEventLogReader const& reader) : m_schema(reader.GetDataSchema())
    {
        // Names are resolved once per file, so that Convert works by index alone for every record.
        for (std::size_t i = 0; i < kFields.size(); ++i)
            m_at[i] = FileIndex(*m_schema, kFields[i].longName, kFields[i].shortName);
        // The log type is kept apart from kFields because it chooses the log a record goes to and
        // is not written as one of its fields.
        m_logTypeAt = FileIndex(*m_schema, L"EventLogType", L"elt");
        // The schema decides, not the value: a parameters field declared with another type is
        // passed on as it stands. The index is tested first so that GetField is not asked for a
        // negative one.
        m_parameterList =
            m_at[kParameters] >= 0 && m_schema->GetField(m_at[kParameters]).type == Tiberan::FieldParameters;
    }

    // The enumerators have to be opened with this schema, because the indexes in m_at were taken
    // from it.
    SmartPtr<Tiberan::IDataSchema> const& Schema() const { return m_schema; }

    // The source record into the writers' record; the log it goes to (its
    // own "elt" value, else its set's, else the product's own for alerts).
    std::int32_t Convert(Tiberan::TRecord const& source, std::int32_t setLogType, TLogFileLoad const& load,
                         CFileRecord& record, std::size_t& replaced) const
    {
        // Every slot is assigned, absent fields with an empty value. Callers reuse one record
        // object, and a slot left alone would carry the previous record's value into this one.
        for (std::size_t i = 0; i < kFields.size(); ++i)
            record.values[i] = m_at[i] >= 0 ? source.GetValue(m_at[i]) : _value_t();
        if (m_parameterList && record.values[kParameters].has_value())
            record.values[kParameters] = LogFileStoreParametersDocument(record.values[kParameters], replaced);
        _value_t& level = record.values[kThreatLevel];
        // The sum is unsigned, so it wraps where a signed one would be undefined: level 5 with
        // criticality 3 gives 8, and level -1 with criticality 2 gives 1.
        if (level.has_value())
            level = _value_t(static_cast<int>(static_cast<std::uint32_t>(level.as_int()) + load.criticality));
        // The later source wins: with a set marked "System", a record whose own value is
        // "Security" goes to the security log. A value that is there but cannot be parsed throws
        // and does not fall back to the set's type.
        std::int32_t logType = setLogType;
        if (m_logTypeAt >= 0) {
            _value_t const& own = source.GetValue(m_logTypeAt);
            if (own.has_value())
                logType = ParseLogType(own.as_wstring());
        }
        if (logType == 0 && load.alerts)
            logType = kVantorelLog; // alerts are the product's own events
        // Reached with 0 just for event logs, since alerts were given a log above.
        if (logType == 0)
            qe::Guard::ThrowArgumentException(kLogTypeAttribute, L"a record names no log",
                                              QE_THROW_PLACE("VelixServer::detail::StoreLogFile"));
        return logType;
    }

private:
    SmartPtr<Tiberan::IDataSchema> m_schema;
    // Indexed like kFields; each entry is the field's index in the file's schema, negative where
    // the schema lacks it.
    std::array<std::int32_t, kFields.size()> m_at{};
    std::int32_t m_logTypeAt = -1;
    bool m_parameterList = false;
};

TLogFileChecked CheckLaidOut(CFileLayout const& layout, Tiberan::CXmlEventLogReader const& reader,
                             TLogFileLoad const& load)
{
    // The headers are gone through before any record, so a set without records has its client and
    // log type checked too.
    for (Tiberan::TRecordSetHeader const& header : reader.GetRecordSets()) {
        TClientName const client = ClientOf(header);
        // Called for its exception alone: a malformed log type is refused here, while a missing
        // one may still be made good by the records.
        LogTypeOf(header);
        // Who a file's records belong to is the file's word; the sender is
        // the session's, and one agent cannot hand in another's records.
        if (!load.senderSid.empty() &&
            (!LogFileStoreSameText(client.sid, load.senderSid) ||
             !LogFileStoreSameText(client.clientClass, load.senderClass) ||
             !LogFileStoreSameText(client.clientType, load.senderType)))
            qe::Guard::ThrowArgumentException(kClientSidAttribute,
                                              L"the record set \"" + header.name + L"\" names the client " +
                                                  client.clientClass + L"/" + client.clientType + L"/" + client.sid +
                                                  L", not its sender " + load.senderClass + L"/" + load.senderType +
                                                  L"/" + load.senderSid,
                                              QE_THROW_PLACE("VelixServer::detail::StoreLogFile"));
    }

    // Every record as the store reads it; each value goes through the
    // writers' own conversion to its column's type, without a statement, so
    // that a value they cannot take (a text where a number goes) fails here.
    std::vector<SmartPtr<Dorvel::sql_genarate_helper::IParamValue>> columns;
    // Converter i is bound to position i of the writers' record, so the loop below can feed them
    // all from the same object.
    for (std::size_t i = 0; i < kFields.size(); ++i)
        columns.push_back(Dorvel::sql_genarate_helper::GetParamValue(static_cast<std::uint32_t>(kFields[i].type),
                                                                     static_cast<std::int32_t>(i)));
    TLogFileChecked checked;
    // Convert needs a counter, but this count is dropped; StoreLogFile counts again on its own
    // pass.
    std::size_t replaced = 0;
    Tiberan::TRecordSetHeader current;
    bool started = false;
    std::int32_t setLogType = 0;
    SmartPtr<CFileRecord> const record(new CFileRecord);
    // A second pointer to the same object, seen through the writers' interface: what Convert puts
    // into record is what the converters read.
    SmartPtr<Dorvel::ILogRecord> const asRecord(record.get());
    SmartPtr<Tiberan::IRecordEnumerator> const records = reader.GetRecordEnumerator(layout.Schema());
    while (records->MoveNext()) {
        Tiberan::TRecordSetHeader const& header = records->CurrentRecordSet();
        // A change of name or attributes marks a new set, so the log type is parsed once per set
        // and not per record. Neighbouring sets equal in both would give the same type anyway.
        if (!started || header.name != current.name || header.attributes != current.attributes) {
            current = header;
            started = true;
            setLogType = LogTypeOf(header);
        }
        layout.Convert(*records->Current(), setLogType, load, *record, replaced);
        for (SmartPtr<Dorvel::sql_genarate_helper::IParamValue> const& column : columns)
            column->SetFromRecord(asRecord);
        // Counted after the conversions, so a returned count covers just records that passed all
        // of them.
        ++checked.records;
    }
    return checked;
}

} // namespace

// The names match exactly, case included; any other text has to be a plain decimal number from 1
// to 4294967295, without sign or spaces.
std::int32_t ParseLogType(std::wstring const& text)
{
    static struct {
        wchar_t const* name;
        std::int32_t type;
    } const names[] = {{L"Application", kApplicationLog}, {L"System", kSystemLog}, {L"Security", kSecurityLog},
                       {L"Vantorel", kVantorelLog}};
    for (auto const& n : names) {
        if (text == n.name)
            return n.type;
    }
    std::uint64_t value = 0;
    // Ten digits at most keep the sum far inside 64 bits, so the range test below sees the true
    // value: 4294967295 passes and 4294967296 is refused. Leading zeros count towards the ten.
    bool const digits = !text.empty() && text.size() <= 10 &&
                        text.find_first_not_of(L"0123456789") == std::wstring::npos;
    if (digits) {
        for (wchar_t const c : text)
            value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    if (!digits || value == 0 || value > 0xFFFFFFFFu)
        qe::Guard::ThrowArgumentException(kLogTypeAttribute, L"not a log type: \"" + text + L"\"",
                                          QE_THROW_PLACE("VelixServer::detail::ParseLogType"));
    // Numbers above 2147483647 come back negative, keeping their 32 bits: 4294967295 returns as
    // -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

TLogFileChecked CheckLogFile(Tiberan::CXmlEventLogReader const& reader, TLogFileLoad const& load)
{
    // The temporary layout lives until the call has returned, so passing it by reference is sound.
    return CheckLaidOut(CFileLayout(reader), reader, load);
}

TLogFileStored StoreLogFile(Dorvel::IDBConnectionManagerService& pool, Tiberan::CXmlEventLogReader const& reader,
                            TLogFileLoad const& load)
{
    // Everything that can be checked without the database is, before a
    // connection is taken.
    CFileLayout const layout(reader);
    // Called for its exceptions; the result is not needed. The file's records are therefore read
    // twice, here and in the loop below.
    CheckLaidOut(layout, reader, load);

    Dorvel::CScopedDBConnection connection = LogFileStoreGrab(pool);
    connection->StartTransaction();
    TLogFileStored stored;
    std::size_t& written = stored.records;
    // Both references write straight into the result, so the counts are in place whenever it is
    // returned.
    std::size_t& replaced = stored.replacedCharacters;
    {
        // This block ends before the commit, so the creator, the writers and the record enumerator
        // are released first.
        SmartPtr<Dorvel::IDBObjectCreator> const creator = connection->GetDBObjectCreator();
        // Asked inside the transaction and before any write. A batch already there returns with
        // zero records and without calling alsoStore.
        if (load.alerts && BatchStored(*creator, load.uaId)) {
            connection->Rollback();
            stored.alreadyStored = true;
            return stored;
        }
        SmartPtr<Dorvel::IClient> const clients = creator->GetClient();
        // One of these two is created and the other stays null; the branch on load.alerts in the
        // loop must match the one here.
        SmartPtr<Dorvel::IEventLogRec> events;
        SmartPtr<Dorvel::IUaLogRec> alerts;
        if (load.alerts)
            alerts = creator->GetUaLogRec(WriterMetaData());
        else
            events = creator->GetEventLogRec(WriterMetaData());

        // Keeps the registry lookup to one per distinct client, even when the sets of several
        // clients alternate in the file.
        std::map<TClientName, std::int32_t> ids;
        Tiberan::TRecordSetHeader current;
        bool started = false;
        std::int32_t clientId = 0;
        std::int32_t setLogType = 0;
        SmartPtr<CFileRecord> const record(new CFileRecord);
        SmartPtr<Dorvel::ILogRecord> const asRecord(record.get());
        SmartPtr<Tiberan::IRecordEnumerator> const records = reader.GetRecordEnumerator(layout.Schema());
        while (records->MoveNext()) {
            Tiberan::TRecordSetHeader const& header = records->CurrentRecordSet();
            if (!started || header.name != current.name || header.attributes != current.attributes) {
                current = header;
                started = true;
                TClientName const name = ClientOf(header);
                auto found = ids.find(name);
                if (found == ids.end())
                    found = ids.emplace(name, static_cast<std::int32_t>(clients->GetClientId(
                                                  name.clientClass, name.clientType, name.sid)))
                                .first;
                // The client id and the set's log type stay in force for the following records
                // until the header changes.
                clientId = found->second;
                setLogType = LogTypeOf(header);
            }
            // The same conversion the check ran, with the same load, so the record written is the
            // one that was checked.
            std::int32_t const logType = layout.Convert(*records->Current(), setLogType, load, *record, replaced);
            if (load.alerts)
                alerts->AddUaLogRec(clientId, logType, load.uaId, asRecord);
            else
                events->AddEventLogRec(clientId, logType, asRecord);
            ++written;
        }
        // Runs after the last record on the same creator; if it throws, the commit below is not
        // reached. An empty function is skipped.
        if (load.alsoStore)
            load.alsoStore(*creator);
    }
    // The one commit for the whole file: an exception at any earlier step leaves without it, and
    // the caller gets no counts.
    connection->Commit();
    return stored;
}

} // namespace VelixServer::detail
