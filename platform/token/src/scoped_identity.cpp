#include "platform/scoped_identity.h"

#include "platform/access_token.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/threads.h"

namespace platform {

ScopedServiceIdentity::ScopedServiceIdentity()
{
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        CloseHandle(token);
        return;
    }
    // An anonymous token is someone too: it stays, and whoever checks it
    // refuses it.
    if (GetLastError() != ERROR_NO_TOKEN) {
        return;
    }
    m_reverts = ImpersonateSelf(SecurityImpersonation) != FALSE;
}

ScopedServiceIdentity::~ScopedServiceIdentity()
{
    if (m_reverts) {
        RevertToSelf();
    }
}

} // namespace platform
