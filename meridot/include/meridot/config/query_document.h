#pragma once
// The frame that every configuration query's answer shares: the document
// with its declaration and "ZemConfiguration" root, the temporary file it is
// saved to, the properties that name that file, and the failure handling.

#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"

namespace qe {
struct IServiceProvider;
} // namespace qe

namespace Halcyra {
struct IServerInfoService;
} // namespace Halcyra

namespace velix::messaging {
struct IMessage;
} // namespace velix::messaging

namespace VelixServer {

// "ZemConfiguration" with "version" "1.0" under the parent.
xml::pnode AppendZemConfiguration(xml::pnode& parent);

// A new document: the declaration (version 1.0, utf-8), then the root of
// that name, which is returned through root.
xml::pdocument NewQueryDocument(wchar_t const* rootName, xml::pnode& root);

// The file a query's answer goes to: the temporary directory joined with the
// request's message id and ".vtcfg". The id comes from the client, so only a
// GUID-shaped one names the file; any other gets a fresh GUID.
std::wstring QueryFilePath(std::wstring const& tempDirectory, std::wstring const& messageId);

// Saves the document as UTF-8 to a new file readable by the service's account
// only, created exclusively at the path of QueryFilePath for the message. Any
// failure raises the invalid-operation error with the library's text of that
// number, from that function; no file is left behind.
std::wstring SaveQueryDocument(xml::pdocument const& document, SmartPtr<Halcyra::IServerInfoService> const& server,
                               SmartPtr<velix::messaging::IMessage> const& message, unsigned failureText,
                               char const* function);

// Saves the document as SaveQueryDocument does, at the given path (an empty
// one fails as a failed save).
void SaveDocumentFile(xml::pdocument const& document, std::wstring const& path, unsigned failureText,
                      char const* function);

// After a successful save: "TempFiles" the one path, then "ConfigurationFile" it.
void PublishQueryFile(Velix::CActivity& activity, SmartPtr<Velix::CDependencyProperty> const& tempFiles,
                      SmartPtr<Velix::CDependencyProperty> const& configurationFile, std::wstring const& path);

// A failed query: traced behind the prefix and held in "Exception".
void HoldQueryFailure(Velix::CActivity& activity, SmartPtr<Velix::CDependencyProperty> const& exception,
                      SmartPtr<qe::IServiceProvider> const& provider, char const* prefix, EGeneric const& failure);

} // namespace VelixServer
