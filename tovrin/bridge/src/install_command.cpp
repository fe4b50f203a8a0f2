#include "velix_bridge/install_command.h"

#include <algorithm>
#include <cwchar>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "ko/strings.h"
#include "ko/xml.h"
#include "vtinstalllib/install_task.h"

namespace VelixBridge {

namespace {

// The text of a child element, trimmed of the blanks a pretty-printed
// document adds; empty when there is none.
std::wstring ChildText(xml::pnode const& parent, wchar_t const* name)
{
    if (!parent.valid())
        return {};
    xml::pnode const child = parent >> xml::node(name);
    if (!child.valid())
        return {};
    std::wstring text = child.get_text().wstr();
    std::size_t const first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos)
        return {};
    std::size_t const last = text.find_last_not_of(L" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Decimal digits that fit a non-negative 32-bit int.
std::optional<int> Number(std::wstring const& text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    long long value = 0;
    for (wchar_t const c : text) {
        if (c < L'0' || c > L'9')
            return std::nullopt;
        value = value * 10 + (c - L'0');
    }
    if (value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

struct CommandKind {
    wchar_t const* command;
    wchar_t const* element;
    int type;
};

// Patches are applied by type 100 and removed by type 6; a removal without
// paths takes every installed patch but the critical ones.
CommandKind const kKinds[] = {
    {L"update", L"Update", kTaskUpgrade},
    {L"installPatch", L"InstallPatch", kTaskApplyPatches},
    {L"uninstallAllPatches", L"UninstallAllPatches", kTaskRemovePatches},
    {L"repair", L"Repair", kTaskRepair},
    {L"uninstall", L"Uninstall", kTaskUninstall},
};

std::optional<InstallOrder> Refuse(std::wstring& refusal, std::wstring text)
{
    refusal = std::move(text);
    return std::nullopt;
}

// The patch folders of the list below parent, by their "Order"; false with
// the reason for a patch without a number or a folder.
bool ReadPatches(xml::pnode const& parent, std::list<std::wstring>& folders, std::wstring& refusal)
{
    if (!parent.valid())
        return true;
    xml::pnodelist const patches = parent >> xml::nodelist(L"PatchList/Patch");
    if (static_cast<std::size_t>(patches.length()) > kMaxPatchFolders) {
        refusal = L"too many patches";
        return false;
    }
    std::vector<std::pair<int, std::wstring>> ordered;
    for (LONG i = 0; i < patches.length(); ++i) {
        xml::pnode const patch = patches.item(i);
        std::optional<int> const order = Number(ChildText(patch, L"Order"));
        std::wstring const folder = ChildText(patch, L"SourceDir");
        if (!order) {
            refusal = L"a patch without its order";
            return false;
        }
        if (!IsServerFolder(folder)) {
            refusal = L"a patch folder that is no folder of the server's share: " + folder;
            return false;
        }
        ordered.emplace_back(*order, folder);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](auto const& a, auto const& b) { return a.first < b.first; });
    for (auto& [order, folder] : ordered)
        folders.push_back(std::move(folder));
    return true;
}

} // namespace

bool IsServerFolder(std::wstring const& path)
{
    if (path.size() < 5 || path.size() > 1024 || path.compare(0, 2, L"\\\\") != 0)
        return false;
    if (path.find(L"..") != std::wstring::npos)
        return false;
    for (wchar_t const c : path) {
        // '*' separates the task's folder list; '/' would be a second
        // separator the checks here do not see.
        if (c < 0x20 || c == 0x7F || std::wcschr(L"*?\"<>|:/", c) != nullptr)
            return false;
    }
    // Host and share: both present, neither "." nor "?" (device paths).
    std::size_t const hostEnd = path.find(L'\\', 2);
    if (hostEnd == std::wstring::npos || hostEnd == 2)
        return false;
    std::wstring const host = path.substr(2, hostEnd - 2);
    if (host == L"." || host == L"?")
        return false;
    std::size_t const shareEnd = path.find(L'\\', hostEnd + 1);
    std::size_t const shareLength =
        (shareEnd == std::wstring::npos ? path.size() : shareEnd) - (hostEnd + 1);
    if (shareLength == 0)
        return false;
    // No empty piece after the share: "\\h\s\\x" is no plain folder.
    return path.find(L"\\\\", hostEnd) == std::wstring::npos;
}

std::optional<int> TaskTypeOfCommand(std::wstring const& command)
{
    for (CommandKind const& k : kKinds) {
        if (command == k.command)
            return k.type;
    }
    return std::nullopt;
}

std::optional<InstallOrder> ReadInstallCommand(std::wstring const& body, std::wstring& refusal)
{
    refusal.clear();
    if (body.size() > kMaxInstallCommandBody)
        return Refuse(refusal, L"the command is too long");
    ko::CoInitializeEx const com;
    xml::pdocument document;
    if (!document.put_xml_text(body))
        return Refuse(refusal, L"the command is no XML document");
    xml::pnode const root = document.get_root();
    if (!root.valid() || root.get_name().wstr() != L"InstallCommand")
        return Refuse(refusal, L"the document is no InstallCommand");
    xml::pnode const command = root >> xml::attribute(L"command");
    xml::pnode const context = root >> xml::attribute(L"context");
    if (!command.valid())
        return Refuse(refusal, L"the command names no command");
    InstallOrder order;
    order.command = command.get_text().wstr();
    order.id = context.valid() ? context.get_text().wstr() : std::wstring();
    if (!IsValidTaskId(order.id))
        return Refuse(refusal, L"the command's context is no GUID in braces: " + order.id);
    CommandKind const* kind = nullptr;
    for (CommandKind const& k : kKinds) {
        if (order.command == k.command)
            kind = &k;
    }
    if (!kind)
        return Refuse(refusal, L"unknown install command: " + order.command);
    order.type = kind->type;
    xml::pnode const parameters = root >> xml::node(kind->element);
    std::wstring const timeout = ChildText(parameters, L"RebootTimeout");
    if (!timeout.empty()) {
        std::optional<int> const seconds = Number(timeout);
        if (!seconds)
            return Refuse(refusal, L"a reboot time-out that is no number of seconds: " + timeout);
        order.timeout = *seconds;
    }
    if (kind->type == kTaskUpgrade) {
        order.source = ChildText(parameters, L"SourceDir");
        if (!IsServerFolder(order.source))
            return Refuse(refusal, L"an update folder that is no folder of the server's share: " + order.source);
    }
    if (kind->type == kTaskUpgrade || kind->type == kTaskApplyPatches) {
        if (!ReadPatches(parameters, order.patches, refusal))
            return std::nullopt;
        if (kind->type == kTaskApplyPatches && order.patches.empty())
            return Refuse(refusal, L"a patch installation without patches");
    }
    return order;
}

} // namespace VelixBridge

namespace VelixBridge {

InstallTaskPtr MakeOrderTask(InstallOrder const& order)
{
    switch (order.type) {
    case kTaskUpgrade:
        return std::make_shared<CUpgradeTask>(order.id, order.source, order.timeout, order.patches, 0);
    case kTaskApplyPatches:
    case kTaskRemovePatches:
        return std::make_shared<CApplyRemovePatchesTask>(order.id, order.type, order.patches, order.timeout);
    case kTaskRepair: return std::make_shared<CRepairTask>(order.id, order.timeout);
    case kTaskUninstall: return std::make_shared<CUninstallTask>(order.id, order.timeout);
    default: return nullptr;
    }
}

} // namespace VelixBridge
