#pragma once
// A node's XML as the tests compare it.

#include <string>

#include "ko/xml.h"

namespace ko_test {

inline std::wstring Xml(xml::pnode const& node) { return node.get_xml().wstr(); }

} // namespace ko_test
