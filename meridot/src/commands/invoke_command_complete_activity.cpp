// The end of a console's command: the agents' results merged into the
// response, the software passports they returned stored, the journal entry.

#include <list>
#include <string>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/command_activities.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/operation_context.h"
#include "meridot/session_action_writer.h"
#include "platform/format.h"
#include "platform/safe_child_path.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/data_streams.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/zem_object.h"
#include "saffen/merge_contexts.h"
#include "saffen/rix_service.h"
#include "saffen/sw_passport_service.h"

namespace VelixServer {

namespace {

using velix::messaging::IMessage;
using InvokeCommandCompleteRecord = CSendMessage2ClientsActivity::COperationContext;
using InvokeCommandCompleteObjectList = std::list<SmartPtr<SmartPtrObj>>;

// The narrow strings mark throw places; the wide one with the same text as kAttachData is passed
// as the exception's operation.
char const kInvokeCommandCompleteExecute[] = "VelixServer::CInvokeCommandCompleteActivity::Execute";
char const kAttachData[] = "VelixServer::CInvokeCommandCompleteActivity::GetMessageAttachData";
wchar_t const kAttachDataName[] = L"VelixServer::CInvokeCommandCompleteActivity::GetMessageAttachData";
wchar_t const kComponentCommand[] = L"InvokeComponentCommand";

// The journal entries: the command, the passports stored, one passport failed.
constexpr std::uint32_t kCommandEvents[] = {10, 12, 810, 812};
// The codes repeat in pairs here, whereas the command's table has four different ones. The order
// matters, as Writer hands them on by position.
constexpr std::uint32_t kPassportEvents[] = {614, 615, 614, 615};

SmartPtr<Velix::CDependencyProperty> RegisterInvokeCommandCompleteProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

// Taking the array by reference with its size makes a table of any other length than four a
// compile error.
SmartPtr<CSessionActionWriter> Writer(std::uint32_t const (&events)[4])
{
    return SmartPtr<CSessionActionWriter>(new CSessionActionWriter(events[0], events[1], events[2], events[3]));
}

[[noreturn]] void InvokeCommandCompleteRefuse(std::wstring const& operation, unsigned text, char const* function)
{
    qe::Guard::ThrowInvalidOperationException(operation, LoadResourceString(text), QE_THROW_PLACE(function));
}

// Reads a property that may be unset. No value, or a value that is not an object, gives a null
// pointer, so callers test the pointer and not the property.
template <class T>
SmartPtr<T> InvokeCommandCompleteObjectOf(_value_t const& value)
{
    return value.has_value() && value.is_object() ? value_cast<SmartPtr<T>>(value) : SmartPtr<T>();
}

// Gives a list by value; an unset property counts as an empty one.
InvokeCommandCompleteObjectList InvokeCommandCompleteListOf(_value_t const& value) { return value.has_value() ? static_cast<InvokeCommandCompleteObjectList>(value) : InvokeCommandCompleteObjectList(); }

// The vector is new on each call but points to the same records. GetMergeContextList relies on
// this when it leaves a file path in a record for StorePassports, which calls this function again.
std::vector<SmartPtr<InvokeCommandCompleteRecord>> RecordsOf(_value_t const& value)
{
    std::vector<SmartPtr<InvokeCommandCompleteRecord>> records;
    for (SmartPtr<SmartPtrObj> const& entry : InvokeCommandCompleteListOf(value))
        records.push_back(SmartPtr<InvokeCommandCompleteRecord>(entry));
    return records;
}

// A record's result can be a reply message, an exception holder or nothing. This function and
// FailureOf each pick out one kind and give null for the rest, so null from both means there is no
// result. A null record is allowed. Building a new SmartPtr from the raw pointer relies on the
// reference count living in the object itself.
SmartPtr<IMessage> ReplyOf(SmartPtr<InvokeCommandCompleteRecord> const& record)
{
    SmartPtr<SmartPtrObj> const result = record ? record->GetResult() : SmartPtr<SmartPtrObj>();
    auto* const reply = dynamic_cast<IMessage*>(result.get());
    return reply ? SmartPtr<IMessage>(reply) : SmartPtr<IMessage>();
}

SmartPtr<qe::CExceptionHolder> FailureOf(SmartPtr<InvokeCommandCompleteRecord> const& record)
{
    SmartPtr<SmartPtrObj> const result = record ? record->GetResult() : SmartPtr<SmartPtrObj>();
    auto* const held = dynamic_cast<qe::CExceptionHolder*>(result.get());
    return held ? SmartPtr<qe::CExceptionHolder>(held) : SmartPtr<qe::CExceptionHolder>();
}

// The key parts as the merge writes them.
struct InvokeCommandCompleteKeyParts {
    // The order of these fields is the order of the initialiser in InvokeCommandCompletePartsOf.
    // All three are strings, so a swap would compile and put the wrong text into the merged
    // response.
    std::wstring type;
    std::wstring objectClass;
    std::wstring id;
};

// Needs a record that is not null; a record without a key throws. Callers reach it after ReplyOf
// or FailureOf has found a result, or after StorePassports has tested the record.
InvokeCommandCompleteKeyParts InvokeCommandCompletePartsOf(SmartPtr<InvokeCommandCompleteRecord> const& record)
{
    SmartPtr<Rix::CObjectKey> const key = record->GetKey();
    if (!key)
        qe::Guard::ThrowNullPointerException(L"m_spKey", QE_THROW_PLACE(kInvokeCommandCompleteExecute));
    return {key->GetObjectType().GetTypeValue(), key->GetObjectType().GetObjectClass().GetClassValue(),
            key->GetInstanceID()};
}

// Prefers the description stored in the exception. If there is none, or reading it throws as well,
// the general text for the exception is used, so a failed look-up does not hide the error being
// reported.
std::wstring Description(EGeneric const& e)
{
    try {
        _value_t const text = e.get_value(qe::Guard::Param_Description);
        if (text.has_value())
            return text.as_wstring();
    } catch (EGeneric const&) {
        // No description: the text made from its kind stands for it.
    }
    return velix::messaging::GetMessageExceptionDescription(e);
}

// The file behind the attachment the node's text names.
std::wstring AttachmentFile(SmartPtr<IMessage> const& message, std::wstring const& name, unsigned text)
{
    // A null stream and one without a file behind it both fail the cast and are refused with the
    // caller's text.
    SmartPtr<velix::data::IReadStream> const stream = message->GetAttachments().GetAttachment(name);
    auto* const file = dynamic_cast<velix::data::IFileReadStream*>(stream.get());
    if (file == nullptr)
        InvokeCommandCompleteRefuse(kComponentCommand, text, kInvokeCommandCompleteExecute);
    return file->GetFileName();
}

// The caller picks the message for a file that does not load: StorePassports uses one for the
// agent's answer and another for the passport itself.
xml::pdocument LoadFile(std::wstring const& path, unsigned text)
{
    xml::pdocument document;
    if (!document.load_xml(as_string(path, 0)))
        InvokeCommandCompleteRefuse(L"VelixServer::CInvokeCommandCompleteActivity::Execute", text, kInvokeCommandCompleteExecute);
    return document;
}

} // namespace

wchar_t const* const CInvokeCommandCompleteActivity::m_name = L"InvokeCommandCompleteActivity";

SmartPtr<Velix::CDependencyProperty> const CInvokeCommandCompleteActivity::m_dpAction = RegisterInvokeCommandCompleteProperty(L"Action");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandCompleteActivity::m_dpResults = RegisterInvokeCommandCompleteProperty(L"Results");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandCompleteActivity::m_dpException = RegisterInvokeCommandCompleteProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandCompleteActivity::m_dpMessage = RegisterInvokeCommandCompleteProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandCompleteActivity::m_dpSessionActionInfo =
    RegisterInvokeCommandCompleteProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandCompleteActivity::m_dpCommandId = RegisterInvokeCommandCompleteProperty(L"CommandId");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandCompleteActivity::m_dpServicesList =
    RegisterInvokeCommandCompleteProperty(L"ServicesList");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandCompleteActivity::m_dpTempFiles = RegisterInvokeCommandCompleteProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandCompleteActivity::m_dpInMessage = RegisterInvokeCommandCompleteProperty(L"InMessage");

CInvokeCommandCompleteActivity::CInvokeCommandCompleteActivity() : Velix::CActivity(13)
{
    RegisterProperty(m_dpAction);
    RegisterProperty(m_dpResults);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpCommandId);
    RegisterProperty(m_dpServicesList);
    RegisterProperty(m_dpTempFiles);
    RegisterProperty(m_dpInMessage);
}

// Collects the agents' results into a response message and a set of journal entries. Ordinary
// commands and passport requests answer with merged text in the message body, other component
// commands with a merged file as an attachment. The status is Closed either way; a failure is
// found in m_dpException and in the command's journal entry.
Velix::CActivity::EStatus CInvokeCommandCompleteActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<CSessionActionHolder> const holder(new CSessionActionHolder());
    SmartPtr<CSessionActionWriter> const writer = Writer(kCommandEvents);
    // Done before the try block so that the command has its journal entry, with user and agents,
    // even when an earlier failure is about to be raised again.
    GetJournalDisplayInfo(provider, *writer);
    // The holder and this function share the writer, so the SetError in the catch block below
    // still reaches the entry added here.
    holder->Add(SmartPtr<IWriteHelperNode>(writer));

    try {
        // A failure left by an earlier step is thrown again on purpose: it then takes the same
        // route as one raised here, through the trace, m_dpException and the journal.
        if (SmartPtr<qe::CExceptionHolder> const earlier = InvokeCommandCompleteObjectOf<qe::CExceptionHolder>(GetValue(m_dpException)))
            throw EGeneric(earlier->GetException());
        std::wstring const command = static_cast<std::wstring>(GetValue(m_dpCommandId));
        // The request body is parsed again just for component commands; for others the left side
        // is false and IsPassportRequest is not called.
        bool const passport = command == kComponentCommand && IsPassportRequest();
        IMergeService::ContextList contexts = GetMergeContextList(command, passport);
        SmartPtr<IMergeService> const merge(CActivityHelper::GetService(provider, typeid(IMergeService)));
        if (command != kComponentCommand) {
            TextResponse(provider, merge, contexts);
        } else if (passport) {
            // Has to run before TextResponse, because it fills passport ids and dates into the
            // contexts and replaces those of failed passports with errors. Merged first, the
            // response would show none of that.
            StorePassports(provider, contexts, *holder);
            TextResponse(provider, merge, contexts);
        } else {
            FileResponse(provider, merge, contexts);
        }
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInvokeCommandCompleteActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        writer->SetError(e);
    }
    // Comes after the catch block and after StorePassports so that the value covers the entries
    // added on both the good and the failed path.
    SetValue(m_dpSessionActionInfo, holder->GetValue());
    return Closed;
}

// Applies the same test to the original request that CInvokeCommandActivity uses before it writes
// its passport record: serverProcess is exactly "true", the type is SoftwarePassport and GetSES is
// present. The two tests should change together. A missing ServerProcess element throws, while a
// missing type merely means that this is no passport request.
bool CInvokeCommandCompleteActivity::IsPassportRequest()
{
    // Placed first so that it outlives the XML document and nodes declared after it.
    ko::CoInitializeEx const com;
    SmartPtr<IMessage> const request = InvokeCommandCompleteObjectOf<IMessage>(GetValue(m_dpInMessage));
    if (!request)
        qe::Guard::ThrowNullPointerException(L"InMessage", QE_THROW_PLACE(kInvokeCommandCompleteExecute));
    xml::pdocument document;
    if (!document.put_xml_text(request->GetBody()))
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RequestBodyNotValid),
                                                  QE_THROW_PLACE(kInvokeCommandCompleteExecute));
    xml::pnode const invoke = document.get_checked_node(L"//InvokeCommand/Invoke");
    xml::pnode const serverProcess = invoke.get_attribute(L"serverProcess");
    if (!serverProcess.valid() || serverProcess.get_text().wstr() != L"true")
        return false;
    xml::pnode const part = invoke.get_node(L"ServerProcess");
    if (!part.valid())
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::ServerProcessMissing),
                                                  QE_THROW_PLACE(kInvokeCommandCompleteExecute));
    xml::pnode const type = part.get_attribute(L"type");
    return type.valid() && type.get_text().wstr() == L"SoftwarePassport" && part.exist_node(L"GetSES");
}

// Makes one context per result record, in the same order. StorePassports walks both lists side by
// side, so an entry may be empty but must not be left out: a reply, a target never sent and a
// local failure give an OK context, a null and an error context. A reply that cannot be read
// throws to Execute, and no response is built.
IMergeService::ContextList CInvokeCommandCompleteActivity::GetMergeContextList(std::wstring const& command,
                                                                              bool passport)
{
    ko::CoInitializeEx const com;
    IMergeService::ContextList contexts;
    for (SmartPtr<InvokeCommandCompleteRecord> const& record : RecordsOf(GetValue(m_dpResults))) {
        SmartPtr<IMergeService::IContext> entry;
        if (SmartPtr<IMessage> const reply = ReplyOf(record)) {
            InvokeCommandCompleteKeyParts const key = InvokeCommandCompletePartsOf(record);
            // Tested before the command kinds, because an exception message carries its error as
            // the body and would fail the look-ups for rebootRequired or the attachment.
            if (velix::messaging::IsMessageException(reply)) {
                entry = SmartPtr<IMergeService::IContext>(
                    new InvokeCommand::CErrorContext(reply->GetBody(), key.type, key.objectClass, key.id));
            } else if (command == kComponentCommand) {
                std::wstring path;
                bool rebootRequired = false;
                GetMessageAttachData(reply, path, rebootRequired);
                // Kept for the passport store, which reads the same file.
                record->SetData(path);
                // Both contexts take the same arguments, but StorePassports later looks for
                // COKGetSesContext by its type in order to set the passport's id and date.
                if (passport)
                    entry = SmartPtr<IMergeService::IContext>(new InvokeCommand::COKGetSesContext(
                        path, key.type, key.objectClass, key.id, rebootRequired));
                else
                    entry = SmartPtr<IMergeService::IContext>(new InvokeCommand::COKAttachContext(
                        path, key.type, key.objectClass, key.id, rebootRequired));
            } else {
                bool rebootRequired = false;
                std::wstring data;
                GetMessageBodyData(reply, rebootRequired, data);
                entry = SmartPtr<IMergeService::IContext>(
                    new InvokeCommand::COKContext(key.type, key.objectClass, key.id, rebootRequired, data));
            }
        } else if (SmartPtr<qe::CExceptionHolder> const held = FailureOf(record)) {
            // The failure arose on the sending side, so there is no reply body to pass on; the
            // exception is turned into XML text for the same kind of error context.
            InvokeCommandCompleteKeyParts const key = InvokeCommandCompletePartsOf(record);
            entry = SmartPtr<IMergeService::IContext>(new InvokeCommand::CErrorContext(
                CActivityHelper::Exception2XmlString(held->GetException()), key.type, key.objectClass, key.id));
        }
        // A target never sent keeps its place with an empty entry.
        contexts.push_back(entry);
    }
    return contexts;
}

// Reads a reply whose result is in the body. rebootRequired is mandatory here, unlike in
// GetMessageAttachData. The data is the first of two known elements with its markup, and stays
// empty when the reply has neither.
void CInvokeCommandCompleteActivity::GetMessageBodyData(SmartPtr<IMessage> const& reply, bool& rebootRequired,
                                                        std::wstring& data)
{
    xml::pdocument body;
    if (!body.put_xml_text(reply->GetBody()) || !body.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(L"GetMessageParameter",
                                                  QE_THROW_PLACE("VelixServer::CInvokeCommandCompleteActivity::"
                                                                 "GetMessageBodyData"));
    xml::pnode const root = body.get_root();
    std::wstring const reboot = root.get_checked_attribute(L"rebootRequired").get_text().wstr();
    rebootRequired = _value_t(reboot).as_bool();
    // Cleared first because the caller's string is filled only if one of the two elements is
    // found. With both present, ApplyHWChangeConfiguration wins.
    data.clear();
    if (xml::pnode const hardware = root.get_node(L"ApplyHWChangeConfiguration"); hardware.valid())
        data = hardware.get_xml_text();
    else if (xml::pnode const subsystem = root.get_node(L"SecuritySubsystem"); subsystem.valid())
        data = subsystem.get_xml_text();
}

// Reads a reply whose result is an attached file and gives back that file's path. The Reference
// element is required, and its text is the attachment's name.
void CInvokeCommandCompleteActivity::GetMessageAttachData(SmartPtr<IMessage> const& reply, std::wstring& path,
                                                          bool& rebootRequired)
{
    xml::pdocument body;
    if (!body.put_xml_text(reply->GetBody()) || !body.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(kAttachDataName, QE_THROW_PLACE(kAttachData));
    xml::pnode const root = body.get_root();
    xml::pnode const reboot = root.get_attribute(L"rebootRequired");
    // A missing attribute counts as false, and so does other text such as "1" or "True".
    rebootRequired = reboot.valid() && reboot.get_text().wstr() == L"true";
    xml::pnode const reference = root.get_node(L"InvokeComponentCommand/Reference");
    if (!reference.valid())
        qe::Guard::ThrowInvalidOperationException(kAttachDataName, QE_THROW_PLACE(kAttachData));
    // The file the receiving side wrote, never a path made from the name.
    SmartPtr<velix::data::IReadStream> const stream =
        reply->GetAttachments().GetAttachment(reference.get_text().wstr());
    auto* const file = dynamic_cast<velix::data::IFileReadStream*>(stream.get());
    if (file == nullptr)
        qe::Guard::ThrowInvalidOperationException(kAttachDataName, QE_THROW_PLACE(kAttachData));
    path = file->GetFileName();
}

// Merges the contexts into text and sends it as the message body. The response's action name is
// derived from the request's, held in m_dpAction.
void CInvokeCommandCompleteActivity::TextResponse(SmartPtr<qe::IServiceProvider> const& provider,
                                                  SmartPtr<IMergeService> const& merge,
                                                  IMergeService::ContextList const& contexts)
{
    SmartPtr<IMergeService::IRootContext> const root(new InvokeCommand::CRootContext());
    root->SetContexts(contexts);
    std::wstring const text = merge->MergeToText(root);
    std::wstring const action = static_cast<std::wstring>(GetValue(m_dpAction));
    SetValue(m_dpMessage, _value_t(CActivityHelper::CreateMessage(
                              provider, velix::messaging::GetResponseActionName(action.c_str()), text)));
}

// Merges the contexts into a new file in the server's temporary directory and answers with a short
// message that refers to it. The file must be complete before a read stream is opened on it, so
// Merge comes before the attachment is added.
void CInvokeCommandCompleteActivity::FileResponse(SmartPtr<qe::IServiceProvider> const& provider,
                                                  SmartPtr<IMergeService> const& merge,
                                                  IMergeService::ContextList const& contexts)
{
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    // A generated name keeps responses built at the same time from writing to one file. The result
    // is optional, and without a path the response fails before anything is merged.
    std::optional<std::wstring> const path =
        platform::SafeChildPath(server->GetTempDirectory(), qe::CGuid::Generate()->toString() + L".xml");
    if (!path)
        qe::Guard::ThrowInvalidOperationException(L"GetTempDirectory", QE_THROW_PLACE(kInvokeCommandCompleteExecute));
    SmartPtr<IMergeService::IRootContext> const root(new InvokeCommand::CRootAttachContext());
    root->SetContexts(contexts);
    merge->Merge(root, *path);
    SmartPtr<Velix::CDependencyObject> const self(this);
    // Records the path in m_dpTempFiles, since the file has to remain after this method returns:
    // the response's attachment still reads from it.
    CActivityHelper::SetTempFiles(self, m_dpTempFiles, *path);

    // This is a second identifier, unrelated to the file's name on disk. The same value must
    // appear as the element's text, in externalInfo and as the attachment's name, or the receiver
    // could not match the reference to the attachment.
    std::wstring const name = qe::CGuid::Generate()->toString();
    xml::pdocument body;
    xml::pnode top = body << xml::element(L"InvokeCommand.Response");
    xml::pnode agents = top << xml::element(L"ResponseAgents");
    agents << name;
    agents << xml::attribute(L"externalInfo") << name;
    SmartPtr<IMessage> const message = CActivityHelper::CreateMessage(provider, L"InvokeCommand.Response", body);
    message->GetAttachments().Add(name,
                                  SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(*path)));
    SetValue(m_dpMessage, _value_t(message));
}

// Stores the passport from each good reply and updates the contexts to match. A failure concerns
// just its own agent: its context becomes an error, it gets a journal entry and the loop goes on.
// With three passports and one refused, two entries are added: one for the failure, then one that
// lists the two stored.
void CInvokeCommandCompleteActivity::StorePassports(SmartPtr<qe::IServiceProvider> const& provider,
                                                    IMergeService::ContextList& contexts, CSessionActionHolder& holder)
{
    ko::CoInitializeEx const com;
    SmartPtr<ISWPassportService> const passports(CActivityHelper::GetService(provider, typeid(ISWPassportService)));
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<IMessage> const request = InvokeCommandCompleteObjectOf<IMessage>(GetValue(m_dpInMessage));
    std::wstring userName = L"-";
    std::wstring userSid = L"-";
    if (request)
        GetSessionUserInfo(request, model, userName, userSid);
    // Prepared up front but added to the holder at the very end, once it is known whether there is
    // something to list.
    SmartPtr<CSessionActionWriter> const stored = Writer(kPassportEvents);
    stored->AddParameter(userName);
    stored->AddParameter(userSid);
    std::wstring lines;

    auto context = contexts.begin();
    for (SmartPtr<InvokeCommandCompleteRecord> const& record : RecordsOf(GetValue(m_dpResults))) {
        // The iterator is saved and moved on before the first `continue`, so records that are
        // skipped do not shift the pairing with the contexts.
        auto const position = context;
        if (context != contexts.end())
            ++context;
        // GetMergeContextList sets the data just for replies that brought a file. Failed agents
        // and those never sent have no path; their contexts stay as they are.
        if (!record || record->GetData().empty() || position == contexts.end())
            continue;
        std::wstring logText;
        try {
            xml::pdocument const answer = LoadFile(record->GetData(), msg::AttachmentNotXml);
            // This element's text is the name of a second attachment, the passport itself. The
            // first file is merely the component's answer that points to it.
            xml::pnode const aspect = answer.get_node(L"//SecuritySubsystemInfo/Component/Command/OutParam.Aspect");
            if (!aspect.valid())
                InvokeCommandCompleteRefuse(L"VelixServer::CInvokeCommandCompleteActivity::Execute", msg::RequestBodyNotValid, kInvokeCommandCompleteExecute);
            SmartPtr<IMessage> const reply = ReplyOf(record);
            if (!reply)
                InvokeCommandCompleteRefuse(L"VelixServer::CInvokeCommandCompleteActivity::Execute", msg::RequestBodyNotValid, kInvokeCommandCompleteExecute);
            // The passport is stored under the sender named in the reply's headers, not under the
            // key of the result record.
            SmartPtr<velix::network::CEndpointAddress> const from = reply->GetHeaders()->GetWellKnownHeaders().GetFrom();
            if (!from)
                InvokeCommandCompleteRefuse(L"VelixServer::CInvokeCommandCompleteActivity::Execute", msg::RequestBodyNotValid, kInvokeCommandCompleteExecute);
            velix::network::CEndpointComponent const sender = from->GetComponent();

            std::wstring const passportFile =
                AttachmentFile(reply, aspect.get_text().wstr(), msg::RequestBodyNotValid);
            xml::pdocument const passport = LoadFile(passportFile, msg::RequestBodyNotValid);
            xml::pnode const uniqueId = passport.get_node(L"/SoftwarePassport/UniqueId");
            xml::pnode const generated = passport.get_node(L"/SoftwarePassport/DateGenerated");
            if (!uniqueId.valid() || !generated.valid())
                InvokeCommandCompleteRefuse(L"VelixServer::CInvokeCommandCompleteActivity::Execute", msg::RequestBodyNotValid, kInvokeCommandCompleteExecute);
            std::wstring const id = uniqueId.get_text().wstr();
            std::wstring const dateText = generated.get_text().wstr();
            // Filled in before the passport is stored. That does no harm on a refusal, because the
            // catch block then replaces the whole context with an error.
            if (auto* const ses = dynamic_cast<InvokeCommand::COKGetSesContext*>(position->get())) {
                ses->SetPassportId(id);
                ses->SetDateGenerated(dateText);
            }
            std::int32_t const status =
                passports->SavePassport(sender.GetID(), sender.GetType(), sender.GetClass(),
                                        _time_t::mktime(as_string(dateText, 0)), id, passportFile);
            // Set once SavePassport has returned, so the failure entry names the agent for a
            // refused passport but has an empty text if the files could not be read or the call
            // itself threw.
            logText = CActivityHelper::CreatePassportLogRecord(model, sender.GetID());
            switch (status) {
            case 0:
            // Statuses 0 and 4 both count as success and go on to the line for the stored
            // passports. The cases below need no break, as the refusal does not return.
            case 4:
                break;
            case 3:
                InvokeCommandCompleteRefuse(L"VelixServer::CInvokeCommandCompleteActivity::Execute", msg::PassportRefused, kInvokeCommandCompleteExecute);
            case 2:
                InvokeCommandCompleteRefuse(L"VelixServer::CInvokeCommandCompleteActivity::Execute", msg::PassportNotStored, kInvokeCommandCompleteExecute);
            case 1:
                InvokeCommandCompleteRefuse(L"VelixServer::CInvokeCommandCompleteActivity::Execute", msg::PassportAgentNotRegistered,
                       kInvokeCommandCompleteExecute);
            default:
                // The status is signed but is formatted as unsigned, so -1 would be passed on as
                // 4294967295.
                qe::Guard::ThrowInvalidOperationException(
                    L"VelixServer::CInvokeCommandCompleteActivity::Execute",
                    platform::FormatW(LoadResourceString(msg::PassportStatusUnknown).c_str(),
                                      static_cast<unsigned>(status)),
                    QE_THROW_PLACE(kInvokeCommandCompleteExecute));
            }
            // Only a passport the store took is journaled as stored; one it
            // refused gets its own failure entry below.
            lines += L"\n" + CActivityHelper::CreatePassportLogRecord(model, sender.GetID(), id);
        } catch (EGeneric const& e) {
            CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInvokeCommandCompleteActivity::Execute] ", e);
            // The key cannot be missing here: the record has a path, and GetMergeContextList read
            // the same key before it set one.
            InvokeCommandCompleteKeyParts const key = InvokeCommandCompletePartsOf(record);
            *position = SmartPtr<IMergeService::IContext>(new InvokeCommand::CErrorContext(
                CActivityHelper::Exception2XmlString(e), key.type, key.objectClass, key.id));
            // A new writer for each failure, since the error belongs to the writer and would
            // otherwise mark the entry for the stored passports too.
            SmartPtr<CSessionActionWriter> const failed = Writer(kPassportEvents);
            failed->AddParameter(userName);
            failed->AddParameter(userSid);
            failed->AddParameter(logText);
            failed->SetError(e);
            holder.Add(SmartPtr<IWriteHelperNode>(failed));
        }
    }
    // Without a stored passport there is no success entry; the failure entries were added inside
    // the loop.
    if (lines.empty())
        return;
    stored->AddParameter(lines);
    holder.Add(SmartPtr<IWriteHelperNode>(stored));
}

// Fills the command's journal entry with six positional parameters: user name, user SID, sender
// name, sender id, command name and the list of agents with their results. Unknown users and
// senders appear as "-". A failure in the second half is traced and goes no further, so the
// response is still built and the writer keeps what was added up to that point.
void CInvokeCommandCompleteActivity::GetJournalDisplayInfo(SmartPtr<qe::IServiceProvider> const& provider,
                                                           CSessionActionWriter& writer)
{
    SmartPtr<IMessage> const request = InvokeCommandCompleteObjectOf<IMessage>(GetValue(m_dpInMessage));
    // Asked for with Get and tested, because the entry can do without the model here: the user
    // then stays "-".
    SmartPtr<IRixService> const model(provider->Get(typeid(IRixService)));
    std::wstring userName = L"-";
    std::wstring userSid = L"-";
    if (request && model)
        GetSessionUserInfo(request, model, userName, userSid);
    writer.AddParameter(userName);
    writer.AddParameter(userSid);
    writer.AddParameter(request ? GetSenderName(request) : std::wstring(L"-"));
    writer.AddParameter(request ? GetSenderInstanceId(request) : std::wstring(L"-"));
    try {
        _value_t const command = GetValue(m_dpCommandId);
        // An unset command id is passed as an empty string, so a run that failed before the
        // command was known can still be journaled.
        writer.AddParameter(
            GetInvokeCommandDisplayName(command.has_value() ? command.as_wstring() : std::wstring(), request));
        SmartPtr<Rix::IRix> const store =
            SmartPtr<IRixService>(CActivityHelper::GetService(provider, typeid(IRixService)))->GetRix();
        std::wstring lines;
        for (SmartPtr<InvokeCommandCompleteRecord> const& record : RecordsOf(GetValue(m_dpResults))) {
            SmartPtr<Rix::CObjectKey> const key = record ? record->GetKey() : SmartPtr<Rix::CObjectKey>();
            // A result without a key, or with one the model does not hold, ends the list. The
            // parameter is added after the loop, so a partial list is not written.
            if (!key)
                qe::Guard::ThrowNullPointerException(L"m_spKey", QE_THROW_PLACE(kInvokeCommandCompleteExecute));
            SmartPtr<CZemObject> const agent(store->Select(*key));
            if (!agent)
                qe::Guard::ThrowNullPointerException(L"spObject", QE_THROW_PLACE(kInvokeCommandCompleteExecute));
            // Each agent takes a line of its own: a line break, four tabs, the host name, a tab
            // and then the result text.
            lines += L"\n\t\t\t\t" + agent->GetHostName() + L"\t";
            // The order of the tests matters: a good reply comes first, so a reply that reaches
            // the next branch must be an exception message and can be parsed as one. After that
            // come local failures, and what is left had no result.
            if (ReplyOf(record) && !velix::messaging::IsMessageException(ReplyOf(record))) {
                lines += LoadResourceString(msg::CommandResultDone);
            } else if (SmartPtr<IMessage> const reply = ReplyOf(record)) {
                lines += LoadResourceString(msg::CommandResultFailed) + L": " + Description(velix::messaging::ParseMessageException(reply));
            } else if (SmartPtr<qe::CExceptionHolder> const held = FailureOf(record)) {
                lines += LoadResourceString(msg::CommandResultFailed) + L": " + Description(held->GetException());
            } else {
                lines += LoadResourceString(msg::CommandResultNone);
            }
        }
        writer.AddParameter(lines);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInvokeCommandCompleteActivity::GetJournalDisplayInfo] ",
                                      e);
    }
}

} // namespace VelixServer
