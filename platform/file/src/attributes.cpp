/*
 * Translates between Windows attribute bits and what the host keeps for a file or folder. Reading
 * merges the stored value with the mode; storing changes the mode first, then writes the extended
 * attribute if it would differ. Both directions must agree on the defaults for a missing value:
 * ARCHIVE for a file, nothing for a folder. Calls go through the descriptor when there is one, and
 * through the path otherwise.
 */
#include "attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/last_error.h"

namespace platform::file {

namespace {

constexpr char kAttributeName[] = "user.velix.attributes";

// Descriptors opened only for their name (O_PATH) take no xattr calls; their
// path does.
bool ReadStored(std::string const& host, int fd, DWORD& value)
{
    unsigned char bytes[4];
    ssize_t n = fd >= 0 ? ::fgetxattr(fd, kAttributeName, bytes, sizeof bytes) : -1;
    if (fd < 0 || (n < 0 && errno == EBADF))
        n = ::getxattr(host.c_str(), kAttributeName, bytes, sizeof bytes);
    // A missing value, a failed call and a value of another length all count as nothing stored; a
    // longer one fails with ERANGE because the buffer holds four bytes.
    if (n != 4)
        return false;
    // Lowest byte first whatever the host's byte order, matching WriteStored: 0x00002022 is kept
    // as 22 20 00 00.
    value = DWORD{bytes[0]} | DWORD{bytes[1]} << 8 | DWORD{bytes[2]} << 16 | DWORD{bytes[3]} << 24;
    return true;
}

int WriteStored(std::string const& host, int fd, DWORD value)
{
    unsigned char const bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    int result = fd >= 0 ? ::fsetxattr(fd, kAttributeName, bytes, sizeof bytes, 0) : -1;
    if (fd < 0 || (result < 0 && errno == EBADF))
        result = ::setxattr(host.c_str(), kAttributeName, bytes, sizeof bytes, 0);
    return result == 0 ? 0 : errno;
}

} // namespace

bool IsReadOnlyMode(mode_t mode) { return !S_ISDIR(mode) && (mode & S_IWUSR) == 0; }

DWORD AttributesOf(std::string const& host, int fd, mode_t mode)
{
    DWORD stored = 0;
    bool const has = ReadStored(host, fd, stored);
    DWORD attributes;
    if (S_ISDIR(mode)) {
        // A folder's READONLY comes from the stored value, since its mode bits are never consulted
        // for it.
        attributes = FILE_ATTRIBUTE_DIRECTORY | (has ? stored & (kStoredFileAttributes | FILE_ATTRIBUTE_READONLY) : 0);
    } else {
        attributes = (has ? stored & kStoredFileAttributes : FILE_ATTRIBUTE_ARCHIVE) |
                     (IsReadOnlyMode(mode) ? FILE_ATTRIBUTE_READONLY : 0);
    }
    // NORMAL stands only for no other attribute, as with a writable file whose stored value is 0.
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

DWORD StoreAttributes(std::string const& host, int fd, mode_t mode, DWORD attributes)
{
    bool const directory = S_ISDIR(mode);
    DWORD keep;
    DWORD absent;
    if (directory) {
        keep = attributes & (kStoredFileAttributes | FILE_ATTRIBUTE_READONLY);
        absent = 0;
    } else {
        bool const readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
        if (readOnly != IsReadOnlyMode(mode)) {
            // Setting READONLY takes away write permission for everyone, clearing it gives it back
            // to the owner alone: 0666 becomes 0444, then 0644.
            mode_t const wanted = (readOnly ? mode & ~mode_t{0222} : mode | S_IWUSR) & 07777;
            int result = fd >= 0 ? ::fchmod(fd, wanted) : -1;
            if (fd < 0 || (result < 0 && errno == EBADF))
                result = ::chmod(host.c_str(), wanted);
            if (result != 0)
                return Win32FromErrno(errno);
        }
        keep = attributes & kStoredFileAttributes;
        absent = FILE_ATTRIBUTE_ARCHIVE;
    }
    DWORD old = 0;
    bool const has = ReadStored(host, fd, old);
    // With nothing stored, the default already reads back the same, so no write is needed and file
    // systems without extended attributes succeed here.
    if (has ? old == keep : keep == absent)
        return ERROR_SUCCESS;
    int const err = WriteStored(host, fd, keep);
    if (err == 0)
        return ERROR_SUCCESS;
    // Without extended attributes only the defaults can be had.
    if (err == ENOTSUP)
        return (keep & ~absent & ~FILE_ATTRIBUTE_ARCHIVE) ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS;
    return Win32FromErrno(err);
}

} // namespace platform::file
