// Data for a peer, signatures, random bytes, PBKDF2, base64 and the base64
// forms of the header-key exports: thin shells over the crypto core.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "library.h"
#include "platform/disk_crypto.h"
#include "platform/errors.h"
#include "platform/secure_zero.h"
#include "vtbase/trace_prefix.h"

namespace corbisk {

namespace {

using DataCoreBytes = std::unique_ptr<unsigned char, CoreFree>;

// A block's bytes; an empty one as an empty vector.
std::vector<unsigned char> DataBytes(VtftBlob const& descriptor, wchar_t const* function)
{
    if (descriptor.size == 0)
        return {};
    return ReadBytes(descriptor, function);
}

// A public key: exactly 64 bytes, so the core never reads past a shorter block.
VtftBlob DataPublicKey(VtftBlob const* blob, wchar_t const* function)
{
    VtftBlob const descriptor = ReadBlock(blob, function);
    if (descriptor.size != DE_PUBLIC_KEY_SIZE)
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, function);
    return descriptor;
}

// The size protocol with a 32-bit size variable.
std::uint32_t DataDeliver(unsigned char const* result, std::uint32_t length, unsigned char* out,
                          std::uint32_t* outSize, wchar_t const* function)
{
    if (ReadValue(outSize, function) < length) {
        *outSize = length;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (out == nullptr)
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, function);
    std::memcpy(out, result, length);
    *outSize = length;
    return 0;
}

// The same with a 64-bit one.
std::uint32_t DataDeliver64(unsigned char const* result, std::uint64_t length, void* out, std::uint64_t* outSize,
                            wchar_t const* function)
{
    if (ReadValue(outSize, function) < length) {
        *outSize = length;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (out == nullptr)
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, function);
    std::memcpy(out, result, static_cast<std::size_t>(length));
    *outSize = length;
    return 0;
}

void DataTraceCore(wchar_t const* function, wchar_t const* format, std::int32_t result)
{
    VtBase::CTracePrefix(&Trace(), function, kLevel)
        .Trace(kLevel, format, static_cast<unsigned long long>(static_cast<std::uint32_t>(result)));
}

std::uint32_t DataCrypt(bool encrypt, std::uint32_t scheme, std::uint32_t keyId, VtftBlob const* key,
                        wchar_t const* password, std::int32_t mode, VtftBlob const* peerKey, VtftBlob const* data,
                        VtftBlob const* tweak, unsigned char* out, std::uint32_t* outSize, wchar_t const* name)
{
    if (keyId != 0 || password == nullptr || mode != 1 || outSize == nullptr)
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, name);
    VtftBlob const keyBlock = ReadBlock(key, name);
    VtftBlob const peerBlock = DataPublicKey(peerKey, name);
    VtftBlob const dataBlock = ReadBlock(data, name);
    VtftBlob const tweakBlock = ReadBlock(tweak, name);
    RequireScheme(scheme, name);
    SecretBytes prepared;
    ReadPassword(password, prepared, name);
    std::vector<unsigned char> const sealed = DataBytes(keyBlock, name);
    std::vector<unsigned char> const peer = ReadBytes(peerBlock, name);
    // The data to encrypt is plain text, wiped with its copy.
    SecretBytes input;
    input.Bytes() = DataBytes(dataBlock, name);
    std::vector<unsigned char> const tweakBytes = DataBytes(tweakBlock, name);
    unsigned char* made = nullptr;
    std::uint32_t madeLength = 0;
    auto const core = encrypt ? &de_encrypt_data : &de_decrypt_data;
    std::int32_t const result =
        core(DE_SUITE, sealed.data(), static_cast<std::uint32_t>(sealed.size()), prepared.Data(), prepared.Size(),
             peer.data(), static_cast<std::uint32_t>(peer.size()), tweakBytes.data(),
             static_cast<std::uint32_t>(tweakBytes.size()), input.Data(), input.Size(), &made, &madeLength);
    DataCoreBytes const own(made, CoreFree{madeLength});
    if (result < 0)
        Raise(ERROR_INTERNAL_ERROR, kUnitCrypto, __LINE__, name);
    return DataDeliver(made, madeLength, out, outSize, name);
}

// The base export's bytes, grown from 256 as it asks.
template <class Export>
std::vector<unsigned char> DataExported(Export&& call, wchar_t const* function)
{
    std::vector<unsigned char> buffer(256);
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    std::uint32_t code = call(buffer.data(), &size);
    if (code == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(size);
        code = call(buffer.data(), &size);
    }
    if (code != 0)
        Raise(code, kUnitCrypto, __LINE__, function);
    buffer.resize(size);
    return buffer;
}

std::uint32_t DataEncodeExport(std::vector<unsigned char>& exported, char* out, std::uint64_t* outSize,
                               wchar_t const* function)
{
    std::uint32_t const code = VtftBase64Encode(exported.data(), exported.size(), out, outSize);
    SecureZeroMemory(exported.data(), exported.size());
    if (code != 0)
        Raise(code, kUnitCrypto, __LINE__, function);
    return 0;
}

} // namespace

} // namespace corbisk

extern "C" std::uint32_t VtftEncryptData(std::uint32_t scheme, std::uint32_t keyId, VtftBlob const* key,
                                         wchar_t const* password, std::int32_t mode, VtftBlob const* peerKey,
                                         VtftBlob const* data, VtftBlob const* tweak, unsigned char* out,
                                         std::uint32_t* outSize)
{
    wchar_t const* const name = L"VtftEncryptData";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        return corbisk::DataCrypt(true, scheme, keyId, key, password, mode, peerKey, data, tweak, out, outSize, name);
    });
}

extern "C" std::uint32_t VtftDecryptData(std::uint32_t scheme, std::uint32_t keyId, VtftBlob const* key,
                                         wchar_t const* password, std::int32_t mode, VtftBlob const* peerKey,
                                         VtftBlob const* data, VtftBlob const* tweak, unsigned char* out,
                                         std::uint32_t* outSize)
{
    wchar_t const* const name = L"VtftDecryptData";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        return corbisk::DataCrypt(false, scheme, keyId, key, password, mode, peerKey, data, tweak, out, outSize,
                                  name);
    });
}

extern "C" std::uint32_t VtftSignData(std::uint32_t scheme, std::uint32_t keyId, VtftBlob const* key,
                                      wchar_t const* password, VtftBlob const* data, std::uint32_t signatureId,
                                      unsigned char* out, std::uint32_t* outSize)
{
    wchar_t const* const name = L"VtftSignData";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        if (keyId != 3 || password == nullptr || !corbisk::SignatureIdAccepted(signatureId) || outSize == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        VtftBlob const keyBlock = corbisk::ReadBlock(key, name);
        VtftBlob const dataBlock = corbisk::ReadBlock(data, name);
        corbisk::RequireScheme(scheme, name);
        corbisk::SecretBytes prepared;
        corbisk::ReadPassword(password, prepared, name);
        std::vector<unsigned char> const sealed = corbisk::DataBytes(keyBlock, name);
        std::vector<unsigned char> input = corbisk::DataBytes(dataBlock, name);
        static unsigned char const kNothing = 0;
        unsigned char* made = nullptr;
        std::uint32_t madeLength = 0;
        std::int32_t const result =
            de_sign_data(DE_SUITE, sealed.data(), static_cast<std::uint32_t>(sealed.size()), prepared.Data(),
                         prepared.Size(), input.empty() ? &kNothing : input.data(),
                         static_cast<std::uint32_t>(input.size()), &made, &madeLength);
        corbisk::DataCoreBytes const own(made, corbisk::CoreFree{madeLength});
        if (result < 0)
            corbisk::Raise(ERROR_INTERNAL_ERROR, corbisk::kUnitCrypto, __LINE__, name);
        return corbisk::DataDeliver(made, madeLength, out, outSize, name);
    });
}

extern "C" std::uint32_t VtftVerifyDataSignature(std::uint32_t scheme, VtftBlob const* data,
                                                 std::uint32_t signatureId, VtftBlob const* signature,
                                                 std::uint32_t keyId, VtftBlob const* publicKey, std::uint8_t* valid)
{
    wchar_t const* const name = L"VtftVerifyDataSignature";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        if (!corbisk::SignatureIdAccepted(signatureId) || keyId != 4 || valid == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        VtftBlob const dataBlock = corbisk::ReadBlock(data, name);
        VtftBlob const signatureBlock = corbisk::ReadBlock(signature, name);
        VtftBlob const keyBlock = corbisk::DataPublicKey(publicKey, name);
        corbisk::RequireScheme(scheme, name);
        std::vector<unsigned char> const input = corbisk::DataBytes(dataBlock, name);
        std::vector<unsigned char> const signatureBytes = corbisk::DataBytes(signatureBlock, name);
        std::vector<unsigned char> const keyBytes = corbisk::ReadBytes(keyBlock, name);
        static unsigned char const kNothing = 0;
        std::int32_t const result = de_verify_data_signature(
            DE_SUITE, keyBytes.data(), static_cast<std::uint32_t>(keyBytes.size()),
            input.empty() ? &kNothing : input.data(), static_cast<std::uint32_t>(input.size()),
            signatureBytes.empty() ? &kNothing : signatureBytes.data(),
            static_cast<std::uint32_t>(signatureBytes.size()));
        *valid = result >= 0 ? 1 : 0;
        return 0;
    });
}

extern "C" std::uint32_t VtftVerifyContainerDataSignature(VtftBlob const* container, std::uint32_t signatureId,
                                                          VtftBlob const* signature, std::uint32_t keyId,
                                                          VtftBlob const* publicKey, std::uint8_t* valid)
{
    wchar_t const* const name = L"VtftVerifyContainerDataSignature";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        std::uint32_t parsedScheme = 0;
        std::vector<corbisk::ContainerItem> parsed;
        std::vector<unsigned char> const bytes =
            corbisk::ReadBytes(corbisk::ReadDescriptor(container, name), name);
        if (!corbisk::ParseContainer(bytes.data(), bytes.size(), parsedScheme, parsed) ||
            (signatureId != 5 && signatureId != 6) || keyId != 4 || valid == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        corbisk::ReadBlock(signature, name);
        corbisk::ReadBlock(publicKey, name);
        std::vector<std::uint32_t> const covered =
            signatureId == 5 ? std::vector<std::uint32_t>{1, 2} : std::vector<std::uint32_t>{4};
        std::vector<VtftBlob> items(covered.size());
        std::uint32_t scheme = 0;
        std::uint32_t const code = VtftGetProperties(container, covered.data(),
                                                     static_cast<std::uint32_t>(covered.size()), items.data(), &scheme);
        if (code != 0)
            corbisk::Raise(code, corbisk::kUnitCrypto, __LINE__, name);
        std::vector<unsigned char> joined;
        for (VtftBlob const& item : items) {
            if (item.data == nullptr || item.size == 0)
                corbisk::Raise(ERROR_NOT_FOUND, corbisk::kUnitCrypto, __LINE__, name);
            std::vector<unsigned char> const part = corbisk::ReadBytes(item, name);
            joined.insert(joined.end(), part.begin(), part.end());
        }
        VtftBlob const signedData{joined.data(), joined.size()};
        std::uint32_t const verified =
            VtftVerifyDataSignature(scheme, &signedData, signatureId, signature, keyId, publicKey, valid);
        if (verified != 0)
            corbisk::Raise(verified, corbisk::kUnitCrypto, __LINE__, name);
        return 0;
    });
}

extern "C" std::uint32_t VtftGenerateRandom(std::uint32_t scheme, std::uint32_t size, unsigned char* out)
{
    wchar_t const* const name = L"VtftGenerateRandom";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        if (out == nullptr && size != 0)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        corbisk::RequireScheme(scheme, name);
        if (size == 0)
            return 0;
        if (de_generate_random(DE_SUITE, out, size) < 0)
            corbisk::Raise(ERROR_INTERNAL_ERROR, corbisk::kUnitCrypto, __LINE__, name);
        return 0;
    });
}

extern "C" std::uint32_t VtftGeneratePbkdf2(std::uint32_t scheme, VtftBlob const* password, VtftBlob const* salt,
                                            std::uint32_t iterations, std::uint32_t outLength, unsigned char* out)
{
    wchar_t const* const name = L"VtftGeneratePbkdf2";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        if (password == nullptr || salt == nullptr || (out == nullptr && outLength != 0))
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        VtftBlob const passwordDescriptor = corbisk::ReadValue(password, name);
        VtftBlob const saltDescriptor = corbisk::ReadValue(salt, name);
        // An empty password or salt may come without bytes; sizes reach the
        // core as 32 bits.
        for (VtftBlob const& d : {passwordDescriptor, saltDescriptor}) {
            if ((d.data == nullptr && d.size != 0) || d.size >= 0x100000000ull)
                corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        }
        corbisk::RequireScheme(scheme, name);
        corbisk::SecretBytes passwordBytes;
        if (passwordDescriptor.size != 0)
            passwordBytes.Bytes() = corbisk::ReadBytes(passwordDescriptor, name);
        std::vector<unsigned char> const saltBytes = corbisk::DataBytes(saltDescriptor, name);
        static unsigned char const kNothing = 0;
        if (de_generate_pbkdf2(DE_SUITE, passwordBytes.Size() == 0 ? &kNothing : passwordBytes.Data(),
                               passwordBytes.Size(), saltBytes.empty() ? &kNothing : saltBytes.data(),
                               static_cast<std::uint32_t>(saltBytes.size()), iterations, out, outLength) < 0)
            corbisk::Raise(ERROR_INTERNAL_ERROR, corbisk::kUnitCrypto, __LINE__, name);
        return 0;
    });
}

extern "C" std::uint32_t VtftBase64Encode(unsigned char const* data, std::uint64_t size, char* out,
                                          std::uint64_t* outSize)
{
    wchar_t const* const name = L"VtftBase64Encode";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        if (data == nullptr || size == 0 || size >= 0x100000000ull || outSize == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        // The bytes may be a key (the header-key exports' base64 forms come
        // here): the copy and the text are wiped when they go.
        corbisk::SecretBytes input;
        input.Bytes() = corbisk::ReadBytes(VtftBlob{const_cast<unsigned char*>(data), size}, name);
        char* text = nullptr;
        std::uint64_t textLength = 0;
        std::int32_t const result = VtDE_util_ToBase64(input.Data(), input.Bytes().size(), &text, &textLength);
        corbisk::DataCoreBytes const own(reinterpret_cast<unsigned char*>(text),
                                         corbisk::CoreFree{text == nullptr ? 0 : static_cast<std::size_t>(textLength + 1)});
        if (result < 0) {
            corbisk::DataTraceCore(name, L"Error: VtDE_util_ToBase64 error: %llx \n", result);
            corbisk::Raise(VTFT_E_FAIL, corbisk::kUnitCrypto, __LINE__, name);
        }
        return corbisk::DataDeliver64(reinterpret_cast<unsigned char const*>(text), textLength + 1, out, outSize,
                                      name);
    });
}

extern "C" std::uint32_t VtftBase64Decode(char const* text, std::uint64_t length, unsigned char* out,
                                          std::uint64_t* outSize)
{
    wchar_t const* const name = L"VtftBase64Decode";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        if (text == nullptr || length == 0 || length >= 0x100000000ull || outSize == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        corbisk::SecretBytes input;
        input.Bytes() =
            corbisk::ReadBytes(VtftBlob{reinterpret_cast<unsigned char*>(const_cast<char*>(text)), length}, name);
        unsigned char* decoded = nullptr;
        std::uint64_t decodedLength = 0;
        std::int32_t const result = VtDE_util_FromBase64(reinterpret_cast<char const*>(input.Data()),
                                                         input.Bytes().size(), &decoded, &decodedLength);
        corbisk::DataCoreBytes const own(decoded, corbisk::CoreFree{static_cast<std::size_t>(decodedLength)});
        if (result < 0) {
            corbisk::DataTraceCore(name, L"Error: VtDE_util_FromBase64 error: %llx \n", result);
            corbisk::Raise(VTFT_E_FAIL, corbisk::kUnitCrypto, __LINE__, name);
        }
        return corbisk::DataDeliver64(decoded, decodedLength, out, outSize, name);
    });
}

extern "C" std::uint32_t VtftExportKhBase64(VtftBlob const* configuration, std::uint32_t keyId,
                                            VtftBlob const* privKey, wchar_t const* privPwd, std::uint32_t scheme,
                                            wchar_t const* expPwd, char* out, std::uint64_t* outSize)
{
    wchar_t const* const name = L"VtftExportKhBase64";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        std::vector<unsigned char> exported = corbisk::DataExported(
            [&](unsigned char* buffer, std::uint32_t* size) {
                return VtftExportKh(configuration, keyId, privKey, privPwd, scheme, expPwd, buffer, size);
            },
            name);
        return corbisk::DataEncodeExport(exported, out, outSize, name);
    });
}

extern "C" std::uint32_t VtftExportKhWithPasswordBase64(VtftBlob const* configuration, wchar_t const* localPwd,
                                                        std::uint32_t scheme, wchar_t const* expPwd, char* out,
                                                        std::uint64_t* outSize)
{
    wchar_t const* const name = L"VtftExportKhWithPasswordBase64";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        std::vector<unsigned char> exported = corbisk::DataExported(
            [&](unsigned char* buffer, std::uint32_t* size) {
                return VtftExportKhWithPassword(configuration, localPwd, scheme, expPwd, buffer, size);
            },
            name);
        return corbisk::DataEncodeExport(exported, out, outSize, name);
    });
}
