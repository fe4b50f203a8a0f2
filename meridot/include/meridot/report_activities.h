#pragma once
// A console's report: the start journal record, the reading of the request
// (a server report, built here by a report data source plug-in, or a clients
// report, sent to the agents it names), the server's build, the merge of the
// agents' results and the abort of running reports.
//
// The plug-in calls the server build's completion on its own worker thread
// (or on the instance's thread from within Abort): the completion only hands
// the code to the instance's queue, and all other work runs on the
// instance's thread. A plug-in library is loaded only from the program's
// library folder, only when its name is on the allowed list, and it is never
// unloaded: a worker that its Release could not stop may still run its code.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "reports/report_data_source.h"
#include "saffen/merge_service.h"

namespace qe {
struct IServiceProvider;
}
namespace velix::messaging {
struct IMessage;
}
namespace velix::data {
struct IFileReadStream;
}
namespace Velix {
class CQueueEventArgs;
}

namespace VelixServer {

class CSessionActionWriter;
struct IRixService;

class CBeginBuildReportActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "BeginBuildReportActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpReportType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpAgents;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CBeginBuildReportActivity();

    // Always closes; what cannot be read leaves the record with "-".
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CBuildReportActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "BuildReportActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpAgents;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServerReportType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpReportDll;
    static SmartPtr<Velix::CDependencyProperty> const m_dpRequestReportFile;
    static SmartPtr<Velix::CDependencyProperty> const m_dpReportBalanceParameter;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServicesList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpFormatSetting;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;

    CBuildReportActivity();

    // Closes; a failure of the request is held in "Exception". Without the
    // server-information service or a request the failure goes to the runtime.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The request's task context learns the kind of the report and the
    // session user who asked for it.
    static void SetServerReportType(SmartPtr<qe::IServiceProvider> const& provider,
                                    SmartPtr<velix::messaging::IMessage> const& message, bool serverReport);
    // Whether a report title may stand as one element step of a path.
    static bool IsReportTitleName(std::wstring const& title);

private:
    void ModifyServerReportRequest(SmartPtr<qe::IServiceProvider> const& provider, xml::pdocument& request);
    void SetServicesList(xml::pnodelist const& agents);
    void SetServiceMessage(SmartPtr<qe::IServiceProvider> const& provider,
                           SmartPtr<velix::data::IFileReadStream> const& request);
};

class CBuildServerReportActivity : public Velix::CActivity, public IVtReportComplete {
public:
    static wchar_t const* const m_name; // "BuildServerReportActivity", also its queue's name

    static SmartPtr<Velix::CDependencyProperty> const m_dpReportDll;
    static SmartPtr<Velix::CDependencyProperty> const m_dpRequestReportFile;
    static SmartPtr<Velix::CDependencyProperty> const m_dpFormatSetting;
    static SmartPtr<Velix::CDependencyProperty> const m_dpResultFile;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpReportType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionAbortInfo;

    CBuildServerReportActivity();
    ~CBuildServerReportActivity() override;

    // 1 (executing) once the build was handed to the plug-in, 4 otherwise.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
    // Any thread: the code goes to the instance's queue, nothing else.
    void OnComplete(std::int32_t hrResult) override;
    // The instance's thread: an abort request or the build's code.
    void OperationEnd(SmartPtr<Velix::CActivityExecutionContext> context, Velix::CQueueEventArgs& args);

    // The report libraries that may be loaded ("Name.dll", compared without
    // regard to case): the file names of the REG_MULTI_SZ "ReportLibraries"
    // under HKLM "SOFTWARE\Brelmont\Vantorel\Server\Security Server", read
    // at every start of a report, and without that value the process's
    // defaults, the server's own report data sources unless set here.
    static void SetAllowedLibraries(std::vector<std::wstring> names);
    // The list in force, in lower case.
    static std::vector<std::wstring> GetAllowedLibraries();

private:
    void Finish(SmartPtr<Velix::CActivityExecutionContext> const& context, std::wstring const& queueName);

    std::wstring m_resultPath;
    std::shared_ptr<IVtReportDataSourceAsync> m_dataSource;
    SmartPtr<CSessionActionWriter> m_writer;
    bool m_abortRequested = false;
    bool m_finished = false;
};

class CBuildReportCompleteActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "BuildReportCompleteActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpFormatSetting;
    static SmartPtr<Velix::CDependencyProperty> const m_dpResults;
    static SmartPtr<Velix::CDependencyProperty> const m_dpFileName;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionAbortInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpReportType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpObjectKeys;

    CBuildReportCompleteActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // One context per send record, in the order of "Results"; writes
    // "TempFiles" and, when agents aborted, "SessionAbortInfo".
    IMergeService::ContextList GetMergeContexts(SmartPtr<qe::IServiceProvider> const& provider,
                                                std::wstring const& outputPath, SmartPtr<IRixService> const& model);
};

class CAbortReportActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "AbortReportActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CAbortReportActivity();

    // The abort goes to the running reports of the session user who asks.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

} // namespace VelixServer
