// The domain's crypto keys and the recovery keys. "ApplyCryptoKey": keys
// added, changed and removed element by element, one result and one journal
// entry each, the monitoring consoles told when a domain key changed.
// "GetRecoveryKeys": the keys a filter selects, sent as a file that is
// deleted once the reply is out. "GetCryptoKeys": the domain's keys, private
// parts included, journaled nowhere.

#include <string>

#include "halcyra/velix_program.h"
#include "meridot/crypto_key_activities.h"
#include "meridot/recovery_key_query.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
namespace shape = detail::shape;

namespace {

// The privilege check takes the request last, after its table's links: it
// holds the session to the sender.
shape::SSplit CommonStart(CSchemaBuilder& b)
{
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, shape::RequestLink::Last);
    return shape::SplitOnException(b);
}

} // namespace

void BuildApplyCryptoKeySchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const error = VelixServer::CApplyCryptoKeyErrorActivity::m_name;
    std::wstring const main = VelixServer::CApplyCryptoKeyActivity::m_name;
    CSchemaBuilder b(L"ApplyCryptoKey", shape::kRoot);
    shape::SSplit const split = CommonStart(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E3, error,
                         {{shape::kRoot, L"Exception", L"Exception"}, {shape::kRoot, L"Message", L"InMessage"}});
    b.Node(split.allowed, main, {{shape::kRoot, L"Message", L"InMessage"}, {shape::kRoot, L"Exception", L"Exception"}});
    shape::MessageReply(b, split.allowed, main, L"ResponseActivity");
    shape::Journal(b, split.allowed, main);
    // No exception link: a notice an element before a failure prepared
    // still goes out.
    shape::ConsoleEvent(b, split.allowed, main, L"TamselView", L"Send event to MonitorTamsel");
    shape::DeleteMessageFiles(b, split.allowed);
    b.Register(locator);
}

void BuildGetRecoveryKeysSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const error = VelixServer::CGetRecoveryKeysErrorActivity::m_name;
    std::wstring const main = VelixServer::CGetRecoveryKeysActivity::m_name;
    CSchemaBuilder b(L"GetRecoveryKeys", shape::kRoot);
    shape::SSplit const split = CommonStart(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E3, error,
                         {{shape::kRoot, L"Exception", L"Exception"}, {shape::kRoot, L"Message", L"InMessage"}});
    b.Node(split.allowed, main, {{shape::kRoot, L"Message", L"InMessage"}, {shape::kRoot, L"Exception", L"Exception"}});
    shape::MessageReply(b, split.allowed, main, L"ResponseActivity");
    shape::Journal(b, split.allowed, main);
    // The keys file travels as the reply's attachment; deleting the reply's
    // files removes it once sent.
    shape::DeleteMessageFiles(b, split.allowed, main, L"OutMessage");
    b.Register(locator);
}

void BuildGetCryptoKeysSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const main = VelixServer::CGetCryptoKeysActivity::m_name;
    CSchemaBuilder b(L"GetCryptoKeys", shape::kRoot);
    shape::SSplit const split = CommonStart(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E1);
    b.Node(split.allowed, main, {{shape::kRoot, L"Message", L"InMessage"}, {shape::kRoot, L"Exception", L"Exception"}});
    shape::MessageReply(b, split.allowed, main, L"ResponseActivity");
    b.Register(locator);
}

} // namespace VelixProgram
