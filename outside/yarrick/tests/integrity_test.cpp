// The integrity-control list, the black list's version, the connection check
// and the configured partition, against the private slapd of
// directory_env.cpp; checked with ldapsearch, the entries made are removed.

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "directory_env.h"
#include "qe/guard.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/integrity_control.h"
#include "yarrick/yarrick.h"

using namespace Yarrick2;
using namespace yarrick_test;

namespace {

std::string PartitionA() { return "DC={" + Narrow(kSdA) + "},DC=Vantorel-GC"; }

// The cn values ldapsearch finds below the integrity container of alpha.
std::set<std::string> Listed()
{
    std::set<std::string> out;
    std::istringstream in(Env().Server().Search("CN=IntegrityControl," + PartitionA(),
                                                "(objectClass=yrkIntegrityComputer)", "cn", "one"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("cn: ", 0) == 0)
            out.insert(line.substr(4));
    return out;
}

// The configuration store's update counter.
long long ConfigurationUsn()
{
    std::istringstream in(Env().Server().Search("dc=Vantorel-GC", "(objectClass=*)", "yrkUsn", "base"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("yrkUsn: ", 0) == 0)
            return std::stoll(line.substr(8));
    return -1;
}

std::shared_ptr<IIntegrityControl> OpenList()
{
    Env(); // the endpoints are set when the server starts
    CLdsServer server{kHost, kPort, kSslPort, kLocalPort, 0, false};
    return CreateIntegrityControl(server, L"", qe::SecureBuf<wchar_t>());
}

} // namespace

TEST(StoreIntegrity, AddIsIdempotentAndRemoveOfAnAbsentComputerIsFine)
{
    auto list = OpenList();
    std::wstring const a = Sid(1, 1003);
    std::wstring const b = Sid(1, 1004);
    list->AddIntegrityComputer(a);
    long long const afterFirst = ConfigurationUsn();
    list->AddIntegrityComputer(a);
    EXPECT_EQ(ConfigurationUsn(), afterFirst) << "a second add writes nothing";
    list->AddIntegrityComputer(b);
    EXPECT_EQ(Listed(), (std::set<std::string>{Narrow(a), Narrow(b)}));
    auto const computers = list->GetIntegrityComputers();
    EXPECT_EQ(std::set<std::wstring>(computers.begin(), computers.end()), (std::set<std::wstring>{a, b}));

    // Another spelling of the same SID names the same entry.
    std::wstring lower = a;
    lower[0] = L's';
    list->AddIntegrityComputer(lower);
    EXPECT_EQ(Listed().size(), 2u);
    list->RemoveIntegrityComputer(lower);
    list->RemoveIntegrityComputer(a);
    list->RemoveIntegrityComputer(Sid(1, 4242));
    EXPECT_EQ(Listed(), std::set<std::string>{Narrow(b)});
    list->RemoveIntegrityComputer(b);
    EXPECT_TRUE(Listed().empty());
    EXPECT_TRUE(list->GetIntegrityComputers().empty());

    for (wchar_t const* bad : {L"", L"S-1-5-21-1-*", L"CN=x,DC=Vantorel-GC"}) {
        EXPECT_THROW(list->AddIntegrityComputer(bad), qe::Guard::CArgumentException) << Narrow(bad);
        EXPECT_THROW(list->RemoveIntegrityComputer(bad), qe::Guard::CArgumentException) << Narrow(bad);
    }
}

TEST(StoreIntegrity, FirstAddMakesTheMissingContainer)
{
    // Whatever ran before, the container is there and empty, then goes.
    OpenList()->AddIntegrityComputer(Sid(1, 1005));
    OpenList()->RemoveIntegrityComputer(Sid(1, 1005));
    Env().Server().Modify("dn: CN=IntegrityControl," + PartitionA() + "\nchangetype: delete\n");
    EXPECT_TRUE(OpenList()->GetIntegrityComputers().empty());
    OpenList()->AddIntegrityComputer(Sid(1, 1005));
    EXPECT_EQ(Listed(), std::set<std::string>{Narrow(Sid(1, 1005))});
    OpenList()->RemoveIntegrityComputer(Sid(1, 1005));
}

TEST(StoreBlackList, VersionOfTheServersSecurityDomain)
{
    auto store = Env().Open();
    CServerId const own(Sid(1, 1000));
    std::string const dn = "CN=BlackList,CN=Vantorel 5.0 Configuration," + PartitionA();
    EXPECT_EQ(store->GetBlackListVersion(own), 0) << "no black list yet";
    Env().Server().Modify("dn: " + dn + "\nchangetype: add\nobjectClass: yrkBlackList\ncn: BlackList\n"
                          "yrkBlackListVersion: 7\n");
    EXPECT_EQ(store->GetBlackListVersion(own), 7);
    Env().Server().Modify("dn: " + dn + "\nchangetype: modify\nreplace: yrkBlackListVersion\nyrkBlackListVersion: 8\n");
    EXPECT_EQ(store->GetBlackListVersion(own), 8);
    Env().Server().Modify("dn: " + dn + "\nchangetype: delete\n");

    EXPECT_THROW(store->GetBlackListVersion(CServerId(Sid(1, 1001))), qe::Guard::CInvalidOperationException)
        << "an agent is no server";
    EXPECT_THROW(store->GetBlackListVersion(CServerId(L"no sid")), qe::Guard::CArgumentException);
}

TEST(StoreConnection, CheckReachesTheServerOrRaisesConnectionLost)
{
    Env().Open()->CheckConnection();
    // Port 1 of the loopback refuses at once.
    ASSERT_EQ(SetEndpoint(L"nowhere.test", 389, L"ldap://127.0.0.1:1"), 0);
    CLdsServer nowhere{L"nowhere.test", 0, 0, 389, 0, false};
    auto store = CreateServerObjects(nowhere, L"", qe::SecureBuf<wchar_t>(), false, false);
    EXPECT_THROW(store->CheckConnection(), CAdConnectionLostException);
    EXPECT_THROW(CreateIntegrityControl(nowhere, L"", qe::SecureBuf<wchar_t>())->AddIntegrityComputer(Sid(1, 1003)),
                 CAdConnectionLostException);
    SetEndpoint(L"nowhere.test", 389, L"");
}

TEST(StoreConnection, DomainDnGivenWinsOverTheServersRecord)
{
    CLdsServer server{kHost, kPort, kSslPort, kLocalPort, 0, false};
    server.domainDn = L"DC={" + std::wstring(kSdB) + L"},DC=Vantorel-GC";
    auto store = CreateServerObjects(server, L"", qe::SecureBuf<wchar_t>(), false, false);
    EXPECT_EQ(store->GetOwnDomainId(true).toString(), kSdB);
    server.domainDn = L"CN=not,DC=partition";
    EXPECT_THROW(CreateServerObjects(server, L"", qe::SecureBuf<wchar_t>(), false, false)->GetOwnDomainId(true),
                 qe::Guard::CArgumentException);
}
