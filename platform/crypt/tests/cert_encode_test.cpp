// Names, extension values and signed certificates, read back by openssl.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "openssl_files.h"
#include "platform/cert_encode.h"
#include "platform/cert_store.h"
#include "platform/errors.h"
#include "platform/key_container.h"
#include "platform/last_error.h"
#include "platform/scoped_machine_root.h"

namespace {

using crypt_tests::Bytes;
using crypt_tests::Capture;
using crypt_tests::kEncoding;

// The stream is a temporary, closed at the end of the statement, so a command started next reads
// the complete file.
void WriteAll(std::string const& path, Bytes const& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// openssl's reading of DER bytes: each line's depth, tag and value, offsets left out.
std::string Layout(std::string const& dir, Bytes const& der)
{
    std::string const path = dir + "/layout.der";
    WriteAll(path, der);
    std::string const text = Capture("openssl asn1parse -inform DER -in '" + path + "'");
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t const end = text.find('\n', at);
        // Without a final newline end is npos; end - at then exceeds what is left, and substr
        // clips it to the rest.
        std::string const line = text.substr(at, end - at);
        auto const d = line.find("d=");
        // Lines without a depth, such as messages, are skipped.
        if (d != std::string::npos) {
            std::string rest = line.substr(d);
            // "d=1  hl=2 l=  11 cons: SEQUENCE" -> "d=1 cons: SEQUENCE"
            auto const colonAt = rest.find(line.find("prim:") != std::string::npos ? "prim:" : "cons:");
            std::string item = rest.substr(0, rest.find(' ')) + " " + rest.substr(colonAt);
            // asn1parse pads its tag column, so a tag shown without a value, such as SEQUENCE,
            // ends in spaces.
            while (!item.empty() && item.back() == ' ')
                item.pop_back();
            out += item + "\n";
        }
        // npos + 1 would wrap to 0 and start the text over, so the last line is handled apart.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// Asks for the size with a null buffer, then encodes. An empty result means that the size query
// failed, since even an empty name takes the two bytes of its SEQUENCE header.
Bytes NameOf(wchar_t const* text, DWORD* error = nullptr, wchar_t const** stop = nullptr)
{
    DWORD size = 0;
    if (!CertStrToNameW(kEncoding, text, CERT_OID_NAME_STR, nullptr, nullptr, &size, stop)) {
        // Read at once, before another call can replace the thread's last error.
        if (error)
            *error = GetLastError();
        return {};
    }
    Bytes out(size);
    EXPECT_TRUE(CertStrToNameW(kEncoding, text, CERT_OID_NAME_STR, nullptr, out.data(), &size, stop));
    out.resize(size);
    return out;
}

// googletest builds a new fixture object for each test, so each has an m_root of its own; its
// folder also takes the files handed to openssl.
class CertEncode : public ::testing::Test {
protected:
    platform::ScopedMachineRoot m_root;
};

TEST_F(CertEncode, NameTextsBecomeTheNamesOpensslReads)
{
    struct Case {
        wchar_t const* text;
        char const* layout; // openssl asn1parse lines below the name's SEQUENCE
    };
    // The comma belongs to the PrintableString alphabet, so "x,y" stays printable, while the
    // semicolon, the quote and the accented letter force BMPSTRING, for which no value is listed.
    // In the third case DER sorts the SET by encoded bytes: the unit's SEQUENCE holds 5 + 3 = 8
    // bytes and the organization's 5 + 5 = 10, so the length byte puts the unit first although it
    // was written second.
    Case const cases[] = {
        {L"CN=HOST", "d=1 cons: SET\nd=2 cons: SEQUENCE\nd=3 prim: OBJECT            :commonName\n"
                     "d=3 prim: PRINTABLESTRING   :HOST\n"},
        {L" CN = HOST ; O=\"A;B\" ,OU=\"Unit \"\"x\"\"\"",
         "d=1 cons: SET\nd=2 cons: SEQUENCE\nd=3 prim: OBJECT            :commonName\nd=3 prim: PRINTABLESTRING   :HOST\n"
         "d=1 cons: SET\nd=2 cons: SEQUENCE\nd=3 prim: OBJECT            :organizationName\n"
         "d=3 prim: BMPSTRING\n"
         "d=1 cons: SET\nd=2 cons: SEQUENCE\nd=3 prim: OBJECT            :organizationalUnitName\n"
         "d=3 prim: BMPSTRING\n"},
        // One name of two attributes, a SET in DER order.
        {L"cn=a.b-c;OID.2.5.4.10=\"x,y\"+2.5.4.11=z",
         "d=1 cons: SET\nd=2 cons: SEQUENCE\nd=3 prim: OBJECT            :commonName\nd=3 prim: PRINTABLESTRING   :a.b-c\n"
         "d=1 cons: SET\nd=2 cons: SEQUENCE\nd=3 prim: OBJECT            :organizationalUnitName\n"
         "d=3 prim: PRINTABLESTRING   :z\nd=2 cons: SEQUENCE\nd=3 prim: OBJECT            :organizationName\n"
         "d=3 prim: PRINTABLESTRING   :x,y\n"},
        {L"CN=\x00e9t\x00e9", "d=1 cons: SET\nd=2 cons: SEQUENCE\nd=3 prim: OBJECT            :commonName\n"
                              "d=3 prim: BMPSTRING\n"},
    };
    for (Case const& c : cases) {
        Bytes const der = NameOf(c.text);
        ASSERT_FALSE(der.empty());
        std::string const layout = Layout(m_root.Path(), der);
        EXPECT_EQ(layout, std::string("d=0 cons: SEQUENCE\n") + c.layout) << layout;
    }
    // The values as a name reader gives them back: the separators and the
    // quote kept, in UTF-16 where the alphabet needs it.
    Bytes der = NameOf(L"CN=HOST;O=\"A;B\";OU=\"say \"\"hi\"\"\"");
    // The layout shows no text for a BMPSTRING, so the encoded bytes themselves are searched.
    WriteAll(m_root.Path() + "/name.der", der);
    // -v stops od from folding repeated lines, and tr joins the lines so that a match may run
    // across them. The patterns begin with the tag 1e and the length: three UTF-16 units make 06,
    // the eight of the second value make 10 in hex.
    std::string const hex = Capture("od -An -tx1 -v '" + m_root.Path() + "/name.der' | tr -d ' \\n'");
    // "A;B" in UTF-16BE.
    EXPECT_NE(hex.find("1e060041003b0042"), std::string::npos) << hex;
    // say "hi" in UTF-16BE: the quote once.
    EXPECT_NE(hex.find("1e1000730061007900200022006800690022"), std::string::npos) << hex;
    // An empty text is a valid name without parts, not an error.
    EXPECT_EQ(Layout(m_root.Path(), NameOf(L"")), "d=0 cons: SEQUENCE\n");
}

// The position is a count of characters from the start of the text, and reading stops at the start
// of the offending piece rather than at the end of the input.
TEST_F(CertEncode, BadNameTextsTellWhereReadingStopped)
{
    struct Case {
        wchar_t const* text;
        std::size_t stop;
    };
    // A key that is unknown, malformed or without '=' gives its own start. An unterminated quote
    // gives the opening quote: in O="open that is index 2, after 'O' and '='. A stray quote gives
    // itself, and "CN=a+" gives 5, the terminator, where the next key was due.
    Case const cases[] = {
        {L"CN=A;B", 5},       // a common name is not quoted: "B" has no key
        {L"CN=A,B", 5},       //
        {L"XX=1", 0},         // unknown key
        {L"CN", 0},           // no '='
        {L"O=\"open", 2},     // unterminated quote
        {L"O=\"a\"b", 5},     // text after the closing quote
        {L"CN=a\"b", 4},      // a quote inside a bare value
        {L"1..2=x", 0},       // malformed identifier
        {L"CN=a+", 5},        // '+' with nothing after it
    };
    for (Case const& c : cases) {
        // Reset for each case, so that a result left from the one before cannot pass.
        DWORD error = 0;
        wchar_t const* stop = nullptr;
        EXPECT_TRUE(NameOf(c.text, &error, &stop).empty());
        EXPECT_EQ(error, CRYPT_E_INVALID_X500_STRING);
        // Fatal, because the subtraction below needs a pointer into the text.
        ASSERT_NE(stop, nullptr);
        EXPECT_EQ(static_cast<std::size_t>(stop - c.text), c.stop) << c.stop;
    }
}

// A null buffer yields the size, a short buffer fails but still reports the size needed, and a
// sufficient one is filled with the size set to what was written.
TEST_F(CertEncode, ExtensionValuesAndTheTwoCallRule)
{
    char serverAuth[] = "1.3.6.1.5.5.7.3.1";
    char* usages[] = {serverAuth};
    CERT_ENHKEY_USAGE eku{1, usages};
    DWORD size = 0;
    ASSERT_TRUE(CryptEncodeObject(kEncoding, X509_ENHANCED_KEY_USAGE, &eku, nullptr, &size));
    // Two header bytes for the SEQUENCE, two for the OBJECT IDENTIFIER and eight of content; the
    // first content byte packs 1.3 as 1 * 40 + 3 = 0x2B.
    EXPECT_EQ(size, 12u);
    Bytes small(size - 1);
    // One byte too few is the tightest case that must fail.
    DWORD smallSize = size - 1;
    EXPECT_FALSE(CryptEncodeObject(kEncoding, X509_ENHANCED_KEY_USAGE, &eku, small.data(), &smallSize));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(smallSize, 12u);
    Bytes out(size);
    ASSERT_TRUE(CryptEncodeObject(kEncoding, X509_ENHANCED_KEY_USAGE, &eku, out.data(), &size));
    EXPECT_EQ(out, (Bytes{0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01}));

    // 0x80 | 0x20 gives 0xA0, binary 10100000. Its five low bits are unused, hence the 5 in the
    // blob and in the third byte of the encoding.
    BYTE usage = CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_KEY_ENCIPHERMENT_KEY_USAGE;
    CRYPT_BIT_BLOB bits{1, &usage, 5};
    // Here the buffer is larger than needed, so size must come back as 4 for the comparison to
    // hold.
    size = 8;
    out.assign(8, 0);
    ASSERT_TRUE(CryptEncodeObject(kEncoding, X509_KEY_USAGE, &bits, out.data(), &size));
    out.resize(size);
    EXPECT_EQ(out, (Bytes{0x03, 0x02, 0x05, 0xA0}));

    // Small integers in the pointer name the predefined structure types; 999 is none of the known
    // ones, and the lookup fails before any encoding.
    EXPECT_FALSE(CryptEncodeObject(kEncoding, reinterpret_cast<char const*>(std::uintptr_t{999}), &bits, nullptr,
                                   &size));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The blobs are two's complement numbers with the least significant byte first, so the last byte
// carries the sign. 01 82 00 is 0x8201, a positive 33281, while 01 82 is negative; a further FF
// only repeats that sign and changes nothing.
TEST(CertIntegers, RedundantSignBytesDoNotCount)
{
    struct Case {
        Bytes a, b;
        bool same;
    };
    Case const cases[] = {
        {{0x01, 0x02}, {0x01, 0x02, 0x00}, true},
        {{0x01, 0x82}, {0x01, 0x82, 0x00}, false}, // 0x82 alone is negative
        {{0x01, 0x82, 0xFF}, {0x01, 0x82}, true},
        {{0x01, 0x02, 0x00, 0x00}, {0x01, 0x02}, true},
        {{0x01}, {0x02}, false},
        {{}, {}, true},
    };
    // A copy per round, because the blobs take non-const pointers to the bytes.
    for (Case c : cases) {
        CRYPT_INTEGER_BLOB a{static_cast<DWORD>(c.a.size()), c.a.data()};
        CRYPT_INTEGER_BLOB b{static_cast<DWORD>(c.b.size()), c.b.data()};
        // Compared in both orders, so that the redundant bytes are dropped on either side.
        EXPECT_EQ(CertCompareIntegerBlob(&a, &b) != FALSE, c.same);
        EXPECT_EQ(CertCompareIntegerBlob(&b, &a) != FALSE, c.same);
    }
}

// Adds a key container with an RSA key pair and the exported public key, from which Sign builds
// its certificates.
class SignedCertificates : public CertEncode {
protected:
    void SetUp() override
    {
        // CRYPT_NEWKEYSET fails when the container exists already, so each test has to start
        // without it.
        ASSERT_TRUE(CryptAcquireContextW(&m_prov, L"signing:1", MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                         CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
        HCRYPTKEY key = 0;
        // The upper 16 bits of the flags are the key length: 0x0400 is 1024 bits, which the
        // openssl text is checked for later.
        ASSERT_TRUE(CryptGenKey(m_prov, AT_KEYEXCHANGE, 0x04000001, &key));
        // Closes the handle only; the key pair stays in the container, and signing reaches it
        // through m_prov.
        CryptDestroyKey(key);
        DWORD size = 0;
        ASSERT_TRUE(CryptExportPublicKeyInfo(m_prov, AT_KEYEXCHANGE, kEncoding, nullptr, &size));
        // Words of 64 bits give the structure the alignment it needs. The division is rounded up:
        // 294 bytes take 37 words, or 296 bytes.
        m_keyInfo.resize(size / 8 + 1);
        ASSERT_TRUE(CryptExportPublicKeyInfo(m_prov, AT_KEYEXCHANGE, kEncoding,
                                             reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(m_keyInfo.data()), &size));
    }
    void TearDown() override { CryptReleaseContext(m_prov, 0); }

    // A self-issued certificate over the given serial, signed by the algorithm.
    Bytes Sign(Bytes serial, char const* algorithm, DWORD* error = nullptr)
    {
        Bytes name = NameOf(L"CN=SELF;O=\"Org\"");
        char serverAuth[] = "1.3.6.1.5.5.7.3.1";
        char* usages[] = {serverAuth};
        CERT_ENHKEY_USAGE eku{1, usages};
        BYTE ekuBytes[32];
        DWORD ekuSize = sizeof ekuBytes;
        EXPECT_TRUE(CryptEncodeObject(kEncoding, X509_ENHANCED_KEY_USAGE, &eku, ekuBytes, &ekuSize));
        BYTE usage = 0xA0;
        CRYPT_BIT_BLOB bits{1, &usage, 5};
        BYTE kuBytes[8];
        DWORD kuSize = sizeof kuBytes;
        EXPECT_TRUE(CryptEncodeObject(kEncoding, X509_KEY_USAGE, &bits, kuBytes, &kuSize));
        char ekuOid[] = "2.5.29.37", kuOid[] = "2.5.29.15";
        // Built after both encoding calls, because these set ekuSize and kuSize to the lengths
        // written.
        CERT_EXTENSION extensions[] = {{ekuOid, FALSE, {ekuSize, ekuBytes}}, {kuOid, FALSE, {kuSize, kuBytes}}};

        CERT_INFO info{};
        info.dwVersion = CERT_V3;
        // info only borrows memory: the serial, the name and the extension arrays must live until
        // the second signing call is done.
        info.SerialNumber = {static_cast<DWORD>(serial.size()), serial.data()};
        info.SignatureAlgorithm.pszObjId = const_cast<char*>(algorithm);
        info.Issuer = {static_cast<DWORD>(name.size()), name.data()};
        info.Subject = info.Issuer;
        // The third field is the day of the week, which the conversion ignores, and the day is the
        // fourth: both dates are a 1 January. The second lies beyond 2049, so the two ends of the
        // validity need different time types in the certificate.
        SYSTEMTIME from{2024, 1, 1, 1, 0, 0, 0, 0}, to{2054, 1, 0, 1, 12, 30, 15, 0};
        SystemTimeToFileTime(&from, &info.NotBefore);
        SystemTimeToFileTime(&to, &info.NotAfter);
        // Copies the structure but not what it points to, which stays in m_keyInfo.
        info.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(m_keyInfo.data());
        info.cExtension = 2;
        info.rgExtension = extensions;
        DWORD size = 0;
        // The size query also reports a refused algorithm, and this is the only place where error
        // is set.
        if (!CryptSignAndEncodeCertificate(m_prov, AT_KEYEXCHANGE, kEncoding, X509_CERT_TO_BE_SIGNED, &info,
                                           &info.SignatureAlgorithm, nullptr, nullptr, &size)) {
            if (error)
                *error = GetLastError();
            return {};
        }
        Bytes out(size);
        EXPECT_TRUE(CryptSignAndEncodeCertificate(m_prov, AT_KEYEXCHANGE, kEncoding, X509_CERT_TO_BE_SIGNED, &info,
                                                  &info.SignatureAlgorithm, nullptr, out.data(), &size));
        out.resize(size);
        return out;
    }

    std::string File(Bytes const& der, std::string const& name)
    {
        std::string const path = m_root.Path() + "/" + name;
        WriteAll(path, der);
        return path;
    }

    HCRYPTPROV m_prov = 0;
    std::vector<std::uint64_t> m_keyInfo;
};

TEST_F(SignedCertificates, EachAlgorithmSignsAndOpensslVerifiesIt)
{
    struct Case {
        char const* oid;
        char const* name;
    };
    for (Case const& c : {Case{szOID_RSA_SHA1RSA, "sha1WithRSAEncryption"},
                          Case{szOID_RSA_SHA256RSA, "sha256WithRSAEncryption"},
                          Case{szOID_RSA_SHA512RSA, "sha512WithRSAEncryption"}}) {
        // Twenty bytes, 01 to 14 in hex, with the least significant first; openssl prints the most
        // significant first, so the text looked for runs from 14 down to 01. The top byte's sign
        // bit is clear, so no byte is added.
        Bytes serial(20);
        for (std::size_t i = 0; i < serial.size(); ++i)
            serial[i] = static_cast<BYTE>(i + 1);
        DWORD error = 0;
        Bytes const der = Sign(serial, c.oid, &error);
        ASSERT_FALSE(der.empty()) << std::hex << error;
        std::string const path = File(der, std::string(c.name) + ".der");
        std::string const text = Capture("openssl x509 -inform DER -in '" + path + "' -noout -text");
        EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("Signature Algorithm: ") + c.name), std::string::npos) << text;
        EXPECT_NE(text.find("14:13:12:11:10:0f:0e:0d:0c:0b:0a:09:08:07:06:05:04:03:02:01"), std::string::npos)
            << text;
        EXPECT_NE(text.find("Public-Key: (1024 bit)"), std::string::npos) << text;
        EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 2024 GMT"), std::string::npos) << text;
        EXPECT_NE(text.find("Not After : Jan  1 12:30:15 2054 GMT"), std::string::npos) << text;
        EXPECT_NE(text.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("X509v3 Key Usage: \n                Digital Signature, Key Encipherment\n"),
                  std::string::npos)
            << text;
        // The conversion to PEM gives openssl verify the format it reads by default. There
        // -partial_chain accepts the certificate itself as the trust anchor, and -auth_level 0
        // admits the short key and the SHA-1 signature.
        std::string const pem = path + ".pem";
        Capture("openssl x509 -inform DER -in '" + path + "' -out '" + pem + "'");
        EXPECT_EQ(Capture("openssl verify -auth_level 0 -partial_chain -CAfile '" + pem + "' '" + pem + "' 2>&1"),
                  pem + ": OK\n");
    }
    DWORD error = 0;
    // This identifier means MD5 with RSA, which must be refused, and already at the size query.
    EXPECT_TRUE(Sign(Bytes(20, 1), "1.2.840.113549.1.1.4", &error).empty());
    EXPECT_EQ(error, NTE_BAD_ALGID);
}

TEST_F(SignedCertificates, SerialsAreTheSignedIntegersTheirBytesMakeAndAreFoundAgain)
{
    struct Case {
        Bytes serial;       // least significant first
        char const* shown;  // as openssl asn1parse prints the INTEGER
    };
    // The second serial is 0x830201 with its sign bit set, so its value is 0x830201 - 0x1000000 =
    // -0x7CFDFF. In the last one 0x82 would turn negative without the zero byte above it, so that
    // byte stays in the encoding, though openssl does not print it.
    Case const cases[] = {
        {{0x01, 0x02, 0x03}, "INTEGER           :030201"},
        {{0x01, 0x02, 0x83}, "INTEGER           :-7CFDFF"},     // the top bit makes it negative
        {{0x01, 0x02, 0x00}, "INTEGER           :0201"},        // a redundant top byte goes
        {{0x01, 0x82, 0x00}, "INTEGER           :8201"},        // a needed one stays
    };
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, kEncoding, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                  L"MY");
    ASSERT_NE(my, nullptr);
    for (Case c : cases) {
        Bytes const der = Sign(c.serial, szOID_RSA_SHA256RSA);
        ASSERT_FALSE(der.empty());
        std::string const layout = Layout(m_root.Path(), der);
        // The serial is the INTEGER at depth 2, as the version sits one deeper; the closing
        // newline keeps a longer number from matching.
        EXPECT_NE(layout.find(std::string("d=2 prim: ") + c.shown + "\n"), std::string::npos) << layout;
        PCCERT_CONTEXT added = nullptr;
        ASSERT_TRUE(CertAddEncodedCertificateToStore(my, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_ALWAYS, &added));
        CERT_ID id{};
        id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
        // Points into the memory of added, which is therefore freed only at the end of the round,
        // after the last search.
        id.IssuerSerialNumber.Issuer = added->pCertInfo->Issuer;
        // The search uses the serial as given, redundant byte included: 01 02 00 has to find the
        // certificate that stores 02 01.
        id.IssuerSerialNumber.SerialNumber = {static_cast<DWORD>(c.serial.size()), c.serial.data()};
        PCCERT_CONTEXT found = CertFindCertificateInStore(my, kEncoding, 0, CERT_FIND_CERT_ID, &id, nullptr);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(Bytes(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded), der);
        // Deleting also frees the context passed in, so found needs no release of its own.
        EXPECT_TRUE(CertDeleteCertificateFromStore(found));
        EXPECT_EQ(CertFindCertificateInStore(my, kEncoding, 0, CERT_FIND_CERT_ID, &id, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
        CertFreeCertificateContext(added);
    }
    CertCloseStore(my, 0);
}

TEST_F(SignedCertificates, TheGoldenLayoutOfAServerCertificate)
{
    // The serial bytes 11 22 appear as 2211 in the expected layout.
    Bytes const der = Sign({0x11, 0x22}, szOID_RSA_SHA256RSA);
    std::string layout = Layout(m_root.Path(), der);
    // The key and the signature vary; what CryptoAPI fixes does not.
    std::string const head =
        "d=0 cons: SEQUENCE\n"
        "d=1 cons: SEQUENCE\n"
        "d=2 cons: cont [ 0 ]\n"
        "d=3 prim: INTEGER           :02\n"
        "d=2 prim: INTEGER           :2211\n"
        "d=2 cons: SEQUENCE\n"
        "d=3 prim: OBJECT            :sha256WithRSAEncryption\n"
        "d=3 prim: NULL\n"
        "d=2 cons: SEQUENCE\n"
        "d=3 cons: SET\n"
        "d=4 cons: SEQUENCE\n"
        "d=5 prim: OBJECT            :commonName\n"
        "d=5 prim: PRINTABLESTRING   :SELF\n"
        "d=3 cons: SET\n"
        "d=4 cons: SEQUENCE\n"
        "d=5 prim: OBJECT            :organizationName\n"
        "d=5 prim: PRINTABLESTRING   :Org\n"
        "d=2 cons: SEQUENCE\n"
        "d=3 prim: UTCTIME           :240101000000Z\n"
        "d=3 prim: GENERALIZEDTIME   :20540101123015Z\n";
    // Compared from the first line on, so nothing extra can stand before or between the expected
    // lines.
    EXPECT_EQ(layout.substr(0, head.size()), head) << layout;
    std::string const extensions =
        "d=2 cons: cont [ 3 ]\n"
        "d=3 cons: SEQUENCE\n"
        "d=4 cons: SEQUENCE\n"
        "d=5 prim: OBJECT            :X509v3 Extended Key Usage\n"
        "d=5 prim: OCTET STRING      [HEX DUMP]:300A06082B06010505070301\n"
        "d=4 cons: SEQUENCE\n"
        "d=5 prim: OBJECT            :X509v3 Key Usage\n"
        "d=5 prim: OCTET STRING      [HEX DUMP]:030205A0\n"
        "d=1 cons: SEQUENCE\n"
        "d=2 prim: OBJECT            :sha256WithRSAEncryption\n"
        "d=2 prim: NULL\n";
    // Searched for rather than compared at a fixed place, because the key lines come before it. As
    // one piece it also shows that the signature algorithm follows the extensions directly.
    EXPECT_NE(layout.find(extensions), std::string::npos) << layout;
    // Both extensions are marked not critical. That is the default, which DER leaves out, so a
    // BOOLEAN would mean that it had been written.
    EXPECT_EQ(layout.find("BOOLEAN"), std::string::npos) << layout;
}

TEST_F(SignedCertificates, AContainerHandleHashesToo)
{
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(m_prov, CALG_SHA1, 0, 0, &hash));
    BYTE abc[] = {'a', 'b', 'c'};
    ASSERT_TRUE(CryptHashData(hash, abc, 3, 0));
    DWORD hashSize = 0, length = sizeof hashSize;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize), &length, 0));
    EXPECT_EQ(hashSize, 20u);
    BYTE value[20];
    // length is both input and output: the size query left it at 4, so it must state the new
    // buffer's size again.
    length = 20;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0));
    // The published SHA-1 of "abc" begins with A9 and ends with 9D, so the two checks cover both
    // ends of the value.
    EXPECT_EQ(value[0], 0xA9);
    EXPECT_EQ(value[19], 0x9D);
    CryptDestroyHash(hash);
}

} // namespace
