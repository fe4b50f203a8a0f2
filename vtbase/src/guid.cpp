#include "vtbase/guid.h"

#include "platform/com_guid.h"
#include "vtbase/buffer.h"

namespace VtBase {

namespace {
constexpr int kRegistryFormCharacters = 39; // 38 and the terminator
}

CGuid::CGuid()
{
    GUID created{};
    if (SUCCEEDED(CoCreateGuid(&created))) {
        m_guid = created;
        m_valid = 1;
    }
}

std::wstring CGuid::ToString() const
{
    CBuffer<wchar_t> text(kRegistryFormCharacters);
    if (StringFromGUID2(m_guid, text.Data(), kRegistryFormCharacters) == 0)
        return {};
    return text.Data();
}

} // namespace VtBase
