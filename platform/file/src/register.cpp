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

template <typename F>
void* Address(F* function)
{
    return reinterpret_cast<void*>(function);
}

bool Register()
{
    return RegisterBuiltinModule(L"kernel32.dll",
                                 {
                                     {"CreateFileW", Address(&::CreateFileW)},
                                     {"ReadFile", Address(&::ReadFile)},
                                     {"WriteFile", Address(&::WriteFile)},
                                     {"CloseHandle", Address(&::CloseHandle)},
                                     {"SetFilePointer", Address(&::SetFilePointer)},
                                     {"SetFilePointerEx", Address(&::SetFilePointerEx)},
                                     {"GetFileSize", Address(&::GetFileSize)},
                                     {"GetFileSizeEx", Address(&::GetFileSizeEx)},
                                     {"SetEndOfFile", Address(&::SetEndOfFile)},
                                     {"FlushFileBuffers", Address(&::FlushFileBuffers)},
                                     {"GetFileType", Address(&::GetFileType)},
                                     {"GetFileTime", Address(&::GetFileTime)},
                                     {"SetFileTime", Address(&::SetFileTime)},
                                     {"GetFileAttributesW", Address(&::GetFileAttributesW)},
                                     {"GetFileAttributesExW", Address(&::GetFileAttributesExW)},
                                     {"SetFileAttributesW", Address(&::SetFileAttributesW)},
                                     {"DeleteFileW", Address(&::DeleteFileW)},
                                     {"MoveFileW", Address(&::MoveFileW)},
                                     {"MoveFileExW", Address(&::MoveFileExW)},
                                     {"CopyFileW", Address(&::CopyFileW)},
                                     {"CreateDirectoryW", Address(&::CreateDirectoryW)},
                                     {"RemoveDirectoryW", Address(&::RemoveDirectoryW)},
                                     {"FindFirstFileW", Address(&::FindFirstFileW)},
                                     {"FindNextFileW", Address(&::FindNextFileW)},
                                     {"FindClose", Address(&::FindClose)},
                                     {"GetTempPathW", Address(&::GetTempPathW)},
                                     {"GetTempFileNameW", Address(&::GetTempFileNameW)},
                                     {"GetFullPathNameW", Address(&::GetFullPathNameW)},
                                     {"GetCurrentDirectoryW", Address(&::GetCurrentDirectoryW)},
                                     {"SetCurrentDirectoryW", Address(&::SetCurrentDirectoryW)},
                                     {"CreateFileMappingW", Address(&::CreateFileMappingW)},
                                     {"MapViewOfFile", Address(&::MapViewOfFile)},
                                     {"UnmapViewOfFile", Address(&::UnmapViewOfFile)},
                                     {"GetSystemInfo", Address(&::GetSystemInfo)},
                                 });
}

[[maybe_unused]] bool const g_registered = Register();

} // namespace

} // namespace platform::file
