#include "repository_index.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/codepage.h"

namespace VelixServer::detail {

namespace {

xmlChar const* X(char const* text) { return reinterpret_cast<xmlChar const*>(text); }

void InitLibxml()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

std::wstring FromUtf8(char const* text)
{
    int const length = static_cast<int>(std::strlen(text));
    if (length == 0)
        return {};
    int const needed = MultiByteToWideChar(CP_UTF8, 0, text, length, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(needed > 0 ? needed : 0), L'\0');
    if (needed > 0)
        MultiByteToWideChar(CP_UTF8, 0, text, length, out.data(), needed);
    return out;
}

bool IsXmlChar(wchar_t c)
{
    auto const u = static_cast<std::uint32_t>(c);
    return u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD) ||
           (u >= 0x10000 && u <= 0x10FFFF);
}

std::string ToXmlUtf8(std::wstring text)
{
    for (wchar_t& c : text) {
        if (!IsXmlChar(c))
            c = L'\uFFFD';
    }
    if (text.empty())
        return {};
    int const length = static_cast<int>(text.size());
    int const needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
    if (needed > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), needed, nullptr, nullptr);
    return out;
}

bool RepositoryIndexNamed(xmlNode const* node, char const* name)
{
    return node->type == XML_ELEMENT_NODE && node->ns == nullptr && xmlStrcmp(node->name, X(name)) == 0;
}

// Only elements matter; text between them must be blank, comments pass.
bool OnlyBlank(xmlNode const* node)
{
    if (node->type == XML_COMMENT_NODE)
        return true;
    if (node->type != XML_TEXT_NODE)
        return false;
    for (xmlChar const* p = node->content; p && *p; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
            return false;
    }
    return true;
}

// The attributes of the element, each known and present at most once.
class CAttributes {
public:
    CAttributes(xmlNode const* node, std::initializer_list<char const*> known) : m_node(node)
    {
        for (xmlAttr const* a = node->properties; a; a = a->next) {
            bool found = false;
            for (char const* name : known)
                found = found || (a->ns == nullptr && xmlStrcmp(a->name, X(name)) == 0);
            m_valid = m_valid && found;
        }
    }
    bool Valid() const { return m_valid; }

    bool Text(char const* name, std::wstring& out) const
    {
        xmlChar* value = xmlGetNoNsProp(m_node, X(name));
        if (!value)
            return false;
        out = FromUtf8(reinterpret_cast<char const*>(value));
        xmlFree(value);
        return true;
    }

    // Plain decimal digits, no sign or blank.
    bool Unsigned(char const* name, std::uint32_t& out) const
    {
        xmlChar* value = xmlGetNoNsProp(m_node, X(name));
        if (!value)
            return false;
        bool ok = *value != 0;
        std::uint64_t number = 0;
        for (xmlChar const* p = value; ok && *p; ++p) {
            ok = *p >= '0' && *p <= '9';
            number = number * 10 + static_cast<unsigned>(*p - '0');
            ok = ok && number <= 0xFFFFFFFFu;
        }
        xmlFree(value);
        out = static_cast<std::uint32_t>(number);
        return ok;
    }

    bool Seconds(char const* name, long long& out) const
    {
        xmlChar* value = xmlGetNoNsProp(m_node, X(name));
        if (!value)
            return false;
        char const* text = reinterpret_cast<char const*>(value);
        bool ok = (*text >= '0' && *text <= '9') || (*text == '-' && text[1] >= '0' && text[1] <= '9');
        char* end = nullptr;
        errno = 0;
        out = ok ? std::strtoll(text, &end, 10) : 0;
        ok = ok && errno == 0 && end && *end == 0;
        xmlFree(value);
        return ok;
    }

private:
    xmlNode const* m_node;
    bool m_valid = true;
};

bool ReadPatchInfo(xmlNode const* node, IRepositoryService::CPatchInfo& info)
{
    CAttributes const attributes(node, {"severity", "packet"});
    if (!attributes.Valid() || !attributes.Text("severity", info.severity) || !attributes.Text("packet", info.packet))
        return false;
    for (xmlNode const* child = node->children; child; child = child->next) {
        if (OnlyBlank(child))
            continue;
        if (!RepositoryIndexNamed(child, "Component") || child->properties)
            return false;
        std::wstring name;
        for (xmlNode const* text = child->children; text; text = text->next) {
            if (text->type != XML_TEXT_NODE)
                return false;
            name += FromUtf8(reinterpret_cast<char const*>(text->content));
        }
        info.components.insert(std::move(name));
    }
    return true;
}

bool ReadSoftware(xmlNode const* node, IRepositoryService::SoftwareList& list)
{
    CAttributes const attributes(node, {"type", "version", "build", "name", "buildDate", "description"});
    IRepositoryService::CSoftwareId id;
    IRepositoryService::CSoftwareInfo info;
    long long seconds = 0;
    if (!attributes.Valid() || !attributes.Unsigned("type", id.type) || !attributes.Unsigned("version", id.version) ||
        !attributes.Unsigned("build", id.build) || !attributes.Text("name", info.name) ||
        !attributes.Seconds("buildDate", seconds) || !attributes.Text("description", info.description))
        return false;
    std::optional<std::wstring> path = PackageRelativePath(id.type, id.version, id.build);
    if (!path)
        return false;
    info.path = std::move(*path);
    info.buildDate = seconds;
    for (xmlNode const* child = node->children; child; child = child->next) {
        if (OnlyBlank(child))
            continue;
        if (!RepositoryIndexNamed(child, "PatchInfo") || info.patchInfo)
            return false;
        info.patchInfo = std::make_unique<IRepositoryService::CPatchInfo>();
        if (!ReadPatchInfo(child, *info.patchInfo))
            return false;
    }
    return list.emplace(id, std::move(info)).second;
}

struct CDocument {
    xmlDocPtr doc;
    ~CDocument()
    {
        if (doc)
            xmlFreeDoc(doc);
    }
};

} // namespace

std::optional<std::wstring> PackageRelativePath(std::uint32_t type, std::uint32_t version, std::uint32_t build)
{
    wchar_t const* kind = type == IRepositoryService::Install ? L"install\\"
                          : type == IRepositoryService::Patch ? L"patch\\"
                                                              : nullptr;
    if (!kind)
        return std::nullopt;
    return kind + std::to_wstring(version) + L"." + std::to_wstring(build);
}

bool ReadRepositoryIndex(char const* data, std::size_t size, IRepositoryService::SoftwareList& list)
{
    list.clear();
    if (size > kMaxIndexBytes)
        return false;
    InitLibxml();
    // No network, no entity expansion; a document type is refused below.
    CDocument document{xmlReadMemory(data, static_cast<int>(size), "repository.xml", nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)};
    if (!document.doc || document.doc->intSubset || document.doc->extSubset)
        return false;
    xmlNode const* root = xmlDocGetRootElement(document.doc);
    if (!root || !RepositoryIndexNamed(root, "Repository"))
        return false;
    CAttributes const attributes(root, {"version"});
    std::uint32_t version = 0;
    if (!attributes.Valid() || !attributes.Unsigned("version", version) || version != 1)
        return false;
    bool ok = true;
    for (xmlNode const* child = root->children; ok && child; child = child->next) {
        if (OnlyBlank(child))
            continue;
        ok = RepositoryIndexNamed(child, "Software") && list.size() < kMaxIndexEntries && ReadSoftware(child, list);
    }
    if (!ok)
        list.clear();
    return ok;
}

std::string WriteRepositoryIndex(IRepositoryService::SoftwareList const& list)
{
    InitLibxml();
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlTextWriterPtr writer = buffer ? xmlNewTextWriterMemory(buffer, 0) : nullptr;
    bool ok = writer != nullptr;
    auto const check = [&ok](int rc) { ok = ok && rc >= 0; };
    auto const attribute = [&](char const* name, std::string const& value) {
        if (ok)
            check(xmlTextWriterWriteAttribute(writer, X(name), X(value.c_str())));
    };
    if (ok) {
        check(xmlTextWriterSetIndent(writer, 1));
        check(xmlTextWriterStartDocument(writer, "1.0", "UTF-8", nullptr));
        check(xmlTextWriterStartElement(writer, X("Repository")));
        attribute("version", "1");
    }
    for (auto const& [id, info] : list) {
        if (!ok)
            break;
        check(xmlTextWriterStartElement(writer, X("Software")));
        attribute("type", std::to_string(id.type));
        attribute("version", std::to_string(id.version));
        attribute("build", std::to_string(id.build));
        attribute("name", ToXmlUtf8(info.name));
        attribute("buildDate", std::to_string(static_cast<long long>(info.buildDate)));
        attribute("description", ToXmlUtf8(info.description));
        if (ok && info.patchInfo) {
            check(xmlTextWriterStartElement(writer, X("PatchInfo")));
            attribute("severity", ToXmlUtf8(info.patchInfo->severity));
            attribute("packet", ToXmlUtf8(info.patchInfo->packet));
            for (std::wstring const& component : info.patchInfo->components) {
                if (ok)
                    check(xmlTextWriterWriteElement(writer, X("Component"), X(ToXmlUtf8(component).c_str())));
            }
            if (ok)
                check(xmlTextWriterEndElement(writer));
        }
        if (ok)
            check(xmlTextWriterEndElement(writer));
    }
    if (ok) {
        check(xmlTextWriterEndDocument(writer));
        check(xmlTextWriterFlush(writer));
    }
    std::string out;
    if (ok)
        out.assign(reinterpret_cast<char const*>(xmlBufferContent(buffer)),
                   static_cast<std::size_t>(xmlBufferLength(buffer)));
    if (writer)
        xmlFreeTextWriter(writer);
    if (buffer)
        xmlBufferFree(buffer);
    return out;
}

} // namespace VelixServer::detail
