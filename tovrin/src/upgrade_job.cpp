#include "tovrin/upgrade_job.h"

#include <array>
#include <exception>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "ko/vt_trace.h"
#include "pendrel/manifest.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/format.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/net_share.h"
#include "platform/security_attributes.h"
#include "platform/sync.h"
#include "platform/wait.h"
#include "tovrin/pendrel_exports.h"
#include "vtbase/dll_call.h"
#include "vtbase/error_text.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/paths.h"
#include "vtbase/seh_catcher.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/inst_error.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/install_trace.h"
#include "vtinstalllib/marker_events.h"
#include "vtinstalllib/runtime_packages.h"
#include "vtinstalllib/scm_handle.h"
#include "vtinstalllib/system_utils.h"

namespace Tovrin {

namespace {

constexpr wchar_t kUpgradeProduct[] = L"Vantorel";
constexpr wchar_t kUpgradeLibrary[] = L"Pendrel.dll";
constexpr wchar_t kIntegrityLibrary[] = L"VticheckAPI.Dll";
constexpr char kPatchFilesExport[] = "VtICPatchFiles";
constexpr wchar_t kUpdateStartedEvent[] = L"Global\\VtlUpdateStarted";
constexpr wchar_t kPackageDescription[] = L"product.xml";
constexpr DWORD kUpgradeUnexpected = 0x8000FFFF;
constexpr DWORD kAgentRestart = 753;
constexpr DWORD kNoAgentVersion = 777;
constexpr DWORD kNotNewer = 1638;
constexpr DWORD kFetchBroken = 1604;
constexpr DWORD kHardModeRefusal = 501;
constexpr DWORD kSystemNotSupported = 129;
constexpr DWORD kHashBlock = 65536;
// ERROR_FILE_CORRUPT: a program of the package is not the one it lists.
constexpr DWORD kPackageCorrupt = 1392;

using PatchFilesFunction = DWORD (*)(wchar_t const*);

std::wstring SystemText(DWORD code) { return VtBase::CErrorText(code).Text(); }

[[noreturn]] void RaiseMessage(wchar_t const* function, int line, DWORD message, bool withProduct)
{
    CVtInstError error(L"" __FILE__, line, function, message,
                       withProduct ? std::vector<std::wstring>{kUpgradeProduct} : std::vector<std::wstring>{});
    error.SetValue(L"Description", withProduct ? platform::FormatW(JobText(message).c_str(), kUpgradeProduct)
                                               : JobText(message));
    throw error;
}

void TraceCaught(CFuncTraceContext& trace, VtBase::CVtError const& error)
{
    if (auto const* installer = dynamic_cast<CVtInstError const*>(&error))
        trace.Trace(VtBase::TraceWarning, L"%s [%s:%s]", installer->Description().c_str(),
                    installer->Value(L"File").c_str(), installer->Value(L"Line").c_str());
    else
        trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
}

// Reads the file from its start in blocks of 64 KiB, each handed to the
// consumer; false when it cannot be opened.
template <class Consume>
bool ReadBlocks(std::wstring const& path, DWORD* openError, Consume&& consume)
{
    HANDLE const file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (openError)
            *openError = GetLastError();
        return false;
    }
    std::vector<unsigned char> buffer(kHashBlock);
    for (;;) {
        DWORD read = 0;
        BOOL const ok = ReadFile(file, buffer.data(), kHashBlock, &read, nullptr);
        if (read > 0)
            consume(buffer.data(), read);
        if (!ok || read < kHashBlock)
            break;
    }
    CloseHandle(file);
    return true;
}

std::string ReadWhole(std::wstring const& path, std::size_t limit, bool& tooLong)
{
    std::string bytes;
    tooLong = false;
    ReadBlocks(path, nullptr, [&](unsigned char const* data, DWORD size) {
        if (bytes.size() + size > limit)
            tooLong = true;
        else
            bytes.append(reinterpret_cast<char const*>(data), size);
    });
    return bytes;
}

// The folder above, without a trailing backslash; a root stays itself.
std::wstring ParentFolder(std::wstring path)
{
    while (path.size() > 3 && path.back() == L'\\')
        path.pop_back();
    std::size_t const at = path.find_last_of(L'\\');
    if (at == std::wstring::npos || path.size() <= 3)
        return path;
    return path.substr(0, at < 3 && path.size() > 1 && path[1] == L':' ? 3 : at);
}

bool IsNetworkSource(std::wstring const& source) { return !source.empty() && PathIsNetworkPathW(source.c_str()); }

} // namespace

bool FileHash(std::wstring const& path, std::uint32_t& hash)
{
    CFuncTraceContext trace(L"FileHash", L"" __FILE__, __LINE__);
    uLong crc = crc32(0L, Z_NULL, 0);
    DWORD error = 0;
    if (!ReadBlocks(path, &error, [&](unsigned char const* data, DWORD size) { crc = crc32(crc, data, size); })) {
        trace.Trace(VtBase::TraceWarning, L"CreateFile:%s (0x%x)", path.c_str(), static_cast<unsigned>(error));
        return false;
    }
    hash = static_cast<std::uint32_t>(crc);
    trace.Trace(VtBase::TraceInformation, L"0x%x", static_cast<unsigned>(hash));
    return true;
}

std::string FileSha256(std::wstring const& path)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> const digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        return {};
    bool failed = false;
    if (!ReadBlocks(path, nullptr, [&](unsigned char const* data, DWORD size) {
            failed = failed || EVP_DigestUpdate(digest.get(), data, size) != 1;
        }))
        return {};
    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
    unsigned length = 0;
    if (failed || EVP_DigestFinal_ex(digest.get(), value.data(), &length) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += kHex[value[i] >> 4];
        text += kHex[value[i] & 0xF];
    }
    return text;
}

CUpgradeJob::CUpgradeJob(std::shared_ptr<CInstallContext> context, std::uint32_t options)
    : CInstallerJob(std::move(context), 4, nullptr), m_options(options)
{
    if (GetProductLocale().empty() && m_context)
        m_context->SetLocale(GetDefaultLocale().c_str());
}

CUpgradeJob::~CUpgradeJob()
{
    std::lock_guard lock(m_copyLock);
    m_copyJob.reset();
}

std::shared_ptr<CCopyJob> CUpgradeJob::CopyJob() const
{
    std::lock_guard lock(m_copyLock);
    return m_copyJob;
}

bool CUpgradeJob::CanCancel()
{
    std::shared_ptr<CCopyJob> const copy = CopyJob();
    return copy && copy->IsRunning();
}

void CUpgradeJob::Cancel()
{
    CFuncTraceContext trace(L"CUpgradeJob::Cancel", L"" __FILE__, __LINE__);
    // A running engine call is not interrupted: only the fetch can stop halfway.
    if (!CanCancel())
        return;
    try {
        CopyJob()->Break();
    } catch (CVtInstError const& error) {
        TraceCaught(trace, error);
    }
}

std::wstring CUpgradeJob::ClientFolder(std::wstring source) const
{
    if ((m_options & 1) == 0)
        AppendClientSetupFolder(source);
    return source;
}

std::wstring CUpgradeJob::AgentFolder() const
{
    std::wstring folder = m_agentFolder.empty() ? GetCurrentModuleFolder() : m_agentFolder;
    if (folder.empty())
        VtBase::ThrowError(ERROR_PATH_NOT_FOUND, L"" __FILE__, __LINE__, L"CUpgradeJob::AgentFolder");
    return folder;
}

void CUpgradeJob::FetchDistributive()
{
    CFuncTraceContext trace(L"CUpgradeJob::Prepare", L"" __FILE__, __LINE__);
    std::wstring const source = m_context->GetSource();
    // A local source is copied as a share is: its folder is not the agent's,
    // and the hashes are checked hours before the programs are used (the
    // runtime's install and the reboot wait lie between), so only a copy in
    // the protected cache is checked and used.
    trace.Trace(VtBase::TraceInformation, L"%s", IsNetworkSource(source) ? L"Network share" : L"Local folder");
    std::shared_ptr<CCommonInstallTask> const task = m_context->GetTask();
    if (!task)
        VtBase::ThrowError(ERROR_INVALID_PARAMETER, L"" __FILE__, __LINE__, L"CUpgradeJob::Prepare");
    std::wstring const taskId = task->GetId();
    // The protected folder of the agent, never the system's temporary one,
    // where anybody could plant a file the upgrade would then run.
    std::wstring const cache = CopyCacheFolder(taskId);
    std::shared_ptr<CCopyJob> copy = CCopyJob::Load(taskId, m_pacing);
    if (copy && (copy->GetDestination() != cache || copy->GetSource() != source)) {
        // Stored by another build or for another source: not resumed.
        copy->Clear();
        copy.reset();
    }
    if (!copy)
        copy = std::make_shared<CCopyJob>(taskId, source, cache, m_pacing);
    {
        std::lock_guard lock(m_copyLock);
        m_copyJob = copy;
    }
    // 1292 (too many starts) leaves the state as it is.
    copy->Start();
    try {
        copy->Wait();
        copy->Stop();
    } catch (CVtInstError const& error) {
        TraceCaught(trace, error);
        DWORD const code = static_cast<DWORD>(copy->GetLastErrorCode());
        trace.Trace(VtBase::TraceError, L"%d", static_cast<int>(code));
        if (CCopyJob::IsBreakError(code)) {
            task->SetPending();
            m_code = kFetchBroken;
            VtBase::ThrowError(kFetchBroken, L"" __FILE__, __LINE__, L"CUpgradeJob::Prepare");
        }
        copy->Clear();
        throw;
    }
    m_context->SetSource(cache.c_str());
    FsUtils::MarkFolderAsTemporary(cache.c_str());
}

// The package's own programs are what its description says they are; a
// package whose description does not name them is not trusted either.
void CUpgradeJob::CheckModuleHashes(wchar_t const* function)
{
    CFuncTraceContext trace(L"CUpgradeJob::CheckModuleHashes", L"" __FILE__, __LINE__);
    std::wstring const client = ClientFolder(m_context->GetSource());
    bool tooLong = false;
    std::string const bytes =
        ReadWhole(VtBase::JoinPath(client.c_str(), kPackageDescription, L'\\'), Pendrel::kManifestMaxBytes, tooLong);
    std::wstring error;
    std::optional<Pendrel::ProductManifest> const manifest =
        tooLong ? std::nullopt : Pendrel::ReadManifest(bytes, &error);
    if (!manifest) {
        trace.Trace(VtBase::TraceWarning, L"%s: %s", kPackageDescription, error.c_str());
        VtBase::ThrowError(kPackageCorrupt, L"" __FILE__, __LINE__, function);
    }
    for (wchar_t const* name : {GetAgentFileName(), kUpgradeLibrary}) {
        Pendrel::ManifestModule const* module = manifest->FindModule(name);
        std::string const actual = FileSha256(VtBase::JoinPath(client.c_str(), name, L'\\'));
        if (!module || actual.empty() || actual != module->sha256) {
            trace.Trace(VtBase::TraceWarning, L"%s: SHA-256 %S, listed %S", name, actual.c_str(),
                        module ? module->sha256.c_str() : "-");
            VtBase::ThrowError(kPackageCorrupt, L"" __FILE__, __LINE__, function);
        }
    }
}

void CUpgradeJob::Prepare()
{
    CFuncTraceContext trace(L"CUpgradeJob::Prepare", L"" __FILE__, __LINE__);
    FetchDistributive();
    if (TeUtils::TeHardMode())
        RaiseMessage(L"CUpgradeJob::Prepare", __LINE__, kHardModeRefusal, true);
    ModuleVersion const newVersion = CheckNewDistributive();
    CheckModuleHashes(L"CUpgradeJob::Prepare");
    if (!IsInteractive() && !IsRuntimeInstalled() && !IsSupportedOs())
        RaiseMessage(L"CUpgradeJob::Prepare", __LINE__, kSystemNotSupported, false);
    ModuleVersion const agentVersion = IsVersionSet(m_agentVersion) ? m_agentVersion : GetAgentVersion();
    // An older program than the running one is never put in its place.
    if (!(newVersion < agentVersion) && CopySelf(agentVersion == newVersion))
        VtBase::ThrowError(kAgentRestart, L"" __FILE__, __LINE__, L"CUpgradeJob::Prepare");
    CheckSHARequirements();
    CInstallerJob::Prepare();
    if (!IsSucceeded(m_code))
        return;
    std::wstring const source = m_context->GetSource();
    if (m_options & 1) {
        // The folder three levels above the client setup folder.
        m_context->SetSourceRoot(ParentFolder(ParentFolder(ParentFolder(source))).c_str());
    } else {
        m_context->SetSource(ClientFolder(source).c_str());
    }
    if (!IsInteractive())
        InstallRuntime(m_context->GetSource().c_str());
    m_rebootType = 0;
    if (!IsInteractive())
        WaitForReboot();
    m_state = 1;
}

ModuleVersion CUpgradeJob::CheckNewDistributive()
{
    CFuncTraceContext trace(L"CUpgradeJob::CheckNewDistributive", L"" __FILE__, __LINE__);
    std::wstring const path =
        VtBase::JoinPath(ClientFolder(m_context->GetSource()).c_str(), GetAgentFileName(), L'\\');
    trace.Trace(VtBase::TraceInformation, L"%s", path.c_str());
    ModuleVersion const version = GetFileVersion(path.c_str());
    if (!IsVersionSet(version))
        VtBase::ThrowError(kNoAgentVersion, L"" __FILE__, __LINE__, L"CUpgradeJob::CheckNewDistributive");
    trace.Trace(VtBase::TraceInformation, L"%s", version.text.c_str());
    if (GetVtlVersion() >= version)
        VtBase::ThrowError(kNotNewer, L"" __FILE__, __LINE__, L"CUpgradeJob::CheckNewDistributive");
    return version;
}

bool CUpgradeJob::CompareModules(std::wstring const& newModule, std::wstring const& currentModule)
{
    CFuncTraceContext trace(L"CUpgradeJob::CompareModules", L"" __FILE__, __LINE__);
    trace.Trace(VtBase::TraceInformation, L"%s - %s", newModule.c_str(), currentModule.c_str());
    std::uint32_t newCrc = 0;
    std::uint32_t currentCrc = 0;
    if (!FileHash(newModule, newCrc) || !FileHash(currentModule, currentCrc))
        return false;
    // The CRC is a quick look; only equal SHA-256 makes the files the same.
    std::string const newDigest = FileSha256(newModule);
    return newCrc == currentCrc && !newDigest.empty() && newDigest == FileSha256(currentModule);
}

bool CUpgradeJob::CopySelf(bool sameVersion)
{
    CFuncTraceContext trace(L"CUpgradeJob::CopySelf", L"" __FILE__, __LINE__);
    std::wstring const newModule =
        VtBase::JoinPath(ClientFolder(m_context->GetSource()).c_str(), GetAgentFileName(), L'\\');
    std::wstring const current = VtBase::JoinPath(AgentFolder().c_str(), GetAgentFileName(), L'\\');
    if (sameVersion && CompareModules(newModule, current)) {
        trace.Trace(VtBase::TraceInformation, L"%s", L"Same modules");
        return false;
    }
    m_oldModule = current + L"old";
    if (!DeleteFileW(m_oldModule.c_str())) {
        DWORD const code = GetLastError();
        trace.Trace(VtBase::TraceInformation, L"Delete %s - %s", m_oldModule.c_str(), SystemText(code).c_str());
    }
    trace.Trace(VtBase::TraceInformation, L"%s -> %s", newModule.c_str(), current.c_str());
    if (!MoveFileExW(current.c_str(), m_oldModule.c_str(), MOVEFILE_REPLACE_EXISTING))
        VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"CUpgradeJob::CopySelf");
    if (!CopyFileW(newModule.c_str(), current.c_str(), TRUE)) {
        DWORD const code = GetLastError();
        MoveFileExW(m_oldModule.c_str(), current.c_str(), MOVEFILE_REPLACE_EXISTING);
        VtBase::ThrowError(code, L"" __FILE__, __LINE__, L"CUpgradeJob::CopySelf");
    }
    try {
        // The replaced paths, each ended by a NUL, and one more NUL.
        std::vector<wchar_t> list(current.size() + 2, L'\0');
        std::copy(current.begin(), current.end(), list.begin());
        VtBase::CDllCall<PatchFilesFunction> const patch(kIntegrityLibrary, kPatchFilesExport);
        DWORD const result = patch.GetFunction()(list.data());
        trace.Trace(VtBase::TraceInformation, L"VtICPatchFiles: %d", static_cast<int>(result));
    } catch (VtBase::CVtError const& error) {
        // Integrity control is optional: without it the upgrade goes on.
        TraceCaught(trace, error);
    }
    return true;
}

void CUpgradeJob::Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
                       bool* errorReported)
{
    CFuncTraceContext trace(L"CUpgradeJob::Task", L"" __FILE__, __LINE__);
    CComInitGuard const com;
    VtBase::CSehCatcher const seh;
    HANDLE started = nullptr;
    try {
        if (IsInteractive()) {
            std::vector<unsigned char> descriptor = BuildEventSecurityDescriptor();
            SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.empty() ? nullptr : descriptor.data(),
                                           FALSE};
            started = CreateEventW(&attributes, FALSE, FALSE, kUpdateStartedEvent);
            if (!started)
                VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"CUpgradeJob::Task");
            SetEvent(started);
            while (GetInteractiveUsersCount() != 0 && !m_shutdown)
                Sleep(5000);
        }
        SetLocale(context->GetLocale().c_str());
        *errorReported = true;
        VtBase::CDllCall<VtInstMainSilentFunction> const silent(
            VtBase::JoinPath(context->GetSource().c_str(), kPendrelFileName, L'\\'), kVtInstMainSilentExport);
        unsigned int const code = silent.GetFunction()(context, m_text);
        trace.Trace(VtBase::TraceInformation, L"PVtInstMainSilent: %d", static_cast<int>(code));
        if (code != 0) {
            trace.Trace(VtBase::TraceInformation, L"%s", Traceable(m_text).c_str());
            VtBase::ThrowError(code, L"" __FILE__, __LINE__, L"CUpgradeJob::Task");
        }
        result.set_value(0);
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", Traceable(error.GetDump()).c_str());
        result.set_exception(std::current_exception());
    } VELIX_CATCH_ALL {
        trace.Trace(VtBase::TraceError, L"%s", L"Unknown error");
        CVtInstError error(L"" __FILE__, __LINE__, L"CUpgradeJob::Task", kUpgradeUnexpected);
        error.SetValue(L"Description", SystemText(kUpgradeUnexpected));
        result.set_exception(std::make_exception_ptr(error));
    }
    if (started)
        CloseHandle(started);
}

void CUpgradeJob::Finalize()
{
    CFuncTraceContext trace(L"CUpgradeJob::Finalize", L"" __FILE__, __LINE__);
    if (std::shared_ptr<CCopyJob> const copy = CopyJob(); copy && copy->IsCompleted()) {
        try {
            copy->Clear();
        } catch (CVtInstError const& error) {
            TraceCaught(trace, error);
        }
    }
    try {
        std::wstring const current = VtBase::JoinPath(AgentFolder().c_str(), GetAgentFileName(), L'\\');
        m_oldModule = current + L"old";
        std::wstring const temporary = m_oldModule + L"_";
        trace.Trace(VtBase::TraceWarning, L"%s (0x%x)", m_oldModule.c_str(), static_cast<unsigned>(m_code.load()));
        auto const failed = [&](std::wstring const& from, std::wstring const& to) {
            trace.Trace(VtBase::TraceWarning, L"%s->%s (%s)", from.c_str(), to.c_str(),
                        SystemText(GetLastError()).c_str());
        };
        if (m_code != 0) {
            // Without a saved program there is nothing to put back, and moving
            // the running one aside would only risk leaving none in place.
            if (GetFileAttributesW(m_oldModule.c_str()) == INVALID_FILE_ATTRIBUTES) {
                trace.Trace(VtBase::TraceWarning, L"%s", L"No saved program");
            } else if (!MoveFileExW(current.c_str(), temporary.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                failed(current, temporary);
            } else if (MoveFileExW(m_oldModule.c_str(), current.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                MoveFileExW(temporary.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
            } else {
                failed(m_oldModule, current);
                if (!MoveFileExW(temporary.c_str(), current.c_str(), MOVEFILE_REPLACE_EXISTING))
                    failed(temporary, current);
            }
        } else {
            trace.Trace(VtBase::TraceInformation, L"%s", L"Delete old service");
            if (!MoveFileExW(m_oldModule.c_str(), temporary.c_str(), MOVEFILE_REPLACE_EXISTING))
                failed(m_oldModule, temporary);
            else if (!MoveFileExW(temporary.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
                failed(temporary, L"-");
        }
    } catch (VtBase::CVtError const& error) {
        TraceCaught(trace, error);
    }
    CInstallerJob::Finalize();
}

} // namespace Tovrin
