// The report activities' shared steps.

#include "report_steps.h"

#include <optional>

#include "halcyra/server_info_service.h"
#include "meridot/activity_helper.h"
#include "meridot/journal_names.h"
#include "meridot/session_action_writer.h"
#include "platform/safe_child_path.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/throw_place.h"
#include "rix/rix.h"
#include "rixserver/zem_object.h"
#include "saffen/rix_service.h"

namespace VelixServer::report {

std::wstring HostNames(SmartPtr<Rix::IRix> const& store, std::list<Rix::CObjectKey> const& keys)
{
    std::wstring text;
    for (SmartPtr<Rix::CRixObject> const& object : store->Select(keys)) {
        auto* const machine = dynamic_cast<CZemObject*>(object.get());
        if (machine == nullptr)
            continue;
        if (!text.empty())
            text += L", ";
        text += machine->GetHostName();
    }
    return text.empty() ? std::wstring(L"0") : text;
}

std::wstring NewReportPath(SmartPtr<qe::IServiceProvider> const& provider, char const* function)
{
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    // The directory usually ends with its separator, but not always: the
    // name is joined with exactly one.
    std::wstring folder = server->GetTempDirectory();
    while (folder.size() > 1 && (folder.back() == L'\\' || folder.back() == L'/'))
        folder.pop_back();
    std::optional<std::wstring> const path =
        folder.empty() ? std::nullopt : platform::SafeChildPath(folder, qe::CGuid::Generate()->toString() + L".vtrep");
    if (!path)
        qe::Guard::ThrowInvalidOperationException(L"GetTempDirectory", QE_THROW_PLACE(function));
    return *path;
}

void AddRequester(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<velix::messaging::IMessage> const& request,
                  CSessionActionWriter& writer)
{
    std::wstring userName = L"-";
    std::wstring userSid = L"-";
    SmartPtr<IRixService> const model = FindRixService(provider);
    if (request && model)
        GetSessionUserInfo(request, model, userName, userSid);
    writer.AddParameter(userName);
    writer.AddParameter(userSid);
    writer.AddParameter(request ? GetSenderName(request) : std::wstring(L"-"));
    writer.AddParameter(request ? GetSenderInstanceId(request) : std::wstring(L"-"));
}

std::wstring RequesterSid(SmartPtr<qe::IServiceProvider> const& provider,
                          SmartPtr<velix::messaging::IMessage> const& request)
{
    std::wstring userName = L"-";
    std::wstring userSid = L"-";
    SmartPtr<IRixService> const model = FindRixService(provider);
    if (request && model)
        GetSessionUserInfo(request, model, userName, userSid);
    return userSid;
}

} // namespace VelixServer::report
