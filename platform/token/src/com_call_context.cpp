#include "platform/com_call_context.h"

#include <vector>

#include "platform/access_token.h"
#include "platform/threads.h"
#include "token_object.h"

namespace platform {

struct ComCallScope::Call {
    std::shared_ptr<token::Token> client;
    // The thread's token when the call began an impersonation, to go back to.
    std::shared_ptr<token::Token> before;
    bool impersonating = false;
};

namespace {

std::vector<std::shared_ptr<ComCallScope::Call>>& Calls()
{
    thread_local std::vector<std::shared_ptr<ComCallScope::Call>> calls;
    return calls;
}

} // namespace

ComCallScope::ComCallScope(HANDLE clientToken) : m_call(std::make_shared<Call>())
{
    std::shared_ptr<token::Token> client = token::FromHandle(clientToken, 0);
    if (client && client->type == TokenPrimary) {
        client = client->Copy(TokenImpersonation, SecurityImpersonation);
    }
    m_call->client = std::move(client);
    Calls().push_back(m_call);
}

ComCallScope::~ComCallScope()
{
    std::vector<std::shared_ptr<Call>>& calls = Calls();
    if (m_call->impersonating) {
        token::SetThreadToken(GetCurrentThreadId(), m_call->before);
    }
    for (auto it = calls.begin(); it != calls.end(); ++it) {
        if (*it == m_call) {
            calls.erase(it);
            break;
        }
    }
}

} // namespace platform

HRESULT CoImpersonateClient()
{
    auto& calls = platform::Calls();
    if (calls.empty() || !calls.back()->client) {
        return RPC_E_CALL_COMPLETE;
    }
    platform::ComCallScope::Call& call = *calls.back();
    DWORD const self = GetCurrentThreadId();
    if (!call.impersonating) {
        call.before = platform::token::ThreadToken(self);
        call.impersonating = true;
    }
    platform::token::SetThreadToken(self, call.client);
    return S_OK;
}

HRESULT CoRevertToSelf()
{
    auto& calls = platform::Calls();
    if (calls.empty()) {
        return RPC_E_CALL_COMPLETE;
    }
    platform::ComCallScope::Call& call = *calls.back();
    if (call.impersonating) {
        platform::token::SetThreadToken(GetCurrentThreadId(), call.before);
        call.impersonating = false;
        call.before.reset();
    }
    return S_OK;
}
