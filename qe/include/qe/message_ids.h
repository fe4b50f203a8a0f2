#pragma once
// The framework's message ids that its own code loads.

namespace qe::msg {

inline constexpr unsigned int ArgumentError = 2201;
inline constexpr unsigned int NullArgument = 2202;
inline constexpr unsigned int ArgumentOutOfRange = 2203;
inline constexpr unsigned int IndexOutOfRange = 2204;
inline constexpr unsigned int NullPointer = 2205;
inline constexpr unsigned int InvalidOperation = 2207;
inline constexpr unsigned int ServiceNotFound = 2208;
inline constexpr unsigned int OperationAborted = 2209;
inline constexpr unsigned int DbConnectionLost = 2210;
inline constexpr unsigned int ServiceBusy = 2211;
inline constexpr unsigned int ServiceStopPending = 2212;
inline constexpr unsigned int PrivilegeNotHeld = 2213;
inline constexpr unsigned int IncorrectCertificate = 2214;
inline constexpr unsigned int TransportFailure = 2216;
inline constexpr unsigned int UnauthorizedAccess = 2217;
inline constexpr unsigned int ReadOnly = 2218;
inline constexpr unsigned int ItemNonUnique = 2219;
inline constexpr unsigned int ItemNotFound = 2220;
inline constexpr unsigned int ObjectNotFound = 2221;
inline constexpr unsigned int DbConnectionLostWithError = 2240;

// Mapped files and their line reader.
inline constexpr unsigned int MappedViewMissing = 2241;
inline constexpr unsigned int MappedFileNotOpen = 2242;

} // namespace qe::msg
