#include "reports/common/elid_types.h"

namespace reports {

namespace {

struct ElidTypeRow {
    wchar_t const* name;
    std::uint32_t code;
};

constexpr ElidTypeRow kElidTypeRows[] = {
    {L"IButton", 0x00000001},      {L"EToken", 0x00000002},       {L"SmartCard", 0x00000003},
    {L"Floppy", 0x00000004},       {L"RuToken", 0x00000006},      {L"EtokenSC", 0x00000007},
    {L"Jacarta", 0x00000008},      {L"ESMART", 0x00000009},       {L"IButton1990", 0x00010001},
    {L"IButton1991", 0x00020001},  {L"IButton1992", 0x00030001},  {L"IButton1993", 0x00040001},
    {L"IButton1994", 0x00050001},  {L"IButton1995", 0x00060001},  {L"IButton1996", 0x00070001},
    {L"ETokenR2", 0x00010002},     {L"ETokenPro", 0x00020002},    {L"ETokenPro_Java", 0x00030002},
    {L"EtokenSCPro", 0x00010007},  {L"EtokenSCJava", 0x00020007}, {L"RuToken10", 0x00010006},
    {L"RuToken20", 0x00020006},    {L"RuTokenEcp", 0x00040006},   {L"RuTokenLite", 0x00080006},
    {L"Floppy3I", 0x00010004},     {L"Floppy5I", 0x00020004},     {L"Floppy8I", 0x00040004},
    {L"FloppyGenericRemovable", 0x00080004},
};

} // namespace

ElidNameToCode const& ElidTypesByName()
{
    static ElidNameToCode const table = [] {
        ElidNameToCode made;
        for (ElidTypeRow const& row : kElidTypeRows)
            made.emplace(row.name, row.code);
        return made;
    }();
    return table;
}

ElidCodeToName const& ElidNamesByCode()
{
    static ElidCodeToName const table = [] {
        ElidCodeToName made;
        for (ElidTypeRow const& row : kElidTypeRows)
            made.emplace(row.code, row.name);
        return made;
    }();
    return table;
}

std::wstring ElidTypeName(std::uint32_t code)
{
    auto const found = ElidNamesByCode().find(code);
    return found == ElidNamesByCode().end() ? std::wstring() : found->second;
}

std::uint32_t ElidDisplayClass(std::uint32_t code)
{
    if (code == 0x00080004u)
        return kDisplayFlash;
    switch (code & 0xFFFFu) {
    case 4:
        return kDisplayFloppy;
    case 2:
    case 6:
    case 7:
    case 8:
    case 9:
    case 13:
        return kDisplayEToken;
    default:
        return kDisplayIButton;
    }
}

wchar_t const* ElidDisplayText(std::uint32_t displayClass)
{
    switch (displayClass) {
    case kDisplayFlash:
        return L"flash";
    case kDisplayFloppy:
        return L"floppy";
    case kDisplayEToken:
        return L"etoken";
    default:
        return L"ibutton";
    }
}

} // namespace reports
