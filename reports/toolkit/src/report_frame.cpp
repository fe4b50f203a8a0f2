/*
 * Builds one report file from a request: a header naming the source, then a body with the
 * request's format fragments and a list filled by the algorithm from CreateAlgorithm. The list is
 * collected in a separate string writer and copied into the file once it is finished.
 */
#include "reports/report_frame.h"

#include "platform/last_error.h"
#include "reports/report_trace.h"

namespace {

constexpr std::uint32_t kNoAlgorithm = 0xE6210002u;
constexpr std::int32_t kAlgorithmAborted = 1;

} // namespace

// Returns 0 also when the algorithm is missing or fails, since that is recorded as an Error
// element inside the list. An abort gives 1, and a CVtError gives its code.
std::int32_t CReportDataSourceFrame::Build(wchar_t const* lpReqParchetPath, wchar_t const* lpResultReportParchetPath,
                                           IVtReportAbort* pAbort)
{
    try {
        // The request is read before the writer opens the result file, so an exception here leaves
        // an existing file as it was.
        std::unique_ptr<RequestAttributes> const request = ReadRequest(lpReqParchetPath);
        TSAX2DocumentReader<RequestFormat> const format(lpReqParchetPath);

        CReportWriter writer(lpResultReportParchetPath);
        StringMap version;
        AddAttribute(version, L"version", L"1.0");
        writer.StartElement(L"Report", version);
        writer.StartElement(L"Header", NoAttributes());
        StringMap source;
        AddAttribute(source, L"type", L"Subsystem");
        AddAttribute(source, L"result", L"OK");
        writer.WriteElement(L"Source", L"", source);
        StringMap subsystem;
        AddAttribute(subsystem, L"name", SourceName());
        AddAttribute(subsystem, L"reportTitle", RootElementName());
        writer.WriteElement(L"Subsystem", L"", subsystem);
        writer.EndElement(L"Header");
        writer.StartElement(L"Body", NoAttributes());
        writer.StartElement(RootElementName(), version);
        for (wchar_t const* part : {L"FormatSettings", L"FormatOutput"}) {
            auto const found = format.find(part);
            if (found != format.end() && !found->second.empty())
                writer.WriteElementToContent(found->second.c_str());
        }

        std::wstring list;
        {
            CReportWriter listWriter;
            CSmartReportPtr<IReportAlgorithm> algorithm(CreateAlgorithm(*request));
            listWriter.StartElement(ListElementName(), ListAttributes(*request));
            if (!algorithm) {
                reports::TraceToolkitWarning(L"Ошибка при создании алгоритма отчета, зафиксируем это и выйдем из цикла");
                listWriter.WriteError(kNoAlgorithm);
            } else {
                std::int32_t const result = algorithm->Build(*request, &listWriter, pAbort);
                // Leaves before the list is copied: the writers are closed by their destructors
                // and the result file has no list element.
                if (result == kAlgorithmAborted)
                    return kAlgorithmAborted;
                if (result != 0) {
                    reports::TraceToolkitWarning(L"Какая-то другая ошибка, зафиксируем это и выйдем из цикла");
                    listWriter.WriteError(static_cast<std::uint32_t>(result));
                }
            }
            // Also reached after WriteError, so a failed list is still closed properly and copied.
            listWriter.EndElement(ListElementName());
            listWriter.EndDocument();
            list = listWriter.GetXml();
        }
        writer.WriteElementToContent(list.c_str());
        writer.EndElement(RootElementName());
        writer.EndElement(L"Body");
        writer.EndElement(L"Report");
        return 0;
    } catch (VtBase::CVtError const& error) {
        reports::TraceToolkitWarning(L"%s", error.GetDump());
        // Set after tracing, which could change the last error. The returned value is the same
        // code as a signed number, negative for 0xE6210002.
        SetLastError(error.GetCode());
        return static_cast<std::int32_t>(error.GetCode());
    }
}
