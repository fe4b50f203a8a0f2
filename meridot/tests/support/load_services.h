#pragma once
// What a configuration load asks of its surroundings that a test does not
// look at: policy notices and crypto-key commands that go nowhere, and this
// computer's SID, which the load takes for the server's own.

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "halcyra/server_services.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"

namespace meridot_test {

class CNoNotices : public Halcyra::IZemPolicyNotifyService {
public:
    void NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>> const&) override {}
    void NotifyPolicyChanged(std::wstring const&, std::wstring const&) override {}
};

class CNoCommands : public Halcyra::IServerCommandService {
public:
    void NotifyChangeCryptoKey(std::list<SmartPtr<Rix::CRixObject>> const&) override {}
};

inline std::wstring SelfSid()
{
    SmartPtr<qe::CNtSystemService> const system(
        new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
    return system->GetDomainComputerSID()->toString();
}

} // namespace meridot_test
