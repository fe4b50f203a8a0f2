// The administration objects over a real applicationHost.config, which
// xmllint reads back after a commit.

#include "iis/admin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"

namespace {

namespace fs = std::filesystem;

// Drives the administration objects through their interfaces, as a client would, over a copy of a
// sample configuration file. The fixture puts the copy in place for each test, and its Sites
// helper goes from a new manager to the sites collection. Results are checked through the objects,
// by comparing the file's text, and by running xmllint on the file as a separate process. The
// expected names and counts are those of the sample, so changing it means changing them too.
std::string Slurp(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns what the command prints. Its exit status is dropped, so callers add 2>&1 to have error
// messages appear in the compared text.
std::string Shell(std::string const& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[512];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// Owns one COM reference and releases it at scope end. The overloaded & hands out the inner
// pointer for use as an out parameter; it does not release a pointer already held, so it is meant
// for an empty Ref.
template <class T>
struct Ref {
    T* p = nullptr;
    ~Ref()
    {
        if (p)
            p->Release();
    }
    T** operator&() { return &p; }
    T* operator->() const { return p; }
};

// A ULONG makes a VT_UI4 variant, one of the two types the collections accept as an index.
_variant_t Index(ULONG i)
{
    return _variant_t(i);
}

std::wstring Text(IAppHostElement* element, wchar_t const* name)
{
    Ref<IAppHostProperty> property;
    // The temporary _bstr_t lives until the end of the full expression, so its BSTR is valid
    // throughout the call.
    EXPECT_EQ(element->GetPropertyByName(_bstr_t(name).GetBSTR(), &property), S_OK);
    BSTR value = nullptr;
    EXPECT_EQ(property->get_StringValue(&value), S_OK);
    std::wstring const text = value ? platform::FromUtf16(value, SysStringLen(value)) : std::wstring();
    SysFreeString(value);
    return text;
}

class IisAdmin : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(fs::path(iis::ConfigurationPath()).parent_path());
        // copy_file without options fails if the target exists, so each test depends on starting
        // without a configuration file.
        fs::copy_file(VELIX_IIS_CONFIG, iis::ConfigurationPath());
    }

    HRESULT Sites(IAppHostWritableAdminManager** manager, IAppHostElementCollection** sites)
    {
        HRESULT hr = IisCoCreateInstance(CLSID_AppHostWritableAdminManager, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IAppHostWritableAdminManager, reinterpret_cast<void**>(manager));
        if (FAILED(hr))
            return hr;
        Ref<IAppHostElement> section;
        hr = (*manager)->GetAdminSection(_bstr_t(L"system.applicationHost/sites").GetBSTR(), _bstr_t(L"MACHINE/WEBROOT/APPHOST").GetBSTR(),
                                         &section);
        // The section is released on return, yet the collection stays usable because it shares
        // ownership of the document.
        return FAILED(hr) ? hr : section->get_Collection(sites);
    }

    // As a member it is constructed before SetUp runs, so the paths used there are already
    // resolved with it in place.
    platform::ScopedMachineRoot m_root;
};

TEST_F(IisAdmin, SitesAndBindingsReadInOrderAndADeletionReachesTheFileOnlyAtCommit)
{
    Ref<IAppHostWritableAdminManager> manager;
    Ref<IAppHostElementCollection> sites;
    ASSERT_EQ(Sites(&manager.p, &sites.p), S_OK);
    DWORD count = 0;
    ASSERT_EQ(sites->get_Count(&count), S_OK);
    ASSERT_EQ(count, 2u);
    Ref<IAppHostElement> site;
    ASSERT_EQ(sites->get_Item(Index(1), &site), S_OK);
    EXPECT_EQ(Text(site.p, L"name"), L"VantorelSite");
    Ref<IAppHostElement> none;
    // With two sites, 2 is the first index out of range.
    EXPECT_EQ(sites->get_Item(Index(2), &none), HRESULT_INDEX_NOT_FOUND);

    Ref<IAppHostElement> first;
    ASSERT_EQ(sites->get_Item(Index(0), &first), S_OK);
    Ref<IAppHostChildElementCollection> children;
    ASSERT_EQ(first->get_ChildElements(&children), S_OK);
    Ref<IAppHostElement> bindingsElement;
    ASSERT_EQ(children->get_Item(_variant_t(L"bindings"), &bindingsElement), S_OK);
    Ref<IAppHostElementCollection> bindings;
    ASSERT_EQ(bindingsElement->get_Collection(&bindings), S_OK);
    ASSERT_EQ(bindings->get_Count(&count), S_OK);
    ASSERT_EQ(count, 4u);
    Ref<IAppHostElement> binding;
    ASSERT_EQ(bindings->get_Item(Index(1), &binding), S_OK);
    EXPECT_EQ(Text(binding.p, L"protocol"), L"https");
    EXPECT_EQ(Text(binding.p, L"bindingInformation"), L"*:443:");
    // The property object is still handed out for an attribute that does not exist; just its text
    // is empty.
    EXPECT_EQ(Text(binding.p, L"missing"), L"");

    std::string const before = Slurp(iis::ConfigurationPath());
    ASSERT_EQ(bindings->DeleteElement(Index(1)), S_OK);
    ASSERT_EQ(bindings->get_Count(&count), S_OK);
    EXPECT_EQ(count, 3u);
    // This element was fetched before the deletion. Its node is unlinked but kept by the document,
    // so reading it must still work.
    EXPECT_EQ(Text(binding.p, L"bindingInformation"), L"*:443:"); // still readable
    // The deletion so far exists in memory alone, so the file has to be identical to the copy
    // taken before it.
    EXPECT_EQ(Slurp(iis::ConfigurationPath()), before);
    ASSERT_EQ(manager->CommitChanges(), S_OK);

    std::string const after = Shell("xmllint --xpath \"//site[@id='1']/bindings/binding/@bindingInformation\" '" +
                                    iis::ConfigurationPath() + "' 2>&1");
    // The quotes in the searched text matter: they keep a value that merely contains *:443: from
    // matching.
    EXPECT_EQ(after.find("\"*:443:\""), std::string::npos) << after;
    // Shows that a neighbouring binding survived, and also that the query printed values at all;
    // empty output would pass the check above.
    EXPECT_NE(after.find("\"10.0.0.1:443:host.example\""), std::string::npos) << after;
    std::string const product = Shell("xmllint --xpath \"count(//site[@name='VantorelSite']/bindings/binding)\" '" +
                                      iis::ConfigurationPath() + "' 2>&1");
    // The other site's bindings must be untouched by the commit. xmllint ends the number with a
    // newline.
    EXPECT_EQ(product, "3\n");

    // A manager dropped without a commit changes nothing.
    {
        // The inner scope releases this manager and its collection before the file is read again.
        Ref<IAppHostWritableAdminManager> other;
        Ref<IAppHostElementCollection> otherSites;
        ASSERT_EQ(Sites(&other.p, &otherSites.p), S_OK);
        ASSERT_EQ(otherSites->DeleteElement(Index(0)), S_OK);
    }
    EXPECT_NE(Slurp(iis::ConfigurationPath()).find("Default Web Site"), std::string::npos);
}

TEST_F(IisAdmin, WrongPathsAndAMissingFileAreRefused)
{
    Ref<IAppHostWritableAdminManager> manager;
    ASSERT_EQ(IisCoCreateInstance(CLSID_AppHostWritableAdminManager, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IAppHostWritableAdminManager, reinterpret_cast<void**>(&manager)),
              S_OK);
    // One Ref serves all the calls below because each of them is expected to fail, and a failing
    // GetAdminSection leaves the pointer null.
    Ref<IAppHostElement> section;
    EXPECT_EQ(manager->GetAdminSection(_bstr_t(L"system.applicationHost/sites").GetBSTR(), _bstr_t(L"MACHINE/WEBROOT").GetBSTR(), &section),
              E_INVALIDARG);
    EXPECT_EQ(manager->GetAdminSection(_bstr_t(L"system.applicationHost/nothing").GetBSTR(), _bstr_t(L"MACHINE/WEBROOT/APPHOST").GetBSTR(),
                                       &section),
              E_INVALIDARG);
    fs::remove(iis::ConfigurationPath());
    // A new manager is needed: the first one loaded its copy during the "nothing" lookup and would
    // go on answering from memory.
    Ref<IAppHostWritableAdminManager> fresh;
    ASSERT_EQ(IisCoCreateInstance(CLSID_AppHostWritableAdminManager, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IAppHostWritableAdminManager, reinterpret_cast<void**>(&fresh)),
              S_OK);
    EXPECT_EQ(fresh->GetAdminSection(_bstr_t(L"system.applicationHost/sites").GetBSTR(), _bstr_t(L"MACHINE/WEBROOT/APPHOST").GetBSTR(),
                                     &section),
              HRESULT_FILE_NOT_FOUND);
}

TEST_F(IisAdmin, VirtualDirectorySslFlagsThroughAdsi)
{
    struct Case {
        wchar_t const* path;
        HRESULT hr;
        LONG flags;
    };
    // 0x28 is Ssl (0x8) plus SslNegotiateCert (0x20). The refusals cover a site without that
    // directory, a site id that does not exist and a host other than localhost.
    for (Case const& c : {Case{L"IIS://localhost/W3SVC/1/Root/vt5zem", S_OK, 0x28},
                          Case{L"IIS://localhost/W3SVC/1/Root", S_OK, 0},
                          Case{L"IIS://localhost/W3SVC/2/Root/vt5zem", HRESULT_PATH_NOT_FOUND, 0},
                          Case{L"IIS://localhost/W3SVC/9/Root/vt5zem", HRESULT_PATH_NOT_FOUND, 0},
                          Case{L"IIS://elsewhere/W3SVC/1/Root/vt5zem", HRESULT_PATH_NOT_FOUND, 0}}) {
        Ref<IADs> object;
        HRESULT const hr = ADsGetObject(c.path, IID_IADs, reinterpret_cast<void**>(&object));
        EXPECT_EQ(hr, c.hr) << platform::ToUtf16(c.path).size();
        if (SUCCEEDED(hr)) {
            VARIANT value;
            VariantInit(&value);
            ASSERT_EQ(object->Get(_bstr_t(L"AccessSSLFlags").GetBSTR(), &value), S_OK);
            EXPECT_EQ(value.lVal, c.flags);
            VariantClear(&value);
            // An unknown name is refused before the variant is touched.
            EXPECT_EQ(object->Get(_bstr_t(L"Other").GetBSTR(), &value), E_ADS_PROPERTY_NOT_FOUND);
        } else {
            // Starts at 1 so that reading 0 afterwards proves the call wrote it.
            DWORD error = 1;
            wchar_t text[260], provider[260];
            EXPECT_EQ(ADsGetLastError(&error, text, 260, provider, 260), S_OK);
            EXPECT_EQ(error, 0u);
        }
    }
}

} // namespace
