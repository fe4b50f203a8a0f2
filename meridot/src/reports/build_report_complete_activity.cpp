// The end of a clients report: the agents' results merged into one report
// file, the build record and the record of the agents that aborted; and
// the abort of running reports.

#include <list>
#include <string>

#include "drumlet/execution_context.h"
#include "drumlet/queues.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/operation_context.h"
#include "meridot/report_activities.h"
#include "meridot/session_action_writer.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/task_context.h"
#include "rixserver/zem_object.h"
#include "saffen/merge_contexts.h"
#include "saffen/rix_service.h"
#include "report_steps.h"

namespace VelixServer {

namespace {

using velix::messaging::IMessage;
using ReportCompleteRecord = CSendMessage2ClientsActivity::COperationContext;

// Ends a clients report and passes on requests to abort running ones. Execute turns the collected
// agent records into merge contexts through GetMergeContexts, hands them under one root context to
// the merge service and publishes the path of the merged file. Input and output both go through
// dependency properties, and an EGeneric raised in the main work ends up in the Exception property
// while the activity still closes. The abort side shares no state with that: it looks up the
// requesting user's running reports in the store and puts one exception object into the queue each
// of them waits on.
char const kReportCompleteExecute[] = "VelixServer::CBuildReportCompleteActivity::Execute";
char const kReportCompleteContexts[] = "VelixServer::CBuildReportCompleteActivity::GetMergeContexts";

SmartPtr<Velix::CDependencyProperty> RegisterReportCompleteProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

// Unpacks the list of generic objects into typed records, keeping the order. No value gives an
// empty list, so a report without results still reaches the merge.
std::list<SmartPtr<ReportCompleteRecord>> ReportCompleteRecordsOf(_value_t const& value)
{
    std::list<SmartPtr<ReportCompleteRecord>> records;
    if (!value.has_value())
        return records;
    for (SmartPtr<SmartPtrObj> const& entry : static_cast<std::list<SmartPtr<SmartPtrObj>>>(value)) {
        // A null entry and an entry of another type both come out of the cast as null, so either
        // one ends the report with an exception instead of being skipped.
        auto* const record = dynamic_cast<ReportCompleteRecord*>(entry.get());
        if (record == nullptr)
            qe::Guard::ThrowNullPointerException(L"spOperationContext", QE_THROW_PLACE(kReportCompleteContexts));
        records.push_back(SmartPtr<ReportCompleteRecord>(record));
    }
    return records;
}

Rix::CObjectKey ReportCompleteKeyOf(SmartPtr<ReportCompleteRecord> const& record)
{
    SmartPtr<Rix::CObjectKey> const key = record->GetKey();
    if (!key)
        qe::Guard::ThrowNullPointerException(L"m_spKey", QE_THROW_PLACE(kReportCompleteContexts));
    return *key;
}

std::wstring ReportCompleteText(_value_t const& value) { return value.has_value() ? value.as_wstring() : std::wstring(); }

// An agent's reply that is no exception: aborted, or the file of its result.
// A body that cannot be read counts as an abort.
bool ReportCompleteAborted(SmartPtr<IMessage> const& reply, std::wstring& resultFile)
{
    bool aborted = true;
    xml::pdocument body;
    try {
        ko::CoInitializeEx const com;
        if (!body.put_xml_text(reply->GetBody()) || !body.get_root().valid())
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RequestBodyNotValid),
                                                      QE_THROW_PLACE(kReportCompleteContexts));
        // The comparison is exact and case-sensitive: "Abort" counts as an abort, while any other
        // text, "abort" included, means that a result file is expected.
        aborted = body.get_checked_node(L"/BuildReport.Response/@responseCode").get_text().wstr() == L"Abort";
    } catch (EGeneric const&) {
        return true;
    }
    if (aborted)
        return true;
    // The file the receiving side wrote, never a path made from the name.
    std::wstring const name = body.get_checked_node(L"/BuildReport.Response/Reference").get_text().wstr();
    // Errors from here on are not caught in this function. They pass through GetMergeContexts to
    // the catch in Execute, so a missing attachment fails the whole report, whereas an unreadable
    // body costs one agent's part.
    SmartPtr<velix::data::IReadStream> const stream = reply->GetAttachments().GetAttachment(name);
    auto* const file = dynamic_cast<velix::data::IFileReadStream*>(stream.get());
    if (file == nullptr)
        qe::Guard::ThrowInvalidOperationException(L"GetAttachmentFileName", QE_THROW_PLACE(kReportCompleteContexts));
    // Written on this path alone, so the caller may use resultFile only after a false return.
    resultFile = file->GetFileName();
    return false;
}

} // namespace

wchar_t const* const CBuildReportCompleteActivity::m_name = L"BuildReportCompleteActivity";
SmartPtr<Velix::CDependencyProperty> const CBuildReportCompleteActivity::m_dpFormatSetting =
    RegisterReportCompleteProperty(L"FormatSetting");
SmartPtr<Velix::CDependencyProperty> const CBuildReportCompleteActivity::m_dpResults = RegisterReportCompleteProperty(L"Results");
// Set after the merge has returned; a run that fails earlier leaves it as it was.
SmartPtr<Velix::CDependencyProperty> const CBuildReportCompleteActivity::m_dpFileName = RegisterReportCompleteProperty(L"FileName");
SmartPtr<Velix::CDependencyProperty> const CBuildReportCompleteActivity::m_dpSessionActionInfo =
    RegisterReportCompleteProperty(L"SessionActionInfo");
// Set only when at least one agent counts as aborted, so readers must be ready to find no value.
SmartPtr<Velix::CDependencyProperty> const CBuildReportCompleteActivity::m_dpSessionAbortInfo =
    RegisterReportCompleteProperty(L"SessionAbortInfo");
// Holds the merged report's own path first and then the agents' result files, in the order of
// their records.
SmartPtr<Velix::CDependencyProperty> const CBuildReportCompleteActivity::m_dpTempFiles = RegisterReportCompleteProperty(L"TempFiles");
// Works both ways: an exception already set on entry stops the merge, and one raised by Execute is
// stored here in turn.
SmartPtr<Velix::CDependencyProperty> const CBuildReportCompleteActivity::m_dpException = RegisterReportCompleteProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CBuildReportCompleteActivity::m_dpReportType =
    RegisterReportCompleteProperty(L"ReportType");
SmartPtr<Velix::CDependencyProperty> const CBuildReportCompleteActivity::m_dpMessage = RegisterReportCompleteProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CBuildReportCompleteActivity::m_dpObjectKeys =
    RegisterReportCompleteProperty(L"ObjectKeys");

CBuildReportCompleteActivity::CBuildReportCompleteActivity() : Velix::CActivity(151)
{
    RegisterProperty(m_dpFormatSetting);
    RegisterProperty(m_dpResults);
    RegisterProperty(m_dpFileName);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpSessionAbortInfo);
    RegisterProperty(m_dpTempFiles);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpReportType);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpObjectKeys);
}

Velix::CActivity::EStatus CBuildReportCompleteActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<CSessionActionWriter> const writer(new CSessionActionWriter(282, 283, 852, 853));
    // The record's parameters go in as requester, report type and then host names; the server
    // report keeps the same order, with a fixed text in place of the host names.
    report::AddRequester(provider, report::ObjectOf<IMessage>(GetValue(m_dpMessage)), *writer);
    writer->AddParameter(ReportCompleteText(GetValue(m_dpReportType)));
    try {
        // Throwing the earlier exception again sends it through the same catch as a new one, so it
        // is traced, stored and written into the build record, and no output path is requested.
        if (SmartPtr<qe::CExceptionHolder> const earlier = report::ObjectOf<qe::CExceptionHolder>(GetValue(m_dpException)))
            throw EGeneric(earlier->GetException());
        std::wstring const output = report::NewReportPath(provider, kReportCompleteExecute);
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        // This call also sets TempFiles and, where needed, SessionAbortInfo. As it comes before
        // the merge, both are in place even if the merge then throws.
        IMergeService::ContextList const contexts = GetMergeContexts(provider, output, model);
        std::list<Rix::CObjectKey> keys;
        for (SmartPtr<ReportCompleteRecord> const& record : ReportCompleteRecordsOf(GetValue(m_dpResults)))
            keys.push_back(ReportCompleteKeyOf(record));
        writer->AddParameter(report::HostNames(model->GetRix(), keys));
        SmartPtr<IMergeService::IRootContext> const root(
            new BuildReport::CRootContext(ReportCompleteText(GetValue(m_dpFormatSetting))));
        root->SetContexts(contexts);
        SmartPtr<IMergeService>(CActivityHelper::GetService(provider, typeid(IMergeService)))->Merge(root, output);
        SetValue(m_dpFileName, _value_t(output));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CBuildReportCompleteActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        writer->SetError(e);
    }
    // Stands outside the try block so that the record is published for failed runs as well as for
    // good ones.
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

// Builds one context per record, in the same order, with no null among them, since every branch
// ends in an OK, error or abort context. Take three agents A, B and C, where A replied with a
// file, B with an exception and C has no result: the contexts are OK, error and abort, TempFiles
// holds the output path and A's file, and the abort record names C.
IMergeService::ContextList CBuildReportCompleteActivity::GetMergeContexts(SmartPtr<qe::IServiceProvider> const& provider,
                                                                          std::wstring const& outputPath,
                                                                          SmartPtr<IRixService> const& model)
{
    std::list<std::wstring> files{outputPath};
    std::wstring abortedNames;
    SmartPtr<CSessionActionWriter> const aborted(new CSessionActionWriter(290, 290, 854, 855));
    report::AddRequester(provider, report::ObjectOf<IMessage>(GetValue(m_dpMessage)), *aborted);
    SmartPtr<Rix::IRix> const store = model->GetRix();

    IMergeService::ContextList contexts;
    for (SmartPtr<ReportCompleteRecord> const& record : ReportCompleteRecordsOf(GetValue(m_dpResults))) {
        Rix::CObjectKey const key = ReportCompleteKeyOf(record);
        SmartPtr<CZemObject> const agent = value_cast<SmartPtr<CZemObject>>(_value_t(store->Select(key)));
        if (!agent)
            qe::Guard::ThrowNullPointerException(L"spObject", QE_THROW_PLACE(kReportCompleteContexts));
        std::wstring const name = agent->GetHostName();
        std::wstring const type = key.GetObjectType().GetTypeValue();
        std::wstring const objectClass = key.GetObjectType().GetObjectClass().GetClassValue();
        std::wstring const id = key.GetInstanceID();

        // The smart pointer keeps the object alive while the raw pointers below are in use. With
        // no result both casts give null, which leads to the last branch.
        SmartPtr<SmartPtrObj> const result = record->GetResult();
        auto* const reply = dynamic_cast<IMessage*>(result.get());
        auto* const failure = dynamic_cast<qe::CExceptionHolder*>(result.get());
        SmartPtr<IMergeService::IContext> context;
        bool abortedHere = false;
        // Exception replies have to be sorted out first: ReportCompleteAborted would look for a
        // response code in their body, and they could count as aborts instead of errors.
        if (reply != nullptr && velix::messaging::IsMessageException(SmartPtr<IMessage const>(reply))) {
            context = SmartPtr<IMergeService::IContext>(
                new BuildReport::CErrorContext(reply->GetBody(), type, objectClass, id, name, false));
        } else if (reply != nullptr) {
            std::wstring file;
            abortedHere = ReportCompleteAborted(SmartPtr<IMessage>(reply), file);
            if (!abortedHere) {
                files.push_back(file);
                context = SmartPtr<IMergeService::IContext>(
                    new BuildReport::COKContext(file, type, objectClass, id, name, false));
            }
        } else if (failure != nullptr) {
            context = SmartPtr<IMergeService::IContext>(new BuildReport::CErrorContext(
                CActivityHelper::Exception2XmlString(failure->GetException()), type, objectClass, id, name, false));
        } else {
            abortedHere = true;
        }
        // An abort reply and a missing result meet here and are treated alike. Names are joined in
        // record order, so aborted hosts A and C give "A, C".
        if (abortedHere) {
            context = SmartPtr<IMergeService::IContext>(
                new BuildReport::CAbortContext(type, objectClass, id, name, false));
            if (!abortedNames.empty())
                abortedNames += L", ";
            abortedNames += name;
        }
        contexts.push_back(context);
    }
    _value_t list{std::list<std::wstring>(files.begin(), files.end())};
    SetValue(m_dpTempFiles, list);
    if (!abortedNames.empty()) {
        aborted->AddParameter(ReportCompleteText(GetValue(m_dpReportType)));
        aborted->AddParameter(abortedNames);
        SetValue(m_dpSessionAbortInfo, aborted->GetValue());
    }
    return contexts;
}

// ------------------------------------------------------------ the abort

wchar_t const* const CAbortReportActivity::m_name = L"AbortReportActivity";
SmartPtr<Velix::CDependencyProperty> const CAbortReportActivity::m_dpMessage = RegisterReportCompleteProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CAbortReportActivity::m_dpException = RegisterReportCompleteProperty(L"Exception");

CAbortReportActivity::CAbortReportActivity() : Velix::CActivity(155)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CAbortReportActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<qe::CExceptionHolder> request;
    try {
        // Thrown and caught at once so that the holder carries an exception complete with its text
        // and place; the same holder then goes into each matching queue.
        qe::Guard::ThrowAbortOperationException(L"AbortReport", LoadResourceString(msg::ReportAbortRequested),
                                                QE_THROW_PLACE("VelixServer::CAbortReportActivity::Execute"));
    } catch (EGeneric const& e) {
        request = SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e));
    }
    try {
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        // Only the reports of the session user who asks: the request names
        // no report, and another user's report is not this user's to stop.
        std::wstring const user = strlower(report::RequesterSid(provider, report::ObjectOf<IMessage>(GetValue(m_dpMessage))));
        // Stops here because "-" stands for an unknown user, and going on would match any task
        // whose stored user is the same mark.
        if (user == L"-") {
            CActivityHelper::WriteTrace(provider, L"[VelixServer::CAbortReportActivity::Execute] The user of the "
                                                  L"request is not known: no report is aborted");
            return Closed;
        }
        SmartPtr<Velix::ICoreRuntime> const core = GetCoreRuntime();
        SmartPtr<Velix::IRuntimeQueuingService> const queuing(core->GetService(typeid(Velix::IRuntimeQueuingService)));
        if (!queuing)
            qe::Guard::ThrowNullPointerException(L"spQueuing", QE_THROW_PLACE("VelixServer::CAbortReportActivity::Execute"));
        for (SmartPtr<Rix::CRixObject> const& object : model->GetRix()->Select(Rix::MakeObjectClass(L"TaskContext"))) {
            auto* const task = dynamic_cast<CBuildReportTaskContext*>(object.get());
            // Both sides are in lower case, so the letter case of the SID does not matter.
            if (task == nullptr || strlower(task->GetUserSid()) != user)
                continue;
            // Must be the name under which the running report created its queue. A server report's
            // queue is named after its activity, and its OperationEnd takes an object in it as an
            // abort request.
            wchar_t const* const queue =
                task->IsServerReport() ? CBuildServerReportActivity::m_name : CSendMessage2ClientsActivity::m_name;
            _GUID const instance = task->GetInstanceID();
            // A report may have ended since the Select; the inner catch keeps one such failure
            // from stopping the requests to the remaining ones.
            try {
                queuing->EnqueueItem(instance, queue, _value_t(request));
            } catch (EGeneric const&) {
                CActivityHelper::WriteTrace(provider, L"Instance %s not found",
                                            qe::CGuid(instance).toString().c_str());
            }
        }
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CAbortReportActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

} // namespace VelixServer
