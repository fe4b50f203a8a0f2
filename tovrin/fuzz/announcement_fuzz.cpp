// What a client leaves for the agent: the 120-byte new-task slot (first byte
// 0) and the stored task text of a task type (first byte 1, then the type's
// index and the UTF-16LE text). The slot's id never exceeds what the slot is
// meant to hold and never reads past the bytes; a stored text either
// fills the task or is refused with the agent's error.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/catch_all.h"
#include "platform/utf16.h"
#include "tovrin/service.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/task_handoff.h"

namespace {

[[noreturn]] void AnnouncementFinding(char const* what)
{
    std::fputs("announcement: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

constexpr int kAnnouncementTypes[] = {1, 2, 3, 4, 5, 6, 100, 103, 104};

void FuzzSlot(std::uint8_t const* data, std::size_t size)
{
    // A copy of exactly the input's size, so a read past it is caught.
    std::vector<unsigned char> const slot(data, data + std::min(size, kAnnouncementSlotSize));
    Tovrin::SlotAnnouncement const read = Tovrin::ParseAnnouncementSlot(slot.data(), slot.size());
    if (slot.size() < 4) {
        if (!read.id.empty() || read.type != 0)
            AnnouncementFinding("an announcement without a header");
        return;
    }
    if (read.type != (slot[2] | (slot[3] << 8)))
        AnnouncementFinding("type is not the u16 at offset 2");
    std::size_t const room = std::min((slot.size() - 4) / 2, Tovrin::kSlotMaxIdUnits);
    std::size_t const units = platform::ToUtf16(read.id).size();
    if (units > room)
        AnnouncementFinding("id longer than the slot holds");
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(read.id);
    if (!bytes.empty() && std::memcmp(bytes.data(), slot.data() + 4, bytes.size()) != 0)
        AnnouncementFinding("id is not the slot's text");
}

void FuzzStoredTask(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return;
    int const type = kAnnouncementTypes[data[0] % std::size(kAnnouncementTypes)];
    std::wstring const text = platform::FromUtf16LeBytes(data + 1, (size - 1) & ~std::size_t{1});
    InstallTaskPtr const task = CreateInstallTask(L"{00000000-0000-0000-0000-000000000001}", type);
    if (!task || task->GetType() != type)
        AnnouncementFinding("no task object for a served type");
    try {
        task->InitFromXml(text);
    } catch (VtBase::CVtError const&) {
        // The text's type is not the stored one.
    } VELIX_CATCH_ALL {
        // A text that holds no document.
    }
    if (task->GetType() != type)
        AnnouncementFinding("the stored text changed the task's type");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] == 0)
        FuzzSlot(data + 1, size - 1);
    else
        FuzzStoredTask(data + 1, size - 1);
    return 0;
}
