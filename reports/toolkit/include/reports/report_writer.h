#pragma once
// The report writer: SAX events into the platform's XML writer, either into
// the result file or into a string, indented, UTF-8. A start tag lists its
// attributes in ascending ordinal order of their names, since attributes
// travel in an ordered map.
//
// Failures of the writer raise VtBase::CVtError with the HRESULT, except in
// WriteElementToContent, which traces and reports a fragment it cannot copy
// and carries on.

#include <cstdint>
#include <string>

#include "platform/msxml.h"
#include "reports/report_readers.h"

class IReportWriter {
public:
    virtual void StartElement(wchar_t const* name, StringMap const& attributes) = 0;
    virtual void ElementValue(std::wstring const& text) = 0;
    virtual void EndElement(wchar_t const* name) = 0;
    // Copies the elements of an XML text (its declaration, comments and
    // processing instructions left out) to the current position.
    virtual void WriteElementToContent(wchar_t const* xml) = 0;
    virtual void WriteElement(wchar_t const* name, std::wstring const& text, StringMap const& attributes) = 0;
    // An Error element: Code in lower-case hexadecimal and the Description
    // of the code.
    virtual void WriteError(std::uint32_t code) = 0;
    // What a string writer wrote; empty for a file writer.
    virtual std::wstring GetXml() = 0;

protected:
    ~IReportWriter() = default;
};

class CReportWriter : public IReportWriter {
public:
    // A document in a new file at the path (an existing one is emptied).
    explicit CReportWriter(wchar_t const* resultPath);
    // A document collected as a string.
    CReportWriter();
    virtual ~CReportWriter();
    CReportWriter(CReportWriter const&) = delete;
    CReportWriter& operator=(CReportWriter const&) = delete;

    void StartDocument(wchar_t const* path);
    // A file report is complete only after this (or the destructor) ran.
    void EndDocument();

    void StartElement(wchar_t const* name, StringMap const& attributes) override;
    void ElementValue(std::wstring const& text) override;
    void EndElement(wchar_t const* name) override;
    void WriteElementToContent(wchar_t const* xml) override;
    void WriteElement(wchar_t const* name, std::wstring const& text, StringMap const& attributes) override;
    void WriteError(std::uint32_t code) override;
    std::wstring GetXml() override;

private:
    void CopyFragment(wchar_t const* xml);
    void ReleaseAll() noexcept;

    MSXML2_VELIX::IMXWriter* m_pWriter = nullptr;
    MSXML2_VELIX::IMXAttributes* m_pAttributes = nullptr;
    MSXML2_VELIX::ISAXContentHandler* m_pContentHandler = nullptr;
    IStream* m_pStream = nullptr;
    bool m_bClosed = true;
};

// The one empty map of attribute-less elements.
StringMap const& NoAttributes();

// Inserts the attribute unless the name is there already; returns the map.
StringMap& AddAttribute(StringMap& map, std::wstring const& name, std::wstring const& text);
StringMap& AddAttribute(StringMap& map, std::wstring const& name, bool flag);
StringMap& AddAttribute(StringMap& map, std::wstring const& name, wchar_t const* text);
// "true" or "false".
std::wstring BoolToText(bool flag);
// "" for 0, otherwise the number read as a signed 32-bit integer in decimal.
std::wstring UIntToText(std::uint32_t number);
