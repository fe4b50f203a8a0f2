#pragma once
// The Negotiate (SPNEGO over Kerberos) token of a request, made with the
// machine's GSS-API library.

#include <string>

#include "secret.h"

namespace winhttp_detail {

// "Authorization: Negotiate <token>" for the service HTTP/host, or empty when
// no token can be had. With a password, the ticket is obtained for the user
// with it (a private credential, gone when the call returns); without one,
// the process's own credential cache is used. The host is taken exactly as
// the request names it: the ticket is never asked for a name the resolver
// or the connect map gives.
Secret NegotiateAuthorization(std::string const& host, std::string const& user, Secret const& password);

// The Kerberos principal of an account text: "DOMAIN\user" becomes
// "user@DOMAIN" (the domain in capitals, as the realm); "user@REALM" and a
// plain "user" (the default realm) stay as they are.
std::string PrincipalOf(std::string const& account);

} // namespace winhttp_detail
