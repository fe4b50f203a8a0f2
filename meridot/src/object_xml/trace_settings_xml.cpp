// The trace settings of a computer as the "TraceSettings" element of its
// object XML, written into replies and read back from requests.

#include <cstdint>
#include <iterator>
#include <string>

#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "object_xml_forms.h"
#include "tiberan/trace_settings.h"

namespace VelixServer {

namespace {

struct TraceBit {
    wchar_t const* name;
    std::uint32_t bit;
};

// In the order of their bits, which is the order they are written in.
constexpr TraceBit kEventTypes[] = {
    {L"expandedRegistration", 0x1},
    {L"normalEvents", 0x2},
    {L"errors", 0x4},
    {L"criticalErrors", 0x8},
};

constexpr TraceBit kOutputs[] = {
    {L"outputToFile", 0x1},    {L"outputToDebugView", 0x8}, {L"addTraceInfoToFile", 0x100}, {L"milliseconds", 0x400},
    {L"processID", 0x800},     {L"sessionID", 0x4000},      {L"moduleName", 0x8000},
};

// Bits of the output mask without an attribute that a read item always has.
constexpr std::uint32_t kAlwaysOutputs = 0x1000 | 0x2000;

void TraceSettingsXmlPutText(xml::pnode& element, wchar_t const* name, std::wstring const& value)
{
    element << xml::attribute(name) << value;
}

void PutBits(xml::pnode& element, wchar_t const* child, TraceBit const* first, TraceBit const* last,
             std::uint32_t mask)
{
    xml::pnode node = element << xml::element(child);
    for (TraceBit const* b = first; b != last; ++b)
        node << xml::attribute(b->name) << object_xml::OnOff((mask & b->bit) != 0);
}

void GetBits(xml::pnode const& element, wchar_t const* child, TraceBit const* first, TraceBit const* last,
             std::uint32_t& values, std::uint32_t& present)
{
    xml::pnode const node = element >> xml::element(child);
    if (!node.valid())
        return;
    for (TraceBit const* b = first; b != last; ++b)
        CActivityHelper::GetTraceAttribute(node, b->name, b->bit, values, present);
}

// The attributes that "Common" and "Module" share under their own names.
void LoadItemHeader(xml::pnode const& element, wchar_t const* pathName, wchar_t const* useCommonName,
                    Tiberan::CTraceSettings::CItem& item)
{
    if (xml::pnode const path = element >> xml::attribute(pathName); path.valid()) {
        item.m_path = path.get_text().wstr();
        item.m_pathPresent = true;
    }
    if (xml::pnode const commonFile = element >> xml::attribute(L"commonFile"); commonFile.valid()) {
        item.m_commonFile = commonFile.get_value().as_wstring() == L"on";
        item.m_commonFilePresent = true;
    }
    if (xml::pnode const useCommon = element >> xml::attribute(useCommonName); useCommon.valid()) {
        item.m_useCommon = useCommon.get_value().as_ulong();
        item.m_useCommonPresent = true;
    }
    CActivityHelper::LoadTraceItem(element, item);
}

} // namespace

void CActivityHelper::SaveTraceSettings(xml::pnode& element, SmartPtr<Tiberan::CTraceSettings const> const& settings,
                                        bool rebootRequired)
{
    xml::pnode traceSettings = element << xml::element(L"TraceSettings");
    traceSettings << xml::attribute(L"rebootRequired") << (rebootRequired ? L"true" : L"false");
    xml::pnode common = traceSettings << xml::element(L"Common");
    xml::pnode modules = traceSettings << xml::element(L"Modules");

    if (!settings) {
        TraceSettingsXmlPutText(common, L"traceDir", std::wstring());
        common << xml::attribute(L"commonFile") << object_xml::OnOff(false);
        common << xml::attribute(L"forceCommonSettings") << ULONG{0};
        SaveTraceItemDefault(common);
        return;
    }

    Tiberan::CTraceSettings::CItem const& c = settings->m_common;
    TraceSettingsXmlPutText(common, L"traceDir", c.m_path);
    common << xml::attribute(L"commonFile") << object_xml::OnOff(c.m_commonFile);
    common << xml::attribute(L"forceCommonSettings") << ULONG{c.m_useCommon};
    SaveTraceItem(common, c);

    for (auto const& [name, item] : settings->m_modules) {
        xml::pnode module = modules << xml::element(L"Module");
        TraceSettingsXmlPutText(module, L"name", name);
        module << xml::attribute(L"commonFile") << object_xml::OnOff(item.m_commonFile);
        TraceSettingsXmlPutText(module, L"filePath", item.m_path);
        module << xml::attribute(L"takeFromCommonSettings") << ULONG{item.m_useCommon};
        SaveTraceItem(module, item);
    }
}

void CActivityHelper::SaveTraceItem(xml::pnode& element, Tiberan::CTraceSettings::CItem const& item)
{
    PutBits(element, L"EventTypes", std::begin(kEventTypes), std::end(kEventTypes), item.m_eventTypes);
    PutBits(element, L"OutputSettings", std::begin(kOutputs), std::end(kOutputs), item.m_outputs);
}

void CActivityHelper::SaveTraceItemDefault(xml::pnode& element)
{
    PutBits(element, L"EventTypes", std::begin(kEventTypes), std::end(kEventTypes), 0);
    PutBits(element, L"OutputSettings", std::begin(kOutputs), std::end(kOutputs), 0);
}

SmartPtr<Tiberan::CTraceSettings> CActivityHelper::LoadTraceSettings(xml::pnode const& node)
{
    if (!node.valid())
        return SmartPtr<Tiberan::CTraceSettings>();
    xml::pnode const element =
        node.get_name().wstr() == L"TraceSettings" ? node : node >> xml::element(L"TraceSettings");
    if (!element.valid())
        return SmartPtr<Tiberan::CTraceSettings>();

    SmartPtr<Tiberan::CTraceSettings> const settings(new Tiberan::CTraceSettings());
    if (xml::pnode const common = element >> xml::element(L"Common"); common.valid())
        LoadItemHeader(common, L"traceDir", L"forceCommonSettings", settings->m_common);

    xml::pnodelist modules = element >> xml::nodelist(L"Modules/Module");
    for (xml::pnode module = modules.nextnode(); module.valid(); module = modules.nextnode()) {
        std::wstring const name = module.get_checked_attribute(L"name").get_text().wstr();
        if (name.empty())
            continue;
        Tiberan::CTraceSettings::CItem item;
        LoadItemHeader(module, L"filePath", L"takeFromCommonSettings", item);
        settings->AddModule(name, item);
    }
    return settings;
}

void CActivityHelper::LoadTraceItem(xml::pnode const& element, Tiberan::CTraceSettings::CItem& item)
{
    item.m_outputs |= kAlwaysOutputs;
    item.m_outputsPresent |= kAlwaysOutputs;
    GetBits(element, L"EventTypes", std::begin(kEventTypes), std::end(kEventTypes), item.m_eventTypes,
            item.m_eventTypesPresent);
    GetBits(element, L"OutputSettings", std::begin(kOutputs), std::end(kOutputs), item.m_outputs,
            item.m_outputsPresent);
}

void CActivityHelper::GetTraceAttribute(xml::pnode const& element, wchar_t const* name, std::uint32_t bit,
                                        std::uint32_t& values, std::uint32_t& present)
{
    xml::pnode const attribute = element >> xml::attribute(name);
    if (!attribute.valid())
        return;
    present |= bit;
    if (attribute.get_value() == _value_t(L"on"))
        values |= bit;
}

} // namespace VelixServer
