// Feeds arbitrary bytes to the SAX reader, as a byte stream and as UTF-16
// text, through the path-keeping handler. Whatever the bytes, the parse must
// end with a result, the paths must stay balanced (every start's path comes
// back at its end, the handler's path is empty after a complete document) and
// every attribute the view offers must be readable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "platform/msxml.h"
#include "qe/sax_context_handler.h"

namespace {

class Checker : public qe::ISAXReader {
public:
    std::vector<std::wstring> starts;

    HRESULT OnStartElement(wchar_t const*, int, wchar_t const* localName, int localNameLength, wchar_t const*, int,
                           MSXML2_VELIX::ISAXAttributes* attributes, IUnknown*, std::wstring const& path) override
    {
        int count = 0;
        if (attributes->getLength(&count) != S_OK || count < 0)
            std::abort();
        for (int i = 0; i < count; ++i) {
            wchar_t const *uri, *local, *q, *value;
            int uriLength, localLength, qLength, valueLength;
            if (attributes->getName(i, &uri, &uriLength, &local, &localLength, &q, &qLength) != S_OK ||
                attributes->getValue(i, &value, &valueLength) != S_OK || valueLength < 0)
                std::abort();
        }
        starts.push_back(path);
        if (localNameLength <= 0 || std::wstring(localName, localNameLength).find(L':') != std::wstring::npos)
            std::abort(); // a local name has no prefix
        return S_OK;
    }
    HRESULT OnEndElement(wchar_t const*, int, wchar_t const*, int, wchar_t const*, int, IUnknown*,
                         std::wstring const& path) override
    {
        if (starts.empty() || starts.back() != path)
            std::abort();
        starts.pop_back();
        return S_OK;
    }
    HRESULT OnCharacters(wchar_t const*, int length, IUnknown*, std::wstring const& path) override
    {
        if (length < 0 || path.empty())
            std::abort();
        return S_OK;
    }
};

void Parse(MSXML2_VELIX::ISAXXMLReader* reader, qe::CSAXContextHandler& handler, Checker& checker,
           VARIANT const& input)
{
    checker.starts.clear();
    HRESULT const hr = reader->parse(input);
    if (hr == S_OK && (!checker.starts.empty() || !handler.Path().empty()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    SmartPtr<Checker> checker(new Checker);
    qe::CSAXContextHandler handler{SmartPtr<qe::ISAXReader>(checker.get())};
    MSXML2_VELIX::ISAXXMLReader* const reader = platform::CreateSAXXMLReader();
    reader->putContentHandler(&handler);

    if (IStream* const stream = SHCreateMemStream(data, static_cast<UINT>(size))) {
        _variant_t const input(static_cast<IUnknown*>(stream));
        stream->Release();
        Parse(reader, handler, *checker, input);
    }
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    _bstr_t text;
    text.Attach(SysAllocStringLen(units.data(), static_cast<UINT>(units.size())));
    _variant_t const input(text);
    Parse(reader, handler, *checker, input);

    reader->Release();
    return 0;
}
