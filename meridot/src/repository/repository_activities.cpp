// The software repository's list and changes, and the journal of a refused
// change.

#include <cwchar>
#include <list>
#include <string>
#include <vector>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/repository_activities.h"
#include "meridot/session_action_writer.h"
#include "platform/errors.h"
#include "platform/file_management.h"
#include "platform/format.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/iso8601_time.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/server/exception_xml.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/repository_service.h"
#include "saffen/rix_service.h"
#include "saffen/tracking_service.h"
#include "tiberan/file_system_service.h"
#include "toolkit/plain_names.h"

namespace VelixServer {

namespace {

char const kInfoExecute[] = "VelixServer::CGetZemRepositoryInfoActivity::Execute";
char const kInfoPrefix[] = "[VelixServer::CGetZemRepositoryInfoActivity::Execute] ";
char const kApplyZemRepositoryExecute[] = "VelixServer::CApplyZemRepositoryActivity::Execute";
char const kApplyZemRepositoryPrefix[] = "[VelixServer::CApplyZemRepositoryActivity::Execute] ";

SmartPtr<Velix::CDependencyProperty> RegisterRepositoryProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

SmartPtr<velix::messaging::IMessage> RepositoryRequest(Velix::CActivity const& activity,
                                                       SmartPtr<Velix::CDependencyProperty> const& property,
                                                       char const* function)
{
    _value_t const value = activity.GetValue(property);
    SmartPtr<velix::messaging::IMessage> message;
    if (value.has_value() && value.is_object() && ko::detail::value_const_object(value))
        message = value_cast<SmartPtr<velix::messaging::IMessage>>(value);
    if (!message)
        qe::Guard::ThrowNullArgumentException(property->GetName(), QE_THROW_PLACE(function));
    return message;
}

// Text 116 with the offending name inserted.
std::wstring BadValueText(wchar_t const* name)
{
    return platform::FormatW(LoadResourceString(msg::RepositoryValueNotValid).c_str(), name);
}

wchar_t const* KindXml(std::uint32_t kind)
{
    return kind == IRepositoryService::Install ? L"install" : L"patch";
}

std::wstring KindDisplay(std::uint32_t kind)
{
    if (kind == IRepositoryService::Install)
        return LoadResourceString(msg::SoftwareKindInstall);
    if (kind == IRepositoryService::Patch)
        return LoadResourceString(msg::SoftwareKindPatch);
    return L"-";
}

void TextChild(xml::pnode& parent, wchar_t const* name, std::wstring const& text)
{
    xml::pnode element = parent << xml::element(name);
    element << text;
    element.remove(element.get_attribute(L"dt:dt"));
}

// An unsigned 32-bit decimal attribute; anything else is refused with 116.
std::uint32_t NumberAttribute(xml::pnode const& element, wchar_t const* name)
{
    std::wstring const text = element.get_checked_attribute(name).get_text().wstr();
    bool ok = !text.empty() && text.size() <= 10;
    std::uint64_t value = 0;
    for (wchar_t const c : text) {
        if (c < L'0' || c > L'9') {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    if (!ok || value > 0xFFFFFFFFull)
        qe::Guard::ThrowInvalidOperationException(as_wstring(kApplyZemRepositoryExecute), BadValueText(name),
                                                  QE_THROW_PLACE(kApplyZemRepositoryExecute));
    return static_cast<std::uint32_t>(value);
}

struct ResultRecord {
    std::uint32_t type = IRepositoryService::Install;
    std::uint32_t version = 0;
    std::uint32_t build = 0;
    bool success = false;
    SmartPtr<qe::CExceptionHolder> error;
};

SmartPtr<CSession> SessionOf(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& sessionId)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    return SmartPtr<CSession>(model->GetRix()->Select(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
}

// Whether the session belongs to an agent; an unknown session does not.
bool IsAgentSession(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& sessionId)
{
    if (sessionId.empty())
        return false;
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::CRixObject> const session =
        model->GetRix()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", sessionId));
    return session && Rix::GetClassValue(session->GetParentKey()) == L"Service";
}

} // namespace

// ---- the list

wchar_t const* const CGetZemRepositoryInfoActivity::m_name = L"GetZemRepositoryInfoActivity";
SmartPtr<Velix::CDependencyProperty> const CGetZemRepositoryInfoActivity::m_dpMessage =
    RegisterRepositoryProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemRepositoryInfoActivity::m_dpFile =
    RegisterRepositoryProperty(L"File");
SmartPtr<Velix::CDependencyProperty> const CGetZemRepositoryInfoActivity::m_dpTempFiles =
    RegisterRepositoryProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetZemRepositoryInfoActivity::m_dpException =
    RegisterRepositoryProperty(L"Exception");

CGetZemRepositoryInfoActivity::CGetZemRepositoryInfoActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpFile);
    RegisterProperty(m_dpTempFiles);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CGetZemRepositoryInfoActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        SmartPtr<velix::messaging::IMessage> const request = RepositoryRequest(*this, m_dpMessage, kInfoExecute);
        // The list names what the server installs: consoles and servers
        // read it, agents do not.
        if (IsAgentSession(provider, request->GetHeaders()->GetWellKnownHeaders().GetSessionID()))
            qe::Guard::ThrowInvalidOperationException(as_wstring(kInfoExecute), LoadResourceString(msg::AgentSessionRefused),
                                                      QE_THROW_PLACE(kInfoExecute));
        ko::CoInitializeEx const com;
        xml::pdocument body;
        if (!body.put_xml_text(request->GetBody()) || !body.get_root().valid())
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RepositoryRequestNotValid),
                                                      QE_THROW_PLACE(kInfoExecute));
        std::wstring const type =
            strlower(body.get_checked_node(L"/GetZemRepositoryInfo").get_checked_attribute(L"type").get_text().wstr());
        bool const installs = type == L"all" || type == L"install";
        bool const patches = type == L"all" || type == L"patch";
        if (!installs && !patches)
            qe::Guard::ThrowInvalidOperationException(BadValueText(L"softType"), QE_THROW_PLACE(kInfoExecute));

        xml::pdocument document;
        document << xml::instruction(L"xml", L"version=\"1.0\" encoding=\"utf-8\"");
        xml::pnode root = document << xml::element(L"ZemRepositoryInfo");
        root << xml::attribute(L"version") << L"1.0";
        xml::pnode list = root << xml::element(L"SoftwareList");

        SmartPtr<IRepositoryService> const repository(
            CActivityHelper::GetService(provider, typeid(IRepositoryService)));
        for (auto const& [id, info] : repository->GetSoftwareList()) {
            if (!(installs && id.type == IRepositoryService::Install) &&
                !(patches && id.type == IRepositoryService::Patch))
                continue;
            xml::pnode software = list << xml::element(L"Software");
            software << xml::attribute(L"name") << info.name;
            software << xml::attribute(L"type") << KindXml(id.type);
            software << xml::attribute(L"buildDate") << qe::SystemTime2Iso8601Time(info.buildDate.systemtime());
            software << xml::attribute(L"description") << info.description;
            xml::pnode version = software << xml::element(L"Version");
            version << xml::attribute(L"version") << std::to_wstring(id.version);
            version << xml::attribute(L"build") << std::to_wstring(id.build);
            if (info.patchInfo) {
                TextChild(software, L"Severity", info.patchInfo->severity);
                TextChild(software, L"Packet", info.patchInfo->packet);
                xml::pnode components = software << xml::element(L"Components");
                for (std::wstring const& component : info.patchInfo->components)
                    TextChild(components, L"Component", component);
            }
        }

        // The message id is the sender's: it must be one plain file name.
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        std::wstring const messageId = request->GetHeaders()->GetWellKnownHeaders().GetMessageID();
        std::wstring const path =
            PlainChildPath(server->GetTempDirectory(), messageId + L".vtrps", L"MessageID", kInfoExecute);
        // The listing is the reply's attachment alone: it goes once the reply
        // is sent, and so does what a failed save left of it.
        CActivityHelper::SetTempFiles(SmartPtr<Velix::CDependencyObject>(this), m_dpTempFiles, path);
        if (!document.save_xml(as_string(path, 0)))
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RepositoryListNotSaved),
                                                      QE_THROW_PLACE(kInfoExecute));
        SetValue(m_dpFile, _value_t(path));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kInfoPrefix, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

// ---- the changes

wchar_t const* const CApplyZemRepositoryActivity::m_name = L"ApplyZemRepositoryActivity";
SmartPtr<Velix::CDependencyProperty> const CApplyZemRepositoryActivity::m_dpInMessage =
    RegisterRepositoryProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CApplyZemRepositoryActivity::m_dpOutMessage =
    RegisterRepositoryProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CApplyZemRepositoryActivity::m_dpException =
    RegisterRepositoryProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyZemRepositoryActivity::m_dpSessionActionInfo =
    RegisterRepositoryProperty(L"SessionActionInfo");

CApplyZemRepositoryActivity::CApplyZemRepositoryActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionActionInfo);
}

std::wstring CApplyZemRepositoryActivity::VersionText(std::uint32_t version, std::uint32_t build)
{
    return std::to_wstring(version >> 16) + L"." + std::to_wstring(version & 0xFFFFu) + L"." +
           std::to_wstring(build >> 16) + L"." + std::to_wstring(build & 0xFFFFu);
}

void CApplyZemRepositoryActivity::MoveWithoutReplacing(std::wstring const& source, std::wstring const& destination,
                                                       char const* function)
{
    // No MOVEFILE_REPLACE_EXISTING: a file already at the destination stays
    // and the move fails with ERROR_ALREADY_EXISTS.
    if (!MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_COPY_ALLOWED)) {
        DWORD const error = GetLastError();
        qe::Guard::ThrowSystemException(static_cast<int>(error), QE_THROW_PLACE(function));
    }
}

Velix::CActivity::EStatus CApplyZemRepositoryActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<CSessionActionHolder> const holder(new CSessionActionHolder);
    SmartPtr<CSessionActionWriter> current;
    try {
        ResultRecord record;
        std::list<ResultRecord> results;
        SmartPtr<velix::messaging::IMessage> const request = RepositoryRequest(*this, m_dpInMessage, kApplyZemRepositoryExecute);
        std::wstring const sessionId = request->GetHeaders()->GetWellKnownHeaders().GetSessionID();
        SmartPtr<CSession> const session = SessionOf(provider, sessionId);
        std::wstring const userName = session->GetUserName();
        std::wstring const userSid = session->GetUserSid();

        SmartPtr<IRepositoryService> const repository(
            CActivityHelper::GetService(provider, typeid(IRepositoryService)));
        ko::CoInitializeEx const com;
        xml::pdocument body;
        if (!body.put_xml_text(request->GetBody()) || !body.get_root().valid())
            qe::Guard::ThrowInvalidOperationException(as_wstring(kApplyZemRepositoryExecute),
                                                      LoadResourceString(msg::RequestBodyNotValid),
                                                      QE_THROW_PLACE(kApplyZemRepositoryExecute));

        xml::pnodelist const items = body >> xml::nodelist(L"//ApplyZemRepository/SoftwareList/Software");
        for (LONG i = 0; i < items.length(); ++i) {
            xml::pnode const item = items.item(i);
            current = SmartPtr<CSessionActionWriter>(new CSessionActionWriter(514, 515, 514, 515));
            current->AddParameter(userName);
            current->AddParameter(userSid);
            std::wstring const action = item.get_checked_attribute(L"action").get_text().wstr();
            current->AddParameter(action == L"add"      ? LoadResourceString(msg::RepositoryActionAdd)
                                  : action == L"remove" ? LoadResourceString(msg::RepositoryActionRemove)
                                                        : action);
            std::wstring const type = strlower(item.get_checked_attribute(L"type").get_text().wstr());
            if (type == L"install")
                record.type = IRepositoryService::Install;
            else if (type == L"patch")
                record.type = IRepositoryService::Patch;
            else
                qe::Guard::ThrowInvalidOperationException(as_wstring(kApplyZemRepositoryExecute), BadValueText(L"type"),
                                                          QE_THROW_PLACE(kApplyZemRepositoryExecute));
            xml::pnode const version = item.get_checked_node(L"Version");
            record.version = NumberAttribute(version, L"version");
            record.build = NumberAttribute(version, L"build");
            current->AddParameter(VersionText(record.version, record.build));
            current->AddParameter(KindDisplay(record.type));

            try {
                if (action == L"add") {
                    xml::pnode const references = item.get_node(L"References");
                    if (!references.valid())
                        qe::Guard::ThrowInvalidOperationException(
                            as_wstring(kApplyZemRepositoryExecute), LoadResourceString(msg::RepositoryReferencesMissing),
                            QE_THROW_PLACE(kApplyZemRepositoryExecute));
                    SmartPtr<Tiberan::IFileSystemService> const files(
                        CActivityHelper::GetService(provider, typeid(Tiberan::IFileSystemService)));
                    std::vector<std::wstring> paths;
                    // The repository keeps copies: the files moved here are
                    // removed once it has them (or has refused them), since
                    // the message's own clean-up knows only their old names.
                    std::vector<std::wstring> moved;
                    struct CMovedFiles {
                        std::vector<std::wstring>& files;
                        ~CMovedFiles()
                        {
                            for (std::wstring const& file : files)
                                DeleteFileW(file.c_str());
                        }
                    } const cleanup{moved};
                    xml::pnodelist const names = references >> xml::nodelist(L"Reference");
                    for (LONG n = 0; n < names.length(); ++n) {
                        std::wstring const name = names.item(n).get_text().wstr();
                        // The reference names the file in the repository:
                        // one plain name, never a path of the sender's.
                        RequirePlainName(name, L"Reference", kApplyZemRepositoryExecute);
                        SmartPtr<velix::data::IReadStream> const stream = request->GetAttachments().GetAttachment(name);
                        SmartPtr<velix::data::IFileReadStream> const file(stream);
                        std::wstring const arrived = file->GetFileName();
                        std::wstring const folder = files->SplitPath(arrived).first;
                        std::wstring const wanted = files->SplitPath(name).second;
                        std::wstring const destination = PlainChildPath(folder, wanted, L"Reference", kApplyZemRepositoryExecute);
                        if (destination != arrived) {
                            MoveWithoutReplacing(arrived, destination, kApplyZemRepositoryExecute);
                            moved.push_back(destination);
                        }
                        paths.push_back(destination);
                    }
                    repository->AddSoftware(sessionId, record.type, record.version, record.build, paths);
                } else if (action == L"remove") {
                    repository->RemoveSoftware(sessionId, record.type, record.version, record.build);
                } else {
                    qe::Guard::ThrowInvalidOperationException(as_wstring(kApplyZemRepositoryExecute), BadValueText(L"action"),
                                                              QE_THROW_PLACE(kApplyZemRepositoryExecute));
                }
                record.success = true;
                record.error = SmartPtr<qe::CExceptionHolder>();
            } catch (EGeneric const& e) {
                current->SetError(e);
                record.success = false;
                record.error = SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e));
                CActivityHelper::WriteTraceEx(provider, kApplyZemRepositoryPrefix, e);
            }
            results.push_back(record);
            holder->Add(SmartPtr<IWriteHelperNode>(current));
            current = SmartPtr<CSessionActionWriter>();
        }

        xml::pdocument reply;
        xml::pnode root = reply << xml::element(L"ApplyZemRepository.Response");
        xml::pnode list = root << xml::element(L"SoftwareList");
        for (ResultRecord const& result : results) {
            xml::pnode software = list << xml::element(L"Software");
            software << xml::attribute(L"type") << KindXml(result.type);
            software << xml::attribute(L"responseCode") << (result.success ? L"OK" : L"Error");
            xml::pnode version = software << xml::element(L"Version");
            version << xml::attribute(L"version") << std::to_wstring(result.version);
            version << xml::attribute(L"build") << std::to_wstring(result.build);
            if (!result.success && result.error)
                velix::messaging::FormatExceptionToXml(software, result.error->GetException());
        }
        SetValue(m_dpOutMessage,
                 _value_t(CActivityHelper::CreateMessage(provider, L"ApplyZemRepository.Response", reply)));
        SetValue(m_dpSessionActionInfo, holder->GetValue());
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kApplyZemRepositoryPrefix, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        if (current) {
            current->SetError(e);
            holder->Add(SmartPtr<IWriteHelperNode>(current));
        }
        SetValue(m_dpSessionActionInfo, holder->GetValue());
    }
    return Closed;
}

// ---- a refused change

wchar_t const* const CApplyZemRepositoryErrorActivity::m_name = L"CApplyZemRepositoryErrorActivity";
SmartPtr<Velix::CDependencyProperty> const CApplyZemRepositoryErrorActivity::m_dpSessionId =
    RegisterRepositoryProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CApplyZemRepositoryErrorActivity::m_dpException =
    RegisterRepositoryProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyZemRepositoryErrorActivity::m_dpSessionActionInfo =
    RegisterRepositoryProperty(L"SessionActionInfo");

CApplyZemRepositoryErrorActivity::CApplyZemRepositoryErrorActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CApplyZemRepositoryErrorActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<qe::CExceptionHolder> const held = value_cast<SmartPtr<qe::CExceptionHolder>>(GetValue(m_dpException));
    std::wstring const sessionId = GetValue(m_dpSessionId).as_wstring();
    SmartPtr<CSession> const session = SessionOf(provider, sessionId);

    SmartPtr<ITrackingService::CSessionActionInfo> const entry(new ITrackingService::CSessionActionInfo);
    entry->eventCode = 515;
    entry->messageTemplate = 515;
    entry->time = _time_t::time();
    entry->result = 1;
    entry->parameters = {L"", session->GetUserName(),
                         held ? velix::messaging::GetMessageExceptionDescription(held->GetException())
                              : std::wstring()};
    SetValue(m_dpSessionActionInfo, _value_t(entry));
    return Closed;
}

} // namespace VelixServer
