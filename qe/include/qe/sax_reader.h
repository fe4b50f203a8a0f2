#pragma once
// What a SAX parse reports to its reader through CSAXContextHandler: each
// event with the path of the element it happens in ("/a/b" inside b within a,
// empty outside the root) and the handler's context pointer (never set, so
// null). Texts come with their lengths in characters and are not terminated.
//
// A failing result ends the parse with it. A callback never lets an exception
// out; the handler turns one that escapes into a failing result all the same.

#include <string>

#include "ko/smart_ptr.h"
#include "platform/types.h"

struct IUnknown;
namespace MSXML2_VELIX {
struct ISAXAttributes;
} // namespace MSXML2_VELIX

namespace qe {

struct ISAXReader : virtual SmartPtrObj {
    // path: the parent element's path.
    virtual HRESULT OnStartElement(wchar_t const* namespaceUri, int namespaceUriLength, wchar_t const* localName,
                                   int localNameLength, wchar_t const* qName, int qNameLength,
                                   MSXML2_VELIX::ISAXAttributes* attributes, IUnknown* context,
                                   std::wstring const& path) = 0;
    // path: the parent element's path again.
    virtual HRESULT OnEndElement(wchar_t const* namespaceUri, int namespaceUriLength, wchar_t const* localName,
                                 int localNameLength, wchar_t const* qName, int qNameLength, IUnknown* context,
                                 std::wstring const& path) = 0;
    // path: the innermost open element's path, that element included. One
    // element's text may come in several pieces.
    virtual HRESULT OnCharacters(wchar_t const* chars, int length, IUnknown* context, std::wstring const& path) = 0;
};

} // namespace qe
