#pragma once
// The computer's agent bridge: what the management server's "InstallCommand"
// asks for, read into the local install task that carries it out.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "vtinstalllib/install_task.h"

namespace VelixBridge {

// Task types of the agent's jobs.
inline constexpr int kTaskRepair = 2;
inline constexpr int kTaskUninstall = 3;
inline constexpr int kTaskUpgrade = 4;
inline constexpr int kTaskRemovePatches = 6;
inline constexpr int kTaskApplyPatches = 100;

// The longest body the reader looks at; the server's commands are a few
// hundred characters.
inline constexpr std::size_t kMaxInstallCommandBody = 64 * 1024;
// The most patch folders one command may name.
inline constexpr std::size_t kMaxPatchFolders = 256;

// One command as a local task: its type, its id (the command's "context"),
// the distributive's folder (update), the patch folders in their order and
// the task's time-out in seconds (0: none given).
struct InstallOrder {
    std::wstring command;
    int type = 0;
    std::wstring id;
    std::wstring source;
    std::list<std::wstring> patches;
    int timeout = 0;
};

// The order a body asks for; nothing, with the reason in refusal, for a body
// that is no such command, an unknown command, a context that is no GUID in
// braces, or a folder the agent must not read from.
std::optional<InstallOrder> ReadInstallCommand(std::wstring const& body, std::wstring& refusal);

// A folder of the server's repository share: "\\host\share\..." with no ".."
// anywhere, no device or drive form and no character the task's folder list
// or a file name cannot hold. Everything else (a local folder, a path that
// climbs out of the share) is refused.
bool IsServerFolder(std::wstring const& path);

// The task type of a server command's name ("update", ...); nothing for a
// name the bridge does not carry out.
std::optional<int> TaskTypeOfCommand(std::wstring const& command);

} // namespace VelixBridge

namespace VelixBridge {

// The installer library's task for the order, not yet stored: an upgrade
// (type 4) with its folder and patch folders, an apply or remove patches
// task (100, 6) with its patch folders, a repair (2) or an uninstall (3),
// each with the order's time-out.
InstallTaskPtr MakeOrderTask(InstallOrder const& order);

} // namespace VelixBridge
