#pragma once
// The factory of the agent's operations, bound to one management server:
// every operation it makes talks to that server, over the factory's
// communication manager, or over one of its own when the factory has none.
// Operations hold their own references, so they may outlive the factory.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "ko/smart_ptr.h"
#include "quornel/communication_manager.h"
#include "quornel_shell/install_command_notify.h"
#include "quornel_shell/operation.h"

namespace qox {

// A null user name is passed on as empty text.
struct IOpFactory : virtual SmartPtrObj {
    ~IOpFactory() override = default;
    virtual std::shared_ptr<IOperation> MakeAddPKComputer(std::wstring const& computerSid,
                                                          wchar_t const* userName) = 0;
    virtual std::shared_ptr<IOperation> MakeRemovePKComputer(std::wstring const& computerSid,
                                                             wchar_t const* userName) = 0;
    virtual std::shared_ptr<IOperation> MakeCreateService(std::wstring const& computerSid,
                                                          std::wstring const& parentId, std::uint32_t major,
                                                          std::uint32_t minor, wchar_t const* userName) = 0;
    virtual std::shared_ptr<IOperation> MakeRemoveService(std::wstring const& computerSid,
                                                          wchar_t const* userName) = 0;
    virtual std::shared_ptr<IOperation> MakeUpdateService(std::wstring const& computerSid, std::uint32_t major,
                                                          std::uint32_t minor, wchar_t const* userName) = 0;
    virtual std::shared_ptr<IOperation> MakeInstallCommandNotify(std::wstring const& computerSid,
                                                                 std::wstring const& context,
                                                                 std::list<InstallNotification> const& notifications,
                                                                 wchar_t const* userName) = 0;
};

class COpFactory : public IOpFactory {
public:
    // A null manager makes every operation create and own its own manager.
    COpFactory(std::wstring server, SmartPtr<velix::network::ICommunicationManager> manager);

    std::shared_ptr<IOperation> MakeAddPKComputer(std::wstring const& computerSid, wchar_t const* userName) override;
    std::shared_ptr<IOperation> MakeRemovePKComputer(std::wstring const& computerSid,
                                                     wchar_t const* userName) override;
    std::shared_ptr<IOperation> MakeCreateService(std::wstring const& computerSid, std::wstring const& parentId,
                                                  std::uint32_t major, std::uint32_t minor,
                                                  wchar_t const* userName) override;
    std::shared_ptr<IOperation> MakeRemoveService(std::wstring const& computerSid, wchar_t const* userName) override;
    std::shared_ptr<IOperation> MakeUpdateService(std::wstring const& computerSid, std::uint32_t major,
                                                  std::uint32_t minor, wchar_t const* userName) override;
    std::shared_ptr<IOperation> MakeInstallCommandNotify(std::wstring const& computerSid, std::wstring const& context,
                                                         std::list<InstallNotification> const& notifications,
                                                         wchar_t const* userName) override;

    std::wstring const& GetServer() const { return m_server; }
    SmartPtr<velix::network::ICommunicationManager> const& GetCommunicationManager() const { return m_manager; }

    // The user name the transport logs on with: a null name is empty text.
    static std::wstring UserName(wchar_t const* userName);

private:
    std::wstring m_server;
    SmartPtr<velix::network::ICommunicationManager> m_manager;
};

} // namespace qox
