#pragma once
// The sub-command a request body carries: the text of its
// "//SoftwarePassport/Command" or "//FederationCommand/Command" node.

#include <string>

namespace VelixServer::detail {

// A body that is not XML, or has no such node, raises the invalid-operation
// error with the library's text 11 and the function as SourceFunction.
std::wstring ReadPassportCommand(std::wstring const& body, char const* function);
// As above for a body that is not XML; a missing node raises the XML layer's
// own error for the checked lookup.
std::wstring ReadFederationCommand(std::wstring const& body, char const* function);

} // namespace VelixServer::detail
