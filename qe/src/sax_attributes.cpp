#include "qe/sax_attributes.h"

namespace qe {

CSaxAttributes const CSaxAttributes::noAttributes(10);

CSaxAttributes::CSaxAttributes(unsigned long long capacity) { m_items.reserve(capacity); }

CSaxAttributes& CSaxAttributes::Append(wchar_t const* name, CSaxValue&& value)
{
    m_items.emplace_back(name ? name : L"", std::move(value));
    return *this;
}

CSaxAttributes& CSaxAttributes::Add(wchar_t const* name, wchar_t const* value) { return Append(name, CSaxValue(value)); }
CSaxAttributes& CSaxAttributes::Add(wchar_t const* name, ULONG value) { return Append(name, CSaxValue(value)); }
CSaxAttributes& CSaxAttributes::Add(wchar_t const* name, unsigned char const* data, int length)
{
    return Append(name, CSaxValue(data, length));
}
CSaxAttributes& CSaxAttributes::Add(wchar_t const* name, long long value) { return Append(name, CSaxValue(value)); }
CSaxAttributes& CSaxAttributes::Add(wchar_t const* name, bool value) { return Append(name, CSaxValue(value)); }

} // namespace qe
