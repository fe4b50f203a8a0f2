#include "vtinstalllib/tray_module.h"

#include <cstdint>
#include <vector>

#include "platform/binary_resource.h"
#include "platform/crypt_hash.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "vtbase/paths.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/lib_trace.h"
#include "vtinstalllib/versions.h"

namespace {

wchar_t const* CommandWord(std::int32_t taskType, bool post)
{
    switch (taskType) {
    case 1:
        return post ? L"postinstall" : L"install";
    case 2:
        return L"repair";
    case 3:
        return post ? L"postuninstall" : L"uninstall";
    case 4:
        return post ? L"postupgrade" : L"upgrade";
    case 5:
        return L"manage";
    case 6:
        return post ? L"postremovepatches" : L"removepatches";
    case 100:
        return post ? L"postapplypatch" : L"applypatch";
    default:
        return L"";
    }
}

// The SHA-256 of the bytes; empty when the hash cannot be made.
class Sha256 {
public:
    Sha256()
    {
        if (CryptAcquireContextW(&m_provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
            CryptCreateHash(m_provider, CALG_SHA_256, 0, 0, &m_hash);
    }
    ~Sha256()
    {
        if (m_hash)
            CryptDestroyHash(m_hash);
        if (m_provider)
            CryptReleaseContext(m_provider, 0);
    }
    Sha256(Sha256 const&) = delete;
    Sha256& operator=(Sha256 const&) = delete;

    bool Add(void const* bytes, DWORD size)
    {
        return m_hash && CryptHashData(m_hash, static_cast<BYTE const*>(bytes), size, 0);
    }
    std::vector<BYTE> Value()
    {
        std::vector<BYTE> value(32);
        DWORD size = 32;
        if (!m_hash || !CryptGetHashParam(m_hash, HP_HASHVAL, value.data(), &size, 0))
            return {};
        value.resize(size);
        return value;
    }

private:
    HCRYPTPROV m_provider = 0;
    HCRYPTHASH m_hash = 0;
};

// The SHA-256 of the file's content; empty when it cannot be read.
std::vector<BYTE> FileSha256(wchar_t const* path)
{
    HANDLE const file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    Sha256 hash;
    std::vector<BYTE> buffer(64 * 1024);
    bool ok = true;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
            ok = false;
            break;
        }
        if (read == 0)
            break;
        if (!hash.Add(buffer.data(), read)) {
            ok = false;
            break;
        }
    }
    CloseHandle(file);
    return ok ? hash.Value() : std::vector<BYTE>();
}

[[noreturn]] void Fail(DWORD code, int line)
{
    VtBase::ThrowError(code ? code : ERROR_GEN_FAILURE, L"" __FILE__, line, L"CTrayModule::Extract");
}

} // namespace

CTrayModule::CTrayModule(HMODULE module, int resourceId, std::int32_t taskType)
    : m_taskType(taskType), m_module(module)
{
    Extract(resourceId);
}

CTrayModule::~CTrayModule()
{
    for (DWORD i = 0; i < m_count; ++i)
        CloseHandle(m_processes[i]);
}

void CTrayModule::Extract(int resourceId)
{
    ClibFuncTraceContext context(L"CTrayModule::Extract", L"" __FILE__, __LINE__);
    try {
        HRSRC const resource = FindResourceW(m_module, MAKEINTRESOURCEW(static_cast<unsigned>(resourceId)), L"BINARY");
        if (!resource)
            Fail(GetLastError(), __LINE__);
        DWORD const size = SizeofResource(m_module, resource);
        if (size == 0)
            Fail(GetLastError(), __LINE__);
        HGLOBAL const loaded = LoadResource(m_module, resource);
        if (!loaded)
            Fail(GetLastError(), __LINE__);
        void const* const bytes = LockResource(loaded);
        if (!bytes)
            Fail(GetLastError(), __LINE__);

        m_programPath = VtBase::GetSystemFolder(VtBase::kTemporaryFolder, L"Lumisk.exe");
        ModuleVersion const version = GetFileVersion(m_programPath.c_str());
        context.Trace(VtBase::TraceInformation, L"%s", version.text.c_str());
        bool write = !IsVersionSet(version) || version < GetAgentVersion();
        if (!write) {
            // The temporary folder is open to others: a file that only claims
            // our version is not ours.
            Sha256 ours;
            std::vector<BYTE> const expected = ours.Add(bytes, size) ? ours.Value() : std::vector<BYTE>();
            if (expected.empty() || FileSha256(m_programPath.c_str()) != expected) {
                context.Trace(VtBase::TraceWarning, L"%s differs from the program carried", m_programPath.c_str());
                write = true;
            }
        }
        if (!write)
            return;

        context.Trace(VtBase::TraceInformation, L"%s", m_programPath.c_str());
        DeleteFileW(m_programPath.c_str());
        // Truncated and not shared for writing: nothing else writes to the
        // program while it is written. The handle is closed once it is
        // written, before the program starts: from then on only the file's
        // security (the temporary folder's, inherited: its creator's to
        // change) keeps others from changing it, as for a program found
        // there and checked above.
        HANDLE const file = CreateFileW(m_programPath.c_str(), GENERIC_ALL, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            Fail(GetLastError(), __LINE__);
        DWORD written = 0;
        BOOL const ok = WriteFile(file, bytes, size, &written, nullptr);
        DWORD const code = ok ? (written == size ? 0 : ERROR_WRITE_FAULT) : GetLastError();
        if (code == 0)
            MoveFileExW(m_programPath.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        CloseHandle(file);
        if (code != 0)
            Fail(code, __LINE__);
    } catch (VtBase::CVtError const& error) {
        context.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        throw;
    }
}

std::wstring CTrayModule::CommandLine() const
{
    std::wstring line = L"\"" + m_programPath + L"\"";
    if (m_quit)
        return line + L" /" + L"quit";
    line += L" /";
    line += CommandWord(m_taskType, m_post);
    if (m_timeout != 0)
        line += L" /timeout:" + std::to_wstring(static_cast<std::int32_t>(m_timeout));
    if (m_interactive)
        line += L" /interactive";
    if (!m_locale.empty())
        line += L" /locale:" + m_locale;
    return line;
}
