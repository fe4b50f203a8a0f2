#pragma once
// The activities of event-log archives: a console's "CreateArchive" request
// and the archive schedule's "CreateScheduleArchive" hand the old records to
// the archive-log service, which writes them into one ".zqax" file of the
// archive directory; "GetArchivesInfo" lists the archives there and
// "RestoreArchive" brings the records of one back.
//
// One archive creation or restore runs at a time: the server takes the
// archive guard before it starts either workflow, and the End activity gives
// it back through the workflow's task context, which releases a guard once,
// so that a job's late second release can never free the guard of a job
// started meanwhile. The listing takes no guard.

#include <list>
#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "platform/systime.h"
#include "saffen/archive_log_service.h"

namespace velix::messaging {
struct IMessage;
}
namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

using CArchiveInfo = IArchiveLogService::CArchiveInfo;

// The event-log types of an archive in the order the schedule covers them.
extern wchar_t const* const g_ArchiveLogTypes[6];

// "2021-09-01-153045-007.zqax" for the local time given.
std::wstring FormatArchiveFileName(SYSTEMTIME const& localTime);
// The directory, a "\" unless it is empty or ends in "\" or "/", the name.
std::wstring JoinArchiveDirectory(std::wstring const& directory, std::wstring const& name);
// The display texts of the types joined by ", "; "0" for none.
std::wstring GetEventLogTypesText(std::list<std::wstring> const& types);
// Gives the archive guard back for the workflow instance that runs the
// activity: once per job, through its task context. Nothing when no task
// context of the instance holds the guard.
void LeaveArchiving(SmartPtr<qe::IServiceProvider> const& provider, Velix::CActivity const& activity);

class CCreateArchiveFileNameActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CreateArchiveFileNameActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpArchiveFileName;

    CCreateArchiveFileNameActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// Reads a console's request into the archive record.
class CGetArchiveInfoActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetArchiveInfoActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpArchiveInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CGetArchiveInfoActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // Time limit, description and types of the request body; the user and
    // server names are the caller's. Raises the framework's errors.
    static void ReadRequest(std::wstring const& body, CArchiveInfo& info);
};

// The record of the scheduled archive: every type up to now.
class CCreateArchiveInfoActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CreateArchiveInfoActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpArchiveInfo;

    CCreateArchiveInfoActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CCreateArchiveActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CreateArchiveActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpArchiveFileName;
    static SmartPtr<Velix::CDependencyProperty> const m_dpArchiveInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CCreateArchiveActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The reply naming the archives made; null without a request.
    SmartPtr<velix::messaging::IMessage> CreateMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                       IArchiveLogService::CArchiveInfos const& archives);
    // The work is never stopped from here.
    bool AsyncCallback(SmartPtr<SmartPtrObj> state);
};

class CCreateArchiveBeginActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CreateArchiveBeginActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CCreateArchiveBeginActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

private:
    void CreateArchive(SmartPtr<Velix::CActivityExecutionContext> const& context);
    void CreateScheduleArchive(SmartPtr<Velix::CActivityExecutionContext> const& context);
};

class CCreateArchiveEndActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CreateArchiveEndActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpArchiveInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CCreateArchiveEndActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CGetArchivesInfoActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetArchivesInfoActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CGetArchivesInfoActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    SmartPtr<velix::messaging::IMessage> CreateMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                       IArchiveLogService::CArchiveInfos const& archives);
};

class CRestoreArchiveActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "RestoreArchiveActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTypeLogs;

    CRestoreArchiveActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The archive's path in the directory and the types, in request order.
    // A name that is not one plain file name is refused.
    static void GetRestoreArchiveParameters(std::wstring const& archiveDirectory, std::wstring const& body,
                                            std::wstring& archivePath, std::list<std::wstring>& logTypes);
    bool AsyncCallback(SmartPtr<SmartPtrObj> state);
};

class CRestoreArchiveBeginActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "RestoreArchiveBeginActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;

    CRestoreArchiveBeginActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CRestoreArchiveEndActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "RestoreArchiveEndActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTypeLogs;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;

    CRestoreArchiveEndActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

} // namespace VelixServer
