#pragma once
// What a handle keeps beside the fields Windows shows.

#include <mutex>
#include <string>

#include "openldap_bridge.h"
#include "platform/winldap.h"

struct wldap_connection {
    // Guards the fields below; libldap guards its own handle.
    std::mutex mutex;
    std::wstring host;
    ULONG port = 0;
    bool ssl = false;
    bool encrypt = false;
    bool sign = false;
    ULONG referrals = 0;
    ULONG sizeLimit = 0;
    ULONG timeLimit = 0;
    bool local = false;
    void* ld = nullptr; // libldap's handle, once connected
};

namespace wldap_detail {

std::string ResolveUrl(std::wstring const& host, ULONG port, bool ssl);
// libldap's handle, connecting first when needed; the failure's code else.
ULONG Connect(LDAP* ld, wldap_bridge::Wait timeout, void** handle);
ULONG Handle(LDAP* ld, void** handle);
// The call's result: a failure is recorded as the last error.
ULONG Done(LDAP* ld, int code);

} // namespace wldap_detail
