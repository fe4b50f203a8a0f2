#include "vtpatch/description.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace vtpatch {
namespace {

std::wstring Widen(std::string const& utf8)
{
    // Product codes and version numbers are ASCII; anything else cannot match.
    std::wstring wide;
    for (unsigned char c : utf8)
        wide.push_back(c < 0x80 ? static_cast<wchar_t>(c) : L'?');
    return wide;
}

// A relative path of plain names only: nothing may land outside the install
// folder.
bool SafeRelative(std::string& path)
{
    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (path.empty() || path.front() == '/' || path.find(':') != std::string::npos)
        return false;
    for (fs::path const& part : fs::path(path))
        if (part == ".." || part == "." || part.empty())
            return false;
    return true;
}

xmlNode* Child(xmlNode* parent, char const* name)
{
    for (xmlNode* node = parent ? parent->children : nullptr; node; node = node->next)
        if (node->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<char const*>(node->name)) == name)
            return node;
    return nullptr;
}

std::string Text(xmlNode* node)
{
    xmlChar* const content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<char const*>(content) : "";
    xmlFree(content);
    return text;
}

long Attribute(xmlNode* node, char const* name)
{
    xmlChar* const value = xmlGetProp(node, reinterpret_cast<xmlChar const*>(name));
    long const number = value ? std::strtol(reinterpret_cast<char const*>(value), nullptr, 10) : 0;
    xmlFree(value);
    return number;
}

} // namespace

std::optional<Description> ParseDescription(std::string const& bytes)
{
    // No network, no entities, no DTD: the description is plain data.
    xmlDoc* const document = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "Info.xml", nullptr,
                                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!document)
        return std::nullopt;
    std::optional<Description> result;
    xmlNode* const item = Child(xmlDocGetRootElement(document), "SoftItem");
    xmlNode* const version = Child(item, "Version");
    xmlNode* const product = Child(item, "ProductCode");
    if (version && product) {
        Description d;
        d.version = std::to_wstring(Attribute(version, "Major")) + L"." + std::to_wstring(Attribute(version, "Minor")) +
                    L"." + std::to_wstring(Attribute(version, "BuildMajor")) + L"." +
                    std::to_wstring(Attribute(version, "BuildMinor"));
        d.productCode = Widen(Text(product));
        bool valid = true;
        for (xmlNode* node = Child(item, "Files") ? Child(item, "Files")->children : nullptr; node; node = node->next) {
            if (node->type != XML_ELEMENT_NODE || std::string(reinterpret_cast<char const*>(node->name)) != "File")
                continue;
            xmlChar* const path = xmlGetProp(node, reinterpret_cast<xmlChar const*>("Path"));
            PatchFile file{path ? reinterpret_cast<char const*>(path) : "", Text(node)};
            xmlFree(path);
            valid = valid && SafeRelative(file.path);
            d.files.push_back(std::move(file));
        }
        if (valid)
            result = d;
    }
    xmlFreeDoc(document);
    return result;
}

} // namespace vtpatch
