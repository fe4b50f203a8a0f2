/*
 * Checks the CryptoAPI hash functions through their handles, return values and last-error codes.
 * For the digests, the fixture writes sample bytes to files, ToolDigests has a command-line tool
 * hash those files, Digest hashes the same bytes in memory, and Hex brings the result into the
 * tool's notation. Two further tests walk tables in which error 0 marks a call that must succeed.
 * The last one takes a hash through a fixed sequence whose steps rely on the state left by earlier
 * ones. GetLastError is read directly after a failing call, before another call can replace the
 * code.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypt_hash.h"
#include "platform/errors.h"
#include "platform/last_error.h"

namespace fs = std::filesystem;

namespace {

// Two lower-case digits a byte, zero-padded, because that is how the tools print: 0x0A becomes
// "0a".
std::string Hex(std::vector<BYTE> const& bytes)
{
    std::string out;
    char digits[3];
    for (BYTE b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

// What the host's own tool says about the files, one line per file in order.
std::vector<std::string> ToolDigests(char const* tool, std::vector<fs::path> const& files)
{
    // All files go on one command line, so the output lines come in the order of the files. The
    // quotes keep a path with spaces together as one argument.
    std::string command = tool;
    for (fs::path const& file : files) {
        command += " '" + file.string() + "'";
    }
    std::vector<std::string> digests;
    // popen starts a shell, so a tool that is not installed still gives a pipe, only one without
    // digest lines. Both that and a null pipe show up as a short list, which the caller detects by
    // its size.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return digests;
    }
    char line[512] = {};
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string const text(line);
        digests.push_back(text.substr(0, text.find(' ')));
    }
    ::pclose(pipe);
    return digests;
}

// Feeds data in pieces of at most block bytes; block must not be 0, or the loop would not advance.
// Empty data makes no CryptHashData call at all. The checks are EXPECT because ASSERT returns
// without a value and cannot stand in a function that returns one.
std::vector<BYTE> Digest(DWORD provType, ALG_ID algorithm, std::vector<BYTE> const& data, std::size_t block)
{
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, provType, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(CryptCreateHash(prov, algorithm, 0, 0, &hash)) << std::hex << GetLastError();
    for (std::size_t at = 0; at < data.size(); at += block) {
        std::size_t const n = std::min(block, data.size() - at);
        EXPECT_TRUE(CryptHashData(hash, data.data() + at, static_cast<DWORD>(n), 0));
    }
    DWORD size = 0;
    DWORD sizeLength = sizeof size;
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &sizeLength, 0));
    DWORD length = 0;
    // A null buffer asks for the length alone. It must agree with HP_HASHSIZE, then sizes the
    // vector and serves as its capacity in the next call.
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &length, 0));
    EXPECT_EQ(length, size);
    std::vector<BYTE> value(length);
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &length, 0));
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    return value;
}

class CryptHashFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        m_dir = fs::temp_directory_path() / ("crypt_hash_" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path Write(std::string const& name, std::vector<BYTE> const& data)
    {
        fs::path const file = m_dir / name;
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before a tool reads it.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<char const*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        return file;
    }

    fs::path m_dir;
};

TEST_F(CryptHashFiles, DigestsAgreeWithTheHostTools)
{
    std::mt19937 random(7);
    std::vector<BYTE> big(70001);
    for (BYTE& b : big) {
        b = static_cast<BYTE>(random());
    }
    struct Sample {
        char const* name;
        std::vector<BYTE> data;
    };
    std::vector<Sample> const samples = {
        {"empty", {}}, {"abc", {'a', 'b', 'c'}}, {"block", std::vector<BYTE>(1024, 0x5A)}, {"big", big}};
    struct Tool {
        char const* tool;
        ALG_ID algorithm;
        DWORD provType;
    };
    Tool const tools[] = {
        {"md5sum", CALG_MD5, PROV_RSA_FULL},       {"sha1sum", CALG_SHA1, PROV_RSA_FULL},
        {"sha1sum", CALG_SHA1, PROV_DSS},          {"sha256sum", CALG_SHA_256, PROV_RSA_AES},
        {"sha384sum", CALG_SHA_384, PROV_RSA_AES}, {"sha512sum", CALG_SHA_512, PROV_RSA_AES},
    };
    std::vector<fs::path> files;
    for (Sample const& s : samples) {
        files.push_back(Write(s.name, s.data));
    }
    for (Tool const& t : tools) {
        std::vector<std::string> const expected = ToolDigests(t.tool, files);
        // ASSERT, since the loop below indexes expected by sample and would read past the end of a
        // shorter list.
        ASSERT_EQ(expected.size(), samples.size()) << t.tool;
        for (std::size_t k = 0; k < samples.size(); ++k) {
            Sample const& s = samples[k];
            EXPECT_EQ(Hex(Digest(t.provType, t.algorithm, s.data, 1024)), expected[k]) << t.tool << " " << s.name;
            // 1024 is a multiple of the 64- and 128-byte blocks of these algorithms, 1000 is not
            // (15 * 64 + 40), so with the "big" sample the hash must carry a partial block from
            // one call to the next.
            EXPECT_EQ(Hex(Digest(t.provType, t.algorithm, s.data, 1000)), expected[k]) << t.tool << " in pieces";
        }
    }
    EXPECT_EQ(Hex(Digest(PROV_RSA_FULL, CALG_SHA1, {}, 1024)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(CryptHash, ProviderTypesOfferTheirAlgorithms)
{
    struct Case {
        DWORD provType;
        ALG_ID algorithm;
        DWORD error; // 0: offered
    };
    // What is offered depends on the provider type: CALG_SHA_256 works under PROV_RSA_AES but not
    // under PROV_RSA_FULL or PROV_DSS. CALG_HMAC and CALG_MAC fail for the key, not the algorithm:
    // they need one and the loop passes 0.
    Case const cases[] = {
        {PROV_RSA_FULL, CALG_MD5, 0},
        {PROV_RSA_FULL, CALG_SHA1, 0},
        {PROV_RSA_FULL, CALG_MD4, 0},
        {PROV_RSA_FULL, CALG_SHA_256, NTE_BAD_ALGID},
        {PROV_RSA_FULL, CALG_SHA_512, NTE_BAD_ALGID},
        {PROV_RSA_AES, CALG_SHA_256, 0},
        {PROV_RSA_AES, CALG_MD5, 0},
        {PROV_DSS, CALG_SHA_256, NTE_BAD_ALGID},
        {PROV_RSA_SCHANNEL, CALG_SHA1, 0},
        {PROV_RSA_AES, CALG_MD2, NTE_BAD_ALGID},
        {PROV_RSA_AES, 0x1234, NTE_BAD_ALGID},
        {PROV_RSA_AES, CALG_HMAC, NTE_BAD_KEY},
        {PROV_RSA_FULL, CALG_MAC, NTE_BAD_KEY},
    };
    for (Case const& c : cases) {
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, c.provType, CRYPT_VERIFYCONTEXT));
        HCRYPTHASH hash = 0;
        BOOL const made = CryptCreateHash(prov, c.algorithm, 0, 0, &hash);
        if (c.error == 0) {
            EXPECT_TRUE(made) << c.provType << " " << c.algorithm;
            DWORD id = 0;
            DWORD length = sizeof id;
            EXPECT_TRUE(CryptGetHashParam(hash, HP_ALGID, reinterpret_cast<BYTE*>(&id), &length, 0));
            EXPECT_EQ(id, c.algorithm);
            EXPECT_TRUE(CryptDestroyHash(hash));
        } else {
            EXPECT_FALSE(made);
            EXPECT_EQ(GetLastError(), c.error) << c.provType << " " << c.algorithm;
        }
        EXPECT_TRUE(CryptReleaseContext(prov, 0));
    }
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTHASH hash = 0;
    // The reverse of the keyed rows: SHA-1 takes no key, so a nonzero key handle is refused.
    EXPECT_FALSE(CryptCreateHash(prov, CALG_SHA1, 0x40, 0, &hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST(CryptHash, ContextsAreVerificationContextsOfKnownProviders)
{
    struct Case {
        wchar_t const* container;
        wchar_t const* provider;
        DWORD provType;
        DWORD flags;
        DWORD error;
    };
    // The code tells the causes apart: leaving out CRYPT_VERIFYCONTEXT gives NTE_BAD_KEYSET with
    // or without a container, while a container or an extra flag beside it gives NTE_BAD_FLAGS.
    Case const cases[] = {
        {nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, 0},
        {nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, 0},
        {nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, 0},
        {nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT, 0},
        {nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NO_MATCH},
        {nullptr, L"Some Other Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_KEYSET_NOT_DEF},
        {nullptr, nullptr, PROV_FORTEZZA, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NOT_DEF},
        {nullptr, nullptr, 0, CRYPT_VERIFYCONTEXT, NTE_BAD_PROV_TYPE},
        {nullptr, nullptr, PROV_RSA_FULL, 0, NTE_BAD_KEYSET},
        {L"mine", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET, NTE_BAD_KEYSET},
        {L"mine", nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_BAD_FLAGS},
        {nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | 0x1, NTE_BAD_FLAGS},
    };
    for (Case const& c : cases) {
        HCRYPTPROV prov = 0;
        BOOL const ok = CryptAcquireContextW(&prov, c.container, c.provider, c.provType, c.flags);
        if (c.error == 0) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(CryptReleaseContext(prov, 0));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error) << c.provType << " " << std::hex << c.flags;
        }
    }
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextA(&prov, nullptr, "Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST(CryptHash, HandlesStateAndBuffers)
{
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    // The context now has two references: the first two releases succeed, the third finds none
    // left and fails with NTE_BAD_UID, as does creating a hash on the dead handle.
    ASSERT_TRUE(CryptContextAddRef(prov, nullptr, 0));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_MD5, 0, 0, &hash));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_TRUE(CryptReleaseContext(prov, 0)) << "the added reference";
    EXPECT_FALSE(CryptReleaseContext(prov, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    HCRYPTHASH other = 0;
    EXPECT_FALSE(CryptCreateHash(prov, CALG_MD5, 0, 0, &other));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);

    // The hash outlives its context.
    BYTE const abc[] = {'a', 'b', 'c'};
    EXPECT_TRUE(CryptHashData(hash, abc, 1, 0));
    HCRYPTHASH copy = 0;
    // Taken after "a", the copy has its own state: the original goes on to "abca" while the copy
    // stays at "a", and finishing the original leaves the copy usable.
    ASSERT_TRUE(CryptDuplicateHash(hash, nullptr, 0, &copy));
    EXPECT_TRUE(CryptHashData(hash, abc + 1, 2, 0));
    // The refused call must not add its byte; the digest of "abca" below would differ if it did.
    EXPECT_FALSE(CryptHashData(hash, abc, 1, 2));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);

    BYTE small[8];
    DWORD length = sizeof small;
    // Eight bytes cannot hold an MD5 value, so the call fails and replaces the 8 in length by the
    // 16 needed.
    EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, small, &length, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(length, 16u);
    EXPECT_TRUE(CryptHashData(hash, abc, 1, 0)) << "a size query does not finish the hash";

    std::vector<BYTE> value(16);
    length = 16;
    // Reading the value finishes the hash: later data is refused with NTE_BAD_HASH_STATE, while a
    // second read gives the same bytes again.
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &length, 0));
    EXPECT_EQ(Hex(value), "95dd4c8065d82b2ac5a3a6ede5956f7c"); // md5("abca")
    EXPECT_FALSE(CryptHashData(hash, abc, 1, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    std::vector<BYTE> again(16);
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, again.data(), &length, 0));
    EXPECT_EQ(again, value);

    EXPECT_FALSE(CryptGetHashParam(hash, 0x77, value.data(), &length, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
    EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &length, 1));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD word = 0;
    DWORD wordLength = 2;
    EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&word), &wordLength, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(wordLength, 4u);

    // The copy went on from "a".
    length = 16;
    ASSERT_TRUE(CryptGetHashParam(copy, HP_HASHVAL, value.data(), &length, 0));
    EXPECT_EQ(Hex(value), "0cc175b9c0f1b6a831c399e269772661"); // md5("a")

    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptDestroyHash(copy));
    // A destroyed handle must be recognised as such, by a second destroy as well as by
    // CryptHashData, and 0 is refused with the same code.
    EXPECT_FALSE(CryptDestroyHash(hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    EXPECT_FALSE(CryptHashData(hash, abc, 1, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    EXPECT_FALSE(CryptHashData(0, abc, 1, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
}

} // namespace
