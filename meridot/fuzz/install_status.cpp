// An installation's status as the software-install service reports it,
// through the remote installation's readers: the records become running
// warnings of the item's history, one each and in order, whatever their
// dates say; a failed status raises the framework's exception with every
// record's text, and nothing else leaves.
//
// Input: the first byte's bit 0 is the news flag, bit 1 the failed flag; the
// first line after it is the installer's error text; each further line is a
// record "CODE<TAB>DATE<TAB>TEXT", a byte a character, odd codes errors.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "meridot/install_software_activity.h"
#include "saffen/software_install_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/zem_task.h"

namespace {

[[noreturn]] void InstallStatusFinding(char const* what)
{
    std::fprintf(stderr, "install_status: %s\n", what);
    std::abort();
}

// The item as far as the readers touch it: the history they add.
class InstallStatusItem : public Halcyra::IZemTaskContext {
public:
    std::wstring GetTaskId() override { return L"t"; }
    std::wstring GetObjectId() override { return L"S-1-5-21-1-2-3-1000"; }
    std::wstring GetCommand() override { return L"<Invoke command=\"install\"/>"; }
    std::wstring GetContext() override { return L"1"; }
    void Finish() override { InstallStatusFinding("the item was finished"); }
    void SetNotReady() override { InstallStatusFinding("the item was set not ready"); }
    void SetContext(std::wstring const&) override { InstallStatusFinding("the context was set"); }
    void SetError(EGeneric&) override { InstallStatusFinding("the item was failed"); }
    void AddHistory(std::deque<VelixServer::ITaskManagerService::CItemHistory> const& history) override
    {
        added += history.size();
    }
    std::size_t added = 0;
};

std::vector<std::wstring> InstallStatusSplit(std::wstring const& text, wchar_t separator)
{
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t const end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos)
            return parts;
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    VelixServer::ISoftwareInstallService::CInstallStatus status;
    status.news = (data[0] & 1) != 0;
    status.failed = (data[0] & 2) != 0;
    std::wstring const text(data + 1, data + size);
    std::vector<std::wstring> const lines = InstallStatusSplit(text, L'\n');
    status.errorText = lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::wstring> const fields = InstallStatusSplit(lines[i], L'\t');
        VelixServer::ISoftwareInstallService::CInstallRecord record;
        record.code = static_cast<std::int32_t>(std::wcstol(fields[0].c_str(), nullptr, 10));
        record.error = (record.code & 1) != 0;
        record.date = fields.size() > 1 ? fields[1] : std::wstring();
        record.text = fields.size() > 2 ? fields[2] : std::wstring();
        status.records.push_back(record);
    }

    auto const history = VelixServer::CInstallSoftwareActivity::ReadNotifications(status);
    if (history.size() != status.records.size())
        InstallStatusFinding("not one history record per status record");
    std::size_t i = 0;
    for (auto const& item : history) {
        if (item.status != VelixServer::ITaskManagerService::Running ||
            item.level != VelixServer::ITaskManagerService::Warning || item.code != status.records[i].code ||
            item.description != status.records[i].text || item.dateText != status.records[i].date)
            InstallStatusFinding("a history record that is not its status record");
        ++i;
    }

    SmartPtr<InstallStatusItem> const item(new InstallStatusItem);
    try {
        VelixServer::CInstallSoftwareActivity::ProcessError(SmartPtr<Halcyra::IZemTaskContext>(item), status);
        if (status.news && status.failed)
            InstallStatusFinding("a failed installation passed");
        if (item->added != (status.news ? status.records.size() : 0u))
            InstallStatusFinding("the history added is not the status's");
    } catch (EGeneric const& e) {
        if (!(status.news && status.failed))
            InstallStatusFinding("a status without a failure raised");
        std::wstring const what = e.get_value("Text").as_wstring();
        for (auto const& record : status.records)
            if (what.find(record.text) == std::wstring::npos)
                InstallStatusFinding("a record's text is not in the failure");
    }
    return 0;
}
