#include <clocale>
#include <cwchar>
#include <mutex>
#include <string>

#include "drumlet/execution_context.h"
#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/ua_log_activities.h"
#include "platform/codepage.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/smtp.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_object.h"
#include "saffen/rix_service.h"
#include "tiberan/event_log_reader.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterUaMailProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

// Text the mail settings hold in the system's ANSI code page.
std::wstring FromAnsi(std::string const& text)
{
    if (text.empty())
        return std::wstring();
    int const length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::wstring const kRule(118, L'-');

// Source names compare without regard to case, as the mail rules are written.
int CompareNoCase(std::wstring const& a, std::wstring const& b) { return strlower(a).compare(strlower(b)); }

std::wstring HostNameOf(SmartPtr<Rix::CRixObject> const& object)
{
    SmartPtr<CZemObject> const machine(object);
    return machine ? machine->GetHostName() : std::wstring();
}

std::wstring Formatted(std::wstring const& format, ULONG value)
{
    wchar_t buffer[512];
    int const n = std::swprintf(buffer, sizeof buffer / sizeof buffer[0], format.c_str(), static_cast<unsigned>(value));
    return n < 0 ? format : std::wstring(buffer, static_cast<std::size_t>(n));
}

} // namespace

wchar_t const* const CUaMailActivity::m_name = L"UaMailActivity";

SmartPtr<Velix::CDependencyProperty> const CUaMailActivity::m_dpUaId = RegisterUaMailProperty(L"UaId");
SmartPtr<Velix::CDependencyProperty> const CUaMailActivity::m_dpServiceKey = RegisterUaMailProperty(L"ServiceKey");

bool CUaMailActivity::CategoryItem::operator<(CategoryItem const& other) const
{
    int const byName = CompareNoCase(sourceName, other.sourceName);
    if (byName != 0)
        return byName < 0;
    if (category != other.category)
        return category < other.category;
    return eventId < other.eventId;
}

CUaMailActivity::CUaMailActivity() : Velix::CActivity(131)
{
    RegisterProperty(m_dpUaId);
    RegisterProperty(m_dpServiceKey);
}

SmartPtr<Halcyra::IUaFilesHelper> CUaMailActivity::GetUaFile(SmartPtr<qe::IServiceProvider> const& provider)
{
    _value_t const id = GetValue(m_dpUaId);
    SmartPtr<Halcyra::IUaCasheService> const cache(
        CActivityHelper::GetService(provider, typeid(Halcyra::IUaCasheService)));
    return cache->GetUaFiles(id.has_value() ? static_cast<std::wstring>(id) : std::wstring());
}

Velix::CActivity::EStatus CUaMailActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    char const function[] = "VelixServer::CUaMailActivity::Execute";
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        SmartPtr<Halcyra::IUaFilesHelper> const files = GetUaFile(provider);
        if (!files || files->GetFiles().empty())
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::UaMailNoCachedLog),
                                                      QE_THROW_PLACE_AT(1182, function));
        std::wstring const file = files->GetFiles().front();

        auto const key = value_cast<SmartPtr<Rix::CObjectKey>>(GetValue(m_dpServiceKey));
        if (!key)
            qe::Guard::ThrowNullArgumentException(L"ServiceKey", QE_THROW_PLACE(function));
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        SmartPtr<Rix::IRix> const rix = model->GetRix();
        SmartPtr<Rix::CRixObject> const agent = rix->Select(*key);
        SmartPtr<Rix::CRixObject> const parent = rix->Select(agent->GetParentKey());

        SmartPtr<CHalcyra::CMailSettings const> const settings = CActivityHelper::GetSelfServer(provider)->GetMailSettings();
        if (!settings)
            return Closed;

        SmartPtr<qe::ITraceService> const trace(CActivityHelper::GetService(provider, typeid(qe::ITraceService)));
        CategoryItems const items = ReadRecords(file);
        for (CHalcyra::CMailSettings::CMailRule const& rule : settings->m_rules) {
            trace->WriteTrace(qe::ITraceService::Information, L"Next rule: %s\n", rule.m_name.c_str());
            if (!IsFindValidRecord(rule, items)) {
                trace->WriteTrace(qe::ITraceService::Information, L"UA does not match the filter criteria...\n");
                continue;
            }
            try {
                qe::CSmtp smtp;
                smtp.SetSmtpServer(settings->m_mailServer, settings->m_port, settings->m_authenticate);
                if (settings->m_authenticate) {
                    smtp.SetLogin(settings->m_login);
                    smtp.SetPassword(settings->m_password);
                }
                smtp.SetSenderName(L"Vantorel");
                smtp.SetSenderMail(FromAnsi(settings->m_from));
                smtp.SetPriority(qe::CSmtp::XPRIORITY_NORMAL);
                smtp.AddMessageLine(L"");
                smtp.AddMessageLine(L"");
                smtp.AddMessageLine(LoadResourceString(msg::UaMailComputerLabel) + L": " + HostNameOf(agent));
                smtp.AddMessageLine(LoadResourceString(msg::UaMailServerLabel) + L": " + HostNameOf(parent));
                smtp.AddMessageLine(L"");
                smtp.AddMessageLine(LoadResourceString(msg::UaMailHeading));
                smtp.AddMessageLine(kRule);
                smtp.AddMessageLine(LoadResourceString(msg::UaMailTimeColumn) + L" UTC + 0\t\t" +
                                    LoadResourceString(msg::UaMailEventIdColumn) + L"\t" +
                                    LoadResourceString(msg::UaMailDescriptionColumn) + L"\t\t\t" +
                                    LoadResourceString(msg::UaMailSourceColumn));
                smtp.AddMessageLine(kRule);
                ULONG const count = AddUaRecords(file, smtp, rule.m_attach);
                smtp.SetMessageLine(0, Formatted(LoadResourceString(msg::UaMailCount), count));
                smtp.SetSubject(FromAnsi(rule.m_subject));
                smtp.RemoveAllRecipients();
                for (std::string const& address : rule.m_addresses)
                    smtp.AddRecipient(FromAnsi(address), L"");
                smtp.RemoveAllAttachments();
                if (rule.m_attach)
                    smtp.AddAttachment(file);
                smtp.Send();
                trace->WriteTrace(qe::ITraceService::Information,
                                  L"[VelixServer::CUaMailActivity::Execute] Letter for rule %s was successfully sent\n",
                                  rule.m_name.c_str());
            } catch (EGeneric const& e) {
                trace->WriteTrace(qe::ITraceService::Exception,
                                  L"[VelixServer::CUaMailActivity::Execute] Failed to send the letter.\nError:%s\n",
                                  as_wstring(e.what()).c_str());
            }
        }
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CUaMailActivity::Execute] ", e);
    }
    return Closed;
}

CUaMailActivity::CategoryItems CUaMailActivity::ReadRecords(std::wstring const& path)
{
    Tiberan::CXmlEventLogReader const reader(path);
    SmartPtr<Tiberan::IDataSchema> const schema = reader.GetDataSchema();
    std::int32_t const category = schema->GetIndex(L"c");
    std::int32_t const sourceName = schema->GetIndex(L"sn");
    std::int32_t const eventId = schema->GetIndex(L"eid");
    CategoryItems items;
    if (category < 0 || sourceName < 0 || eventId < 0)
        return items;
    SmartPtr<Tiberan::IRecordEnumerator> const records =
        reader.GetRecordEnumerator(SmartPtr<Tiberan::IDataSchema const>(schema));
    records->Reset();
    while (records->MoveNext()) {
        SmartPtr<Tiberan::TRecord> const record = records->Current();
        _value_t const& c = record->GetValue(category);
        _value_t const& sn = record->GetValue(sourceName);
        _value_t const& eid = record->GetValue(eventId);
        CategoryItem item;
        item.category = c.has_value() ? c.as_int() : 0;
        item.sourceName = sn.has_value() ? sn.as_wstring() : std::wstring();
        item.eventId = eid.has_value() ? eid.as_int() : 0;
        items.insert(std::move(item));
    }
    return items;
}

bool CUaMailActivity::IsFindValidRecord(CHalcyra::CMailSettings::CMailRule const& rule, CategoryItems const& items)
{
    for (CategoryItem const& item : items) {
        if (CompareNoCase(item.sourceName, rule.m_sourceName) != 0)
            continue;
        if (rule.m_category && static_cast<std::int32_t>(*rule.m_category) != item.category)
            continue;
        if (!rule.m_eventIds.empty() && rule.m_eventIds.count(static_cast<ULONG>(item.eventId)) == 0)
            continue;
        return true;
    }
    return false;
}

ULONG CUaMailActivity::AddUaRecords(std::wstring const& path, qe::CSmtp& smtp, bool attach)
{
    Tiberan::CXmlEventLogReader const reader(path);
    SmartPtr<Tiberan::IDataSchema> const schema = reader.GetDataSchema();
    std::int32_t const comment = schema->GetIndex(L"cm");
    std::int32_t const logType = schema->GetIndex(L"elt");
    std::int32_t const generated = schema->GetIndex(L"tg");
    std::int32_t const eventId = schema->GetIndex(L"eid");
    std::int32_t const sourceName = schema->GetIndex(L"sn");
    ULONG const limit = attach ? 10 : 100;
    ULONG count = 0;
    SmartPtr<Tiberan::IRecordEnumerator> const records =
        reader.GetRecordEnumerator(SmartPtr<Tiberan::IDataSchema const>(schema));
    records->Reset();
    while (records->MoveNext()) {
        SmartPtr<Tiberan::TRecord> const record = records->Current();
        std::wstring text;
        if (comment >= 0 && record->GetValue(comment).has_value())
            text = record->GetValue(comment).as_wstring();
        if (logType < 0)
            continue;
        ++count;
        if (count > limit || generated < 0 || eventId < 0 || sourceName < 0)
            continue;
        _value_t const& time = record->GetValue(generated);
        _value_t const& id = record->GetValue(eventId);
        _value_t const& source = record->GetValue(sourceName);
        if (!time.has_value() || !id.has_value() || !source.has_value())
            continue;
        smtp.AddMessageLine(CreateSystemFormattingDate(static_cast<_time_t>(time)) + L"\t" +
                            std::to_wstring(static_cast<ULONG>(id.as_int64())) + L"\t\t" + text + L"\t\t" +
                            source.as_wstring());
    }
    if (attach && count > limit)
        smtp.AddMessageLine(LoadResourceString(msg::UaMailMoreInAttachment));
    smtp.AddMessageLine(kRule);
    return count;
}

std::wstring CUaMailActivity::CreateSystemFormattingDate(_time_t const& time)
{
    // The user's default time locale, set once: setlocale changes the whole
    // process and must not race with itself on the workflow threads.
    static std::once_flag once;
    std::call_once(once, [] { std::setlocale(LC_TIME, ""); });
    std::tm const broken = time.gmtime();
    wchar_t buffer[100];
    std::size_t const n = std::wcsftime(buffer, sizeof buffer / sizeof buffer[0], L"%c", &broken);
    return std::wstring(buffer, n);
}

} // namespace VelixServer
