#pragma once
// The XML form of an exception inside a reply element: the one writer of
// the "Exception" element that replies carry for a failed item or command.

#include "ko/exceptions.h"
#include "ko/xml.h"

namespace velix::messaging {

// Appends an "Exception" element (in the data-types namespace's typed form)
// with one typed child per named value of the exception, in order, as the
// last child of the node; returns the new element. Every named value goes
// out: no exception that may reach a reply carries a credential.
xml::pnode FormatExceptionToXml(xml::pnode& node, EGeneric const& exception);
// The same element as the root of a document of its own, its namespace
// declared on it: for callers that send it as text.
xml::pdocument FormatExceptionToXml(EGeneric const& exception);

} // namespace velix::messaging
