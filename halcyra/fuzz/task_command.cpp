// A task item's command document as the task executor reads it: the text
// comes from the task store, where consoles wrote it. The input is the
// document in UTF-8. With no workflow runtime behind the executor nothing
// starts: each document returns or raises the framework's error, and
// nothing else may happen.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <string>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/codepage.h"
#include "qe/locator.h"
#include "saffen/zem_task.h"
#include "zem_task_executor_service.h"

namespace {

std::wstring Text(std::uint8_t const* begin, std::uint8_t const* end)
{
    try {
        return as_wstring(std::string(begin, end), static_cast<int>(CP_UTF8));
    } catch (std::exception const&) {
        // Bytes that are not UTF-8: one character each.
        return std::wstring(begin, end);
    }
}

class CItem : public Halcyra::IZemTaskContext {
public:
    explicit CItem(std::wstring command) : m_command(std::move(command)) {}
    std::wstring GetTaskId() override { return L"task"; }
    std::wstring GetObjectId() override { return L"S-1-5-21-1-1001"; }
    std::wstring GetCommand() override { return m_command; }
    std::wstring GetContext() override { return L""; }
    void Finish() override {}
    void SetNotReady() override {}
    void SetContext(std::wstring const&) override {}
    void SetError(EGeneric&) override {}
    void AddHistory(std::deque<VelixServer::ITaskManagerService::CItemHistory> const&) override {}

private:
    std::wstring m_command;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static SmartPtr<Halcyra::CZemTaskExecutorService> const service(
        new Halcyra::CZemTaskExecutorService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator)));
    try {
        service->Execute(SmartPtr<Halcyra::IZemTaskContext>(new CItem(Text(data, data + size))), 0);
    } catch (EGeneric const&) {
    }
    return 0;
}
