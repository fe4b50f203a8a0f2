#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "quornel/communication_timeout.h"
#include "quornel/endpoint_address.h"
#include "quornel/session_parameters.h"
#include "outside_tools.h"

namespace quornel_test {

using velix::network::CCommunicationTimeout;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CSessionParameters;

std::vector<std::uint32_t> Values(CCommunicationTimeout const& t)
{
    return {t.GetResolveTimeout(),        t.GetConnectTimeout(),    t.GetSendTimeout(),
            t.GetTransmissionBlockTimeout(), t.GetTransmissionBlockSize(), t.GetReceiveBlockSize(),
            t.GetClientPollingTimeout(),  t.GetClientResponseTimeout()};
}

using Setter = std::uint32_t (CCommunicationTimeout::*)(std::uint32_t);
Setter const kSetters[] = {
    &CCommunicationTimeout::SetResolveTimeout,           &CCommunicationTimeout::SetConnectTimeout,
    &CCommunicationTimeout::SetSendTimeout,              &CCommunicationTimeout::SetTransmissionBlockTimeout,
    &CCommunicationTimeout::SetTransmissionBlockSize,    &CCommunicationTimeout::SetReceiveBlockSize,
    &CCommunicationTimeout::SetClientPollingTimeout,     &CCommunicationTimeout::SetClientResponseTimeout,
};
bool IsBlockSize(std::size_t field) { return field == 4 || field == 5; }

TEST(CommunicationTimeout, DefaultsAndTheConstructorClampsThroughTheSetters)
{
    EXPECT_EQ((std::vector<std::uint32_t>{60, 60, 60, 60, 1024, 1024, 180, 60}), Values(CCommunicationTimeout()));
    EXPECT_EQ((std::vector<std::uint32_t>{30, 1000, 30, 1000, 48, 10240, 30, 1000}),
              Values(CCommunicationTimeout(0, 5000, 30, 1000, 47, 10241, 29, 1001)));
}

TEST(CommunicationTimeout, EverySetterClampsToItsRangeAndReturnsWhatItStored)
{
    struct Case {
        std::uint32_t given;
        std::uint32_t timeout; // what a time-out keeps
        std::uint32_t block;   // what a block size keeps
    } const cases[] = {
        {0, 30, 48},          {29, 30, 48},          {30, 30, 48},         {31, 31, 48},
        {47, 47, 48},         {48, 48, 48},          {49, 49, 49},         {999, 999, 999},
        {1000, 1000, 1000},   {1001, 1000, 1001},    {10240, 1000, 10240}, {10241, 1000, 10240},
        {0x7FFFFFFF, 1000, 10240}, {0x80000000, 1000, 10240}, {4294967295u, 1000, 10240},
    };
    for (std::size_t field = 0; field < 8; ++field) {
        for (auto const& c : cases) {
            SCOPED_TRACE("field " + std::to_string(field) + " value " + std::to_string(c.given));
            CCommunicationTimeout t;
            std::vector<std::uint32_t> expected = Values(t);
            std::uint32_t const kept = IsBlockSize(field) ? c.block : c.timeout;
            EXPECT_EQ(kept, (t.*kSetters[field])(c.given));
            expected[field] = kept;
            // Only that one value changed.
            EXPECT_EQ(expected, Values(t));
        }
    }
}

TEST(CommunicationTimeout, CopiesAreIndependentValues)
{
    CCommunicationTimeout a(31, 32, 33, 34, 49, 50, 35, 36);
    CCommunicationTimeout b(a);
    b.SetSendTimeout(500);
    EXPECT_EQ(33u, a.GetSendTimeout());
    a = b;
    EXPECT_EQ(500u, a.GetSendTimeout());
    CCommunicationTimeout& self = a;
    a = self;
    EXPECT_EQ(Values(b), Values(a));
}

std::wstring Written(CCommunicationTimeout const& t)
{
    xml::pdocument doc;
    xml::pnode root = doc << xml::element(L"OpenSession");
    t.Serialize(root);
    return (root >> xml::element(L"CommunicationTimeout")).get_xml().wstr();
}

TEST(CommunicationTimeout, WritesAllEightAttributesInOrder)
{
    EXPECT_EQ(L"<CommunicationTimeout resolveTimeout=\"60\" connectTimeout=\"60\" sendTimeout=\"60\" "
              L"transmissionBlockTimeout=\"60\" transmissionBlockSize=\"1024\" receiveBlockSize=\"1024\" "
              L"clientPollingTimeout=\"180\" clientResponseTimeout=\"60\"/>",
              Written(CCommunicationTimeout()));
    CCommunicationTimeout const clamped(0, 4294967295u, 31, 999, 0, 4294967295u, 1000, 30);
    EXPECT_EQ(L"<CommunicationTimeout resolveTimeout=\"30\" connectTimeout=\"1000\" sendTimeout=\"31\" "
              L"transmissionBlockTimeout=\"999\" transmissionBlockSize=\"48\" receiveBlockSize=\"10240\" "
              L"clientPollingTimeout=\"1000\" clientResponseTimeout=\"30\"/>",
              Written(clamped));
}

TEST(CommunicationTimeout, ReadsWhatItWrote)
{
    CCommunicationTimeout const original(45, 46, 47, 48, 2048, 4096, 300, 90);
    xml::pdocument doc;
    xml::pnode root = doc << xml::element(L"Settings");
    original.Serialize(root);
    xml::pdocument again(root.get_xml());
    EXPECT_EQ(Values(original), Values(CCommunicationTimeout(again.get_root())));
}

TEST(CommunicationTimeout, ReadingClampsKeepsDefaultsForMissingAttributesAndRefusesWhatIsNoNumber)
{
    struct Case {
        wchar_t const* text;   // the value of clientPollingTimeout
        std::int64_t expected; // -1: refused
    } const cases[] = {
        {L"31", 31},          {L" +45\t", 45},      {L"0", 30},          {L"1001", 1000},
        {L"4294967295", 1000}, {L"00000000090", 90}, {L"4294967296", -1}, {L"-1", -1},
        {L"", -1},            {L"1e3", -1},         {L"0x40", -1},       {L"4 5", -1},
        {L"\u0661\u0662", -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(quornel_test::Utf8(c.text));
        xml::pdocument doc;
        xml::pnode element = doc << xml::element(L"CommunicationTimeout");
        (element << xml::attribute(L"clientPollingTimeout")) << std::wstring(c.text);
        (element << xml::attribute(L"receiveBlockSize")) << std::wstring(L"7");
        if (c.expected < 0) {
            try {
                CCommunicationTimeout const t(doc);
                ADD_FAILURE() << "read " << t.GetClientPollingTimeout();
            } catch (qe::Guard::CArgumentException const& e) {
                EXPECT_EQ(L"clientPollingTimeout", e.get_value("ArgumentName").as_wstring());
            }
            continue;
        }
        CCommunicationTimeout const t(doc);
        EXPECT_EQ((std::vector<std::uint32_t>{60, 60, 60, 60, 1024, 48, static_cast<std::uint32_t>(c.expected), 60}),
                  Values(t));
    }
}

TEST(CommunicationTimeout, AMissingElementIsTheXmlLayersError)
{
    xml::pdocument doc(L"<OpenSession><Other/></OpenSession>");
    EXPECT_THROW(CCommunicationTimeout{doc.get_root()}, EGeneric);
}

TEST(CommunicationTimeout, PythonReadsOursAndWeReadPythons)
{
    if (!Have(Python()))
        GTEST_SKIP() << "no Python";
    // Python writes an element of its own, with its attributes in another order
    // and one left out; then it reads ours back and prints the attributes in
    // document order.
    std::string const script = R"PY(
import sys
import xml.etree.ElementTree as ET
if sys.argv[1] == 'write':
    e = ET.Element('CommunicationTimeout', {
        'clientResponseTimeout': '75', 'receiveBlockSize': '20000', 'resolveTimeout': '12',
        'connectTimeout': '999', 'sendTimeout': '100', 'transmissionBlockTimeout': '1000',
        'transmissionBlockSize': '512'})
    root = ET.Element('Settings')
    root.append(e)
    sys.stdout.write(ET.tostring(root, encoding='unicode'))
else:
    e = ET.fromstring(open(sys.argv[2], encoding='utf-8').read())
    assert e.tag == 'CommunicationTimeout', e.tag
    sys.stdout.write(';'.join(k + '=' + str(int(v)) for k, v in e.attrib.items()))
)PY";
    // In a folder of the test's own: the program may run from anywhere.
    platform::ScopedMachineRoot const root;
    std::string const scriptPath = root.Path() + "/timeout.py";
    std::string const oursPath = root.Path() + "/ours.xml";
    WriteFile(scriptPath, script);
    int status = 0;
    std::string const python = quornel_test::Run(Python() + " " + Quoted(scriptPath) + " write", status);
    ASSERT_EQ(0, status) << python;
    xml::pdocument doc(FromUtf8(python).c_str());
    ASSERT_TRUE(doc.get_root().valid()) << python;
    CCommunicationTimeout const read(doc.get_root());
    EXPECT_EQ((std::vector<std::uint32_t>{30, 999, 100, 1000, 512, 10240, 180, 75}), Values(read));

    WriteFile(oursPath, Utf8(Written(read)));
    std::string const printed =
        quornel_test::Run(Python() + " " + Quoted(scriptPath) + " read " + Quoted(oursPath), status);
    ASSERT_EQ(0, status) << printed;
    EXPECT_EQ("resolveTimeout=30;connectTimeout=999;sendTimeout=100;transmissionBlockTimeout=1000;"
              "transmissionBlockSize=512;receiveBlockSize=10240;clientPollingTimeout=180;clientResponseTimeout=75",
              printed);
}

CSessionParameters ServerAgentParameters()
{
    return CSessionParameters(qe::CGuid(std::wstring(L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")),
                              CEndpointAddress(CEndpointComponent(L"Server", L"Halcyra", L"HOST1", L"")),
                              CEndpointAddress(CEndpointComponent(L"Service", L"Agent", L"PC7", L"")));
}

TEST(SessionParameters, StartsWithTheAgentsValues)
{
    CSessionParameters const p = ServerAgentParameters();
    EXPECT_EQ(L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", p.GetSessionGuid().toString());
    EXPECT_EQ(L"HOST1", p.GetRemoteAddress().GetComponent().GetName());
    EXPECT_EQ(L"PC7", p.GetLocalAddress().GetComponent().GetName());
    EXPECT_TRUE(p.GetServerData().empty());
    EXPECT_EQ(Values(CCommunicationTimeout()), Values(p.GetCommunicationTimeout()));
    EXPECT_FALSE(p.HasCommunicationTimeout());
    EXPECT_EQ(524296u, p.GetDistributiveVersion());
    EXPECT_EQ(1041432576u, p.GetDistributiveBuild());
    EXPECT_EQ(-1, p.GetProductType());
    EXPECT_FALSE(p.GetCreateSessionKey());
    EXPECT_FALSE(p.HasKnownCryptoKey());
    EXPECT_EQ(L"", p.GetKnownCryptoKey());
}

TEST(SessionParameters, AnEmptyKnownCryptoKeyIsPresent)
{
    struct Case {
        wchar_t const* key;
    } const cases[] = {{L""}, {L"key-17"}};
    for (auto const& c : cases) {
        CSessionParameters p = ServerAgentParameters();
        p.SetKnownCryptoKey(c.key);
        EXPECT_TRUE(p.HasKnownCryptoKey());
        EXPECT_EQ(c.key, p.GetKnownCryptoKey());
    }
}

TEST(SessionParameters, CopiesGoTheirOwnWay)
{
    CSessionParameters original = ServerAgentParameters();
    original.SetKnownCryptoKey(L"first");
    CSessionParameters copy(original);
    copy.SetKnownCryptoKey(L"second");
    copy.SetCommunicationTimeout(CCommunicationTimeout(40, 40, 40, 40, 100, 100, 40, 40));
    copy.GetServerData().push_back(7);
    copy.GetRemoteAddress().GetComponent().SetName(L"HOST2");

    EXPECT_EQ(L"first", original.GetKnownCryptoKey());
    EXPECT_FALSE(original.HasCommunicationTimeout());
    EXPECT_EQ(180u, original.GetCommunicationTimeout().GetClientPollingTimeout());
    EXPECT_TRUE(original.GetServerData().empty());
    EXPECT_EQ(L"HOST1", original.GetRemoteAddress().GetComponent().GetName());

    EXPECT_EQ(L"second", copy.GetKnownCryptoKey());
    EXPECT_TRUE(copy.HasCommunicationTimeout());
    EXPECT_EQ(40u, copy.GetCommunicationTimeout().GetClientPollingTimeout());
    EXPECT_EQ(original.GetSessionGuid(), copy.GetSessionGuid());
}

} // namespace quornel_test
