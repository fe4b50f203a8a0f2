#pragma once
// The utility library's file object: a file opened (or created) for the
// lifetime of the object.

#include "ko/handle.h"
#include "platform/types.h"

class TFile : public THandle {
public:
    // CreateFileW with the access, the share mode, no security attributes,
    // the disposition, FILE_ATTRIBUTE_NORMAL and no template. A file that
    // cannot be opened raises ESystemException with the last error. The
    // handle is closed with the object.
    TFile(wchar_t const* name, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition);
};
