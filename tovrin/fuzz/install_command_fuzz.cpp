// "InstallCommand" bodies through the bridge's reader (the input's bytes as
// UTF-8 text). An order taken names a task id, a known type, and only
// folders of the server's share.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ko/strings.h"
#include "platform/codepage.h"
#include "velix_bridge/install_command.h"
#include "vtinstalllib/install_task.h"

namespace {

[[noreturn]] void InstallCommandFinding(char const* what)
{
    std::fputs("install command: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring const body = as_wstring(std::string(reinterpret_cast<char const*>(data), size), CP_UTF8);
    std::wstring refusal;
    std::optional<VelixBridge::InstallOrder> const order = VelixBridge::ReadInstallCommand(body, refusal);
    if (!order) {
        if (refusal.empty())
            InstallCommandFinding("a refusal without its reason");
        return 0;
    }
    if (!IsValidTaskId(order->id))
        InstallCommandFinding("an id that is no task id");
    if (order->timeout < 0)
        InstallCommandFinding("a negative time-out");
    if (order->type == VelixBridge::kTaskUpgrade && !VelixBridge::IsServerFolder(order->source))
        InstallCommandFinding("an update folder outside the share");
    if (order->patches.size() > VelixBridge::kMaxPatchFolders)
        InstallCommandFinding("too many patch folders");
    for (std::wstring const& folder : order->patches) {
        if (!VelixBridge::IsServerFolder(folder) || folder.find(L"..") != std::wstring::npos)
            InstallCommandFinding("a patch folder outside the share");
    }
    if (!VelixBridge::MakeOrderTask(*order))
        InstallCommandFinding("an order of no task type");
    return 0;
}
