#include "request_block.h"

#include <algorithm>
#include <cstring>

namespace w3svc {

void FillRequestBlock(EXTENSION_CONTROL_BLOCK& ecb, RequestText& text, std::uint32_t readAheadBytes)
{
    std::memset(&ecb, 0, sizeof ecb);
    ecb.cbSize = sizeof ecb;
    ecb.dwVersion = HSE_VERSION;
    ecb.dwHttpStatusCode = 200;
    // The extension writes through none of these; the cast only matches the
    // block's field types. Empty strings still give valid, terminated text.
    ecb.lpszMethod = text.method.data();
    ecb.lpszQueryString = text.query.data();
    ecb.lpszPathInfo = text.pathInfo.data();
    ecb.lpszPathTranslated = text.pathTranslated.data();
    ecb.lpszContentType = text.contentType.data();
    // Bodies are capped well below 4 GiB before they get here.
    ecb.cbTotalBytes = static_cast<DWORD>(text.body.size());
    ecb.cbAvailable = static_cast<DWORD>(std::min<std::size_t>(text.body.size(), readAheadBytes));
    ecb.lpbData = reinterpret_cast<LPBYTE>(text.body.data());
}

} // namespace w3svc
