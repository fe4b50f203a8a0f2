// Signature checks of the disk-encryption tools' service against keys and
// signatures made by OpenSSL as a console makes them: P-256 public keys as
// 64 bytes X || Y, ECDSA over SHA-256 as 64 bytes r || s.

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "ko/exceptions.h"
#include "tiberan/corbisk_service.h"

namespace {

using Bytes = std::vector<unsigned char>;

// These deleters let unique_ptr own OpenSSL's C handles, so each one is freed once on every way
// out of a scope, a thrown exception included.
struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FreeSignature {
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};

// Each instance generates its own key pair, so two of them always stand for a right key and a
// wrong one. The private half stays in m_key, and what leaves the class is already in the raw
// 64-byte forms that the service takes.
class Signer {
public:
    // A fatal ASSERT returns from its function and cannot be used in a constructor, hence EXPECT
    // here.
    Signer() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) { EXPECT_NE(nullptr, m_key.get()); }

    Bytes PublicKey() const
    {
        // An uncompressed P-256 point takes 1 + 32 + 32 = 65 bytes: the tag 0x04, then X, then Y.
        // Dropping the tag below leaves the 64 bytes X || Y.
        unsigned char point[65] = {};
        std::size_t length = 0;
        EXPECT_EQ(1, EVP_PKEY_get_octet_string_param(m_key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                                     &length));
        EXPECT_EQ(65u, length);
        EXPECT_EQ(0x04, point[0]);
        return Bytes(point + 1, point + 65);
    }

    Bytes Sign(Bytes const& data) const
    {
        std::unique_ptr<EVP_MD_CTX, FreeContext> const context(EVP_MD_CTX_new());
        EXPECT_EQ(1, EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, m_key.get()));
        std::size_t length = 0;
        // With a null buffer the call only reports an upper bound for the size. The second call
        // writes the DER signature and sets length to its true size, which varies with r and s, so
        // the parser below gets length and not der.size().
        EXPECT_EQ(1, EVP_DigestSign(context.get(), nullptr, &length, data.data(), data.size()));
        Bytes der(length);
        EXPECT_EQ(1, EVP_DigestSign(context.get(), der.data(), &length, data.data(), data.size()));
        // d2i_ECDSA_SIG advances the pointer it is given, so it works on a copy.
        unsigned char const* cursor = der.data();
        std::unique_ptr<ECDSA_SIG, FreeSignature> const parsed(
            d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
        Bytes raw(64);
        // Padding to 32 bytes keeps r and s at fixed places. A number with a leading zero byte
        // would otherwise come out shorter and leave its half misaligned.
        BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), raw.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), raw.data() + 32, 32);
        return raw;
    }

private:
    std::unique_ptr<EVP_PKEY, FreeKey> m_key;
};

Bytes Text(std::string const& text) { return Bytes(text.begin(), text.end()); }

TEST(CorbiskSignatures, DataSignaturesHoldOnlyForTheirKeyAndBytes)
{
    Signer const signer;
    Signer const other;
    Bytes const data = Text("public signature key");
    Bytes const signature = signer.Sign(data);
    Bytes flipped = signature;
    // Byte 40 lies in the second half, bytes 32 to 63, so r stays intact and only s changes.
    flipped[40] ^= 0x01;
    Bytes longer = signature;
    longer.push_back(0);

    struct Case {
        char const* what;
        Bytes key;
        Bytes data;
        Bytes signature;
        bool valid;
    } const cases[] = {
        {"as signed", signer.PublicKey(), data, signature, true},
        {"empty data signed", signer.PublicKey(), {}, signer.Sign({}), true},
        {"other key", other.PublicKey(), data, signature, false},
        {"other data", signer.PublicKey(), Text("public signature kez"), signature, false},
        {"changed s", signer.PublicKey(), data, flipped, false},
        {"empty signature", signer.PublicKey(), data, {}, false},
        {"short signature", signer.PublicKey(), data, Bytes(signature.begin(), signature.end() - 1), false},
        {"long signature", signer.PublicKey(), data, longer, false},
        {"zero signature", signer.PublicKey(), data, Bytes(64, 0), false},
    };
    Tiberan::CorbiskService corbisk;
    // A signature of the wrong length, be it 0, 63 or 65 bytes, must give false and not an
    // exception. Only a malformed key throws, as the last test here shows.
    for (Case const& c : cases)
        EXPECT_EQ(c.valid, corbisk.VerifySignature(c.key, c.data, c.signature, 0)) << c.what;
}

TEST(CorbiskSignatures, AKeySignatureCoversTheCryptoKeyAndItsDateLittleEndian)
{
    Signer const signatureKey;
    Bytes const cryptoKey = Signer().PublicKey();
    // All eight bytes differ, so a wrong byte order or a shortened date cannot pass by chance.
    std::int64_t const date = 0x0102030405060708;
    // The signed message is 64 key bytes followed by 8 date bytes, low byte first, 72 bytes in
    // all.
    Bytes signedBytes = cryptoKey;
    for (unsigned char byte : {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})
        signedBytes.push_back(byte);
    Bytes const signature = signatureKey.Sign(signedBytes);

    Tiberan::CorbiskService corbisk;
    EXPECT_TRUE(corbisk.VerifyKeySignature(signatureKey.PublicKey(), cryptoKey, date, signature, 0));
    // One tick more turns the first date byte from 08 into 09, which is enough to break the
    // signature.
    EXPECT_FALSE(corbisk.VerifyKeySignature(signatureKey.PublicKey(), cryptoKey, date + 1, signature, 0));
    EXPECT_FALSE(corbisk.VerifyKeySignature(signatureKey.PublicKey(), Signer().PublicKey(), date, signature, 0));
    // A negative date is its two's complement, as the tools' 64-bit time is.
    Bytes negative = cryptoKey;
    negative.insert(negative.end(), 8, 0xFF);
    EXPECT_TRUE(corbisk.VerifyKeySignature(signatureKey.PublicKey(), cryptoKey, -1, signatureKey.Sign(negative), 0));
}

TEST(CorbiskSignatures, AKeyThatIsNoRawPointIsRefused)
{
    Signer const signer;
    Bytes const data = Text("data");
    Bytes const signature = signer.Sign(data);
    Bytes const point = signer.PublicKey();
    // This is the same valid point in its 65-byte tagged form. The service must refuse it rather
    // than strip the tag.
    Bytes withPrefix{0x04};
    withPrefix.insert(withPrefix.end(), point.begin(), point.end());
    Tiberan::CorbiskService corbisk;
    // The keys have 0, 65 and 63 bytes. The signature is genuine, so the form of the key is the
    // only ground for refusal.
    for (Bytes const& key : {Bytes{}, withPrefix, Bytes(point.begin(), point.end() - 1)}) {
        try {
            corbisk.VerifySignature(key, data, signature, 0);
            // ADD_FAILURE is not fatal, so the remaining keys are still tried.
            ADD_FAILURE() << "accepted a key of " << key.size() << " bytes";
        } catch (ESystemException const& e) {
            EXPECT_EQ(static_cast<int>(ERROR_INVALID_PARAMETER), static_cast<int>(e.get_value("Code")));
        }
    }
}

} // namespace
