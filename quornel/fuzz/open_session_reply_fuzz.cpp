// Feeds arbitrary text, read as UTF-8, to a session as the body of its
// OpenSession reply. Whatever the reader takes or refuses, the session's
// results stay readable and a second reading of the same body agrees.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/codepage.h"
#include "qe/locator.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/messaging_factories.h"
#include "quornel/session_impl.h"

namespace {

using velix::network::CSession;

// Member order matters: the manager is made from the locator and the session from the manager, so
// they must be declared in that order, and they are destroyed in reverse.
struct OpenSessionReplyRuntime {
    OpenSessionReplyRuntime()
        : locator(new qe::CServiceLocator),
          manager(velix::network::CreateCommunicationManager(locator, L"", velix::network::CCommunicationTimeout())),
          session(manager->CreateSession(qe::CGuid(), velix::network::CEndpointAddress(velix::network::CEndpointComponent()),
                                         velix::network::CEndpointAddress(velix::network::CEndpointComponent())))
    {
    }
    SmartPtr<qe::IServiceLocator> locator;
    SmartPtr<velix::network::ICommunicationManager> manager;
    SmartPtr<CSession> session;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Built once, on the first input, and kept between inputs, so the session may still hold what
    // an earlier reply left. The checks below therefore compare two readings of one body and
    // expect no fixed values.
    static OpenSessionReplyRuntime runtime;
    std::wstring body;
    try {
        body = as_wstring(std::string(reinterpret_cast<char const*>(data), size), static_cast<int>(CP_UTF8));
    } catch (EGeneric const&) {
        return 0;
    }
    SmartPtr<velix::messaging::IMessage> const reply =
        velix::messaging::CreateMessage(0, std::wstring(L"OpenSession.Response"), body);
    bool first = true;
    try {
        runtime.session->ProcessBody(reply);
    } catch (EGeneric const&) {
        // A refusal is an accepted result here; it is only remembered, so that the second reading
        // can be held to the same answer.
        first = false;
    }
    // Taken after a refusal as well, since the getters must work in that state too, and before the
    // second reading, which may replace what they return.
    auto const privilege = runtime.session->GetPrivilege();
    auto const keys = runtime.session->GetCryptoKeys();
    auto const sessionKey = runtime.session->GetSessionPublicKey();
    bool second = true;
    try {
        runtime.session->ProcessBody(reply);
    } catch (EGeneric const&) {
        second = false;
    }
    if (first != second)
        __builtin_trap();
    // Compared only when both readings were accepted. For the crypto keys it is the count that
    // must match, not their contents.
    if (first && (privilege != runtime.session->GetPrivilege() || keys.size() != runtime.session->GetCryptoKeys().size() ||
                  sessionKey != runtime.session->GetSessionPublicKey()))
        __builtin_trap();
    return 0;
}
