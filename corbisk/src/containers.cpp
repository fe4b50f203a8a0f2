// Property containers: building, reading and copying them, the domain key
// of a configuration as one, moving one to a new password, and generating
// a participant's signed key set.

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include "corbisk/fde_format.h"
#include "library.h"
#include "platform/disk_crypto.h"
#include "platform/errors.h"
#include "platform/local_memory.h"
#include "vtbase/trace_prefix.h"

namespace corbisk {

namespace {

constexpr std::uint64_t kContainerLimit = 0x100000000ull;

// The caller's id list, read without faulting; a count whose heads alone
// would pass 4 GiB is refused before anything is read.
std::vector<std::uint32_t> ContainerIds(std::uint32_t const* ids, std::uint32_t count, wchar_t const* function)
{
    if (ids == nullptr || count == 0 || 12 + 8 * static_cast<std::uint64_t>(count) >= kContainerLimit)
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, function);
    std::vector<std::uint32_t> copy(count);
    VtBase::CSehCatcher::CopyIn(copy.data(), ids, copy.size() * sizeof(std::uint32_t), kUnitCrypto, __LINE__,
                                function);
    if (HasDuplicate(copy.data(), copy.size()))
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, function);
    return copy;
}

// A required container copied in and checked.
std::vector<unsigned char> ContainerRead(VtftBlob const* container, std::uint32_t& scheme,
                                         std::vector<ContainerItem>& items, wchar_t const* function)
{
    std::vector<unsigned char> bytes = ReadBytes(ReadDescriptor(container, function), function);
    if (!ParseContainer(bytes.data(), bytes.size(), scheme, items))
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, function);
    return bytes;
}

void ContainerRaiseIf(std::uint32_t code, wchar_t const* function)
{
    if (code != 0)
        Raise(code, kUnitCrypto, __LINE__, function);
}

using ContainerCoreBytes = std::unique_ptr<unsigned char, CoreFree>;

} // namespace

} // namespace corbisk

extern "C" std::uint32_t VtftCreateContainer(std::uint32_t scheme, std::uint32_t const* ids, VtftBlob const* items,
                                             std::uint32_t count, VtftBlob* out)
{
    wchar_t const* const name = L"VtftCreateContainer";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        if (items == nullptr || out == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        std::vector<std::uint32_t> const idList = corbisk::ContainerIds(ids, count, name);
        std::vector<VtftBlob> blobs(count);
        VtBase::CSehCatcher::CopyIn(blobs.data(), items, blobs.size() * sizeof(VtftBlob), corbisk::kUnitCrypto,
                                    __LINE__, name);
        std::uint64_t total = 12 + 8 * static_cast<std::uint64_t>(count);
        for (VtftBlob const& blob : blobs) {
            // The item's size field and the readers' block size are 32 bits:
            // what does not fit is refused, not cut.
            if (blob.size >= corbisk::kContainerLimit || (blob.size != 0 && blob.data == nullptr))
                corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
            total += blob.size;
            if (total >= corbisk::kContainerLimit)
                corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        }
        corbisk::LocalBlock block(LocalAlloc(LPTR, static_cast<SIZE_T>(total)));
        if (block.Get() == nullptr)
            corbisk::Raise(ERROR_OUTOFMEMORY, corbisk::kUnitCrypto, __LINE__, name);
        auto* const bytes = static_cast<unsigned char*>(block.Get());
        std::uint32_t const head[3] = {1, scheme, count};
        std::memcpy(bytes, head, sizeof head);
        std::size_t at = sizeof head;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t const itemHead[2] = {static_cast<std::uint32_t>(blobs[i].size), idList[i]};
            std::memcpy(bytes + at, itemHead, sizeof itemHead);
            at += sizeof itemHead;
            if (blobs[i].size != 0)
                VtBase::CSehCatcher::CopyIn(bytes + at, blobs[i].data, static_cast<std::size_t>(blobs[i].size),
                                            corbisk::kUnitCrypto, __LINE__, name);
            at += static_cast<std::size_t>(blobs[i].size);
        }
        *out = VtftBlob{static_cast<unsigned char*>(block.Release()), total};
        return 0;
    });
}

extern "C" std::uint32_t VtftGetProperties(VtftBlob const* container, std::uint32_t const* ids, std::uint32_t count,
                                           VtftBlob* out, std::uint32_t* scheme)
{
    wchar_t const* const name = L"VtftGetProperties";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        VtftBlob const descriptor = corbisk::ReadDescriptor(container, name);
        std::uint32_t schemeValue = 0;
        std::vector<corbisk::ContainerItem> items;
        corbisk::ContainerRead(container, schemeValue, items, name);
        std::vector<std::uint32_t> const wanted = corbisk::ContainerIds(ids, count, name);
        if (out == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        std::vector<VtftBlob> found(count, VtftBlob{nullptr, 0});
        for (std::uint32_t i = 0; i < count; ++i) {
            for (corbisk::ContainerItem const& item : items) {
                if (item.id != wanted[i])
                    continue;
                found[i] = VtftBlob{item.size == 0 ? nullptr : descriptor.data + item.offset, item.size};
                break;
            }
        }
        std::memcpy(out, found.data(), found.size() * sizeof(VtftBlob));
        if (scheme != nullptr)
            *scheme = schemeValue;
        return 0;
    });
}

extern "C" std::uint32_t VtftCopyContainer(VtftBlob const* source, std::uint32_t const* ids, std::uint32_t count,
                                           VtftBlob* out)
{
    wchar_t const* const name = L"VtftCopyContainer";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        std::uint32_t scheme = 0;
        std::vector<corbisk::ContainerItem> items;
        corbisk::ContainerRead(source, scheme, items, name);
        if (ids == nullptr || count == 0 || out == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        std::vector<std::uint32_t> const wanted = corbisk::ContainerIds(ids, count, name);
        std::vector<VtftBlob> found(count);
        corbisk::ContainerRaiseIf(VtftGetProperties(source, wanted.data(), count, found.data(), &scheme), name);
        VtftBlob made{};
        corbisk::ContainerRaiseIf(VtftCreateContainer(scheme, wanted.data(), found.data(), count, &made), name);
        *out = made;
        return 0;
    });
}

extern "C" std::uint32_t VtftConfigGetKdmnPub(VtftBlob const* configuration, VtftBlob* out)
{
    wchar_t const* const name = L"VtftConfigGetKdmnPub";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        VtftBlob const descriptor = corbisk::ReadDescriptor(configuration, name);
        if (out == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        std::vector<unsigned char> const image = corbisk::ReadBytes(descriptor, name);
        // The check's own trace line is the only one of this failure.
        std::uint32_t const checked = corbisk::VerifyConfig(image.data(), image.size());
        if (checked != 0)
            return checked;
        std::uint32_t const count = corbisk::Le32(image.data() + fde::kOffVolumeCount);
        std::size_t at = corbisk::Le32(image.data() + fde::kOffVolumeOffset);
        std::size_t record = 0;
        for (std::uint32_t i = 0; i < count && record == 0; ++i, at += fde::kVolumeSize) {
            if ((corbisk::Le32(image.data() + at + fde::kVolState) & fde::kStateActive) != 0 &&
                corbisk::Le32(image.data() + at + fde::kVolKind) == fde::kKindScheme0)
                record = at;
        }
        if (record == 0)
            corbisk::Raise(ERROR_NOT_FOUND, corbisk::kUnitCrypto, __LINE__, name);
        unsigned char* key = nullptr;
        std::uint32_t keyLength = 0;
        std::uint64_t time = 0;
        std::int32_t const result = de_get_dmn_pub_key(image.data() + record + fde::kVolKeyHeader, &key, &keyLength, &time);
        corbisk::ContainerCoreBytes const ownKey(key, corbisk::CoreFree{keyLength});
        if (result < 0 || keyLength != DE_PUBLIC_KEY_SIZE) {
            VtBase::CTracePrefix(&corbisk::Trace(), name, corbisk::kLevel)
                .Trace(corbisk::kLevel, L"Error: de_get_dmn_pub_key: 0x%lx\n", static_cast<unsigned long>(
                                                                                   static_cast<std::uint32_t>(result)));
            corbisk::Raise(ERROR_INTERNAL_ERROR, corbisk::kUnitCrypto, __LINE__, name);
        }
        std::uint32_t const ids[2] = {1, 2};
        VtftBlob const items[2] = {{key, keyLength}, {reinterpret_cast<unsigned char*>(&time), sizeof time}};
        VtftBlob made{};
        corbisk::ContainerRaiseIf(VtftCreateContainer(0, ids, items, 2, &made), name);
        *out = made;
        return 0;
    });
}

extern "C" std::uint32_t VtftChangePassword(VtftBlob const* container, wchar_t const* oldPassword,
                                            wchar_t const* newPassword, VtftBlob* out)
{
    wchar_t const* const name = L"VtftChangePassword";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        std::uint32_t parsedScheme = 0;
        std::vector<corbisk::ContainerItem> parsed;
        std::vector<unsigned char> const bytes = corbisk::ContainerRead(container, parsedScheme, parsed, name);
        if (oldPassword == nullptr || newPassword == nullptr || out == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        std::vector<std::uint32_t> const ids = corbisk::AllContainerIds(bytes, name);
        auto const count = static_cast<std::uint32_t>(ids.size());
        std::vector<VtftBlob> items(count);
        std::uint32_t scheme = 0;
        corbisk::ContainerRaiseIf(VtftGetProperties(container, ids.data(), count, items.data(), &scheme), name);
        corbisk::RequireScheme(scheme, name);
        // Items are taken from the copy read above, so that what was checked
        // is what is carried over.
        std::vector<std::vector<unsigned char>> resealed;
        resealed.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            corbisk::ContainerItem const& item = parsed[i];
            unsigned char const* const data = bytes.data() + item.offset;
            items[i] = VtftBlob{const_cast<unsigned char*>(data), item.size};
            if ((item.id != VTFT_ID_ENC_PRIVATE_KEY && item.id != VTFT_ID_SIGN_PRIVATE_KEY) || item.size == 0)
                continue;
            resealed.emplace_back(data, data + item.size);
            corbisk::SecretBytes oldBytes;
            corbisk::ReadPassword(oldPassword, oldBytes, name);
            corbisk::SecretBytes newBytes;
            corbisk::ReadPassword(newPassword, newBytes, name);
            std::vector<unsigned char>& copy = resealed.back();
            if (de_change_password(DE_SUITE, oldBytes.Data(), oldBytes.Size(), newBytes.Data(), newBytes.Size(),
                                   copy.data(), static_cast<std::uint32_t>(copy.size())) < 0)
                corbisk::Raise(ERROR_INTERNAL_ERROR, corbisk::kUnitCrypto, __LINE__, name);
            items[i] = VtftBlob{copy.data(), copy.size()};
        }
        VtftBlob made{};
        corbisk::ContainerRaiseIf(VtftCreateContainer(scheme, ids.data(), items.data(), count, &made), name);
        *out = made;
        return 0;
    });
}

namespace corbisk {

namespace {

// The ids each requested id needs beside itself.
bool GenerateRequirementsMet(std::vector<std::uint32_t> const& requested)
{
    static std::vector<std::uint32_t> const kNeeds[] = {
        {1}, {0}, {0, 1}, {4}, {3}, {0, 1, 2, 3, 4}, {3, 4},
    };
    auto const has = [&](std::uint32_t id) {
        for (std::uint32_t r : requested) {
            if (r == id)
                return true;
        }
        return false;
    };
    for (std::uint32_t id : requested) {
        if (id >= std::size(kNeeds))
            return false;
        for (std::uint32_t needed : kNeeds[id]) {
            if (!has(needed))
                return false;
        }
    }
    return true;
}

// A new pair sealed under the password: public key, sealed private key.
void GenerateKeyPair(SecretBytes const& password, std::vector<unsigned char>& publicKey,
                     std::vector<unsigned char>& sealedKey, wchar_t const* function)
{
    unsigned char* pub = nullptr;
    std::uint32_t pubLength = 0;
    unsigned char* sealed = nullptr;
    std::uint32_t sealedLength = 0;
    std::int32_t const result = de_generate_sealed_key_pair(DE_SUITE, password.Data(), password.Size(), &pub,
                                                            &pubLength, &sealed, &sealedLength);
    ContainerCoreBytes const ownPub(pub, CoreFree{pubLength});
    ContainerCoreBytes const ownSealed(sealed, CoreFree{sealedLength});
    if (result < 0)
        Raise(ERROR_INTERNAL_ERROR, kUnitCrypto, __LINE__, function);
    publicKey.assign(pub, pub + pubLength);
    sealedKey.assign(sealed, sealed + sealedLength);
}

// The signing key's signature over data, through the signing export.
std::vector<unsigned char> GenerateSignature(std::uint32_t scheme, std::vector<unsigned char> const& sealedKey,
                                             wchar_t const* password, std::vector<unsigned char> data,
                                             std::uint32_t signatureId, wchar_t const* function)
{
    VtftBlob const key{const_cast<unsigned char*>(sealedKey.data()), sealedKey.size()};
    VtftBlob const signed_{data.data(), data.size()};
    std::uint32_t size = 0;
    std::uint32_t code = VtftSignData(scheme, 3, &key, password, &signed_, signatureId, nullptr, &size);
    if (code != ERROR_INSUFFICIENT_BUFFER)
        Raise(code == 0 ? ERROR_INTERNAL_ERROR : code, kUnitCrypto, __LINE__, function);
    std::vector<unsigned char> signature(size);
    code = VtftSignData(scheme, 3, &key, password, &signed_, signatureId, signature.data(), &size);
    ContainerRaiseIf(code, function);
    signature.resize(size);
    return signature;
}

} // namespace

} // namespace corbisk

extern "C" std::uint32_t VtftGenerateProperties(std::uint32_t scheme, std::uint32_t const* ids, std::uint32_t count,
                                                wchar_t const* password, VtftBlob* out)
{
    wchar_t const* const name = L"VtftGenerateProperties";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        std::vector<std::uint32_t> const requested = corbisk::ContainerIds(ids, count, name);
        if (out == nullptr || !corbisk::GenerateRequirementsMet(requested))
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        std::map<std::uint32_t, std::vector<unsigned char>> made;
        auto const wants = [&](std::uint32_t id) {
            for (std::uint32_t r : requested) {
                if (r == id)
                    return true;
            }
            return false;
        };
        bool const needsPassword = wants(0) || wants(3) || wants(5) || wants(6);
        if (needsPassword && password == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        corbisk::RequireScheme(scheme, name);
        corbisk::SecretText passwordText;
        corbisk::SecretBytes prepared;
        if (needsPassword) {
            corbisk::ReadText(password, passwordText, name);
            std::uint32_t const code = corbisk::PreparePassword(passwordText.Text(), prepared);
            corbisk::ContainerRaiseIf(code, name);
        }
        if (wants(0))
            corbisk::GenerateKeyPair(prepared, made[1], made[0], name);
        if (wants(2)) {
            std::int64_t now = 0;
            if (de_time(&now) < 0)
                corbisk::Raise(ERROR_INTERNAL_ERROR, corbisk::kUnitCrypto, __LINE__, name);
            auto const* const at = reinterpret_cast<unsigned char const*>(&now);
            made[2].assign(at, at + sizeof now);
        }
        if (wants(3))
            corbisk::GenerateKeyPair(prepared, made[4], made[3], name);
        if (wants(5)) {
            std::vector<unsigned char> covered = made[1];
            covered.insert(covered.end(), made[2].begin(), made[2].end());
            made[5] = corbisk::GenerateSignature(scheme, made[3], passwordText.Text(), covered, 5, name);
        }
        if (wants(6))
            made[6] = corbisk::GenerateSignature(scheme, made[3], passwordText.Text(), made[4], 6, name);
        std::vector<std::uint32_t> order;
        std::vector<VtftBlob> items;
        for (auto& [id, bytes] : made) {
            order.push_back(id);
            items.push_back(VtftBlob{bytes.data(), bytes.size()});
        }
        VtftBlob result{};
        corbisk::ContainerRaiseIf(VtftCreateContainer(scheme, order.data(), items.data(),
                                                      static_cast<std::uint32_t>(order.size()), &result),
                                  name);
        *out = result;
        return 0;
    });
}
