// The framework's string table, compiled into the library and registered
// under its module handle when the library is loaded.

#include "platform/module_texts.h"

namespace {

constexpr LANGID kEnglish = 0x0409;

constexpr platform::ModuleText kTexts[] = {
    // The XML object layer.
    {kEnglish, 2001, L"The XML node was not found."},
    {kEnglish, 2002, L"The XML attribute was not found, or the node has no attributes."},
    {kEnglish, 2003, L"No factory for XML objects is installed."},
    {kEnglish, 2005, L"The type name is not registered as an XML object type."},

    // Exception texts.
    {kEnglish, 2201, L"The argument is not valid."},
    {kEnglish, 2202, L"The argument must not be null."},
    {kEnglish, 2203, L"The argument is outside the allowed range."},
    {kEnglish, 2204, L"The index is outside the allowed range."},
    {kEnglish, 2205, L"The pointer must not be null."},
    {kEnglish, 2207, L"The operation is not valid in the current state."},
    {kEnglish, 2208, L"The service was not found."},
    {kEnglish, 2209, L"The operation was aborted."},
    {kEnglish, 2210, L"The connection to the database was lost."},
    {kEnglish, 2211, L"The service is busy."},
    {kEnglish, 2212, L"The service is stopping."},
    {kEnglish, 2213, L"A required privilege is not held."},
    {kEnglish, 2214, L"The certificate is not correct."},
    {kEnglish, 2216, L"The network transport failed."},
    {kEnglish, 2217, L"Access is not authorized."},

    // Standard error texts.
    {kEnglish, 2218, L"The item is read-only and cannot be changed."},
    {kEnglish, 2219, L"The item is not unique."},
    {kEnglish, 2220, L"The item was not found."},
    {kEnglish, 2221, L"The object was not found."},

    // Texts of the framework's services. 2222 takes an operation name and a number.
    {kEnglish, 2222, L"%1 failed with the result %2!d!."},
    {kEnglish, 2223, L"Data compression"},
    {kEnglish, 2224, L"Data decompression"},
    {kEnglish, 2225, L"This operation needs Windows XP or later."},
    {kEnglish, 2226, L"The attachment path is empty."},
    {kEnglish, 2227, L"The e-mail address is empty."},
    {kEnglish, 2228, L"The message has no recipient in its To list."},
    {kEnglish, 2230, L"SMTP login"},
    {kEnglish, 2231, L"SMTP password"},
    {kEnglish, 2232, L"Windows Sockets version 2.2 is not available."},
    {kEnglish, 2233, L"The attachments of the message exceed 5120 KB in total."},
    {kEnglish, 2234, L"The working copy of the authentication data could not be allocated."},
    {kEnglish, 2235, L"The DIGEST-MD5 challenge of the mail server is malformed."},
    {kEnglish, 2236, L"The address of the mail server could not be read from the connection."},
    {kEnglish, 2237, L"The mail server offers no supported authentication method."},
    {kEnglish, 2238, L"The mail server did not answer in time."},
    {kEnglish, 2239, L"The mail server closed the connection."},
    // An unsigned error code and the provider's text.
    {kEnglish, 2240, L"The connection to the database was lost (error %1!u!: %2)."},
    {kEnglish, 2241, L"The paged file has no mapped view."},
    {kEnglish, 2242, L"No paged file is open."},
    {kEnglish, 2243, L"The serialised authentication identity is incomplete."},

    // The authentication step of the mail client.
    {kEnglish, 2250, L"The mail server offers only LOGIN or PLAIN authentication, which would send the password in "
                     L"the clear on a connection without TLS; they are refused unless plain-text authentication "
                     L"is allowed."},
    {kEnglish, 2251, L"The mail server's DIGEST-MD5 proof of the credentials is missing or wrong."},

    // The zlib archiver: the limit of a decompressed file, in bytes.
    {kEnglish, 2260, L"The decompressed data exceeds the limit of %1!I64u! bytes."},
};

platform::ModuleTextRegistration const registration(platform::TextTable::Strings, kTexts);

} // namespace
