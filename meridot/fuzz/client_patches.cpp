// Arbitrary bytes as the patch text an agent left in the client registry:
// the load's reader never lets an error out, a text it refuses gives no
// patches and sets the flag, and one it takes reads as the patch reader does.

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
#include "meridot/config/load_zem_configuration_activity.h"
#include "platform/codepage.h"

namespace {

struct Load : VelixServer::CLoadZemConfigurationActivity {
    using CLoadZemConfigurationActivity::CreatePatchesInfo;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const ready = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        return true;
    }();
    (void)ready;
    std::wstring const text =
        as_wstring(std::string(reinterpret_cast<char const*>(data), size), static_cast<int>(CP_UTF8));
    bool failed = false;
    SmartPtr<VelixServer::CZemObject::CPatchesInfo> const read = Load::CreatePatchesInfo(nullptr, text, failed);
    if (!read)
        std::abort();
    if (failed) {
        if (!read->m_patches.empty())
            std::abort();
        return 0;
    }
    if (text.empty()) {
        if (!read->m_patches.empty())
            std::abort();
        return 0;
    }
    xml::pdocument const document(text.c_str());
    if (VelixServer::CActivityHelper::GetPatches(document.get_root())->m_patches != read->m_patches)
        std::abort();
    return 0;
}
