#pragma once
// The database section of the server's configuration file ("ServerConfig.xml",
// element /ServerConfiguration/Properties/DB) as the credentials dialog reads
// and writes it, and the server's install directory from the registry.

#include <memory>
#include <string>

#include "ko/xml.h"
#include "qe/secure_buf.h"
#include "wrenfold/crypto.h"

namespace change {

class IConfig {
public:
    virtual ~IConfig() = default;
    // The install directory as the registry holds it.
    virtual std::wstring GetServerRoot() const = 0;
    // The install directory immediately followed by "ServerConfig.xml".
    virtual std::wstring GetConfigFilePath() const = 0;
    // The install directory immediately followed by "DbScripts".
    virtual std::wstring GetDbScriptsPath() const = 0;
    // Values of the DB element as loaded at construction; "" when a value
    // cannot be read.
    virtual std::wstring GetDataSource() const = 0;
    virtual std::wstring GetSchemaName() const = 0;
    virtual std::wstring GetUserName() const = 0;
    // Writes the four values into the file named at construction; the user
    // name and the password protected. Raises on failure, the file unchanged.
    virtual void SaveConnectionInfo(std::wstring const& dataSource, std::wstring const& schemaName,
                                    qe::SecureBuf<wchar_t> const& userName,
                                    qe::SecureBuf<wchar_t> const& password) = 0;
};

class CConfig : public IConfig {
public:
    // Reads the install directory and loads the file; raises when either
    // fails or the file has no DB element.
    explicit CConfig(std::wstring const& path);
    ~CConfig() override;
    CConfig(CConfig const&) = delete;
    CConfig& operator=(CConfig const&) = delete;

    std::wstring GetServerRoot() const override;
    std::wstring GetConfigFilePath() const override;
    std::wstring GetDbScriptsPath() const override;
    std::wstring GetDataSource() const override;
    std::wstring GetSchemaName() const override;
    std::wstring GetUserName() const override;
    void SaveConnectionInfo(std::wstring const& dataSource, std::wstring const& schemaName,
                            qe::SecureBuf<wchar_t> const& userName, qe::SecureBuf<wchar_t> const& password) override;

    static std::wstring ReadServerRoot();
    static xml::pdocument ReadXml(std::wstring const& path);

private:
    std::wstring m_path;
    std::wstring m_serverRoot;
    xml::pdocument m_document;
    xml::pnode m_db;
    std::unique_ptr<ICrypto> m_crypto;
};

} // namespace change
