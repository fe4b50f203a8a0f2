// The mail client. Texts are held wide and go to the wire one byte per
// character: ASCII as it stands, other characters in windows-1251, which the
// message declares ('?' for what that page lacks); received bytes become the
// characters of the same number.

#include "qe/smtp.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "ko/strings.h"
#include "ko/time.h"
#include "platform/catch_all.h"
#include "platform/crt_file.h"
#include "platform/winsock.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "qe/message_ids.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "smtp_auth.h"
#include "smtp_reply.h"

namespace ws = winsock;

namespace qe {

// One row of the SMTP dialogue, handed to the send and receive steps. It says how long to wait for
// the socket in each direction, which reply code counts as success, and which text goes into the
// exception when another code comes back.
struct CSmtp::tagCommand_Entry {
    std::uint32_t command;
    // Both time-outs are in seconds; WaitMilliseconds converts them and applies the caller's
    // limit. A 0 stands where the step has no such direction: nothing is sent before the greeting,
    // and a data block gets no reply.
    std::uint32_t sendTimeout;
    std::uint32_t receiveTimeout;
    // Compared for equality in ReceiveResponse, so a different code of the same success class
    // still counts as a failure. 0 marks a row that expects no reply, and CConnection::Exchange
    // refuses such a row.
    std::uint32_t validReplyCode;
    wchar_t const* errorText;
};

namespace {

// The values run from 0 to 15. The authentication step passes plain row numbers through
// AuthChannel::Exchange, which are looked up against these values, so renumbering or reordering
// would change which row such a number reaches.
enum Command : std::uint32_t {
    command_INIT,
    command_EHLO,
    command_AUTHPLAIN,
    command_AUTHLOGIN,
    command_AUTHCRAMMD5,
    command_AUTHDIGESTMD5,
    command_DIGESTMD5,
    command_USER,
    command_PASSWORD,
    command_MAILFROM,
    command_RCPTTO,
    command_DATA,
    command_DATABLOCK,
    command_DATAEND,
    command_QUIT,
    command_STARTTLS,
};

using Entry = CSmtp::tagCommand_Entry;

} // namespace

// Outside the anonymous namespace so that the private row type can be named.
static Entry const kCommandList[] = {
    {command_INIT, 0, 300, 220, L"Server not responding"},
    {command_EHLO, 300, 300, 250, L"Server returned error after sending EHLO"},
    {command_AUTHPLAIN, 300, 300, 235, L"Server returned error after sending AUTH PLAIN"},
    {command_AUTHLOGIN, 300, 300, 334, L"Server returned error after sending AUTH LOGIN"},
    {command_AUTHCRAMMD5, 300, 300, 334, L"Server returned error after sending AUTH CRAM-MD5"},
    {command_AUTHDIGESTMD5, 300, 300, 334, L"Server returned error after sending AUTH DIGEST-MD5"},
    {command_DIGESTMD5, 300, 300, 334, L"Server returned error after sending MD5 DIGEST"},
    {command_USER, 300, 300, 334, L"Undefined xyz SMTP response"},
    {command_PASSWORD, 300, 300, 235, L"Invalid user login or password"},
    {command_MAILFROM, 300, 300, 250, L"Server returned error after sending MAIL FROM"},
    {command_RCPTTO, 300, 300, 250, L"Server returned error after sending RCPT TO"},
    {command_DATA, 300, 120, 354, L"Server returned error after sending DATA"},
    {command_DATABLOCK, 180, 0, 0, L"Failed to send data block"},
    {command_DATAEND, 180, 600, 250, L"Error in message body"},
    {command_QUIT, 300, 300, 221, L"Server returned error after sending QUIT"},
    {command_STARTTLS, 300, 300, 220, L"Server returned error after sending STARTTLS"},
};

namespace {

// Searches by the command field, not by position, so the order of the table does not matter. Calls
// in this file that pass an enumerator use the result unchecked, which holds as long as each
// enumerator has a row; a number from outside has to be tested for null, as Exchange does.
Entry const* FindCommandEntry(std::uint32_t command)
{
    for (Entry const& entry : kCommandList)
        if (entry.command == command)
            return &entry;
    return nullptr;
}

// FormatHeader declares this separator, SendAttachment opens a part with it, and Send writes the
// closing one. A reader finds the parts only if the same text stands in all these places.
constexpr char kBoundary[] = "__MESSAGE__ID__54yg6f6h6y456345";
// The size of one read, not a limit on a reply: ReceiveResponse joins as many reads as the reply
// needs.
constexpr std::size_t kReadSize = 10240;
// A reply longer than this is no SMTP reply; reading stops rather than
// letting a server grow the text without end.
constexpr std::size_t kMaxReply = 1 << 20;
// In seconds, like the times in the command table, and cut by the same limit through
// WaitMilliseconds.
constexpr std::uint32_t kConnectTimeout = 180;
// Applies to the sum of the attachment files as they lie on disk, before base64 makes them about a
// third larger.
constexpr std::uint64_t kAttachmentLimitKiB = 5120;
// 54 bytes become 72 base64 characters. Because 54 is a multiple of 3, a full piece needs no
// padding, so the separately encoded lines decode as one stream.
constexpr std::size_t kPieceBytes = 54;
// Counted in file bytes plus 2 for each line end, not in encoded characters; see SendAttachment.
constexpr std::size_t kBlockThreshold = 5120;

wchar_t const* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                  L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};

// The windows-1251 characters of the bytes 0x80 to 0xFF (0 where the page has none).
std::array<wchar_t, 128> const& Page1251()
{
    // Built on first use and kept, since ByteOf consults it for each non-ASCII character.
    // Initialisation of a function-local static runs once even when several threads arrive
    // together.
    static std::array<wchar_t, 128> const table = [] {
        std::array<wchar_t, 128> t{};
        for (int b = 0x80; b <= 0xFF; ++b) {
            char const byte = static_cast<char>(b);
            try {
                std::wstring const w = as_wstring(const_string(&byte, 1), 1251);
                // A byte that converts to anything but one character, or whose conversion throws,
                // keeps the 0 of the zero-initialised table and so counts as absent from the page.
                if (w.size() == 1)
                    t[static_cast<std::size_t>(b - 0x80)] = w[0];
            } VELIX_CATCH_ALL {
            }
        }
        return t;
    }();
    return table;
}

// The windows-1251 byte of a character, or -1 when the page lacks it.
int ByteOf(wchar_t c)
{
    // The cast to unsigned matters where wchar_t is signed: a negative value becomes a large one
    // instead of passing as ASCII. Character 0 is answered here too, so it cannot match the 0
    // entries that mark gaps in the page.
    if (static_cast<std::uint32_t>(c) < 0x80)
        return static_cast<int>(c);
    auto const& page = Page1251();
    // The position gives the byte: U+0410 stands at index 64, and 0x80 + 64 = 0xC0.
    for (std::size_t i = 0; i < page.size(); ++i)
        if (page[i] == c)
            return static_cast<int>(0x80 + i);
    return -1;
}

// Yields exactly one byte per character, so the result has the length of the text. Characters the
// page lacks are lost as '?'; a text that must survive whole has to be made ASCII first, as QWords
// and FileNameParameter do.
std::string WireBytes(std::wstring_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (wchar_t c : text) {
        int const b = ByteOf(c);
        bytes += b < 0 ? '?' : static_cast<char>(b);
    }
    return bytes;
}

bool IsAscii(std::wstring_view text)
{
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return static_cast<std::uint32_t>(c) < 0x80; });
}

// Refuses a text that would end a command or header line early.
void CheckOneLine(std::wstring const& text, wchar_t const* argumentName, char const* function)
{
    if (text.find_first_of(L"\r\n") != std::wstring::npos)
        Guard::ThrowArgumentException(argumentName, QE_THROW_PLACE(function));
}

// 65001 is the Windows code page number of UTF-8.
std::string Utf8(std::wstring_view text) { return as_string(const_wstring(text.data(), text.size()), 65001); }

// Encoded words of RFC 2047 in the Q form, each at most 75 characters,
// folded onto continuation lines.
std::wstring QWords(std::wstring_view text)
{
    // The page is chosen for the whole text: one character outside windows-1251 moves everything
    // to UTF-8. An empty text counts as fitting the page and comes out as an encoded word with
    // nothing in it.
    bool const page = std::all_of(text.begin(), text.end(), [](wchar_t c) { return ByteOf(c) >= 0; });
    std::string const bytes = page ? WireBytes(text) : Utf8(text);
    std::string const open = page ? "=?windows-1251?Q?" : "=?utf-8?Q?";
    static char const hex[] = "0123456789ABCDEF";
    std::string out = open;
    // Counts the characters of the current word, its opening included. The windows-1251 opening
    // has 17 characters and the closing 2, which leaves 56 for content: 18 escaped letters of 3
    // characters each (17 + 54 + 2 = 73), since a 19th would make 76.
    std::size_t wordLength = open.size();
    std::size_t i = 0;
    while (i < bytes.size()) {
        // One character's bytes stay in one word (UTF-8 sequences whole).
        std::size_t n = 1;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are gathered with the
        // byte that starts it. Split over two words, neither half could be decoded by itself.
        if (!page)
            while (i + n < bytes.size() && (static_cast<unsigned char>(bytes[i + n]) & 0xC0) == 0x80)
                ++n;
        std::string piece;
        for (std::size_t k = i; k < i + n; ++k) {
            unsigned char const c = static_cast<unsigned char>(bytes[k]);
            // In the Q form an underscore stands for a space, which is why a real underscore has
            // to be escaped below. "a b_c" becomes "a_b=5Fc".
            if (c == ' ')
                piece += '_';
            else if (c > 32 && c < 127 && c != '=' && c != '?' && c != '_')
                piece += static_cast<char>(c);
            else {
                piece += '=';
                piece += hex[c >> 4];
                piece += hex[c & 15];
            }
        }
        // The 2 keeps room for the closing "?=". The check comes before the piece is added, so a
        // piece that does not fit goes whole into the next word.
        if (wordLength + piece.size() + 2 > 75) {
            // The space after the line break makes the next line a continuation of the header.
            // Readers drop the white space between two neighbouring encoded words, so the fold
            // does not show up in the decoded text.
            out += "?=\r\n " + open;
            wordLength = open.size();
        }
        out += piece;
        wordLength += piece.size();
        i += n;
    }
    out += "?=";
    return as_wstring(const_string(out.data(), out.size()));
}

// The text of a quoted string: quotes and backslashes escaped.
std::wstring QuotedText(std::wstring const& text)
{
    std::wstring out;
    for (wchar_t c : text) {
        if (c == L'"' || c == L'\\')
            out += L'\\';
        out += c;
    }
    return out;
}

// A display name as a header shows it: plain ASCII as it stands, ASCII with
// the characters that end a name as a quoted string, anything else as
// encoded words.
std::wstring DisplayName(std::wstring const& name)
{
    // An empty name must stay empty: QWords would turn it into an empty encoded word.
    if (name.empty())
        return name;
    if (!IsAscii(name))
        return QWords(name);
    // In an address list a comma would split the name into two entries, so "Doe, John" goes out
    // inside quotes, while "John Doe" is left as it is.
    if (name.find_first_of(L"\"(),:;<>@[\\]") == std::wstring::npos)
        return name;
    return L"\"" + QuotedText(name) + L"\"";
}

} // namespace


namespace {

// The authentication step's view of the client's connection.
class AuthChannel final : public smtp::IAuthChannel {
public:
    using Exchanger = std::wstring (*)(void*, unsigned, std::string const&);
    using Peer = std::string (*)(void*);
    AuthChannel(void* owner, Exchanger exchange, Peer peer, bool secure)
        : m_owner(owner), m_exchange(exchange), m_peer(peer), m_secure(secure)
    {
    }
    std::wstring Exchange(unsigned row, std::string const& text) override { return m_exchange(m_owner, row, text); }
    std::string PeerAddress() override { return m_peer(m_owner); }
    // The state at construction, not the live one, so the channel has to be made after a possible
    // STARTTLS.
    bool IsSecure() const override { return m_secure; }

private:
    void* m_owner;
    Exchanger m_exchange;
    Peer m_peer;
    bool m_secure;
};

// A BIO over the socket that writes with the stand-in's send, which never
// raises SIGPIPE when the server has gone (OpenSSL's own socket BIO would).
int SocketBioWrite(BIO* bio, char const* data, int length)
{
    ws::SOCKET const s = static_cast<ws::SOCKET>(reinterpret_cast<std::uintptr_t>(BIO_get_data(bio)));
    // The retry flag tells OpenSSL that the socket was merely busy. Without it SSL_get_error would
    // report a hard failure instead of SSL_ERROR_WANT_WRITE; a flag left over from an earlier call
    // would mislead it the other way, hence the clearing first.
    BIO_clear_retry_flags(bio);
    int const sent = ws::send(s, data, length, 0);
    if (sent == ws::SOCKET_ERROR && ws::WSAGetLastError() == ws::WSAEWOULDBLOCK)
        BIO_set_retry_write(bio);
    return sent;
}

// The counterpart of SocketBioWrite: a read that would block sets the retry flag, which reaches
// the callers as SSL_ERROR_WANT_READ, while a return of 0 means that the server has closed.
int SocketBioRead(BIO* bio, char* data, int length)
{
    ws::SOCKET const s = static_cast<ws::SOCKET>(reinterpret_cast<std::uintptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    int const got = ws::recv(s, data, length, 0);
    if (got == ws::SOCKET_ERROR && ws::WSAGetLastError() == ws::WSAEWOULDBLOCK)
        BIO_set_retry_read(bio);
    return got;
}

// OpenSSL flushes the BIO during the handshake and takes a result of 0 for a failure, so the flush
// must answer 1 although nothing is buffered here. Other requests are answered with 0, meaning not
// supported.
long SocketBioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD const* SocketBioMethod()
{
    // Made once and shared by all connections of the process. If creation fails the null is kept,
    // and StartTls tests for it.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velix winsock");
        if (m) {
            BIO_meth_set_write(m, SocketBioWrite);
            BIO_meth_set_read(m, SocketBioRead);
            BIO_meth_set_ctrl(m, SocketBioControl);
            // A new BIO counts as uninitialised, and OpenSSL refuses to read or write through it
            // until this flag is set. The socket itself is attached later with BIO_set_data.
            BIO_meth_set_create(m, [](BIO* bio) {
                BIO_set_init(bio, 1);
                return 1;
            });
        }
        return m;
    }();
    return method;
}

// Empties the calling thread's OpenSSL error queue and joins the entries with "; ", oldest first.
// Since reading removes them, a second call in a row yields the fallback text.
std::string OpenSslError()
{
    std::string text;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string("TLS failure") : text;
}

// The number in brackets is the code that was expected, as in "Error in message body(250)". What
// the server really said stays in m_receiveBuffer.
std::wstring ReplyError(Entry const* row)
{
    return std::wstring(row->errorText) + L"(" + std::to_wstring(row->validReplyCode) + L")";
}

std::wstring FileNameOf(std::wstring const& path)
{
    // Splits at backslashes, so "C:\docs\a.txt" gives "a.txt". A path without one comes back
    // whole.
    std::size_t const slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A file name parameter: ASCII quoted, anything else in the extended form of
// RFC 2231 (UTF-8, percent-escaped), which mail readers take for parameters.
std::wstring FileNameParameter(wchar_t const* parameter, std::wstring const& name)
{
    if (IsAscii(name))
        return std::wstring(parameter) + L"=\"" + QuotedText(name) + L"\"";
    static char const hex[] = "0123456789ABCDEF";
    std::wstring out = std::wstring(parameter) + L"*=utf-8''";
    // The escapes are made from the UTF-8 bytes, not from the characters: U+00E9 is the bytes C3
    // A9, so it becomes %C3%A9. The result is plain ASCII and passes WireBytes unchanged.
    for (unsigned char c : Utf8(name)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_')
            out += static_cast<wchar_t>(c);
        else {
            out += L'%';
            out += static_cast<wchar_t>(hex[c >> 4]);
            out += static_cast<wchar_t>(hex[c & 15]);
        }
    }
    return out;
}

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Returns an open file or throws, so the callers need no null check; the file closes when the
// returned object goes out of scope. The function name passed in is the one the exception reports.
File OpenAttachment(std::wstring const& path, char const* function)
{
    File file(_wfopen(path.c_str(), L"rb"));
    if (!file)
        Guard::ThrowInvalidOperationException(L"smtp-attachment", LoadResourceString(msg::ObjectNotFound),
                                              QE_THROW_PLACE(function));
    return file;
}

} // namespace

// Holds the TLS state of one connection and the callbacks that AuthChannel calls. StartTls creates
// it and CloseSocket destroys it; while a connection is plain, m_connection stays empty.
class CSmtp::CConnection {
public:
    CConnection() = default;
    // Two raw handles are freed in the destructor, so a copy would free them twice.
    CConnection(CConnection const&) = delete;
    CConnection& operator=(CConnection const&) = delete;
    // SSL_free also releases the BIO given to it by SSL_set_bio, but that BIO does not own the
    // socket. Closing the socket is left to CloseSocket. Both pointers are tested because StartTls
    // can throw before they are set.
    ~CConnection()
    {
        if (m_ssl)
            SSL_free(m_ssl);
        if (m_context)
            SSL_CTX_free(m_context);
    }

    static std::wstring Exchange(void* owner, unsigned row, std::string const& text)
    {
        CSmtp& smtp = *static_cast<CSmtp*>(owner);
        Entry const* entry = FindCommandEntry(row);
        // The number comes from the authentication step, so it is checked here. A row without a
        // reply code is refused as well, since no answer would ever match it.
        if (!entry || entry->validReplyCode == 0)
            Guard::ThrowArgumentOutOfRangeException(L"row", L"0-15",
                                                    QE_THROW_PLACE("qe::CSmtp::ConnectRemoteServer"));
        // Sends the bytes as given: no line end is added and no character conversion takes place.
        // The text also bypasses m_sendBuffer. The answer returned is the complete reply, already
        // checked against the row's code.
        smtp.SendBytes(entry, text);
        smtp.ReceiveResponse(entry);
        return smtp.m_receiveBuffer;
    }

    static std::string PeerAddress(void* owner)
    {
        CSmtp& smtp = *static_cast<CSmtp*>(owner);
        sockaddr_in address{};
        int length = sizeof address;
        char text[INET_ADDRSTRLEN] = {};
        // IPv4 is enough here because ConnectRemoteServer asks the resolver for AF_INET addresses.
        // Any failure throws, so the caller never receives an empty address.
        if (ws::getpeername(smtp.m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET || !ws::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
            Guard::ThrowInvalidOperationException(LoadResourceString(msg::SmtpPeerAddress),
                                                  QE_THROW_PLACE("qe::CSmtp::ConnectRemoteServer"));
        return text;
    }

    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
};

CSmtp::CSmtp()
{
    ws::WSADATA data;
    int const started = ws::WSAStartup(ws::MAKEWORD(2, 2), &data);
    if (started != 0)
        Guard::ThrowSystemException(started, QE_THROW_PLACE("qe::CSmtp::CSmtp"));
    if (data.wVersion != ws::MAKEWORD(2, 2)) {
        // An exception out of a constructor means that the destructor will not run, so a
        // successful WSAStartup has to be paired with WSACleanup by hand here and in the
        // gethostname branch below.
        ws::WSACleanup();
        Guard::ThrowInvalidOperationException(LoadResourceString(msg::SmtpWinsockVersion),
                                              QE_THROW_PLACE("qe::CSmtp::CSmtp"));
    }
    char name[255] = {};
    if (ws::gethostname(name, sizeof name) != 0) {
        // The error code is read before WSACleanup, which could replace it.
        int const error = ws::WSAGetLastError();
        ws::WSACleanup();
        Guard::ThrowSystemException(error, QE_THROW_PLACE("qe::CSmtp::CSmtp"));
    }
    m_localHostName = as_wstring(const_string(name));
}

CSmtp::~CSmtp()
{
    // Saying QUIT can fail on a dead connection, and an exception leaving a destructor would end
    // the program. CloseSocket afterwards does nothing if the disconnect has already closed the
    // socket.
    try {
        if (m_connected)
            DisconnectRemoteServer();
    } VELIX_CATCH_EVERYTHING {
    }
    CloseSocket();
    ws::WSACleanup();
}

// Stored for the next connect; an open connection is not affected. Port 0 selects the port of the
// "smtp" service, and the host is also the name the server's certificate has to match.
void CSmtp::SetSmtpServer(std::string const& host, std::uint16_t port, bool authenticate)
{
    m_serverHost = host;
    m_port = port;
    m_authenticate = authenticate;
}

void CSmtp::SetLogin(SecureBuf<char> const& login)
{
    // An empty login is refused here, when it is set, rather than at the server during
    // authentication. SetPassword does the same.
    if (login.IsEmpty())
        Guard::ThrowArgumentException(LoadResourceString(msg::SmtpLogin), QE_THROW_PLACE("qe::CSmtp::SetLogin"));
    m_login = login;
}

void CSmtp::SetPassword(SecureBuf<char> const& password)
{
    if (password.IsEmpty())
        Guard::ThrowArgumentException(LoadResourceString(msg::SmtpPassword),
                                      QE_THROW_PLACE("qe::CSmtp::SetPassword"));
    m_password = password;
}

// The address goes into both the MAIL FROM command and the From header. A line break in it would
// start a command or header of its own, hence the check; the setters below that fill header fields
// apply it too.
void CSmtp::SetSenderMail(std::wstring const& mail)
{
    CheckOneLine(mail, L"mail", "qe::CSmtp::SetSenderMail");
    m_senderMail = mail;
}

void CSmtp::SetSenderName(std::wstring const& name)
{
    CheckOneLine(name, L"name", "qe::CSmtp::SetSenderName");
    m_senderName = name;
}

void CSmtp::SetSubject(std::wstring const& subject)
{
    CheckOneLine(subject, L"subject", "qe::CSmtp::SetSubject");
    m_subject = subject;
}

void CSmtp::SetXMailer(std::wstring const& mailer)
{
    CheckOneLine(mailer, L"mailer", "qe::CSmtp::SetXMailer");
    m_xMailer = mailer;
}

void CSmtp::SetReplyTo(std::wstring const& replyTo)
{
    CheckOneLine(replyTo, L"replyTo", "qe::CSmtp::SetReplyTo");
    m_replyTo = replyTo;
}

void CSmtp::SetPriority(EPriority priority) { m_priority = priority; }
CSmtp::EPriority CSmtp::GetPriority() const { return m_priority; }
// Handed on to smtp::Authenticate as it stands; nothing in this file acts on it.
void CSmtp::SetAllowPlainText(bool allow) { m_allowPlainText = allow; }
// Read by StartTls, so it takes effect at the next connect. When set, this file is loaded instead
// of OpenSSL's default locations, not in addition to them.
void CSmtp::SetTlsCaFile(std::string const& path) { m_tlsCaFile = path; }
// Can shorten the waits of the command table but not lengthen them; 0 means no limit.
void CSmtp::SetTimeoutLimit(std::uint32_t milliseconds) { m_timeoutLimit = milliseconds; }

namespace {

// The single gate for To, Cc and Bcc entries. The address must not be empty, the name may be, and
// neither may hold a line break, because both end up in command or header lines.
CSmtp::CRecipient CheckedRecipient(std::wstring const& mail, std::wstring const& name, char const* function)
{
    if (mail.empty())
        Guard::ThrowArgumentException(L"email", LoadResourceString(msg::SmtpEmptyAddress), QE_THROW_PLACE(function));
    CheckOneLine(mail, L"email", function);
    CheckOneLine(name, L"name", function);
    // The result takes the name first and the address second, the reverse of the parameter order.
    return {name, mail};
}

template <class T>
T const& At(std::vector<T> const& list, std::uint32_t index)
{
    return list.at(index);
}

} // namespace

void CSmtp::AddRecipient(std::wstring const& mail, std::wstring const& name)
{
    m_recipients.push_back(CheckedRecipient(mail, name, "qe::CSmtp::AddRecipient"));
}

void CSmtp::AddCCRecipient(std::wstring const& mail, std::wstring const& name)
{
    m_ccRecipients.push_back(CheckedRecipient(mail, name, "qe::CSmtp::AddCCRecipient"));
}

void CSmtp::AddBCCRecipient(std::wstring const& mail, std::wstring const& name)
{
    m_bccRecipients.push_back(CheckedRecipient(mail, name, "qe::CSmtp::AddBCCRecipient"));
}

void CSmtp::AddAttachment(std::wstring const& path)
{
    if (path.empty())
        Guard::ThrowArgumentException(L"email", LoadResourceString(msg::SmtpEmptyAttachmentPath),
                                      QE_THROW_PLACE("qe::CSmtp::AddAttachment"));
    // The file name part of the path is written into the MIME header of the attachment, so a line
    // break would end that header early. Whether the file exists is not checked until Send.
    CheckOneLine(path, L"path", "qe::CSmtp::AddAttachment");
    m_attachments.push_back(path);
}

// Line breaks are allowed here, unlike in the header fields: SendBody turns them into proper line
// ends.
void CSmtp::AddMessageLine(std::wstring const& text) { m_messageLines.push_back(text); }

void CSmtp::SetMessageLine(std::uint32_t index, std::wstring const& text)
{
    if (index < m_messageLines.size())
        m_messageLines[index] = text;
}

void CSmtp::RemoveAllRecipients() { m_recipients.clear(); }
void CSmtp::RemoveCCRecipients() { m_ccRecipients.clear(); }
void CSmtp::RemoveAllBCCRecipients() { m_bccRecipients.clear(); }
void CSmtp::RemoveAllAttachments() { m_attachments.clear(); }
void CSmtp::RemoveAllMessageLines() { m_messageLines.clear(); }

std::uint32_t CSmtp::GetRecipientCount() const { return static_cast<std::uint32_t>(m_recipients.size()); }
std::uint32_t CSmtp::GetCCRecipientCount() const { return static_cast<std::uint32_t>(m_ccRecipients.size()); }
std::uint32_t CSmtp::GetBCCRecipientCount() const { return static_cast<std::uint32_t>(m_bccRecipients.size()); }
std::uint32_t CSmtp::GetMessageLinesCount() const { return static_cast<std::uint32_t>(m_messageLines.size()); }
CSmtp::CRecipient CSmtp::GetRecipient(std::uint32_t index) const { return At(m_recipients, index); }
CSmtp::CRecipient CSmtp::GetCCRecipient(std::uint32_t index) const { return At(m_ccRecipients, index); }
CSmtp::CRecipient CSmtp::GetBCCRecipient(std::uint32_t index) const { return At(m_bccRecipients, index); }
std::wstring CSmtp::GetMessageLine(std::uint32_t index) const { return At(m_messageLines, index); }
std::vector<std::wstring> CSmtp::GetAttachments() const { return m_attachments; }
std::wstring CSmtp::GetLocalHostName() const { return m_localHostName; }
std::wstring CSmtp::GetMailFrom() const { return m_senderMail; }
std::wstring CSmtp::GetSenderName() const { return m_senderName; }
std::wstring CSmtp::GetSubject() const { return m_subject; }
std::wstring CSmtp::GetXMailer() const { return m_xMailer; }
std::wstring CSmtp::GetReplyTo() const { return m_replyTo; }

// With a limit of 5000, a row of 300 seconds gives 5000 ms; with a limit of 400000 it keeps its
// own 300000 ms.
std::uint32_t CSmtp::WaitMilliseconds(std::uint32_t seconds) const
{
    std::uint32_t const table = seconds * 1000;
    return m_timeoutLimit != 0 ? std::min(table, m_timeoutLimit) : table;
}

// True as soon as the SSL object exists, from which point SendBytes and ReceiveData take the TLS
// path.
bool CSmtp::IsSecure() const { return m_connection && m_connection->m_ssl; }

// The socket is non-blocking, so the time-outs are enforced here by select. The time covers a
// single wait, not a whole command: sending a long text in many steps starts the clock anew at
// each step.
void CSmtp::WaitReady(bool forWriting, std::uint32_t seconds, char const* function)
{
    std::uint32_t const ms = WaitMilliseconds(seconds);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(ws::Descriptor(m_socket), &set);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
    timeval const wait{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    int const ready = ws::select(ws::Descriptor(m_socket) + 1, forWriting ? nullptr : &set,
                                 forWriting ? &set : nullptr, nullptr, &wait);
    if (ready == ws::SOCKET_ERROR)
        Guard::ThrowSystemException(ws::WSAGetLastError(), QE_THROW_PLACE(function));
    if (ready == 0)
        Guard::ThrowInvalidOperationException(LoadResourceString(msg::SmtpTimeout), QE_THROW_PLACE(function));
}

// The path for commands and message text held in m_sendBuffer. Ready-made bytes, such as base64
// blocks and authentication texts, go to SendBytes directly.
void CSmtp::SendData(tagCommand_Entry const* command) { SendBytes(command, WireBytes(m_sendBuffer)); }

void CSmtp::SendBytes(tagCommand_Entry const* command, std::string const& bytes)
{
    static char const kFunction[] = "qe::CSmtp::SendData";
    std::size_t position = 0;
    while (position < bytes.size()) {
        WaitReady(true, command->sendTimeout, kFunction);
        // The cap of 1 MiB keeps the length within an int, which both SSL_write and send take. The
        // loop sends the rest.
        int const count = static_cast<int>(std::min<std::size_t>(bytes.size() - position, 1 << 20));
        if (SSL* ssl = IsSecure() ? m_connection->m_ssl : nullptr) {
            // SSL_get_error also looks at the thread's error queue, so an entry left from earlier
            // work would make a mere retry look like a failure.
            ERR_clear_error();
            int const sent = SSL_write(ssl, bytes.data() + position, count);
            if (sent > 0) {
                position += static_cast<std::size_t>(sent);
                continue;
            }
            int const error = SSL_get_error(ssl, sent);
            // Position has not moved, so the next turn repeats the call with the same bytes and
            // length, as OpenSSL demands of a write that has to be retried.
            if (error == SSL_ERROR_WANT_WRITE)
                continue;
            // TLS may have to read protocol data before it can go on writing, so here the wait is
            // for the opposite direction.
            if (error == SSL_ERROR_WANT_READ) {
                WaitReady(false, command->sendTimeout, kFunction);
                continue;
            }
            // The socket's own failure, whose code the stand-in's send left.
            if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
                Guard::ThrowSystemException(ws::WSAGetLastError(), QE_THROW_PLACE(kFunction));
            Guard::ThrowInvalidOperationException(L"SSL_write", as_wstring(const_string(OpenSslError())),
                                                  QE_THROW_PLACE(kFunction));
        }
        int const sent = ws::send(m_socket, bytes.data() + position, count, 0);
        if (sent == ws::SOCKET_ERROR || sent == 0)
            Guard::ThrowSystemException(ws::WSAGetLastError(), QE_THROW_PLACE(kFunction));
        position += static_cast<std::size_t>(sent);
    }
}

void CSmtp::ReceiveData(tagCommand_Entry const* command)
{
    static char const kFunction[] = "qe::CSmtp::ReceiveData";
    char buffer[kReadSize];
    int got = 0;
    for (;;) {
        SSL* ssl = IsSecure() ? m_connection->m_ssl : nullptr;
        // Bytes that OpenSSL has already decrypted no longer show on the socket. Waiting for the
        // socket while such bytes are pending could run into the time-out with the answer at hand.
        if (!ssl || SSL_pending(ssl) == 0)
            WaitReady(false, command->receiveTimeout, kFunction);
        if (ssl) {
            ERR_clear_error();
            got = SSL_read(ssl, buffer, sizeof buffer);
            if (got > 0)
                break;
            int const error = SSL_get_error(ssl, got);
            if (error == SSL_ERROR_WANT_READ)
                continue;
            if (error == SSL_ERROR_WANT_WRITE) {
                WaitReady(true, command->receiveTimeout, kFunction);
                continue;
            }
            // A close, with or without the TLS farewell (the context takes an
            // end without it for an end).
            if (error == SSL_ERROR_ZERO_RETURN) {
                got = 0;
                break;
            }
            if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
                Guard::ThrowSystemException(ws::WSAGetLastError(), QE_THROW_PLACE(kFunction));
            Guard::ThrowInvalidOperationException(L"SSL_read", as_wstring(const_string(OpenSslError())),
                                                  QE_THROW_PLACE(kFunction));
        }
        got = ws::recv(m_socket, buffer, sizeof buffer, 0);
        if (got != ws::SOCKET_ERROR)
            break;
        if (ws::WSAGetLastError() != ws::WSAEWOULDBLOCK)
            Guard::ThrowSystemException(ws::WSAGetLastError(), QE_THROW_PLACE(kFunction));
    }
    // Going through unsigned char keeps the byte's number: 0xE9 becomes character 0xE9, where a
    // signed char would be widened to a negative value. The buffer is replaced, not extended, and
    // is empty after a close.
    m_receiveBuffer.assign(reinterpret_cast<unsigned char const*>(buffer),
                           reinterpret_cast<unsigned char const*>(buffer) + got);
    if (got == 0)
        Guard::ThrowInvalidOperationException(LoadResourceString(msg::SmtpConnectionClosed),
                                              QE_THROW_PLACE(kFunction));
}

// A reply may come in several reads, and each ReceiveData replaces m_receiveBuffer, so the parts
// are gathered in a local string and scanned again from the start after each read until the scan
// finds the reply complete.
void CSmtp::ReceiveResponse(tagCommand_Entry const* command)
{
    std::wstring reply;
    smtp::ReplyScan scan;
    while (!scan.complete) {
        ReceiveData(command);
        reply += m_receiveBuffer;
        scan = smtp::ScanReply(reply);
        if (!scan.complete && reply.size() > kMaxReply) {
            m_receiveBuffer = reply;
            Guard::ThrowInvalidOperationException(ReplyError(command),
                                                  QE_THROW_PLACE("qe::CSmtp::ReceiveResponse"));
        }
    }
    // Stored before the code is judged, because ConnectRemoteServer looks for a 530 in this buffer
    // after a failure, and the EHLO answer is later searched for what the server offers.
    m_receiveBuffer = reply;
    if (scan.code != command->validReplyCode)
        Guard::ThrowInvalidOperationException(ReplyError(command), QE_THROW_PLACE("qe::CSmtp::ReceiveResponse"));
}

void CSmtp::SayHello()
{
    m_sendBuffer = L"EHLO " + (m_localHostName.empty() ? std::wstring(L"domain") : m_localHostName) + L"\r\n";
    SendData(FindCommandEntry(command_EHLO));
    ReceiveResponse(FindCommandEntry(command_EHLO));
    // From here on a disconnect says QUIT. Until the server has accepted EHLO the flag stays
    // false, and a failed set-up simply closes the socket.
    m_connected = true;
}

void CSmtp::StartTls()
{
    static char const kFunction[] = "qe::CSmtp::ConnectRemoteServer";
    Entry const* row = FindCommandEntry(command_STARTTLS);
    m_sendBuffer = L"STARTTLS\r\n";
    SendData(row);
    // Whatever came after the reply arrived before TLS and is dropped with it.
    ReceiveResponse(row);

    // Made after the server has agreed, so that the STARTTLS command and its reply still travel in
    // the clear.
    m_connection = std::make_unique<CConnection>();
    CConnection& c = *m_connection;
    ERR_clear_error();
    c.m_context = SSL_CTX_new(TLS_client_method());
    if (!c.m_context || SSL_CTX_set_min_proto_version(c.m_context, TLS1_2_VERSION) != 1)
        Guard::ThrowInvalidOperationException(L"STARTTLS", as_wstring(const_string(OpenSslError())),
                                              QE_THROW_PLACE(kFunction));
    // With this mode SSL_connect itself fails when the certificate chain or the name set further
    // down does not match.
    SSL_CTX_set_verify(c.m_context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(c.m_context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    int const trusted = m_tlsCaFile.empty()
                            ? SSL_CTX_set_default_verify_paths(c.m_context)
                            : SSL_CTX_load_verify_locations(c.m_context, m_tlsCaFile.c_str(), nullptr);
    if (trusted != 1)
        Guard::ThrowInvalidOperationException(L"STARTTLS", as_wstring(const_string(OpenSslError())),
                                              QE_THROW_PLACE(kFunction));
    c.m_ssl = SSL_new(c.m_context);
    BIO* const bio = c.m_ssl && SocketBioMethod() ? BIO_new(SocketBioMethod()) : nullptr;
    if (!bio)
        Guard::ThrowInvalidOperationException(L"STARTTLS", as_wstring(const_string(OpenSslError())),
                                              QE_THROW_PLACE(kFunction));
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::uintptr_t>(m_socket)));
    // Passes ownership of the BIO to the SSL object, which uses it for both directions and frees
    // it. No separate BIO_free may follow.
    SSL_set_bio(c.m_ssl, bio, bio);
    // A write may return after part of the data, which SendBytes handles by advancing its
    // position. The second mode lets a retried write come from a different address.
    SSL_set_mode(c.m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The certificate must name the server as the caller named it.
    in_addr ip{};
    // A literal IPv4 address is matched against the IP entries of the certificate. A name is
    // matched as a host name and also sent to the server in the handshake; that extension carries
    // names, not addresses, so it is left out for an address.
    bool const named = inet_pton(AF_INET, m_serverHost.c_str(), &ip) == 1
                           ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.m_ssl), m_serverHost.c_str()) == 1
                           : SSL_set1_host(c.m_ssl, m_serverHost.c_str()) == 1 &&
                                 SSL_set_tlsext_host_name(c.m_ssl, m_serverHost.c_str()) == 1;
    if (!named)
        Guard::ThrowInvalidOperationException(L"STARTTLS", as_wstring(const_string(OpenSslError())),
                                              QE_THROW_PLACE(kFunction));
    // On a non-blocking socket one call seldom completes the handshake. Each turn waits for the
    // direction OpenSSL asks for, with the time-outs of the STARTTLS row.
    for (;;) {
        ERR_clear_error();
        int const result = SSL_connect(c.m_ssl);
        if (result == 1)
            break;
        int const error = SSL_get_error(c.m_ssl, result);
        if (error == SSL_ERROR_WANT_READ) {
            WaitReady(false, row->receiveTimeout, kFunction);
            continue;
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            WaitReady(true, row->sendTimeout, kFunction);
            continue;
        }
        // The session is unusable: nothing more can be said on it, not even QUIT.
        m_connected = false;
        // Separates a rejected certificate from other handshake failures, so that the caller gets
        // its own kind of exception for it.
        if (SSL_get_verify_result(c.m_ssl) != X509_V_OK)
            Guard::ThrowIncorrectCertificateException(QE_THROW_PLACE(kFunction));
        Guard::ThrowInvalidOperationException(L"STARTTLS", as_wstring(const_string(OpenSslError())),
                                              QE_THROW_PLACE(kFunction));
    }
}

// Resolves the host, connects within a time limit, reads the greeting, says EHLO, moves to TLS if
// that is offered, and then logs in if asked to. On an EGeneric exception the socket is closed
// before the exception goes on.
void CSmtp::ConnectRemoteServer()
{
    static char const kFunction[] = "qe::CSmtp::ConnectRemoteServer";
    // INVALID_SOCKET means "none found yet" during the search below. The failure paths turn it
    // into 0, because Send takes 0 as the sign that it has to connect.
    m_socket = ws::INVALID_SOCKET;
    std::string const service = m_port != 0 ? std::to_string(m_port) : std::string("smtp");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    try {
        int const resolved = ws::getaddrinfo(m_serverHost.c_str(), service.c_str(), &hints, &list);
        if (resolved != 0) {
            m_socket = 0;
            Guard::ThrowSystemException(resolved, QE_THROW_PLACE(kFunction));
        }
        // Takes over the list so that it is freed on the exceptions below as well; the loop goes
        // on using the raw pointer.
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> const addresses(list, ws::freeaddrinfo);
        int lastError = 0;
        for (addrinfo* a = list; a; a = a->ai_next) {
            ws::SOCKET const s = ws::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (s == ws::INVALID_SOCKET) {
                lastError = ws::WSAGetLastError();
                continue;
            }
            // Set before connect, so that neither the connect nor a later read or write can block
            // beyond the time-outs kept by select.
            unsigned long nonBlocking = 1;
            if (ws::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
                lastError = ws::WSAGetLastError();
                ws::closesocket(s);
                continue;
            }
            // WSAEWOULDBLOCK means that the connect is under way. Such a socket is taken, and the
            // select below waits for the outcome.
            if (ws::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 ||
                ws::WSAGetLastError() == ws::WSAEWOULDBLOCK) {
                m_socket = s;
                break;
            }
            // Read before closesocket, which could overwrite it. If no address works, the error of
            // the last one tried is reported.
            lastError = ws::WSAGetLastError();
            ws::closesocket(s);
        }
        if (m_socket == ws::INVALID_SOCKET) {
            m_socket = 0;
            Guard::ThrowSystemException(lastError, QE_THROW_PLACE(kFunction));
        }

        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(ws::Descriptor(m_socket), &writable);
        FD_SET(ws::Descriptor(m_socket), &failed);
        std::uint32_t const ms = WaitMilliseconds(kConnectTimeout);
        timeval const wait{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
        // A finished connect shows as writable, and Winsock reports a refused one in the exception
        // set, so both sets are watched and the failure is tested first.
        int const ready = ws::select(ws::Descriptor(m_socket) + 1, nullptr, &writable, &failed, &wait);
        if (ready > 0 && FD_ISSET(ws::Descriptor(m_socket), &failed)) {
            CloseSocket();
            Guard::ThrowInvalidOperationException(L"WSA_SELECT", QE_THROW_PLACE(kFunction));
        }
        if (ready <= 0) {
            // The error is fetched before CloseSocket can change it. A select that returns 0
            // leaves no error of its own, so the time-out code is supplied.
            int const error = ready == 0 ? ws::WSAETIMEDOUT : ws::WSAGetLastError();
            CloseSocket();
            Guard::ThrowSystemException(error, QE_THROW_PLACE(kFunction));
        }

        ReceiveResponse(FindCommandEntry(command_INIT));
        SayHello();
        if (smtp::OffersStartTls(m_receiveBuffer)) {
            StartTls();
            // What the server offered before TLS no longer counts, so it is asked again. The new
            // answer stays in m_receiveBuffer and is the one passed to Authenticate.
            SayHello();
        }
        if (m_authenticate) {
            AuthChannel channel(this, &CConnection::Exchange, &CConnection::PeerAddress, IsSecure());
            smtp::Authenticate(channel, m_receiveBuffer, m_login, m_password, m_allowPlainText);
        }
    } catch (EGeneric const&) {
        // A server that refused with 530 hears no QUIT. The socket goes in
        // every case, so that a later Send starts a fresh connection.
        if (m_receiveBuffer.rfind(L"530", 0) == 0)
            m_connected = false;
        try {
            DisconnectRemoteServer();
        } catch (EGeneric const&) {
            // The set-up's own error is the one the caller needs.
        }
        m_connected = false;
        CloseSocket();
        // The inner handler has finished by now, so this passes on the set-up's exception, not one
        // thrown by the QUIT.
        throw;
    }
}

void CSmtp::SayQuit()
{
    m_sendBuffer = L"QUIT\r\n";
    SendData(FindCommandEntry(command_QUIT));
    ReceiveResponse(FindCommandEntry(command_QUIT));
    // Reached when the server has answered 221; on a failure the caller has to clear the flag, as
    // DisconnectRemoteServer does.
    m_connected = false;
}

void CSmtp::DisconnectRemoteServer()
{
    // Returns without touching the socket, so a caller that may hold a half-made connection calls
    // CloseSocket afterwards, as the destructor and ConnectRemoteServer do.
    if (!m_connected)
        return;
    try {
        SayQuit();
    } catch (EGeneric const&) {
        m_connected = false;
        CloseSocket();
        throw;
    }
    CloseSocket();
}

void CSmtp::CloseSocket() noexcept
{
    // The order matters: the TLS farewell needs the open socket, and the SSL object must go before
    // the socket it writes to is closed. The farewell is sent without waiting for the server's
    // own.
    if (m_connection && m_connection->m_ssl)
        SSL_shutdown(m_connection->m_ssl);
    m_connection.reset();
    if (m_socket != 0 && m_socket != ws::INVALID_SOCKET)
        ws::closesocket(m_socket);
    // Makes a repeated call harmless and lets the next Send connect again. m_connected is not
    // changed here; callers that drop a live connection clear it themselves.
    m_socket = 0;
}

std::wstring CSmtp::FormatRecipients(std::vector<CRecipient> const& list)
{
    // A list that would make its header line longer than mail carries (998
    // characters) continues on folded lines, after a comma.
    constexpr std::size_t kLongestLine = 998 - 4;
    std::wstring text;
    std::size_t lineLength = 0;
    for (CRecipient const& r : list) {
        std::wstring const item = DisplayName(r.Name) + L"<" + r.Mail + L">";
        if (!text.empty()) {
            text += L",";
            ++lineLength;
            // With three entries of 400 characters the second brings the line to 801; the third
            // would make 802 + 400 = 1202, so it moves to a new line. The count restarts at 1 for
            // the leading space. An entry is not split here.
            if (lineLength + item.size() > kLongestLine) {
                text += L"\r\n ";
                lineLength = 1;
            }
        }
        text += item;
        lineLength += item.size();
    }
    return text;
}

// Overwrites the buffer from the start, so it has to run before any body text is put there. It
// ends with the blank line after which the message text begins.
void CSmtp::FormatHeader(std::wstring& buffer)
{
    if (m_recipients.empty())
        Guard::ThrowInvalidOperationException(L"FormatHeader", LoadResourceString(msg::SmtpNoRecipient),
                                              QE_THROW_PLACE("qe::CSmtp::FormatHeader"));
    std::tm const now = _time_t::time().gmtime();
    // tm_mon counts from 0 and so indexes kMonths directly; tm_year counts from 1900, so 124 gives
    // 2024. The time is UTC.
    buffer = L"Date: " + std::to_wstring(now.tm_mday) + L" " + kMonths[now.tm_mon] + L" " +
             std::to_wstring(now.tm_year + 1900) + L" " + std::to_wstring(now.tm_hour) + L":" +
             std::to_wstring(now.tm_min) + L":" + std::to_wstring(now.tm_sec) + L"\r\n";
    buffer += L"From: " + DisplayName(m_senderName) + L" <" + m_senderMail + L">\r\n";
    if (!m_xMailer.empty())
        buffer += L"X-Mailer: " + m_xMailer + L"\r\n";
    if (!m_replyTo.empty())
        buffer += L"Reply-To: " + m_replyTo + L"\r\n";
    switch (m_priority) {
    case XPRIORITY_HIGH: buffer += L"X-Priority: 2 (High)\r\n"; break;
    case XPRIORITY_LOW: buffer += L"X-Priority: 4 (Low)\r\n"; break;
    default: buffer += L"X-Priority: 3 (Normal)\r\n"; break;
    }
    buffer += L"To: " + FormatRecipients(m_recipients) + L"\r\n";
    if (!m_ccRecipients.empty())
        buffer += L"Cc: " + FormatRecipients(m_ccRecipients) + L"\r\n";
    // Bcc recipients are reached by RCPT TO alone: a header would show them to everyone.
    buffer += L"Subject:  " + QWords(m_subject) + L"\r\n";
    buffer += L"MIME-Version: 1.0\r\n";
    if (m_attachments.empty()) {
        buffer += L"Content-type: text/plain; charset=\"windows-1251\"\r\n"
                  L"Content-Transfer-Encoding: 7bit\r\n"
                  L"\r\n";
    } else {
        std::wstring const boundary = as_wstring(const_string(kBoundary));
        // The blank line ends the mail's own headers. The first separator follows at once and
        // opens the text part, whose content SendBody supplies.
        buffer += L"Content-Type: multipart/mixed; boundary=\"" + boundary + L"\"\r\n\r\n--" + boundary +
                  L"\r\nContent-type: text/plain; charset=windows-1251\r\n"
                  L"Content-Transfer-Encoding: 7bit\r\n"
                  L"\r\n";
    }
}

// Opens each file, so that a missing one is noticed before the connection is used, and adds up the
// sizes. The files are closed again and opened anew by SendAttachment.
void CSmtp::CheckAttachments() const
{
    std::uint64_t total = 0;
    for (std::wstring const& path : m_attachments) {
        File const file = OpenAttachment(path, "qe::CSmtp::Send");
        if (_fseeki64(file.get(), 0, SEEK_END) != 0 || _ftelli64(file.get()) < 0)
            Guard::ThrowInvalidOperationException(L"smtp-attachment", LoadResourceString(msg::ObjectNotFound),
                                                  QE_THROW_PLACE("qe::CSmtp::Send"));
        total += static_cast<std::uint64_t>(_ftelli64(file.get()));
    }
    // The division drops the remainder, so a total of up to 5,243,903 bytes (5120 KiB and 1023
    // bytes) passes.
    if (total / 1024 > kAttachmentLimitKiB)
        Guard::ThrowInvalidOperationException(LoadResourceString(msg::SmtpAttachmentsTooLarge),
                                              QE_THROW_PLACE("qe::CSmtp::Send"));
}

void CSmtp::SendBody()
{
    Entry const* row = FindCommandEntry(command_DATABLOCK);
    // Without any message line the body is a single line holding one space.
    if (m_messageLines.empty()) {
        m_sendBuffer = L" \r\n";
        SendData(row);
        return;
    }
    for (std::wstring const& line : m_messageLines) {
        // Every line on the wire ends in CR LF, also those that a break inside
        // one message line starts, and a leading period is doubled on each.
        m_sendBuffer.clear();
        bool lineStart = true;
        for (std::size_t i = 0; i < line.size(); ++i) {
            wchar_t const c = line[i];
            if (c == L'\r' || c == L'\n') {
                // A CR LF pair counts as one break, while a lone CR or LF counts as one by itself.
                // The line "a\n.b" goes out as "a", CR LF, "..b", CR LF.
                if (c == L'\r' && i + 1 < line.size() && line[i + 1] == L'\n')
                    ++i;
                m_sendBuffer += L"\r\n";
                lineStart = true;
                continue;
            }
            // A line holding a single period ends the message in SMTP. The server removes the
            // doubled period again, so the reader sees the line as it was written.
            if (lineStart && c == L'.')
                m_sendBuffer += L'.';
            m_sendBuffer += c;
            lineStart = false;
        }
        m_sendBuffer += L"\r\n";
        SendData(row);
    }
}

void CSmtp::SendAttachment(std::wstring const& path)
{
    Entry const* row = FindCommandEntry(command_DATABLOCK);
    std::wstring const name = FileNameOf(path);
    // The separator has to start a line. The text before it, whether body or previous attachment,
    // ends in CR LF, so none is added in front.
    m_sendBuffer = L"--" + as_wstring(const_string(kBoundary)) +
                   L"\r\nContent-Type: application/x-msdownload; " + FileNameParameter(L"name", name) +
                   L"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; " +
                   FileNameParameter(L"filename", name) + L"\r\n\r\n";
    SendData(row);

    File const file = OpenAttachment(path, "qe::CSmtp::Send");
    std::string block;
    std::size_t count = 0;
    unsigned char piece[kPieceBytes];
    for (;;) {
        std::size_t const got = std::fread(piece, 1, sizeof piece, file.get());
        block += base64::Encode(piece, got);
        block += "\r\n";
        // Adds file bytes, not encoded ones: a full piece counts 56, so a block is sent after 92
        // pieces, when the count reaches 5152.
        count += got + 2;
        if (count >= kBlockThreshold) {
            SendBytes(row, block);
            block.clear();
            count = 0;
        }
        // The last piece is the short one, empty when the size is a multiple of 54.
        if (got < sizeof piece)
            break;
    }
    // Sends what is left after the loop. The count is 0 when the last piece has itself filled the
    // block and was sent inside the loop.
    if (count != 0)
        SendBytes(row, block);
}

void CSmtp::Send()
{
    // What can be refused is refused before the server hears of the mail,
    // so that no half-sent message is left behind.
    CheckAttachments();
    // A connection left open by an earlier Send is used again; Send does not say QUIT after a
    // message.
    if (m_socket == 0)
        ConnectRemoteServer();

    m_sendBuffer = L"MAIL FROM:<" + m_senderMail + L">\r\n";
    SendData(FindCommandEntry(command_MAILFROM));
    ReceiveResponse(FindCommandEntry(command_MAILFROM));
    if (m_recipients.empty())
        Guard::ThrowArgumentException(L"GetRecipientCount()", QE_THROW_PLACE("qe::CSmtp::Send"));

    Entry const* rcpt = FindCommandEntry(command_RCPTTO);
    // Cc and Bcc recipients are announced in the same way as the main ones. A refusal of any one
    // address throws, and the message is not sent to the others either.
    for (auto const* list : {&m_recipients, &m_ccRecipients, &m_bccRecipients})
        for (CRecipient const& r : *list) {
            m_sendBuffer = L"RCPT TO:<" + r.Mail + L">\r\n";
            SendData(rcpt);
            ReceiveResponse(rcpt);
        }

    m_sendBuffer = L"DATA\r\n";
    SendData(FindCommandEntry(command_DATA));
    ReceiveResponse(FindCommandEntry(command_DATA));

    try {
        Entry const* block = FindCommandEntry(command_DATABLOCK);
        // Writes straight into m_sendBuffer, which the SendData call after it puts on the wire.
        FormatHeader(m_sendBuffer);
        SendData(block);
        SendBody();
        for (std::wstring const& path : m_attachments)
            SendAttachment(path);
        if (!m_attachments.empty()) {
            // The two dashes after the separator mark the end of the last part.
            m_sendBuffer = L"\r\n--" + as_wstring(const_string(kBoundary)) + L"--\r\n";
            SendData(block);
        }
        // The period alone on a line ends the message. SendBody doubles leading periods so that
        // this sequence cannot occur earlier in the text.
        m_sendBuffer = L"\r\n.\r\n";
        SendData(FindCommandEntry(command_DATAEND));
    } catch (EGeneric const&) {
        // Cut off inside the message text, the server would take anything
        // more, QUIT too, for text of the message: the connection is dropped
        // unfinished, so that no part of the mail is delivered and no QUIT
        // waits out its time-out.
        m_connected = false;
        CloseSocket();
        throw;
    }
    // Outside the try block because the message text is complete and the server takes commands
    // again: a refusal is reported, but the connection stays open and a later QUIT is understood.
    ReceiveResponse(FindCommandEntry(command_DATAEND));
}

} // namespace qe
