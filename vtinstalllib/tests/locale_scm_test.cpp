// The thread's language, lower-casing under the product's locale, the MSXML
// class lookup, and the service-control and COM holders.

#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/ui_language.h"
#include "platform/utf16.h"
#include "test_support.h"
#include "vtinstalllib/scm_handle.h"
#include "vtinstalllib/versions.h"

namespace locale_scm_test {

using vtinst_test::WorkFolder;

std::wstring ThreadLanguages()
{
    ULONG count = 0;
    ULONG size = 0;
    GetThreadPreferredUILanguages(MUI_LANGUAGE_NAME | MUI_THREAD_LANGUAGES, &count, nullptr, &size);
    std::wstring list(size, L'\0');
    if (size == 0 || !GetThreadPreferredUILanguages(MUI_LANGUAGE_NAME | MUI_THREAD_LANGUAGES, &count, list.data(), &size))
        return L"";
    return list.substr(0, list.find(L'\0'));
}

TEST(SetLocale, SetsOnlyTheCallingThreadsLocaleAndLanguages)
{
    struct Case {
        wchar_t const* name;
        LCID locale;
        LANGID language;
        wchar_t const* languages;
    } const cases[] = {
        {L"ru-RU", 0x0419, 0x0419, L"ru-RU"},
        {L"en-US", 0x0409, 0x0409, L"en-US"},
        {L"de-DE", 0x0407, 0x0407, L"de-DE"},
        // Unknown to the system: locale 0; the language list refuses it.
        {L"xx-YY", 0, 0, L""},
    };
    for (Case const& c : cases) {
        std::thread([&] {
            SetLocale(c.name);
            EXPECT_EQ(GetThreadLocale(), c.locale) << std::string(c.name, c.name + std::wstring(c.name).size());
            EXPECT_EQ(GetThreadUILanguage(), c.language);
            EXPECT_EQ(ThreadLanguages(), c.languages);
        }).join();
    }
    // Another thread keeps its own.
    std::thread([] { SetLocale(L"ru-RU"); }).join();
    EXPECT_EQ(GetThreadLocale(), 0x0409u);
    EXPECT_EQ(ThreadLanguages(), L"");
}

TEST(MakeLower, LowersLatinAndCyrillicAlike)
{
    struct Case {
        std::wstring text;
        std::wstring lower;
    } const cases[] = {
        {L"ABC xyz 019", L"abc xyz 019"},
        {L"\u041F\u0420\u0418\u0412\u0415\u0422 \u0401\u0416", L"\u043F\u0440\u0438\u0432\u0435\u0442 \u0451\u0436"},
        {L"C:\\PROGRAM FILES\\\u0414\u0410\u041D\u041D\u042B\u0415", L"c:\\program files\\\u0434\u0430\u043D\u043D\u044B\u0435"},
        {L"", L""},
    };
    for (Case const& c : cases) {
        std::wstring text = c.text;
        MakeLower(text);
        EXPECT_EQ(text, c.lower);
    }
}

class MsxmlClass : public WorkFolder {
protected:
    static void Register(wchar_t const* progId, wchar_t const* clsid)
    {
        std::vector<std::uint8_t> data = platform::ToUtf16LeBytes(clsid);
        data.insert(data.end(), {0, 0});
        ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, (std::wstring(progId) + L"\\CLSID").c_str(), nullptr, REG_SZ,
                                  data.data(), static_cast<DWORD>(data.size())),
                  0);
    }
};

TEST_F(MsxmlClass, TheNewestRegisteredDocumentClassIsFound)
{
    CLSID clsid{};
    EXPECT_LT(GetMsxmlClsid(&clsid), 0) << "none registered";
    Register(L"Msxml2.DOMDocument.3.0", L"{F5078F32-C551-11D3-89B9-0000F81FE221}");
    ASSERT_EQ(GetMsxmlClsid(&clsid), S_OK);
    EXPECT_EQ(clsid.Data1, 0xF5078F32u);
    Register(L"Msxml2.DOMDocument.6.0", L"{88D96A05-F192-11D4-A65F-0040963251E5}");
    ASSERT_EQ(GetMsxmlClsid(&clsid), S_OK);
    EXPECT_EQ(clsid.Data1, 0x88D96A05u);
}

TEST(ScmHandle, HoldsOneHandleAndGivesItAway)
{
    CScmHandle empty;
    EXPECT_FALSE(empty);
    EXPECT_FALSE(empty.IsValid());
    empty.Close();
    CScm manager(SC_MANAGER_CONNECT);
    ASSERT_TRUE(manager.IsValid());
    SC_HANDLE const given = manager.Detach();
    EXPECT_NE(given, nullptr);
    EXPECT_FALSE(manager);
    CScmHandle holder(given);
    EXPECT_EQ(holder.GetHandle(), given);
    CScm other(SC_MANAGER_CONNECT);
    holder.Attach(other.Detach());
    EXPECT_TRUE(holder);
    EXPECT_NE(holder.GetHandle(), nullptr);
}

TEST(ComInitGuard, UndoesOnlyWhatItDid)
{
    std::thread([] {
        {
            CComInitGuard const guard;
            EXPECT_EQ(guard.Result(), S_OK);
        }
        // Undone: the thread may choose the other model now.
        HRESULT const again = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        EXPECT_EQ(again, S_OK);
        {
            CComInitGuard const guard;
            EXPECT_EQ(guard.Result(), RPC_E_CHANGED_MODE);
        }
        // The thread's own initialisation stands.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
    }).join();
}

} // namespace locale_scm_test
