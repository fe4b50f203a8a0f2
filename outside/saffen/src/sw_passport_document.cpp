// The check of a handed-in passport or signature file, on libxml2's
// streaming reader: the document is never built, so a large passport costs
// its bytes and no tree.

#include "sw_passport_document.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace VelixServer::passport_document {

namespace {

bool SwPassportDocumentNamed(xmlTextReaderPtr reader, char const* name)
{
    xmlChar const* const local = xmlTextReaderConstLocalName(reader);
    return local && std::strcmp(reinterpret_cast<char const*>(local), name) == 0 &&
           !xmlTextReaderConstNamespaceUri(reader);
}

struct ReaderDeleter {
    void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

} // namespace

bool Check(std::string_view bytes, char const* rootName, std::string const* uniqueId)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    std::unique_ptr<xmlTextReader, ReaderDeleter> const reader(
        xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!reader)
        return false;
    bool rootSeen = false;
    bool inId = false;
    bool idSeen = false;
    std::string idText;
    int status = 0;
    while ((status = xmlTextReaderRead(reader.get())) == 1) {
        int const type = xmlTextReaderNodeType(reader.get());
        int const depth = xmlTextReaderDepth(reader.get());
        if (depth == 0 && type == XML_READER_TYPE_ELEMENT) {
            if (rootSeen || !SwPassportDocumentNamed(reader.get(), rootName))
                return false;
            rootSeen = true;
        } else if (depth == 1 && type == XML_READER_TYPE_ELEMENT && !idSeen && SwPassportDocumentNamed(reader.get(), "UniqueId")) {
            if (xmlTextReaderIsEmptyElement(reader.get()))
                idSeen = true;
            else
                inId = true;
        } else if (depth == 1 && type == XML_READER_TYPE_END_ELEMENT && inId) {
            inId = false;
            idSeen = true;
        } else if (inId && (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                            type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE)) {
            if (xmlChar const* const value = xmlTextReaderConstValue(reader.get()))
                idText += reinterpret_cast<char const*>(value);
        }
    }
    if (status != 0 || !rootSeen)
        return false;
    return !uniqueId || (idSeen && idText == *uniqueId);
}

} // namespace VelixServer::passport_document
