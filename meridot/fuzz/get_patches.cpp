// Arbitrary bytes as the "Patches" element an agent sends: only the XML
// library's own failures may come out, and what is read writes again and
// reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/activity_helper.h"
#include "platform/codepage.h"
#include "rix/object_key.h"
#include "rixserver/zem_service.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const ready = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        return true;
    }();
    (void)ready;
    using VelixServer::CActivityHelper;
    std::wstring const text =
        as_wstring(std::string(reinterpret_cast<char const*>(data), size), static_cast<int>(CP_UTF8));
    xml::pdocument const document(text.c_str());
    for (xml::pnode const& node : {document.get_root(), xml::pnode(document)}) {
        SmartPtr<VelixServer::CZemObject::CPatchesInfo> read;
        try {
            read = CActivityHelper::GetPatches(node);
        } catch (EGeneric const&) {
            continue;
        }
        SmartPtr<VelixServer::CZemService> const agent(new VelixServer::CZemService(
            Rix::g_NullKey, Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-1-2-3-1001"), false));
        agent->SetPatchesInfo(read);
        xml::pdocument out;
        xml::pnode root = out << xml::element(L"ZemObject");
        try {
            CActivityHelper::SavePatches(root, agent);
        } catch (EGeneric const&) {
            // A text the document cannot carry (a character XML forbids).
            continue;
        }
        if (CActivityHelper::GetPatches(root >> xml::node(L"Patches"))->m_patches != read->m_patches)
            std::abort();
    }
    return 0;
}
