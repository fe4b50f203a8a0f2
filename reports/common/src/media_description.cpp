#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "platform/format.h"
#include "platform/module.h"
#include "platform/module_list.h"
#include "platform/module_texts.h"
#include "platform/string_resource.h"
#include "reports/common/elid_types.h"
#include "reports/common/product_languages.h"
#include "vtbase/vt_error.h"

namespace {

// The families' names, in each language the product ships in. They live in
// the image of whichever module this library is linked into, which is where
// the description looks first.
constexpr platform::ModuleText kMediaFamilyTexts[] = {
    {0x0409, 3500, L"iButton"},
    {0x0409, 3501, L"eToken"},
    {0x0409, 3502, L"eToken smart card"},
    {0x0409, 3503, L"Removable disk"},
    {0x0409, 3505, L"ruToken"},
    {0x0409, 3506, L"Smart card"},
    {0x0409, 3507, L"JaCarta"},
    {0x0409, 3508, L"ESMART Token"},
    {0x0409, 3510, L"Token of family 10"},
    {0x0409, 3511, L"Token of family 11"},
    {0x0409, 3512, L"Token of family 12"},
    {0x0409, 3513, L"Token of family 13"},
    {0x0419, 3500, L"iButton"},
    {0x0419, 3501, L"eToken"},
    {0x0419, 3502, L"Смарт-карта eToken"},
    {0x0419, 3503, L"Съёмный диск"},
    {0x0419, 3505, L"ruToken"},
    {0x0419, 3506, L"Смарт-карта"},
    {0x0419, 3507, L"JaCarta"},
    {0x0419, 3508, L"ESMART Token"},
    {0x0419, 3510, L"Идентификатор семейства 10"},
    {0x0419, 3511, L"Идентификатор семейства 11"},
    {0x0419, 3512, L"Идентификатор семейства 12"},
    {0x0419, 3513, L"Идентификатор семейства 13"},
};
platform::ModuleTextRegistration const g_mediaFamilyTexts(platform::TextTable::Strings, kMediaFamilyTexts);

enum class MediaIdForm { EightByte, SixByte, HexByFamily };

struct MediaModel {
    std::uint32_t value;
    wchar_t const* name;
};

struct MediaRow {
    std::uint32_t family;
    UINT textId;
    std::vector<MediaModel> models;
    MediaIdForm form;
};

std::vector<MediaRow> const& MediaTable()
{
    static std::vector<MediaRow> const table = {
        {1, 3500,
         {{1, L"DS1990"}, {2, L"DS1991"}, {3, L"DS1992"}, {4, L"DS1993"}, {5, L"DS1994"}, {6, L"DS1995"}, {7, L"DS1996"}},
         MediaIdForm::EightByte},
        {2, 3501, {{1, L"R2"}, {2, L"Pro"}, {3, L"Pro Java"}}, MediaIdForm::SixByte},
        {7, 3502, {{1, L"Pro"}, {2, L"Pro Java"}}, MediaIdForm::SixByte},
        {4, 3503, {{1, L"3.5\""}, {2, L"5.25\""}, {4, L"8\""}}, MediaIdForm::EightByte},
        {6, 3505, {}, MediaIdForm::HexByFamily},
        {3, 3506, {}, MediaIdForm::HexByFamily},
        {8, 3507, {}, MediaIdForm::HexByFamily},
        {9, 3508, {}, MediaIdForm::HexByFamily},
        {10, 3510, {}, MediaIdForm::HexByFamily},
        {11, 3511, {}, MediaIdForm::HexByFamily},
        {12, 3512, {}, MediaIdForm::HexByFamily},
        {13, 3513, {}, MediaIdForm::HexByFamily},
    };
    return table;
}

std::wstring MediaHexByFamily(std::uint32_t family, BYTE const* id)
{
    unsigned long long number = 0;
    for (int i = 7; i >= 0; --i)
        number = (number << 8) | id[i];
    int width = 16;
    if (family == 2 || family == 9)
        width = 12;
    else if (family == 3 || family == 6 || family == 12)
        width = 8;
    else if (family == 13)
        width = 14;
    return platform::FormatW(L"%0*llX", width, number);
}

std::wstring MediaIdText(MediaIdForm form, std::uint32_t family, BYTE const* id)
{
    switch (form) {
    case MediaIdForm::EightByte:
        return platform::FormatW(L"%02X-%02X%02X%02X%02X%02X%02X-%02X", id[7], id[6], id[5], id[4], id[3], id[2],
                                 id[1], id[0]);
    case MediaIdForm::SixByte:
        return platform::FormatW(L"%02X %02X %02X %02X %02X %02X", id[5], id[4], id[3], id[2], id[1], id[0]);
    case MediaIdForm::HexByFamily:
        break;
    }
    return MediaHexByFamily(family, id);
}

// The hardware library's texts when it is in the process already (it is
// never loaded for this), else this module's own, else the program's.
HMODULE MediaResourceModule()
{
    for (platform::LoadedModule const& module : platform::LoadedModules()) {
        std::string name = platform::ModuleNameFromPath(module.path);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "vthwapi")
            return reinterpret_cast<HMODULE>(module.base);
    }
    HMODULE self = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<wchar_t const*>(&MediaResourceModule), &self))
        return self;
    return GetModuleHandleW(nullptr);
}

// The work text holds 255 characters; what would go past them is cut.
constexpr std::size_t kMediaWorkChars = 255;

void MediaAppend(std::wstring& work, std::wstring const& part, bool separated)
{
    if (part.empty())
        return;
    if (separated && !work.empty())
        work.push_back(L' ');
    work += part;
    if (work.size() > kMediaWorkChars)
        work.resize(kMediaWorkChars);
}

} // namespace

DWORD VtHwGetMediaDescriptionEx(DWORD flags, DWORD type, BYTE const* identifier, wchar_t* text, DWORD* size)
{
    i18n::CPrefferedProductLanguages<i18n::tlm_error_handler> const languages(GetProductLanguages());
    if (!text || !size)
        return 0xE60A0001u;
    try {
        std::wstring work;
        std::uint32_t const family = type & 0xFFFFu;
        std::uint32_t const model = (type >> 16) & 0xFFu;
        auto const& table = MediaTable();
        auto const row = std::find_if(table.begin(), table.end(), [&](MediaRow const& r) { return r.family == family; });
        if (row != table.end()) {
            if (flags & kMediaDescriptionFamily) {
                HMODULE const module = MediaResourceModule();
                wchar_t const* resource = nullptr;
                int const length = LoadStringW(module, row->textId, reinterpret_cast<wchar_t*>(&resource), 0);
                if (length > 0 && resource) {
                    MediaAppend(work, std::wstring(resource, static_cast<std::size_t>(length)), false);
                } else {
                    wchar_t path[261] = {};
                    GetModuleFileNameW(module, path, 260);
                    OutputDebugStringW(platform::FormatW(L"VtHwGetMediaDescriptionEx. Ошибка загрузки строчного "
                                                         L"ресурса с идентификатором %u из модуля:\n    '%s'",
                                                         row->textId, path)
                                           .c_str());
                }
            }
            if (flags & kMediaDescriptionModel) {
                for (MediaModel const& m : row->models)
                    if (m.value == model) {
                        MediaAppend(work, m.name, true);
                        break;
                    }
            }
            if ((flags & kMediaDescriptionId) && identifier)
                MediaAppend(work, MediaIdText(row->form, family, identifier), true);
        } else {
            if (flags & kMediaDescriptionFamily)
                MediaAppend(work, L"Unknown", false);
            if ((flags & kMediaDescriptionId) && identifier)
                MediaAppend(work, MediaHexByFamily(family, identifier), true);
        }
        DWORD const n = static_cast<DWORD>(work.size());
        if (n + 1 > *size) {
            *size = n + 1;
            return 0xE60A000Du;
        }
        std::wmemcpy(text, work.c_str(), n + 1);
        *size = n;
        return 0;
    } catch (VtBase::CVtError const& error) {
        return error.GetCode();
    }
}
