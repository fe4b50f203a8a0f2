// The message table of the system's HTTP client library: callers load
// "WinHttp.dll" as a data file and ask FormatMessage for the text of a WinHTTP
// error code. Texts end with a line break, as message tables store them.

#include <iterator>

#include "platform/builtin_module.h"
#include "platform/module_texts.h"

namespace {

constexpr LANGID kEnglish = 0x0409;

constexpr platform::ModuleText kWinHttpMessages[] = {
    {kEnglish, 12001, L"No more handles could be generated at this time.\r\n"},
    {kEnglish, 12002, L"The operation timed out\r\n"},
    {kEnglish, 12004, L"An internal error occurred in the HTTP services\r\n"},
    {kEnglish, 12005, L"The URL is invalid\r\n"},
    {kEnglish, 12006, L"The URL does not use a recognized protocol\r\n"},
    {kEnglish, 12007, L"The server name or address could not be resolved\r\n"},
    {kEnglish, 12009, L"A value supplied for an option is invalid\r\n"},
    {kEnglish, 12011, L"The option cannot be set\r\n"},
    {kEnglish, 12012, L"The HTTP services have been shut down\r\n"},
    {kEnglish, 12015, L"The login attempt failed\r\n"},
    {kEnglish, 12017, L"The operation has been canceled\r\n"},
    {kEnglish, 12018, L"The type of handle supplied is incorrect for this operation\r\n"},
    {kEnglish, 12019, L"The handle is in the wrong state for the requested operation\r\n"},
    {kEnglish, 12029, L"A connection with the server could not be established\r\n"},
    {kEnglish, 12030, L"The connection with the server was terminated abnormally\r\n"},
    {kEnglish, 12032, L"The request must be resent\r\n"},
    {kEnglish, 12037, L"The date in the certificate is invalid or has expired\r\n"},
    {kEnglish, 12038, L"The host name in the certificate is invalid or does not match\r\n"},
    {kEnglish, 12044, L"A certificate is required to complete client authentication\r\n"},
    {kEnglish, 12045, L"A certificate chain could not be built to a trusted root authority\r\n"},
    {kEnglish, 12057, L"Revocation of the certificate could not be checked\r\n"},
    {kEnglish, 12100, L"This function cannot be called before the request is opened\r\n"},
    {kEnglish, 12101, L"This function cannot be called before the request is sent\r\n"},
    {kEnglish, 12102, L"This function cannot be called after the request has been sent\r\n"},
    {kEnglish, 12103, L"This function cannot be called after the request has been opened\r\n"},
    {kEnglish, 12150, L"The requested header could not be located\r\n"},
    {kEnglish, 12152, L"The server returned an invalid or unrecognized response\r\n"},
    {kEnglish, 12153, L"The supplied header is invalid\r\n"},
    {kEnglish, 12154, L"The request for an HTTP header is invalid\r\n"},
    {kEnglish, 12155, L"The HTTP header already exists\r\n"},
    {kEnglish, 12156, L"The HTTP redirect request failed\r\n"},
    {kEnglish, 12157, L"An error occurred in the secure channel support\r\n"},
    {kEnglish, 12166, L"An error occurred while running the proxy auto-configuration script\r\n"},
    {kEnglish, 12167, L"The proxy auto-configuration script could not be downloaded\r\n"},
    {kEnglish, 12169, L"The server certificate is invalid\r\n"},
    {kEnglish, 12170, L"The server certificate has been revoked\r\n"},
    {kEnglish, 12172, L"The HTTP services are not initialized\r\n"},
    {kEnglish, 12175, L"A security error occurred\r\n"},
    {kEnglish, 12178, L"The proxy auto-detection service failed\r\n"},
    {kEnglish, 12179, L"The certificate is not valid for the requested usage\r\n"},
    {kEnglish, 12180, L"Automatic proxy detection failed\r\n"},
    {kEnglish, 12181, L"The response has more headers than allowed\r\n"},
    {kEnglish, 12182, L"The headers of the response exceed the allowed size\r\n"},
    {kEnglish, 12183, L"A chunk header of the response exceeds the allowed size\r\n"},
    {kEnglish, 12184, L"The response exceeds the size allowed for draining it\r\n"},
    {kEnglish, 12185, L"The client certificate has no private key\r\n"},
    {kEnglish, 12186, L"The private key of the client certificate cannot be accessed\r\n"},
};

// The library exists as a built-in from the start, so that loading it (as a
// data file or for its functions) finds it, whoever adds its exports.
struct WinHttpTexts {
    WinHttpTexts()
    {
        platform::RegisterBuiltinModule(L"WinHttp.dll", {});
        platform::RegisterBuiltinModuleTexts(L"WinHttp.dll", platform::TextTable::Messages, kWinHttpMessages,
                                             std::size(kWinHttpMessages));
    }
} const registerWinHttpTexts;

} // namespace
