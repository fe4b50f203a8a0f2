#include "stored_values.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>

#include "property_codec.h"
#include "qe/guard.h"
#include "text.h"

namespace Yarrick2::detail {

namespace {

// Entry keeps attribute names in lower case.
std::string LowerName(char const* attr)
{
    std::string s(attr);
    for (char& c : s)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

std::wstring StoredText(Entry const& e, char const* attr) { return FromUtf8(e.Text(LowerName(attr))); }

} // namespace

long long StoredNumber(Entry const& e, char const* attr)
{
    std::string const* v = e.First(LowerName(attr));
    if (!v)
        return 0;
    try {
        return static_cast<long long>(std::stoll(*v));
    } catch (std::exception const&) {
        return 0;
    }
}

std::uint32_t StoredUNumber(Entry const& e, char const* attr)
{
    std::string const* v = e.First(LowerName(attr));
    if (!v)
        return 0;
    try {
        return ParseUInt32(*v, FromUtf8(attr).c_str());
    } catch (EGeneric const&) {
        return 0;
    }
}

StoredGate GateFromEntry(Entry const& e)
{
    StoredGate gate;
    CGateInfo& info = gate.info;
    info.id = StoredText(e, "cn");
    info.name = StoredText(e, "yrkGateName");
    info.serverId = StoredText(e, "yrkGateServerId");
    info.partner = StoredText(e, "yrkPartner");
    info.partnerPort = StoredUNumber(e, "yrkPartnerPort");
    info.partnerSslPort = StoredUNumber(e, "yrkPartnerSslPort");
    info.partnerSsl = StoredUNumber(e, "yrkPartnerSsl") != 0;
    info.partnerWebPort = StoredUNumber(e, "yrkPartnerWebPort");
    info.user = StoredText(e, "yrkGateUser");
    std::string const password = e.Text("yrkgatepassword");
    info.password.assign(password.begin(), password.end());
    info.syncFromDn = StoredText(e, "yrkSyncFromDn");
    info.syncToDn = StoredText(e, "yrkSyncToDn");
    info.partialSyncSchedule = StoredText(e, "yrkPartialSyncSchedule");
    info.fullSyncSchedule = StoredText(e, "yrkFullSyncSchedule");
    gate.usn = StoredNumber(e, "yrkUsnChanged");
    if (gate.usn == 0)
        gate.usn = StoredNumber(e, "yrkUsnCreated");
    gate.mode = static_cast<std::int32_t>(StoredNumber(e, "yrkGateMode"));
    gate.syncState.usn = StoredNumber(e, "yrkGateSyncUsn");
    gate.syncState.time = StoredNumber(e, "yrkGateSyncTime");
    gate.delayedStart = StoredNumber(e, "yrkGateDelayedStart") != 0;
    gate.partnerDeletedUsn = StoredNumber(e, "yrkGatePartnerDeletedUsn");
    return gate;
}

bool ParseUsnCounter(std::string const& text, long long& value)
{
    char* end = nullptr;
    errno = 0;
    long long const v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < 0 ||
        v == std::numeric_limits<long long>::max())
        return false;
    value = v;
    return true;
}

long long LeaseExpiry(std::string const& lease)
{
    std::size_t const space = lease.rfind(' ');
    if (space == std::string::npos)
        return 0;
    char* end = nullptr;
    long long const v = std::strtoll(lease.c_str() + space + 1, &end, 10);
    return *end == '\0' ? v : 0;
}

long long TombstoneLifetimeDays(std::string const& text, long long fallback)
{
    char* end = nullptr;
    long long const v = std::strtoll(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' && v > 0 && v < 100000 ? v : fallback;
}

} // namespace Yarrick2::detail
