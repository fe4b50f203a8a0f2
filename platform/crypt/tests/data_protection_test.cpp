/*
 * Checks data protection in user and machine scope on a temporary machine root: round trips,
 * refusal of damaged input and bad arguments, and the ownership and modes of the key files. Two
 * helpers wrap the protect and unprotect calls, copy and free their output, and turn a failure
 * into an error code that tests compare. Keys are created under the root when something is first
 * protected, so tests seal a blob before they inspect or tamper with a key. The tests on access by
 * other accounts need root and run their checks in forked children that report the failed step as
 * exit status.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"
#include "platform/data_protection.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/scoped_machine_root.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using crypt_tests::InChild;
using crypt_tests::kNobody;

constexpr uid_t kBin = 2; // another account that is neither root nor the service

// An error of 0 means success; after a failure the other two members stay empty.
struct Result {
    DWORD error = 0;
    Bytes bytes;
    std::wstring description;
};

// A null description or entropy is passed on as null, so tests can tell a missing value from an
// empty one.
Result Protect(Bytes const& plain, DWORD flags, wchar_t const* description = L"Test",
               Bytes const* entropy = nullptr)
{
    // For an empty vector the data pointer may be null with a size of 0, which must be accepted;
    // null with a size above 0 is refused, as the bad-argument cases show.
    DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
    DATA_BLOB extra{};
    if (entropy)
        extra = {static_cast<DWORD>(entropy->size()), const_cast<BYTE*>(entropy->data())};
    DATA_BLOB out{};
    Result r;
    SetLastError(0);
    if (!CryptProtectData(&in, description, entropy ? &extra : nullptr, nullptr, nullptr, flags, &out)) {
        r.error = GetLastError();
        return r;
    }
    // The output is copied before it is freed. Its allocation must be exactly as large as the
    // reported size.
    r.bytes.assign(out.pbData, out.pbData + out.cbData);
    EXPECT_EQ(LocalSize(out.pbData), out.cbData);
    EXPECT_EQ(LocalFree(out.pbData), nullptr);
    return r;
}

Result Unprotect(Bytes const& blob, Bytes const* entropy = nullptr)
{
    DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
    DATA_BLOB extra{};
    if (entropy)
        extra = {static_cast<DWORD>(entropy->size()), const_cast<BYTE*>(entropy->data())};
    DATA_BLOB out{};
    wchar_t* description = nullptr;
    Result r;
    SetLastError(0);
    if (!CryptUnprotectData(&in, &description, entropy ? &extra : nullptr, nullptr, nullptr, 0, &out)) {
        r.error = GetLastError();
        // A failed call must leave the description null, or the caller would not know whether
        // there is something to free.
        EXPECT_EQ(description, nullptr);
        return r;
    }
    r.bytes.assign(out.pbData, out.pbData + out.cbData);
    // Building the string needs a non-null pointer, so a successful call must return a description
    // even when none was given to protect.
    r.description = description;
    EXPECT_EQ(LocalFree(out.pbData), nullptr);
    EXPECT_EQ(LocalFree(description), nullptr);
    return r;
}

// The zero in the middle and the 0xFF at the end would expose code that treats the data as text.
Bytes Secret() { return {'s', 'e', 'c', 'r', 'e', 't', 0, 1, 2, 0xFF}; }

class DataProtection : public ::testing::Test {
protected:
    std::string Path(std::string const& below) const { return m_root.Path() + "/" + below; }

    // Lets other accounts reach the store, as a machine root of a real
    // installation allows; the temporary root is private to its maker.
    void OpenRootToOthers() const { ASSERT_EQ(::chmod(m_root.Path().c_str(), 0755), 0); }

    platform::ScopedMachineRoot m_root;
};

struct Mode {
    mode_t bits;
    uid_t owner;
    bool directory;
};

Mode ModeOf(std::string const& path)
{
    // lstat looks at a link itself, not at its target. The mask drops the file type but keeps the
    // sticky bit, so 041733 becomes 01733.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, S_ISDIR(st.st_mode)};
}

TEST_F(DataProtection, OpensWhatItProtectedInBothScopes)
{
    for (DWORD flags : {CRYPTPROTECT_UI_FORBIDDEN, CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE}) {
        // Covers a short secret, empty data and a long run of 100000 bytes, each in both scopes.
        for (Bytes const& plain : {Secret(), Bytes{}, Bytes(100000, 0xA5)}) {
            Result const sealed = Protect(plain, flags, L"CCryptDataService");
            ASSERT_EQ(sealed.error, 0u) << flags;
            Result const opened = Unprotect(sealed.bytes);
            ASSERT_EQ(opened.error, 0u) << flags;
            EXPECT_EQ(opened.bytes, plain);
            EXPECT_EQ(opened.description, L"CCryptDataService");

            platform::ProtectedDataInfo info;
            // Scope, owner and description are read from the blob without giving any entropy. The
            // owner is the sealing account in machine scope too.
            ASSERT_TRUE(platform::ReadProtectedDataInfo(sealed.bytes.data(),
                                                        static_cast<DWORD>(sealed.bytes.size()), &info));
            EXPECT_EQ(info.version, 1u);
            EXPECT_EQ(info.machineScope, (flags & CRYPTPROTECT_LOCAL_MACHINE) != 0);
            EXPECT_EQ(info.ownerUid, ::geteuid());
            EXPECT_EQ(info.description, L"CCryptDataService");
        }
    }
    // Each blob is sealed afresh; a missing description is an empty one.
    EXPECT_NE(Protect(Secret(), 0).bytes, Protect(Secret(), 0).bytes);
    EXPECT_EQ(Unprotect(Protect(Secret(), 0, nullptr).bytes).description, L"");
}

TEST_F(DataProtection, RefusesDamagedBlobsAndWrongEntropy)
{
    Bytes const entropy{1, 2, 3};
    Bytes const blob = Protect(Secret(), 0, L"Test", &entropy).bytes;
    ASSERT_FALSE(blob.empty());
    // Shows that the undamaged blob opens, so the refusals below come from what each step changes.
    ASSERT_EQ(Unprotect(blob, &entropy).bytes, Secret());
    EXPECT_EQ(Unprotect(blob).error, ERROR_INVALID_DATA);
    Bytes const other{1, 2, 4};
    EXPECT_EQ(Unprotect(blob, &other).error, ERROR_INVALID_DATA);

    // Every byte counts: header, scope, key id, salt, nonce, description, lengths, data, tag.
    for (std::size_t at = 0; at < blob.size(); ++at) {
        Bytes damaged = blob;
        // Flipping one bit always changes the byte, whatever its value was.
        damaged[at] ^= 0x40;
        DWORD const error = Unprotect(damaged, &entropy).error;
        // A flipped scope or key id names a key that is not there or not this one.
        if (at == 5 || (at >= 12 && at < 28)) {
            // Byte 5 is the scope and bytes 12 to 27 are the 16-byte key id. These positions
            // follow the blob layout and must move with it.
            EXPECT_TRUE(error == ERROR_INVALID_DATA || error == NTE_BAD_KEY_STATE) << at << " " << error;
        } else {
            EXPECT_EQ(error, ERROR_INVALID_DATA) << at;
        }
    }
    Bytes longer = blob;
    longer.push_back(0);
    EXPECT_EQ(Unprotect(longer, &entropy).error, ERROR_INVALID_DATA);
    // Tries nothing at all, a piece too short for the header, and a blob that lacks only its last
    // byte.
    for (std::size_t size : {std::size_t{0}, std::size_t{10}, blob.size() - 1}) {
        Bytes shorter(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_EQ(Unprotect(shorter, &entropy).error, ERROR_INVALID_DATA) << size;
    }
    platform::ProtectedDataInfo info;
    // Reading the information also checks the overall length, so one extra byte is enough for a
    // refusal.
    EXPECT_FALSE(platform::ReadProtectedDataInfo(longer.data(), static_cast<DWORD>(longer.size()), &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(DataProtection, RefusesBadArguments)
{
    Bytes plain = Secret();
    DATA_BLOB in{static_cast<DWORD>(plain.size()), plain.data()};
    DATA_BLOB out{};
    DATA_BLOB nullData{4, nullptr};
    CRYPTPROTECT_PROMPTSTRUCT shown{sizeof(CRYPTPROTECT_PROMPTSTRUCT), CRYPTPROTECT_PROMPT_ON_PROTECT, nullptr,
                                    L"?"};
    CRYPTPROTECT_PROMPTSTRUCT quiet{sizeof(CRYPTPROTECT_PROMPTSTRUCT), 0, nullptr, nullptr};
    int reserved = 0;
    // Each case spoils one argument and keeps the others valid, so the expected error can be
    // traced to that argument.
    struct Case {
        DATA_BLOB* in;
        DATA_BLOB* entropy;
        void* reserved;
        CRYPTPROTECT_PROMPTSTRUCT* prompt;
        DWORD flags;
        DATA_BLOB* out;
        DWORD error;
    } const cases[] = {
        {nullptr, nullptr, nullptr, nullptr, 0, &out, ERROR_INVALID_PARAMETER},
        {&in, nullptr, nullptr, nullptr, 0, nullptr, ERROR_INVALID_PARAMETER},
        {&nullData, nullptr, nullptr, nullptr, 0, &out, ERROR_INVALID_PARAMETER},
        {&in, &nullData, nullptr, nullptr, 0, &out, ERROR_INVALID_PARAMETER},
        {&in, nullptr, &reserved, nullptr, 0, &out, ERROR_INVALID_PARAMETER},
        {&in, nullptr, nullptr, nullptr, 0x100, &out, ERROR_INVALID_PARAMETER},
        {&in, nullptr, nullptr, &shown, 0, &out, ERROR_NOT_SUPPORTED},
    };
    for (Case const& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(CryptProtectData(c.in, L"x", c.entropy, c.reserved, c.prompt, c.flags, c.out));
        EXPECT_EQ(GetLastError(), c.error);
        SetLastError(0);
        // Takes the same cases although the input is plain data and not a blob. The arguments must
        // therefore be checked before the blob is parsed, or the error would be
        // ERROR_INVALID_DATA.
        EXPECT_FALSE(CryptUnprotectData(c.in, nullptr, c.entropy, c.reserved, c.prompt, c.flags, c.out));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A prompt that asks for nothing is no reason to fail.
    ASSERT_TRUE(CryptProtectData(&in, L"x", nullptr, nullptr, &quiet, CRYPTPROTECT_UI_FORBIDDEN, &out));
    LocalFree(out.pbData);
}

TEST_F(DataProtection, KeepsEachKeyReadableOnlyByItsOwner)
{
    // One call in each scope creates both keys and their folders.
    ASSERT_EQ(Protect(Secret(), 0).error, 0u);
    ASSERT_EQ(Protect(Secret(), CRYPTPROTECT_LOCAL_MACHINE).error, 0u);
    uid_t const me = ::geteuid();
    std::string const user = "protect/users/" + std::to_string(me);
    // Mode 01733 lets any account create its own folder under users but not list the others, and
    // the sticky bit stops it from removing them. The bits must match exactly, even though a usual
    // umask of 022 would reduce 01733 to 01711.
    struct Expect {
        std::string path;
        mode_t bits;
        bool directory;
    } const expected[] = {
        {"protect", 0755, true},          {"protect/users", 01733, true},   {user, 0700, true},
        {user + "/key", 0600, false},     {"protect/machine", 0700, true}, {"protect/machine/key", 0600, false},
    };
    for (Expect const& e : expected) {
        Mode const m = ModeOf(Path(e.path));
        EXPECT_EQ(m.bits, e.bits) << e.path;
        EXPECT_EQ(m.directory, e.directory) << e.path;
        EXPECT_EQ(m.owner, me) << e.path;
    }
}

TEST_F(DataProtection, NeverUsesAKeyOthersCouldReadOrPlant)
{
    Bytes const blob = Protect(Secret(), 0).bytes;
    Bytes const machineBlob = Protect(Secret(), CRYPTPROTECT_LOCAL_MACHINE).bytes;
    std::string const key = Path("protect/users/" + std::to_string(::geteuid()) + "/key");

    // Group read permission alone must stop both opening and sealing.
    ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
    EXPECT_EQ(Unprotect(blob).error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Protect(Secret(), 0).error, ERROR_ACCESS_DENIED);
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    // Works again once the mode is restored, so the refusal left the key intact.
    EXPECT_EQ(Unprotect(blob).bytes, Secret());

    std::string const folder = Path("protect/machine");
    // Here the key file keeps its mode and only its folder is opened to the group, which must be
    // enough for a refusal.
    ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    EXPECT_EQ(Unprotect(machineBlob).error, ERROR_ACCESS_DENIED);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

    // A link in place of the key is not followed.
    std::string const moved = key + ".real";
    // The link leads to the genuine key with its proper owner and mode, so the refusal can only be
    // due to the link.
    ASSERT_EQ(::rename(key.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(moved.c_str(), key.c_str()), 0);
    EXPECT_EQ(Unprotect(blob).error, ERROR_ACCESS_DENIED);
    ASSERT_EQ(::unlink(key.c_str()), 0);
    ASSERT_EQ(::rename(moved.c_str(), key.c_str()), 0);

    // A lost key leaves its blobs closed; a new key opens only new blobs.
    ASSERT_EQ(::unlink(key.c_str()), 0);
    // Opening does not create a key; sealing does. The new key has another id, so the old blob
    // still reports a missing key and not damaged data.
    EXPECT_EQ(Unprotect(blob).error, NTE_BAD_KEY_STATE);
    Bytes const fresh = Protect(Secret(), 0).bytes;
    EXPECT_EQ(Unprotect(blob).error, NTE_BAD_KEY_STATE);
    EXPECT_EQ(Unprotect(fresh).bytes, Secret());
}

TEST_F(DataProtection, AUserBlobOpensOnlyForItsUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    OpenRootToOthers();
    Bytes const mine = Protect(Secret(), 0).bytes;
    Bytes const machine = Protect(Secret(), CRYPTPROTECT_LOCAL_MACHINE).bytes;
    // A failed googletest expectation inside the child would be lost with that process, so each
    // step returns its own number instead.
    int const result = InChild(
        [&] {
            // This must come before the child seals anything: nobody has no key yet, and the
            // intact blob names one that belongs to root.
            if (Unprotect(mine).error != NTE_BAD_KEY_STATE)
                return 1;
            // The machine key belongs to the service account (here root), not to every account.
            if (Unprotect(machine).error != ERROR_ACCESS_DENIED)
                return 2;
            if (Protect(Secret(), CRYPTPROTECT_LOCAL_MACHINE).error != ERROR_ACCESS_DENIED)
                return 3;
            Result const own = Protect(Secret(), 0);
            if (own.error != 0 || Unprotect(own.bytes).bytes != Secret())
                return 4;
            // The child made this folder itself by sealing just above, so it must belong to nobody
            // and be closed to others.
            Mode const folder = ModeOf(Path("protect/users/" + std::to_string(kNobody)));
            if (folder.owner != kNobody || folder.bits != 0700)
                return 5;
            return 0;
        },
        kNobody);
    EXPECT_EQ(result, 0);
    // Root has a key of its own and cannot open nobody's blobs with it.
    EXPECT_EQ(Unprotect(mine).bytes, Secret());
}

TEST_F(DataProtection, AMachineBlobOpensForTheServiceAccountAndRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    OpenRootToOthers();
    // The owner of the machine root is the service account.
    ASSERT_EQ(::chown(m_root.Path().c_str(), kNobody, kNobody), 0);
    // Sealed by root, yet the key file must belong to the service account, which could not read a
    // 0600 file owned by root.
    Bytes const byRoot = Protect(Secret(), CRYPTPROTECT_LOCAL_MACHINE).bytes;
    ASSERT_FALSE(byRoot.empty());
    Mode const key = ModeOf(Path("protect/machine/key"));
    EXPECT_EQ(key.owner, kNobody);
    EXPECT_EQ(key.bits, 0600);
    EXPECT_EQ(ModeOf(Path("protect/machine")).owner, kNobody);

    int const service = InChild(
        [&] {
            // Opens what root sealed, then seals and opens its own data with the same machine key.
            if (Unprotect(byRoot).bytes != Secret())
                return 1;
            Result const own = Protect(Bytes{7, 7}, CRYPTPROTECT_LOCAL_MACHINE);
            if (own.error != 0 || Unprotect(own.bytes).bytes != Bytes{7, 7})
                return 2;
            return 0;
        },
        kNobody);
    EXPECT_EQ(service, 0);
    // An account that is neither root nor the owner cannot enter the 0700 folder, so it gets
    // access denied and not a missing key.
    int const stranger = InChild([&] { return Unprotect(byRoot).error == ERROR_ACCESS_DENIED ? 0 : 1; }, kBin);
    EXPECT_EQ(stranger, 0);
    EXPECT_EQ(Unprotect(byRoot).bytes, Secret());
}

} // namespace
