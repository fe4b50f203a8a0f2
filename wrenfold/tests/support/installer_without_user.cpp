// An installer that serves the connection check, the schema query, the
// installation and the update, but has no "CreateZemUser": the dialog's
// binding must fail only where that export is needed. Each call appends its
// name and database type to the file WRENFOLD_FAKE_LOG names.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tessick/exports.h"

namespace {

void Record(char const* name, std::uint32_t dbType)
{
    char const* const path = std::getenv("WRENFOLD_FAKE_LOG");
    if (!path)
        return;
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s %u\n", name, dbType);
        std::fclose(file);
    }
}

} // namespace

TESSICK_EXPORT bool CheckConnection(std::uint32_t dbType, std::wstring const&, std::wstring const&,
                                    std::wstring const&, qe::SecureBuf<wchar_t> const&, bool, std::wstring&)
{
    Record("CheckConnection", dbType);
    return true;
}

TESSICK_EXPORT bool GetSchemaInfo(std::uint32_t dbType, std::wstring const&, std::wstring const&, std::wstring const&,
                                  qe::SecureBuf<wchar_t> const&, dbinstaller::SchemaInfo* info, std::wstring&)
{
    Record("GetSchemaInfo", dbType);
    info->isExist = false;
    info->currentVersion = 0;
    info->targetVersion = dbinstaller::kTargetSchemaVersion;
    info->canUpdate = false;
    info->canReUse = false;
    return true;
}

TESSICK_EXPORT bool Install(std::uint32_t dbType, std::wstring const&, std::wstring const&, std::wstring const&,
                            qe::SecureBuf<wchar_t> const&, std::wstring const&, std::wstring const&, std::wstring&)
{
    Record("Install", dbType);
    return true;
}

TESSICK_EXPORT bool Update(std::uint32_t dbType, std::wstring const&, std::wstring const&, std::wstring const&,
                           qe::SecureBuf<wchar_t> const&, std::wstring const&, std::wstring const&, std::wstring&)
{
    Record("Update", dbType);
    return true;
}
