#pragma once
// zlib's wide-path open, which its Windows build offers and this one lacks:
// the Windows path is translated to the host path below the machine root.

#include <zlib.h>

// As gzopen on the translated path. A path that names no host file (a UNC or
// device path, an invalid drive) or a folder gives no stream; the last error
// and errno then say why, as they do for any other failed open.
gzFile gzopen_w(wchar_t const* path, char const* mode);
