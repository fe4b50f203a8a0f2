// Feeds arbitrary text to the readers of stored and received session
// settings: a "CommunicationTimeout" element below the document (as the
// settings keep it) and the session parameters a session is made from (an
// OpenSession-like document with the time-outs and a known crypto key). What
// is read must lie in its ranges and read back the same once written.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/codepage.h"
#include "qe/guid.h"
#include "quornel/communication_timeout.h"
#include "quornel/endpoint_address.h"
#include "quornel/session_parameters.h"

namespace {

using velix::network::CCommunicationTimeout;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CSessionParameters;

bool InRange(std::uint32_t value, std::uint32_t low, std::uint32_t high) { return value >= low && value <= high; }

void Check(CCommunicationTimeout const& t)
{
    std::uint32_t const timeouts[] = {t.GetResolveTimeout(),           t.GetConnectTimeout(),
                                      t.GetSendTimeout(),              t.GetTransmissionBlockTimeout(),
                                      t.GetClientPollingTimeout(),     t.GetClientResponseTimeout()};
    for (std::uint32_t const v : timeouts) {
        if (!InRange(v, 30, 1000))
            __builtin_trap();
    }
    if (!InRange(t.GetTransmissionBlockSize(), 48, 10240) || !InRange(t.GetReceiveBlockSize(), 48, 10240))
        __builtin_trap();

    xml::pdocument doc;
    xml::pnode root = doc << xml::element(L"Settings");
    t.Serialize(root);
    xml::pdocument again(root.get_xml());
    if (!(CCommunicationTimeout(again.get_root()) == t))
        __builtin_trap();
}

void ReadTimeout(xml::pnode node)
{
    try {
        Check(CCommunicationTimeout(node));
    } catch (EGeneric const&) {
    }
}

// The parameters take the time-outs and the known key a document gives.
void ReadParameters(xml::pnode root)
{
    CSessionParameters parameters(qe::CGuid(std::wstring(L"00000000-0000-0000-0000-000000000001")),
                                  CEndpointAddress(CEndpointComponent()), CEndpointAddress(CEndpointComponent()));
    try {
        parameters.SetCommunicationTimeout(CCommunicationTimeout(root));
    } catch (EGeneric const&) {
    }
    try {
        xml::pnode const key = root >> xml::element(L"KnownCryptoKey");
        if (key.valid())
            parameters.SetKnownCryptoKey(key.get_text().wstr());
    } catch (EGeneric const&) {
    }
    CSessionParameters const copy(parameters);
    if (copy.HasKnownCryptoKey() != parameters.HasKnownCryptoKey() ||
        copy.GetKnownCryptoKey() != parameters.GetKnownCryptoKey())
        __builtin_trap();
    Check(copy.GetCommunicationTimeout());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring text;
    try {
        text = as_wstring(std::string(reinterpret_cast<char const*>(data), size), static_cast<int>(CP_UTF8));
    } catch (EGeneric const&) {
        return 0;
    }
    try {
        xml::pdocument doc;
        if (!doc.put_xml(_bstr_t(std::wstring_view(text))))
            return 0;
        // The document element itself as the element, and the element below it.
        ReadTimeout(doc);
        xml::pnode const root = doc.get_root();
        if (!root.valid())
            return 0;
        ReadTimeout(root);
        ReadParameters(root);
    } catch (EGeneric const&) {
    }
    return 0;
}
