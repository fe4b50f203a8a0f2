// Arbitrary stored property lists of a server and an agent. The input is a
// sequence of properties apart by the byte 0xFF (which no UTF-8 text holds):
// a name byte, a value-kind byte, then the value's bytes (UTF-8 text for the
// schedules, filters and mail settings, numbers, byte blobs, records made
// from the bytes, null boxes, values of the wrong type). The walk may trace
// and skip any property but must not fail, and its result is always a
// "Properties" document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/config/parse_configuration_helper.h"
#include "platform/account_store.h"
#include "platform/codepage.h"
#include "platform/format.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "qe/trace_service.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "tiberan/gost_crypto_service.h"
#include "yarrick/types.h"

#include "fuzz_services.h"

namespace {

using meridot_fuzz::CFormattingTrace;

class CStoredPropertiesProvider : public qe::IServiceProvider {
public:
    explicit CStoredPropertiesProvider(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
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

wchar_t const* const kNames[] = {
    L"ZemObjectCollectSchedule", L"ArchiveSchedule",    L"ZemObjectHttpTransportSetting",
    L"MailSettings",             L"SecurityDescriptor", L"ServerUAFilter",
    L"ServiceVtComputerInfo",    L"ServiceVtComputerCriticalityLevel",
    L"ServiceVtComputerOsType",  L"ServerCertificate",  L"ServerFlags",
    L"PolicyLink",               L"ZemLocale",          L"ZemPolicyList",
    L"NotAStoredName",
};

std::wstring Text(std::string const& bytes)
{
    try {
        return as_wstring(bytes, static_cast<int>(CP_UTF8));
    } catch (EGeneric const&) {
        return std::wstring();
    }
}

std::uint32_t Number(std::string const& bytes, std::size_t at = 0)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

std::vector<std::wstring> Fields(std::string const& bytes, char separator)
{
    std::vector<std::wstring> fields;
    std::size_t start = 0;
    while (true) {
        std::size_t const end = bytes.find(separator, start);
        fields.push_back(Text(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start)));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

_value_t Value(unsigned kind, std::string const& payload)
{
    switch (kind % 10) {
    case 0: return _value_t(Text(payload));
    case 1: return _value_t(static_cast<int>(Number(payload)));
    case 2: return _value_t(static_cast<ULONG>(Number(payload)));
    case 3: return Yarrick2::Box(Yarrick2::ByteVector(payload.begin(), payload.end()));
    case 4: return _value_t(SmartPtr<SmartPtrObj>());
    case 5: {
        Yarrick2::HttpTransportSettings s;
        std::uint32_t* const slots[] = {&s.ResolveTimeout,       &s.ConnectTimeout,          &s.SendTimeout,
                                        &s.ReceiveTimeout,       &s.BufferSize,              &s.TransmitionBlockSize,
                                        &s.TransmitionBlockTimeout, &s.ClientPollingTimeout, &s.ClientResponseTimeout};
        for (std::size_t i = 0; i < 9; ++i)
            *slots[i] = Number(payload, 4 * i);
        return Yarrick2::Box(s);
    }
    case 6: {
        std::vector<std::wstring> f = Fields(payload, ',');
        f.resize(9);
        return Yarrick2::Box(Yarrick2::VtComputerInfo{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]});
    }
    case 7: return Yarrick2::Box(Yarrick2::TextList(Fields(payload, ',')));
    case 8: {
        Yarrick2::PolicyTemplateList templates;
        for (std::wstring const& entry : Fields(payload, ';')) {
            std::vector<std::wstring> f;
            divide_string(entry, f, L",");
            f.resize(4);
            Yarrick2::PolicyTemplate t;
            t.guid = f[0];
            t.version = static_cast<std::uint32_t>(wtoi(f[1]));
            t.revision = static_cast<std::uint32_t>(wtoi(f[2]));
            t.type = f[3];
            templates.push_back(t);
        }
        return Yarrick2::Box(templates);
    }
    default: return _value_t();
    }
}

Yarrick2::PropertyList Properties(std::uint8_t const* data, std::size_t size)
{
    Yarrick2::PropertyList list;
    std::string const input(reinterpret_cast<char const*>(data), size);
    std::size_t start = 0;
    while (start < input.size() && list.size() < 64) {
        std::size_t end = input.find('\xFF', start);
        if (end == std::string::npos)
            end = input.size();
        std::string const chunk = input.substr(start, end - start);
        start = end + 1;
        if (chunk.size() < 2)
            continue;
        unsigned const name = static_cast<unsigned char>(chunk[0]) % (sizeof kNames / sizeof kNames[0]);
        list.emplace_back(kNames[name], Value(static_cast<unsigned char>(chunk[1]), chunk.substr(2)));
    }
    return list;
}

void ExpectProperties(std::wstring const& text)
{
    xml::pdocument const document(text.c_str());
    xml::pnode const root = document.get_root();
    if (!root.valid() || root.get_name().wstr() != L"Properties")
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static SmartPtr<qe::IServiceProvider> const provider = [] {
        // This computer's own server, so that stored credentials are read.
        platform::JoinDomain(L"ALPHA", L"alpha.test");
        SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
        locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(new CFormattingTrace()));
        locator->Add(typeid(qe::INtSystemService),
                     SmartPtr<qe::IService>(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        locator->Add(typeid(Tiberan::IGostCryptoService), SmartPtr<qe::IService>(new Tiberan::CGostCryptoService()));
        locator->Add(typeid(VelixServer::IRixService),
                     SmartPtr<qe::IService>(new VelixServer::CRixService(Rix::CreateRix(nullptr))));
        return SmartPtr<qe::IServiceProvider>(new CStoredPropertiesProvider(locator));
    }();
    static Rix::CObjectKey const self = [] {
        try {
            SmartPtr<qe::INtSystemService> const system(provider->Get(typeid(qe::INtSystemService)));
            return Rix::MakeObjectKey(L"Server", L"Vantorel", system->GetDomainComputerSID()->toString());
        } catch (EGeneric const&) {
            return Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-1-2-3-1000");
        }
    }();

    Yarrick2::PropertyList const properties = Properties(data, size);
    SmartPtr<VelixServer::CHalcyra> const server(new VelixServer::CHalcyra(Rix::g_NullKey, self));
    SmartPtr<VelixServer::CZemService> const agent(new VelixServer::CZemService(
        self, Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-1-2-3-1101"), false));
    VelixServer::CParseConfigurationHelper helper;
    // Created first, then the same list again for the stable server.
    ExpectProperties(helper.ParseProperties(server, provider, properties, true));
    ExpectProperties(helper.ParseProperties(server, provider, properties, false));
    ExpectProperties(helper.ParseProperties(agent, provider, properties));
    return 0;
}
