/*
 * Finds or makes the secret of the machine scope or of the calling user in a key file below the
 * machine root. LoadScopeKey goes down the folders one by one, and Folder checks (and, when asked,
 * makes) one before the next is entered; then the key file is read, and a missing one is created
 * and read back the same way. Owners and permission bits of these folders and of the key file
 * decide whether they are accepted. Results travel as Win32 codes, and the destructors wipe the
 * secrets on early returns too.
 */
#include "protection_keys.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/data_protection.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/secure_zero.h"

namespace platform::detail {

ScopeKey::~ScopeKey() { SecureZeroMemory(secret, sizeof secret); }

namespace {

// Key file: "VDPK", version 1, three zero bytes, the key id, the secret.
constexpr unsigned char kKeyFileMagic[4] = {'V', 'D', 'P', 'K'};
constexpr unsigned char kVersion = 1;
// 56 bytes: the id starts at offset 8 and the secret at 24, the offsets ReadKey copies from.
constexpr std::size_t kKeyFileSize = 8 + 16 + 32;

struct Buffer {
    unsigned char bytes[kKeyFileSize];
    Buffer() { std::memset(bytes, 0, sizeof bytes); }
    ~Buffer() { SecureZeroMemory(bytes, sizeof bytes); }
};

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    int get() const { return m_fd; }
    // Gives up ownership, so that a caller can close the descriptor early and the destructor does
    // not close it a second time.
    int release()
    {
        int const fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

DWORD FromErrno(int err)
{
    // A symbolic link where a key or folder should be is refused like a foreign owner.
    return err == ELOOP ? ERROR_ACCESS_DENIED : Win32FromErrno(err);
}

enum class Kind {
    Shared,  // "protect": others may enter, nobody but its owner may write
    Drop,    // "users": everybody may add a folder, nobody may list or remove others'
    Private, // a scope's own folder: its owner only
};

bool Owned(uid_t owner, std::initializer_list<uid_t> allowed)
{
    for (uid_t const a : allowed)
        if (owner == a)
            return true;
    return false;
}

// Makes (when asked) and checks one folder of the key store.
DWORD Folder(std::string const& path, Kind kind, bool create, uid_t owner, std::initializer_list<uid_t> allowed)
{
    mode_t const mode = kind == Kind::Shared ? 0755 : kind == Kind::Drop ? 01733 : 0700;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link is seen as itself and fails the directory
    // test below.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return FromErrno(errno);
        if (!create)
            return ERROR_PATH_NOT_FOUND;
        // EEXIST means another process made the folder in between; the checks below then judge
        // whatever is there.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return FromErrno(errno);
        // Made private first and opened up (or handed over) only when it is ours.
        if (::lstat(path.c_str(), &st) != 0)
            return FromErrno(errno);
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            if (::geteuid() == 0 && owner != 0 && ::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0)
                return FromErrno(errno);
            // chmod sets the exact mode, whatever the umask took away from mkdir's.
            if (::chmod(path.c_str(), mode) != 0)
                return FromErrno(errno);
            // Owner and mode may have changed, and the checks below must see the new ones.
            if (::lstat(path.c_str(), &st) != 0)
                return FromErrno(errno);
        }
    }
    // A folder that the first lstat found is accepted or refused as it stands; its mode is not
    // repaired.
    if (!S_ISDIR(st.st_mode) || !Owned(st.st_uid, allowed))
        return ERROR_ACCESS_DENIED;
    mode_t const bits = st.st_mode & 07777;
    switch (kind) {
    case Kind::Shared:
        if (bits & 022)
            return ERROR_ACCESS_DENIED;
        break;
    case Kind::Drop:
        // The sticky bit keeps users from removing or renaming each other's entries, so 01733
        // passes and 0733 does not.
        if ((bits & 022) && !(bits & S_ISVTX))
            return ERROR_ACCESS_DENIED;
        break;
    case Kind::Private:
        if (bits & 077)
            return ERROR_ACCESS_DENIED;
        break;
    }
    return ERROR_SUCCESS;
}

DWORD ReadKey(std::string const& path, uid_t owner, ScopeKey& key)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : FromErrno(errno);
    struct stat st {};
    // Checks the opened file itself, so a later change of what the name points to has no effect.
    if (::fstat(fd.get(), &st) != 0)
        return FromErrno(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & 077))
        return ERROR_ACCESS_DENIED;
    if (st.st_size != static_cast<off_t>(kKeyFileSize))
        return NTE_BAD_KEY_STATE;
    Buffer buffer;
    std::size_t done = 0;
    while (done < kKeyFileSize) {
        ssize_t const n = ::read(fd.get(), buffer.bytes + done, kKeyFileSize - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before 56 bytes, for example because it was cut short after
        // the size check.
        if (n <= 0)
            return n < 0 ? FromErrno(errno) : NTE_BAD_KEY_STATE;
        done += static_cast<std::size_t>(n);
    }
    if (std::memcmp(buffer.bytes, kKeyFileMagic, 4) != 0 || buffer.bytes[4] != kVersion)
        return NTE_BAD_KEY_STATE;
    // key is filled only after the checks have passed; a failure leaves it as it was.
    std::memcpy(key.id, buffer.bytes + 8, sizeof key.id);
    std::memcpy(key.secret, buffer.bytes + 24, sizeof key.secret);
    key.owner = owner;
    return ERROR_SUCCESS;
}

DWORD WriteAll(int fd, unsigned char const* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t const n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes sets no errno and could repeat without end, so it counts as a
        // fault.
        if (n <= 0)
            return n < 0 ? FromErrno(errno) : ERROR_WRITE_FAULT;
        done += static_cast<std::size_t>(n);
    }
    return ERROR_SUCCESS;
}

// Writes a new key beside the final name and links it there, so a reader
// never sees half a key and of two racing creators one wins and both use it.
DWORD CreateKey(std::string const& folder, std::string const& path, uid_t owner)
{
    Buffer buffer;
    std::memcpy(buffer.bytes, kKeyFileMagic, 4);
    buffer.bytes[4] = kVersion;
    unsigned char tag[8];
    if (RAND_priv_bytes(buffer.bytes + 8, 16 + 32) != 1 || RAND_bytes(tag, sizeof tag) != 1)
        return NTE_BAD_KEY_STATE;
    std::string temp = folder + "/.key-" + std::to_string(::getpid()) + "-";
    for (unsigned char const c : tag) {
        temp += "0123456789abcdef"[c >> 4];
        temp += "0123456789abcdef"[c & 15];
    }
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return FromErrno(errno);
    DWORD code = ERROR_SUCCESS;
    // ReadKey refuses a file that its scope's owner does not own, so root hands a key made for the
    // service's user over to that user.
    if (::fchmod(fd.get(), 0600) != 0 ||
        (::geteuid() == 0 && owner != 0 && ::fchown(fd.get(), owner, static_cast<gid_t>(-1)) != 0))
        code = FromErrno(errno);
    if (code == ERROR_SUCCESS)
        code = WriteAll(fd.get(), buffer.bytes, kKeyFileSize);
    // Flushed before the link, so that the final name does not appear ahead of the contents should
    // the system crash.
    if (code == ERROR_SUCCESS && ::fsync(fd.get()) != 0)
        code = FromErrno(errno);
    ::close(fd.release());
    // Unlike rename, link does not replace an existing key. EEXIST counts as success, because the
    // caller reads the file back and gets the key that is in place.
    if (code == ERROR_SUCCESS && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        code = FromErrno(errno);
    ::unlink(temp.c_str());
    return code;
}

} // namespace

DWORD LoadScopeKey(bool machine, bool create, ScopeKey& key)
{
    std::string const root = MachineRoot();
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0)
        return FromErrno(errno);
    // Whoever owns the machine root counts as the service; the machine key belongs to that user
    // even when root makes it.
    uid_t const service = st.st_uid;
    uid_t const caller = ::geteuid();
    if (machine && caller != 0 && caller != service)
        return ERROR_ACCESS_DENIED;
    uid_t const owner = machine ? service : caller;

    std::string const store = root + "/protect";
    std::string folder;
    // An owner of 0 means no handing over: a new folder stays with its creator, who must be root
    // or the service to pass.
    DWORD code = Folder(store, Kind::Shared, create, 0, {0, service});
    if (code == ERROR_SUCCESS) {
        if (machine) {
            folder = store + "/machine";
            code = Folder(folder, Kind::Private, create, owner, {owner});
        } else {
            std::string const users = store + "/users";
            code = Folder(users, Kind::Drop, create, 0, {0, service});
            folder = users + "/" + std::to_string(owner);
            if (code == ERROR_SUCCESS)
                code = Folder(folder, Kind::Private, create, owner, {owner});
        }
    }
    // A missing folder is reported like a missing key, since either way there is no key to use.
    if (code == ERROR_PATH_NOT_FOUND)
        return NTE_BAD_KEY_STATE;
    if (code != ERROR_SUCCESS)
        return code;

    std::string const path = folder + "/key";
    code = ReadKey(path, owner, key);
    if (code == ERROR_FILE_NOT_FOUND) {
        if (!create)
            return NTE_BAD_KEY_STATE;
        code = CreateKey(folder, path, owner);
        if (code == ERROR_SUCCESS)
            code = ReadKey(path, owner, key);
    }
    return code;
}

} // namespace platform::detail
