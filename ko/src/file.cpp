#include "ko/file.h"

#include "ko/exceptions.h"
#include "platform/file.h"

TFile::TFile(wchar_t const* name, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition)
    : THandle(CreateFileW(name, desiredAccess, shareMode, nullptr, creationDisposition, FILE_ATTRIBUTE_NORMAL,
                          nullptr))
{
    if (!IsValidHandle()) {
        ThrowSystemException();
    }
}
