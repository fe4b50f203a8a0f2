#pragma once
// Makes the framework client transport (quornel/kwb_client_transport.h) from
// the parts of an account, for callers that know the account under another
// record than the transport's.

#include <string>

#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "quornel/client_transport.h"

namespace zemclienttransport {

SmartPtr<IKWBClientTransport> CreateKWBClientTransport(std::wstring const& clientKind, std::wstring const& server,
                                                       std::wstring const& user,
                                                       qe::SecureBuf<wchar_t> const& password,
                                                       std::wstring const& domain, std::wstring const& requestPath,
                                                       SmartPtr<qe::IServiceLocator> const& spLocator);

} // namespace zemclienttransport
