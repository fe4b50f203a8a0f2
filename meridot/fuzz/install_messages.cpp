// An installer's notification bodies as agents send them, through the
// reader that turns them into history records: any text gives records of
// the two statuses and four levels, or raises the library's exception, and
// always ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "meridot/install_notify_activity.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using VelixServer::ITaskManagerService;
    // Each byte one character: the markup is ASCII, the rest is value text.
    std::wstring const text(data, data + size);
    try {
        xml::pdocument document;
        if (!document.put_xml_text(text))
            return 0;
        xml::pnode const root = document >> xml::node(L"/InstallCommandNotify");
        if (!root.valid())
            return 0;
        auto const records = VelixServer::CInstallCommandNotifyActivity::ReadNotifications(root);
        if (records.size() > size)
            std::abort();
        for (auto const& record : records) {
            if (record.status != ITaskManagerService::Running && record.status != ITaskManagerService::Completed)
                std::abort();
            if (record.level > ITaskManagerService::Critical || record.substatus != 0)
                std::abort();
        }
    } catch (EGeneric const&) {
    }
    return 0;
}
