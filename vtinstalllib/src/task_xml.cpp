// The task XML's document model, read through the platform's SAX reader.
#include "vtinstalllib/task_xml.h"

#include <atomic>
#include <cstdint>
#include <cwctype>
#include <new>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/msxml.h"
#include "platform/variant.h"

namespace VtInstallLib {

namespace {

void Escape(std::wstring const& text, bool attribute, std::wstring& out)
{
    for (wchar_t const c : text) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"':
            if (attribute)
                out += L"&quot;";
            else
                out += c;
            break;
        case L'\t':
        case L'\n':
        case L'\r':
            // Kept as they stand in values: a reader would fold them to blanks.
            if (attribute)
                out += L"&#" + std::to_wstring(static_cast<unsigned>(c)) + L";";
            else
                out += c;
            break;
        default: out += c;
        }
    }
}

// Builds the element tree from the reader's events.
class TreeBuilder final : public MSXML2_VELIX::ISAXContentHandler {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == MSXML2_VELIX::IID_ISAXContentHandler) {
            *object = static_cast<MSXML2_VELIX::ISAXContentHandler*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the caller's stack; the count only keeps COM's rules.
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }

    HRESULT putDocumentLocator(MSXML2_VELIX::ISAXLocator*) override { return S_OK; }
    HRESULT startDocument() override { return S_OK; }
    HRESULT endDocument() override { return S_OK; }
    HRESULT startPrefixMapping(wchar_t const*, int, wchar_t const*, int) override { return S_OK; }
    HRESULT endPrefixMapping(wchar_t const*, int) override { return S_OK; }
    HRESULT startElement(wchar_t const*, int, wchar_t const*, int, wchar_t const* qName, int qNameLength,
                         MSXML2_VELIX::ISAXAttributes* attributes) override
    {
        std::wstring name(qName, static_cast<std::size_t>(qNameLength));
        CXmlElement* element;
        if (m_open.empty()) {
            if (root)
                return E_FAIL;
            root = std::make_unique<CXmlElement>(std::move(name));
            element = root.get();
        } else {
            element = &m_open.back()->AppendChild(std::move(name));
        }
        int count = 0;
        if (attributes && SUCCEEDED(attributes->getLength(&count))) {
            for (int i = 0; i < count; ++i) {
                wchar_t const* attrName = nullptr;
                int nameLength = 0;
                wchar_t const* value = nullptr;
                int valueLength = 0;
                if (FAILED(attributes->getQName(i, &attrName, &nameLength)) ||
                    FAILED(attributes->getValue(i, &value, &valueLength)))
                    return E_FAIL;
                element->SetAttribute(std::wstring(attrName, static_cast<std::size_t>(nameLength)),
                                      std::wstring(value, static_cast<std::size_t>(valueLength)));
            }
        }
        m_open.push_back(element);
        return S_OK;
    }
    HRESULT endElement(wchar_t const*, int, wchar_t const*, int, wchar_t const*, int) override
    {
        if (!m_open.empty())
            m_open.pop_back();
        return S_OK;
    }
    HRESULT characters(wchar_t const* chars, int length) override
    {
        if (!m_open.empty() && length > 0)
            m_open.back()->SetText(m_open.back()->Text() + std::wstring(chars, static_cast<std::size_t>(length)));
        return S_OK;
    }
    HRESULT ignorableWhitespace(wchar_t const*, int) override { return S_OK; }
    HRESULT processingInstruction(wchar_t const*, int, wchar_t const*, int) override { return S_OK; }
    HRESULT skippedEntity(wchar_t const*, int) override { return S_OK; }

    std::unique_ptr<CXmlElement> root;

private:
    std::atomic<ULONG> m_refs{1};
    std::vector<CXmlElement*> m_open;
};

} // namespace

void CXmlElement::SetAttribute(std::wstring const& name, std::wstring const& value)
{
    for (auto& attribute : m_attributes) {
        if (attribute.first == name) {
            attribute.second = value;
            return;
        }
    }
    m_attributes.emplace_back(name, value);
}

std::wstring CXmlElement::GetAttribute(std::wstring const& name) const
{
    for (auto const& attribute : m_attributes)
        if (attribute.first == name)
            return attribute.second;
    return std::wstring();
}

bool CXmlElement::HasAttribute(std::wstring const& name) const
{
    for (auto const& attribute : m_attributes)
        if (attribute.first == name)
            return true;
    return false;
}

CXmlElement& CXmlElement::AppendChild(std::wstring name)
{
    m_children.push_back(std::make_unique<CXmlElement>(std::move(name)));
    return *m_children.back();
}

CXmlElement const* CXmlElement::FirstChild(std::wstring const& name) const
{
    for (auto const& child : m_children)
        if (child->Name() == name)
            return child.get();
    return nullptr;
}

void CXmlElement::Write(std::wstring& out) const
{
    out += L'<';
    out += m_name;
    for (auto const& attribute : m_attributes) {
        out += L' ';
        out += attribute.first;
        out += L"=\"";
        Escape(attribute.second, true, out);
        out += L'"';
    }
    if (m_text.empty() && m_children.empty()) {
        out += L"/>";
        return;
    }
    out += L'>';
    Escape(m_text, false, out);
    for (auto const& child : m_children)
        child->Write(out);
    out += L"</";
    out += m_name;
    out += L'>';
}

bool CXmlDocument::Load(std::wstring const& text)
{
    m_root.reset();
    MSXML2_VELIX::ISAXXMLReader* const reader = platform::CreateSAXXMLReader();
    if (!reader)
        return false;
    TreeBuilder builder;
    HRESULT hr = reader->putContentHandler(&builder);
    if (SUCCEEDED(hr)) {
        _variant_t input(text.c_str());
        hr = reader->parse(input);
    }
    reader->putContentHandler(nullptr);
    reader->Release();
    if (FAILED(hr) || !builder.root)
        return false;
    m_root = std::move(builder.root);
    return true;
}

CXmlElement& CXmlDocument::CreateRoot(std::wstring name)
{
    m_root = std::make_unique<CXmlElement>(std::move(name));
    return *m_root;
}

std::wstring CXmlDocument::Xml() const
{
    if (!m_root)
        return std::wstring();
    std::wstring out = L"<?xml version=\"1.0\"?>\r\n";
    m_root->Write(out);
    out += L"\r\n";
    return out;
}

int ParseDecimal(std::wstring const& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+'))
        negative = text[i++] == L'-';
    std::uint32_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - L'0');
    if (negative)
        value = 0u - value;
    return static_cast<int>(value);
}

} // namespace VtInstallLib
