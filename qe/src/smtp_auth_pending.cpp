// Stand-in definitions of the authentication step until its own sources are
// part of the library; weak, so that those take their place when linked.
// Without them the client can connect with authentication off, and refuses
// to authenticate when it is on and the server asks for it.

#include "smtp_auth.h"

#include "qe/guard.h"
#include "qe/message_ids.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace qe::smtp {

__attribute__((weak)) void Authenticate(IAuthChannel&, std::wstring const& ehloReply, SecureBuf<char> const&,
                                        SecureBuf<char> const&, bool)
{
    if (ehloReply.find(L"AUTH") == std::wstring::npos)
        return;
    Guard::ThrowInvalidOperationException(L"AUTH LOGIN", LoadResourceString(msg::SmtpNoAuthMethod),
                                          QE_THROW_PLACE("qe::CSmtp::ConnectRemoteServer"));
}

} // namespace qe::smtp
