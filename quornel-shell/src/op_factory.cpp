#include "quornel_shell/op_factory.h"

#include <utility>

#include "quornel_shell/penlark_operations.h"
#include "quornel_shell/service_operations.h"

namespace qox {

COpFactory::COpFactory(std::wstring server, SmartPtr<velix::network::ICommunicationManager> manager)
    : m_server(std::move(server)), m_manager(std::move(manager))
{
}

std::wstring COpFactory::UserName(wchar_t const* userName)
{
    return userName ? std::wstring(userName) : std::wstring();
}

std::shared_ptr<IOperation> COpFactory::MakeAddPKComputer(std::wstring const& computerSid, wchar_t const* userName)
{
    return std::make_shared<CAddPKComputer>(m_server, computerSid, UserName(userName), m_manager);
}

std::shared_ptr<IOperation> COpFactory::MakeRemovePKComputer(std::wstring const& computerSid,
                                                             wchar_t const* userName)
{
    return std::make_shared<CRemovePKComputer>(m_server, computerSid, UserName(userName), m_manager);
}

std::shared_ptr<IOperation> COpFactory::MakeCreateService(std::wstring const& computerSid,
                                                          std::wstring const& parentId, std::uint32_t major,
                                                          std::uint32_t minor, wchar_t const* userName)
{
    return std::make_shared<CCreateService>(m_server, computerSid, parentId, major, minor, UserName(userName),
                                            m_manager);
}

std::shared_ptr<IOperation> COpFactory::MakeRemoveService(std::wstring const& computerSid, wchar_t const* userName)
{
    return std::make_shared<CRemoveService>(m_server, computerSid, UserName(userName), m_manager);
}

std::shared_ptr<IOperation> COpFactory::MakeUpdateService(std::wstring const& computerSid, std::uint32_t major,
                                                          std::uint32_t minor, wchar_t const* userName)
{
    return std::make_shared<CUpdateService>(m_server, computerSid, major, minor, UserName(userName), m_manager);
}

std::shared_ptr<IOperation> COpFactory::MakeInstallCommandNotify(std::wstring const& computerSid,
                                                                 std::wstring const& context,
                                                                 std::list<InstallNotification> const& notifications,
                                                                 wchar_t const* userName)
{
    return std::make_shared<CInstallCommandNotify>(m_server, computerSid, context, notifications,
                                                   UserName(userName), m_manager);
}

} // namespace qox
