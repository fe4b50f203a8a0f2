#include "platform/file_security.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host_names.h"
#include "platform/errors.h"
#include "platform/last_error.h"

using namespace platform::file;

namespace {

constexpr char kSecurityAttribute[] = "user.velix.security";
constexpr WORD kSelfRelative = 0x8000;
constexpr WORD kDaclProtected = 0x1000;
constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kMaxDescriptor = 64 * 1024;

WORD ControlOf(unsigned char const* bytes)
{
    WORD control;
    std::memcpy(&control, bytes + 2, sizeof control);
    return control;
}

} // namespace

BOOL SetFileSecurityW(wchar_t const* fileName, DWORD information, void* descriptor)
{
    if (!descriptor)
        return Fail(ERROR_INVALID_PARAMETER);
    auto const* bytes = static_cast<unsigned char const*>(descriptor);
    if (bytes[0] != 1 || !(ControlOf(bytes) & kSelfRelative))
        return Fail(1338);
    // The extent of a self-relative descriptor: the end of its furthest part.
    std::size_t end = kHeaderSize;
    for (int part = 0; part < 4; ++part) {
        DWORD offset;
        std::memcpy(&offset, bytes + 4 + 4 * part, sizeof offset);
        if (!offset)
            continue;
        if (offset > kMaxDescriptor)
            return Fail(1338);
        std::size_t length;
        if (part < 2) {
            length = 8 + 4 * static_cast<std::size_t>(bytes[offset + 1]);
        } else {
            WORD aclSize;
            std::memcpy(&aclSize, bytes + offset + 2, sizeof aclSize);
            length = aclSize;
        }
        if (offset + length > end)
            end = offset + length;
    }
    std::vector<unsigned char> stored(bytes, bytes + end);
    WORD control = ControlOf(stored.data());
    if (information & PROTECTED_DACL_SECURITY_INFORMATION)
        control |= kDaclProtected;
    else if (information & UNPROTECTED_DACL_SECURITY_INFORMATION)
        control = static_cast<WORD>(control & ~kDaclProtected);
    std::memcpy(stored.data() + 2, &control, sizeof control);
    std::string host;
    if (!HostPathOf(fileName, host))
        return FALSE;
    if (::setxattr(host.c_str(), kSecurityAttribute, stored.data(), stored.size(), 0) != 0)
        return Fail(CodeFromErrno(errno, host));
    return TRUE;
}

BOOL GetFileSecurityW(wchar_t const* fileName, DWORD, void* descriptor, DWORD length, DWORD* needed)
{
    if (!needed)
        return Fail(ERROR_INVALID_PARAMETER);
    std::string host;
    if (!HostPathOf(fileName, host))
        return FALSE;
    std::vector<unsigned char> stored(kMaxDescriptor);
    ssize_t const got = ::getxattr(host.c_str(), kSecurityAttribute, stored.data(), stored.size());
    if (got < 0) {
        if (errno != ENODATA)
            return Fail(CodeFromErrno(errno, host));
        stored.assign(kHeaderSize, 0);
        stored[0] = 1;
        std::memcpy(stored.data() + 2, &kSelfRelative, sizeof kSelfRelative);
    } else {
        stored.resize(static_cast<std::size_t>(got));
    }
    *needed = static_cast<DWORD>(stored.size());
    if (!descriptor || length < stored.size())
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(descriptor, stored.data(), stored.size());
    return TRUE;
}
