#pragma once
// The document frame every data source's Build writes around its own
// content:
//
//   Report version="1.0"
//     Header
//       Source result="OK" type="Subsystem"
//       Subsystem name=<source name> reportTitle=<root element name>
//     Body
//       <root element> version="1.0"
//         the request's FormatSettings and FormatOutput, copied
//         <list element>: the algorithm's content, or an Error element
//
// A data source derives from this frame and names its parts. An aborted
// algorithm leaves the file unfinished (no list element, no end tags) and
// Build returns 1; any other result of the algorithm becomes an Error
// element. A VtBase::CVtError on the way is traced, made the thread's last
// error and returned; other exceptions pass.

#include <memory>

#include "reports/report_helpers.h"
#include "reports/report_readers.h"
#include "reports/report_writer.h"

class CReportDataSourceFrame : public IVtReportDataSource {
public:
    void Release() override { delete this; }
    std::int32_t Build(wchar_t const* lpReqParchetPath, wchar_t const* lpResultReportParchetPath,
                       IVtReportAbort* pAbort) override;

protected:
    virtual ~CReportDataSourceFrame() = default;

    // "Ferovin", "Lusmere".
    virtual wchar_t const* SourceName() const = 0;
    virtual wchar_t const* RootElementName() const = 0;
    virtual wchar_t const* ListElementName() const = 0;
    // The data source's request map, read from the file
    // (TSAX2DocumentReader over its own RequestAttributes class).
    virtual std::unique_ptr<RequestAttributes> ReadRequest(wchar_t const* requestPath) = 0;
    virtual StringMap ListAttributes(RequestAttributes const& request) = 0;
    // Null when it cannot be made.
    virtual IReportAlgorithm* CreateAlgorithm(RequestAttributes const& request) = 0;
};
