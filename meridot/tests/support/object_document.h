#pragma once
// A document whose root stands for an object's element, for the writers of
// the object XML to write into.

#include "ko/xml.h"

namespace meridot_test {

struct ObjectDocument {
    ObjectDocument() { object = document << xml::element(L"ZemObject"); }
    xml::pdocument document;
    xml::pnode object;
};

} // namespace meridot_test
