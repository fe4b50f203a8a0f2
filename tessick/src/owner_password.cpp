// The Oracle schema owner's password setting in the registry.

#include "tessick/owner_password.h"

#include <vector>

#include "ko/exceptions.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "qe/crypt_data_service.h"

namespace dbinstaller {
namespace {

class OpenKey {
public:
    OpenKey() = default;
    OpenKey(OpenKey const&) = delete;
    OpenKey& operator=(OpenKey const&) = delete;
    ~OpenKey()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    HKEY* Address() { return &m_key; }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

} // namespace

qe::SecureBuf<wchar_t> ReadOwnerPassword()
{
    OpenKey key;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.Address());
    if (status == ERROR_FILE_NOT_FOUND)
        return qe::SecureBuf<wchar_t>();
    if (status != ERROR_SUCCESS)
        throw ESystemException(static_cast<int>(status));
    DWORD type = 0;
    DWORD size = 0;
    status = RegQueryValueExW(key.Get(), kOwnerPasswordValue, nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND)
        return qe::SecureBuf<wchar_t>();
    if (status != ERROR_SUCCESS)
        throw ESystemException(static_cast<int>(status));
    if (type != REG_BINARY)
        throw ESystemException(static_cast<int>(ERROR_INVALID_DATA));
    std::vector<unsigned char> blob(size);
    status = RegQueryValueExW(key.Get(), kOwnerPasswordValue, nullptr, &type, blob.data(), &size);
    if (status != ERROR_SUCCESS)
        throw ESystemException(static_cast<int>(status));
    blob.resize(size);
    if (blob.empty())
        return qe::SecureBuf<wchar_t>();
    return qe::CCryptDataService().UnprotectDataSecure(blob);
}

void WriteOwnerPassword(qe::SecureBuf<wchar_t> const& password)
{
    std::vector<unsigned char> const blob =
        qe::CCryptDataService().ProtectData(password, qe::ICryptDataService::LocalMachine);
    OpenKey key;
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                                  key.Address(), nullptr);
    if (status != ERROR_SUCCESS)
        throw ESystemException(static_cast<int>(status));
    status = RegSetValueExW(key.Get(), kOwnerPasswordValue, 0, REG_BINARY, blob.data(),
                            static_cast<DWORD>(blob.size()));
    if (status != ERROR_SUCCESS)
        throw ESystemException(static_cast<int>(status));
}

} // namespace dbinstaller
