#pragma once
// Adding the computer to, and removing it from, the server's list of Penlark
// computers: one "ApplyPenlark" request editing the list with one item, the
// operation's computer SID.
#include <string>

#include "quornel_shell/operation.h"

namespace qox {

class CAddPKComputer : public COperation {
public:
    CAddPKComputer(std::wstring const& server, std::wstring const& computerSid, std::wstring const& userName,
                   SmartPtr<velix::network::ICommunicationManager> const& manager);
    SmartPtr<velix::messaging::IMessage> CreateMessage() override;
};

class CRemovePKComputer : public COperation {
public:
    CRemovePKComputer(std::wstring const& server, std::wstring const& computerSid, std::wstring const& userName,
                      SmartPtr<velix::network::ICommunicationManager> const& manager);
    SmartPtr<velix::messaging::IMessage> CreateMessage() override;
};

// The body of an "ApplyPenlark" request with one item: the SID as typed
// text, then its operation ("add" or "remove").
xml::pdocument PenlarkBody(std::wstring const& computerSid, wchar_t const* operation);

} // namespace qox
