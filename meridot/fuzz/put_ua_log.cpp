// Arbitrary "PutUALog" bodies and alert files through the intake's readers:
// the input's first line is the body, the rest the attachment's bytes,
// read with and without a filter in use. Only the EGeneric family may come
// out, the events never outnumber the records read, and the filtered file
// never holds more records than passed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/ua_log_activities.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static platform::ScopedMachineRoot const root;
    static bool const ready = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        std::filesystem::create_directories(root.Path() + "/c/in");
        return true;
    }();
    (void)ready;
    std::string const input(reinterpret_cast<char const*>(data), size);
    std::size_t const split = input.find('\n');
    std::string const head = input.substr(0, split);
    std::string const file = split == std::string::npos ? std::string() : input.substr(split + 1);

    std::wstring body;
    for (char const c : head)
        body += static_cast<wchar_t>(static_cast<unsigned char>(c));
    try {
        VelixServer::CPutUALogActivity::CBodyCounters const parsed = VelixServer::CPutUALogActivity::ParseBody(body);
        if (!parsed.counters || (parsed.marker != 0 && parsed.counters->m_counts.empty()))
            std::abort();
    } catch (EGeneric const&) {
    }

    std::wstring const path = L"C:\\in\\fuzz.xml";
    std::ofstream(platform::HostPathFromWindows(path), std::ios::binary) << file;
    SmartPtr<VelixServer::CUaFilter> const filter(new VelixServer::CUaFilter);
    filter->m_valid = filter->m_enable = true;
    filter->m_rules = {{L"r", L"Audit", 2, {4625}}};
    for (bool const filtered : {false, true}) {
        try {
            auto const read = VelixServer::CPutUALogActivity::ReadUaFile(
                path, filtered ? SmartPtr<VelixServer::CUaFilter const>(filter) : SmartPtr<VelixServer::CUaFilter const>(),
                3);
            if (read.filteredCount > read.events.size() || read.filteredPath.empty() == filtered)
                std::abort();
        } catch (EGeneric const&) {
        }
    }
    return 0;
}
