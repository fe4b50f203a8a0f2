#pragma once
// Event-log requests as a console writes them.

#include <string>

namespace halcyra_test {

// The records of one event id.
inline std::wstring EventIdQuery(int eventId)
{
    return L"<VelixEventLog version=\"1\"><DataSchema><F n=\"eid\" t=\"1\" d=\"Event ID\"/></DataSchema>"
           L"<Request count=\"0\" order=\"1\"><Rule path=\"eid\" kind=\"1\"><Number op=\"0\"><N>" +
           std::to_wstring(eventId) + L"</N></Number></Rule></Request></VelixEventLog>";
}

} // namespace halcyra_test
