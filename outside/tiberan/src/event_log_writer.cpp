// The writer streams with libxml2's xmlTextWriter into a temporary file made
// with mkstemp beside the target (same folder, so the final rename is atomic
// and never crosses file systems).

#include "tiberan/event_log_writer.h"

#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "event_log_text.h"
#include "platform/host_path.h"
#include "tiberan/event_log_exception.h"
#include "tiberan/log_values.h"

namespace Tiberan {

namespace {

using namespace detail;

[[noreturn]] void EventLogWriterFail(std::string const& text)
{
    throw EEventLogException(named_value("Text", text));
}

xmlChar const* EventLogWriterX(char const* text) { return reinterpret_cast<xmlChar const*>(text); }
xmlChar const* EventLogWriterX(std::string const& text) { return EventLogWriterX(text.c_str()); }

} // namespace

struct CXmlEventLogWriter::State {
    enum EStage { Created, Begun, SchemaWritten, Ended };

    std::string host;
    std::string temp;
    int fd = -1;
    xmlTextWriterPtr writer = nullptr;
    EStage stage = Created;
    SmartPtr<IDataSchema const> schema;
    bool setOpen = false;

    ~State() { Abandon(); }

    void Check(int rc)
    {
        if (rc < 0)
            EventLogWriterFail("the event-log file cannot be written");
    }

    void Raw(char const* text) { Check(xmlTextWriterWriteRaw(writer, EventLogWriterX(text))); }
    void Start(char const* name) { Check(xmlTextWriterStartElement(writer, EventLogWriterX(name))); }
    void End() { Check(xmlTextWriterEndElement(writer)); }
    void Attribute(char const* name, std::string const& value)
    {
        Check(xmlTextWriterWriteAttribute(writer, EventLogWriterX(name), EventLogWriterX(value)));
    }
    void String(std::string const& value) { Check(xmlTextWriterWriteString(writer, EventLogWriterX(value))); }

    // A text attribute; one XML cannot carry goes as base64 under the name
    // with "_b64" added.
    void TextAttribute(std::string const& name, std::wstring const& text)
    {
        if (IsXmlText(text))
            Attribute(name.c_str(), ToUtf8(text));
        else
            Attribute((name + "_b64").c_str(), TextToBase64(text));
    }
    // Text content of the open element, with e="b64" when XML cannot carry it.
    void TextContent(std::wstring const& text)
    {
        if (IsXmlText(text)) {
            String(ToUtf8(text));
        } else {
            Attribute("e", "b64");
            String(TextToBase64(text));
        }
    }

    void Abandon()
    {
        if (writer != nullptr) {
            xmlFreeTextWriter(writer);
            writer = nullptr;
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        if (!temp.empty()) {
            ::unlink(temp.c_str());
            temp.clear();
        }
    }
};

CSchemaElementWriter& CXmlEventLogWriter::GetSchemaElementWriter() { return m_schemaWriter; }

CXmlEventLogWriter::CXmlEventLogWriter(std::wstring path) : m_state(std::make_shared<State>()), m_schemaWriter(*this)
{
    m_state->host = platform::HostPathFromWindows(path);
    if (m_state->host.empty())
        EventLogWriterFail("the event-log path names no file");
}

CXmlEventLogWriter::~CXmlEventLogWriter() = default;

void CXmlEventLogWriter::BeginWriteHeader()
{
    State& s = *m_state;
    if (s.stage != State::Created)
        EventLogWriterFail("the event-log file is begun already");
    std::string name = s.host + ".XXXXXX";
    int const fd = ::mkstemp(name.data());
    if (fd < 0)
        EventLogWriterFail("no temporary file can be made beside the event-log file");
    s.fd = fd;
    s.temp = name;
    xmlOutputBufferPtr buffer = xmlOutputBufferCreateFd(fd, nullptr);
    if (buffer == nullptr)
        EventLogWriterFail("the event-log file cannot be written");
    s.writer = xmlNewTextWriter(buffer);
    if (s.writer == nullptr) {
        xmlOutputBufferClose(buffer);
        EventLogWriterFail("the event-log file cannot be written");
    }
    s.Check(xmlTextWriterStartDocument(s.writer, "1.0", "UTF-8", nullptr));
    s.Start("VelixEventLog");
    s.Attribute("version", "1");
    s.stage = State::Begun;
}

void CSchemaElementWriter::WriteDataSchema(IDataSchema const& schema)
{
    auto& s = *m_writer.m_state;
    if (s.stage != CXmlEventLogWriter::State::Begun)
        EventLogWriterFail("the data schema comes once, right after the file's start");
    s.Raw("\n");
    s.Start("DataSchema");
    for (std::int32_t i = 0; i < schema.GetCount(); ++i) {
        TField const& field = schema.GetField(i);
        if (field.name.empty() || !IsXmlText(field.name))
            EventLogWriterFail("a field name must be plain text");
        if (field.type < 0 || field.type > kLastFieldType)
            EventLogWriterFail("unknown field type code");
        s.Raw("\n");
        s.Start("F");
        s.Attribute("n", ToUtf8(field.name));
        s.Attribute("t", std::to_string(field.type));
        s.TextAttribute("d", field.displayName);
        s.End();
    }
    s.Raw("\n");
    s.End();
    s.stage = CXmlEventLogWriter::State::SchemaWritten;
}

namespace {

class CRecordWriter : public CRecordWriterBase {
public:
    CRecordWriter(std::shared_ptr<CXmlEventLogWriter::State> state, SmartPtr<IDataSchema const> schema,
                  std::string name)
        : m_state(std::move(state)), m_schema(std::move(schema)), m_name(std::move(name))
    {
    }

    void BeginWriteHeader(std::wstring const& name, std::wstring const& value) override
    {
        CheckOpen();
        if (m_records)
            EventLogWriterFail("header attributes come before the first record");
        if (name.empty() || !IsXmlText(name) || !IsXmlText(value))
            EventLogWriterFail("a record-set header attribute must be plain text");
        std::string const attribute = ToUtf8(name);
        if (xmlValidateNCName(EventLogWriterX(attribute), 0) != 0)
            EventLogWriterFail("a record-set header attribute's name must be an XML name");
        StartSet();
        m_state->Attribute(attribute.c_str(), ToUtf8(value));
    }

    void WriteRecord(TRecord const& record) override
    {
        CheckOpen();
        if (record.values.size() > static_cast<std::size_t>(m_schema->GetCount()))
            EventLogWriterFail("a record has more values than its schema has fields");
        StartSet();
        m_records = true;
        auto& s = *m_state;
        s.Raw("\n");
        s.Start("R");
        for (std::size_t i = 0; i < record.values.size(); ++i)
            WriteValue(static_cast<std::int32_t>(i), record.values[i]);
        s.End();
    }

    void EndWriteHeader() override
    {
        CheckOpen();
        StartSet();
        if (m_records)
            m_state->Raw("\n");
        m_state->End();
        m_state->setOpen = false;
        m_ended = true;
    }

private:
    void CheckOpen()
    {
        if (m_ended || m_state->stage != CXmlEventLogWriter::State::SchemaWritten)
            EventLogWriterFail("the record set is not open for writing");
    }

    void StartSet()
    {
        if (m_started)
            return;
        if (m_state->setOpen)
            EventLogWriterFail("another record set is still open");
        m_state->Raw("\n");
        m_state->Start(m_name.c_str());
        m_state->setOpen = true;
        m_started = true;
    }

    void WriteValue(std::int32_t index, _value_t const& value)
    {
        if (!value.has_value())
            return;
        std::int32_t const type = m_schema->GetField(index).type;
        auto& s = *m_state;
        if (type == FieldDateTime && !value.as_time().valid())
            return; // no time is a null
        std::vector<SmartPtr<SmartPtrObj const>> objects;
        if (type == FieldParameters || type == FieldConfirmation) {
            objects = value;
            if (type == FieldConfirmation && objects.empty())
                return;
        }
        s.Start("V");
        s.Attribute("i", std::to_string(index));
        switch (type) {
        case FieldString:
        case FieldText:
            s.TextContent(value.as_wstring());
            break;
        case FieldInt32:
            s.String(std::to_string(value.as_int()));
            break;
        case FieldInt64:
            s.String(std::to_string(value.as_int64()));
            break;
        case FieldDateTime:
            s.String(FormatTime(value.as_time()));
            break;
        case FieldBlob:
            s.String(BytesToBase64(static_cast<std::string>(value)));
            break;
        case FieldParameters:
            for (auto const& object : objects) {
                SmartPtr<CParameter const> p(object);
                s.Start("p");
                s.Attribute("o", std::to_string(p->m_order));
                s.TextAttribute("t", p->m_semanticType);
                s.TextContent(p->m_value);
                s.End();
            }
            break;
        default: {
            SmartPtr<CConfirmedEvent const> c(objects.front());
            if (!c->m_time.valid())
                EventLogWriterFail("a confirmation needs its time");
            s.Start("c");
            s.Attribute("t", FormatTime(c->m_time));
            s.TextAttribute("u", c->m_userName);
            s.TextContent(c->m_note);
            s.End();
        }
        }
        s.End();
    }

    std::shared_ptr<CXmlEventLogWriter::State> m_state;
    SmartPtr<IDataSchema const> m_schema;
    std::string m_name;
    bool m_started = false;
    bool m_records = false;
    bool m_ended = false;
};

} // namespace

CRecordWriterBase::~CRecordWriterBase() = default;

SmartPtr<CRecordWriterBase> CXmlEventLogWriter::GetRecordWriter2(SmartPtr<IDataSchema const> schema,
                                                                std::wstring const& setName)
{
    if (m_state->stage != State::SchemaWritten)
        EventLogWriterFail("record sets follow the data schema");
    if (!schema)
        EventLogWriterFail("a record writer needs a schema");
    if (setName.empty() || !IsXmlText(setName) || setName == L"DataSchema" || setName == L"Request")
        EventLogWriterFail("a record set needs a plain name of its own");
    std::string const name = ToUtf8(setName);
    if (xmlValidateNCName(EventLogWriterX(name), 0) != 0)
        EventLogWriterFail("a record set's name must be an XML name");
    return SmartPtr<CRecordWriterBase>(new CRecordWriter(m_state, std::move(schema), name));
}

void CXmlEventLogWriter::EndWriteHeader()
{
    State& s = *m_state;
    if (s.stage != State::SchemaWritten || s.setOpen)
        EventLogWriterFail("the event-log file ends after its schema and its last record set");
    s.Raw("\n");
    s.End();
    s.Check(xmlTextWriterEndDocument(s.writer));
    s.Check(xmlTextWriterFlush(s.writer));
    xmlFreeTextWriter(s.writer);
    s.writer = nullptr;
    bool const synced = ::fsync(s.fd) == 0;
    bool const closed = ::close(s.fd) == 0;
    s.fd = -1;
    if (!synced || !closed)
        EventLogWriterFail("the event-log file cannot be written");
    if (std::rename(s.temp.c_str(), s.host.c_str()) != 0)
        EventLogWriterFail("the event-log file cannot be given its name");
    s.temp.clear();
    s.stage = State::Ended;
}

} // namespace Tiberan
