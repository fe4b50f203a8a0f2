// Directory objects written through the layer and read back with ldapsearch.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ldap_directory_env.h"
#include "ldaphelper/exceptions.h"
#include "ldaphelper/ldap_session.h"
#include "platform/security_descriptor.h"

namespace {

using ldap_test::Env;
using ldap_test::LdapTraceRecorder;

// The entry's attribute lines as ldapsearch prints them, sorted (slapd keeps
// its own order of attributes and spelling of the DN).
std::string ldap_readback(std::string const& dn, std::string const& attrs)
{
    int status = 0;
    std::string const out = Env().Search("-s base -b " + yarrick_test::Quote(dn) + " '(objectClass=*)' " + attrs, status);
    if (status != 0)
        return "status " + std::to_string(status) + ": " + out;
    std::istringstream in(out);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line.rfind("dn: ", 0) != 0)
            lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (std::string const& kept : lines)
        sorted += kept + "\n";
    return sorted;
}

TEST(LdapObject, WrittenAndReadBackWithLdapsearch)
{
    {
        auto const opened = Env().OpenAdmin();
        std::wstring const dn = L"CN=Obj1,OU=Work,DC=dom,DC=example";
        opened->remove_object(dn.c_str());
        LdapTraceRecorder traces;
        auto const made = opened->add_object(dn.c_str(), L"dunmarrowVTUEI");
        EXPECT_TRUE(made->is_new());
        made->put(L"cn", L"Obj1");
        made->put(L"objectCategory", L"dunmarrowVTUEI");
        made->put(L"dunmarrowVTUEIId", L"Идентификатор");
        made->put(L"dunmarrowVTUEIType", LdapHelper::attr_value(static_cast<wchar_t const*>(nullptr))); // dropped for a new object
        made->commit();
        EXPECT_FALSE(made->is_new());
        EXPECT_FALSE(made->is_modified());
        EXPECT_TRUE(traces.Has(L"---> commit(CN=Obj1,OU=Work,DC=dom,DC=example): ADD"));
        EXPECT_TRUE(traces.Has(L"Number of attributes: 4"));
        EXPECT_EQ(ldap_readback("CN=Obj1,OU=Work,DC=dom,DC=example", "dunmarrowVTUEIId objectCategory"),
                  "dunmarrowVTUEIId:: 0JjQtNC10L3RgtC40YTQuNC60LDRgtC+0YA=\nobjectCategory: dunmarrowVTUEI\n");

        // Nothing pending: nothing sent, nothing traced.
        traces.Clear();
        made->commit();
        EXPECT_TRUE(traces.Lines().empty());

        // Written back: replace, and an empty value deletes.
        made->put(L"dunmarrowVTUEIId", L"second");
        made->remove(L"objectCategory");
        EXPECT_FALSE(made->is_absent(L"objectCategory"));
        EXPECT_TRUE(made->get(L"objectCategory").count() == 0);
        made->commit();
        EXPECT_TRUE(traces.Has(L"---> commit(CN=Obj1,OU=Work,DC=dom,DC=example): REPLACE"));
        EXPECT_TRUE(traces.Has(L"Remove attribute!"));
        EXPECT_EQ(ldap_readback("CN=Obj1,OU=Work,DC=dom,DC=example", "dunmarrowVTUEIId objectCategory"),
                  "dunmarrowVTUEIId: second\n");

        // A failed write keeps its changes for the next try.
        made->put(L"dunmarrowVTUEIFlags", L"not a number");
        EXPECT_THROW(made->commit(), LdapHelper::CExceptionHandler);
        EXPECT_TRUE(made->is_modified());
        made->put(L"dunmarrowVTUEIFlags", L"3");
        made->commit();
        EXPECT_FALSE(made->is_modified());

        auto const read = opened->open_object(dn.c_str(), {}, false);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->get(L"dunmarrowVTUEIFlags").as_number(), 3u);
        EXPECT_TRUE(read->is_absent(L"objectCategory"));
    }
    {
        // Multi-valued values go and come back as blocks.
        auto const opened = Env().OpenAdmin();
        std::wstring const dn = L"CN=Multi,OU=Work,DC=dom,DC=example";
        opened->remove_object(dn.c_str());
        auto const made = opened->add_object(dn.c_str(), L"container");
        made->put(L"cn", L"Multi");
        made->put(L"description", LdapHelper::attr_value(std::vector<std::string_view>{"one", "two"}));
        made->commit();
        EXPECT_EQ(ldap_readback("CN=Multi,OU=Work,DC=dom,DC=example", "description"),
                  "description: one\ndescription: two\n");
        auto const read = opened->open_object(dn.c_str(), {L"description", L"cn"}, false);
        ASSERT_TRUE(read);
        LdapHelper::attr_value const both = read->get(L"description");
        EXPECT_EQ(both.count(), 2u);
        EXPECT_EQ(both.as_text_list(), (LdapHelper::attr_list{L"one", L"two"}));
        // Written back unchanged: two values again, not one of all the bytes.
        read->put(L"description", both);
        read->put(L"cn", read->get(L"cn"));
        read->commit();
        EXPECT_EQ(ldap_readback("CN=Multi,OU=Work,DC=dom,DC=example", "description cn"),
                  "cn: Multi\ndescription: one\ndescription: two\n");
    }
    {
        // Secrets stay out of the trace.
        auto const opened = Env().OpenAdmin();
        std::wstring const dn = L"CN=Secret,OU=Work,DC=dom,DC=example";
        opened->remove_object(dn.c_str());
        LdapTraceRecorder traces;
        auto const made = opened->add_object(dn.c_str(), L"user");
        made->put(L"cn", L"Secret");
        made->put(L"userPassword", L"top-secret-1");
        made->put(L"description", L"visible");
        made->commit();
        std::wstring const lines = [&] {
            std::wstring all;
            for (std::wstring const& line : traces.Lines())
                all += line + L"\n";
            return all;
        }();
        EXPECT_EQ(lines.find(L"74 6F 70"), std::wstring::npos) << ldap_test::Narrow(lines);
        EXPECT_NE(lines.find(L"Size: 12\nData:\n***"), std::wstring::npos) << ldap_test::Narrow(lines);
        EXPECT_NE(lines.find(L"76 69 73 69 62 6C 65"), std::wstring::npos) << ldap_test::Narrow(lines);
    }
}

TEST(LdapObject, TreesRenamesAndDescriptors)
{
    {
        auto const opened = Env().OpenAdmin();
        Env().Server().Modify("dn: OU=Tree,OU=Work,DC=dom,DC=example\nchangetype: add\nobjectClass: organizationalUnit\n"
                              "ou: Tree\n\ndn: CN=Leaf,OU=Tree,OU=Work,DC=dom,DC=example\nchangetype: add\n"
                              "objectClass: container\ncn: Leaf\n");
        opened->rename_object(L"CN=Leaf,OU=Tree,OU=Work,DC=dom,DC=example", L"CN=Renamed");
        EXPECT_NE(ldap_readback("CN=Renamed,OU=Tree,OU=Work,DC=dom,DC=example", "cn").find("cn: Renamed"),
                  std::string::npos);
        opened->remove_object(L"OU=Tree,OU=Work,DC=dom,DC=example");
        EXPECT_NE(ldap_readback("OU=Tree,OU=Work,DC=dom,DC=example", "ou").find("status 32"), std::string::npos);

        LdapTraceRecorder traces;
        opened->remove_object(L"OU=Tree,OU=Work,DC=dom,DC=example");
        EXPECT_TRUE(traces.Has(L"Object 'OU=Tree,OU=Work,DC=dom,DC=example' NOT FOUND! Nothing to remove."));
        try {
            opened->remove_object(nullptr);
            ADD_FAILURE() << "a null DN was removed";
        } catch (LdapHelper::CExceptionHandler const& e) {
            EXPECT_NE(std::string(e.what()).find(", Code: 34,"), std::string::npos);
        }
    }
    {
        // Security descriptors written and read back.
        auto const opened = Env().OpenAdmin();
        std::wstring const dn = L"CN=Guarded,OU=Work,DC=dom,DC=example";
        opened->remove_object(dn.c_str());
        auto const made = opened->add_object(dn.c_str(), L"dunmarrowVTUEI");
        made->put(L"cn", L"Guarded");
        made->commit();
        auto const read = opened->open_object(dn.c_str(), {L"cn"}, false);
        ASSERT_TRUE(read);
        try {
            read->get_sd();
            ADD_FAILURE() << "a descriptor was read that is not there";
        } catch (LdapHelper::CExceptionHandler const& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Error read SD, Code: 13,", 0), 0u) << e.what();
        }
        std::vector<BYTE> const sd = platform::SecurityDescriptorFromSddl(L"O:BAG:SYD:(A;;0x5;;;WD)");
        ASSERT_FALSE(sd.empty());
        read->set_sd(LdapHelper::security_descriptor(sd.begin(), sd.end()), 4);
        read->commit();
        auto const again = opened->open_object(dn.c_str(), {L"nTSecurityDescriptor"}, false);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->get_sd(), LdapHelper::security_descriptor(sd.begin(), sd.end()));

        // Bytes that claim more than they hold are no descriptor.
        LdapHelper::security_descriptor broken(sd.begin(), sd.end());
        broken.resize(broken.size() - 4);
        EXPECT_THROW(again->set_sd(broken, 0), LdapHelper::CExceptionHandler);
    }
}

} // namespace
