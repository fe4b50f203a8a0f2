#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"
#include "platform/errors.h"
#include "platform/file_management.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/utf8_encode.h"
#include "vticheck/journal.h"

namespace {

constexpr std::size_t kMaxPath = 32767;
constexpr std::size_t kMaxPaths = 1024;

void MakeFolders(std::wstring const& file)
{
    for (std::size_t at = file.find(L'\\', 3); at != std::wstring::npos; at = file.find(L'\\', at + 1))
        CreateDirectoryW(file.substr(0, at).c_str(), nullptr);
}

} // namespace

extern "C" DWORD VtICPatchFiles(wchar_t const* list)
{
    if (!list)
        return ERROR_INVALID_PARAMETER;
    std::string lines;
    std::size_t count = 0;
    for (wchar_t const* path = list; *path && count < kMaxPaths; ++count) {
        std::size_t length = 0;
        while (path[length] && length < kMaxPath)
            ++length;
        if (path[length])
            break;
        // A lone surrogate in a path is no UTF-8: the journal gets U+FFFD for it.
        lines += platform::Utf8Of(std::wstring_view(path, length), platform::Utf8Surrogates::Replace) + "\n";
        path += length + 1;
    }
    MakeFolders(kVticheckJournal);
    // Appending only: lines of concurrent callers stay whole.
    HANDLE const file = CreateFileW(kVticheckJournal, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    DWORD written = 0;
    BOOL const ok = WriteFile(file, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
    DWORD const code = ok ? 0 : GetLastError();
    CloseHandle(file);
    return code;
}
