// The hierarchy query ("Scale" "tree") over a model of this server with
// 20,000 agents below it, building the document and saving it, next to an
// anchor measured in the same run: xmllint reading the same saved file
// without writing anything. Both parse or build roughly the same bytes, so
// the ratio says how far the query's object walk and writer are from one
// plain pass of a well-kept XML library over its answer.

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "halcyra/server_info_service.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/config/get_zem_hierarchy_activity.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "server_info_fake.h"

extern char** environ;

namespace {

using VelixServer::CHalcyra;
using VelixServer::CZemService;

constexpr std::size_t kAgents = 20000;
std::wstring const kTemp = L"C:\\Server\\Temp\\";
std::wstring const kDomain = L"d0000000-0000-4000-8000-0000000000b1";
std::wstring const kKey = L"{7e000000-0000-4000-8000-0000000000b1}";
std::wstring const kSession = L"5e55104e-0000-4000-8000-0000000000b1";
std::wstring const kMessageId = L"4d0c0000-0000-4000-8000-0000000000b1";

class CBenchServerInfo : public meridot_test::CServerInfoFake {
public:
    std::wstring GetTempDirectory() override { return kTemp; }
};

class CBenchProvider : public qe::IServiceProvider {
public:
    explicit CBenchProvider(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
    bool IsContains(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return m_locator->IsContains(type, name);
    }
    bool IsContains(qe::TypeInfo const& type) const override { return m_locator->IsContains(type); }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return IsContains(type, name) ? m_locator->Get(type, name) : SmartPtr<qe::IService>();
    }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type) const override
    {
        return IsContains(type) ? m_locator->Get(type) : SmartPtr<qe::IService>();
    }

private:
    SmartPtr<qe::IServiceLocator> m_locator;
};

class Hierarchy : public VelixServer::CGetZemHierarchyActivity {
public:
    using CGetZemHierarchyActivity::Run;
};

template <class T>
SmartPtr<T> Insert(SmartPtr<Rix::IRix> const& rix, T* object)
{
    SmartPtr<T> const held(object);
    SmartPtr<Rix::CRixObject> node(held);
    rix->Insert(node);
    return held;
}

// This server, on, in its security domain with an active key, a console
// session, and the agents directly below it.
void BuildModel(SmartPtr<Rix::IRix> const& rix, Rix::CObjectKey const& selfKey)
{
    Rix::CObjectKey const domainKey = Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", kDomain);
    SmartPtr<VelixServer::CSecurityDomain> const domain =
        Insert(rix, new VelixServer::CSecurityDomain(Rix::g_NullKey, domainKey));
    domain->SetName(L"Alpha");
    SmartPtr<VelixServer::CryptoKey> const key =
        Insert(rix, new VelixServer::CryptoKey(domainKey, Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", kKey)));
    key->SetPublicCryptoKey({1, 2, 3});
    key->SetStatus(VelixServer::CryptoKey::Active);

    SmartPtr<CHalcyra> const self = Insert(rix, new CHalcyra(Rix::g_NullKey, selfKey));
    self->SetHostName(L"srv.alpha.test");
    self->SetSecurityDomainId(kDomain);
    self->SetState(CHalcyra::On);
    self->SetProperties(L"<Properties/>");
    Insert(rix, new VelixServer::CSession(selfKey, Rix::MakeObjectKey(L"Session", L"Logic", kSession)));

    std::wstring const sid = selfKey.GetInstanceID();
    std::wstring const prefix = sid.substr(0, sid.rfind(L'-')) + L"-";
    for (std::size_t i = 0; i < kAgents; ++i) {
        std::wstring const number = std::to_wstring(10000 + i);
        SmartPtr<CZemService> const agent = Insert(
            rix, new CZemService(selfKey, Rix::MakeObjectKey(L"Service", L"Vantorel", prefix + number), false));
        agent->SetHostName(L"pc" + number + L".alpha.test");
        agent->SetSecurityDomainId(kDomain);
        agent->SetProperties(L"<Properties/>");
    }
}

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The agents' elements in the saved answer, counted on its bytes.
std::size_t CountAgents(std::string const& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string const mark = "class=\"Service\"";
    std::size_t count = 0;
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + mark.size()))
        ++count;
    return count;
}

// The exit status of "xmllint --noout <file>", -1 when it did not start or end.
int RunXmllint(std::string const& file)
{
    char program[] = "xmllint";
    char noout[] = "--noout";
    std::string path = file;
    char* argv[] = {program, noout, path.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, program, nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

int main()
{
    platform::ScopedMachineRoot root;
    if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS) {
        std::fprintf(stderr, "the machine root could not join its domain\n");
        return 1;
    }
    xml::xml_register_factory(&XmlParser::XmlParserFactory);
    SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
    SmartPtr<qe::IServiceProvider> const provider(new CBenchProvider(locator));
    SmartPtr<qe::CNtSystemService> const system(
        new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
    SmartPtr<Rix::IRix> const rix = Rix::CreateRix(nullptr);
    locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(system));
    locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new CBenchServerInfo));
    locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(rix)));
    BuildModel(rix, Rix::MakeObjectKey(L"Server", L"Vantorel", system->GetDomainComputerSID()->toString()));

    std::string const folder = platform::HostPathFromWindows(kTemp);
    std::filesystem::create_directories(folder);
    std::string const file = platform::HostPathFromWindows(kTemp + kMessageId + L".vtcfg");

    // Query and anchor take turns, so that both meet the same load of a
    // shared machine; the median of each is kept.
    int const runs = 7;
    std::vector<double> queryTimes, anchorTimes;
    std::uintmax_t bytes = 0;
    for (int run = 0; run < runs; ++run) {
        std::filesystem::remove(file);
        SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(
            velix::messaging::GetMessageDefaultVersion(), L"GetZemHierarchy",
            L"<GetZemHierarchy><Scale>tree</Scale></GetZemHierarchy>");
        message->GetHeaders()->GetWellKnownHeaders().SetMessageID(kMessageId);
        message->GetHeaders()->GetWellKnownHeaders().SetSessionID(kSession);
        Hierarchy query;
        query.SetValue(Hierarchy::m_dpMessage, _value_t(message));

        auto start = Clock::now();
        query.Run(provider);
        queryTimes.push_back(Since(start));
        if (query.GetValue(Hierarchy::m_dpException).is_object() || !std::filesystem::exists(file)) {
            std::fprintf(stderr, "the query failed\n");
            return 1;
        }
        bytes = std::filesystem::file_size(file);
        if (run == 0 && CountAgents(file) != kAgents) {
            std::fprintf(stderr, "the answer does not hold every agent\n");
            return 1;
        }

        start = Clock::now();
        int const status = RunXmllint(file);
        anchorTimes.push_back(Since(start));
        if (status != 0) {
            std::fprintf(stderr, "xmllint refused the answer (status %d)\n", status);
            return 1;
        }
    }
    double const query = Median(queryTimes);
    double const anchor = Median(anchorTimes);
    std::printf("%zu agents, answer of %ju bytes: query %.1f ms, anchor xmllint --noout %.1f ms, ratio query/anchor "
                "%.2f\n",
                kAgents, bytes, query * 1e3, anchor * 1e3, query / anchor);
    return 0;
}
