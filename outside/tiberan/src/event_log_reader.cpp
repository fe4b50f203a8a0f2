// The reader walks the file with libxml2's streaming reader: no tree is
// built, so a file of any number of records costs one record's memory.
// Documents with a DTD are refused outright (no entity of the file's own is
// ever expanded), nothing is fetched from the network, and every value is
// checked against the form its field's type code gives it.

#include "tiberan/event_log_reader.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "event_log_text.h"
#include "ko/exceptions.h"
#include "platform/host_path.h"
#include "tiberan/event_log_exception.h"
#include "tiberan/log_values.h"

namespace Tiberan {

// Reads an event log from a path or from bytes in memory and hands out its schema, request, record
// set headers, record count and records. Source only says where the input is. Each query builds a
// fresh walk over it and parses from the start, so queries share no position. CStream turns
// libxml2's nodes and error codes into checked steps, and CWalk applies the document's grammar on
// top: ReadHead must come first, then NextRecordSet, then NextRecord until it returns false.
// CRecordEnumerator keeps one walk open between calls and rearranges each record to the caller's
// schema. Broken rules end in EEventLogException.
struct CXmlEventLogReader::Source {
    std::wstring path;
    std::string bytes;
    // Chooses which of the two other members counts: bytes when true, path when false.
    bool inMemory = false;
};

EEventLogException::~EEventLogException() = default;
IRecordEnumerator::~IRecordEnumerator() = default;

TRecord::TRecord() = default;
TRecord::TRecord(std::vector<_value_t> values_) : values(std::move(values_)) {}
TRecord::~TRecord() = default;

_value_t const& TRecord::GetValue(std::int32_t index) const
{
    // The sign is tested before the cast, since -1 as a size_t would be a huge number. With three
    // values, 0 to 2 pass, and -1 and 3 throw.
    if (index < 0 || static_cast<std::size_t>(index) >= values.size())
        throw EEventLogException(named_value("Text", "record value index out of range"), named_value("Index", index));
    return values[static_cast<std::size_t>(index)];
}

std::int32_t TRecord::GetCount() const { return static_cast<std::int32_t>(values.size()); }

std::wstring TRecordSetHeader::GetAttribute(std::wstring const& attribute) const
{
    // The first match wins, and names are compared exactly, case included. A missing attribute
    // gives the same empty string as one that is present but empty; HasAttribute tells the two
    // apart.
    for (auto const& [name, value] : attributes)
        if (name == attribute)
            return value;
    return std::wstring();
}

bool TRecordSetHeader::HasAttribute(std::wstring const& attribute) const
{
    return std::any_of(attributes.begin(), attributes.end(), [&](auto const& a) { return a.first == attribute; });
}

namespace {

using namespace detail;

constexpr char kRoot[] = "VelixEventLog";
// Compared as text and not as a number, so "01" or "1.0" is refused like any other version.
constexpr char kEventLogReaderVersion[] = "1";

// Each parse failure ends here. A line of 0 or less means that no position is known, and the
// exception then carries the text alone.
[[noreturn]] void EventLogReaderFail(std::string const& text, int line)
{
    if (line > 0)
        throw EEventLogException(named_value("Text", text), named_value("Line", line));
    throw EEventLogException(named_value("Text", text));
}

// One pass over the file's nodes.
class CStream {
public:
    explicit CStream(CXmlEventLogReader::Source const& source)
    {
        // libxml2's global set-up must not run twice at once.
        static std::once_flag initialised;
        std::call_once(initialised, [] { xmlInitParser(); });
        // No NOENT, no DTDLOAD: entities stay unexpanded, nothing is loaded.
        int const options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
        if (source.inMemory) {
            // libxml2 takes the length as an int, so a larger buffer must be refused before the
            // cast below cuts its size down.
            if (source.bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
                EventLogReaderFail("the event-log document is too large", 0);
            m_reader = xmlReaderForMemory(source.bytes.data(), static_cast<int>(source.bytes.size()), nullptr, nullptr,
                                          options);
        } else {
            std::string const host = platform::HostPathFromWindows(source.path);
            if (host.empty())
                EventLogReaderFail("the event-log path names no file", 0);
            m_reader = xmlReaderForFile(host.c_str(), nullptr, options);
        }
        // A throw from the constructor means the destructor does not run, which is fine here
        // because there is no reader to free.
        if (m_reader == nullptr)
            EventLogReaderFail("the event-log file cannot be opened", 0);
    }
    ~CStream() { xmlFreeTextReader(m_reader); }
    // The reader is a raw pointer owned by this object; a copy would free it a second time.
    CStream(CStream const&) = delete;
    CStream& operator=(CStream const&) = delete;

    // The next node; false at the end of the document.
    bool Read()
    {
        // libxml2 returns 1 for a node, 0 at the end of the document and a negative number on a
        // parse error. The error becomes an exception here, so callers need only tell node from
        // end.
        int const rc = xmlTextReaderRead(m_reader);
        if (rc < 0)
            EventLogReaderFail("the event-log file is not well-formed XML or ends early", Line());
        if (rc == 0)
            return false;
        switch (Type()) {
        case XML_READER_TYPE_DOCUMENT_TYPE:
            EventLogReaderFail("an event-log file carries no document type declaration", Line());
        // The predefined escapes, such as the one for an ampersand, arrive as ordinary text and do
        // not reach these cases.
        case XML_READER_TYPE_ENTITY_REFERENCE:
        case XML_READER_TYPE_ENTITY:
        case XML_READER_TYPE_NOTATION:
            EventLogReaderFail("an event-log file refers to no entity", Line());
        default:
            break;
        }
        // Depth counts from 0 at the root element, so a text node inside a value's own element
        // already sits several levels down.
        if (Depth() > CXmlEventLogReader::kMaxDepth)
            EventLogReaderFail("the event-log file nests too deep", Line());
        return true;
    }

    // Past the current element's subtree, onto the node after it.
    bool Skip()
    {
        // libxml2 steps over the children itself, so none of them is handed to the callers. Unlike
        // Read, this already stands on the following node when it returns, which is why callers in
        // CWalk pair it with SkipTo.
        int const rc = xmlTextReaderNext(m_reader);
        if (rc < 0)
            EventLogReaderFail("the event-log file is not well-formed XML or ends early", Line());
        if (rc == 0)
            return false;
        if (Type() == XML_READER_TYPE_DOCUMENT_TYPE)
            EventLogReaderFail("an event-log file carries no document type declaration", Line());
        return true;
    }

    int Type() const { return xmlTextReaderNodeType(m_reader); }
    int Depth() const { return xmlTextReaderDepth(m_reader); }
    bool IsEmpty() const { return xmlTextReaderIsEmptyElement(m_reader) == 1; }
    // This is the line the parser has reached, which can lie beyond the current node because
    // libxml2 reads ahead. Take the line in an error message as a close hint.
    int Line() const { return xmlTextReaderGetParserLineNumber(m_reader); }
    std::string Name() const { return Text(xmlTextReaderConstName(m_reader)); }
    std::string Value() const { return Text(xmlTextReaderConstValue(m_reader)); }
    bool IsElement() const { return Type() == XML_READER_TYPE_ELEMENT; }
    bool IsEnd() const { return Type() == XML_READER_TYPE_END_ELEMENT; }
    // Whitespace nodes count as text here, though IsIgnorable also accepts them. ReadContent
    // relies on this to keep a value made only of spaces, while NextChild drops the same nodes
    // between elements.
    bool IsText() const
    {
        int const t = Type();
        return t == XML_READER_TYPE_TEXT || t == XML_READER_TYPE_CDATA || t == XML_READER_TYPE_WHITESPACE ||
               t == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
    }
    bool IsBlank() const
    {
        int const t = Type();
        if (t == XML_READER_TYPE_WHITESPACE || t == XML_READER_TYPE_SIGNIFICANT_WHITESPACE)
            return true;
        if (t != XML_READER_TYPE_TEXT && t != XML_READER_TYPE_CDATA)
            return false;
        // Text and CDATA are judged by their characters, so a section holding only a line break is
        // as blank as a whitespace node.
        std::string const v = Value();
        return v.find_first_not_of(" \t\r\n") == std::string::npos;
    }
    bool IsIgnorable() const
    {
        int const t = Type();
        return t == XML_READER_TYPE_COMMENT || t == XML_READER_TYPE_PROCESSING_INSTRUCTION ||
               t == XML_READER_TYPE_XML_DECLARATION || IsBlank();
    }

    // The current element's attributes in document order.
    std::vector<std::pair<std::string, std::string>> Attributes()
    {
        std::vector<std::pair<std::string, std::string>> out;
        if (xmlTextReaderMoveToFirstAttribute(m_reader) == 1) {
            do {
                out.emplace_back(Name(), Value());
            } while (xmlTextReaderMoveToNextAttribute(m_reader) == 1);
            // The cursor must go back to the element. Left on an attribute, Name, Type, Depth and
            // IsEmpty would describe that attribute and the walk would lose its place.
            xmlTextReaderMoveToElement(m_reader);
        }
        return out;
    }

private:
    // libxml2 gives null for a node without a name or value, and building a std::string from null
    // is undefined. The copy also matters because the string belongs to the reader and may not
    // outlast its next move.
    static std::string Text(xmlChar const* text) { return text ? reinterpret_cast<char const*>(text) : std::string(); }
    xmlTextReaderPtr m_reader = nullptr;
};

using TAttributes = std::vector<std::pair<std::string, std::string>>;

// An absent attribute gives nullopt and an empty one gives an empty string, so callers can apply a
// default only to the first.
std::optional<std::string> Find(TAttributes const& attributes, char const* name)
{
    for (auto const& [n, v] : attributes)
        if (n == name)
            return v;
    return std::nullopt;
}

// A text attribute, or its base64 form under the name with "_b64" added.
std::wstring TextAttribute(TAttributes const& attributes, std::string const& name, int line)
{
    // The plain form wins if both are present, and the encoded one is then not even decoded. With
    // neither, the result is empty and no error is raised.
    if (auto plain = Find(attributes, name.c_str()))
        return FromUtf8(*plain);
    if (auto encoded = Find(attributes, (name + "_b64").c_str())) {
        auto text = TextFromBase64(*encoded);
        if (!text)
            EventLogReaderFail("attribute " + name + "_b64 is not base64 of UTF-16LE", line);
        return *text;
    }
    return std::wstring();
}

// The fallback stands in for a missing attribute only. One that is present but malformed throws,
// so a typing error cannot pass as the default.
std::int32_t IntAttribute(TAttributes const& attributes, char const* name, std::int32_t fallback, int line)
{
    auto const text = Find(attributes, name);
    if (!text)
        return fallback;
    auto const value = ParseInt32(*text);
    if (!value)
        EventLogReaderFail(std::string("attribute ") + name + " is not a decimal 32-bit number", line);
    return *value;
}

// Missing counts as false. Only the exact texts "0" and "1" are accepted, so "true" throws.
bool BoolAttribute(TAttributes const& attributes, char const* name, int line)
{
    auto const text = Find(attributes, name);
    if (!text || *text == "0")
        return false;
    if (*text == "1")
        return true;
    EventLogReaderFail(std::string("attribute ") + name + " is neither 0 nor 1", line);
}

// The reader's walk: the head (root, schema, request), then record sets and
// their records.
class CWalk {
public:
    explicit CWalk(CXmlEventLogReader::Source const& source) : m_stream(source) {}

    // Reads up to the end of the schema; with a request, the request too.
    void ReadHead(TRequest* request)
    {
        // The root element.
        for (;;) {
            if (!m_stream.Read())
                EventLogReaderFail("the event-log file is empty", m_stream.Line());
            if (m_stream.IsElement())
                break;
            if (!m_stream.IsIgnorable())
                EventLogReaderFail("unexpected content before the root element", m_stream.Line());
        }
        if (m_stream.Name() != kRoot)
            EventLogReaderFail("the root element is not VelixEventLog", m_stream.Line());
        auto const rootAttributes = m_stream.Attributes();
        auto const version = Find(rootAttributes, "version");
        if (!version || *version != kEventLogReaderVersion)
            EventLogReaderFail("unknown event-log file version", m_stream.Line());
        // libxml2 reports no end node for an empty element. IsEmpty must therefore be asked before
        // NextChild throughout this class, or the walk would look for an end that never comes.
        if (m_stream.IsEmpty())
            EventLogReaderFail("the event-log file has no data schema", m_stream.Line());
        if (!NextChild(1) || m_stream.Name() != "DataSchema")
            EventLogReaderFail("the event-log file has no data schema", m_stream.Line());
        ReadSchema();
        // From here on m_pending tells whether the stream already stands on the start of an
        // element at depth 1 that nobody has taken yet.
        m_pending = NextChild(1);
        // A Request is recognised only directly after the schema; NextRecordSet refuses one met
        // later.
        if (m_pending && m_stream.Name() == "Request") {
            if (request != nullptr) {
                ReadRequest(*request);
            } else if (!m_stream.IsEmpty()) {
                // Skip ends on the node after the Request, so SkipTo must tell NextChild to look
                // at that node before reading. An empty Request needs neither, as the next Read
                // moves past it.
                m_stream.Skip();
                SkipTo();
            }
            m_pending = NextChild(1);
        }
    }

    SmartPtr<CDataSchema> Schema() const { return m_schema; }

    // The next record set's start; false at the root's end. Skips what is
    // left of the current one.
    bool NextRecordSet()
    {
        // Running the current set to its end is what sets m_pending for the next one, so a caller
        // may leave a set half read. The records passed over are not decoded.
        if (m_inSet)
            while (NextRecord(nullptr)) {
            }
        if (!m_pending)
            return false;
        // The start is now taken. m_pending is set again only when NextRecord reaches this set's
        // end.
        m_pending = false;
        m_set = TRecordSetHeader();
        m_set.name = FromUtf8(m_stream.Name());
        if (m_set.name == L"DataSchema" || m_set.name == L"Request")
            EventLogReaderFail("a second DataSchema or a late Request", m_stream.Line());
        for (auto const& [name, value] : m_stream.Attributes())
            m_set.attributes.emplace_back(FromUtf8(name), FromUtf8(value));
        m_setCount = 0;
        m_inSet = true;
        // Noted while the stream still stands on the set's start; NextRecord needs it later to
        // know whether an end node will come.
        m_setEmpty = m_stream.IsEmpty();
        return true;
    }

    // The next record of the current set, its values by file index into
    // values (skipped unchecked with null); false at the set's end.
    bool NextRecord(std::vector<_value_t>* values)
    {
        if (!m_inSet)
            return false;
        // For an empty set NextChild(2) must not be called: with no end node to stop at, it would
        // run into the next set at depth 1 and report it as out of place.
        if (m_setEmpty || !NextChild(2)) {
            m_inSet = false;
            // Moving to the next set's start, or through the root's end, happens at once. Further
            // calls return false through m_inSet and leave the stream alone.
            m_pending = NextChild(1);
            return false;
        }
        if (m_stream.Name() != "R")
            EventLogReaderFail("a record set holds R elements only", m_stream.Line());
        // Skipped records count too, so SetCount is the full number once NextRecord has returned
        // false.
        ++m_setCount;
        if (values == nullptr) {
            if (!m_stream.IsEmpty()) {
                m_stream.Skip();
                SkipTo();
            }
            return true;
        }
        // Each record has one slot per schema field, and fields the record leaves out keep a
        // default value. With four fields and values for 0 and 3 only, slots 1 and 2 stay default
        // and GetCount on a record made from them is still 4.
        values->assign(static_cast<std::size_t>(m_schema->GetCount()), _value_t());
        if (m_stream.IsEmpty())
            return true;
        std::vector<bool> seen(values->size(), false);
        while (NextChild(3)) {
            if (m_stream.Name() != "V")
                EventLogReaderFail("a record holds V elements only", m_stream.Line());
            // Attributes must be taken before ReadValue, which moves the stream off the V element.
            auto const attributes = m_stream.Attributes();
            auto const indexText = Find(attributes, "i");
            auto const index = indexText ? ParseInt32(*indexText) : std::nullopt;
            // The range is checked before the index is used for seen, values and the schema. With
            // four fields, 0 to 3 pass; a missing "i", -1 and 4 fail.
            if (!index || *index < 0 || *index >= m_schema->GetCount())
                EventLogReaderFail("a value's index names no field", m_stream.Line());
            auto const at = static_cast<std::size_t>(*index);
            if (seen[at])
                EventLogReaderFail("a record has two values of one field", m_stream.Line());
            seen[at] = true;
            (*values)[at] = ReadValue(m_schema->GetField(*index).type, attributes);
        }
        return true;
    }

    TRecordSetHeader const& Set() const { return m_set; }
    std::uint32_t SetCount() const { return m_setCount; }

private:
    // The next child element at the depth, skipping blanks and comments;
    // false at the end of the parent element (depth - 1).
    bool NextChild(int depth)
    {
        // The root is at depth 0, a record set at 1, R at 2 and V at 3, and an end node has the
        // depth of its start. NextChild(2) inside a set thus returns true on an R start at depth 2
        // and false on the set's end at depth 1.
        for (;;) {
            // After a Skip the current node has not been looked at yet; reading first would lose a
            // sibling or the parent's end.
            if (m_afterSkip) {
                m_afterSkip = false;
            } else if (!m_stream.Read()) {
                if (depth == 1) {
                    // The root's end was the last node.
                    return false;
                }
                EventLogReaderFail("the event-log file ends early", m_stream.Line());
            }
            if (m_stream.IsElement()) {
                // A caller must finish the element it was given, by reading it to its end or
                // skipping it, before asking for the next. Otherwise its children or its own end
                // turn up here at the wrong depth.
                if (m_stream.Depth() != depth)
                    EventLogReaderFail("an element out of place", m_stream.Line());
                return true;
            }
            if (m_stream.IsEnd()) {
                if (m_stream.Depth() != depth - 1)
                    EventLogReaderFail("an element out of place", m_stream.Line());
                if (depth == 1) {
                    // The root has ended: only comments and blanks may follow.
                    while (m_stream.Read())
                        if (!m_stream.IsIgnorable())
                            EventLogReaderFail("content after the root element", m_stream.Line());
                }
                return false;
            }
            if (!m_stream.IsIgnorable())
                EventLogReaderFail("text out of place", m_stream.Line());
        }
    }

    // After Skip the stream stands on the node following the subtree; the
    // next NextChild must look at it before reading on.
    void SkipTo() { m_afterSkip = true; }

    void ReadSchema()
    {
        // Created before the empty check, so Schema never returns null after ReadHead. A schema
        // without fields is accepted, and then no value index can be valid.
        m_schema = SmartPtr<CDataSchema>(new CDataSchema());
        if (m_stream.IsEmpty())
            return;
        while (NextChild(2)) {
            if (m_stream.Name() != "F")
                EventLogReaderFail("a data schema holds F elements only", m_stream.Line());
            // Checked before the field is added, so the schema can hold exactly kMaxFields but not
            // one more.
            if (m_schema->GetCount() >= CXmlEventLogReader::kMaxFields)
                EventLogReaderFail("the data schema has too many fields", m_stream.Line());
            auto const attributes = m_stream.Attributes();
            TField field;
            field.name = FromUtf8(Find(attributes, "n").value_or(std::string()));
            auto const type = ParseInt32(Find(attributes, "t").value_or(std::string()));
            // ReadValue depends on this range check, since its default branch takes whatever code
            // it does not list.
            if (!type || *type < 0 || *type > kLastFieldType)
                EventLogReaderFail("unknown field type code", m_stream.Line());
            field.type = *type;
            field.displayName = TextAttribute(attributes, "d", m_stream.Line());
            // Names must be unique because the enumerator matches the caller's fields to the
            // file's fields by name.
            if (field.name.empty() || m_schema->GetIndex(field.name) >= 0)
                EventLogReaderFail("a field without a name or with a name given twice", m_stream.Line());
            m_schema->Add(std::move(field));
            // The loop body throws, so this is a test that runs at most once. The NextChild call
            // is needed even when it finds nothing, as it consumes the field's end; otherwise the
            // outer loop would meet that end at depth 2 and reject it.
            if (!m_stream.IsEmpty())
                while (NextChild(3))
                    EventLogReaderFail("a field has no children", m_stream.Line());
        }
    }

    // The text content of the current element: text and CDATA only.
    std::string ReadContent()
    {
        std::string text;
        if (m_stream.IsEmpty())
            return text;
        // Remembered while on the start element, to recognise the matching end node further on.
        int const depth = m_stream.Depth();
        for (;;) {
            if (!m_stream.Read())
                EventLogReaderFail("the event-log file ends early", m_stream.Line());
            if (m_stream.IsText()) {
                // Content may come in several nodes, so pieces are joined: "12", a comment and
                // "34" give "1234". The limit is tested after each piece and counts bytes as they
                // stand in the file, before any base64 decoding.
                text += m_stream.Value();
                if (text.size() > CXmlEventLogReader::kMaxValueBytes)
                    EventLogReaderFail("a value is too long", m_stream.Line());
            } else if (m_stream.IsEnd() && m_stream.Depth() == depth) {
                return text;
            } else if (m_stream.Type() != XML_READER_TYPE_COMMENT &&
                       m_stream.Type() != XML_READER_TYPE_PROCESSING_INSTRUCTION) {
                EventLogReaderFail("a value holds text only", m_stream.Line());
            }
        }
    }

    std::wstring ReadText(TAttributes const& attributes)
    {
        // Without "e" the content is UTF-8 text as it stands; "b64" is the only other form
        // accepted. The base64 form can carry characters that XML itself forbids, such as most
        // control characters.
        auto const encoding = Find(attributes, "e");
        std::string const content = ReadContent();
        if (!encoding)
            return FromUtf8(content);
        if (*encoding != "b64")
            EventLogReaderFail("unknown text encoding", m_stream.Line());
        auto text = TextFromBase64(content);
        if (!text)
            EventLogReaderFail("a text is not base64 of UTF-16LE", m_stream.Line());
        return *text;
    }

    _value_t ReadValue(std::int32_t type, TAttributes const& attributes)
    {
        // Taken before the content is read, so that an error names the line where the value begins
        // and not the one where it ends.
        int const line = m_stream.Line();
        // For a parameter list or a confirmation the encoding belongs on the inner p or c element,
        // where ReadText looks for it, and not on the V itself.
        if (type != FieldString && type != FieldText && Find(attributes, "e"))
            EventLogReaderFail("only text values have an encoding", line);
        switch (type) {
        case FieldString:
        case FieldText:
            return _value_t(ReadText(attributes));
        case FieldInt32: {
            auto const v = ParseInt32(ReadContent());
            if (!v)
                EventLogReaderFail("not a decimal 32-bit number", line);
            return _value_t(static_cast<int>(*v));
        }
        case FieldInt64: {
            auto const v = ParseInt64(ReadContent());
            if (!v)
                EventLogReaderFail("not a decimal 64-bit number", line);
            // The cast fixes the type handed to _value_t. A 64-bit integer type is long on some
            // platforms and long long on others.
            return _value_t(static_cast<long long>(*v));
        }
        case FieldDateTime: {
            auto const v = ParseTime(ReadContent());
            if (!v)
                EventLogReaderFail("not a UTC time of the form YYYY-MM-DDTHH:MM:SS.mmmZ", line);
            return _value_t(*v);
        }
        case FieldBlob: {
            auto const v = BytesFromBase64(ReadContent());
            if (!v)
                EventLogReaderFail("not base64", line);
            return _value_t(*v);
        }
        case FieldParameters:
            return ReadParameters();
        default:
            // Reached by each remaining code that ReadSchema let through.
            return ReadConfirmation();
        }
    }

    _value_t ReadParameters()
    {
        // An empty element gives an empty list, not an error. Parameters keep document order; the
        // "o" number is stored with each one and does not sort them.
        std::vector<SmartPtr<SmartPtrObj const>> parameters;
        if (!m_stream.IsEmpty()) {
            // Computed before the loop, because Depth changes as the stream moves. For a V at
            // depth 3 the p elements are expected at 4.
            int const depth = m_stream.Depth() + 1;
            while (NextChild(depth)) {
                if (m_stream.Name() != "p")
                    EventLogReaderFail("a parameter list holds p elements only", m_stream.Line());
                auto const attributes = m_stream.Attributes();
                int const line = m_stream.Line();
                std::int32_t const order = IntAttribute(attributes, "o", 0, line);
                std::wstring const semantic = TextAttribute(attributes, "t", line);
                std::wstring value = ReadText(attributes);
                parameters.emplace_back(new CParameter(order, std::move(value), semantic));
            }
        }
        return _value_t(parameters);
    }

    _value_t ReadConfirmation()
    {
        int const depth = m_stream.Depth() + 1;
        // The order of the tests matters: IsEmpty speaks of the outer element, while Name speaks
        // of the child that NextChild has just moved to.
        if (m_stream.IsEmpty() || !NextChild(depth) || m_stream.Name() != "c")
            EventLogReaderFail("a confirmation holds one c element", m_stream.Line());
        auto const attributes = m_stream.Attributes();
        int const line = m_stream.Line();
        auto const time = ParseTime(Find(attributes, "t").value_or(std::string()));
        if (!time)
            EventLogReaderFail("a confirmation without a valid time", line);
        std::wstring const user = TextAttribute(attributes, "u", line);
        std::wstring note = ReadText(attributes);
        // Must return false, which both proves that there is no second c and consumes the end of
        // the outer element for the caller.
        if (NextChild(depth))
            EventLogReaderFail("a confirmation holds one c element", m_stream.Line());
        // A confirmation is given as a list with one entry, the same shape that ReadParameters
        // returns.
        std::vector<SmartPtr<SmartPtrObj const>> list;
        list.emplace_back(new CConfirmedEvent(user, std::move(note), *time));
        return _value_t(list);
    }

    void ReadRequest(TRequest& request)
    {
        auto const attributes = m_stream.Attributes();
        int const line = m_stream.Line();
        request.negated = BoolAttribute(attributes, "negated", line);
        // Without this attribute request.count keeps the value TRequest was created with, whereas
        // a missing "order" is set to 0 explicitly.
        if (auto count = Find(attributes, "count")) {
            auto const v = ParseUInt32(*count);
            if (!v)
                EventLogReaderFail("attribute count is not a decimal 32-bit count", line);
            request.count = *v;
        }
        request.order = IntAttribute(attributes, "order", 0, line);
        if (m_stream.IsEmpty())
            return;
        while (NextChild(2)) {
            if (m_stream.Name() != "Rule")
                EventLogReaderFail("a request holds Rule elements only", m_stream.Line());
            request.rules.push_back(ReadRule());
        }
    }

    SmartPtr<TRequest::TRule> ReadRule()
    {
        using TRule = TRequest::TRule;
        auto const attributes = m_stream.Attributes();
        int const line = m_stream.Line();
        SmartPtr<TRule> rule(new TRule);
        rule->path = FromUtf8(Find(attributes, "path").value_or(std::string()));
        auto const kind = ParseInt32(Find(attributes, "kind").value_or(std::string()));
        if (!kind || (*kind != TRule::KindString && *kind != TRule::KindNumber && *kind != TRule::KindDateTime &&
                      *kind != TRule::KindLongText))
            EventLogReaderFail("unknown rule kind", line);
        rule->kind = *kind;
        rule->connector = IntAttribute(attributes, "connector", 2, line);
        rule->openBrackets = IntAttribute(attributes, "open", 0, line);
        rule->closeBrackets = IntAttribute(attributes, "close", 0, line);
        if (rule->openBrackets < 0 || rule->closeBrackets < 0)
            EventLogReaderFail("a negative bracket count", line);
        // Both text kinds, KindString and KindLongText, use a String element. A rule whose kind
        // and element disagree is refused just below.
        char const* const expected = rule->kind == TRule::KindNumber     ? "Number"
                                     : rule->kind == TRule::KindDateTime ? "DateTime"
                                                                         : "String";
        if (m_stream.IsEmpty() || !NextChild(3) || m_stream.Name() != expected)
            EventLogReaderFail(std::string("a rule of its kind holds one ") + expected + " element", line);
        rule->expression = ReadExpression(rule->kind);
        // Also steps over the rule's end, so that ReadRequest can look for the next Rule at depth
        // 2.
        if (NextChild(3))
            EventLogReaderFail("a rule holds one expression", m_stream.Line());
        return rule;
    }

    SmartPtr<TRequest::TRule::TExpression> ReadExpression(std::int32_t kind)
    {
        using TRule = TRequest::TRule;
        auto const attributes = m_stream.Attributes();
        int const line = m_stream.Line();
        std::int32_t const op = IntAttribute(attributes, "op", 0, line);
        // The number must be in range before it is cast to the enum in each branch below.
        if (op < 0 || op > TRule::TExpression::NotLike)
            EventLogReaderFail("unknown comparison operator", line);
        bool const nullMatches = BoolAttribute(attributes, "null", line);
        if (kind == TRule::KindDateTime) {
            SmartPtr<TRule::TDateTimeExpression> e(new TRule::TDateTimeExpression);
            e->op = static_cast<TRule::TExpression::ECompareOperator>(op);
            e->nullMatches = nullMatches;
            e->period = IntAttribute(attributes, "period", 0, line);
            // Both bounds are optional and handled alike through a pointer to the member. An
            // absent one leaves its member as the expression's constructor set it.
            for (auto [name, target] : {std::pair{"from", &e->from}, std::pair{"to", &e->to}}) {
                if (auto text = Find(attributes, name)) {
                    auto const t = ParseSystemTime(*text);
                    if (!t)
                        EventLogReaderFail(std::string("attribute ") + name + " is not a UTC time", line);
                    *target = *t;
                }
            }
            if (!m_stream.IsEmpty())
                while (NextChild(m_stream.Depth() + 1))
                    EventLogReaderFail("a date-time expression has no children", m_stream.Line());
            return e;
        }
        // Depth and emptiness are saved now, since after the first child is read the stream no
        // longer stands on the expression element.
        int const depth = m_stream.Depth() + 1;
        bool const empty = m_stream.IsEmpty();
        if (kind == TRule::KindNumber) {
            SmartPtr<TRule::TNumberExpression> e(new TRule::TNumberExpression);
            e->op = static_cast<TRule::TExpression::ECompareOperator>(op);
            e->nullMatches = nullMatches;
            // Single numbers and ranges may be mixed in any order; each goes into its own list, so
            // their order relative to each other is not kept.
            while (!empty && NextChild(depth)) {
                std::string const name = m_stream.Name();
                if (name == "N") {
                    auto const v = ParseInt32(ReadContent());
                    if (!v)
                        EventLogReaderFail("a number value is not a decimal 32-bit number", m_stream.Line());
                    e->values.push_back(*v);
                } else if (name == "Range") {
                    auto const range = m_stream.Attributes();
                    int const rangeLine = m_stream.Line();
                    auto const low = ParseInt32(Find(range, "low").value_or(std::string()));
                    auto const high = ParseInt32(Find(range, "high").value_or(std::string()));
                    if (!low || !high)
                        EventLogReaderFail("a range needs a low and a high decimal 32-bit number", rangeLine);
                    e->ranges.emplace_back(*low, *high);
                    if (!m_stream.IsEmpty())
                        while (NextChild(depth + 1))
                            EventLogReaderFail("a range has no children", m_stream.Line());
                } else {
                    EventLogReaderFail("a number expression holds N and Range elements only", m_stream.Line());
                }
            }
            return e;
        }
        SmartPtr<TRule::TStringExpression> e(new TRule::TStringExpression);
        e->op = static_cast<TRule::TExpression::ECompareOperator>(op);
        e->nullMatches = nullMatches;
        std::int32_t const pattern = IntAttribute(attributes, "pattern", 0, line);
        // Checked before the cast, as with the operator above.
        if (pattern < 0 || pattern > TRule::TStringExpression::Contains)
            EventLogReaderFail("unknown comparison pattern", line);
        e->pattern = static_cast<TRule::TStringExpression::EComparePattern>(pattern);
        e->caseSensitive = BoolAttribute(attributes, "caseSensitive", line);
        // An expression without S elements is accepted and leaves the list of values empty.
        while (!empty && NextChild(depth)) {
            if (m_stream.Name() != "S")
                EventLogReaderFail("a text expression holds S elements only", m_stream.Line());
            e->values.push_back(ReadText(m_stream.Attributes()));
        }
        return e;
    }

    CStream m_stream;
    SmartPtr<CDataSchema> m_schema;
    TRecordSetHeader m_set;
    std::uint32_t m_setCount = 0;
    bool m_pending = false;  // the stream stands on a record set's start
    // True from a set's start until NextRecord has met its end; while false, NextRecord returns
    // false at once.
    bool m_inSet = false;
    // Meaningful only while m_inSet is true.
    bool m_setEmpty = false;
    // Set by SkipTo and cleared by the next NextChild, so it covers exactly one node.
    bool m_afterSkip = false;
};

// Gives the records of all sets as one sequence, with values placed by the caller's schema and not
// by the file's. Nothing is opened until the first MoveNext.
class CRecordEnumerator : public IRecordEnumerator {
public:
    CRecordEnumerator(std::shared_ptr<CXmlEventLogReader::Source const> source, SmartPtr<IDataSchema const> schema)
        : m_source(std::move(source)), m_schema(std::move(schema))
    {
        if (!m_schema)
            throw EEventLogException(named_value("Text", "a record enumerator needs a schema"));
    }

    void Reset() override
    {
        // Dropping the walk closes the input; the next MoveNext opens it again and starts from the
        // root.
        m_walk.reset();
        m_current = nullptr;
        m_done = false;
    }

    bool MoveNext() override
    {
        m_current = nullptr;
        if (m_done)
            return false;
        if (!m_walk)
            Open();
        std::vector<_value_t> values;
        // On a new walk no set is open, so the first NextRecord returns false and NextRecordSet
        // opens one. Sets without records are passed over in the same way and never show up as the
        // current set.
        for (;;) {
            if (m_walk->NextRecord(&values))
                break;
            if (!m_walk->NextRecordSet()) {
                m_done = true;
                // Frees the parser as soon as the end is reached. m_done then keeps later calls
                // from reopening the input until Reset.
                m_walk.reset();
                return false;
            }
        }
        // If the file has Time, User, Text and the caller asks for Text, Level, m_map is 2, -1.
        // The result holds the file's third value and then a default one, because the file has no
        // Level.
        std::vector<_value_t> mapped(m_map.size());
        for (std::size_t i = 0; i < m_map.size(); ++i)
            if (m_map[i] >= 0)
                mapped[i] = values[static_cast<std::size_t>(m_map[i])];
        // Copied out of the walk, so the header stays available after the walk is dropped at the
        // end. The next record overwrites it.
        m_set = m_walk->Set();
        m_current = SmartPtr<TRecord>(new TRecord(std::move(mapped)));
        return true;
    }

    SmartPtr<TRecord> Current() const override { return m_current; }
    TRecordSetHeader const& CurrentRecordSet() const override { return m_set; }

private:
    void Open()
    {
        m_walk = std::make_unique<CWalk>(*m_source);
        m_walk->ReadHead(nullptr);
        auto const file = m_walk->Schema();
        // One entry per field of the caller, holding the file's index for the same name. Any
        // negative entry means that the file lacks the field, which is not an error.
        m_map.assign(static_cast<std::size_t>(m_schema->GetCount()), -1);
        for (std::int32_t i = 0; i < m_schema->GetCount(); ++i)
            m_map[static_cast<std::size_t>(i)] = file->GetIndex(m_schema->GetField(i).name);
    }

    // Shared with the reader, so an enumerator stays usable after the reader that made it is gone.
    std::shared_ptr<CXmlEventLogReader::Source const> m_source;
    SmartPtr<IDataSchema const> m_schema;
    std::unique_ptr<CWalk> m_walk;
    std::vector<std::int32_t> m_map;
    SmartPtr<TRecord> m_current;
    TRecordSetHeader m_set;
    bool m_done = false;
};

} // namespace

// Only stores the path. The file is opened anew by each query, so a wrong path shows up there and
// not here.
CXmlEventLogReader::CXmlEventLogReader(std::wstring path)
    : m_source(std::make_shared<Source>(Source{std::move(path), std::string(), false}))
{
}

CXmlEventLogReader::CXmlEventLogReader(std::shared_ptr<Source const> source) : m_source(std::move(source)) {}

CXmlEventLogReader CXmlEventLogReader::FromBytes(std::string bytes)
{
    return CXmlEventLogReader(std::make_shared<Source>(Source{std::wstring(), std::move(bytes), true}));
}

CXmlEventLogReader::~CXmlEventLogReader() = default;
CXmlEventLogReader::CXmlEventLogReader(CXmlEventLogReader&&) noexcept = default;
CXmlEventLogReader& CXmlEventLogReader::operator=(CXmlEventLogReader&&) noexcept = default;

// Parses just the head of the document, as far as the first record set, so faults in later records
// do not show here.
SmartPtr<IDataSchema> CXmlEventLogReader::GetDataSchema() const
{
    CWalk walk(*m_source);
    walk.ReadHead(nullptr);
    return walk.Schema();
}

std::vector<TRecordSetHeader> CXmlEventLogReader::GetRecordSets() const
{
    std::vector<TRecordSetHeader> sets;
    CWalk walk(*m_source);
    walk.ReadHead(nullptr);
    // Each step runs through the previous set's records without decoding them. A value of the
    // wrong form therefore passes here and throws only when the enumerator reads it.
    while (walk.NextRecordSet())
        sets.push_back(walk.Set());
    return sets;
}

std::uint32_t CXmlEventLogReader::GetRecordsCount() const
{
    CWalk walk(*m_source);
    walk.ReadHead(nullptr);
    // A 64-bit sum cannot wrap before the check inside the loop. Sets of 4294967295 and 1 give
    // 4294967296, which is over the limit and throws instead of returning 0.
    std::uint64_t total = 0;
    while (walk.NextRecordSet()) {
        std::uint64_t count = 0;
        // A declared count is used as it stands; only sets without one are counted record by
        // record. HasAttribute is needed because GetAttribute alone cannot tell a missing count
        // from an empty one, which must fail.
        if (walk.Set().HasAttribute(L"count")) {
            auto const declared = ParseUInt32(ToUtf8(walk.Set().GetAttribute(L"count")));
            if (!declared)
                EventLogReaderFail("a record set's count is not a decimal 32-bit count", 0);
            count = *declared;
        } else {
            while (walk.NextRecord(nullptr)) {
            }
            count = walk.SetCount();
        }
        total += count;
        if (total > 0xFFFFFFFFu)
            EventLogReaderFail("the record counts exceed a 32-bit count", 0);
    }
    return static_cast<std::uint32_t>(total);
}

SmartPtr<IRecordEnumerator> CXmlEventLogReader::GetRecordEnumerator(SmartPtr<IDataSchema const> schema) const
{
    // Creating the enumerator reads nothing, so errors in the input appear at its first MoveNext.
    // A null schema throws here at once.
    return SmartPtr<IRecordEnumerator>(new CRecordEnumerator(m_source, std::move(schema)));
}

SmartPtr<TRequest> CXmlEventLogReader::GetRequest(SmartPtr<IDataSchema const> /*schema*/) const
{
    // Created before the walk, so a file without a Request gives a default request and not null.
    SmartPtr<TRequest> request(new TRequest);
    CWalk walk(*m_source);
    walk.ReadHead(request.get());
    return request;
}

} // namespace Tiberan
