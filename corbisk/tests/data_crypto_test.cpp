// Data encrypted between two generated key sets, signatures, PBKDF2 and
// base64 against Python, the base64 header-key exports, and the exports on
// many threads over shared containers.

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corbisk_fixture.h"
#include "platform/disk_crypto.h"
#include "platform/errors.h"

namespace {

using corbisk_test::BlobOf;
using corbisk_test::Bytes;
using corbisk_test::FromHex;
using corbisk_test::Hex;
using corbisk_test::ItemOf;

// One side of an exchange: its sealed encryption key, its password and its
// public key.
struct DataParty {
    Bytes sealed;
    std::wstring password;
    Bytes pub;
};

DataParty DataSide(int which)
{
    Bytes& made = corbisk_test::SharedContainer(which);
    return {ItemOf(made, 0), which == 0 ? L"pass-A" : L"pass-B", ItemOf(made, 1)};
}

// The call's code; on success out holds the result.
std::uint32_t DataCall(bool encrypt, DataParty& self, Bytes& peer, Bytes& data, Bytes& tweak, Bytes& out,
                       wchar_t const* password = nullptr)
{
    VtftBlob const key = BlobOf(self.sealed), peerKey = BlobOf(peer), d = BlobOf(data), t = BlobOf(tweak);
    // An empty block still has its data pointer.
    static unsigned char empty = 0;
    VtftBlob const dd = data.empty() ? VtftBlob{&empty, 0} : d;
    VtftBlob const tt = tweak.empty() ? VtftBlob{&empty, 0} : t;
    wchar_t const* const pw = password != nullptr ? password : self.password.c_str();
    auto const call = encrypt ? &VtftEncryptData : &VtftDecryptData;
    std::uint32_t size = 0;
    std::uint32_t code = call(0, 0, &key, pw, 1, &peerKey, &dd, &tt, nullptr, &size);
    if (code != ERROR_INSUFFICIENT_BUFFER)
        return code;
    out.assign(size, 0);
    code = call(0, 0, &key, pw, 1, &peerKey, &dd, &tt, out.data(), &size);
    out.resize(size);
    return code;
}

TEST(DataEncryption, WhatOneSideEncryptsOnlyThePeerDecrypts)
{
    DataParty a = DataSide(0), b = DataSide(1);
    Bytes tweak = FromHex("0123456789abcdef");
    for (std::size_t length : {1u, 15u, 16u, 100u}) {
        Bytes data(length);
        for (std::size_t i = 0; i < length; ++i)
            data[i] = static_cast<unsigned char>(i * 7 + 1);
        Bytes sealed;
        ASSERT_EQ(0u, DataCall(true, a, b.pub, data, tweak, sealed)) << length;
        EXPECT_EQ((length / 16 + 1) * 16 + 24, sealed.size()) << length;
        Bytes opened;
        ASSERT_EQ(0u, DataCall(false, b, a.pub, sealed, tweak, opened)) << length;
        EXPECT_EQ(Hex(data), Hex(opened)) << length;
    }
    Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Bytes sealed;
    ASSERT_EQ(0u, DataCall(true, a, b.pub, data, tweak, sealed));
    ASSERT_EQ(56u, sealed.size());
    Bytes bentBody = sealed, bentTag = sealed, bentNonce = sealed, otherTweak = {0x02}, empty;
    bentBody[20] ^= 1;
    bentTag.back() ^= 0x80;
    bentNonce[0] ^= 1;
    Bytes wrongPeer = ItemOf(corbisk_test::SharedContainer(1), 4);
    struct Case {
        char const* what;
        bool encrypt;
        DataParty* self;
        Bytes* peer;
        Bytes* data;
        Bytes* tweak;
        wchar_t const* password;
    } const cases[] = {
        {"a wrong password", false, &b, &a.pub, &sealed, &tweak, L"pass-A"},
        {"a wrong tweak", false, &b, &a.pub, &sealed, &otherTweak, nullptr},
        {"a wrong peer key", false, &b, &wrongPeer, &sealed, &tweak, nullptr},
        {"the sender's own key as the peer's", false, &a, &a.pub, &sealed, &tweak, nullptr},
        {"a changed body", false, &b, &a.pub, &bentBody, &tweak, nullptr},
        {"a changed tag", false, &b, &a.pub, &bentTag, &tweak, nullptr},
        {"a changed nonce", false, &b, &a.pub, &bentNonce, &tweak, nullptr},
        {"a block too short", false, &b, &a.pub, &otherTweak, &tweak, nullptr},
        {"an empty block to decrypt", false, &b, &a.pub, &empty, &tweak, nullptr},
        {"an empty block to encrypt", true, &a, &b.pub, &empty, &tweak, nullptr},
        {"an empty tweak", true, &a, &b.pub, &data, &empty, nullptr},
        {"an empty tweak to decrypt", false, &b, &a.pub, &sealed, &empty, nullptr},
        {"a wrong password to encrypt", true, &a, &b.pub, &data, &tweak, L"pass-B"},
    };
    for (Case const& c : cases) {
        Bytes out;
        EXPECT_EQ(ERROR_INTERNAL_ERROR, DataCall(c.encrypt, *c.self, *c.peer, *c.data, *c.tweak, out, c.password))
            << c.what;
    }
}

TEST(DataEncryption, ArgumentsAreCheckedFirst)
{
    DataParty a = DataSide(0), b = DataSide(1);
    Bytes data = {1, 2, 3}, tweak = {5}, shortKey(b.pub.begin(), b.pub.end() - 1), longKey = b.pub;
    longKey.push_back(0);
    VtftBlob const key = BlobOf(a.sealed), peer = BlobOf(b.pub), d = BlobOf(data), t = BlobOf(tweak),
                   shortPeer = BlobOf(shortKey), longPeer = BlobOf(longKey), noData{nullptr, 3},
                   // Cut to 32 bits this block would be 3 bytes long.
                   huge{data.data(), 0x100000003ull};
    struct Case {
        char const* what;
        std::uint32_t scheme, keyId;
        VtftBlob const* key;
        wchar_t const* password;
        std::int32_t mode;
        VtftBlob const *peer, *data, *tweak;
        bool outSize;
        std::uint32_t code;
    } const cases[] = {
        {"key id 3", 0, 3, &key, L"pass-A", 1, &peer, &d, &t, true, ERROR_INVALID_PARAMETER},
        {"mode 0", 0, 0, &key, L"pass-A", 0, &peer, &d, &t, true, ERROR_INVALID_PARAMETER},
        {"null key", 0, 0, nullptr, L"pass-A", 1, &peer, &d, &t, true, ERROR_INVALID_PARAMETER},
        {"key without data", 0, 0, &noData, L"pass-A", 1, &peer, &d, &t, true, ERROR_INVALID_PARAMETER},
        {"null password", 0, 0, &key, nullptr, 1, &peer, &d, &t, true, ERROR_INVALID_PARAMETER},
        {"null peer", 0, 0, &key, L"pass-A", 1, nullptr, &d, &t, true, ERROR_INVALID_PARAMETER},
        {"a peer key of 63 bytes", 0, 0, &key, L"pass-A", 1, &shortPeer, &d, &t, true, ERROR_INVALID_PARAMETER},
        {"a peer key of 65 bytes", 0, 0, &key, L"pass-A", 1, &longPeer, &d, &t, true, ERROR_INVALID_PARAMETER},
        {"null data", 0, 0, &key, L"pass-A", 1, &peer, nullptr, &t, true, ERROR_INVALID_PARAMETER},
        {"data of 4 GiB", 0, 0, &key, L"pass-A", 1, &peer, &huge, &t, true, ERROR_INVALID_PARAMETER},
        {"a tweak of 4 GiB", 0, 0, &key, L"pass-A", 1, &peer, &d, &huge, true, ERROR_INVALID_PARAMETER},
        {"null tweak", 0, 0, &key, L"pass-A", 1, &peer, &d, nullptr, true, ERROR_INVALID_PARAMETER},
        {"null size", 0, 0, &key, L"pass-A", 1, &peer, &d, &t, false, ERROR_INVALID_PARAMETER},
        {"scheme 1", 1, 0, &key, L"pass-A", 1, &peer, &d, &t, true, ERROR_NOT_SUPPORTED},
        {"scheme 2", 2, 0, &key, L"pass-A", 1, &peer, &d, &t, true, ERROR_INVALID_PARAMETER},
        {"an empty password", 0, 0, &key, L"", 1, &peer, &d, &t, true, ERROR_INVALID_PARAMETER},
    };
    for (Case const& c : cases) {
        for (auto const call : {&VtftEncryptData, &VtftDecryptData}) {
            std::uint32_t size = 77;
            EXPECT_EQ(c.code, call(c.scheme, c.keyId, c.key, c.password, c.mode, c.peer, c.data, c.tweak, nullptr,
                                   c.outSize ? &size : nullptr))
                << c.what;
            EXPECT_EQ(77u, size) << c.what;
        }
    }
    // A capacity that suffices with no buffer.
    std::uint32_t size = 40;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftEncryptData(0, 0, &key, L"pass-A", 1, &peer, &d, &t, nullptr, &size));
}

TEST(Signatures, SignAndVerifyUnderEveryAcceptedId)
{
    Bytes& made = corbisk_test::SharedContainer(0);
    Bytes sealed = ItemOf(made, 3), pub = ItemOf(made, 4), data = {'s', 'i', 'g', 'n'};
    VtftBlob const key = BlobOf(sealed), publicKey = BlobOf(pub), d = BlobOf(data);
    std::uint32_t size = 0;
    ASSERT_EQ(ERROR_INSUFFICIENT_BUFFER, VtftSignData(0, 3, &key, L"pass-A", &d, 5, nullptr, &size));
    EXPECT_EQ(64u, size);
    Bytes signature(64);
    ASSERT_EQ(0u, VtftSignData(0, 3, &key, L"pass-A", &d, 5, signature.data(), &size));
    unsigned char digest[32];
    ASSERT_EQ(DE_OK, de_hash(DE_HASH_SHA256, data.data(), 4, digest, 32));
    EXPECT_EQ("valid", corbisk_test::ReferenceLine("verify " + Hex(pub) + " " + Hex(digest, 32) + " " + Hex(signature)));
    VtftBlob const sig = BlobOf(signature);
    for (std::uint32_t id : {5u, 6u, 1025u, 0xFFFFFFFFu}) {
        std::uint8_t valid = 9;
        EXPECT_EQ(0u, VtftVerifyDataSignature(0, &d, id, &sig, 4, &publicKey, &valid)) << id;
        EXPECT_EQ(1, valid) << id;
    }
    size = 64;
    EXPECT_EQ(0u, VtftSignData(0, 3, &key, L"pass-A", &d, 1025, signature.data(), &size));
    for (std::uint32_t id : {0u, 4u, 7u, 1024u}) {
        size = 64;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftSignData(0, 3, &key, L"pass-A", &d, id, signature.data(), &size))
            << id;
        std::uint8_t valid = 9;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftVerifyDataSignature(0, &d, id, &sig, 4, &publicKey, &valid)) << id;
    }
    size = 64;
    EXPECT_EQ(ERROR_INTERNAL_ERROR, VtftSignData(0, 3, &key, L"pass-B", &d, 5, signature.data(), &size));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftSignData(0, 0, &key, L"pass-A", &d, 5, signature.data(), &size));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, VtftSignData(1, 3, &key, L"pass-A", &d, 5, signature.data(), &size));

    // Signatures that do not hold are answers, not failures.
    Bytes changed = data, offCurve(64, 0x01), shortKey(pub.begin(), pub.end() - 1);
    changed[0] ^= 1;
    VtftBlob const c = BlobOf(changed), off = BlobOf(offCurve), shortPub = BlobOf(shortKey);
    std::uint8_t valid = 9;
    EXPECT_EQ(0u, VtftVerifyDataSignature(0, &c, 5, &sig, 4, &publicKey, &valid));
    EXPECT_EQ(0, valid);
    valid = 9;
    EXPECT_EQ(0u, VtftVerifyDataSignature(0, &d, 5, &sig, 4, &off, &valid));
    EXPECT_EQ(0, valid);
    valid = 9;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftVerifyDataSignature(0, &d, 5, &sig, 4, &shortPub, &valid));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftVerifyDataSignature(0, &d, 5, &sig, 3, &publicKey, &valid));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, VtftVerifyDataSignature(1, &d, 5, &sig, 4, &publicKey, &valid));
    EXPECT_EQ(9, valid);

    // Container signatures: known ids only, covered items present.
    VtftBlob const container = BlobOf(made);
    Bytes item6 = ItemOf(made, 6);
    VtftBlob const sig6 = BlobOf(item6);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftVerifyContainerDataSignature(&container, 1025, &sig6, 4, &publicKey, &valid));
    std::uint32_t const noTime[] = {0, 1, 4};
    VtftBlob out{};
    ASSERT_EQ(0u, VtftCopyContainer(&container, noTime, 3, &out));
    Bytes lacking = corbisk_test::TakeContainer(out);
    VtftBlob const lackingBlob = BlobOf(lacking);
    Bytes item5 = ItemOf(made, 5);
    VtftBlob const sig5 = BlobOf(item5);
    EXPECT_EQ(ERROR_NOT_FOUND, VtftVerifyContainerDataSignature(&lackingBlob, 5, &sig5, 4, &publicKey, &valid));
    valid = 9;
    EXPECT_EQ(0u, VtftVerifyContainerDataSignature(&lackingBlob, 6, &sig6, 4, &publicKey, &valid));
    EXPECT_EQ(1, valid);
    // Item 5 under the other id covers other items.
    EXPECT_EQ(0u, VtftVerifyContainerDataSignature(&container, 6, &sig5, 4, &publicKey, &valid));
    EXPECT_EQ(0, valid);
}

TEST(UtilityExports, Pbkdf2IsPythons)
{
    struct Case {
        std::string password, salt;
        std::uint32_t iterations, length;
    } const cases[] = {
        {"password", "salt", 1, 64}, {"", "salt", 2, 17}, {"00ff0a", "", 1000, 100}, {std::string(400, 'a'), "73", 3, 1},
    };
    std::string arguments = "pbkdf2";
    for (Case const& c : cases)
        arguments += " " + (c.password.empty() ? "-" : c.password == "password" ? "70617373776f7264" : c.password) +
                     " " + (c.salt.empty() ? "-" : c.salt == "salt" ? "73616c74" : c.salt) + " " +
                     std::to_string(c.iterations) + " " + std::to_string(c.length);
    auto const rows = corbisk_test::Reference(arguments);
    ASSERT_EQ(std::size(cases), rows.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Case const& c = cases[i];
        Bytes password = c.password == "password" ? Bytes(c.password.begin(), c.password.end()) : FromHex(c.password);
        Bytes salt = c.salt == "salt" ? Bytes(c.salt.begin(), c.salt.end()) : FromHex(c.salt);
        VtftBlob const p{password.empty() ? nullptr : password.data(), password.size()};
        VtftBlob const s{salt.empty() ? nullptr : salt.data(), salt.size()};
        Bytes out(c.length);
        ASSERT_EQ(0u, VtftGeneratePbkdf2(0, &p, &s, c.iterations, c.length, out.data())) << i;
        EXPECT_EQ(rows[i][0], Hex(out)) << i;
    }
    Bytes pw = {'p'}, out(8);
    VtftBlob const p = BlobOf(pw), noBytes{nullptr, 4}, huge{pw.data(), 0x100000001ull};
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftGeneratePbkdf2(0, nullptr, &p, 1, 8, out.data()));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftGeneratePbkdf2(0, &p, nullptr, 1, 8, out.data()));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftGeneratePbkdf2(0, &p, &p, 1, 8, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftGeneratePbkdf2(0, &noBytes, &p, 1, 8, out.data()));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftGeneratePbkdf2(0, &huge, &p, 1, 8, out.data()));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, VtftGeneratePbkdf2(1, &p, &p, 1, 8, out.data()));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftGeneratePbkdf2(3, &p, &p, 1, 8, out.data()));
    EXPECT_EQ(ERROR_INTERNAL_ERROR, VtftGeneratePbkdf2(0, &p, &p, 0, 8, out.data()));

    Bytes r1(32), r2(32);
    ASSERT_EQ(0u, VtftGenerateRandom(0, 32, r1.data()));
    ASSERT_EQ(0u, VtftGenerateRandom(0, 32, r2.data()));
    EXPECT_NE(Hex(r1), Hex(r2));
    EXPECT_NE(Hex(Bytes(32)), Hex(r1));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftGenerateRandom(0, 8, nullptr));
    EXPECT_EQ(0u, VtftGenerateRandom(0, 0, nullptr));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, VtftGenerateRandom(1, 8, r1.data()));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftGenerateRandom(2, 8, r1.data()));
}

TEST(UtilityExports, Base64IsPythonsAndDecodesStrictly)
{
    std::vector<Bytes> inputs = {{0x00}, {0xff, 0xfe}, {'A', 'B', 'C'}, {1, 2, 3, 4}, {0xfb, 0xff, 0xbf, 0x00, 0x3e}};
    std::string arguments = "base64";
    for (Bytes const& input : inputs)
        arguments += " " + Hex(input);
    auto const rows = corbisk_test::Reference(arguments);
    ASSERT_EQ(inputs.size(), rows.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::uint64_t size = 0;
        ASSERT_EQ(ERROR_INSUFFICIENT_BUFFER, VtftBase64Encode(inputs[i].data(), inputs[i].size(), nullptr, &size));
        EXPECT_EQ(rows[i][0].size() + 1, size);
        std::string text(size, '\x7f');
        ASSERT_EQ(0u, VtftBase64Encode(inputs[i].data(), inputs[i].size(), text.data(), &size));
        EXPECT_EQ(rows[i][0] + '\0', text);
        Bytes back(inputs[i].size() + 2);
        std::uint64_t backSize = back.size();
        ASSERT_EQ(0u, VtftBase64Decode(rows[i][0].data(), rows[i][0].size(), back.data(), &backSize));
        back.resize(backSize);
        EXPECT_EQ(Hex(inputs[i]), Hex(back));
    }
    char text[16];
    std::uint64_t size = 4;
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, VtftBase64Encode(inputs[2].data(), 3, text, &size));
    EXPECT_EQ(5u, size);
    size = 9;
    ASSERT_EQ(0u, VtftBase64Encode(inputs[3].data(), 4, text, &size));
    EXPECT_STREQ("AQIDBA==", text);

    struct Refusal {
        char const* what;
        std::string text;
    } const refusals[] = {
        {"padding then a character", "QUJD="},
        {"a length of 3", "QUJ"},
        {"padding inside", "QU=D"},
        {"three pads", "Q==="},
        {"the terminating zero counted", std::string("QUJD", 5)},
        {"a character outside the alphabet", "QUJ*"},
        {"padding first", "=QUJ"},
        {"a blank", "QU D"},
        {"a line break", "QUJD\nQUJD"},
    };
    for (Refusal const& r : refusals) {
        corbisk_test::TraceMark const mark;
        unsigned char out[16];
        std::uint64_t outSize = sizeof out;
        EXPECT_EQ(VTFT_E_FAIL, VtftBase64Decode(r.text.data(), r.text.size(), out, &outSize)) << r.what;
        EXPECT_EQ(sizeof out, outSize) << r.what;
        EXPECT_NE(std::string::npos, mark.New().find("VtftBase64Decode Error: VtDE_util_FromBase64 error: ffffffff"))
            << r.what << mark.New();
    }
    unsigned char out[4];
    std::uint64_t outSize = 4;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftBase64Decode(nullptr, 4, out, &outSize));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftBase64Decode("QUJD", 0, out, &outSize));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftBase64Decode("QUJD", 4, out, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftBase64Encode(inputs[0].data(), 0, text, &size));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftBase64Encode(nullptr, 1, text, &size));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftBase64Encode(inputs[0].data(), 1, text, nullptr));
}

TEST(UtilityExports, HeaderKeyExportsInBase64)
{
    auto const rows = corbisk_test::Reference("keyheader 51 7573657220706173 636f6e7461696e6572 6578706f727421");
    ASSERT_EQ(1u, rows.size());
    Bytes image = FromHex(rows[0][0]), sealed = FromHex(rows[0][1]);
    std::string const expected = corbisk_test::ReferenceLine("base64 " + rows[0][3]);
    ASSERT_EQ(44u, expected.size());
    VtftBlob const config = BlobOf(image), key = BlobOf(sealed);
    auto withPassword = [&](char* out, std::uint64_t* size) {
        return VtftExportKhWithPasswordBase64(&config, L"user pas", 0, L"export!", out, size);
    };
    auto withKey = [&](char* out, std::uint64_t* size) {
        return VtftExportKhBase64(&config, 0, &key, L"container", 0, L"export!", out, size);
    };
    for (auto const& call : {std::function<std::uint32_t(char*, std::uint64_t*)>(withPassword),
                             std::function<std::uint32_t(char*, std::uint64_t*)>(withKey)}) {
        char text[64];
        std::uint64_t size = 10;
        EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, call(text, &size));
        EXPECT_EQ(45u, size);
        ASSERT_EQ(0u, call(text, &size));
        EXPECT_EQ(45u, size);
        EXPECT_EQ(expected, std::string(text));
    }
    char text[64];
    std::uint64_t size = sizeof text;
    std::uint8_t matches = 0;
    ASSERT_EQ(0u, VtftVerifyPassword(&config, L"user pas", &matches));
    ASSERT_EQ(1, matches);
    unsigned char raw[32];
    std::uint32_t rawSize = 32;
    std::uint32_t const wrong = VtftExportKhWithPassword(&config, L"wrong", 0, L"export!", raw, &rawSize);
    EXPECT_NE(0u, wrong);
    EXPECT_EQ(wrong, VtftExportKhWithPasswordBase64(&config, L"wrong", 0, L"export!", text, &size));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, VtftExportKhBase64(&config, 0, &key, L"container", 1, L"export!", text, &size));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftExportKhBase64(&config, 0, &key, L"container", 0, L"export!", text, nullptr));
}

TEST(CorbiskConcurrency, ExportsOnEightThreadsOverSharedContainers)
{
    Bytes& a = corbisk_test::SharedContainer(0);
    Bytes& b = corbisk_test::SharedContainer(1);
    Bytes pubB = ItemOf(b, 1), pubA = ItemOf(a, 1), signPub = ItemOf(a, 4), sig5 = ItemOf(a, 5);
    VtftBlob const containerA = BlobOf(a), containerB = BlobOf(b), peerB = BlobOf(pubB), peerA = BlobOf(pubA),
                   signKey = BlobOf(signPub), signature = BlobOf(sig5);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2; ++i) {
                std::uint32_t const ids[] = {0, 1, 5};
                VtftBlob found[3];
                std::uint32_t scheme = 9;
                std::uint8_t valid = 0;
                VtftBlob copy{};
                bool ok = VtftGetProperties(&containerA, ids, 3, found, &scheme) == 0 && scheme == 0 &&
                          VtftVerifyContainerDataSignature(&containerA, 5, &signature, 4, &signKey, &valid) == 0 &&
                          valid == 1 && VtftCopyContainer(&containerB, ids, 3, &copy) == 0;
                LocalFree(copy.data);
                // A encrypts for B on even threads; B reads on odd ones what it sealed for A.
                unsigned char data[5] = {static_cast<unsigned char>(t), 1, 2, 3, 4};
                unsigned char tweak[1] = {static_cast<unsigned char>(t + 1)};
                VtftBlob const d{data, sizeof data}, tw{tweak, 1};
                VtftBlob const key = found[0];
                unsigned char sealed[40];
                std::uint32_t sealedSize = sizeof sealed;
                ok = ok && VtftEncryptData(0, 0, &key, L"pass-A", 1, &peerB, &d, &tw, sealed, &sealedSize) == 0;
                std::uint32_t const bIds[] = {0};
                VtftBlob bKey{};
                ok = ok && VtftGetProperties(&containerB, bIds, 1, &bKey, nullptr) == 0;
                VtftBlob const s{sealed, sealedSize};
                unsigned char opened[16];
                std::uint32_t openedSize = sizeof opened;
                ok = ok && VtftDecryptData(0, 0, &bKey, L"pass-B", 1, &peerA, &s, &tw, opened, &openedSize) == 0 &&
                     openedSize == sizeof data && std::memcmp(opened, data, sizeof data) == 0;
                if (!ok)
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
}

} // namespace
