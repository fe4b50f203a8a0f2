#pragma once
// The install's response file "VtInst.rsp": an INI file of the Windows
// profile format. All sections live in memory; while automatic saving is on
// and a file is known, every change is written through to it key by key.
// Names and keys compare exactly in memory, although the profile calls that
// read and write the file ignore letter case.
//
// The values of "password" and "SsepUninstPwd" are never traced in clear, and
// automatic saving writes them only into a file that already holds them.

#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace VtInstall {

// 0 none, 1 install, 2 repair, 3 uninstall, 4 upgrade.
using CRequstedOperation = std::uint32_t;
// Numbered 1 to 21; any other number stands for the whole run ("Common").
using CInstallableComponent = std::uint32_t;

class IUserFriendlyResponseFile {
public:
    virtual void SetSource(std::wstring source) = 0;
    virtual void SetInstallDir(std::wstring folder) = 0;
    virtual void SetServer(std::wstring server) = 0;
    virtual void SetServerName(std::wstring name) = 0;
    virtual void SetLocale(std::wstring locale) = 0;
    virtual void SetComponent(CInstallableComponent component, CRequstedOperation operation) = 0;
    virtual void SetBrisqueSettings(std::wstring vpnServer, std::uint32_t level) = 0;
    virtual void SetCoreSettings(std::wstring sysName, std::wstring id, std::wstring workplace,
                                 std::wstring division) = 0;
    virtual void SetRebootTimeout(std::uint32_t timeout) = 0;
    virtual void EnableJcsf() = 0;
    virtual void SetPatches(std::list<std::wstring> patches) = 0;
    virtual void ResetComponents() = 0;
    virtual void Release() = 0;
    virtual std::list<std::wstring> GetPatches() = 0;
    virtual void Open(wchar_t const* fileName) = 0;
    virtual void Save(wchar_t const* fileName) = 0;
    virtual void Load(wchar_t const* fileName) = 0;
    virtual void SetAutoSave(bool on) = 0;
    virtual std::wstring GetFileName() = 0;
    virtual ~IUserFriendlyResponseFile() = default;
};

// Sections and keys in ascending order of their UTF-16 code units.
struct Utf16Less {
    bool operator()(std::wstring const& a, std::wstring const& b) const;
};
using KeyMap = std::map<std::wstring, std::wstring, Utf16Less>;

class IResponseFile : public IUserFriendlyResponseFile {
public:
    virtual std::wstring GetWellKnownValue(std::uint32_t id, std::wstring section) = 0;
    virtual std::wstring GetWellKnownValue(std::uint32_t id) = 0;
    virtual std::wstring GetValue(std::wstring section, std::wstring key) = 0;
    virtual KeyMap GetSection(std::wstring section) = 0;
    virtual CRequstedOperation GetOperation() = 0;
    virtual CRequstedOperation GetOperation(std::wstring section) = 0;
    virtual void SetWellKnownValue(std::uint32_t id, std::wstring value, std::wstring section) = 0;
    virtual void SetWellKnownValue(std::uint32_t id, std::wstring value) = 0;
    virtual void SetCustomSettings(std::wstring section, KeyMap const& values) = 0;
    virtual void SetOperation(CRequstedOperation operation, std::wstring section) = 0;
    virtual void SetAllComponents(CRequstedOperation operation) = 0;
};

// The key of a well-known value; empty for an id without one.
std::wstring WellKnownKey(std::uint32_t id);

// The sections in memory in their order (for callers that show or compare
// the whole content).
std::map<std::wstring, KeyMap, Utf16Less> AllSections(IResponseFile& file);

} // namespace VtInstall

// A new response file: automatic saving on, no file, every component's
// "Action" set to "none". The caller owns it (Release or delete).
VtInstall::IResponseFile* CreateResponseFile();

// The error numbers the response file raises (CVtInstError).
inline constexpr std::uint32_t kResponseFileMissing = 2;
inline constexpr std::uint32_t kResponseFileIoError = 20010;
// The most entries GetPatches gives, whatever "count" says.
inline constexpr int kMaxPatchEntries = 4096;
