// Password checks against a volume's key header, and the export of its
// header key under an export password.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "corbisk/fde_format.h"
#include "library.h"
#include "platform/disk_crypto.h"
#include "platform/errors.h"
#include "platform/secure_zero.h"

namespace corbisk {

namespace {

constexpr std::uint32_t kExportSize = 32;

struct KhExportFree {
    void operator()(unsigned char* p) const
    {
        SecureZeroMemory(p, kExportSize);
        std::free(p);
    }
};

// The selected record's key header; none is returned as 1168 by the caller.
std::size_t KhSelect(std::vector<unsigned char> const& image)
{
    std::size_t const at = SelectVolume(image);
    return at == 0 ? 0 : at + fde::kVolKeyHeader;
}

// A password as the core takes it, the user's and the export one cut to 63.
void KhPrepare(wchar_t const* password, bool cut, SecretBytes& out, wchar_t const* name)
{
    SecretText copy;
    ReadText(password, copy, name);
    std::uint32_t const code = PreparePassword(copy.Text(), out);
    if (code != 0)
        Raise(code, kUnitCrypto, __LINE__, name);
    if (cut && out.Bytes().size() >= fde::kPasswordCut) {
        SecureZeroMemory(out.Bytes().data() + fde::kPasswordCut - 1, out.Bytes().size() - (fde::kPasswordCut - 1));
        out.Bytes().resize(fde::kPasswordCut - 1);
    }
}

void KhScheme(std::uint32_t scheme, wchar_t const* name)
{
    if (scheme == 1)
        Raise(ERROR_NOT_SUPPORTED, kUnitCrypto, __LINE__, name);
    if (scheme != 0)
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, name);
}

std::uint32_t KhOutput(std::unique_ptr<unsigned char, KhExportFree> const& exported, unsigned char* out,
                       std::uint32_t* outSize, wchar_t const* name)
{
    if (ReadValue(outSize, name) < kExportSize) {
        *outSize = kExportSize;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (out == nullptr)
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, name);
    std::memcpy(out, exported.get(), kExportSize);
    *outSize = kExportSize;
    return 0;
}

} // namespace

} // namespace corbisk

extern "C" std::uint32_t VtftVerifyPassword(VtftBlob const* configuration, wchar_t const* password,
                                            std::uint8_t* matches)
{
    wchar_t const* const name = L"VtftVerifyPassword";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        if (password == nullptr || configuration == nullptr || matches == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        std::vector<unsigned char> const image =
            corbisk::ReadConfig(corbisk::ReadDescriptor(configuration, name), name);
        std::size_t const kh = corbisk::KhSelect(image);
        if (kh == 0)
            return ERROR_NOT_FOUND;
        corbisk::SecretBytes prepared;
        corbisk::KhPrepare(password, true, prepared, name);
        *matches = de_verify_password(image.data() + kh, prepared.Data(), prepared.Size()) >= 0 ? 1 : 0;
        return 0;
    });
}

extern "C" std::uint32_t VtftExportKh(VtftBlob const* configuration, std::uint32_t keyId, VtftBlob const* privKey,
                                      wchar_t const* privPwd, std::uint32_t scheme, wchar_t const* expPwd,
                                      unsigned char* out, std::uint32_t* outSize)
{
    wchar_t const* const name = L"VtftExportKh";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        VtftBlob const config = corbisk::ReadDescriptor(configuration, name);
        if (keyId != 0)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        VtftBlob const key = corbisk::ReadDescriptor(privKey, name);
        if (privPwd == nullptr || expPwd == nullptr || outSize == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        corbisk::KhScheme(scheme, name);
        std::vector<unsigned char> const image = corbisk::ReadConfig(config, name);
        std::size_t const kh = corbisk::KhSelect(image);
        if (kh == 0)
            return ERROR_NOT_FOUND;
        corbisk::SecretBytes privatePassword;
        corbisk::KhPrepare(privPwd, false, privatePassword, name);
        corbisk::SecretBytes exportPassword;
        corbisk::KhPrepare(expPwd, true, exportPassword, name);
        std::vector<unsigned char> const sealed = corbisk::ReadBytes(key, name);
        unsigned char* raw = nullptr;
        std::uint32_t rawLength = 0;
        std::int32_t const result = de_export_kh(DE_SUITE, image.data() + kh, sealed.data(),
                                                 static_cast<std::uint32_t>(sealed.size()), privatePassword.Data(),
                                                 privatePassword.Size(), exportPassword.Data(), exportPassword.Size(),
                                                 &raw, &rawLength);
        std::unique_ptr<unsigned char, corbisk::KhExportFree> const exported(raw);
        if (result < 0 || rawLength != corbisk::kExportSize)
            corbisk::Raise(ERROR_INTERNAL_ERROR, corbisk::kUnitCrypto, __LINE__, name);
        return corbisk::KhOutput(exported, out, outSize, name);
    });
}

extern "C" std::uint32_t VtftExportKhWithPassword(VtftBlob const* configuration, wchar_t const* localPwd,
                                                  std::uint32_t scheme, wchar_t const* expPwd, unsigned char* out,
                                                  std::uint32_t* outSize)
{
    wchar_t const* const name = L"VtftExportKhWithPassword";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        VtftBlob const config = corbisk::ReadDescriptor(configuration, name);
        if (localPwd == nullptr || expPwd == nullptr || outSize == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        corbisk::KhScheme(scheme, name);
        std::vector<unsigned char> const image = corbisk::ReadConfig(config, name);
        std::size_t const kh = corbisk::KhSelect(image);
        if (kh == 0)
            return ERROR_NOT_FOUND;
        corbisk::SecretBytes localPassword;
        corbisk::KhPrepare(localPwd, true, localPassword, name);
        corbisk::SecretBytes exportPassword;
        corbisk::KhPrepare(expPwd, true, exportPassword, name);
        unsigned char* raw = nullptr;
        std::uint32_t rawLength = 0;
        std::int32_t const result =
            de_export_kh_with_password(DE_SUITE, image.data() + kh, localPassword.Data(), localPassword.Size(),
                                       exportPassword.Data(), exportPassword.Size(), &raw, &rawLength);
        std::unique_ptr<unsigned char, corbisk::KhExportFree> const exported(raw);
        if (result < 0 || rawLength != corbisk::kExportSize)
            corbisk::Raise(ERROR_INTERNAL_ERROR, corbisk::kUnitCrypto, __LINE__, name);
        return corbisk::KhOutput(exported, out, outSize, name);
    });
}
