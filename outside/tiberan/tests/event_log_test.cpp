// The event-log format: golden files checked by xmllint and by an
// independent Python reader, the writer's bytes against a golden file, round
// trips of every UTF-16 code unit, schema mapping by name, and refusal of
// what a reader must not accept.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_contents.h"
#include "ko/strings.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "tiberan/event_log_exception.h"
#include "tiberan/event_log_reader.h"
#include "tiberan/event_log_writer.h"
#include "tiberan/log_values.h"

namespace {

using namespace Tiberan;
namespace fs = std::filesystem;
using tiberan_test::ReadText;

// The folder of golden files comes from the build as a macro. It goes into shell commands as well
// as file reads.
std::string const kData = TIBERAN_TEST_DATA;

// Returns what the command wrote to standard output. If the pipe cannot be opened, status is left
// as it was, so callers start it at -1 to make that case count as a failure.
std::string RunCommand(std::string const& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    // pclose waits for the command and returns its wait status, which is 0 only if the command
    // ended normally with exit code 0.
    int const rc = ::pclose(pipe);
    if (status != nullptr)
        *status = rc;
    return out;
}

// Two lowercase digits per byte, high half first: 0xff gives "ff" and 0x01 gives "01". Control
// characters and broken UTF-16 can thus be compared as plain text.
std::string Hex(std::vector<unsigned char> const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
std::string Hex(std::wstring const& text) { return Hex(as_blob(text)); }
std::string Hex(std::string const& bytes) { return Hex(std::vector<unsigned char>(bytes.begin(), bytes.end())); }

// The canonical form the Python reader prints.
std::string Canonical(std::int32_t type, _value_t const& v)
{
    // The letter in front tells the kinds apart, so a text and a blob with equal bytes still print
    // differently. The numeric kinds share "i:", as their width shows in the schema line.
    switch (type) {
    case FieldString:
    case FieldText:
        return "s:" + Hex(v.as_wstring());
    case FieldInt32:
        return "i:" + std::to_string(v.as_int());
    case FieldInt64:
        return "i:" + std::to_string(v.as_int64());
    case FieldDateTime:
        return "t:" + std::to_string(static_cast<long long>(v.as_time()));
    case FieldBlob:
        return "b:" + Hex(static_cast<std::string>(v));
    case FieldParameters: {
        std::string out = "p:";
        std::vector<SmartPtr<SmartPtrObj const>> const list = v;
        // Entries are joined by semicolons, each as order, semantic type, value. The CParameter
        // constructor takes the value before the semantic type, so the two orders must not be
        // mixed up.
        for (std::size_t i = 0; i < list.size(); ++i) {
            SmartPtr<CParameter const> p(list[i]);
            out += (i ? ";" : "") + std::to_string(p->m_order) + "," + Hex(p->m_semanticType) + "," + Hex(p->m_value);
        }
        return out;
    }
    // Any type not named above is taken for a confirmation. It is a list whose first element holds
    // the event, and at(0) throws if the list is empty.
    default: {
        std::vector<SmartPtr<SmartPtrObj const>> const list = v;
        SmartPtr<CConfirmedEvent const> c(list.at(0));
        return "c:" + std::to_string(static_cast<long long>(c->m_time)) + "," + Hex(c->m_userName) + "," +
               Hex(c->m_note);
    }
    }
}

// The file as the Python reader prints it: the schema, the set headers,
// then every record.
std::string Dump(CXmlEventLogReader const& reader)
{
    // The file's own schema also drives the enumerator below, so index i means the same field in
    // the schema and in each record.
    SmartPtr<IDataSchema> schema = reader.GetDataSchema();
    std::string out = "F ";
    for (std::int32_t i = 0; i < schema->GetCount(); ++i)
        out += (i ? "," : "") + as_string(schema->GetField(i).name) + ":" + std::to_string(schema->GetField(i).type);
    out += "\n";
    // All set headers come before the first record, because the enumerator runs through the
    // records of all sets in one sequence.
    for (auto const& set : reader.GetRecordSets()) {
        out += "S " + as_string(set.name);
        for (auto const& [name, value] : set.attributes)
            out += " " + as_string(name) + "=" + as_string(value);
        out += "\n";
    }
    auto records = reader.GetRecordEnumerator(schema);
    while (records->MoveNext()) {
        out += "R";
        for (std::int32_t i = 0; i < schema->GetCount(); ++i) {
            _value_t const& v = records->Current()->GetValue(i);
            // A null prints nothing, while an empty string prints its name and "s:", so the dump
            // keeps the two apart.
            if (v.has_value())
                out += " " + as_string(schema->GetField(i).name) + "=" + Canonical(schema->GetField(i).type, v);
        }
        out += "\n";
    }
    return out;
}

std::string PythonDump(std::string const& path)
{
    int status = -1;
    // The quotes keep a path with spaces in one shell argument.
    std::string const text = RunCommand("python3 " + kData + "/read_event_log.py '" + path + "'", &status);
    EXPECT_EQ(status, 0) << path;
    // The Python reader prints sets and records interleaved; order them as
    // Dump does.
    std::istringstream in(text);
    std::string line, f, s, r;
    // Each line goes to one of three buckets by its first letter, and order within a bucket is
    // kept: F, S, R, S, R becomes F, S, S, R, R.
    while (std::getline(in, line))
        (line[0] == 'F' ? f : line[0] == 'S' ? s : r) += line + "\n";
    return f + s + r;
}

SmartPtr<CDataSchema> AllTypesSchema()
{
    // The eight fields cover type codes 0 to 7, and each code equals the field's index. The
    // display name of "em" holds U+0001, which XML 1.0 cannot carry as a character, so schema
    // names need the writer's encoding too.
    return SmartPtr<CDataSchema>(new CDataSchema({{L"sn", 0, L"Source name"},
                                                  {L"eid", 1, L"Event ID"},
                                                  {L"tg", 2, L"Time generated"},
                                                  {L"d", 3, L"Data"},
                                                  {L"id", 4, L"Record ID"},
                                                  {L"em", 5, std::wstring(L"Event\x1 message")},
                                                  {L"ps", 6, L"Parameters"},
                                                  {L"ce", 7, L"Confirmation"}}));
}

// The parameter type gives a braced list a definite meaning: Parameters({}) is a value made from
// an empty list, not a value made from nothing.
_value_t Parameters(std::vector<SmartPtr<SmartPtrObj const>> list) { return _value_t(list); }

// Writes the records of the golden event log into path.
void WriteGoldenLog(std::wstring const& path)
{
    auto schema = AllTypesSchema();
    // The calls below follow the order the writer demands: begin the file, write the schema, open
    // a set, give its attributes, write records, close the set, close the file. The last test in
    // this file checks that calls out of this order are refused.
    CXmlEventLogWriter writer(path);
    writer.BeginWriteHeader();
    writer.GetSchemaElementWriter().WriteDataSchema(*schema);
    auto set = writer.GetRecordWriter2(schema, L"EventLogRecords");
    // The count is plain text supplied by the caller and has to agree with the three records
    // written below.
    set->BeginWriteHeader(L"count", L"3");
    set->BeginWriteHeader(L"uaID", L"batch-1");
    std::vector<SmartPtr<SmartPtrObj const>> params;
    // Markup characters and quotes force escaping, while the control characters in the next
    // parameter cannot be written in XML 1.0 even as character references.
    params.emplace_back(new CParameter(1, L"a<b>&\"c\"", L"user"));
    params.emplace_back(new CParameter(2, std::wstring(L"x\x1y"), std::wstring(L"t\tab\x2")));
    std::vector<SmartPtr<SmartPtrObj const>> confirmation;
    // An XML parser turns a raw CR LF into a single LF, so the note returns unchanged only if the
    // writer protects the CR.
    confirmation.emplace_back(new CConfirmedEvent(L"admin", L"line\r\nnext", _time_t(1709337600)));
    // The first record fills all eight fields. The blob gets an explicit length because its first
    // byte is zero. The 64-bit number is -(2^53 + 1), which a double cannot hold, so any detour
    // through floating point would show.
    set->WriteRecord(TRecord({_value_t(L"Security"), _value_t(4625), _value_t(_time_t(1709280309)),
                              _value_t(std::string("\x00\x01\xff", 3)), _value_t(-9007199254740993LL),
                              _value_t(std::wstring(L"bad \xFFFE text")), Parameters(params),
                              _value_t(confirmation)}));
    // Seven values for eight fields: a record may be shorter than its schema, and the rest read as
    // null. An empty string stands beside nulls to keep them distinct, and 0xD800 is half a
    // surrogate pair, which has no valid encoding of its own.
    set->WriteRecord(TRecord({_value_t(L""), _value_t(), _value_t(), _value_t(std::string()), _value_t(),
                              _value_t(std::wstring(1, wchar_t(0xD800))), Parameters({})}));
    // A record without values must still be written, since it counts as a record when the file is
    // read.
    set->WriteRecord(TRecord());
    set->EndWriteHeader();
    // The second set has neither attributes nor records, so readers must cope with a bare set.
    auto empty = writer.GetRecordWriter2(schema, L"Other");
    empty->EndWriteHeader();
    writer.EndWriteHeader();
}

// The machine root is a member, so it exists before SetUp creates the log folder and lasts until
// the test is done. Tests name files by Windows path for the reader and writer, and use Host for
// direct access through the file system.
class EventLogFiles : public ::testing::Test {
protected:
    std::string Host(std::wstring const& path) { return platform::HostPathFromWindows(path); }
    void SetUp() override { fs::create_directories(Host(L"C:\\logs")); }
    platform::ScopedMachineRoot m_root;
};

TEST_F(EventLogFiles, WriterMakesTheGoldenFileWhichXmllintAndPythonReadAsWeDo)
{
    WriteGoldenLog(L"C:\\logs\\golden.xml");
    std::string const written = ReadText(Host(L"C:\\logs\\golden.xml"));
    // A deliberate change of the format rewrites the golden file this way.
    if (std::getenv("TIBERAN_UPDATE_GOLDEN") != nullptr)
        std::ofstream(kData + "/event_log.xml", std::ios::binary) << written;
    // The comparison is byte for byte, so even a change of spacing or attribute order counts as a
    // change of format. When the golden file has just been rewritten this holds trivially, and the
    // checks below carry the weight.
    EXPECT_EQ(written, ReadText(kData + "/event_log.xml"));
    for (std::string name : {"event_log.xml", "ua_alerts.xml", "query.xml"}) {
        std::string const path = kData + "/" + name;
        int status = -1;
        // --noout suppresses the printed tree and --nonet forbids fetching over the network. Only
        // the exit status matters here.
        RunCommand("xmllint --noout --nonet '" + path + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << name;
        // Two independent readers must agree on every type, set and value, which catches a mistake
        // that our writer and reader share.
        EXPECT_EQ(Dump(CXmlEventLogReader::FromBytes(ReadText(path))), PythonDump(path)) << name;
    }
    // Nothing but the file itself is left in the folder.
    std::size_t files = 0;
    for (auto const& entry : fs::directory_iterator(Host(L"C:\\logs"))) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(EventLogFiles, GoldenValuesComeBackTyped)
{
    // The stored file is read, not a freshly written one, so this test does not depend on the
    // writer.
    CXmlEventLogReader reader = CXmlEventLogReader::FromBytes(ReadText(kData + "/event_log.xml"));
    SmartPtr<IDataSchema> schema = reader.GetDataSchema();
    ASSERT_EQ(schema->GetCount(), 8);
    EXPECT_EQ(schema->GetField(5).displayName, std::wstring(L"Event\x1 message"));
    // Three records in the first set and none in the second.
    EXPECT_EQ(reader.GetRecordsCount(), 3u + 0u);
    auto records = reader.GetRecordEnumerator(schema);
    ASSERT_TRUE(records->MoveNext());
    SmartPtr<TRecord> r = records->Current();
    EXPECT_EQ(r->GetValue(0).as_wstring(), L"Security");
    EXPECT_EQ(r->GetValue(1).as_int(), 4625);
    EXPECT_EQ(static_cast<long long>(r->GetValue(2).as_time()), 1709280309);
    EXPECT_EQ(static_cast<std::string>(r->GetValue(3)), std::string("\x00\x01\xff", 3));
    EXPECT_EQ(r->GetValue(4).as_int64(), -9007199254740993LL);
    EXPECT_EQ(r->GetValue(5).as_wstring(), std::wstring(L"bad \xFFFE text"));
    std::vector<SmartPtr<SmartPtrObj const>> const params = r->GetValue(6);
    ASSERT_EQ(params.size(), 2u);
    SmartPtr<CParameter const> p(params[1]);
    EXPECT_EQ(p->m_order, 2);
    EXPECT_EQ(p->m_value, std::wstring(L"x\x1y"));
    EXPECT_EQ(p->m_semanticType, std::wstring(L"t\tab\x2"));
    std::vector<SmartPtr<SmartPtrObj const>> const confirmation = r->GetValue(7);
    SmartPtr<CConfirmedEvent const> c(confirmation.at(0));
    EXPECT_EQ(c->m_note, L"line\r\nnext");
    // The enumerator also knows which set the current record belongs to, and gives access to that
    // set's attributes.
    EXPECT_EQ(records->CurrentRecordSet().GetAttribute(L"uaID"), L"batch-1");
    ASSERT_TRUE(records->MoveNext());
    r = records->Current();
    // The empty string is a value and stays one, while the field after it was written as null and
    // comes back as null.
    EXPECT_EQ(r->GetValue(0).as_wstring(), L"");
    EXPECT_FALSE(r->GetValue(1).has_value());
    EXPECT_EQ(std::wstring(r->GetValue(5)), std::wstring(1, wchar_t(0xD800)));
    EXPECT_FALSE(r->GetValue(6).has_value()); // no list and an empty one are one value
    EXPECT_FALSE(r->GetValue(7).has_value());
    ASSERT_TRUE(records->MoveNext());
    // The record written without values still has a null for each of the eight fields.
    for (std::int32_t i = 0; i < 8; ++i)
        EXPECT_FALSE(records->Current()->GetValue(i).has_value());
    // Asking again past the end must stay false. Reset then starts from the first record.
    EXPECT_FALSE(records->MoveNext());
    EXPECT_FALSE(records->MoveNext());
    records->Reset();
    EXPECT_TRUE(records->MoveNext());
    auto const sets = reader.GetRecordSets();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[1].name, L"Other");
    EXPECT_TRUE(sets[1].attributes.empty());
}

TEST_F(EventLogFiles, EveryUtf16CodeUnitRoundTripsInTextsAndAttributes)
{
    // Two fields are enough: the string travels as element text, and the parameter's value and
    // semantic type go through the writer's other path.
    SmartPtr<CDataSchema> schema(new CDataSchema({{L"s", FieldString, L""}, {L"ps", FieldParameters, L""}}));
    {
        CXmlEventLogWriter writer(L"C:\\logs\\units.xml");
        writer.BeginWriteHeader();
        writer.GetSchemaElementWriter().WriteDataSchema(*schema);
        auto set = writer.GetRecordWriter2(schema, L"Units");
        // The counter is wider than 16 bits on purpose: a 16-bit one would wrap from 0xFFFF to 0
        // and the loop would not end.
        for (unsigned unit = 0; unit <= 0xFFFF; ++unit) {
            // Appending the unit as a character keeps zero, where a literal would end. The
            // brackets put it amid characters that need escaping, and the semantic type below
            // holds the unit alone, so a lone space, tab or line break must survive too.
            std::wstring const text = std::wstring(L"<") + wchar_t(unit) + L">";
            std::vector<SmartPtr<SmartPtrObj const>> params;
            params.emplace_back(new CParameter(int(unit), text, std::wstring(1, wchar_t(unit))));
            set->WriteRecord(TRecord({_value_t(text), _value_t(params)}));
        }
        set->EndWriteHeader();
        writer.EndWriteHeader();
    }
    CXmlEventLogReader reader(L"C:\\logs\\units.xml");
    auto records = reader.GetRecordEnumerator(reader.GetDataSchema());
    unsigned unit = 0;
    // The record number is the code unit it holds, so the expected text is rebuilt from the
    // counter. ASSERT stops at the first mismatch, which keeps one fault from printing thousands
    // of failures.
    for (; records->MoveNext(); ++unit) {
        std::wstring const text = std::wstring(L"<") + wchar_t(unit) + L">";
        ASSERT_EQ(records->Current()->GetValue(0).as_wstring(), text) << unit;
        std::vector<SmartPtr<SmartPtrObj const>> const params = records->Current()->GetValue(1);
        SmartPtr<CParameter const> p(params.at(0));
        ASSERT_EQ(p->m_value, text) << unit;
        ASSERT_EQ(p->m_semanticType, std::wstring(1, wchar_t(unit))) << unit;
    }
    // All 65536 units came back, so no record was dropped at the end.
    EXPECT_EQ(unit, 0x10000u);
    // A pair of surrogates and a character beyond the basic plane read back
    // as the same UTF-16.
    std::wstring const pair = {wchar_t(0xD83D), wchar_t(0xDE00), wchar_t(0x1F600)};
    {
        CXmlEventLogWriter writer(L"C:\\logs\\pair.xml");
        writer.BeginWriteHeader();
        writer.GetSchemaElementWriter().WriteDataSchema(*schema);
        auto set = writer.GetRecordWriter2(schema, L"S");
        set->WriteRecord(TRecord({_value_t(pair)}));
        set->EndWriteHeader();
        writer.EndWriteHeader();
    }
    // The reader is a temporary that is gone after this statement, so the enumerator has to keep
    // alive whatever it reads from.
    auto again = CXmlEventLogReader(L"C:\\logs\\pair.xml").GetRecordEnumerator(schema);
    ASSERT_TRUE(again->MoveNext());
    // The comparison goes through as_blob because the wide strings may differ in length, with a
    // pair on one side and a single character on the other, and still stand for the same UTF-16.
    EXPECT_EQ(as_blob(again->Current()->GetValue(0).as_wstring()), as_blob(pair));
}

TEST_F(EventLogFiles, AForeignSchemaMapsByNameAndGivesNullsForWhatTheFileLacks)
{
    CXmlEventLogReader reader = CXmlEventLogReader::FromBytes(ReadText(kData + "/ua_alerts.xml"));
    // The order differs from the file's: "tl" is field 3 here and field 7 in the file. Mapping by
    // position would therefore give wrong values, and "nothere" has no counterpart at all.
    SmartPtr<CDataSchema> foreign(
        new CDataSchema({{L"sn", 0, L""}, {L"nothere", 1, L""}, {L"eid", 1, L""}, {L"tl", 1, L""}}));
    auto records = reader.GetRecordEnumerator(foreign);
    std::vector<std::wstring> names;
    while (records->MoveNext()) {
        SmartPtr<TRecord> r = records->Current();
        // The record has the shape of the schema asked for, with a null where the file has no such
        // field.
        ASSERT_EQ(r->GetCount(), 4);
        EXPECT_FALSE(r->GetValue(1).has_value());
        EXPECT_TRUE(r->GetValue(2).has_value());
        names.push_back(r->GetValue(0).as_wstring());
    }
    // The names come in file order, and the ampersand is back to a plain character.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Security & Audit", L"Vantorel", L"AUDIT"}));
    EXPECT_EQ(reader.GetRecordsCount(), 3u);
    // An unknown name gives a negative index and no exception, so callers must test the sign
    // before using it.
    EXPECT_LT(reader.GetDataSchema()->GetIndex(L"nothere"), 0);
    EXPECT_EQ(reader.GetDataSchema()->GetIndex(L"tl"), 7);
}

TEST_F(EventLogFiles, QueryFileGivesItsRequest)
{
    using TRule = TRequest::TRule;
    CXmlEventLogReader reader = CXmlEventLogReader::FromBytes(ReadText(kData + "/query.xml"));
    SmartPtr<IDataSchema> schema = reader.GetDataSchema();
    EXPECT_EQ(schema->GetField(schema->GetIndex(L"tl")).displayName, L"Threat level");
    SmartPtr<TRequest> request = reader.GetRequest(schema);
    EXPECT_TRUE(request->negated);
    EXPECT_EQ(request->count, 100u);
    EXPECT_EQ(request->order, 2);
    ASSERT_EQ(request->rules.size(), 4u);
    TRule const& number = *request->rules[0];
    EXPECT_EQ(number.path, L"tl");
    EXPECT_EQ(number.kind, 1);
    EXPECT_EQ(number.connector, 2);
    EXPECT_EQ(number.openBrackets, 1);
    // Building a typed pointer from the general expression is a checked cast. It succeeds here
    // because the rule holds a number expression; the same cast on the fourth rule below must
    // throw.
    SmartPtr<TRule::TNumberExpression> n(number.expression);
    // The values keep the order of the file and are not sorted. Matching null is a separate flag,
    // not an entry in the list.
    EXPECT_EQ(n->values, (std::vector<std::int32_t>{7, 3}));
    EXPECT_TRUE(n->nullMatches);
    ASSERT_EQ(n->ranges.size(), 1u);
    EXPECT_EQ(n->ranges[0], (std::pair<std::int32_t, std::int32_t>(1, 3)));
    SmartPtr<TRule::TStringExpression> s(request->rules[1]->expression);
    EXPECT_EQ(request->rules[1]->closeBrackets, 1);
    EXPECT_EQ(s->op, TRule::TExpression::Like);
    EXPECT_EQ(s->pattern, TRule::TStringExpression::Contains);
    EXPECT_TRUE(s->caseSensitive);
    EXPECT_FALSE(s->nullMatches);
    // "#nan#" is an ordinary string here: it sits among the values while nullMatches is false.
    EXPECT_EQ(s->values, (std::vector<std::wstring>{L"#nan#", L"Audit", std::wstring(L"A\x7")}));
    SmartPtr<TRule::TDateTimeExpression> d(request->rules[2]->expression);
    EXPECT_EQ(d->period, 6);
    EXPECT_EQ(d->from.wYear, 2024);
    EXPECT_EQ(d->from.wSecond, 9);
    EXPECT_EQ(d->to.wDay, 2);
    EXPECT_EQ(d->to.wMilliseconds, 250);
    EXPECT_EQ(request->rules[3]->kind, 5);
    EXPECT_THROW(SmartPtr<TRule::TNumberExpression>{request->rules[3]->expression}, EBadCastException);
    // A file without a request gives an empty one.
    auto none = CXmlEventLogReader::FromBytes(ReadText(kData + "/ua_alerts.xml")).GetRequest(schema);
    // The result is an empty request and not a null pointer, so callers can look at its rules and
    // count directly.
    EXPECT_TRUE(none->rules.empty());
    EXPECT_EQ(none->count, 0u);
}

TEST_F(EventLogFiles, OneReaderServesManyThreadsAtOnce)
{
    fs::copy_file(kData + "/ua_alerts.xml", Host(L"C:\\logs\\ua.xml"));
    // One const reader is shared by all threads without a lock, so its const methods must not
    // change shared state unguarded. A cache added to the reader would have to keep this rule.
    CXmlEventLogReader const reader(L"C:\\logs\\ua.xml");
    std::string const expected = Dump(reader);
    // All eight strings exist before the first thread starts. Each thread holds a reference to its
    // own element, so the vector must not grow while they run.
    std::vector<std::string> dumps(8);
    std::vector<std::thread> threads;
    for (auto& dump : dumps)
        threads.emplace_back([&reader, &dump] {
            // Repeating the dump makes it likelier that the threads really overlap.
            for (int i = 0; i < 5; ++i)
                dump = Dump(reader);
        });
    // Joining comes before the comparison, as the strings may only be read once their threads have
    // finished writing.
    for (auto& thread : threads)
        thread.join();
    for (auto const& dump : dumps)
        EXPECT_EQ(dump, expected);
}

// Reads all there is: schema, count, request and every record.
void ReadAll(std::string const& bytes)
{
    // Parsing, the request, the count and the enumeration can each be the step that refuses a
    // file, so all of them run and whichever exception comes first gets out.
    CXmlEventLogReader reader = CXmlEventLogReader::FromBytes(bytes);
    SmartPtr<IDataSchema> schema = reader.GetDataSchema();
    reader.GetRequest(schema);
    reader.GetRecordsCount();
    auto records = reader.GetRecordEnumerator(schema);
    // The body is empty because moving to a record must already check its values. Bad numbers and
    // times are expected to throw without anyone asking for them.
    while (records->MoveNext()) {
    }
}

TEST(EventLogReader, RefusesWhatIsNotAnEventLogFile)
{
    // The fields by index are 0 an integer, 1 a string, 2 a time, 3 a blob and 4 a confirmation.
    // The cases below choose their V index by this list.
    std::string const head = "<VelixEventLog version=\"1\"><DataSchema><F n=\"a\" t=\"1\"/><F n=\"s\" t=\"0\"/>"
                             "<F n=\"t\" t=\"2\"/><F n=\"b\" t=\"3\"/><F n=\"c\" t=\"7\"/></DataSchema>";
    std::string const tail = "</VelixEventLog>";
    std::string const good = head + "<S count=\"1\"><R><V i=\"0\">5</V></R></S>" + tail;
    // The sound file must pass first. Otherwise a mistake in head or tail would make every refusal
    // below succeed for the wrong reason.
    ASSERT_NO_THROW(ReadAll(good));
    std::string tooManyFields = "<VelixEventLog version=\"1\"><DataSchema>";
    // The loop includes its limit, so it makes kMaxFields + 1 fields, one more than allowed.
    for (int i = 0; i <= CXmlEventLogReader::kMaxFields; ++i)
        tooManyFields += "<F n=\"f" + std::to_string(i) + "\" t=\"0\"/>";
    tooManyFields += "</DataSchema></VelixEventLog>";
    std::string deep = head + "<S><R><V i=\"1\">";
    for (int i = 0; i < 10; ++i)
        deep += "<x>";
    deep += "</V></R></S>" + tail;
    // Several cases sit just past a limit: 2147483648 is one more than a 32-bit integer holds,
    // index 5 is the first beyond the five fields, and February 30 has the right form but is no
    // date. The nested entities multiply: ten characters become 100, then 1000, and three uses
    // make 3000. A DTD is refused even when it declares nothing.
    struct Case {
        char const* what;
        std::string bytes;
    } const cases[] = {
        {"a DTD", "<!DOCTYPE VelixEventLog []>" + good},
        {"an internal entity", "<!DOCTYPE VelixEventLog [<!ENTITY e \"boom\">]>" + head +
                                   "<S><R><V i=\"1\">&e;</V></R></S>" + tail},
        {"nested entities",
         "<!DOCTYPE VelixEventLog [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
             head + "<S><R><V i=\"1\">&c;&c;&c;</V></R></S>" + tail},
        {"an external entity", "<!DOCTYPE VelixEventLog [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + head +
                                   "<S><R><V i=\"1\">&x;</V></R></S>" + tail},
        {"an undeclared entity", head + "<S><R><V i=\"1\">&x;</V></R></S>" + tail},
        {"an unknown type code", "<VelixEventLog version=\"1\"><DataSchema><F n=\"a\" t=\"8\"/></DataSchema>" + tail},
        {"a negative type code", "<VelixEventLog version=\"1\"><DataSchema><F n=\"a\" t=\"-1\"/></DataSchema>" + tail},
        {"a truncated file", good.substr(0, good.size() - 5)},
        {"a file cut inside a record", good.substr(0, good.find("</R>"))},
        {"an empty file", ""},
        {"another version", "<VelixEventLog version=\"2\"><DataSchema/></VelixEventLog>"},
        {"another root", "<EventLog version=\"1\"><DataSchema/></EventLog>"},
        {"no schema", "<VelixEventLog version=\"1\"><S/></VelixEventLog>"},
        {"a field named twice", "<VelixEventLog version=\"1\"><DataSchema><F n=\"a\" t=\"1\"/><F n=\"a\" t=\"0\"/>"
                                "</DataSchema>" + tail},
        {"too many fields", tooManyFields},
        {"a bad integer", head + "<S><R><V i=\"0\">5x</V></R></S>" + tail},
        {"an integer out of range", head + "<S><R><V i=\"0\">2147483648</V></R></S>" + tail},
        {"a bad time", head + "<S><R><V i=\"2\">2024-02-30T00:00:00.000Z</V></R></S>" + tail},
        {"a time of another form", head + "<S><R><V i=\"2\">2024-02-01 00:00:00</V></R></S>" + tail},
        {"bad base64", head + "<S><R><V i=\"3\">AB=C</V></R></S>" + tail},
        {"odd UTF-16 in base64", head + "<S><R><V i=\"1\" e=\"b64\">QQ==</V></R></S>" + tail},
        {"an unknown encoding", head + "<S><R><V i=\"1\" e=\"hex\">41</V></R></S>" + tail},
        {"an encoding on a number", head + "<S><R><V i=\"0\" e=\"b64\">NQ==</V></R></S>" + tail},
        {"a value index beyond the schema", head + "<S><R><V i=\"5\">x</V></R></S>" + tail},
        {"a value given twice", head + "<S><R><V i=\"0\">1</V><V i=\"0\">2</V></R></S>" + tail},
        {"a confirmation without c", head + "<S><R><V i=\"4\"/></R></S>" + tail},
        {"two confirmations", head + "<S><R><V i=\"4\"><c t=\"2024-01-01T00:00:00.000Z\"/>"
                                     "<c t=\"2024-01-01T00:00:00.000Z\"/></V></R></S>" + tail},
        {"an element in a text", head + "<S><R><V i=\"1\">a<b/>c</V></R></S>" + tail},
        {"text between records", head + "<S>junk<R/></S>" + tail},
        {"something else in a set", head + "<S><Record/></S>" + tail},
        {"nesting too deep", deep},
        {"content after the root", good + "<more/>"},
        {"a request of kind 4", "<VelixEventLog version=\"1\"><DataSchema/><Request><Rule path=\"a\" kind=\"4\">"
                                "<String/></Rule></Request></VelixEventLog>"},
        {"a rule of the wrong expression", "<VelixEventLog version=\"1\"><DataSchema/><Request>"
                                           "<Rule path=\"a\" kind=\"1\"><String/></Rule></Request></VelixEventLog>"},
    };
    // The exact type matters: errors from XML parsing, number conversion and base64 must all reach
    // the caller as EEventLogException.
    for (auto const& c : cases)
        EXPECT_THROW(ReadAll(c.bytes), EEventLogException) << c.what;
}

TEST_F(EventLogFiles, WriterReplacesTheTargetOnlyAtItsEndAndLeavesNothingWhenAbandoned)
{
    std::string const target = Host(L"C:\\logs\\out.xml");
    {
        // The stream is a temporary, so the old content is written and the file closed before the
        // writer opens the same path.
        std::ofstream(target) << "old";
    }
    auto schema = AllTypesSchema();
    {
        // The inner scope ends without EndWriteHeader, so the destructor runs on an unfinished
        // file. That is what counts as abandoning it.
        CXmlEventLogWriter writer(L"C:\\logs\\out.xml");
        writer.BeginWriteHeader();
        writer.GetSchemaElementWriter().WriteDataSchema(*schema);
        auto set = writer.GetRecordWriter2(schema, L"EventLogRecords");
        // One value for eight fields is allowed. Nine, as tried below, are one too many and are
        // refused.
        set->WriteRecord(TRecord({_value_t(L"x")}));
        EXPECT_THROW(set->BeginWriteHeader(L"count", L"1"), EEventLogException); // after a record
        EXPECT_THROW(writer.EndWriteHeader(), EEventLogException);              // the set is open
        // Only one set can be open at a time, so while the first is open a second one cannot take
        // records.
        EXPECT_THROW(writer.GetRecordWriter2(schema, L"Two")->WriteRecord(TRecord()), EEventLogException);
        EXPECT_THROW(set->WriteRecord(TRecord(std::vector<_value_t>(9))), EEventLogException);
        // The records so far must have gone somewhere other than the target, which still holds its
        // old content.
        EXPECT_EQ(ReadText(target), "old");
        // Abandoned here.
    }
    EXPECT_EQ(ReadText(target), "old");
    std::size_t files = 0;
    for (auto const& entry : fs::directory_iterator(Host(L"C:\\logs"))) {
        (void)entry;
        ++files;
    }
    // Only out.xml remains, so the destructor has removed whatever the abandoned writer kept
    // beside it.
    EXPECT_EQ(files, 1u);

    CXmlEventLogWriter writer(L"C:\\logs\\out.xml");
    EXPECT_THROW(writer.GetSchemaElementWriter().WriteDataSchema(*schema), EEventLogException); // not begun
    writer.BeginWriteHeader();
    EXPECT_THROW(writer.GetRecordWriter2(schema, L"S"), EEventLogException); // no schema yet
    writer.GetSchemaElementWriter().WriteDataSchema(*schema);
    // A set's name becomes its element name in the file. "DataSchema" would be confused with the
    // schema element, and a name with a space is no XML name.
    EXPECT_THROW(writer.GetRecordWriter2(schema, L"DataSchema"), EEventLogException);
    EXPECT_THROW(writer.GetRecordWriter2(schema, L"two words"), EEventLogException);
    // The refused calls above must leave the writer usable: the same object still completes the
    // file and replaces the old one.
    writer.EndWriteHeader();
    CXmlEventLogReader reader(L"C:\\logs\\out.xml");
    // A log with a schema and no sets is complete and readable, with a record count of zero.
    EXPECT_EQ(reader.GetDataSchema()->GetCount(), 8);
    EXPECT_EQ(reader.GetRecordsCount(), 0u);
}

} // namespace
