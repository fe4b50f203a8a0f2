// The file calls as exports of the built-in kernel32, for code that looks them
// up by name.

#include "platform/builtin_module.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/file_mapping.h"
#include "platform/file_paths.h"
#include "platform/find_file.h"
#include "platform/handles.h"
#include "platform/system_info.h"

namespace platform::file {

namespace {

// Builds one table that pairs the string a program passes to GetProcAddress with the address of
// the function of that name, and hands it to RegisterBuiltinModule, whose result it returns. A
// lookup goes by the string, so the compiler cannot notice a name that is misspelt or paired with
// the wrong function; the test in builtin_exports_test.cpp compares several of the pairs. To
// export another call, declare it through a header included above and add its row here.
bool Register()
{
    // The leading :: makes each name resolve in the global namespace, where these calls are
    // declared, even if platform or platform::file gains a function of the same name.
    return RegisterBuiltinModule(L"kernel32.dll",
                                 {
                                     {"CreateFileW", ExportAddress(&::CreateFileW)},
                                     {"ReadFile", ExportAddress(&::ReadFile)},
                                     {"WriteFile", ExportAddress(&::WriteFile)},
                                     {"CloseHandle", ExportAddress(&::CloseHandle)},
                                     {"SetFilePointer", ExportAddress(&::SetFilePointer)},
                                     {"SetFilePointerEx", ExportAddress(&::SetFilePointerEx)},
                                     {"GetFileSize", ExportAddress(&::GetFileSize)},
                                     {"GetFileSizeEx", ExportAddress(&::GetFileSizeEx)},
                                     {"SetEndOfFile", ExportAddress(&::SetEndOfFile)},
                                     {"FlushFileBuffers", ExportAddress(&::FlushFileBuffers)},
                                     {"GetFileType", ExportAddress(&::GetFileType)},
                                     {"GetFileTime", ExportAddress(&::GetFileTime)},
                                     {"SetFileTime", ExportAddress(&::SetFileTime)},
                                     {"GetFileAttributesW", ExportAddress(&::GetFileAttributesW)},
                                     {"GetFileAttributesExW", ExportAddress(&::GetFileAttributesExW)},
                                     {"SetFileAttributesW", ExportAddress(&::SetFileAttributesW)},
                                     {"DeleteFileW", ExportAddress(&::DeleteFileW)},
                                     {"MoveFileW", ExportAddress(&::MoveFileW)},
                                     {"MoveFileExW", ExportAddress(&::MoveFileExW)},
                                     {"CopyFileW", ExportAddress(&::CopyFileW)},
                                     {"CreateDirectoryW", ExportAddress(&::CreateDirectoryW)},
                                     {"RemoveDirectoryW", ExportAddress(&::RemoveDirectoryW)},
                                     {"FindFirstFileW", ExportAddress(&::FindFirstFileW)},
                                     {"FindNextFileW", ExportAddress(&::FindNextFileW)},
                                     {"FindClose", ExportAddress(&::FindClose)},
                                     {"GetTempPathW", ExportAddress(&::GetTempPathW)},
                                     {"GetTempFileNameW", ExportAddress(&::GetTempFileNameW)},
                                     {"GetFullPathNameW", ExportAddress(&::GetFullPathNameW)},
                                     {"GetCurrentDirectoryW", ExportAddress(&::GetCurrentDirectoryW)},
                                     {"SetCurrentDirectoryW", ExportAddress(&::SetCurrentDirectoryW)},
                                     {"CreateFileMappingW", ExportAddress(&::CreateFileMappingW)},
                                     {"MapViewOfFile", ExportAddress(&::MapViewOfFile)},
                                     {"UnmapViewOfFile", ExportAddress(&::UnmapViewOfFile)},
                                     {"GetSystemInfo", ExportAddress(&::GetSystemInfo)},
                                 });
}

// Registration happens as a side effect of this object's dynamic initialisation, which normally
// runs before main. The order between translation units is unspecified, so a static initialiser in
// another file cannot count on the table being there yet. Nothing reads the variable, hence
// maybe_unused, and the initialiser takes part only if this object file is linked in.
[[maybe_unused]] bool const g_registered = Register();

} // namespace

} // namespace platform::file
