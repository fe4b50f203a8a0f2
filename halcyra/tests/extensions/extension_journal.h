#pragma once
// Where the tests' extension libraries write what happens to them, one line
// an event ("<library file> <event>"), so that a test sees the order across
// libraries. The test puts it in the server's main locator before the
// extensions load.

#include <string>

#include "qe/service.h"

namespace halcyra_test {

struct IExtensionJournal : virtual qe::IService {
    virtual void Record(std::wstring const& line) = 0;
};

} // namespace halcyra_test
