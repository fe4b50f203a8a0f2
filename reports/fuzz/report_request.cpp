// Arbitrary bytes as a report request file, read into both request maps,
// and as an XML fragment copied into a string writer. Only the toolkit's
// own error may leave the reader; the writer takes any fragment.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/codepage.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "reports/report_readers.h"
#include "reports/report_writer.h"
#include "vtbase/vt_error.h"

namespace {

// A request map filled beforehand with keys of many shapes: nested path, bare attribute, bare
// name, doubled slash, lone "@" and empty. The reader must cope with each of them whatever the
// file holds.
class ReportRequestFuzzOptions : public RequestAttributes {
public:
    ReportRequestFuzzOptions()
    {
        for (wchar_t const* key : {L"UsersElidInfo/Users@showLocalUsers", L"Workstations@showOnlyQuister", L"Server",
                                   L"Request/Server@name", L"a//b", L"@", L""})
            emplace(key, L"");
    }
};

std::wstring ReportRequestFuzzWide(std::uint8_t const* data, std::size_t size)
{
    // MultiByteToWideChar treats a zero length as an error, so empty input is answered here.
    if (size == 0)
        return {};
    auto const* const bytes = reinterpret_cast<char const*>(data);
    // The first call only measures and the second fills. Without MB_ERR_INVALID_CHARS, malformed
    // UTF-8 is replaced rather than refused, so such inputs still reach the writer.
    int const n = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), text.data(), n);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static platform::ScopedMachineRoot const root;
    static std::wstring const path = L"C:\\request.xml";
    {
        // The inner block closes the stream, and so flushes it, before the readers open the file.
        std::ofstream out(platform::HostPathFromWindows(path), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    try {
        TSAX2DocumentReader<RequestFormat> const format(path.c_str());
        TSAX2DocumentReader<ReportRequestFuzzOptions> const options(path.c_str());
        // Reading may fill in values but must not add or drop keys, so the size is compared with
        // that of a freshly built map.
        if (format.size() != 2 || options.size() != ReportRequestFuzzOptions().size())
            std::abort();
        (void)GetBoolValue(options, L"Server");
    } catch (VtBase::CVtError const&) {
    }

    std::wstring const fragment = ReportRequestFuzzWide(data, size);
    CReportWriter writer;
    writer.StartElement(L"Root", NoAttributes());
    // Passed as a C string, so the fragment ends at its first NUL.
    writer.WriteElementToContent(fragment.c_str());
    writer.EndElement(L"Root");
    writer.EndDocument();
    (void)writer.GetXml();
    return 0;
}
