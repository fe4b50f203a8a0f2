#pragma once
// The call context of a COM call that a server thread is serving: inside a
// call the thread may impersonate its client (CoImpersonateClient) and go
// back (CoRevertToSelf); outside any call both give RPC_E_CALL_COMPLETE. The
// gate that dispatches calls to a server (and tests) enters a call with
// platform::ComCallScope, giving the client's token. When the call ends,
// an impersonation it began is reverted, as COM does.

#include <memory>

#include "platform/types.h"

inline constexpr HRESULT RPC_E_CALL_COMPLETE = MakeHResult(0x80010117u);

HRESULT CoImpersonateClient();
HRESULT CoRevertToSelf();

namespace platform {

// A call served by the calling thread for the client whose token is given
// (primary or impersonation; it is duplicated, the handle stays the
// caller's). Calls nest: the innermost one is in force.
class ComCallScope {
public:
    explicit ComCallScope(HANDLE clientToken);
    ~ComCallScope();
    ComCallScope(ComCallScope const&) = delete;
    ComCallScope& operator=(ComCallScope const&) = delete;

    struct Call;

private:
    std::shared_ptr<Call> m_call;
};

} // namespace platform
