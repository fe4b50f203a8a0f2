#include "settings_reader.h"

#include "ko/strings.h"
#include "platform/safe_child_path.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Halcyra::setting::reader {

namespace {

constexpr wchar_t kBlanks[] = L" \t\r\n";

[[noreturn]] void SettingsReaderRefuse(Place const& place, std::wstring const& description)
{
    qe::Guard::ThrowArgumentException(place.path, description, QE_THROW_PLACE(place.function));
}

bool IsDigits(std::wstring const& text)
{
    if (text.empty())
        return false;
    for (wchar_t const c : text) {
        if (c < L'0' || c > L'9')
            return false;
    }
    return true;
}

} // namespace

xml::pnode Properties(xml::pdocument const& document, char const* function)
{
    xml::pnode properties;
    if (document.valid())
        properties = document >> xml::node(kPropertiesPath);
    if (!properties.valid() || properties.get_type() != xml::NODE_ELEMENT)
        SettingsReaderRefuse({kPropertiesPath, function}, L"The server configuration has no Properties element.");
    return properties;
}

xml::pnode Child(xml::pnode const& parent, wchar_t const* name)
{
    if (!parent.valid())
        return {};
    xml::pnode const found = parent >> xml::node(name);
    return found.valid() && found.get_type() == xml::NODE_ELEMENT ? found : xml::pnode();
}

std::optional<std::wstring> ChildText(xml::pnode const& parent, wchar_t const* name)
{
    xml::pnode const child = Child(parent, name);
    if (!child.valid())
        return std::nullopt;
    return trim(child.get_text().wstr(), kBlanks);
}

std::optional<std::wstring> RawAttributeText(xml::pnode const& element, wchar_t const* name)
{
    if (!element.valid())
        return std::nullopt;
    xml::pnode const found = element >> xml::attribute(name);
    if (!found.valid())
        return std::nullopt;
    return found.get_text().wstr();
}

std::optional<std::wstring> AttributeText(xml::pnode const& element, wchar_t const* name)
{
    auto text = RawAttributeText(element, name);
    if (text)
        *text = trim(*text, kBlanks);
    return text;
}

std::optional<std::uint32_t> TryNumber(std::wstring const& text, std::uint32_t low, std::uint32_t high)
{
    if (!IsDigits(text))
        return std::nullopt;
    std::uint64_t value = 0;
    for (wchar_t const c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
        if (value > high)
            return std::nullopt;
    }
    if (value < low)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::uint32_t Number(std::wstring const& text, std::uint32_t low, std::uint32_t high, Place const& place)
{
    if (auto const value = TryNumber(text, low, high))
        return *value;
    SettingsReaderRefuse(place, L"Expected a whole number from " + std::to_wstring(low) + L" to " + std::to_wstring(high) + L".");
}

bool Switch(std::wstring const& text, SwitchForms forms, Place const& place)
{
    std::wstring const lower = strlower(text);
    if (lower == L"true")
        return true;
    if (lower == L"false")
        return false;
    if (forms != SwitchForms::TrueFalse) {
        if (lower == L"1")
            return true;
        if (lower == L"0")
            return false;
    }
    if (forms == SwitchForms::Any) {
        if (lower == L"on")
            return true;
        if (lower == L"off")
            return false;
    }
    switch (forms) {
    case SwitchForms::TrueFalse:
        SettingsReaderRefuse(place, L"Expected \"true\" or \"false\".");
    case SwitchForms::TrueFalseDigit:
        SettingsReaderRefuse(place, L"Expected \"true\", \"false\", \"1\" or \"0\".");
    case SwitchForms::Any:
        break;
    }
    SettingsReaderRefuse(place, L"Expected \"on\", \"off\", \"true\", \"false\", \"1\" or \"0\".");
}

std::wstring WithSeparator(std::wstring directory)
{
    if (directory.empty() || (directory.back() != L'\\' && directory.back() != L'/'))
        directory += L'\\';
    return directory;
}

std::optional<std::wstring> Directory(std::optional<std::wstring> const& text)
{
    if (!text || text->empty())
        return std::nullopt;
    return WithSeparator(*text);
}

std::wstring FileName(std::wstring const& text, Place const& place)
{
    // Only the name's own form is checked here; the folder it is joined to
    // later is the install directory.
    if (!platform::SafeChildPath(L"C:\\", text))
        SettingsReaderRefuse(place, L"Expected the plain name of a file in the install directory.");
    return text;
}

} // namespace Halcyra::setting::reader
