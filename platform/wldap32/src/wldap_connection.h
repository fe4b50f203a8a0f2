#pragma once
// What a handle keeps beside the fields Windows shows.

#include <mutex>
#include <string>

#include "openldap_bridge.h"
#include "platform/winldap.h"

struct wldap_connection {
    // One operation at a time: libldap keeps the last result's code and
    // texts in the handle, where another thread's operation would change
    // them between the parse and the read. Taken before mutex.
    std::recursive_mutex operations;
    // Guards the fields below.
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
    // Its socket, read without waiting for a running operation (to close
    // it under one).
    int descriptor = -1;
};

namespace wldap_detail {

std::string ResolveUrl(std::wstring const& host, ULONG port, bool ssl);
// libldap's handle, connecting first when needed; the failure's code else.
ULONG Connect(LDAP* ld, wldap_bridge::Wait timeout, void** handle);
// Holds a handle's operations lock for a call.
using Serial = std::unique_lock<std::recursive_mutex>;
// libldap's handle with the operations lock taken into serial.
ULONG Handle(LDAP* ld, void** handle, Serial& serial);
// The call's result: a failure is recorded as the last error.
ULONG Done(LDAP* ld, int code);

} // namespace wldap_detail
