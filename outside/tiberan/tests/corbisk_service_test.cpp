// Session key pairs from the disk-encryption tools' service: the sealed
// private key opens with the session id's UTF-16LE bytes, and only with them,
// to the key of the public point handed out beside it; what a client sealed
// for the session opens with that key.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "corbisk/corbisk.h"
#include "ko/exceptions.h"
#include "platform/disk_crypto.h"
#include "platform/local_memory.h"
#include "qe/secure_buf.h"
#include "tiberan/corbisk_service.h"

namespace {

using Bytes = std::vector<unsigned char>;

Tiberan::ICorbiskService::CKeyPair Generate(std::wstring id)
{
    Tiberan::CorbiskService corbisk;
    qe::SecureBuf<wchar_t> const sessionId(id);
    Tiberan::ICorbiskService::CKeyPair keys;
    corbisk.GenerateSessionKeys(keys, sessionId, 0);
    return keys;
}

// The public point of the sealed key opened with the password bytes, or the
// opening's code.
std::int32_t OpenPoint(Bytes const& password, Bytes const& sealed, Bytes& point)
{
    DE_KEY_HANDLE key = nullptr;
    std::int32_t result = de_unwrap_priv_key(DE_SUITE, DE_KEY_ECDH, &key, password.data(),
                                             static_cast<std::uint32_t>(password.size()), sealed.data(),
                                             static_cast<std::uint32_t>(sealed.size()));
    if (result != DE_OK)
        return result;
    point.assign(DE_PUBLIC_KEY_SIZE, 0);
    result = de_export_pub_point(key, point.data(), DE_PUBLIC_KEY_SIZE);
    de_destroy_key(key);
    return result;
}

TEST(CorbiskService, SessionKeysAreAPublicPointAndItsScalarSealedUnderTheId)
{
    struct Case {
        wchar_t const* id;
        Bytes utf16le;
    } const cases[] = {
        {L"{A1}", {'{', 0, 'A', 0, '1', 0, '}', 0}},
        // A character beyond the basic plane is a surrogate pair, as on Windows.
        {L"s\U0001F600", {'s', 0, 0x3D, 0xD8, 0x00, 0xDE}},
    };
    for (Case const& c : cases) {
        Tiberan::ICorbiskService::CKeyPair const keys = Generate(c.id);
        ASSERT_EQ(DE_PUBLIC_KEY_SIZE, keys.m_publicKey.size());
        ASSERT_EQ(DE_SEALED_KEY_SIZE, keys.m_privateKey.size());
        Bytes point;
        ASSERT_EQ(DE_OK, OpenPoint(c.utf16le, keys.m_privateKey, point));
        EXPECT_EQ(keys.m_publicKey, point);
        // UTF-32 units or the id's narrow text do not open it.
        Bytes narrow;
        for (std::size_t i = 0; i < c.utf16le.size(); i += 2)
            narrow.push_back(c.utf16le[i]);
        EXPECT_EQ(DE_TAG_MISMATCH, OpenPoint(narrow, keys.m_privateKey, point));
        Bytes const other{'{', 0, 'A', 0, '2', 0, '}', 0};
        EXPECT_EQ(DE_TAG_MISMATCH, OpenPoint(other, keys.m_privateKey, point));
    }
}

TEST(CorbiskService, EveryCallMakesANewPairEvenForTheSameSession)
{
    Tiberan::ICorbiskService::CKeyPair const first = Generate(L"{A1}");
    Tiberan::ICorbiskService::CKeyPair const second = Generate(L"{A1}");
    EXPECT_NE(first.m_publicKey, second.m_publicKey);
    EXPECT_NE(first.m_privateKey, second.m_privateKey);
}

// A key made by the tools under one password moves to another: only the
// sealed private key changes, and only the password it is sealed under opens
// it afterwards.
TEST(CorbiskService, AKeysPasswordChangesAndOnlyTheRightPasswordMovesIt)
{
    // The crypto key's signature needs the whole pair of pairs made.
    std::uint32_t const made[] = {0, 1, 2, 3, 4, 5};
    VtftBlob container{nullptr, 0};
    ASSERT_EQ(0u, VtftGenerateProperties(0, made, 6, L"old p\u00e4ss", &container));
    std::uint32_t const ids[] = {0, 1, 5};
    VtftBlob items[3] = {};
    ASSERT_EQ(0u, VtftGetProperties(&container, ids, 3, items, nullptr));
    auto bytes = [](VtftBlob const& b) { return Bytes(b.data, b.data + b.size); };
    Tiberan::ICorbiskService::CKeyTriple const key{bytes(items[0]), bytes(items[1]), bytes(items[2])};
    LocalFree(container.data);
    ASSERT_EQ(64u, key.m_signature.size());
    ASSERT_EQ(DE_SEALED_KEY_SIZE, key.m_privateKey.size());

    auto secure = [](std::wstring text) { return qe::SecureBuf<wchar_t>(text); };
    Tiberan::CorbiskService corbisk;
    Tiberan::ICorbiskService::CKeyTriple const moved =
        corbisk.ChangeKeyPassword(key, secure(L"old p\u00e4ss"), secure(L"new"), 0);
    EXPECT_EQ(DE_SEALED_KEY_SIZE, moved.m_privateKey.size());
    EXPECT_NE(key.m_privateKey, moved.m_privateKey);
    EXPECT_EQ(key.m_publicKey, moved.m_publicKey);
    EXPECT_EQ(key.m_signature, moved.m_signature);

    struct Case {
        Tiberan::ICorbiskService::CKeyTriple const* key;
        wchar_t const* password;
        bool opens;
    } const cases[] = {
        {&moved, L"new", true},
        {&moved, L"old p\u00e4ss", false},
        {&key, L"new", false},
        {&key, L"old pass", false},
        {&key, L"", false},
    };
    for (Case const& c : cases) {
        bool opened = false;
        try {
            corbisk.ChangeKeyPassword(*c.key, secure(c.password), secure(L"other"), 0);
            opened = true;
        } catch (ESystemException const& e) {
            EXPECT_NE(0, static_cast<int>(e.get_value("Code")));
        }
        EXPECT_EQ(c.opens, opened) << std::string(c.password, c.password + std::wcslen(c.password));
    }
}

// What a client seals for a session (the data key the ECDH key of its
// ephemeral pair and the session's public key, tweaked by the salt) opens
// with the session's sealed key and id: a password as its UTF-16LE units, a
// blob as its bytes. Another session, salt or ephemeral key opens nothing.
TEST(CorbiskService, WhatAClientSealedForTheSessionOpensOnlyWithItsKeys)
{
    std::wstring const id = L"{5E55-0001}";
    Tiberan::ICorbiskService::CKeyPair const session = Generate(id);
    Tiberan::ICorbiskService::CKeyPair const other = Generate(L"{5E55-0002}");
    // The client's ephemeral pair, sealed under a password of its own.
    Bytes const clientPassword{'c', 'l', 'i'};
    unsigned char* clientPublic = nullptr;
    unsigned char* clientSealed = nullptr;
    std::uint32_t publicLength = 0, sealedLength = 0;
    ASSERT_EQ(DE_OK, de_generate_sealed_key_pair(DE_SUITE, clientPassword.data(), 3, &clientPublic, &publicLength,
                                                 &clientSealed, &sealedLength));
    Bytes const ephemeral(clientPublic, clientPublic + publicLength);
    Bytes const ephemeralSealed(clientSealed, clientSealed + sealedLength);
    std::free(clientPublic);
    std::free(clientSealed);
    Bytes const salt{0x5A, 0x17};
    auto seal = [&](Bytes const& plain) {
        unsigned char* out = nullptr;
        std::uint32_t length = 0;
        EXPECT_EQ(DE_OK, de_encrypt_data(DE_SUITE, ephemeralSealed.data(), sealedLength, clientPassword.data(), 3,
                                         session.m_publicKey.data(), 64, salt.data(), 2, plain.data(),
                                         static_cast<std::uint32_t>(plain.size()), &out, &length));
        Bytes const sealed(out, out + length);
        std::free(out);
        return sealed;
    };
    // "P\u00e4ss 1" as UTF-16LE.
    Bytes const passwordUnits{'P', 0, 0xE4, 0, 's', 0, 's', 0, ' ', 0, '1', 0};
    Bytes const blob{0, 1, 2, 0xFF, 0x80};
    auto key = [](Bytes const& sealed) {
        std::string text(sealed.begin(), sealed.end());
        return qe::SecureBuf<char>(text);
    };
    auto secure = [](std::wstring text) { return qe::SecureBuf<wchar_t>(text); };

    Tiberan::CorbiskService corbisk;
    qe::SecureBuf<wchar_t> const password =
        corbisk.DecryptPassword(key(session.m_privateKey), ephemeral, secure(id), salt, seal(passwordUnits), 0);
    EXPECT_EQ(std::wstring(L"P\u00e4ss 1"), std::wstring(password.GetPlainText().Data()));
    EXPECT_EQ(blob, corbisk.DecryptBlob(key(session.m_privateKey), ephemeral, secure(id), salt, seal(blob), 0));

    struct Case {
        char const* what;
        Bytes sealedKey;
        std::wstring id;
        Bytes peer;
        Bytes salt;
    } const cases[] = {
        {"another session's key", other.m_privateKey, L"{5E55-0002}", ephemeral, salt},
        {"another session's id", session.m_privateKey, L"{5E55-0002}", ephemeral, salt},
        {"another salt", session.m_privateKey, id, ephemeral, Bytes{0x5A, 0x18}},
        {"another ephemeral key", session.m_privateKey, id, other.m_publicKey, salt},
    };
    Bytes const sealed = seal(passwordUnits);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            corbisk.DecryptPassword(key(c.sealedKey), c.peer, secure(c.id), c.salt, sealed, 0);
            ADD_FAILURE() << "opened";
        } catch (ESystemException const& e) {
            EXPECT_EQ(static_cast<int>(ERROR_INVALID_DATA), static_cast<int>(e.get_value("Code")));
        }
    }
}

} // namespace
