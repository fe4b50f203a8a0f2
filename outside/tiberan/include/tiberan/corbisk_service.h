#pragma once
// The server's use of the disk-encryption tools "Corbisk.dll": session key
// pairs and the decryption of what a console encrypted under its session's
// key. Key pairs come from the platform's crypto core: a fresh random P-256
// pair, the public key as 64 bytes X || Y and the private scalar sealed into
// 56 bytes under the password made from the session id's UTF-16LE bytes.
// The decryptions bind the library by name at their first call, so the
// service is made and registered whether or not the tools are installed;
// each then raises the loader's error (126 while the library does not exist).
// What a client sealed for a session opens with the session's sealed key and
// id: the data key is the ECDH key of that key and the client's ephemeral
// public key, tweaked by the salt; a password travels as UTF-16LE units.

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/types.h"
#include "qe/secure_buf.h"
#include "qe/service.h"

struct HINSTANCE__;

namespace Tiberan {

// Operations in slot order: GenerateSessionKeys, DecryptBlob, DecryptPassword,
// VerifySignature, VerifyKeySignature, ChangeKeyPassword.
struct ICorbiskService : virtual qe::IService {
    static constexpr char const TypeName[] = "class Tiberan::ICorbiskService";

    struct CKeyPair {
        std::vector<unsigned char> m_publicKey;
        std::vector<unsigned char> m_privateKey;
    };

    // A domain crypto key as stored: the sealed private key, the public key
    // and the signature that vouches for it.
    struct CKeyTriple {
        std::vector<unsigned char> m_privateKey;
        std::vector<unsigned char> m_publicKey;
        std::vector<unsigned char> m_signature;
    };

    // A new key pair for the session whose id is given: the public key, and
    // the private key sealed under the id. The flags are not used.
    virtual void GenerateSessionKeys(CKeyPair& keys, qe::SecureBuf<wchar_t> const& sessionId, DWORD flags) = 0;
    virtual std::vector<unsigned char> DecryptBlob(qe::SecureBuf<char> const& sessionKey,
                                                   std::vector<unsigned char> const& publicKey,
                                                   qe::SecureBuf<wchar_t> const& sessionId,
                                                   std::vector<unsigned char> const& salt,
                                                   std::vector<unsigned char> const& data, DWORD flags) = 0;
    virtual qe::SecureBuf<wchar_t> DecryptPassword(qe::SecureBuf<char> const& sessionKey,
                                                   std::vector<unsigned char> const& publicKey,
                                                   qe::SecureBuf<wchar_t> const& sessionId,
                                                   std::vector<unsigned char> const& salt,
                                                   std::vector<unsigned char> const& data, DWORD flags) = 0;
    // Whether the signature (ECDSA over SHA-256, 64 bytes r || s) is the one
    // the P-256 key (64 bytes X || Y) made over the data. An empty or
    // malformed signature is simply not valid; a malformed key is refused
    // with the tools' code.
    virtual bool VerifySignature(std::vector<unsigned char> const& publicKey, std::vector<unsigned char> const& data,
                                 std::vector<unsigned char> const& signature, DWORD flags) = 0;
    // Whether the signature key vouches for the crypto key and its date: the
    // signed bytes are the crypto key followed by the date, 8 bytes
    // little-endian.
    virtual bool VerifyKeySignature(std::vector<unsigned char> const& publicSignatureKey,
                                    std::vector<unsigned char> const& publicCryptoKey, std::int64_t date,
                                    std::vector<unsigned char> const& signature, DWORD flags) = 0;
    // The triple with its private key sealed under the new password; the
    // public key and the signature stay. A password that does not open the
    // private key is refused with the tools' code.
    virtual CKeyTriple ChangeKeyPassword(CKeyTriple const& key, qe::SecureBuf<wchar_t> const& oldPassword,
                                         qe::SecureBuf<wchar_t> const& newPassword, DWORD flags) = 0;
};

// The disk-encryption tools' service as the server knows it by either name.
using IVtFdeToolsService = ICorbiskService;

class CorbiskService : public ICorbiskService {
public:
    CorbiskService();
    ~CorbiskService() override;

    void GenerateSessionKeys(CKeyPair& keys, qe::SecureBuf<wchar_t> const& sessionId, DWORD flags) override;
    std::vector<unsigned char> DecryptBlob(qe::SecureBuf<char> const& sessionKey,
                                           std::vector<unsigned char> const& publicKey,
                                           qe::SecureBuf<wchar_t> const& sessionId,
                                           std::vector<unsigned char> const& salt,
                                           std::vector<unsigned char> const& data, DWORD flags) override;
    qe::SecureBuf<wchar_t> DecryptPassword(qe::SecureBuf<char> const& sessionKey,
                                           std::vector<unsigned char> const& publicKey,
                                           qe::SecureBuf<wchar_t> const& sessionId,
                                           std::vector<unsigned char> const& salt,
                                           std::vector<unsigned char> const& data, DWORD flags) override;
    bool VerifySignature(std::vector<unsigned char> const& publicKey, std::vector<unsigned char> const& data,
                         std::vector<unsigned char> const& signature, DWORD flags) override;
    bool VerifyKeySignature(std::vector<unsigned char> const& publicSignatureKey,
                            std::vector<unsigned char> const& publicCryptoKey, std::int64_t date,
                            std::vector<unsigned char> const& signature, DWORD flags) override;
    CKeyTriple ChangeKeyPassword(CKeyTriple const& key, qe::SecureBuf<wchar_t> const& oldPassword,
                                 qe::SecureBuf<wchar_t> const& newPassword, DWORD flags) override;

    // The library's file name, as the loader is asked for it.
    static wchar_t const* const LibraryName;

private:
    // The export's address; raises the loader's error when there is none.
    void* Bind(char const* exportName, char const* function);

    std::mutex m_lock;
    HINSTANCE__* m_library = nullptr;
};

} // namespace Tiberan
