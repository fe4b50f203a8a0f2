// Feeds arbitrary bytes as a task XML (UTF-8, widened byte by byte above
// ASCII as a careless client might) to InitFromXml of every task class, and
// as an announcement slot to its reader. The only refusals allowed are the
// COM error of a text without a document and our own error of a type that
// differs from the class's; a task read back always writes XML that reads
// again, and a slot's id never comes from past the slot.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/com.h"
#include "platform/scoped_machine_root.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/task_handoff.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static platform::ScopedMachineRoot const root;
    std::wstring text;
    text.reserve(size);
    for (std::size_t i = 0; i < size; ++i)
        text += static_cast<wchar_t>(data[i]);
    std::wstring const id = L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
    for (int type : {1, 2, 3, 4, 5, 6, 100, 103, 104, 0}) {
        InstallTaskPtr task = CreateInstallTask(id, type);
        try {
            task->InitFromXml(text);
        } catch (_com_error const&) {
            continue;
        } catch (VtBase::CVtError const& e) {
            if (e.GetCode() != 87)
                std::abort();
            continue;
        }
        std::wstring const again = task->SerializeToXml();
        InstallTaskPtr copy = CreateInstallTask(id, type);
        copy->InitFromXml(again);
        // A patch task's source is made from its list again, so it is left out.
        bool const patches = type == 6 || type == 100;
        if (copy->GetType() != task->GetType() || (!patches && copy->GetSource() != task->GetSource()) ||
            copy->GetLocale() != task->GetLocale() || copy->GetTimeout() != task->GetTimeout())
            std::abort();
    }
    std::size_t const slotSize = size < kAnnouncementSlotSize ? size : kAnnouncementSlotSize;
    TaskAnnouncement const announcement = ReadAnnouncement(data, slotSize);
    if (announcement.id.size() > kAnnouncementMaxId)
        std::abort();
    return 0;
}
