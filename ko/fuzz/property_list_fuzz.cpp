// Feeds arbitrary text (UTF-8) to a property list as its XML text, then reads
// it as a caller would: names, each value, the count, and back to text. Every
// refusal is an exception of ours; what was flushed must load again to the
// same names.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/property_list.h"
#include "platform/codepage.h"

namespace {

// Ill-formed sequences read as U+FFFD, so any bytes give a text.
std::wstring Text(std::uint8_t const* data, std::size_t size)
{
    return as_wstring(basic_const_string<char>(reinterpret_cast<char const*>(data), size), CP_UTF8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    TXmlPropertyList list;
    list.SetPropertiesXml(_bstr_t(std::wstring_view(Text(data, size))));
    std::vector<_bstr_t> names;
    try {
        list.GetPropertyNames(names);
        for (_bstr_t const& name : names) {
            // Children that are no property ("#text", prefixed names) are
            // refused by name, values whose text does not fit their data type
            // by value.
            try {
                if (list.ExistProperty(name))
                    (void)list.GetProperty(name).as_bstr();
            } catch (EGeneric const&) {
            }
        }
        if (list.GetPropertiesCount() < 0)
            std::abort();
        (void)list.IsEmpty();
    } catch (EGeneric const&) {
        return 0;
    }
    list.Flush();
    TXmlPropertyList again;
    again.SetPropertiesXml(list.GetPropertiesXml());
    std::vector<_bstr_t> before;
    try {
        again.GetPropertyNames(before);
    } catch (EGeneric const&) {
        std::abort();
    }
    if (before.size() != names.size())
        std::abort();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (before[i] != names[i])
            std::abort();
    }
    return 0;
}
