// Sealed P-256 key pairs: the public key as the openssl tool reads it, the
// sealed scalar opened by the core and, independently, by Python and the
// openssl tool, and every damaged or wrongly keyed blob refused by its tag.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/disk_crypto.h"

#include <openssl/crypto.h>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// A session id's UTF-16LE bytes, as the server hands them over.
Bytes Utf16Le(std::u16string const& text)
{
    Bytes bytes;
    // The low byte goes first whatever the host's byte order: 'A', 0x0041, becomes 41 00.
    for (char16_t unit : text) {
        bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
    return bytes;
}

std::string Hex(Bytes const& bytes)
{
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char digits[3];
    for (unsigned char b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

struct Pair {
    Bytes publicKey;
    Bytes sealedKey;
};

// Uses EXPECT rather than ASSERT, since a fatal assertion can only return from a void function.
// The core's two malloc'ed buffers are copied into the pair and then freed here.
Pair Generate(Bytes const& password)
{
    unsigned char* pub = nullptr;
    unsigned char* sealed = nullptr;
    std::uint32_t pubLength = 0;
    std::uint32_t sealedLength = 0;
    EXPECT_EQ(DE_OK, de_generate_sealed_key_pair(DE_SUITE, password.data(), static_cast<std::uint32_t>(password.size()),
                                                 &pub, &pubLength, &sealed, &sealedLength));
    EXPECT_EQ(DE_PUBLIC_KEY_SIZE, pubLength);
    EXPECT_EQ(DE_SEALED_KEY_SIZE, sealedLength);
    Pair pair{Bytes(pub, pub + pubLength), Bytes(sealed, sealed + sealedLength)};
    std::free(pub);
    std::free(sealed);
    return pair;
}

// The public point of the opened key, or the opening's result code.
std::int32_t OpenPoint(Bytes const& password, Bytes const& sealed, std::uint32_t type, Bytes& point)
{
    DE_KEY_HANDLE key = nullptr;
    std::int32_t result = de_unwrap_priv_key(DE_SUITE, type, &key, password.data(),
                                             static_cast<std::uint32_t>(password.size()), sealed.data(),
                                             static_cast<std::uint32_t>(sealed.size()));
    if (result != DE_OK) {
        // A refused opening must not leave a handle behind, or nobody would destroy it.
        EXPECT_EQ(nullptr, key);
        return result;
    }
    point.assign(DE_PUBLIC_KEY_SIZE, 0);
    result = de_export_pub_point(key, point.data(), DE_PUBLIC_KEY_SIZE);
    // Destroyed before the export's result is returned, so a failing export leaks no key.
    de_destroy_key(key);
    return result;
}

// A fresh folder for one test, removed with its contents at the end. Pass it by reference: the
// destructor of a copy would delete the folder while the original is still in use.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "disk-crypto-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so pattern holds the real path afterwards.
        char* made = ::mkdtemp(pattern.data());
        EXPECT_NE(nullptr, made);
        m_path = pattern;
    }
    ~TempFolder() { fs::remove_all(m_path); }
    fs::path const& Path() const { return m_path; }

private:
    fs::path m_path;
};

// The command's exit status and its standard output.
int RunCommand(std::string const& command, std::string& output)
{
    output.clear();
    // Error output is dropped, so a refusal the test expects does not clutter the log.
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[256];
    // Lines longer than the buffer arrive in pieces and are joined again by appending.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    int const status = ::pclose(pipe);
    // A command ended by a signal has no exit status and counts as -1, the same as one that could
    // not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the openssl tool takes the 64 bytes as a point of P-256, given as
// the DER SubjectPublicKeyInfo of the uncompressed point.
bool OpensslTakesPoint(TempFolder const& folder, Bytes const& point)
{
    static unsigned char const kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                            0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01,
                                            0x07, 0x03, 0x42, 0x00, 0x04};
    fs::path const file = folder.Path() / "public.der";
    {
        // The inner scope closes the stream, and so flushes it, before openssl reads the file.
        // Truncating lets one test call this twice with the same folder.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(kPrefix), sizeof kPrefix);
        out.write(reinterpret_cast<char const*>(point.data()), static_cast<std::streamsize>(point.size()));
    }
    std::string output;
    return RunCommand("openssl pkey -pubin -inform DER -noout -in '" + file.string() + "'", output) == 0;
}

// 38 characters, so 76 bytes as the password.
Bytes const kSessionId = Utf16Le(u"{5E55101D-0000-4000-8000-00000000A001}");

TEST(SealedKeyPair, PublicKeyIsAPointOfP256ForOpenssl)
{
    TempFolder const folder;
    Pair const pair = Generate(kSessionId);
    EXPECT_TRUE(OpensslTakesPoint(folder, pair.publicKey));
    // The check means something: a point moved off the curve is refused.
    Bytes moved = pair.publicKey;
    // The last byte holds the lowest bits of y. For a given x only y and p - y lie on the curve,
    // so a direct neighbour of y is refused.
    moved.back() ^= 0x01;
    EXPECT_FALSE(OpensslTakesPoint(folder, moved));
}

TEST(SealedKeyPair, OpensWithTheSessionIdToTheKeyOfThePublicPoint)
{
    Pair const pair = Generate(kSessionId);
    // The sealed blob does not fix the key's use: the same one must open as either type and give
    // the same point.
    for (std::uint32_t type : {DE_KEY_ECDH, DE_KEY_ECDSA}) {
        Bytes point;
        ASSERT_EQ(DE_OK, OpenPoint(kSessionId, pair.sealedKey, type, point));
        EXPECT_EQ(pair.publicKey, point);
    }
}

// The script that opens and seals without the core, and its output.
int ByHand(TempFolder const& folder, std::string const& arguments, std::string& output)
{
    // Given an id and a blob in hex, the script prints the public point; with --seal, an id and a
    // scalar, it prints a blob. The label comes from the core's header, so both sides use the same
    // value. The arguments reach the shell unquoted and should stay plain hex and options.
    return RunCommand(std::string("python3 '") + CRYPTO_TEST_DATA + "/open_sealed_key.py' " + arguments + " " +
                          std::to_string(kDeBlobLabel) + " '" + folder.Path().string() + "'",
                      output);
}

Bytes FromHex(std::string const& text)
{
    Bytes bytes;
    // Takes whole pairs only, so a single character left at the end, such as the newline after 112
    // digits, is ignored.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST(SealedKeyPair, OpensByHandWithPythonAndTheOpensslTool)
{
    TempFolder const folder;
    Pair const pair = Generate(kSessionId);
    std::string output;
    ASSERT_EQ(0, ByHand(folder, Hex(kSessionId) + " " + Hex(pair.sealedKey), output));
    // The script ends its line with a newline, which the expected text has to include.
    EXPECT_EQ(Hex(pair.publicKey) + "\n", output);
}

// A private scalar must lie between 1 and n - 1, so the cases sit on and just beyond both ends.
// The bad ones are properly sealed, which is why the expected code is DE_API_FAILED and not a tag
// mismatch.
TEST(SealedKeyPair, OpensWhatIsSealedByHandAndRefusesScalarsOffTheGroup)
{
    TempFolder const folder;
    struct Case {
        char const* scalar;
        std::int32_t result;
    } const cases[] = {
        {"00000000000000000000000000000000000000000000000000000000000000a1", DE_OK},
        {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550", DE_OK}, // n - 1, the largest
        {"0000000000000000000000000000000000000000000000000000000000000000", DE_API_FAILED},
        {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", DE_API_FAILED}, // the group order n
    };
    for (Case const& c : cases) {
        std::string output;
        ASSERT_EQ(0, ByHand(folder, "--seal " + Hex(kSessionId) + " " + c.scalar, output));
        Bytes const sealed = FromHex(output);
        ASSERT_EQ(DE_SEALED_KEY_SIZE, sealed.size());
        // Declared inside the loop so that each case starts from null; the check for refused
        // scalars depends on it.
        DE_KEY_HANDLE key = nullptr;
        ASSERT_EQ(c.result, de_unwrap_priv_key(DE_SUITE, DE_KEY_ECDSA, &key, kSessionId.data(),
                                               static_cast<std::uint32_t>(kSessionId.size()), sealed.data(),
                                               DE_SEALED_KEY_SIZE))
            << c.scalar;
        if (c.result != DE_OK) {
            EXPECT_EQ(nullptr, key);
            continue;
        }
        Bytes scalar(DE_PRIVATE_SCALAR_SIZE);
        EXPECT_EQ(DE_OK, de_export_priv_scalar(key, scalar.data(), DE_PRIVATE_SCALAR_SIZE));
        // The scalar must come back with its leading zeros, as the small first case shows.
        EXPECT_EQ(c.scalar, Hex(scalar));
        Bytes point(DE_PUBLIC_KEY_SIZE);
        EXPECT_EQ(DE_OK, de_export_pub_point(key, point.data(), DE_PUBLIC_KEY_SIZE));
        de_destroy_key(key);
        // The point the core computed from the scalar is the one openssl computes.
        ASSERT_EQ(0, ByHand(folder, Hex(kSessionId) + " " + Hex(sealed), output));
        EXPECT_EQ(Hex(point) + "\n", output);
    }
}

// Each case changes either the password or one bit of the blob. The flipped positions cover the
// nonce, both ends of the ciphertext at bytes 16 to 47, and the last byte of the tag.
TEST(SealedKeyPair, AWrongIdOrADamagedBlobFailsTheTag)
{
    Pair const pair = Generate(kSessionId);
    struct Case {
        char const* what;
        Bytes password;
        std::size_t flippedByte; // in the blob; past its end for none
    } const cases[] = {
        {"another session", Utf16Le(u"{5E55101D-0000-4000-8000-00000000A002}"), 56},
        {"the id's text without its UTF-16 zero bytes",
         Bytes{'{', '5', 'E', '5', '5', '1', '0', '1', 'D', '-', '0', '0', '0', '0', '-', '4', '0', '0', '0', '-',
               '8', '0', '0', '0', '-', '0', '0', '0', '0', '0', '0', '0', '0', 'A', '0', '0', '1', '}'},
         56},
        {"nonce", kSessionId, 3},
        {"first ciphertext block", kSessionId, 16},
        {"last ciphertext block", kSessionId, 47},
        {"tag", kSessionId, 55},
    };
    for (Case const& c : cases) {
        Bytes sealed = pair.sealedKey;
        // Position 56 is one past the end of the 56-byte blob, so the cases with a wrong password
        // leave it intact.
        if (c.flippedByte < sealed.size())
            sealed[c.flippedByte] ^= 0x10;
        Bytes point;
        EXPECT_EQ(DE_TAG_MISMATCH, OpenPoint(c.password, sealed, DE_KEY_ECDSA, point)) << c.what;
    }
}

TEST(SealedKeyPair, RefusesBadArguments)
{
    Pair const pair = Generate(kSessionId);
    DE_KEY_HANDLE key = nullptr;
    std::uint32_t const length = static_cast<std::uint32_t>(kSessionId.size());
    // One byte short of a sealed key.
    EXPECT_EQ(DE_BAD_ARGUMENT, de_unwrap_priv_key(DE_SUITE, 0, &key, kSessionId.data(), length,
                                                  pair.sealedKey.data(), 55));
    EXPECT_EQ(DE_BAD_ARGUMENT, de_unwrap_priv_key(2, 0, &key, kSessionId.data(), length, pair.sealedKey.data(), 56));
    EXPECT_EQ(DE_BAD_ARGUMENT, de_unwrap_priv_key(DE_SUITE, 0, nullptr, kSessionId.data(), length,
                                                  pair.sealedKey.data(), 56));
    // The same handle went through the refused calls above and must still be null.
    EXPECT_EQ(nullptr, key);
    unsigned char* pub = nullptr;
    unsigned char* sealed = nullptr;
    std::uint32_t pubLength = 0;
    std::uint32_t sealedLength = 0;
    EXPECT_EQ(DE_BAD_ARGUMENT,
              de_generate_sealed_key_pair(0, kSessionId.data(), length, &pub, &pubLength, &sealed, &sealedLength));
    // A null password of length zero is refused, with the suite being right this time.
    EXPECT_EQ(DE_BAD_ARGUMENT,
              de_generate_sealed_key_pair(DE_SUITE, nullptr, 0, &pub, &pubLength, &sealed, &sealedLength));
    // Nothing was allocated for a refused request, so there is nothing to free.
    EXPECT_EQ(nullptr, pub);
    EXPECT_EQ(nullptr, sealed);
}

TEST(SealedKeyPair, EachCallMakesANewPairAndNonce)
{
    Pair const first = Generate(kSessionId);
    Pair const second = Generate(kSessionId);
    EXPECT_NE(first.publicKey, second.publicKey);
    // Compares only the first 16 bytes, ahead of the ciphertext. Whole blobs would differ through
    // their scalars alone, even if the nonce were repeated.
    EXPECT_NE(Bytes(first.sealedKey.begin(), first.sealedKey.begin() + 16),
              Bytes(second.sealedKey.begin(), second.sealedKey.begin() + 16));
    Bytes point;
    // The second pair must also belong together, not just differ from the first.
    ASSERT_EQ(DE_OK, OpenPoint(kSessionId, second.sealedKey, DE_KEY_ECDSA, point));
    EXPECT_EQ(second.publicKey, point);
}

} // namespace

namespace {

// Makes the heap and a key where no memory may be locked; exits with the
// heap's state.
[[noreturn]] void UnderARefusedLock()
{
    // Root may lock beyond any limit: as an account that may not.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        std::_Exit(10);
    // Both the soft and the hard limit are zero, so the process can't raise it again without
    // privilege.
    rlimit const none{0, 0};
    if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0)
        std::_Exit(11);
    // The limit has to be in place before this call, because it is what makes the heap.
    std::int32_t const state = de_secure_heap();
    DE_KEY_HANDLE key = nullptr;
    unsigned char const raw[32] = {1};
    bool const made = de_aes_key(DE_CIPHER_AES, DE_MODE_CBC, &key, raw, sizeof raw) == DE_OK;
    // Read while the key is alive; after de_destroy_key its bytes no longer count.
    bool const secure = CRYPTO_secure_used() >= 32;
    de_destroy_key(key);
    // Asking for the heap again must report the same state. The codes 10, 11 and 12 tell a failed
    // change of account, a failed limit and a failed check apart. _Exit ends the child without
    // running exit handlers or static destructors.
    std::_Exit(made && secure && de_secure_heap() == state ? state : 12);
}

// The core's keys live on OpenSSL's secure heap, made at the first; where
// the locked-memory limit refuses to lock it, the heap is still made, with
// its guard pages, and keys are still made.
TEST(SecureHeap, KeysLiveOnItAndARefusedLockLeavesItUnlocked)
{
    // A fresh process, whatever ran before in this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test program anew and repeats this test up to here. A call to
    // de_secure_heap placed before this line would therefore make the child's heap under the
    // ordinary limit.
    EXPECT_EXIT(UnderARefusedLock(),
        ::testing::ExitedWithCode(DE_SECURE_HEAP_UNLOCKED), "");
    // Whether locking works here depends on the limits of the machine, so only the lack of a heap
    // is ruled out.
    std::int32_t const state = de_secure_heap();
    EXPECT_NE(state, DE_SECURE_HEAP_NONE);
    EXPECT_EQ(CRYPTO_secure_malloc_initialized(), 1);
    // A baseline, since other keys in this process may already occupy part of the heap.
    std::size_t const before = CRYPTO_secure_used();
    DE_KEY_HANDLE key = nullptr;
    unsigned char const raw[32] = {2};
    ASSERT_EQ(de_aes_key(DE_CIPHER_AES, DE_MODE_CBC, &key, raw, sizeof raw), DE_OK);
    // At least 32 bytes more: the allocator may round up, and a key may hold more than its raw
    // bytes.
    EXPECT_GE(CRYPTO_secure_used(), before + 32);
    de_destroy_key(key);
    // Equality here shows that destroying the key gives back everything it took.
    EXPECT_EQ(CRYPTO_secure_used(), before);
}

} // namespace
