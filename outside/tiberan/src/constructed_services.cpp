// The services the server host makes and registers before their operations
// exist: construction keeps the arguments and touches nothing else.

#include "tiberan/te_crypt_service.h"
#include "tiberan/users_service.h"
#include "tiberan/vt_client_objects_service.h"

namespace Tiberan {

CVtClientObjectsService::CVtClientObjectsService() = default;
CVtClientObjectsService::~CVtClientObjectsService() = default;

TeCryptService::TeCryptService() = default;
TeCryptService::~TeCryptService() = default;

CUsersService::CUsersService(std::wstring server, DWORD localPort, DWORD localSSLPort, std::wstring domainDN)
    : m_server(std::move(server)), m_localPort(localPort), m_localSSLPort(localSSLPort), m_domainDN(std::move(domainDN))
{
}

CUsersService::~CUsersService() = default;

} // namespace Tiberan
