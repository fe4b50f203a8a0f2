/*
 * Takes in an event log that was sent as an attachment and passes it to the database, the notice
 * dispatcher, the file cache and a message for the parent server. ParseMessage comes first and
 * sets the id, path, counters and events that the later steps read. For an agent directly under
 * this server Execute starts a database load, and LoadUALogToDBComplete finishes the work when the
 * result arrives in a queue. A relayed batch is handled in one pass without a load. Framework
 * errors in Execute are held in "Exception", and RefuseKept then refuses a copy kept earlier.
 */
#include <list>
#include <memory>
#include <utility>

#include "drumlet/execution_context.h"
#include "drumlet/queues.h"
#include "halcyra/server_services.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/ua_log_activities.h"
#include "platform/file_management.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/log_services.h"
#include "saffen/rix_service.h"
#include "saffen/ua_confirm_service.h"
#include "tiberan/event_log_reader.h"
#include "tiberan/event_log_writer.h"
#include "tiberan/ua_log_service.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterPutUaLogProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

SmartPtr<Velix::IInstanceQueuingService> PutUaLogQueuing(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    return SmartPtr<Velix::IInstanceQueuingService>(
        CActivityHelper::GetService(SmartPtr<qe::IServiceProvider>(context), typeid(Velix::IInstanceQueuingService)));
}

// Logs may name a column in a long or a short form, such as "EventID" or "eid". The long name wins
// when the schema has both, and a schema with neither raises, so the index returned is not
// negative.
std::int32_t GetIndex(std::wstring const& name, std::wstring const& shortName, Tiberan::IDataSchema const& schema)
{
    std::int32_t index = schema.GetIndex(name);
    if (index < 0)
        index = schema.GetIndex(shortName);
    if (index < 0)
        qe::Guard::ThrowArgumentException(name, LoadResourceString(msg::DataSchemaFieldMissing),
                                          QE_THROW_PLACE_AT(218, "`anonymous-namespace'::GetIndex"));
    return index;
}

// A decimal 32-bit unsigned text of the body; anything else is refused
// rather than read as 0 or wrapped.
ULONG ParseULong(std::wstring const& text, wchar_t const* what)
{
    std::wstring const& trimmed = text;
    // 4294967295 has ten digits, so a longer text is refused, even one that is long through
    // leading zeros. Ten digits cannot overflow the 64-bit value; a longer run might wrap, but by
    // then the text is already marked as not valid.
    bool valid = !trimmed.empty() && trimmed.size() <= 10;
    unsigned long long value = 0;
    for (wchar_t const c : trimmed) {
        if (c < L'0' || c > L'9') {
            valid = false;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    // The second test catches ten-digit numbers beyond 32 bits: 4294967296 passes the length test
    // and is refused here.
    if (!valid || value > 0xFFFFFFFFull)
        qe::Guard::ThrowArgumentException(what, L"The value is not a decimal 32-bit unsigned number.",
                                          QE_THROW_PLACE("VelixServer::CPutUALogActivity::ParseMessage"));
    return static_cast<ULONG>(value);
}

// Covers element text and attributes in double quotes. The apostrophe is left as it is, so the
// result must not be put into an attribute in single quotes.
std::wstring XmlEscaped(std::wstring const& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t const c : text) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"': out += L"&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// A missing value counts as 0. Anything wider than 32 bits is cut to its low 32 bits, so -1
// becomes 4294967295.
ULONG AsULong(_value_t const& value) { return value.has_value() ? static_cast<ULONG>(value.as_int64()) : 0; }

// Takes the first value the error has, "Description" before "Text", and falls back to what() when
// it has neither.
std::wstring PutUaLogFailureText(EGeneric const& e)
{
    for (char const* name : {"Description", "Text"}) {
        _value_t const value = e.get_value(name);
        if (value.has_value())
            return value.as_wstring();
    }
    std::string const what = e.what();
    return std::wstring(what.begin(), what.end());
}

} // namespace

wchar_t const* const CPutUALogActivity::m_name = L"PutUALogActivity";
// The load service is given this name and reports into the queue; the completion handler takes the
// name from the event's arguments.
wchar_t const* const CPutUALogActivity::m_queueName = L"LoadUALogToDB";

SmartPtr<Velix::CDependencyProperty> const CPutUALogActivity::m_dpMessage = RegisterPutUaLogProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CPutUALogActivity::m_dpServiceKey = RegisterPutUaLogProperty(L"ServiceKey");
SmartPtr<Velix::CDependencyProperty> const CPutUALogActivity::m_dpBlackListSessions = RegisterPutUaLogProperty(L"BlackListSessions");
SmartPtr<Velix::CDependencyProperty> const CPutUALogActivity::m_dpUaId = RegisterPutUaLogProperty(L"UaId");
SmartPtr<Velix::CDependencyProperty> const CPutUALogActivity::m_dpUaCount = RegisterPutUaLogProperty(L"UaCount");
SmartPtr<Velix::CDependencyProperty> const CPutUALogActivity::m_dpException = RegisterPutUaLogProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CPutUALogActivity::m_dpParentServerMessage =
    RegisterPutUaLogProperty(L"ParentServerMessage");
SmartPtr<Velix::CDependencyProperty> const CPutUALogActivity::m_dpTempFiles = RegisterPutUaLogProperty(L"TempFiles");
// Optional: the constructor gives it no value. When it is set, ParseMessage takes it as the
// batch's id; without it RefuseKept has nothing to do.
SmartPtr<Velix::CDependencyProperty> const CPutUALogActivity::m_dpKeptUaId = RegisterPutUaLogProperty(L"KeptUaId");

// The outputs get empty values here, because Execute can close before it has set them. The
// counters start as an empty object, not as a null pointer.
CPutUALogActivity::CPutUALogActivity() : Velix::CActivity(122), m_counters(new CZemObject::CUaCounters)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpServiceKey);
    RegisterProperty(m_dpBlackListSessions);
    RegisterProperty(m_dpUaId);
    RegisterProperty(m_dpUaCount);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpParentServerMessage);
    RegisterProperty(m_dpTempFiles);
    RegisterProperty(m_dpKeptUaId);
    SetValue(m_dpUaId, _value_t(std::wstring()));
    SetValue(m_dpUaCount, _value_t(ULONG(0)));
    SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>()));
    SetValue(m_dpParentServerMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
}

CPutUALogActivity::~CPutUALogActivity() = default;

// Executing keeps the activity open until LoadUALogToDBComplete closes it; the other ways out
// return Closed, with the outcome in the properties.
Velix::CActivity::EStatus CPutUALogActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    _value_t const pending = GetValue(m_dpException);
    // A failure held by an earlier step ends the activity at once: nothing is parsed, stored or
    // forwarded.
    if (pending.has_value() && value_cast<SmartPtr<qe::CExceptionHolder>>(pending))
        return Closed;

    SmartPtr<qe::IServiceProvider> const provider(context);
    // Tells the handler below whether a queue and a subscription have to be taken back.
    bool listening = false;
    try {
        m_agent = GetZemService(provider);
        // Needed before ParseMessage, because reading the log adds this level to the threat level
        // of each event.
        m_criticalityLevel = m_agent->GetCriticalityLevel();
        ParseMessage(provider);
        // The agent's parent decides the way: an agent of this server has its log loaded into the
        // database here, any other batch is taken as relayed.
        if (m_agent->GetParentKey() == CActivityHelper::GetSelfServerKey(provider)) {
            SmartPtr<IVelixUaLogService> const service(
                CActivityHelper::GetService(provider, typeid(IVelixUaLogService)));
            // The handler is attached before the load is started, so a result that comes at once
            // is not missed.
            PutUaLogQueuing(context)->CreateQueue(m_queueName)->GetItemAvailableEvent().Add(
                std::make_pair(this, &CPutUALogActivity::LoadUALogToDBComplete));
            listening = true;
            // The batch is this agent's: one the keep did not hold is stored
            // only as its records too.
            Rix::CObjectKey const agent = m_agent->GetKey();
            service->LoadAgentUALogToDB(context->GetCoreRuntimeInfo(), m_queueName, m_uaId, m_attachmentPath,
                                        m_criticalityLevel,
                                        TLogSender{agent.GetObjectType().GetObjectClass().GetClassValue(),
                                                   agent.GetObjectType().GetTypeValue(), agent.GetInstanceID()});
            return Executing;
        }

        // A batch a child server relayed: its counters are taken as they came.
        {
            // One lock covers the comparison and both setters, so the marker and the counters of
            // the agent stay a pair.
            TLock const lock(*m_agent);
            // A batch counts as news only with a higher marker: with 7 stored, 8 replaces the
            // counters, while 7 or 5 leaves them alone.
            if (m_uaMarker > m_agent->GetUaMarker()) {
                m_agent->SetUaMarker(m_uaMarker);
                m_agent->SetUaCounters(m_counters);
            }
        }
        // AddUa2Cashe may rename the attachment, so the path for the parent's message has to be
        // the one it returns.
        std::wstring const cached = AddUa2Cashe(provider);
        std::wstring const forwarded = m_filteredPath.empty() ? cached : m_filteredPath;
        AddUa2NoticeDispatch(provider, m_uaMarker, m_counters, m_events);
        if (m_filteredPath.empty() || m_filteredCount != 0)
            CreateParentServerMessage(provider, forwarded);
        return Closed;
    } catch (EGeneric const& e) {
        if (listening) {
            // A load that did start reports into a queue no one reads.
            SmartPtr<Velix::IInstanceQueuingService> const queuing = PutUaLogQueuing(context);
            if (queuing->QueueExists(m_queueName)) {
                queuing->GetQueue(m_queueName)->GetItemAvailableEvent().Remove(
                    std::make_pair(this, &CPutUALogActivity::LoadUALogToDBComplete));
                queuing->DeleteQueue(m_queueName);
            }
        }
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CPutUALogActivity::Execute] ", e);
        // Held before the kept copy is refused, so the first failure is the one reported whatever
        // RefuseKept runs into.
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        RefuseKept(provider, e);
        return Closed;
    }
}

void CPutUALogActivity::RefuseKept(SmartPtr<qe::IServiceProvider> const& provider, EGeneric const& failure)
{
    // The sender was answered before this ran: the copy the keep made is
    // not left for the next start but refused now, with this failure. A
    // batch whose load started is no longer held, and nothing happens.
    _value_t const kept = GetValue(m_dpKeptUaId);
    std::wstring const uaId = kept.has_value() ? static_cast<std::wstring>(kept) : std::wstring();
    // No id means that nothing was kept for this request.
    if (uaId.empty())
        return;
    try {
        std::wstring file = m_attachmentPath;
        // The path is still empty when the failure came before ParseMessage had set it, for
        // example from GetZemService. It is then worked out from the message by the same
        // reference.
        if (file.empty()) {
            auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
            if (!message)
                return;
            file = CActivityHelper::GetAttachmentFileName(message, L"/PutUALog/Reference");
        }
        SmartPtr<IVelixUaLogService> const service(CActivityHelper::GetService(provider, typeid(IVelixUaLogService)));
        service->RefuseKeptUALog(uaId, file, PutUaLogFailureText(failure));
    } catch (EGeneric const& e) {
        // An error while refusing is just traced; "Exception" keeps the failure that led here.
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CPutUALogActivity::RefuseKept] ", e);
    }
}

// Second half of Execute for a batch loaded into the database. Both outcomes of the load send a
// notice, cache and forward the log and close the activity; they differ in the counters the notice
// carries.
void CPutUALogActivity::LoadUALogToDBComplete(SmartPtr<Velix::CActivityExecutionContext> context,
                                              Velix::CQueueEventArgs& args)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<Velix::IInstanceQueuingService> const queuing = PutUaLogQueuing(context);
    SmartPtr<Velix::IWorkflowQueue> const queue = queuing->GetQueue(args.GetQueueName());
    queue->GetItemAvailableEvent().Remove(std::make_pair(this, &CPutUALogActivity::LoadUALogToDBComplete));
    // The result has to be taken out before the queue is deleted. The handler is already detached,
    // so it is not called again for this queue.
    _value_t const item = queue->Dequeue();
    queuing->DeleteQueue(args.GetQueueName());

    auto const result = value_cast<SmartPtr<IOperationResult>>(item);
    if (result->GetStatus() == IOperationResult::Failed) {
        SmartPtr<IOperationError> const error(result);
        SetValue(m_dpException, _value_t(error->GetExceptionHolder()));
        // The load failed, so the notice carries the marker and counters the agent already has,
        // not those sent with the batch.
        ULONG marker = 0;
        SmartPtr<CZemObject::CUaCounters> counters;
        {
            // Held just long enough to read the two as a pair; the dispatch runs outside the lock.
            TLock const lock(*m_agent);
            marker = m_agent->GetUaMarker();
            counters = m_agent->GetUaCounters();
        }
        // An agent that has no counters yet is reported with an empty set.
        if (!counters)
            counters = SmartPtr<CZemObject::CUaCounters>(new CZemObject::CUaCounters);
        AddUa2NoticeDispatch(provider, marker, counters, m_events);
        m_events.clear();
    } else {
        // Has to come before the notice, as it replaces the marker and the counters that the
        // notice carries.
        UpdateUnconfirmedUACounter(provider);
        AddUa2NoticeDispatch(provider, m_uaMarker, m_counters, m_events);
    }
    CacheAndForward(provider);
    // Answers the Executing that Execute returned; without it the activity would stay open. It
    // comes last because the steps above still set the activity's properties.
    context->CloseActivity();
}

// Without a filter the whole log goes to the parent under its cached name. With a filter that let
// three records through, the filtered file goes instead. A filter that let none through gives no
// message, and "ParentServerMessage" keeps its empty pointer.
void CPutUALogActivity::CacheAndForward(SmartPtr<qe::IServiceProvider> const& provider)
{
    std::wstring const cached = AddUa2Cashe(provider);
    std::wstring const forwarded = m_filteredPath.empty() ? cached : m_filteredPath;
    if (m_filteredPath.empty() || m_filteredCount != 0)
        CreateParentServerMessage(provider, forwarded);
}

// Without a uaID attribute each call makes a new id, so ParseMessage calls this once and keeps the
// result.
std::wstring CPutUALogActivity::GetUaId(xml::pdocument const& document)
{
    xml::pnode const id = document >> xml::node(L"/PutUALog/@uaID");
    if (id.valid())
        return id.get_text().wstr();
    return qe::CGuid().toString();
}

std::wstring CPutUALogActivity::CachedFileName(std::wstring const& path)
{
    // Only the file name's own extension is replaced: a folder such as
    // "C:\in.d\batch" keeps its dot and the file stays in its folder.
    std::size_t const name = path.find_last_of(L"\\/");
    std::size_t const start = name == std::wstring::npos ? 0 : name + 1;
    std::size_t const dot = path.rfind(L'.');
    // In "C:\in.d\batch" the last dot is at index 5 and the name starts at 8, so the extension is
    // appended. In "C:\in.d\batch.xml" the dot lies in the name and is replaced; both give
    // "C:\in.d\batch.vtua".
    if (dot == std::wstring::npos || dot < start)
        return path + L".vtua";
    return path.substr(0, dot) + L".vtua";
}

CPutUALogActivity::CBodyCounters CPutUALogActivity::ParseBody(std::wstring const& body)
{
    ko::CoInitializeEx const com;
    xml::pdocument document;
    if (!document.put_xml_text(body))
        qe::Guard::ThrowInvalidOperationException(
            L"xml::pdocument pDoc()", QE_THROW_PLACE_AT(507, "VelixServer::CPutUALogActivity::ParseMessage"));
    CBodyCounters parsed;
    // Created before the early return below, so callers get a counters object in either case.
    parsed.counters = SmartPtr<CZemObject::CUaCounters>(new CZemObject::CUaCounters);
    xml::pnode const marker = document >> xml::node(L"/PutUALog/@uaMarker");
    xml::pnodelist const counts = document >> xml::nodelist(L"//PutUALog/UACounts/Count");
    // Marker and counts belong together: when either is missing, the other is not read and the
    // counters stay empty.
    if (!marker.valid() || counts.length() == 0)
        return parsed;
    parsed.marker = ParseULong(marker.get_text().wstr(), L"uaMarker");
    for (LONG i = 0; i < counts.length(); ++i) {
        xml::pnode const count = counts.item(i);
        ULONG const level = ParseULong(count.get_checked_attribute(L"threatLevel").get_text().wstr(), L"threatLevel");
        // A level that is named twice gives two entries; nothing is added up. A level or count
        // that is not a plain number raises and ends the whole parse.
        parsed.counters->m_counts.emplace_back(level, ParseULong(count.get_text().wstr(), L"Count"));
    }
    return parsed;
}

void CPutUALogActivity::ParseMessage(SmartPtr<qe::IServiceProvider> const& provider)
{
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    if (!message)
        qe::Guard::ThrowNullArgumentException(L"Message",
                                              QE_THROW_PLACE("VelixServer::CPutUALogActivity::ParseMessage"));
    // Comes first so that a body that is not XML, or has a malformed marker or count, is refused
    // before the attachment is touched.
    CBodyCounters const parsed = ParseBody(message->GetBody());
    m_uaMarker = parsed.marker;
    m_counters = parsed.counters;

    ko::CoInitializeEx const com;
    xml::pdocument document;
    // The result needs no test: ParseBody has parsed the same text above and would have raised.
    document.put_xml_text(message->GetBody());
    m_attachmentPath = CActivityHelper::GetAttachmentFileName(message, L"/PutUALog/Reference");
    // A batch kept before the answer is taken under the id it was kept
    // under (a new one when the body names none).
    _value_t const kept = GetValue(m_dpKeptUaId);
    std::wstring const keptId = kept.has_value() ? static_cast<std::wstring>(kept) : std::wstring();
    m_uaId = keptId.empty() ? GetUaId(document) : keptId;
    SetValue(m_dpUaId, _value_t(m_uaId));

    SmartPtr<Tiberan::IUaLogService> const counter(
        CActivityHelper::GetService(provider, typeid(Tiberan::IUaLogService)));
    // Counts the whole log before any filter, and this is the number the notice reports. The
    // filtered count just decides whether a message goes to the parent.
    m_uaCount = counter->GetRecordsCount(m_attachmentPath);
    SetValue(m_dpUaCount, _value_t(m_uaCount));

    ProcessUaFile(m_attachmentPath, GetUaFilter(provider));
    // The filtered file is this activity's own product, so its path is listed in "TempFiles".
    if (!m_filteredPath.empty())
        CActivityHelper::SetTempFiles(SmartPtr<Velix::CDependencyObject>(this), m_dpTempFiles, m_filteredPath);
}

void CPutUALogActivity::ProcessUaFile(std::wstring const& path, SmartPtr<CUaFilter const> const& filter)
{
    // Cleared first, so a read that raises leaves no events behind. The new state is taken over
    // only when the whole log has been read.
    m_events.clear();
    CUaFile file = ReadUaFile(path, filter, m_criticalityLevel);
    m_events = std::move(file.events);
    m_filteredPath = std::move(file.filteredPath);
    m_filteredCount = file.filteredCount;
}

// Reads the log once and uses each record twice: as an event for the notice and, when a filter is
// in use and lets it through, as a line of the filtered file. The filter thins out the file, not
// the events.
CPutUALogActivity::CUaFile CPutUALogActivity::ReadUaFile(std::wstring const& path,
                                                         SmartPtr<CUaFilter const> const& filter, ULONG criticality)
{
    CUaFile out;
    Tiberan::CXmlEventLogReader const reader(path);
    SmartPtr<Tiberan::IDataSchema> const schema = reader.GetDataSchema();
    ULONG const recordCount = reader.GetRecordsCount();

    // The columns are looked up once, before the loop. A log that lacks one of them raises here,
    // before a filtered file is started.
    std::int32_t const eventId = GetIndex(L"EventID", L"eid", *schema);
    std::int32_t const order = GetIndex(L"Order", L"o", *schema);
    std::int32_t const category = GetIndex(L"Category", L"c", *schema);
    std::int32_t const sourceName = GetIndex(L"SourceName", L"sn", *schema);
    std::int32_t const threatLevel = GetIndex(L"ThreatLevel", L"tl", *schema);

    std::unique_ptr<Tiberan::CXmlEventLogWriter> writer;
    SmartPtr<Tiberan::CRecordWriterBase> records;
    if (UseFilter(filter)) {
        // Appended to the full name, so "batch.xml" gives "batch.xml.flt". That differs from the
        // name CachedFileName makes, and the later rename of the attachment leaves it alone.
        out.filteredPath = path + L".flt";
        writer = std::make_unique<Tiberan::CXmlEventLogWriter>(out.filteredPath);
        writer->BeginWriteHeader();
        writer->GetSchemaElementWriter().WriteDataSchema(*schema);
        records = writer->GetRecordWriter2(SmartPtr<Tiberan::IDataSchema const>(schema), L"EventLogRecords");
        records->BeginWriteHeader(L"count", std::to_wstring(recordCount));
    }

    // The declared count is the sender's word, not the file's content: the
    // events grow with the records actually read, never sized by it.
    SmartPtr<Tiberan::IRecordEnumerator> const enumerator =
        reader.GetRecordEnumerator(SmartPtr<Tiberan::IDataSchema const>(schema));
    enumerator->Reset();
    while (enumerator->MoveNext()) {
        SmartPtr<Tiberan::TRecord> const record = enumerator->Current();
        UaInfoItem item;
        item.id = AsULong(record->GetValue(eventId));
        item.o = AsULong(record->GetValue(order));
        item.c = AsULong(record->GetValue(category));
        _value_t const& source = record->GetValue(sourceName);
        item.s = source.has_value() ? source.as_wstring() : std::wstring();
        _value_t const& level = record->GetValue(threatLevel);
        // The agent's criticality raises the level: level 2 with criticality 1 gives 3. The sum is
        // unsigned and cast back, so level -1 with criticality 1 gives 0. The record written to
        // the filtered file is not changed.
        ULONG const raised = (level.has_value() ? static_cast<ULONG>(level.as_int()) : 0u) + criticality;
        item.tl = static_cast<std::int32_t>(raised);
        // The item is tested before it is moved into the events below; afterwards its source name
        // could be gone.
        if (records && AllowToSend(item, filter)) {
            records->WriteRecord(*record);
            ++out.filteredCount;
        }
        out.events.push_back(std::move(item));
    }
    // The headers are closed in the reverse order of their opening, the records' first and then
    // the log's.
    if (records) {
        records->EndWriteHeader();
        writer->EndWriteHeader();
    }
    return out;
}

bool CPutUALogActivity::UseFilter(SmartPtr<CUaFilter const> const& filter)
{
    // An enabled filter with no rules and no inversion would let everything through, so it counts
    // as not in use and no second file is written.
    return filter && filter->IsValid() && filter->m_enable && (!filter->m_rules.empty() || filter->m_inversion);
}

bool CPutUALogActivity::AllowToSend(UaInfoItem const& item, SmartPtr<CUaFilter const> const& filter)
{
    bool pass = true;
    if (UseFilter(filter)) {
        for (CUaFilter::CRule const& rule : filter->m_rules) {
            // Rules name what is held back: one rule that matches the record is enough to stop it,
            // and the remaining rules are not tried.
            if (!AllowToSend(item, rule)) {
                pass = false;
                break;
            }
        }
    }
    // Inversion turns the answer round. With one rule for event 4, event 5 is sent and 4 is held
    // back; inverted, 4 is sent and 5 is not. Inverted without rules, nothing is sent.
    return pass != (filter && filter->m_inversion);
}

// True when the record differs from the rule in at least one tested field. With event ids 4 and 5
// and source "disk", event 4 from "Disk" matches and gives false, while event 4 from "net" gives
// true. Fields left empty or 0 are not tested.
bool CPutUALogActivity::AllowToSend(UaInfoItem const& item, CUaFilter::CRule const& rule)
{
    int tested = 0;
    bool differs = false;
    if (!rule.m_eventIds.empty()) {
        bool found = false;
        for (ULONG const id : rule.m_eventIds)
            found = found || id == item.id;
        differs = differs || !found;
        ++tested;
    }
    if (!rule.m_sourceName.empty()) {
        // Both names are put in upper case, so the case of the source name does not matter.
        differs = differs || strupper(rule.m_sourceName) != strupper(item.s);
        ++tested;
    }
    if (rule.m_category != 0) {
        differs = differs || static_cast<ULONG>(rule.m_category) != item.c;
        ++tested;
    }
    // A rule without a single tested field matches nothing; otherwise it would hold back the whole
    // log.
    return tested > 0 ? differs : true;
}

// A missing key and a key that finds no agent both raise, so Execute can use the result without a
// test.
SmartPtr<CZemService> CPutUALogActivity::GetZemService(SmartPtr<qe::IServiceProvider> const& provider)
{
    auto const key = value_cast<SmartPtr<Rix::CObjectKey>>(GetValue(m_dpServiceKey));
    if (!key)
        qe::Guard::ThrowNullArgumentException(L"ServiceKey",
                                              QE_THROW_PLACE("VelixServer::CPutUALogActivity::GetZemService"));
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<CZemService> const agent(model->GetRix()->Select(*key));
    if (!agent)
        qe::Guard::ThrowInvalidOperationException(L"The service key names no agent",
                                                  QE_THROW_PLACE("VelixServer::CPutUALogActivity::GetZemService"));
    return agent;
}

// The filter belongs to the server that receives the forwarded log, so it is read from the
// parent's object. An empty result means the log is forwarded whole.
SmartPtr<CUaFilter const> CPutUALogActivity::GetUaFilter(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    Rix::CObjectKey const selfKey = CActivityHelper::GetSelfServerKey(provider);
    // Held from the first lookup to the reading of the filter, so this server's object, its parent
    // key and the parent are read under one lock.
    TLock const lock(*rix);
    SmartPtr<CHalcyra> const self(rix->Select(selfKey));
    if (!self)
        qe::Guard::ThrowInvalidOperationException(L"This server's object is not a server",
                                                  QE_THROW_PLACE("VelixServer::CPutUALogActivity::GetUaFilter"));
    Rix::CObjectKey const parentKey = self->GetParentKey();
    // A server without a parent has no filter to apply.
    if (parentKey == Rix::g_NullKey)
        return SmartPtr<CUaFilter const>();
    SmartPtr<CHalcyra> const parent(rix->Select(parentKey));
    if (!parent)
        return SmartPtr<CUaFilter const>();
    return parent->GetUaFilter();
}

void CPutUALogActivity::UpdateUnconfirmedUACounter(SmartPtr<qe::IServiceProvider> const& provider)
{
    Rix::CObjectKey const key = m_agent->GetKey();
    // Class, type and instance id in the same order as the keys that AgentsOf reads from a
    // confirmation request.
    IUaConfirmService::CAgentKey const triple{key.GetObjectType().GetObjectClass().GetClassValue(),
                                              key.GetObjectType().GetTypeValue(), key.GetInstanceID()};
    try {
        // Taken before the counts are asked for; the other way round, the counts could be older
        // than the marker stored with them.
        ULONG const marker = CActivityHelper::GetUaMarker();
        SmartPtr<IUaConfirmService> const confirm(CActivityHelper::GetService(provider, typeid(IUaConfirmService)));
        IUaConfirmService::CUnconfirmedCounts const counts = confirm->GetUnconfirmedCounts(triple);
        // A fresh object: one already stored in the agent is shared and
        // read without this activity's knowledge.
        SmartPtr<CZemObject::CUaCounters> const fresh(new CZemObject::CUaCounters);
        for (auto const& [level, count] : counts)
            fresh->m_counts.emplace_back(level, count);
        // Set only after the counts have been read. If the service raises, the marker and counters
        // from the body stay in force for the notice and the parent's message.
        m_uaMarker = marker;
        m_counters = fresh;
        TLock const lock(*m_agent);
        // A higher marker stored in the meantime is not overwritten; the notice still carries the
        // values read here.
        if (m_agent->GetUaMarker() < marker) {
            m_agent->SetUaMarker(marker);
            m_agent->SetUaCounters(m_counters);
        }
    } catch (EGeneric const& e) {
        // Stale counters are no reason to fail a batch that has been stored, so the error is
        // traced and goes no further.
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CPutUALogActivity::UpdateUnconfirmedUACounter] ", e);
    }
}

// Marker and counters are parameters because a failed load reports the agent's own values instead
// of the members.
void CPutUALogActivity::AddUa2NoticeDispatch(SmartPtr<qe::IServiceProvider> const& provider, ULONG marker,
                                             SmartPtr<CZemObject::CUaCounters const> const& counters,
                                             std::vector<UaInfoItem> const& events)
{
    _value_t const listed = GetValue(m_dpBlackListSessions);
    // Without the property an empty list is passed on.
    std::list<std::wstring> const blackList =
        listed.has_value() ? static_cast<std::list<std::wstring>>(listed) : std::list<std::wstring>();
    SmartPtr<Halcyra::IUaNoticeDispatchService> const dispatch(
        CActivityHelper::GetService(provider, typeid(Halcyra::IUaNoticeDispatchService)));
    dispatch->DispatchUaNotice(m_agent->GetKey(), m_uaId, m_uaCount, counters, marker, events, blackList);
}

std::wstring CPutUALogActivity::AddUa2Cashe(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<Halcyra::IUaCasheService> const cache(
        CActivityHelper::GetService(provider, typeid(Halcyra::IUaCasheService)));
    std::wstring const cached = CachedFileName(m_attachmentPath);
    // MoveFileW gives 0 when it fails, for example when the target name already exists. The log is
    // then cached under its old name. The member path is not updated, so callers have to go on
    // with the path returned.
    if (MoveFileW(m_attachmentPath.c_str(), cached.c_str()) == 0) {
        cache->AddUaFile(m_uaId, m_attachmentPath);
        return m_attachmentPath;
    }
    cache->AddUaFile(m_uaId, cached);
    return cached;
}

void CPutUALogActivity::CreateParentServerMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                  std::wstring const& file)
{
    ko::CoInitializeEx const com;
    // The same id goes into the Reference element and names the attachment; a receiver such as
    // ParseMessage finds the file through it.
    std::wstring const reference = qe::CGuid().toString();
    std::wstring body = L"<PutUALog uaMarker=\"" + std::to_wstring(m_uaMarker) + L"\" uaID=\"" +
                        XmlEscaped(m_uaId) + L"\"><UACounts>";
    // With no counters the UACounts element stays empty, which ParseBody on the receiving side
    // reads as no counters at all.
    for (auto const& [level, count] : m_counters->m_counts)
        body += L"<Count threatLevel=\"" + std::to_wstring(level) + L"\">" + std::to_wstring(count) + L"</Count>";
    body += L"</UACounts><Reference>" + reference + L"</Reference></PutUALog>";

    SmartPtr<velix::messaging::IMessage> const message = CActivityHelper::CreateMessage(provider, L"PutUALog", body);
    auto const request = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    velix::messaging::HeaderKey const source(L"Source", velix::messaging::EnvelopeNamespace);
    // The request's Source header is carried over when there is one, so the parent sees the same
    // source as this server did.
    if (auto const header = request->GetHeaders()->FindHeader(source))
        message->GetHeaders()->Add(source, header->GetValue());
    // The stream is created from the path the file has now, which is why the log has to be cached
    // before this call.
    message->GetAttachments().Add(reference,
                                  SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(file)));
    SetValue(m_dpParentServerMessage, _value_t(message));
}

} // namespace VelixServer
