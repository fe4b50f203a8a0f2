#include "pendrel/manifest.h"

#include <cwctype>
#include <set>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "pendrel/member_path.h"
#include "platform/codepage.h"

namespace Pendrel {

namespace {

constexpr std::uint32_t kLastComponent = 21;
constexpr std::size_t kMaxText = 1024;

struct Document {
    xmlDocPtr doc = nullptr;
    ~Document()
    {
        if (doc)
            xmlFreeDoc(doc);
    }
};

bool Fail(std::wstring* error, std::wstring text)
{
    if (error)
        *error = std::move(text);
    return false;
}

std::wstring Wide(std::string const& utf8)
{
    if (utf8.empty())
        return {};
    int const length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

// The attribute's text; absent and empty are the same here.
std::string Attribute(xmlNodePtr node, char const* name)
{
    xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<xmlChar const*>(name));
    if (!value)
        return {};
    std::string text(reinterpret_cast<char const*>(value));
    xmlFree(value);
    return text;
}

bool IsElement(xmlNodePtr node, char const* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<xmlChar const*>(name)) == 0;
}

bool IsGuid(std::wstring const& text)
{
    if (text.size() != 38 || text.front() != L'{' || text.back() != L'}')
        return false;
    for (std::size_t i = 1; i < 37; ++i) {
        bool const dash = i == 9 || i == 14 || i == 19 || i == 24;
        wchar_t const c = text[i];
        if (dash ? c != L'-' : !(c < 0x80 && std::iswxdigit(static_cast<wint_t>(c))))
            return false;
    }
    return true;
}

} // namespace

bool IsPlainDrivePath(std::wstring const& text)
{
    if (text.size() < 3 || text.size() > kMaxText || !std::iswalpha(static_cast<wint_t>(text[0])) || text[0] > 0x7F ||
        text[1] != L':' || text[2] != L'\\')
        return false;
    std::wstring rest = text.substr(3);
    if (rest.empty())
        return true;
    std::string narrow;
    for (wchar_t c : rest) {
        if (c == L'/')
            return false;
        if (c == L'\\')
            c = L'/';
        // Only the components' form matters: CheckMemberPath judges them.
        std::wstring one(1, c);
        int const n = WideCharToMultiByte(CP_UTF8, 0, one.data(), 1, nullptr, 0, nullptr, nullptr);
        if (n <= 0)
            return false;
        std::string bytes(static_cast<std::size_t>(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, one.data(), 1, bytes.data(), n, nullptr, nullptr);
        narrow += bytes;
    }
    return CheckMemberPath(narrow).has_value() && narrow.front() != '.';
}

namespace {

bool IsSha256(std::string const& text)
{
    if (text.size() != 64)
        return false;
    for (char const c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool ParseNumber(std::string const& text, std::uint32_t& number)
{
    if (text.empty() || text.size() > 2)
        return false;
    number = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return number >= 1 && number <= kLastComponent;
}

bool ReadComponent(xmlNodePtr node, ManifestComponent& component, std::size_t& fileCount, std::wstring* error)
{
    if (!ParseNumber(Attribute(node, "number"), component.number))
        return Fail(error, L"component number");
    component.section = Wide(Attribute(node, "section"));
    component.flagKey = Wide(Attribute(node, "flagKey"));
    if (component.section.empty() || component.section.size() > 64 || component.flagKey.size() > 64)
        return Fail(error, L"component section");
    std::string tarball = Attribute(node, "tarball");
    for (char& c : tarball)
        if (c == '\\')
            c = '/';
    std::optional<MemberPath> const tarballPath = CheckMemberPath(tarball);
    if (!tarballPath || tarballPath->folder || tarball.front() == '.')
        return Fail(error, L"component tarball");
    component.tarball = tarballPath->relative;
    std::set<std::wstring> seen;
    for (xmlNodePtr child = node->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        if (!IsElement(child, "file"))
            return Fail(error, L"unknown element in a component");
        if (++fileCount > kManifestMaxFiles)
            return Fail(error, L"too many files");
        ManifestFile file;
        file.member = Attribute(child, "path");
        file.sha256 = Attribute(child, "sha256");
        std::optional<MemberPath> const path = CheckMemberPath(file.member);
        if (!path || path->folder)
            return Fail(error, L"file path");
        if (!IsSha256(file.sha256))
            return Fail(error, L"file hash");
        file.relative = path->relative;
        // Windows names compare without regard to case: two members that
        // differ only so would be one file.
        std::wstring folded = file.relative;
        for (wchar_t& c : folded)
            c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
        if (!seen.insert(folded).second)
            return Fail(error, L"file given twice");
        component.files.push_back(std::move(file));
    }
    return true;
}

} // namespace

ManifestComponent const* ProductManifest::Find(std::uint32_t number) const
{
    for (ManifestComponent const& component : components)
        if (component.number == number)
            return &component;
    return nullptr;
}

ManifestModule const* ProductManifest::FindModule(std::wstring const& name) const
{
    auto const fold = [](std::wstring text) {
        for (wchar_t& c : text)
            c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
        return text;
    };
    std::wstring const wanted = fold(name);
    for (ManifestModule const& module : modules)
        if (fold(module.name) == wanted)
            return &module;
    return nullptr;
}

std::optional<ProductManifest> ReadManifest(std::string_view bytes, std::wstring* error)
{
    if (bytes.empty() || bytes.size() > kManifestMaxBytes) {
        Fail(error, L"size");
        return std::nullopt;
    }
    Document document;
    document.doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "product.xml", nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!document.doc) {
        Fail(error, L"not a well-formed document");
        return std::nullopt;
    }
    if (document.doc->intSubset || document.doc->extSubset) {
        Fail(error, L"a document type declaration");
        return std::nullopt;
    }
    xmlNodePtr const root = xmlDocGetRootElement(document.doc);
    if (!root || !IsElement(root, "product")) {
        Fail(error, L"no product element");
        return std::nullopt;
    }
    ProductManifest manifest;
    manifest.productCode = Wide(Attribute(root, "code"));
    manifest.upgradeCode = Wide(Attribute(root, "upgradeCode"));
    manifest.name = Wide(Attribute(root, "name"));
    manifest.version = Wide(Attribute(root, "version"));
    manifest.installDir = Wide(Attribute(root, "installDir"));
    manifest.localCache = Wide(Attribute(root, "localCache"));
    if (!IsGuid(manifest.productCode) || !IsGuid(manifest.upgradeCode)) {
        Fail(error, L"product or upgrade code");
        return std::nullopt;
    }
    if (manifest.name.empty() || manifest.name.size() > 256 || manifest.version.empty() ||
        manifest.version.size() > 64) {
        Fail(error, L"name or version");
        return std::nullopt;
    }
    if (!IsPlainDrivePath(manifest.installDir) || !IsPlainDrivePath(manifest.localCache) || manifest.installDir.size() <= 3 ||
        manifest.localCache.size() <= 3) {
        Fail(error, L"install or cache folder");
        return std::nullopt;
    }
    std::size_t fileCount = 0;
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (IsElement(node, "module")) {
            if (++fileCount > kManifestMaxFiles) {
                Fail(error, L"too many files");
                return std::nullopt;
            }
            ManifestModule module;
            std::string const name = Attribute(node, "name");
            std::optional<MemberPath> const path = CheckMemberPath(name);
            if (!path || path->folder || name.find('/') != std::string::npos || name.front() == '.') {
                Fail(error, L"module name");
                return std::nullopt;
            }
            module.name = path->relative;
            module.sha256 = Attribute(node, "sha256");
            if (!IsSha256(module.sha256)) {
                Fail(error, L"module hash");
                return std::nullopt;
            }
            if (manifest.FindModule(module.name)) {
                Fail(error, L"module given twice");
                return std::nullopt;
            }
            manifest.modules.push_back(std::move(module));
            continue;
        }
        if (!IsElement(node, "component")) {
            Fail(error, L"unknown element");
            return std::nullopt;
        }
        ManifestComponent component;
        if (!ReadComponent(node, component, fileCount, error))
            return std::nullopt;
        if (manifest.Find(component.number)) {
            Fail(error, L"component given twice");
            return std::nullopt;
        }
        manifest.components.push_back(std::move(component));
    }
    return manifest;
}

} // namespace Pendrel
