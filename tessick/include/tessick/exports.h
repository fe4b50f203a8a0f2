/*
 * Declares the installer's entry points, whose results come back through the return value and
 * output arguments instead of a handle. Each call carries its own server and login, so the
 * declarations ask for no opening or closing call around them. Strings and password buffers cross
 * the library boundary as C++ objects, so the caller must be built with a matching ABI and the
 * same class layouts.
 */
#pragma once
// The schema installer's exports ("Tessick.dll"). The first argument is the
// database type (0 Oracle, 1 SQL Server); then the server, the schema name
// and the administrator's login and password. Each returns true, or false
// with the failure's text in errorText (left untouched on success).

#include <cstdint>
#include <string>

#include "qe/secure_buf.h"
#include "tessick/schema.h"

// C linkage keeps the plain, unmangled names for lookup and rules out overloads. The symbol name
// doesn't carry the parameter types, so after a signature change a caller that wasn't rebuilt
// still links.
#define TESSICK_EXPORT extern "C" __attribute__((visibility("default")))

TESSICK_EXPORT bool Install(std::uint32_t dbType, std::wstring const& dataSource, std::wstring const& schemaName,
                            std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword,
                            std::wstring const& scriptFolder, std::wstring const& scriptArgument,
                            std::wstring& errorText);
// Unlike Install and Update, this one takes the version as an argument, placed before the script
// folder.
TESSICK_EXPORT bool Reinstall(std::uint32_t dbType, std::wstring const& dataSource, std::wstring const& schemaName,
                              std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword,
                              std::uint32_t version, std::wstring const& scriptFolder,
                              std::wstring const& scriptArgument, std::wstring& errorText);
TESSICK_EXPORT bool UnInstall(std::uint32_t dbType, std::wstring const& dataSource, std::wstring const& schemaName,
                              std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword,
                              std::wstring& errorText);
TESSICK_EXPORT bool Update(std::uint32_t dbType, std::wstring const& dataSource, std::wstring const& schemaName,
                           std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword,
                           std::wstring const& scriptFolder, std::wstring const& scriptArgument,
                           std::wstring& errorText);
TESSICK_EXPORT bool CheckConnection(std::uint32_t dbType, std::wstring const& dataSource,
                                    std::wstring const& schemaName, std::wstring const& adminLogin,
                                    qe::SecureBuf<wchar_t> const& adminPassword, bool requireAdminRights,
                                    std::wstring& errorText);
// Besides errorText, this call has a second output: info points to storage that the caller owns.
TESSICK_EXPORT bool GetSchemaInfo(std::uint32_t dbType, std::wstring const& dataSource,
                                  std::wstring const& schemaName, std::wstring const& adminLogin,
                                  qe::SecureBuf<wchar_t> const& adminPassword, dbinstaller::SchemaInfo* info,
                                  std::wstring& errorText);
// Two logins are passed, the administrator's first and then the user's. Both pairs have the same
// types, so swapping them compiles without complaint.
TESSICK_EXPORT bool CheckZemUser(std::uint32_t dbType, std::wstring const& dataSource, std::wstring const& schemaName,
                                 std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword,
                                 std::wstring const& userName, qe::SecureBuf<wchar_t> const& password,
                                 std::wstring& errorText);
TESSICK_EXPORT bool CreateZemUser(std::uint32_t dbType, std::wstring const& dataSource,
                                  std::wstring const& schemaName, std::wstring const& adminLogin,
                                  qe::SecureBuf<wchar_t> const& adminPassword, std::wstring const& userName,
                                  qe::SecureBuf<wchar_t> const& password, std::wstring& errorText);
