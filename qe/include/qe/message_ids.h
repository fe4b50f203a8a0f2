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

// The mail client and its authentication step. Message 2221 (ObjectNotFound)
// also names an attachment that cannot be opened.
inline constexpr unsigned int SmtpEmptyAttachmentPath = 2226;
inline constexpr unsigned int SmtpEmptyAddress = 2227;
inline constexpr unsigned int SmtpNoRecipient = 2228;
inline constexpr unsigned int SmtpLogin = 2230;
inline constexpr unsigned int SmtpPassword = 2231;
inline constexpr unsigned int SmtpWinsockVersion = 2232;
inline constexpr unsigned int SmtpAttachmentsTooLarge = 2233;
inline constexpr unsigned int SmtpAuthCopyFailed = 2234;
inline constexpr unsigned int SmtpDigestChallenge = 2235;
inline constexpr unsigned int SmtpPeerAddress = 2236;
inline constexpr unsigned int SmtpNoAuthMethod = 2237;
inline constexpr unsigned int SmtpTimeout = 2238;
inline constexpr unsigned int SmtpConnectionClosed = 2239;

// The authentication step of the mail client: LOGIN or PLAIN refused on a
// connection without TLS, and a DIGEST-MD5 server proof that does not match.
inline constexpr unsigned int SmtpPlainTextRefused = 2250;
inline constexpr unsigned int SmtpServerProofMismatch = 2251;

// Mapped files and their line reader.
inline constexpr unsigned int MappedViewMissing = 2241;
inline constexpr unsigned int MappedFileNotOpen = 2242;

// The zlib archiver. 2222 takes the failing call's name and its result.
inline constexpr unsigned int ZlibCallFailed = 2222;
inline constexpr unsigned int CompressionAborted = 2223;
inline constexpr unsigned int DecompressionAborted = 2224;
// The decompressed file would exceed its size limit (the limit in bytes).
inline constexpr unsigned int ZlibOutputTooLarge = 2260;

} // namespace qe::msg
