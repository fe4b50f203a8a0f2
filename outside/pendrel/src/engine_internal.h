#pragma once
// The engine's own parts: texts, progress records, file helpers and the
// journal that makes every operation all or nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/types.h"

namespace Pendrel {

// ---- texts -----------------------------------------------------------------

enum class TextId {
    InstallStarted,
    InstallFinished,
    RepairStarted,
    RepairFinished,
    RepairNothing,
    UninstallStarted,
    UninstallFinished,
    UpgradeStarted,
    UpgradeFinished,
    ComponentProgress,
    ComponentInstalled,
    ComponentRemoved,
    ComponentNotInstalled,
    ComponentIsInstalled,
    FileWritten,
    FileRemoved,
    NotInstalled,
    RelatedInstalled,
    RestartNeeded,
    Failed,
    UnknownComponent,
    NoSource,
    BadPackage,
    RolledBack,
    NotNewer,
    PatchApplied,
    PatchFailed,
};

// The text in the locale's language ("ru-RU", "es-ES", else English), "%1"
// replaced by the argument.
std::wstring Text(TextId id, std::wstring const& locale, std::wstring const& argument = {});

// ---- progress ----------------------------------------------------------------

// One record into the agent's progress map when the agent made it; waits a
// bounded time for the map and drops the record when nobody frees it.
void WriteProgress(std::uint32_t code, std::wstring const& text);

// ---- trace -------------------------------------------------------------------

void TraceLine(unsigned level, std::wstring const& text);

// ---- failures ----------------------------------------------------------------

// An operation that cannot go on: rolled back, reported with the text.
class EngineError : public std::runtime_error {
public:
    EngineError(std::uint32_t code, std::wstring text)
        : std::runtime_error("engine error"), m_code(code), m_text(std::move(text))
    {
    }
    std::uint32_t Code() const { return m_code; }
    std::wstring const& Text() const { return m_text; }

private:
    std::uint32_t m_code;
    std::wstring m_text;
};

// A fault the tests inject that stands for the process dying: nothing is
// rolled back, the journal stays for the next call.
class SimulatedCrash : public std::runtime_error {
public:
    SimulatedCrash() : std::runtime_error("simulated crash") {}
};

// ---- files -------------------------------------------------------------------

std::wstring JoinPath(std::wstring const& folder, std::wstring const& name);
std::wstring ParentPath(std::wstring const& path);
std::string HostPath(std::wstring const& windowsPath);
bool FileExists(std::wstring const& path);
bool FolderExists(std::wstring const& path);
// The bytes of a file (at most cap), nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(std::wstring const& path, std::size_t cap);
// The bytes as lower-case hex.
std::string Hex(unsigned char const* data, unsigned length);
// Lower-case hex SHA-256 of the file, nothing when it cannot be read.
std::optional<std::string> FileSha256(std::wstring const& path);
// The plain files directly in the folder (names), sorted.
std::vector<std::wstring> FilesIn(std::wstring const& folder);
// Every file below the folder, relative, with backslashes; folders apart.
void WalkTree(std::wstring const& folder, std::vector<std::wstring>& files, std::vector<std::wstring>& folders);
// Whether any existing component of path below base is a link: a link
// planted in the install folder would carry writes elsewhere.
bool PassesLink(std::wstring const& base, std::wstring const& path);

// ---- journal -----------------------------------------------------------------

// The changes of one operation, each written and flushed to the journal file
// with what undoes it before it is made. Rollback undoes them in reverse;
// every undo holds whether or not its change was made. Commit drops the
// backups. A journal without its commit line is an operation that never
// ended: Recover rolls it back.
class Journal {
public:
    explicit Journal(std::wstring path);
    ~Journal();
    Journal(Journal const&) = delete;
    Journal& operator=(Journal const&) = delete;

    // The journal of a crashed operation at path, rolled back (or, when it
    // had committed, cleaned up). True when there was one.
    static bool Recover(std::wstring const& path);

    void Begin();
    bool Active() const { return m_active; }

    // A file that did not exist is made (undo: deleted).
    void NewFile(std::wstring const& path);
    // A file is moved aside to a backup of the journal (undo: moved back).
    // The backup's name is returned.
    std::wstring MoveAside(std::wstring const& path);
    void NewFolder(std::wstring const& path);
    void RemovedFolder(std::wstring const& path);
    // A registry value of HKLM about to change (undo: the old value back).
    void RegistryValue(std::wstring const& key, std::wstring const& name);
    // The installed-products record about to change.
    void ProductRecord(std::wstring const& productCode);

    void Commit();
    void Rollback();

    std::wstring const& Path() const { return m_path; }

private:
    void Append(std::vector<std::wstring> const& fields);
    void Step();

    std::wstring m_path;
    std::wstring m_backups;
    int m_fd = -1;
    bool m_active = false;
    int m_steps = 0;
    int m_backupCount = 0;
};

// The registry values of HKLM as the journal keeps them.
struct RegistryValueState {
    bool present = false;
    DWORD type = 0;
    std::vector<std::uint8_t> data;
};
RegistryValueState ReadRegistryValue(std::wstring const& key, std::wstring const& name);
void WriteRegistryValue(std::wstring const& key, std::wstring const& name, RegistryValueState const& state);

} // namespace Pendrel
