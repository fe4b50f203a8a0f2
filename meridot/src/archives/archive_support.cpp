// What the archive activities share: the archive file's name, the types
// text of the journal and the archive guard's release.

#include <cstdio>
#include <string>

#include "drumlet/core_runtime.h"
#include "halcyra/server_info_service.h"
#include "meridot/activity_helper.h"
#include "meridot/archive_activities.h"
#include "meridot/journal_names.h"
#include "platform/com.h"
#include "rix/rix.h"
#include "rixserver/task_context.h"
#include "saffen/rix_service.h"

namespace VelixServer {

wchar_t const* const g_ArchiveLogTypes[6] = {L"Application", L"System", L"Security", L"Vantorel", L"UA", L"Server"};

std::wstring FormatArchiveFileName(SYSTEMTIME const& localTime)
{
    wchar_t name[64];
    std::swprintf(name, sizeof name / sizeof name[0], L"%u-%02u-%02u-%02u%02u%02u-%03u.zqax",
                  static_cast<unsigned>(localTime.wYear), static_cast<unsigned>(localTime.wMonth),
                  static_cast<unsigned>(localTime.wDay), static_cast<unsigned>(localTime.wHour),
                  static_cast<unsigned>(localTime.wMinute), static_cast<unsigned>(localTime.wSecond),
                  static_cast<unsigned>(localTime.wMilliseconds));
    return name;
}

std::wstring JoinArchiveDirectory(std::wstring const& directory, std::wstring const& name)
{
    if (directory.empty())
        return name;
    wchar_t const last = directory.back();
    return directory + (last == L'\\' || last == L'/' ? L"" : L"\\") + name;
}

std::wstring GetEventLogTypesText(std::list<std::wstring> const& types)
{
    if (types.empty())
        return L"0";
    std::wstring text;
    for (std::wstring const& type : types)
        text += GetArchiveLogTypeDisplayName(type) + L", ";
    TrimTrailingSeparator(text);
    return text;
}

void LeaveArchiving(SmartPtr<qe::IServiceProvider> const& provider, Velix::CActivity const& activity)
{
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Velix::ICoreRuntime> const core = activity.GetCoreRuntime();
    if (!core)
        return;
    _GUID const instance = core->GetInstanceId();
    // The server took the guard for this job's context; the context gives it
    // back at most once, here or when the instance ends, whichever is first.
    // Ending the guard straight on the server could free the guard of a job
    // that started after this one.
    for (SmartPtr<Rix::CRixObject> const& object : model->GetRix()->Select(Rix::MakeObjectClass(L"TaskContext"))) {
        auto* const context = dynamic_cast<CGuardedTaskContext*>(object.get());
        if (context == nullptr || !(context->GetInstanceID() == instance))
            continue;
        if (dynamic_cast<CBackupEventLogTaskContext*>(context) == nullptr &&
            dynamic_cast<CBackupEventLogInternalTaskContext*>(context) == nullptr)
            continue;
        context->ReleaseGuard(server);
        return;
    }
}

} // namespace VelixServer
