// A console's "GetArchivesInfo" and "RestoreArchive" requests: the archives
// of the archive directory as a list, and the records of one archive put
// back into the database with the journal entries around it.

#include <list>
#include <string>
#include <utility>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/archive_activities.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/iso8601_time.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

char const kRestoreParameters[] = "VelixServer::CRestoreArchiveActivity::GetRestoreArchiveParameters";

SmartPtr<Velix::CDependencyProperty> RegisterRestoreProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

template <class T>
SmartPtr<T> RestoreObjectOf(_value_t const& value)
{
    if (!value.has_value() || !value.is_object() || !ko::detail::value_const_object(value))
        return {};
    return value_cast<SmartPtr<T>>(value);
}

std::wstring RestoreArchiveDirectory(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    return server->GetArchiveDirectory();
}

std::wstring ResponseActionOf(SmartPtr<velix::messaging::IMessage> const& request)
{
    return velix::messaging::GetResponseActionName(request->GetHeaders()->GetWellKnownHeaders().GetAction().c_str());
}

[[noreturn]] void RefuseRestore(unsigned description)
{
    qe::Guard::ThrowInvalidOperationException(as_wstring(kRestoreParameters), LoadResourceString(description),
                                              QE_THROW_PLACE(kRestoreParameters));
}

// One plain file name: anything else could reach outside the directory.
bool IsPlainArchiveName(std::wstring const& name)
{
    return !name.empty() && name.find_first_of(L"\\/:") == std::wstring::npos &&
           name.find(L"..") == std::wstring::npos && name.find(L'\0') == std::wstring::npos;
}

} // namespace

wchar_t const* const CGetArchivesInfoActivity::m_name = L"GetArchivesInfoActivity";
wchar_t const* const CRestoreArchiveActivity::m_name = L"RestoreArchiveActivity";
wchar_t const* const CRestoreArchiveBeginActivity::m_name = L"RestoreArchiveBeginActivity";
wchar_t const* const CRestoreArchiveEndActivity::m_name = L"RestoreArchiveEndActivity";

SmartPtr<Velix::CDependencyProperty> const CGetArchivesInfoActivity::m_dpInMessage = RegisterRestoreProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CGetArchivesInfoActivity::m_dpOutMessage = RegisterRestoreProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CGetArchivesInfoActivity::m_dpException = RegisterRestoreProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CRestoreArchiveActivity::m_dpInMessage = RegisterRestoreProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CRestoreArchiveActivity::m_dpOutMessage = RegisterRestoreProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CRestoreArchiveActivity::m_dpException = RegisterRestoreProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CRestoreArchiveActivity::m_dpTypeLogs = RegisterRestoreProperty(L"TypeLogs");

SmartPtr<Velix::CDependencyProperty> const CRestoreArchiveBeginActivity::m_dpException = RegisterRestoreProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CRestoreArchiveBeginActivity::m_dpSessionActionInfo =
    RegisterRestoreProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CRestoreArchiveBeginActivity::m_dpInMessage = RegisterRestoreProperty(L"InMessage");

SmartPtr<Velix::CDependencyProperty> const CRestoreArchiveEndActivity::m_dpSessionActionInfo =
    RegisterRestoreProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CRestoreArchiveEndActivity::m_dpException = RegisterRestoreProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CRestoreArchiveEndActivity::m_dpTypeLogs = RegisterRestoreProperty(L"TypeLogs");
SmartPtr<Velix::CDependencyProperty> const CRestoreArchiveEndActivity::m_dpMessage = RegisterRestoreProperty(L"Message");

// ---- the listing

CGetArchivesInfoActivity::CGetArchivesInfoActivity() : Velix::CActivity(111)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpException);
}

SmartPtr<velix::messaging::IMessage> CGetArchivesInfoActivity::CreateMessage(
    SmartPtr<qe::IServiceProvider> const& provider, IArchiveLogService::CArchiveInfos const& archives)
{
    auto const request = RestoreObjectOf<velix::messaging::IMessage>(GetValue(m_dpInMessage));
    if (!request)
        qe::Guard::ThrowNullArgumentException(L"InMessage", QE_THROW_PLACE("VelixServer::CGetArchivesInfoActivity::CreateMessage"));
    ko::CoInitializeEx const com;
    std::wstring const action = ResponseActionOf(request);
    xml::pdocument document;
    xml::pnode root = document << xml::element(action.c_str());
    xml::pnode list = root << xml::element(L"Archives");
    for (SmartPtr<CArchiveInfo> const& archive : archives) {
        if (!archive)
            continue;
        xml::pnode element = list << xml::element(L"Archive");
        element << xml::attribute(L"name") << archive->ArchiveName;
        xml::pnode logs = element << xml::element(L"EventLogs");
        for (std::wstring const& type : archive->LogTypes) {
            xml::pnode log = logs << xml::element(L"EventLog");
            log << xml::attribute(L"type") << type;
        }
        // The request gave the limit in the server's local time; the list
        // gives it in UTC.
        xml::pnode time = element << xml::element(L"XDateTime");
        time << qe::SystemTime2Iso8601Time(archive->TimeLimit.systemtime());
        xml::pnode description = element << xml::element(L"Description");
        description << archive->Description;
        xml::pnode user = element << xml::element(L"User");
        user << xml::attribute(L"name") << archive->UserName;
        xml::pnode server = element << xml::element(L"Server");
        server << xml::attribute(L"name") << archive->ServerName;
    }
    return CActivityHelper::CreateMessage(provider, action, std::move(document));
}

Velix::CActivity::EStatus CGetArchivesInfoActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    if (RestoreObjectOf<qe::CExceptionHolder>(GetValue(m_dpException)))
        return Closed;
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        std::wstring const directory = RestoreArchiveDirectory(provider);
        SmartPtr<IArchiveLogService> const archives(CActivityHelper::GetService(provider, typeid(IArchiveLogService)));
        IArchiveLogService::CArchiveInfos const found = archives->GetArchives(directory, L"*.zqax");
        SetValue(m_dpOutMessage, _value_t(CreateMessage(provider, found)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CGetArchivesInfoActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

// ---- the restore

CRestoreArchiveActivity::CRestoreArchiveActivity() : Velix::CActivity(113)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTypeLogs);
}

bool CRestoreArchiveActivity::AsyncCallback(SmartPtr<SmartPtrObj> state)
{
    state.Release();
    return false;
}

void CRestoreArchiveActivity::GetRestoreArchiveParameters(std::wstring const& archiveDirectory,
                                                          std::wstring const& text, std::wstring& archivePath,
                                                          std::list<std::wstring>& logTypes)
{
    ko::CoInitializeEx const com;
    xml::pdocument body;
    if (!body.put_xml_text(text))
        qe::Guard::ThrowInvalidOperationException(L"xml::pdocument doc", QE_THROW_PLACE(kRestoreParameters));
    xml::pnode const archive = body.get_node(L"/RestoreArchive/Archive");
    if (!archive.valid())
        RefuseRestore(msg::RestoreArchiveNotNamed);
    xml::pnode const name = archive.get_attribute(L"name");
    if (!name.valid())
        RefuseRestore(msg::RestoreArchiveNotNamed);
    std::wstring const file = name.get_text().wstr();
    if (!IsPlainArchiveName(file))
        RefuseRestore(msg::RestoreArchiveNotNamed);
    xml::pnodelist const types = body >> xml::nodelist(L"//RestoreArchive/Archive/EventLogs/EventLog");
    if (types.length() == 0)
        RefuseRestore(msg::RestoreArchiveNoLogTypes);
    std::list<std::wstring> read;
    for (LONG i = 0; i < types.length(); ++i) {
        xml::pnode const type = types.item(i).get_attribute(L"type");
        read.push_back(type.valid() ? type.get_text().wstr() : std::wstring());
    }
    // Only a "\" counts as the directory's end here: a final "/" gets one too.
    archivePath = archiveDirectory;
    if (!archivePath.empty() && archivePath.back() != L'\\')
        archivePath += L'\\';
    archivePath += file;
    logTypes = std::move(read);
}

Velix::CActivity::EStatus CRestoreArchiveActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    auto const request = RestoreObjectOf<velix::messaging::IMessage>(GetValue(m_dpInMessage));
    try {
        if (!request)
            qe::Guard::ThrowNullArgumentException(L"InMessage", QE_THROW_PLACE("VelixServer::CRestoreArchiveActivity::Execute"));
        std::wstring path;
        std::list<std::wstring> types;
        GetRestoreArchiveParameters(RestoreArchiveDirectory(provider), request->GetBody(), path, types);
        SetValue(m_dpTypeLogs, _value_t(GetEventLogTypesText(types)));
        IArchiveLogService::CProgressDelegate progress;
        progress.Add(std::make_pair(this, &CRestoreArchiveActivity::AsyncCallback));
        SmartPtr<IArchiveLogService> const archives(CActivityHelper::GetService(provider, typeid(IArchiveLogService)));
        archives->RestoreArchive(path, types, progress, SmartPtr<SmartPtrObj>());
        SetValue(m_dpOutMessage, _value_t(CActivityHelper::CreateMessage(provider, ResponseActionOf(request))));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CRestoreArchiveActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

// ---- the journal entries

CRestoreArchiveBeginActivity::CRestoreArchiveBeginActivity() : Velix::CActivity(115)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpInMessage);
}

Velix::CActivity::EStatus CRestoreArchiveBeginActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    auto const message = RestoreObjectOf<velix::messaging::IMessage>(GetValue(m_dpInMessage));
    CSessionActionWriter writer(19, 21, 819, 821);
    AddRequesterParameters(writer, message, FindRixService(provider));
    try {
        ko::CoInitializeEx const com;
        xml::pdocument body;
        if (!message || !body.put_xml_text(message->GetBody()))
            qe::Guard::ThrowInvalidOperationException(L"xml::pdocument doc",
                                                      QE_THROW_PLACE("VelixServer::CRestoreArchiveBeginActivity::Execute"));
        writer.AddParameter(GetNodeListValues(body >> xml::nodelist(L"//RestoreArchive/Archive/EventLogs/EventLog/@type")));
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider, L"[VelixServer::CRestoreArchiveBeginActivity::Execute] An error "
                                              L"occurred while data collect for write to server log");
    }
    if (auto const held = RestoreObjectOf<qe::CExceptionHolder>(GetValue(m_dpException)))
        writer.SetError(held->GetException());
    SetValue(m_dpSessionActionInfo, writer.GetValue());
    return Closed;
}

CRestoreArchiveEndActivity::CRestoreArchiveEndActivity() : Velix::CActivity(117)
{
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTypeLogs);
    RegisterProperty(m_dpMessage);
}

Velix::CActivity::EStatus CRestoreArchiveEndActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    auto const message = RestoreObjectOf<velix::messaging::IMessage>(GetValue(m_dpMessage));
    CSessionActionWriter writer(20, 21, 820, 821);
    AddRequesterParameters(writer, message, FindRixService(provider));
    _value_t const types = GetValue(m_dpTypeLogs);
    if (types.has_value())
        writer.AddParameter(static_cast<std::wstring>(types));
    else
        writer.AddDefaultParameter();
    if (auto const held = RestoreObjectOf<qe::CExceptionHolder>(GetValue(m_dpException)))
        writer.SetError(held->GetException());
    SetValue(m_dpSessionActionInfo, writer.GetValue());
    LeaveArchiving(provider, *this);
    return Closed;
}

} // namespace VelixServer
