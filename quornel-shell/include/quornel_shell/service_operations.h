#pragma once
// Registering, updating and removing the agent's service object in the
// server's configuration: each writes a configuration document of one
// service object to a "<guid>.vtcfg" file in the operations' folder and
// sends it as the attachment of an "ApplyZemConfiguration" request whose
// body names it. The file goes once the request lets go of it, also when a
// step fails.
#include <cstdint>
#include <string>
#include <vector>

#include "quornel_shell/operation.h"

namespace qox {

// What the configuration document of one action holds.
enum class ServiceAction { Add, Update, Remove };

// The configuration document of the service object, laid out one element
// per line. Parent id and versions are written only where the action has them.
xml::pdocument ServiceConfiguration(ServiceAction action, std::wstring const& computerSid,
                                    std::wstring const& parentId, std::uint32_t major, std::uint32_t minor);

// The shared steps: the file, the body naming it, the attachment.
class CServiceOperation : public COperation {
public:
    // Deletes the file of a failed run (a successful one leaves it to the
    // deletion service once its stream is released).
    void ExecOperation() override;
    // The file the last CreateMessage wrote; empty before.
    std::wstring const& GetConfigurationFile() const { return m_file; }

protected:
    CServiceOperation(std::wstring const& operationName, wchar_t const* className, std::wstring const& server,
                      std::wstring const& computerSid, std::wstring const& userName,
                      SmartPtr<velix::network::ICommunicationManager> const& manager);
    SmartPtr<velix::messaging::IMessage> MakeMessage(xml::pdocument const& configuration);

private:
    void DeleteConfigurationFile() noexcept;

    wchar_t const* m_className;
    std::wstring m_file;
};

class CCreateService : public CServiceOperation {
public:
    struct ServerCryptoKey {
        std::wstring id;
        std::vector<std::uint8_t> publicCryptoKey;
        std::vector<std::uint8_t> publicSignatureKey;
    };

    CCreateService(std::wstring const& server, std::wstring const& computerSid, std::wstring const& parentId,
                   std::uint32_t major, std::uint32_t minor, std::wstring const& userName,
                   SmartPtr<velix::network::ICommunicationManager> const& manager);

    SmartPtr<velix::messaging::IMessage> CreateMessage() override;
    // Asks the server for its keys: an empty known key.
    velix::network::CSessionParameters PrepareSessionParameters(velix::network::CSessionParameters parameters) override;
    // Keeps the first active key of the reply.
    void OnSessionOpened(SmartPtr<velix::network::ISession> const& session) override;
    // The kept key; raises when none was kept.
    virtual ServerCryptoKey const& CryptoKey() const;

private:
    std::wstring m_parentId;
    std::uint32_t m_major;
    std::uint32_t m_minor;
    ServerCryptoKey m_key;
};

class CUpdateService : public CServiceOperation {
public:
    CUpdateService(std::wstring const& server, std::wstring const& computerSid, std::uint32_t major,
                   std::uint32_t minor, std::wstring const& userName,
                   SmartPtr<velix::network::ICommunicationManager> const& manager);
    SmartPtr<velix::messaging::IMessage> CreateMessage() override;

private:
    std::uint32_t m_major;
    std::uint32_t m_minor;
};

class CRemoveService : public CServiceOperation {
public:
    CRemoveService(std::wstring const& server, std::wstring const& computerSid, std::wstring const& userName,
                   SmartPtr<velix::network::ICommunicationManager> const& manager);
    SmartPtr<velix::messaging::IMessage> CreateMessage() override;
};

} // namespace qox
