#pragma once
// What both plug-ins share around their reports: the identifier record of
// the directory and of the lock's synchronisation data, the abort check, and
// the sink that carries the directory layer's traces to the plug-in's trace.

#include <cstdint>

#include "ko/vt_trace.h"
#include "ldaphelper/trace.h"
#include "reports/report_helpers.h"

namespace reports {

// One identifier as the product stores it: 68 bytes, little-endian.
struct UserInfoElid {
    std::uint32_t type;
    std::uint32_t flags;
    std::uint32_t size;
    std::uint8_t id[16];
    std::uint8_t quister[40];
};
static_assert(sizeof(UserInfoElid) == 68, "the stored record");

inline constexpr std::uint32_t kElidPassword = 0x1;
inline constexpr std::uint32_t kElidQuister = 0x8;
inline constexpr std::uint32_t kElidGlobalQuisterKey = 0x10;
inline constexpr std::uint32_t kElidAdminQuisterKey = 0x20;
inline constexpr std::uint32_t kElidKeyPresent = 0x200;
inline constexpr std::uint32_t kElidPreviousKeyPresent = 0x400;

inline bool IsAborted(IVtReportAbort* abort) { return abort && abort->IsAborted(); }

// A trace line through the trace object, when there is one.
void PluginTrace(VtBase::ITrace* trace, unsigned level, wchar_t const* format, ...);

// The directory layer's lines, finished as the layer finishes them, written
// at level 4 for errors and 2 for the rest.
class THSrvObjs final : public LdapHelper::ITraceHandler {
public:
    using TraceAccessor = VtBase::ITrace* (*)();
    constexpr explicit THSrvObjs(TraceAccessor trace) noexcept : m_trace(trace) {}
    void trace(bool error, wchar_t const* format, ...) override;

private:
    TraceAccessor m_trace;
};

} // namespace reports
