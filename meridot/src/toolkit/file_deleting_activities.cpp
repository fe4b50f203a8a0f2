#include "meridot/file_deleting_activities.h"

#include <list>
#include <string>

#include "drumlet/execution_context.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "qe/async_delete_file_service.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/stream_factories.h"

namespace VelixServer {

wchar_t const* const CAsyncDeleteFilesActivity::m_name = L"AsyncDeleteFilesActivity";
wchar_t const* const CDeleteMessageFilesActivity::m_name = L"DeleteMessageFilesActivity";

SmartPtr<Velix::CDependencyProperty> const CAsyncDeleteFilesActivity::m_dpFiles =
    Velix::CDependencyProperty::Register(L"Files", new Velix::CValuePropertyMetadata(), false);
SmartPtr<Velix::CDependencyProperty> const CDeleteMessageFilesActivity::m_dpMessage =
    Velix::CDependencyProperty::Register(L"Message", new Velix::CValuePropertyMetadata(), false);

CAsyncDeleteFilesActivity::CAsyncDeleteFilesActivity() : Velix::CActivity(127) { RegisterProperty(m_dpFiles); }

Velix::CActivity::EStatus CAsyncDeleteFilesActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Run(SmartPtr<qe::IServiceProvider>(context));
    return Closed;
}

void CAsyncDeleteFilesActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<qe::IAsyncDeleteFileService> const deleter(
        CActivityHelper::GetService(provider, typeid(qe::IAsyncDeleteFileService)));
    _value_t const files = GetValue(m_dpFiles);
    if (!files.container())
        return;
    for (std::wstring const& path : static_cast<std::list<std::wstring>>(files))
        deleter->PushFileForDelete(path);
}

CDeleteMessageFilesActivity::CDeleteMessageFilesActivity() : Velix::CActivity(129) { RegisterProperty(m_dpMessage); }

Velix::CActivity::EStatus CDeleteMessageFilesActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Run(SmartPtr<qe::IServiceProvider>(context));
    return Closed;
}

void CDeleteMessageFilesActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    auto& attachments = message->GetAttachments();
    SmartPtr<qe::IAsyncDeleteFileService> const deleter(
        CActivityHelper::GetService(provider, typeid(qe::IAsyncDeleteFileService)));
    std::uint64_t const count = attachments.GetCount();
    for (std::uint64_t i = 0; i < count; ++i) {
        SmartPtr<velix::data::IFileReadStream> file;
        if (velix::data::QueryFileReadStream(attachments.GetAt(i).GetStream(), file) && file)
            deleter->PushFileForDelete(file->GetFileName());
    }
}

} // namespace VelixServer
