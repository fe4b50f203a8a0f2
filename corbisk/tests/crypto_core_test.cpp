// The grown crypto core against Python's hashlib, hmac and base64, the
// python3-cryptography package and the openssl tool: key derivation, CMAC,
// sealed blobs, tweaked ECDH, ECDSA, big numbers and the text codings.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "corbisk_fixture.h"
#include "platform/disk_crypto.h"

namespace {

using corbisk_test::Bytes;
using corbisk_test::FromHex;
using corbisk_test::Hex;
using corbisk_test::Reference;
using corbisk_test::ReferenceLine;

// Deleter that sends each handle held by a CoreKey back through de_destroy_key. std::unique_ptr
// skips the deleter for a null pointer, so a CoreKey whose import failed and left null behind
// destroys nothing.
struct CoreKeyDestroy {
    void operator()(DeKey* key) const { de_destroy_key(key); }
};
using CoreKey = std::unique_ptr<DeKey, CoreKeyDestroy>;

// Imports raw key bytes and hands ownership to the returned CoreKey. The check is EXPECT because
// gtest's ASSERT macros work only in functions returning void, so a failed import is recorded and
// the caller still runs on with the returned key.
CoreKey CoreAes(Bytes const& raw)
{
    DE_KEY_HANDLE key = nullptr;
    EXPECT_EQ(DE_OK, de_aes_key(DE_CIPHER_AES, DE_MODE_DEFAULT, &key, raw.data(), static_cast<std::uint32_t>(raw.size())));
    return CoreKey(key);
}

// Size zero skips the library call, since data() of an empty vector may be null; the KDF test
// relies on this for its empty context.
Bytes CoreRandom(std::size_t size)
{
    Bytes bytes(size);
    if (size != 0) {
        EXPECT_EQ(DE_OK, de_random(0, bytes.data(), bytes.size()));
    }
    return bytes;
}

// Copies a buffer the library allocated and frees it with std::free, so the caller's pointer is
// dead afterwards and must not be passed in twice. A null pointer with length zero gives an empty
// vector, because free accepts null.
Bytes CoreTaken(unsigned char* allocated, std::uint32_t length)
{
    Bytes bytes(allocated, allocated + length);
    std::free(allocated);
    return bytes;
}

// Derives one key for each context size, collects the keys as hex and the inputs as script
// arguments, then compares all of them after a single run of the reference. Row i of its output
// belongs to the i-th context.
TEST(CryptoCore, CounterModeKdfIsPythonsSp800108)
{
    Bytes const master = CoreRandom(32);
    Bytes const label = {0x53, 0x45, 0x42, 0x4C};
    std::string arguments = "kdf";
    std::vector<std::string> ours;
    // An empty context, a 16-byte one and a 33-byte one, which is not a multiple of 16 or 32.
    for (std::size_t contextSize : {0u, 16u, 33u}) {
        Bytes const context = CoreRandom(contextSize);
        DE_KEY_HANDLE key = nullptr;
        ASSERT_EQ(DE_OK, de_kdf_ctr(master.data(), 32, label.data(), 4, context.data(),
                                    static_cast<std::uint32_t>(context.size()), &key));
        // Ownership is taken before the next ASSERT, which would otherwise return from the test
        // with the handle still open.
        CoreKey const own(key);
        Bytes raw(32);
        ASSERT_EQ(DE_OK, de_export_aes_key(key, raw.data(), 32));
        ours.push_back(Hex(raw));
        // Hex writes "-" for the empty context. An empty string would vanish between the spaces
        // and the script would see one word fewer for this case.
        arguments += " " + Hex(master) + " " + Hex(label) + " " + Hex(context);
    }
    auto const rows = Reference(arguments);
    // The counts must agree before rows is indexed below; a failed script may have printed
    // nothing.
    ASSERT_EQ(ours.size(), rows.size());
    for (std::size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(rows[i].at(0), ours[i]) << i;
}

TEST(CryptoCore, CmacIsTheSp800_38bExamplesAndPythons)
{
    // SP 800-38B, D.3: AES-256 examples 10 to 12 (the empty message is refused).
    Bytes const key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    std::string const message = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411"
                                "e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
    // Message prefixes of one block, two and a half blocks and four blocks, so both a full and a
    // partial last block are covered.
    struct Case {
        std::size_t bytes;
        char const* tag;
    } const cases[] = {
        {16, "28a7023f452e8f82bd4bf28d8c37c35c"},
        {40, "aaf3d8f1de5640c232f5b169b9c911e6"},
        {64, "e1992190549f6ed5696a2c056c315410"},
    };
    // The expected tags are fixed, and each is compared with the library and with Python, so a
    // mistake in the reference script shows up separately from one in the library.
    CoreKey const aes = CoreAes(key);
    std::string arguments = "cmac";
    for (Case const& c : cases)
        arguments += " " + Hex(key) + " " + message.substr(0, c.bytes * 2);
    auto const python = Reference(arguments);
    ASSERT_EQ(std::size(cases), python.size());
    for (Case const& c : cases) {
        Bytes const data = FromHex(message.substr(0, c.bytes * 2));
        Bytes tag(16);
        ASSERT_EQ(DE_OK, de_aes_cmac(aes.get(), data.data(), static_cast<std::uint32_t>(data.size()), tag.data(), 16));
        EXPECT_EQ(c.tag, Hex(tag));
        // The loop variable is a reference into the array, so its address minus the array's start
        // is the case index; with a copy in its place the subtraction would be meaningless.
        EXPECT_EQ(c.tag, python[static_cast<std::size_t>(&c - cases)].at(0));
        // A shorter tag must be the leading bytes of the full one, not a different computation.
        Bytes cut(8);
        ASSERT_EQ(DE_OK, de_aes_cmac(aes.get(), data.data(), static_cast<std::uint32_t>(data.size()), cut.data(), 8));
        EXPECT_EQ(Bytes(tag.begin(), tag.begin() + 8), cut);
    }
    Bytes out(16);
    // Refused at both ends: an empty message, and a tag longer than the 16-byte AES block.
    EXPECT_EQ(DE_BAD_ARGUMENT, de_aes_cmac(aes.get(), out.data(), 0, out.data(), 16));
    EXPECT_EQ(DE_BAD_ARGUMENT, de_aes_cmac(aes.get(), out.data(), 16, out.data(), 17));
}

// Checks the fixed-buffer form of seal and open: ours opened by Python, Python's opened by ours,
// then one changed byte at a time. 32 bytes of plaintext make 56: a 16-byte nonce, 32 bytes of
// ciphertext and an 8-byte tag.
TEST(CryptoCore, SealedBlobsOpenBothWaysAndEveryTamperFailsTheTag)
{
    Bytes const master = CoreRandom(32);
    CoreKey const key = CoreAes(master);
    Bytes const plain = CoreRandom(32);
    Bytes sealed(56);
    ASSERT_EQ(DE_OK, de_seal(0, plain.data(), 32, key.get(), sealed.data(), 56, nullptr, nullptr));
    EXPECT_EQ(Hex(plain), ReferenceLine("open " + Hex(master) + " " + Hex(sealed)));
    Bytes again(56);
    ASSERT_EQ(DE_OK, de_seal(0, plain.data(), 32, key.get(), again.data(), 56, nullptr, nullptr));
    // Sealing the same plaintext under the same key must draw a new nonce, so the first 16 bytes
    // of the two blobs differ.
    EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + 16), Bytes(again.begin(), again.begin() + 16));

    Bytes const python = FromHex(ReferenceLine("seal " + Hex(master) + " " + Hex(plain)));
    // The size is checked first because the calls below pass a literal 56 for this buffer.
    ASSERT_EQ(56u, python.size());
    Bytes opened(32);
    ASSERT_EQ(DE_OK, de_open(0, opened.data(), 32, key.get(), python.data(), 56, nullptr, nullptr));
    EXPECT_EQ(plain, opened);

    // Nonce, both ciphertext blocks and the tag; and another master key.
    CoreKey const other = CoreAes(CoreRandom(32));
    // The offsets are the first and last byte of each part: nonce 0 to 15, ciphertext blocks 16 to
    // 31 and 32 to 47, tag 48 to 55. Offset 56 lies past the end, so that round leaves the blob
    // intact and opens it with the other key instead.
    for (std::size_t at : {0u, 15u, 16u, 31u, 32u, 47u, 48u, 55u, 56u}) {
        Bytes damaged = python;
        if (at < damaged.size())
            damaged[at] ^= 0x01;
        // The caller's buffer keeps what it held: no plaintext before the tag matched.
        Bytes buffer(32, 0xA5);
        EXPECT_EQ(DE_TAG_MISMATCH, de_open(0, buffer.data(), 32, at < 56 ? key.get() : other.get(), damaged.data(),
                                           56, nullptr, nullptr))
            << at;
        EXPECT_EQ(Bytes(32, 0xA5), buffer) << at;
    }
}

// Covers the form where the library allocates the output and pads the plaintext. Sizes are 16 for
// the nonce, the padded length, and 8 for the tag: 1 byte pads to 16 and gives 40, 33 pads to 48
// and gives 72. A full block of 16 still gains a whole padding block, 16 + 32 + 8 = 56, so that
// the padding can always be removed.
TEST(CryptoCore, AllocatingSealPadsAndOpens)
{
    CoreKey const key = CoreAes(CoreRandom(32));
    struct Case {
        std::uint32_t length;
        std::int32_t result;
        std::uint32_t size;
    } const cases[] = {{0, DE_BAD_ARGUMENT, 0}, {1, DE_OK, 40}, {16, DE_OK, 56}, {33, DE_OK, 72}};
    for (Case const& c : cases) {
        // One byte more than needed, so the zero-length case still passes a real pointer and is
        // refused for its length alone.
        Bytes const plain = CoreRandom(c.length + 1);
        unsigned char* blob = nullptr;
        std::uint32_t size = 0;
        ASSERT_EQ(c.result, de_seal(0, plain.data(), c.length, key.get(), nullptr, 0, &blob, &size)) << c.length;
        // The refused case has produced no blob to open.
        if (c.result != DE_OK)
            continue;
        Bytes const sealed = CoreTaken(blob, size);
        EXPECT_EQ(c.size, sealed.size());
        unsigned char* opened = nullptr;
        std::uint32_t openedLength = 0;
        ASSERT_EQ(DE_OK, de_open(0, nullptr, 0, key.get(), sealed.data(), size, &opened, &openedLength));
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + c.length), CoreTaken(opened, openedLength));
        Bytes damaged = sealed;
        // Byte 20 lies in the first ciphertext block, after the 16-byte nonce.
        damaged[20] ^= 0x80;
        EXPECT_EQ(DE_TAG_MISMATCH, de_open(0, nullptr, 0, key.get(), damaged.data(), size, &opened, &openedLength));
    }
}

// Makes a key pair and also exports its halves, so the tests can give the same key to Python. The
// vectors are sized before the export because the library writes into them: 32 bytes of scalar and
// 64 of point, x then y.
CoreKey CorePair(std::uint32_t type, Bytes& scalar, Bytes& point)
{
    DE_KEY_HANDLE key = nullptr;
    EXPECT_EQ(DE_OK, de_generate_key_pair(type, &key));
    scalar.assign(32, 0);
    point.assign(64, 0);
    EXPECT_EQ(DE_OK, de_export_priv_scalar(key, scalar.data(), 32));
    EXPECT_EQ(DE_OK, de_export_pub_point(key, point.data(), 64));
    return CoreKey(key);
}

// Each agreement runs with our private key and the peer's public key, and Python repeats it from
// the exported scalar d and point qPoint. A tweak of one leaves the scalar as it is, which makes
// that round a plain ECDH; the random tweak shows that the value really takes part.
TEST(CryptoCore, TweakedEcdhIsPythonsAgreementWithTheTweakedScalar)
{
    Bytes d, dPoint, q, qPoint;
    CoreKey const mine = CorePair(DE_KEY_ECDH, d, dPoint);
    CoreKey const peer = CorePair(DE_KEY_ECDH, q, qPoint);
    Bytes one(32, 0);
    one[31] = 1;
    for (Bytes const& tweak : {one, CoreRandom(32)}) {
        DE_KEY_HANDLE key = nullptr;
        ASSERT_EQ(DE_OK, de_ecdh_key(mine.get(), peer.get(), tweak.data(), 32, &key));
        CoreKey const own(key);
        Bytes raw(32);
        ASSERT_EQ(DE_OK, de_export_aes_key(key, raw.data(), 32));
        EXPECT_EQ(ReferenceLine("ecdh " + Hex(d) + " " + Hex(qPoint) + " " + Hex(tweak)), Hex(raw));
    }
    // The group order as the tweak makes a zero scalar.
    Bytes const order = FromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    DE_KEY_HANDLE key = nullptr;
    EXPECT_EQ(DE_BAD_PRIMITIVE_ARGUMENT, de_ecdh_key_from_pub(mine.get(), qPoint.data(), 64, order.data(), 32, &key));
    EXPECT_EQ(DE_BAD_ARGUMENT, de_ecdh_key_from_pub(mine.get(), qPoint.data(), 64, order.data(), 0, &key));
    // A point moved off the curve is refused before any agreement.
    Bytes moved = qPoint;
    // This flips the lowest bit of y. For a given x at most two y values satisfy the curve
    // equation, so the changed pair is no longer a point on it.
    moved[63] ^= 0x01;
    EXPECT_EQ(DE_API_FAILED, de_import_ecc_key(DE_KEY_ECDH, &key, moved.data(), 64, false));
    EXPECT_EQ(DE_API_FAILED, de_ecdh_key_from_pub(mine.get(), moved.data(), 64, one.data(), 32, &key));
    EXPECT_EQ(DE_BAD_PRIMITIVE_ARGUMENT, de_import_ecc_key(DE_KEY_ECDH, &key, qPoint.data(), 63, false));
    // The refused calls above share this variable, and after the last of them it must be null: no
    // CoreKey owns it, so a handle left there would never be destroyed.
    EXPECT_EQ(nullptr, key);
}

// Signs a digest once and has three parties judge the signature: the library, the Python script
// and the openssl tool. The first two take the raw 64 bytes, r then s; openssl needs them
// rewritten as DER.
TEST(CryptoCore, SignaturesVerifyInPythonAndTheOpensslTool)
{
    Bytes d, point;
    CoreKey const key = CorePair(DE_KEY_ECDSA, d, point);
    Bytes const data = CoreRandom(100);
    Bytes digest(32);
    ASSERT_EQ(DE_OK, de_hash(DE_HASH_SHA256, data.data(), 100, digest.data(), 32));
    Bytes signature(64);
    ASSERT_EQ(DE_OK, de_sign_hash(key.get(), digest.data(), 32, signature.data(), 64));
    EXPECT_EQ(DE_OK, de_verify_hash(key.get(), digest.data(), 32, signature.data(), 64));
    EXPECT_EQ("valid", ReferenceLine("verify " + Hex(point) + " " + Hex(digest) + " " + Hex(signature)));
    Bytes bent = signature;
    // Byte 40 lies in the second half, so s is changed and r stays as it was.
    bent[40] ^= 0x01;
    EXPECT_EQ(DE_BAD_SIGNATURE, de_verify_hash(key.get(), digest.data(), 32, bent.data(), 64));
    EXPECT_EQ("invalid", ReferenceLine("verify " + Hex(point) + " " + Hex(digest) + " " + Hex(bent)));

    // The openssl tool: the key as PEM, the signature as DER over the data.
    std::filesystem::path const dir = std::filesystem::temp_directory_path() / ("corbisk-sig-" + Hex(CoreRandom(4)));
    std::filesystem::create_directories(dir);
    std::string const pem = (dir / "key.pem").string();
    // The key file has to exist before either openssl command below reads it.
    corbisk_test::Shell("python3 '" CORBISK_TEST_DATA "/fde_reference.py' pem " + Hex(point) + " '" + pem + "'");
    auto writeFile = [&](char const* name, Bytes const& bytes) {
        std::string const path = (dir / name).string();
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    };
    // Turns the raw r and s into a DER SEQUENCE of two INTEGERs. One length byte is enough
    // throughout: an integer takes at most 33 bytes plus 2 of header, so the sequence body is at
    // most 70, below the 128 where DER lengths change form.
    auto der = [](Bytes const& rs) {
        auto integer = [](unsigned char const* at) {
            Bytes v(at, at + 32);
            // DER wants the shortest form, but a zero in front of a byte with its top bit set has
            // to stay: 00 00 7F becomes 7F, while 00 00 80 becomes 00 80.
            while (v.size() > 1 && v[0] == 0 && (v[1] & 0x80) == 0)
                v.erase(v.begin());
            // DER integers are signed, so a value starting with FF would read as negative without
            // a zero in front.
            if (v[0] & 0x80)
                v.insert(v.begin(), 0);
            // The size is read before the insertion, so it counts the value without its two header
            // bytes.
            v.insert(v.begin(), {0x02, static_cast<unsigned char>(v.size())});
            return v;
        };
        Bytes r = integer(rs.data()), s = integer(rs.data() + 32);
        Bytes out = {0x30, static_cast<unsigned char>(r.size() + s.size())};
        out.insert(out.end(), r.begin(), r.end());
        out.insert(out.end(), s.begin(), s.end());
        return out;
    };
    std::string const dataFile = writeFile("data.bin", data);
    std::string const sigFile = writeFile("sig.der", der(signature));
    // Here openssl hashes the data itself, which also confirms the library's SHA-256; the pkeyutl
    // call further down takes the finished digest.
    EXPECT_NE(std::string::npos, corbisk_test::Shell("openssl dgst -sha256 -verify '" + pem + "' -signature '" +
                                                     sigFile + "' '" + dataFile + "'")
                                     .find("Verified OK"));
    std::string const digestFile = writeFile("digest.bin", digest);
    EXPECT_NE(std::string::npos, corbisk_test::Shell("openssl pkeyutl -verify -pubin -inkey '" + pem + "' -in '" +
                                                     digestFile + "' -sigfile '" + sigFile + "'")
                                     .find("Signature Verified Successfully"));
    std::filesystem::remove_all(dir);
}

TEST(CryptoCore, BigNumbers)
{
    // Runs one two-operand routine and takes over its result. On failure the output pointer is not
    // touched and a lone EE comes back, which the failing cases list as their expected bytes; an
    // empty vector therefore means a successful result of zero.
    auto run = [](auto routine, Bytes const& a, Bytes const& b, std::int32_t& result) {
        unsigned char* out = nullptr;
        std::uint32_t length = 0;
        result = routine(a.data(), static_cast<std::uint32_t>(a.size()), b.data(), static_cast<std::uint32_t>(b.size()),
                         &out, &length);
        return result == DE_OK ? CoreTaken(out, length) : Bytes{0xEE};
    };
    // Numbers are big-endian and results carry no leading zeros: FFFF + 01 gives 01 00 00, and 12
    // 34 minus itself gives no bytes at all. In subtraction a longer b is refused by its length,
    // while a b of equal length but greater value, 10 - 11, gets a different code.
    struct Case {
        char const* what;
        std::int32_t (*routine)(unsigned char const*, std::uint32_t, unsigned char const*, std::uint32_t,
                                unsigned char**, std::uint32_t*);
        Bytes a, b;
        std::int32_t result;
        Bytes out;
    } const cases[] = {
        {"carry", de_bn_add, {0xFF, 0xFF}, {0x01}, DE_OK, {0x01, 0x00, 0x00}},
        {"leading zeros", de_bn_add, {0x00, 0x00, 0x05}, {0x00}, DE_OK, {0x05}},
        {"equal", de_bn_sub, {0x12, 0x34}, {0x12, 0x34}, DE_OK, {}},
        {"borrow", de_bn_sub, {0x01, 0x00}, {0x01}, DE_OK, {0xFF}},
        {"longer b", de_bn_sub, {0x01}, {0x01, 0x00}, DE_BAD_PRIMITIVE_ARGUMENT, {0xEE}},
        {"b above a", de_bn_sub, {0x10}, {0x11}, DE_BAD_ARGUMENT, {0xEE}},
        {"product", de_bn_mul, {0x01, 0x00}, {0xFF}, DE_OK, {0xFF, 0x00}},
        {"zero factor", de_bn_mul, {0x00}, {0xFF}, DE_BAD_PRIMITIVE_ARGUMENT, {0xEE}},
    };
    for (Case const& c : cases) {
        std::int32_t result = 0;
        Bytes const out = run(c.routine, c.a, c.b, result);
        EXPECT_EQ(c.result, result) << c.what;
        EXPECT_EQ(c.out, out) << c.what;
    }
    // Quotient and remainder follow the same form, with zero as no bytes: 5 / 7 gives an empty
    // quotient and remainder 05, and 010001 / 0100 gives 01 00 and 01. An empty dividend counts as
    // zero, while a zero divisor is refused.
    struct Division {
        Bytes a, b;
        std::int32_t result;
        Bytes quotient, remainder;
    } const divisions[] = {
        {{0x01, 0x00}, {0x01}, DE_OK, {0x01, 0x00}, {}},
        {{0x05}, {0x07}, DE_OK, {}, {0x05}},
        {{}, {0x07}, DE_OK, {}, {}},
        {{0x01, 0x00, 0x01}, {0x01, 0x00}, DE_OK, {0x01, 0x00}, {0x01}},
        {{0x05}, {0x00}, DE_BAD_PRIMITIVE_ARGUMENT, {}, {}},
    };
    for (Division const& c : divisions) {
        unsigned char* q = nullptr;
        unsigned char* r = nullptr;
        std::uint32_t ql = 0, rl = 0;
        ASSERT_EQ(c.result, de_bn_divmod(c.a.data(), static_cast<std::uint32_t>(c.a.size()), c.b.data(),
                                         static_cast<std::uint32_t>(c.b.size()), &q, &ql, &r, &rl));
        if (c.result != DE_OK)
            continue;
        // Both outputs are separate allocations, so each needs its own CoreTaken to be freed.
        EXPECT_EQ(c.quotient, CoreTaken(q, ql));
        EXPECT_EQ(c.remainder, CoreTaken(r, rl));
    }
    Bytes out(4);
    // The second operand must be a multiple of the modulus: 22 / 11 = 2 is the factor used. The
    // result fills the whole output buffer, with zeros on the left.
    Bytes const m = {0x0B}, a = {0x16}, x = {0x03}, t = {0x05};
    ASSERT_EQ(DE_OK, de_bn_mulmod(x.data(), 1, a.data(), 1, m.data(), 1, t.data(), 1, out.data(), 4));
    EXPECT_EQ((Bytes{0, 0, 0, 8}), out); // 3 x (2 x 5 mod 11) mod 11 = 30 mod 11
    // 23 leaves remainder 1 when divided by 11, so the division by the modulus is not exact and
    // the call is refused.
    Bytes const notMultiple = {0x17};
    EXPECT_EQ(DE_BAD_ARGUMENT, de_bn_mulmod(x.data(), 1, notMultiple.data(), 1, m.data(), 1, t.data(), 1, out.data(), 4));
}

// Checks base64 against Python in both directions and then against fixed good and bad texts, and
// finally the base32 writer with its digit patterns.
TEST(CryptoCore, TextCodingsAgreeWithPython)
{
    std::vector<Bytes> samples;
    std::string arguments = "base64";
    // These sizes end in each kind of base64 group: 1 and 31 bytes need two padding signs, 2 bytes
    // need one and 3 need none.
    for (std::size_t size : {1u, 2u, 3u, 31u}) {
        samples.push_back(CoreRandom(size));
        arguments += " " + Hex(samples.back());
    }
    auto const python = Reference(arguments);
    ASSERT_EQ(samples.size(), python.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        Bytes const& data = samples[i];
        char* text = nullptr;
        std::uint64_t textLength = 0;
        ASSERT_EQ(DE_OK, VtDE_util_ToBase64(data.data(), data.size(), &text, &textLength));
        std::string const encoded(text, textLength);
        // The reported length leaves out the terminator, which is nevertheless written. It has to
        // be read before the text is freed.
        EXPECT_EQ('\0', text[textLength]);
        std::free(text);
        EXPECT_EQ(python[i].at(0), encoded);
        unsigned char* decoded = nullptr;
        std::uint64_t decodedLength = 0;
        ASSERT_EQ(DE_OK, VtDE_util_FromBase64(encoded.data(), encoded.size(), &decoded, &decodedLength));
        EXPECT_EQ(data, CoreTaken(decoded, static_cast<std::uint32_t>(decodedLength)));
    }
    // Decoding is strict: missing padding, too much of it, padding before the end, a space, a
    // trailing newline and the empty text are each refused.
    struct Case {
        char const* text;
        std::int32_t result;
        Bytes bytes;
    } const cases[] = {
        {"QQ==", DE_OK, {0x41}},  {"QUI=", DE_OK, {0x41, 0x42}}, {"QUJD", DE_OK, {0x41, 0x42, 0x43}},
        {"QQ", -1, {}},           {"QUI", -1, {}},               {"Q===", -1, {}},
        {"QQ==QUJD", -1, {}},     {"Q=I=", -1, {}},              {"QU J", -1, {}},
        {"QUJ\n", -1, {}},        {"", -1, {}},
    };
    for (Case const& c : cases) {
        unsigned char* decoded = nullptr;
        std::uint64_t decodedLength = 0;
        ASSERT_EQ(c.result, VtDE_util_FromBase64(c.text, std::strlen(c.text), &decoded, &decodedLength)) << c.text;
        if (c.result == DE_OK) {
            EXPECT_EQ(c.bytes, CoreTaken(decoded, static_cast<std::uint32_t>(decodedLength))) << c.text;
        }
    }
    // Each X takes one 5-bit digit, 0 to 9 then A to V, and other pattern characters are copied. A
    // 64-bit value needs exactly 13 digits: twelve hold 60 bits and the first holds the remaining
    // 4, so the largest value starts with F and goes on with V. Patterns with 12 or 14 X are
    // refused.
    struct Base32 {
        std::uint64_t value;
        char const* pattern;
        std::int32_t result;
        char const* text;
    } const ids[] = {
        {0, "XXX-XXXXX-XXXXX", DE_OK, "000-00000-00000"},
        {~0ull, "XXX-XXXXX-XXXXX", DE_OK, "FVV-VVVVV-VVVVV"},
        {0x1F, "XXXXXXXXXXXXX", DE_OK, "000000000000V"},
        {1, "XX-XXXXX-XXXXX", -1, ""},
        {1, "XXXX-XXXXX-XXXXX", -1, ""},
    };
    for (Base32 const& c : ids) {
        char out[32] = {};
        ASSERT_EQ(c.result, VtDE_util_ULONGLONG_to_base32(&c.value, c.pattern, out, sizeof out)) << c.pattern;
        if (c.result == DE_OK) {
            EXPECT_STREQ(c.text, out);
        }
    }
    // The pattern has 15 characters and the terminator needs a sixteenth, so this buffer is one
    // byte too short.
    char small[15];
    std::uint64_t const zero = 0;
    EXPECT_EQ(-1, VtDE_util_ULONGLONG_to_base32(&zero, "XXX-XXXXX-XXXXX", small, sizeof small));
}

} // namespace
