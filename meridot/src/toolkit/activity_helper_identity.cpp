// The toolkit's impersonation, the identities kept in the encrypted store,
// and the protocol namespace.

#include "meridot/activity_helper.h"
#include "platform/access_token.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/logon.h"
#include "qe/guard.h"
#include "qe/secure_buf.h"
#include "qe/throw_place.h"
#include "saffen/storage_encrypted_data_service.h"
#include "tiberan/gost_crypto_service.h"

namespace VelixServer {

namespace {

char const kImpersonate[] = "VelixServer::CActivityHelper::ImpersonateThread";

[[noreturn]] void RaiseLast(int line)
{
    qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE_AT(line, kImpersonate));
}

} // namespace

TCriticalSection CActivityHelper::m_UpdateStatisticsLock;
std::atomic<std::uint32_t> CActivityHelper::m_dwUaMarker{0};

std::uint32_t CActivityHelper::GetUaMarker()
{
    return m_dwUaMarker.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::shared_ptr<void> CActivityHelper::ImpersonateThread(HANDLE token)
{
    if (!ImpersonateLoggedOnUser(token))
        RaiseLast(216);
    return std::shared_ptr<void>(token, [](void*) { RevertToSelf(); });
}

std::shared_ptr<void> CActivityHelper::ImpersonateThread(qe::AuthIdentity const& identity)
{
    HANDLE token = nullptr;
    BOOL logged = FALSE;
    {
        qe::SecurePlainText<wchar_t> const password = identity.SecuredPassword().GetPlainText();
        logged = LogonUserW(identity.UserName().c_str(), identity.DomainName().c_str(), password.Data(),
                            LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token);
    }
    if (!logged)
        RaiseLast(233);
    std::shared_ptr<void> holder(token, [](void* handle) {
        RevertToSelf();
        CloseHandle(handle);
    });
    if (!ImpersonateLoggedOnUser(token))
        RaiseLast(239);
    return holder;
}

void CActivityHelper::StoreAuthIdentity(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& name,
                                        qe::AuthIdentity const& identity)
{
    SmartPtr<Tiberan::IGostCryptoService> const crypto(GetService(provider, typeid(Tiberan::IGostCryptoService)));
    SmartPtr<IStorageEncryptedDataService> const storage(
        GetService(provider, typeid(IStorageEncryptedDataService)));
    storage->Store(name, crypto->EncryptAuthIdentity(identity));
}

qe::AuthIdentity CActivityHelper::RetrieveAuthIdentity(SmartPtr<qe::IServiceProvider> const& provider,
                                                       std::wstring const& name)
{
    SmartPtr<Tiberan::IGostCryptoService> const crypto(GetService(provider, typeid(Tiberan::IGostCryptoService)));
    SmartPtr<IStorageEncryptedDataService> const storage(
        GetService(provider, typeid(IStorageEncryptedDataService)));
    return RetrieveAuthIdentity(crypto, storage, name);
}

qe::AuthIdentity CActivityHelper::RetrieveAuthIdentity(SmartPtr<Tiberan::IGostCryptoService> const& crypto,
                                                       SmartPtr<IStorageEncryptedDataService> const& storage,
                                                       std::wstring const& name)
{
    return crypto->DecryptAuthIdentity(storage->Load(name));
}

CProtocolInfo CActivityHelper::GetProtocolInfo()
{
    return {L"vtl", L"http://schemas.velix.invalid/XMLSchema/VTL80"};
}

} // namespace VelixServer
