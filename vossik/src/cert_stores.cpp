// The certificate in the machine's Root and MY stores, its issuer and serial
// in the server's key, and the undoing of both.

#include <memory>
#include <vector>

#include "cert_fields.h"
#include "encoding_type.h"
#include "library.h"
#include "platform/cert_store.h"
#include "platform/com.h"
#include "platform/errors.h"
#include "platform/key_container.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "vossik/vossik.h"

namespace vossik {

namespace {

constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;
// The stores borrow the operation's provider handle: closing them must not
// release it, since the operation releases it itself at its end.
constexpr DWORD kStoreFlags = CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_NO_CRYPT_RELEASE_FLAG;

// Stores the blob's bytes unchanged and replaces an earlier value of that name, so the key
// describes one certificate at a time.
DWORD SetBinary(HKEY key, wchar_t const* name, CRYPT_INTEGER_BLOB const& blob)
{
    return static_cast<DWORD>(RegSetValueExW(key, name, 0, REG_BINARY, blob.pbData, blob.cbData));
}

// A REG_BINARY value: its size, then its bytes; 13 for another type.
DWORD ReadBinary(HKEY key, wchar_t const* name, std::vector<BYTE>* out, wchar_t const* sizeFailed,
                 wchar_t const* sizeRead, wchar_t const* dataFailed, wchar_t const* dataRead)
{
    DWORD type = 0, size = 0;
    // With no data buffer the call reports only type and size, so a value of the wrong type is
    // refused before anything is allocated.
    DWORD status = static_cast<DWORD>(RegQueryValueExW(key, name, nullptr, &type, nullptr, &size));
    if (status == 0 && type != REG_BINARY)
        status = ERROR_INVALID_DATA;
    if (status != 0) {
        Trace().Trace(kWarning, sizeFailed, status);
        return status;
    }
    Trace().Trace(kInfo, sizeRead);
    out->assign(size, 0);
    // The value may have changed since the size was read. The type is therefore checked again, and
    // a value that has grown fails with the registry's status instead of being cut.
    status = static_cast<DWORD>(RegQueryValueExW(key, name, nullptr, &type, out->data(), &size));
    if (status == 0 && type != REG_BINARY)
        status = ERROR_INVALID_DATA;
    if (status != 0) {
        Trace().Trace(kWarning, dataFailed, status);
        return status;
    }
    // A value that has become shorter in between leaves no zero bytes at the end, which would
    // spoil the later comparison of issuer or serial.
    out->resize(size);
    Trace().Trace(kInfo, dataRead);
    return 0;
}

// The trace lines of one store's deletion, so that MY and Root can share the code and still log
// their own texts. Callers fill it by position, so the order of the fields matters; the failure
// texts take the status as their argument.
struct StoreTexts {
    wchar_t const* openFailed;
    wchar_t const* opened;
    wchar_t const* findFailed;
    wchar_t const* found;
    wchar_t const* deleteFailed;
    wchar_t const* deleted;
};

// Opens one system store, finds the certificate by its identifier and deletes it. A certificate
// that isn't there is a failure like the others and comes back as the search's status. The store
// is closed on each path once it is open, while the provider stays with the caller.
DWORD DeleteFrom(wchar_t const* storeName, HCRYPTPROV prov, CERT_ID const& id, StoreTexts const& texts)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, prov, kStoreFlags, storeName);
    if (!store) {
        DWORD const status = GetLastError();
        Trace().Trace(kWarning, texts.openFailed, status);
        return status;
    }
    Trace().Trace(kInfo, texts.opened);
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_CERT_ID, &id, nullptr);
    if (!found) {
        // Saved before tracing and closing, since either may change the last error.
        DWORD const status = GetLastError();
        Trace().Trace(kWarning, texts.findFailed, status);
        CertCloseStore(store, 0);
        return status;
    }
    Trace().Trace(kInfo, texts.found);
    // The delete frees the context, also when it fails.
    if (!CertDeleteCertificateFromStore(found)) {
        DWORD const status = GetLastError();
        Trace().Trace(kWarning, texts.deleteFailed, status);
        CertCloseStore(store, 0);
        return status;
    }
    Trace().Trace(kInfo, texts.deleted);
    CertCloseStore(store, 0);
    return 0;
}

} // namespace

// Adds the same encoded certificate to Root, which makes the machine trust it as self-issued, and
// then to MY, where it is also tied to its private key. The container name must be that of the
// machine container holding the key, because the link stores only the name and not the key.
DWORD CertToStore(HCRYPTPROV prov, DWORD length, BYTE const* encoded, wchar_t const* containerName)
{
    Trace().Trace(kInfo, L"CertToStore IN");
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, kEncoding, prov, kStoreFlags, L"Root");
    if (!root) {
        DWORD const status = GetLastError();
        Trace().Trace(kWarning, L"CertToStore CERT_SYSTEM_STORE_LOCAL_MACHINE CertOpenStore = 0x%X", status);
        return status;
    }
    // ADD_ALWAYS adds a new entry even when a matching certificate exists and replaces nothing. No
    // context is asked for, as the Root copy gets no key link.
    BOOL const added = CertAddEncodedCertificateToStore(root, kEncoding, encoded, length, CERT_STORE_ADD_ALWAYS,
                                                        nullptr);
    // Read before the store is closed, because closing may overwrite the last error; the check
    // below then uses the saved result.
    DWORD status = added ? 0 : GetLastError();
    CertCloseStore(root, 0);
    if (!added) {
        Trace().Trace(kWarning, L"CertToStore CertAddEncodedCertificateToStore = 0x%X", status);
        return status;
    }
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, kEncoding, prov, kStoreFlags, L"MY");
    if (!my) {
        status = GetLastError();
        Trace().Trace(kWarning, L"CertToStore CERT_SYSTEM_STORE_LOCAL_MACHINE CertOpenStore = 0x%X", status);
        return status;
    }
    // Here the stored context is needed: setting the property on it saves the link with the
    // certificate in the store. From this point the context has to be freed as well as the store
    // closed.
    PCCERT_CONTEXT context = nullptr;
    if (!CertAddEncodedCertificateToStore(my, kEncoding, encoded, length, CERT_STORE_ADD_ALWAYS, &context)) {
        status = GetLastError();
        CertCloseStore(my, 0);
        Trace().Trace(kWarning, L"CertToStore CertAddEncodedCertificateToStore = 0x%X", status);
        return status;
    }
    // The key was made by another provider; the link names the base provider
    // over the same machine container.
    CRYPT_KEY_PROV_INFO link{};
    // The casts only satisfy the structure's non-const fields. The property keeps its own copy, so
    // neither the structure nor the name has to live beyond the call.
    link.pwszContainerName = const_cast<wchar_t*>(containerName);
    link.pwszProvName = const_cast<wchar_t*>(MS_DEF_PROV_W);
    link.dwProvType = PROV_RSA_FULL;
    // Without this flag the container would be looked up among the current user's keys and not the
    // machine's.
    link.dwFlags = CRYPT_MACHINE_KEYSET;
    link.cProvParam = 0;
    link.rgProvParam = nullptr;
    // The same key slot from which PrepareCertInfoDataNew exports the public key, so the
    // certificate and the linked private key belong together.
    link.dwKeySpec = AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &link)) {
        status = GetLastError();
        CertFreeCertificateContext(context);
        CertCloseStore(my, 0);
        Trace().Trace(kWarning, L"CertToStore CertSetCertificateContextProperty error=0x%X", status);
        return status;
    }
    Trace().Trace(kInfo, L"CertToStore CertSetCertificateContextProperty OK");
    CertFreeCertificateContext(context);
    CertCloseStore(my, 0);
    return 0;
}

// Records issuer and serial, the pair by which CertDelFromStore later finds the certificate. The
// key is created only when it doesn't exist; another open error, such as denied access, is
// returned as it is.
DWORD CertToRegistry(CERT_INFO const& info)
{
    HKEY key = nullptr;
    DWORD status = static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerKey, 0, kReadWrite, &key));
    if (status == ERROR_FILE_NOT_FOUND)
        status = static_cast<DWORD>(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServerKey, 0, nullptr,
                                                    REG_OPTION_NON_VOLATILE, kReadWrite, nullptr, &key, nullptr));
    if (status != 0)
        return status;
    // Both values are kept in the form they have in CERT_INFO, so they can be read back straight
    // into a CERT_ID without conversion. The serial is written only after the issuer was stored.
    status = SetBinary(key, L"CertificateIssuer", info.Issuer);
    if (status == 0)
        status = SetBinary(key, L"CertificateSN", info.SerialNumber);
    RegCloseKey(key);
    return status;
}

// Deletes the recorded certificate from MY and then from Root. It depends on the values written by
// CertToRegistry and leaves them in place, so CertDelFromRegistry has to run after it. A temporary
// key container supplies the provider handle for opening the stores and is removed at the end.
DWORD CertDelFromStore()
{
    Trace().Trace(kInfo, L"CertDelFromStore IN");
    HKEY key = nullptr;
    DWORD status = static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, &key));
    if (status != 0) {
        Trace().Trace(kWarning, L"UninstallCertificate regKey.Open = 0x%X", status);
        return status;
    }
    Trace().Trace(kInfo, L"UninstallCertificate regKey.Open OK");
    std::vector<BYTE> issuer, serial;
    status = ReadBinary(key, L"CertificateIssuer", &issuer,
                        L"UninstallCertificate CertificateIssuer regKey.QueryBinaryValue = 0x%X",
                        L"UninstallCertificate CertificateIssuer regKey.QueryBinaryValue OK",
                        L"UninstallCertificate malloc CertificateIssuer regKey.QueryBinaryValue = 0x%X",
                        L"UninstallCertificate malloc CertificateIssuer regKey.QueryBinaryValue OK");
    // An issuer may have issued many certificates, so the serial is needed too. If either value
    // can't be read, the stores aren't touched.
    if (status == 0)
        status = ReadBinary(key, L"CertificateSN", &serial,
                            L"UninstallCertificate CertificateSN regKey.QueryBinaryValue = 0x%X",
                            L"UninstallCertificate CertificateSN regKey.QueryBinaryValue OK",
                            L"UninstallCertificate malloc CertificateSN regKey.QueryBinaryValue = 0x%X",
                            L"UninstallCertificate malloc CertificateSN regKey.QueryBinaryValue OK");
    if (status != 0) {
        RegCloseKey(key);
        return status;
    }
    HCRYPTPROV prov = 0;
    wchar_t* rawName = nullptr;
    status = AllocateCProvNew(&prov, &rawName);
    // Takes the name over before the status is checked, so it is freed on both paths. The array
    // form matches the delete[] that AllocateCProvNew asks for.
    std::unique_ptr<wchar_t[]> name(rawName);
    if (status != 0) {
        RegCloseKey(key);
        return status;
    }
    CERT_ID id{};
    // The blobs point into the two vectors, which must stay alive and unchanged until both
    // deletions are done.
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    id.IssuerSerialNumber.Issuer = {static_cast<DWORD>(issuer.size()), issuer.data()};
    id.IssuerSerialNumber.SerialNumber = {static_cast<DWORD>(serial.size()), serial.data()};
    status = DeleteFrom(L"MY", prov, id,
                        {L"UninstallCertificate MY CertOpenStore = 0x%X", L"UninstallCertificate MY CertOpenStore OK",
                         L"UninstallCertificate MY CertFindCertificateInStore = 0x%X",
                         L"UninstallCertificate MY CertFindCertificateInStore OK",
                         L"UninstallCertificate MY CertDeleteCertificateFromStore = 0x%X",
                         L"UninstallCertificate MY CertDeleteCertificateFromStore"});
    // Root is opened only after the deletion from MY succeeded, so the status is that of the first
    // failing step.
    if (status == 0)
        status = DeleteFrom(L"Root", prov, id,
                            {L"UninstallCertificate Root CertOpenStore = 0x%X", L"UninstallCertificate Root CertOpenStore",
                             L"UninstallCertificate Root CertFindCertificateInStore = 0x%X",
                             L"UninstallCertificate Root CertFindCertificateInStore",
                             L"UninstallCertificate Root CertDeleteCertificateFromStore = 0x%X",
                             L"UninstallCertificate Root CertDeleteCertificateFromStore"});
    // Both stores are closed by now, so nothing still borrows the handle. It is released before
    // its container is deleted.
    CryptReleaseContext(prov, 0);
    // The container was made only for the handle and holds no key.
    HCRYPTPROV gone = 0;
    // With CRYPT_DELETEKEYSET the call deletes the named container and yields no usable handle, so
    // there is nothing to release afterwards. Its result doesn't replace the status, which tells
    // how the certificate deletions went.
    CryptAcquireContextW(&gone, name.get(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                         CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET);
    RegCloseKey(key);
    return status;
}

// Removes only the certificate's values. The key itself stays, since it also holds other settings,
// such as the install directory and the key size.
DWORD CertDelFromRegistry()
{
    Trace().Trace(kInfo, L"CertDelFromRegistry IN");
    HKEY key = nullptr;
    // Opens without creating: a missing key is reported as a failure and not made anew just to be
    // emptied.
    DWORD status = static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerKey, 0, kReadWrite, &key));
    if (status != 0) {
        Trace().Trace(kWarning, L"CertDelFromRegistry regKey.Open = 0x%X", status);
        return status;
    }
    Trace().Trace(kInfo, L"CertDelFromRegistry regKey.Open OK");
    // A missing issuer value is a failure as well, so a second run after a successful one ends
    // here with the registry's status.
    status = static_cast<DWORD>(RegDeleteValueW(key, L"CertificateIssuer"));
    if (status != 0) {
        Trace().Trace(kWarning, L"CertDelFromRegistry CertificateIssuer DeleteValue = 0x%X", status);
        RegCloseKey(key);
        return status;
    }
    Trace().Trace(kInfo, L"CertDelFromRegistry CertificateIssuer DeleteValue OK");
    RegDeleteValueW(key, L"CertificateSN");
    Trace().Trace(kInfo, L"CertDelFromRegistry CertificateSN DeleteValue OK");
    RegCloseKey(key);
    return 0;
}

} // namespace vossik

// Undoes an installation in a fixed order: IIS binding, stores, registry record. The record must
// go last, because CertDelFromStore identifies the certificate by it. The first failure ends the
// run with its status, so when one of the first two steps fails, the record is still there for
// another attempt.
DWORD UninstallCertificate()
{
    using namespace vossik;
    Trace().Trace(kInfo, L"UninstallCertificate IN");
    // COM is set up on the calling thread around all three steps, so a new return path below needs
    // its CoUninitialize too.
    CoInitialize(nullptr);
    DWORD status = CertDelFromIIS();
    if (status != 0) {
        Trace().Trace(kWarning, L"UninstallCertificate CertDelFromIIS = 0x%X", status);
        CoUninitialize();
        return status;
    }
    Trace().Trace(kInfo, L"UninstallCertificate CertDelFromIIS OK");
    status = CertDelFromStore();
    if (status != 0) {
        Trace().Trace(kWarning, L"UninstallCertificate CertDelFromStore = 0x%X", status);
        CoUninitialize();
        return status;
    }
    Trace().Trace(kInfo, L"UninstallCertificate CertDelFromStore OK");
    status = CertDelFromRegistry();
    if (status != 0) {
        Trace().Trace(kWarning, L"UninstallCertificate CertDelFromRegistry = 0x%X", status);
        CoUninitialize();
        return status;
    }
    Trace().Trace(kInfo, L"UninstallCertificate CertDelFromRegistry OK");
    CoUninitialize();
    return 0;
}
