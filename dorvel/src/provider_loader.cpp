// The provider libraries, bound by their file names from the program's
// library folder. The full path is given, so no other folder of the search
// order can slip a library of the same name in. A bound library is never freed.

#include <string>

#include "connection_mgr.h"
#include "dbc/exceptions.h"
#include "platform/library_folder.h"
#include "platform/module.h"

namespace Dorvel {
namespace {

using CreatorEntry = dbc::CDbConnectionCreator* (*)();

dbc::CDbConnectionCreator* LoadConnectionCreator(wchar_t const* fileName)
{
    std::string const path = platform::LibraryFolder() + "/" + platform::HostLibraryFileName(fileName);
    HMODULE const library = LoadLibraryW(platform::CallerPathFromHost(path).c_str());
    if (!library)
        throw dbc::CDbLibraryException(dbc::LibError::ProviderNotLoaded);
    auto const entry = reinterpret_cast<CreatorEntry>(GetProcAddress(library, "GetConnectionCreator"));
    if (!entry)
        throw dbc::CDbLibraryException(dbc::LibError::ProviderNotLoaded);
    return entry();
}

} // namespace

dbc::CDbConnectionCreator* LoadMSSQLConnectionCreator() { return LoadConnectionCreator(L"Halmet.dll"); }

dbc::CDbConnectionCreator* LoadOracleConnectionCreator() { return LoadConnectionCreator(L"Tarvish.dll"); }

} // namespace Dorvel
