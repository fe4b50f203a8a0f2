#include <cstdio>
#include <memory>
#include <vector>

#include "ko/exceptions.h"
#include "ko/file.h"
#include "platform/crt_file.h"
#include "platform/crypt_hash.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/security_descriptor.h"
#include "qe/file_hash.h"
#include "qe/guid.h"
#include "qe/scoped_file.h"

namespace {

constexpr std::size_t kBlock = 1024;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

class Provider {
public:
    Provider(DWORD type) { m_ok = CryptAcquireContextW(&m_handle, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT); }
    ~Provider()
    {
        if (m_ok) {
            CryptReleaseContext(m_handle, 0);
        }
    }
    Provider(Provider const&) = delete;
    Provider& operator=(Provider const&) = delete;
    bool Ok() const { return m_ok != FALSE; }
    HCRYPTPROV Get() const { return m_handle; }

private:
    HCRYPTPROV m_handle = 0;
    BOOL m_ok = FALSE;
};

class Hash {
public:
    Hash(HCRYPTPROV provider, ALG_ID algorithm) { m_ok = CryptCreateHash(provider, algorithm, 0, 0, &m_handle); }
    ~Hash()
    {
        if (m_ok) {
            CryptDestroyHash(m_handle);
        }
    }
    Hash(Hash const&) = delete;
    Hash& operator=(Hash const&) = delete;
    bool Ok() const { return m_ok != FALSE; }
    HCRYPTHASH Get() const { return m_handle; }

private:
    HCRYPTHASH m_handle = 0;
    BOOL m_ok = FALSE;
};

// The hash as text, or empty on any failure. A read that fails is a failure,
// not the end of the file: a file read only in part has no hash.
std::string HashFile(ALG_ID algorithm, DWORD providerType, wchar_t const* path)
{
    if (path == nullptr) {
        return {};
    }
    std::unique_ptr<std::FILE, FileCloser> const file(_wfopen(path, L"rb"));
    if (!file) {
        return {};
    }
    Provider const provider(providerType);
    if (!provider.Ok()) {
        return {};
    }
    Hash const hash(provider.Get(), algorithm);
    if (!hash.Ok()) {
        return {};
    }
    BYTE block[kBlock];
    for (;;) {
        std::size_t const read = std::fread(block, 1, kBlock, file.get());
        if (read > 0 && !CryptHashData(hash.Get(), block, static_cast<DWORD>(read), 0)) {
            return {};
        }
        if (read < kBlock) {
            if (std::ferror(file.get())) {
                return {};
            }
            break;
        }
    }
    DWORD size = 0;
    DWORD sizeLength = sizeof size;
    if (!CryptGetHashParam(hash.Get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &sizeLength, 0)) {
        return {};
    }
    DWORD length = 0;
    if (!CryptGetHashParam(hash.Get(), HP_HASHVAL, nullptr, &length, 0)) {
        return {};
    }
    std::unique_ptr<BYTE[]> value(new (std::nothrow) BYTE[length]);
    if (!value || !CryptGetHashParam(hash.Get(), HP_HASHVAL, value.get(), &length, 0)) {
        return {};
    }
    std::unique_ptr<char[]> text(new (std::nothrow) char[2 * static_cast<std::size_t>(length) + 1]);
    if (!text) {
        return {};
    }
    for (DWORD k = 0; k < length; ++k) {
        std::snprintf(text.get() + 2 * k, 3, "%02x", value[k]);
    }
    text[2 * static_cast<std::size_t>(length)] = '\0';
    return text.get();
}

} // namespace

extern "C" bool CreateHashWin(ALG_ID algorithm, DWORD providerType, wchar_t const* path, std::string& out)
{
    out.clear();
    try {
        out = HashFile(algorithm, providerType, path);
    } catch (std::exception const&) {
        out.clear();
    }
    return !out.empty();
}

namespace qe {

std::wstring GetTempFileNameW(std::wstring const& folder, std::wstring const& extension)
{
    std::wstring name = folder;
    if (!name.empty() && name.back() != L'\\') {
        name += L'\\';
    }
    name += CGuid().toString();
    name += L'.';
    name += extension;
    return name;
}

std::wstring CreateTempFile(std::wstring const& folder, std::wstring const& extension)
{
    std::wstring const name = qe::GetTempFileNameW(folder, extension);
    TFile const file(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    return name;
}

std::FILE* OpenPrivateFile(std::wstring const& path)
{
    // The service's account as owner, and the only one allowed in.
    static std::vector<BYTE> const descriptor = platform::SecurityDescriptorFromSddl(L"O:SYD:P(A;;0x1F01FF;;;SY)");
    if (descriptor.empty()) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), const_cast<BYTE*>(descriptor.data()), FALSE};
    HANDLE const created =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created != INVALID_HANDLE_VALUE)
        CloseHandle(created);
    // Opened again through the runtime's buffered files; a file that was
    // there already, or a path that cannot be made, is left to its error.
    return _wfopen(path.c_str(), L"wb+");
}

namespace {

std::wstring ProgramFolder()
{
    wchar_t path[4096] = {};
    DWORD const n = GetModuleFileNameW(nullptr, path, 4096);
    if (n == 0 || n >= 4096) {
        ThrowSystemException();
    }
    std::wstring const text(path, n);
    std::size_t const slash = text.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : text.substr(0, slash + 1);
}

} // namespace

CScopedFile::CScopedFile() : CScopedFile(CreateTempFile(ProgramFolder(), L"tmp")) {}

CScopedFile::CScopedFile(std::wstring const& path)
    : m_path(path), m_deleter(std::make_unique<CCustomDeleter<int (*)(wchar_t const*)>>(&::DeleteFileW))
{
}

CScopedFile::~CScopedFile()
{
    if (!m_path.empty()) {
        try {
            m_deleter->Delete(m_path.c_str());
        } catch (std::exception const&) {
        }
    }
}

void CScopedFile::Attach(std::wstring const& path) { m_path = path; }

std::wstring CScopedFile::Detach()
{
    std::wstring path;
    path.swap(m_path);
    return path;
}

} // namespace qe
