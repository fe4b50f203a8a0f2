// Stamped property writes per second through the store against the same work
// per write done directly through libldap on the same slapd in the same run:
// read the counter, then in one transaction swap it (delete the number read,
// add the next) and replace the record's value stamped with the new number.
// What the ratio prices is the store's own part: its lease on the counter,
// its finding of the record and its handling of each step.

#include <ldap.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/scoped_identity.h"
#include "platform/scoped_machine_root.h"
#include "seed_writer.h"
#include "slapd_server.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

using namespace yarrick_test;

namespace {

constexpr int kWrites = 300;
constexpr wchar_t kHost[] = L"dirsrv.bench.test";
constexpr wchar_t kDomain[] = L"0d0d0d0d-4444-4444-8444-dddddddddddd";
constexpr wchar_t kServer[] = L"S-1-5-21-7-22-33-1000";
constexpr wchar_t kAgent[] = L"S-1-5-21-7-22-33-1001";

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One connection as the administrator doing a stamped write as a plain
// libldap client would: no lease, the record's name known.
class DirectWriter {
public:
    DirectWriter(std::string const& url, std::string const& dn, std::string const& password)
    {
        if (ldap_initialize(&m_ld, url.c_str()) != LDAP_SUCCESS)
            throw std::runtime_error("ldap_initialize failed");
        int version = LDAP_VERSION3;
        ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        berval secret{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
        Check(ldap_sasl_bind_s(m_ld, dn.c_str(), LDAP_SASL_SIMPLE, &secret, nullptr, nullptr, nullptr), "bind");
    }
    ~DirectWriter() { ldap_unbind_ext_s(m_ld, nullptr, nullptr); }
    DirectWriter(DirectWriter const&) = delete;
    DirectWriter& operator=(DirectWriter const&) = delete;

    void Write(std::string const& suffix, std::string const& record, std::string const& attribute,
               std::string const& value)
    {
        std::string const current = Counter(suffix);
        std::string const next = std::to_string(std::stoll(current.empty() ? "0" : current) + 1);

        berval* txnid = nullptr;
        Check(ldap_txn_start_s(m_ld, nullptr, nullptr, &txnid), "transaction start");
        LDAPControl spec{};
        spec.ldctl_oid = const_cast<char*>(LDAP_CONTROL_TXN_SPEC);
        spec.ldctl_value = *txnid;
        spec.ldctl_iscritical = 1;
        LDAPControl* controls[] = {&spec, nullptr};

        Mods swap;
        if (!current.empty())
            swap.Add(LDAP_MOD_DELETE, "yrkUsn", current);
        swap.Add(LDAP_MOD_ADD, "yrkUsn", next);
        Queued(ldap_modify_ext_s(m_ld, suffix.c_str(), swap.Array(), controls, nullptr));
        Mods write;
        write.Add(LDAP_MOD_REPLACE, attribute, value);
        write.Add(LDAP_MOD_REPLACE, "yrkUsnChanged", next);
        Queued(ldap_modify_ext_s(m_ld, record.c_str(), write.Array(), controls, nullptr));

        int ended = 0;
        int const rc = ldap_txn_end_s(m_ld, 1, txnid, nullptr, nullptr, &ended);
        ber_bvfree(txnid);
        Check(rc, "transaction end");
    }

private:
    // Values of a modify; the strings are held until the modify is sent.
    class Mods {
    public:
        void Add(int op, std::string const& attribute, std::string const& value)
        {
            m_texts.push_back(attribute);
            m_texts.push_back(value);
            m_ops.push_back(op);
        }
        LDAPMod** Array()
        {
            std::size_t const n = m_ops.size();
            m_values.resize(n);
            m_lists.resize(2 * n);
            m_records.resize(n);
            m_pointers.clear();
            for (std::size_t i = 0; i < n; ++i) {
                std::string& v = m_texts[2 * i + 1];
                m_values[i] = berval{static_cast<ber_len_t>(v.size()), v.data()};
                m_lists[2 * i] = &m_values[i];
                m_lists[2 * i + 1] = nullptr;
                m_records[i].mod_op = m_ops[i] | LDAP_MOD_BVALUES;
                m_records[i].mod_type = m_texts[2 * i].data();
                m_records[i].mod_bvalues = &m_lists[2 * i];
                m_pointers.push_back(&m_records[i]);
            }
            m_pointers.push_back(nullptr);
            return m_pointers.data();
        }

    private:
        std::vector<std::string> m_texts;
        std::vector<int> m_ops;
        std::vector<berval> m_values;
        std::vector<berval*> m_lists;
        std::vector<LDAPMod> m_records;
        std::vector<LDAPMod*> m_pointers;
    };

    std::string Counter(std::string const& suffix)
    {
        char attribute[] = "yrkUsn";
        char* attributes[] = {attribute, nullptr};
        LDAPMessage* result = nullptr;
        int const rc = ldap_search_ext_s(m_ld, suffix.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0,
                                         nullptr, nullptr, nullptr, 0, &result);
        std::string value;
        if (rc == LDAP_SUCCESS)
            if (LDAPMessage* entry = ldap_first_entry(m_ld, result)) {
                if (berval** values = ldap_get_values_len(m_ld, entry, attribute)) {
                    if (values[0])
                        value.assign(values[0]->bv_val, values[0]->bv_len);
                    ldap_value_free_len(values);
                }
            }
        ldap_msgfree(result);
        Check(rc, "counter read");
        return value;
    }

    // The server queues a change of a transaction and says so.
    static void Queued(int rc)
    {
        if (rc != LDAP_SUCCESS && rc != LDAP_TXN_SPECIFY_OKAY)
            throw std::runtime_error(std::string("queued change: ") + ldap_err2string(rc));
    }
    static void Check(int rc, char const* step)
    {
        if (rc != LDAP_SUCCESS)
            throw std::runtime_error(std::string(step) + ": " + ldap_err2string(rc));
    }

    LDAP* m_ld = nullptr;
};

} // namespace

int main()
{
    platform::ScopedMachineRoot root;
    // The store takes writes only under an identity: the server's own.
    platform::ScopedServiceIdentity const identity;
    char pattern[] = "/tmp/yrkb.XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    std::string const folder = pattern;

    SeedDirectory d;
    d.domainSuffix = "dc=test";
    d.domains = {{"dc=test", Guid(1)}};
    d.computers = {{"cn=SRV,cn=Computers,dc=test", kServer, Guid(2), "srv.test", 532480, "",
                    static_cast<unsigned>(::getuid())},
                   {"cn=PC,cn=Computers,dc=test", kAgent, Guid(3), "pc.test", 4096, ""}};
    d.securityDomains = {{kDomain, L"Bench", L"Bench", "dc=test", L"", 1, L"", L"", L"", L"", 1}};
    d.records = {{true, kDomain, kServer, L"", 2}, {false, kDomain, kAgent, kServer, 3}};
    std::ofstream(folder + "/domain.ldif") << DomainLdif(d);
    std::ofstream(folder + "/config.ldif") << ConfigLdif(d);
    int status = 0;
    bool failed = false;
    {
        SlapdServer server(d.domainSuffix, {{"domain", folder + "/domain.ldif"}, {"config", folder + "/config.ldif"}});
        std::string const ldapi = server.Ldapi();
        Yarrick2::SetEndpoint(kHost, 389, std::wstring(ldapi.begin(), ldapi.end()));
        Yarrick2::CLdsServer where{kHost, 3890, 636, 389, 0, false};
        std::shared_ptr<Yarrick2::IYarrick> store =
            Yarrick2::CreateServerObjects(where, L"", qe::SecureBuf<wchar_t>(), false, false);
        store->GetServerId(false);

        std::string const dn = "CN=" + std::string(kAgent, kAgent + std::wcslen(kAgent)) + ",CN=Computers,DC={" +
                               std::string(kDomain, kDomain + std::wcslen(kDomain)) + "},DC=Vantorel-GC";
        // The whole file is the password, as ldapmodify -y reads it.
        std::ifstream secret(server.Value("ADMIN_PW_FILE"), std::ios::binary);
        std::string const password((std::istreambuf_iterator<char>(secret)), std::istreambuf_iterator<char>());
        try {
            DirectWriter direct(ldapi, server.Value("ADMIN_DN"), password);
            // The two take turns in short rounds, so that both meet the same
            // load of a shared machine and the same swings of its disk.
            constexpr int kRounds = 50;
            double stamped = 0;
            double plain = 0;
            int k = 0;
            for (int round = 0; round < kRounds; ++round) {
                auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < kWrites / kRounds; ++i, ++k)
                    store->SetServiceProperties(Yarrick2::CServiceId(kAgent),
                                                {{L"ZemLocale", _value_t(L"s" + std::to_wstring(k))}});
                stamped += Seconds(start);
                start = std::chrono::steady_clock::now();
                for (int i = 0; i < kWrites / kRounds; ++i)
                    direct.Write("dc=Vantorel-GC", dn, "yrkLocale", "p" + std::to_string(k + i));
                plain += Seconds(start);
            }
            std::printf("stamped writes through the store: %.0f/s; the same through libldap (counter read, swap and "
                        "record in one transaction): %.0f/s; ratio %.3f\n",
                        k / stamped, k / plain, plain / stamped);
        } catch (std::exception const& e) {
            std::fprintf(stderr, "the direct writer failed: %s\n", e.what());
            failed = true;
        }
    }
    RunCommand("rm -rf " + Quote(folder), status);
    return failed ? 1 : 0;
}
