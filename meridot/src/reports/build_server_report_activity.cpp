// A server report: the report data source plug-in builds it on its own
// thread; its code comes back through the instance's queue and the result
// is merged into the report file the console gets.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drumlet/execution_context.h"
#include "drumlet/queues.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/report_activities.h"
#include "meridot/session_action_writer.h"
#include "messaging/send_steps.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "qe/async_delete_file_service.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rixserver/halcyra.h"
#include "saffen/merge_contexts.h"
#include "report_steps.h"

namespace VelixServer {

namespace {

using velix::messaging::IMessage;

// Runs a report plug-in from a DLL and turns its outcome into a merged report file. Execute loads
// a permitted library, opens a queue named after the activity and starts the build, then stays in
// the Executing state. OnComplete does no more than put the plug-in's code into that queue, and
// OperationEnd does the rest in the workflow's context: a number there is a result code, an object
// is an abort request. Finish then removes the queue and closes the activity. The library list and
// the loaded modules are shared by the whole process and guarded by one lock.
char const kServerReportExecute[] = "VelixServer::CBuildServerReportActivity::Execute";
char const kServerReportEnd[] = "VelixServer::CBuildServerReportActivity::OperationEnd";

SmartPtr<Velix::CDependencyProperty> RegisterServerReportProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

// The libraries a report may name when the machine names none, and those
// loaded so far. A loaded report library stays for the process: a build its
// data source could not stop may still run in it, and unloading would pull
// the code from under it.
struct ServerReportLibraries {
    // Guards both members below. It is not recursive, and ServerReportAllowed may take it, so that
    // function must not be called with the lock held.
    std::mutex lock;
    // Entries must be in lower case, because the requested name is lowered before it is looked up.
    std::vector<std::wstring> defaults{L"ferovin.dll", L"lusmere.dll"};
    std::map<std::wstring, HMODULE> loaded;
};

ServerReportLibraries& ServerReportLibraryState()
{
    static ServerReportLibraries state;
    return state;
}

// The machine's own list: a REG_MULTI_SZ of file names under the server's key.
wchar_t const kServerReportSettingsKey[] = L"SOFTWARE\\Brelmont\\Vantorel\\Server\\Security Server";
wchar_t const kServerReportLibrariesValue[] = L"ReportLibraries";

// A plain file name: the loader then looks in the program's library folder
// alone.
bool ServerReportPlainName(std::wstring const& name)
{
    // For example "ferovin.dll" passes, while "sub\ferovin.dll", "c:ferovin.dll" and "a..dll" do
    // not.
    return !name.empty() && name.find_first_of(L"\\/:") == std::wstring::npos && name.find(L"..") == std::wstring::npos;
}

// What the machine's setting allows, in lower case; the process's defaults
// when the value is missing. A value of another type leaves the defaults in
// force and a name that is not a plain file name is left out, each said in
// problem.
std::vector<std::wstring> ServerReportAllowed(std::wstring& problem)
{
    std::vector<BYTE> data;
    DWORD type = 0;
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerReportSettingsKey, 0, KEY_READ, &key);
    if (status == ERROR_SUCCESS) {
        DWORD size = 0;
        // Asks for the size and type alone; the second query fetches the data. If the value grows
        // in between, that query fails and the defaults apply.
        status = RegQueryValueExW(key, kServerReportLibrariesValue, nullptr, &type, nullptr, &size);
        if (status == ERROR_SUCCESS || status == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
            data.resize(size);
            status = RegQueryValueExW(key, kServerReportLibrariesValue, nullptr, &type, data.data(), &size);
            data.resize(size);
        }
        RegCloseKey(key);
    }
    if (status == ERROR_SUCCESS && type != REG_MULTI_SZ) {
        problem = L"the value is of type " + std::to_wstring(type) + L", not REG_MULTI_SZ; the built-in list stands";
        // Makes the wrong type look like a missing value so that the next test returns the
        // defaults.
        status = static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    }
    // Any failure to open or read the value ends here, not just a missing one. A value that exists
    // but is empty goes on instead and yields an empty list, which permits no library at all.
    if (status != ERROR_SUCCESS) {
        ServerReportLibraries& state = ServerReportLibraryState();
        std::lock_guard const guard(state.lock);
        return state.defaults;
    }
    std::vector<std::wstring> allowed;
    std::wstring const text = platform::FromUtf16LeBytes(data.data(), data.size());
    // Walks the zero-terminated names up to the empty one that ends the list. With "a.dll", zero,
    // "b.dll", zero, zero, the names start at 0 and 6, and the empty name at 12 stops the loop.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find(L'\0', start);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring const name = text.substr(start, end - start);
        start = end + 1;
        if (name.empty())
            break;
        if (ServerReportPlainName(name))
            allowed.push_back(strlower(name));
        else
            problem += (problem.empty() ? L"left out, not a plain file name: " : L", ") + name;
    }
    return allowed;
}

// Checks in a fixed order: a plain name, then the permitted list, then the modules already loaded.
// As the list is read again for each request, a library taken off it is refused for the next
// report even though it stays loaded.
HMODULE ServerReportLoad(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& fileName)
{
    // Anything but a plain file name counts as a library that is not there.
    if (!ServerReportPlainName(fileName))
        qe::Guard::ThrowSystemException(static_cast<int>(ERROR_MOD_NOT_FOUND), QE_THROW_PLACE(kServerReportExecute));
    std::wstring const key = strlower(fileName);
    std::wstring problem;
    std::vector<std::wstring> const allowed = ServerReportAllowed(problem);
    if (!problem.empty())
        CActivityHelper::WriteTrace(provider, L"[VelixServer::CBuildServerReportActivity::Execute] ReportLibraries: %s",
                                    problem.c_str());
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
        qe::Guard::ThrowSystemException(static_cast<int>(ERROR_ACCESS_DENIED), QE_THROW_PLACE(kServerReportExecute));
    ServerReportLibraries& state = ServerReportLibraryState();
    // Held across the load so that two reports asking for the same new library cannot both load it
    // and add it.
    std::lock_guard const guard(state.lock);
    if (auto const found = state.loaded.find(key); found != state.loaded.end())
        return found->second;
    HMODULE const module = LoadLibraryW(fileName.c_str());
    if (module == nullptr)
        qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE(kServerReportExecute));
    state.loaded.emplace(key, module);
    return module;
}

// The server itself as the report's one source.
struct ServerReportSource {
    // All four fields are strings and are filled by position in ServerReportSelf, so a changed
    // order would compile and mix up the values.
    std::wstring type;
    std::wstring objectClass;
    std::wstring id;
    std::wstring name;
};

ServerReportSource ServerReportSelf(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
    if (!self)
        qe::Guard::ThrowNullPointerException(L"spSelfServer", QE_THROW_PLACE(kServerReportEnd));
    Rix::CObjectKey const key = self->GetKey();
    return {key.GetObjectType().GetTypeValue(), key.GetObjectType().GetObjectClass().GetClassValue(),
            key.GetInstanceID(), self->GetHostName()};
}

std::wstring ServerReportText(_value_t const& value) { return value.has_value() ? value.as_wstring() : std::wstring(); }

} // namespace

// Also the name of the queue, which CAbortReportActivity uses to reach a running report; the two
// must agree.
wchar_t const* const CBuildServerReportActivity::m_name = L"BuildServerReportActivity";
SmartPtr<Velix::CDependencyProperty> const CBuildServerReportActivity::m_dpReportDll = RegisterServerReportProperty(L"ReportDll");
SmartPtr<Velix::CDependencyProperty> const CBuildServerReportActivity::m_dpRequestReportFile =
    RegisterServerReportProperty(L"RequestReportFile");
SmartPtr<Velix::CDependencyProperty> const CBuildServerReportActivity::m_dpFormatSetting =
    RegisterServerReportProperty(L"FormatSetting");
SmartPtr<Velix::CDependencyProperty> const CBuildServerReportActivity::m_dpResultFile = RegisterServerReportProperty(L"ResultFile");
SmartPtr<Velix::CDependencyProperty> const CBuildServerReportActivity::m_dpTempFiles = RegisterServerReportProperty(L"TempFiles");
// An exception set on entry makes Execute close at once, without a build record; later failures
// are stored here.
SmartPtr<Velix::CDependencyProperty> const CBuildServerReportActivity::m_dpException = RegisterServerReportProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CBuildServerReportActivity::m_dpReportType = RegisterServerReportProperty(L"ReportType");
SmartPtr<Velix::CDependencyProperty> const CBuildServerReportActivity::m_dpMessage = RegisterServerReportProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CBuildServerReportActivity::m_dpSessionActionInfo =
    RegisterServerReportProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CBuildServerReportActivity::m_dpSessionAbortInfo =
    RegisterServerReportProperty(L"SessionAbortInfo");

// The writer is a member because Execute fills in the parameters and OperationEnd, on a later
// call, adds the outcome.
CBuildServerReportActivity::CBuildServerReportActivity()
    : Velix::CActivity(149), m_writer(new CSessionActionWriter(282, 283, 852, 853))
{
    RegisterProperty(m_dpReportDll);
    RegisterProperty(m_dpRequestReportFile);
    RegisterProperty(m_dpFormatSetting);
    RegisterProperty(m_dpResultFile);
    RegisterProperty(m_dpTempFiles);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpReportType);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpSessionAbortInfo);
}

// The data source goes first: its Release waits for its build, and after it
// no completion can reach this object. The library stays loaded.
CBuildServerReportActivity::~CBuildServerReportActivity() { m_dataSource.reset(); }

// Replaces the built-in list only; a valid list in the registry still takes precedence. Names are
// lowered here but not checked, which is enough because ServerReportLoad refuses a requested name
// that is not plain before it compares.
void CBuildServerReportActivity::SetAllowedLibraries(std::vector<std::wstring> names)
{
    for (std::wstring& name : names)
        name = strlower(name);
    ServerReportLibraries& state = ServerReportLibraryState();
    std::lock_guard const guard(state.lock);
    state.defaults = std::move(names);
}

std::vector<std::wstring> CBuildServerReportActivity::GetAllowedLibraries()
{
    std::wstring problem;
    return ServerReportAllowed(problem);
}

Velix::CActivity::EStatus CBuildServerReportActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    if (report::ObjectOf<qe::CExceptionHolder>(GetValue(m_dpException)))
        return Closed;
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        SmartPtr<IMessage> const message = report::ObjectOf<IMessage>(GetValue(m_dpMessage));
        report::AddRequester(provider, message, *m_writer);
        m_writer->AddParameter(ServerReportText(GetValue(m_dpReportType)));
        m_writer->AddParameter(LoadResourceString(msg::ReportServerSource));
        m_resultPath = report::NewReportPath(provider, kServerReportExecute);

        HMODULE const module = ServerReportLoad(provider, ServerReportText(GetValue(m_dpReportDll)));
        FARPROC const entry = GetProcAddress(module, kVtGetReportDataSourceAsyncName);
        if (entry == nullptr)
            qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE(kServerReportExecute));
        IVtReportDataSourceAsync* const source = reinterpret_cast<VtGetReportDataSourceAsyncFunction>(entry)();
        if (source == nullptr)
            qe::Guard::ThrowNullPointerException(L"pDataSource", QE_THROW_PLACE(kServerReportExecute));
        // The object comes from the library, so it is given back through its own Release and not
        // by delete.
        m_dataSource.reset(source, [](IVtReportDataSourceAsync* made) { made->Release(); });

        SmartPtr<Velix::IInstanceQueuingService> const queuing(
            CActivityHelper::GetService(provider, typeid(Velix::IInstanceQueuingService)));
        // Queue and handler must exist before BuildAsync is called: the completion may come before
        // that call returns, and without a queue OnComplete would drop the code and the report
        // would never end.
        SmartPtr<Velix::IWorkflowQueue> const queue = queuing->CreateQueue(m_name);
        queue->GetItemAvailableEvent().Add(std::make_pair(this, &CBuildServerReportActivity::OperationEnd));

        std::wstring const request = ServerReportText(GetValue(m_dpRequestReportFile));
        std::int32_t const started = m_dataSource->BuildAsync(request.c_str(), m_resultPath.c_str(), this);
        // A refused start brings no completion: its code stands for one, so
        // the report ends with the error instead of waiting for ever.
        if (started != 0)
            OnComplete(started);
        return Executing;
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CBuildServerReportActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        m_writer->SetError(e);
        SetValue(m_dpSessionActionInfo, m_writer->GetValue());
    }
    return Closed;
}

// May run on the plug-in's thread as well as inside Execute, so it touches no report state and
// just queues the code.
void CBuildServerReportActivity::OnComplete(std::int32_t hrResult)
{
    try {
        // The code goes in as a ULONG, which is how OperationEnd tells it from an abort request. A
        // negative code survives the two casts: -2147467259 (0x80004005) is queued as 2147500037
        // and read back as -2147467259.
        send::Enqueue(*this, m_name, _value_t(static_cast<ULONG>(hrResult)));
    } VELIX_CATCH_ALL {
        // The activity has closed (its instance or queue is gone): the code
        // is of no use any more. Nothing may leave into the plug-in.
    }
}

void CBuildServerReportActivity::OperationEnd(SmartPtr<Velix::CActivityExecutionContext> context,
                                              Velix::CQueueEventArgs& args)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<Velix::IInstanceQueuingService> const queuing(
        CActivityHelper::GetService(provider, typeid(Velix::IInstanceQueuingService)));
    // The item is taken out before any test, so a late or repeated one does not stay in the queue.
    _value_t const item = queuing->GetQueue(args.GetQueueName())->Dequeue();
    if (m_finished || !item.has_value())
        return;
    if (item.is_object()) {
        // An abort request: once, and the completion that follows ends the report.
        if (m_abortRequested)
            return;
        // A second request returns above, so the abort record is written and Abort called at most
        // once.
        m_abortRequested = true;
        SmartPtr<CSessionActionWriter> const aborted(new CSessionActionWriter(290, 290, 854, 855));
        report::AddRequester(provider, report::ObjectOf<IMessage>(GetValue(m_dpMessage)), *aborted);
        aborted->AddParameter(ServerReportText(GetValue(m_dpReportType)));
        aborted->AddParameter(LoadResourceString(msg::ReportServerSource));
        SetValue(m_dpSessionAbortInfo, aborted->GetValue());
        if (m_dataSource)
            m_dataSource->Abort();
        // Returns without Finish: the plug-in must still report its code, and the activity stays
        // open until then.
        return;
    }
    try {
        std::int32_t const code = static_cast<std::int32_t>(item.as_ulong());
        ServerReportSource const source = ServerReportSelf(provider);
        SmartPtr<IMergeService::IContext> child;
        // 0 means the result file is ready and 1 an abort; anything else, positive numbers
        // included, is an error code. A build error becomes the report's content, so the merge
        // still takes place and Exception stays unset.
        if (code == 0) {
            child = SmartPtr<IMergeService::IContext>(
                new BuildReport::COKContext(m_resultPath, source.type, source.objectClass, source.id, source.name, true));
        } else if (code == 1) {
            child = SmartPtr<IMergeService::IContext>(
                new BuildReport::CAbortContext(source.type, source.objectClass, source.id, source.name, true));
        } else {
            EComException const error(static_cast<HRESULT>(code), nullptr);
            child = SmartPtr<IMergeService::IContext>(new BuildReport::CErrorContext(
                CActivityHelper::Exception2XmlString(error), source.type, source.objectClass, source.id, source.name, true));
            m_writer->SetError(error);
        }
        // Published before the merge so the record exists whatever follows; the catch publishes it
        // again with the error if the merge throws.
        SetValue(m_dpSessionActionInfo, m_writer->GetValue());
        SmartPtr<IMergeService::IRootContext> const root(
            new BuildReport::CRootContext(ServerReportText(GetValue(m_dpFormatSetting))));
        root->SetContexts({child});
        // A second path is needed because m_resultPath can be an input of this merge.
        std::wstring const merged = report::NewReportPath(provider, kServerReportEnd);
        SmartPtr<IMergeService>(CActivityHelper::GetService(provider, typeid(IMergeService)))->Merge(root, merged);
        SetValue(m_dpResultFile, _value_t(merged));
        SmartPtr<Velix::CDependencyObject> const self(this);
        // Passes on the merged file alone; the plug-in's own file is handed to the delete service
        // by Finish.
        CActivityHelper::SetTempFiles(self, m_dpTempFiles, merged);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CBuildServerReportActivity::OperationEnd] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        m_writer->SetError(e);
        SetValue(m_dpSessionActionInfo, m_writer->GetValue());
    }
    // Outside the try block, so the activity closes after a failed merge too.
    Finish(context, args.GetQueueName());
}

// The order counts: the flag turns away late items, the handler leaves the queue before the queue
// is deleted, and closing the activity comes last because the steps before it still use the
// context's services.
void CBuildServerReportActivity::Finish(SmartPtr<Velix::CActivityExecutionContext> const& context,
                                        std::wstring const& queueName)
{
    m_finished = true;
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        SmartPtr<qe::IAsyncDeleteFileService>(CActivityHelper::GetService(provider, typeid(qe::IAsyncDeleteFileService)))
            ->PushFileForDelete(m_resultPath);
    } catch (EGeneric const& e) {
        // The report is done all the same; the file stays in the temporary folder.
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CBuildServerReportActivity::OperationEnd] ", e);
    }
    SmartPtr<Velix::IInstanceQueuingService> const queuing(
        CActivityHelper::GetService(provider, typeid(Velix::IInstanceQueuingService)));
    // The pair has to equal the one added in Execute, or the handler would stay subscribed.
    queuing->GetQueue(queueName)->GetItemAvailableEvent().Remove(
        std::make_pair(this, &CBuildServerReportActivity::OperationEnd));
    queuing->DeleteQueue(queueName);
    context->CloseActivity();
}

} // namespace VelixServer
