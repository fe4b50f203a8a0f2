// The task event built from arbitrary task records: the failure texts come
// from agents and are read as XML. The input is three code bytes (the task's
// status, its item's status, the item's history level) and then two failure
// texts in UTF-8 apart by the byte 0xFF (which no UTF-8 text holds). The
// build either refuses an unknown code or gives a "ZemTaskEvent" document
// with one task and one item, and never fails otherwise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/codepage.h"
#include "server_events.h"

namespace {

using TaskManager = VelixServer::ITaskManagerService;

std::wstring TaskEventText(std::uint8_t const* begin, std::uint8_t const* end)
{
    try {
        return as_wstring(std::string(begin, end), static_cast<int>(CP_UTF8));
    } catch (std::exception const&) {
        // Bytes that are not UTF-8: one character each.
        return std::wstring(begin, end);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 3) {
        return 0;
    }
    std::uint8_t const* const end = data + size;
    std::uint8_t const* split = data + 3;
    while (split != end && *split != 0xFF) {
        ++split;
    }

    TaskManager::CItemHistory record;
    record.dateText = L"2023-11-14";
    record.level = data[2] % 8;
    record.description = L"text";
    TaskManager::CItemInfo item;
    item.objectId = L"S-1-5-21-1-1001";
    item.status = data[1] % 8;
    item.failure = TaskEventText(split == end ? end : split + 1, end);
    item.history = {record};
    TaskManager::CTaskInfo task;
    task.id = L"{T}";
    task.status = data[0] % 8;
    task.failure = TaskEventText(data + 3, split);
    task.dateRunning = _time_t(static_cast<long long>(data[0]) * 1000003LL);
    task.items = {item};

    bool const known = task.status <= 4 && item.status <= 4 && record.level <= 3;
    try {
        xml::pdocument const document = Halcyra::BuildTaskEventDocument({task}, 1999);
        if (!known || document.get_root().get_name() != _bstr_t(L"ZemTaskEvent") ||
            !document.get_node(L"/ZemTaskEvent/Tasks/Task/TaskItems/TaskItem/History/Record").valid()) {
            std::abort();
        }
    } catch (EGeneric const&) {
        if (known) {
            std::abort();
        }
    }
    return 0;
}
