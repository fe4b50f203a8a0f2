// velix-session: opens a session with a management server as a console does,
// prints what the server answered and closes the session again.

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/catch_all.h"
#include "platform/account_store.h"
#include "platform/codepage.h"
#include "platform/host_path.h"
#include "platform/machine_root.h"
#include "platform/secure_zero.h"
#include "platform/registry_store.h"
#include "platform/winhttp.h"
#include "platform/winhttp_connect_map.h"
#include "platform/winhttp_negotiate.h"
#include "quornel/communication_timeout.h"
#include "quornel/endpoint_address.h"
#include "quornel/kwb_service.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "quornel/request_channel.h"
#include "quornel_shell/operation.h"
#include "qe/secure_buf.h"

namespace {

char const kHelp[] =
    "usage: velix-session open --server NAME [--connect HOST:PORT] [--user NAME\n"
    "                          [--password-file FILE | --password-stdin]]\n"
    "\n"
    "Opens a session with the management server NAME the way a management\n"
    "console of type \"TamselAdministration\" does (port \"Halcyra\" 443, over\n"
    "HTTPS at /Peltro/Peltro.dll), prints the server's answer and closes the\n"
    "session again:\n"
    "  Action: the reply's action (\"OpenSession.Response\")\n"
    "  Session: the session's id\n"
    "  the reply's body XML\n"
    "  Privilege: the access mask the server granted, in decimal\n"
    "\n"
    "  --server NAME       the server's host name (as its certificate and\n"
    "                      directory know it)\n"
    "  --connect HOST:PORT dial HOST:PORT for NAME:443 (a local server on\n"
    "                      another port); without it, entries of the machine\n"
    "                      root's \\etc\\hosts.velix apply, else NAME:443\n"
    "  --user NAME         the account the transport logs on as (default:\n"
    "                      none, the caller the server's front assigns);\n"
    "                      DOMAIN\\user or user@REALM names its realm.\n"
    "                      Without a password, Negotiate uses this process's\n"
    "                      own Kerberos credentials: its credential cache\n"
    "                      (KRB5CCNAME), else its client keytab\n"
    "                      (KRB5_CLIENT_KTNAME), as a service uses its\n"
    "                      computer account; they must be this account's\n"
    "                      (another principal's ticket is refused), and a\n"
    "                      client keytab others can read or write is\n"
    "                      refused as a password file is\n"
    "  --password-file FILE  the account's password: the first line of FILE,\n"
    "                      which only its owner may read or write (a file\n"
    "                      others can read or write is refused); an empty\n"
    "                      first line is refused\n"
    "  --password-stdin    the account's password: the first line of standard\n"
    "                      input, which must not be empty\n"
    "  --help              this text\n"
    "\n"
    "usage: velix-session request --server NAME [--connect HOST:PORT] [--user ...]\n"
    "                             --action ACTION --body FILE [--attach NAME=FILE]...\n"
    "                             [--save DIR]\n"
    "\n"
    "Sends one console request on a session of its own: the body XML from\n"
    "FILE (UTF-8), each --attach FILE (a host path) as the attachment NAME,\n"
    "which the body's references name. Prints \"Action: \" with the reply's\n"
    "action and the reply's body; an exception reply is a failure. The files\n"
    "are sent from copies of their own: the transport deletes what it sent.\n"
    "With --save DIR each attachment of the reply (the file a \"Get...\"\n"
    "reply's Reference names) is written to DIR/NAME under its name, DIR\n"
    "made when missing, and a line \"Saved: NAME -> PATH\" says where it went;\n"
    "a name that is no plain file name is not saved, and fails the request.\n"
    "Samples of every console request: the folder samples/ of the sources.\n"
    "\n"
    "A request waits at most 30 s to connect and send and 150 s for its\n"
    "answer; while it waits longer than a few seconds, a line on standard\n"
    "error says so. A peer that answers, but not as a management server does\n"
    "(an HTTP status of its own, a page), ends the open at once, and standard\n"
    "error names the address and what came back; one that takes the\n"
    "connection and says nothing ends it with 12002 after 30 s.\n"
    "\n"
    "The machine root is VELIX_ROOT (default ~/.velix): this computer's\n"
    "identity (its registry and domain membership) and the client's temporary\n"
    "files live there. It must be a prepared one, as `scripts/velix-root\n"
    "prepare ROOT --bin DIR` or `scripts/run --root ROOT` makes it; any other\n"
    "folder is refused, and nothing is made in it.\n"
    "\n"
    "A password never goes on the command line. A server that refuses the\n"
    "account answers 401; standard error then says whether the account had no\n"
    "ticket, its password was wrong, or the server refused its ticket. One\n"
    "that does not prove itself with its answer (Negotiate's mutual\n"
    "authentication) ends the open with 12175.\n"
    "\n"
    "Exit status: 0 the session was opened and closed (request: and the reply\n"
    "is no exception, and with --save each attachment was saved); 1 it failed\n"
    "(the error code and text are printed), the machine root is no prepared\n"
    "one, the password could not be read or was empty, or the client keytab\n"
    "may be read by others; 2 a bad command line.\n";

// Command lines and the terminal speak UTF-8.
std::wstring Wide(std::string const& text) { return as_wstring(text, CP_UTF8); }
std::string Narrow(std::wstring const& text) { return as_string(text, CP_UTF8); }

// The reason comes last as well, below the usage, where the terminal leaves
// it in sight.
int Usage(char const* why)
{
    std::fprintf(stderr, "velix-session: %s\n%svelix-session: %s\n", why, kHelp, why);
    return 2;
}

// "host:port" with a port of 1 to 65535 and a host without blanks.
bool HostAndPort(std::string const& text)
{
    std::size_t const colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || colon + 6 < text.size())
        return false;
    if (text.find_first_of(" \t/\\") != std::string::npos)
        return false;
    std::string const port = text.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long const number = std::stoul(port);
    return number >= 1 && number <= 65535;
}

bool SameName(std::string const& a, char const* b)
{
    std::size_t const n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The failure's code as the error names it: the network error, the
// database's error, else none.
std::string ErrorCode(EGeneric const& error)
{
    for (char const* name : {"Param_NetworkError", "DbError", "ErrorCode", "Code"}) {
        for (named_value const& value : error.values()) {
            if (SameName(value.first, name))
                return Narrow(value.second.as_wstring());
        }
    }
    return "none";
}

// The machine root is looked at before anything reads it: the first read
// would make an empty one wherever VELIX_ROOT points, and the session would
// then fail only deep down, for want of this computer's domain account.
bool PreparedMachineRoot()
{
    std::string const root = platform::MachineRootSetting();
    std::error_code error;
    char const* lacking = nullptr;
    if (!std::filesystem::is_directory(root, error))
        lacking = "no such folder";
    else if (!std::filesystem::is_regular_file(platform::RegistryStoreFile(root), error))
        lacking = "no registry";
    else if (!platform::CurrentDomain())
        lacking = "joined to no domain";
    if (!lacking)
        return true;
    std::fprintf(stderr,
                 "velix-session: %s is no prepared machine root (%s); make one with `scripts/velix-root prepare %s "
                 "--bin DIR` or `scripts/run --root %s`, or point VELIX_ROOT at one\n",
                 root.c_str(), lacking, root.c_str(), root.c_str());
    return false;
}

// The first line of a password's text (without its line end), taken into a
// protected buffer; every plain copy is wiped. iconv writes straight into a
// buffer of ours: the code page functions keep copies of their own that
// nobody wipes. False: the text is no UTF-8, or its first line is empty
// (empty then true): no password would have the transport log on with this
// process's own credentials instead.
bool TakePassword(std::string& text, qe::SecureBuf<wchar_t>& password, bool& empty)
{
    std::size_t const end = text.find_first_of("\r\n");
    std::size_t n = end == std::string::npos ? text.size() : end;
    empty = n == 0;
    bool ok = !empty;
    if (n > 0) {
        std::wstring wide(n + 1, L'\0');
        iconv_t const converter = iconv_open("WCHAR_T", "UTF-8");
        ok = converter != reinterpret_cast<iconv_t>(-1);
        if (ok) {
            char* in = text.data();
            char* out = reinterpret_cast<char*>(wide.data());
            std::size_t room = wide.size() * sizeof(wchar_t);
            ok = iconv(converter, &in, &n, &out, &room) != static_cast<std::size_t>(-1) && n == 0;
            iconv_close(converter);
            if (ok) {
                wide.resize(static_cast<std::size_t>(reinterpret_cast<wchar_t*>(out) - wide.data()));
                password = qe::SecureBuf<wchar_t>(wide);
            }
        }
        SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    }
    SecureZeroMemory(text.data(), text.size());
    text.clear();
    return ok;
}

// Reads at most what a password line can hold from the descriptor.
bool ReadPasswordBytes(int fd, std::string& text)
{
    std::size_t const kLimit = 4096;
    text.reserve(kLimit);
    char buffer[256];
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SecureZeroMemory(buffer, sizeof buffer);
            return false;
        }
        if (n == 0)
            break;
        std::size_t const room = kLimit - text.size();
        text.append(buffer, std::min(static_cast<std::size_t>(n), room));
        if (text.find('\n') != std::string::npos || text.size() >= kLimit)
            break;
    }
    SecureZeroMemory(buffer, sizeof buffer);
    return true;
}

// The password of --password-file: refused when others may read the file.
bool PasswordFromFile(std::string const& path, qe::SecureBuf<wchar_t>& password)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "velix-session: cannot read the password file %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "velix-session: the password file %s is no regular file\n", path.c_str());
        ::close(fd);
        return false;
    }
    if (info.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) {
        std::fprintf(stderr,
                     "velix-session: the password file %s may be read or written by others (mode %04o); refused: "
                     "make it readable by its owner alone (chmod 600)\n",
                     path.c_str(), static_cast<unsigned>(info.st_mode & 07777));
        ::close(fd);
        return false;
    }
    std::string text;
    bool const read = ReadPasswordBytes(fd, text);
    ::close(fd);
    bool empty = false;
    bool const taken = read && TakePassword(text, password, empty);
    SecureZeroMemory(text.data(), text.size());
    if (empty) {
        std::fprintf(stderr,
                     "velix-session: the password file %s holds no password (its first line is empty); refused\n",
                     path.c_str());
        return false;
    }
    if (!taken) {
        std::fprintf(stderr, "velix-session: cannot read a password from %s\n", path.c_str());
        return false;
    }
    return true;
}

bool PasswordFromStdin(qe::SecureBuf<wchar_t>& password)
{
    std::string text;
    bool const read = ReadPasswordBytes(0, text);
    bool empty = false;
    bool const taken = read && TakePassword(text, password, empty);
    SecureZeroMemory(text.data(), text.size());
    if (empty) {
        std::fprintf(stderr, "velix-session: standard input gives no password (its first line is empty); refused\n");
        return false;
    }
    if (!taken) {
        std::fprintf(stderr, "velix-session: cannot read a password from standard input\n");
        return false;
    }
    return true;
}

// Without a password the process's own credentials log on, from its client
// keytab when its cache holds none: a keytab others may read or write is a
// password file others may read, and is refused as one.
bool ClientKeytabKeptPrivate()
{
    std::string const keytab = platform::WinHttpClientKeytabFile();
    struct stat info {};
    if (keytab.empty() || ::stat(keytab.c_str(), &info) != 0)
        return true;
    if (!(info.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)))
        return true;
    std::fprintf(stderr,
                 "velix-session: the client keytab %s may be read or written by others (mode %04o); refused: make "
                 "it readable by its owner alone (chmod 600)\n",
                 keytab.c_str(), static_cast<unsigned>(info.st_mode & 07777));
    return false;
}

// What one open brought: its exit status and what goes to standard output
// and standard error once it has ended.
struct Outcome {
    int status = 1;
    std::string out;
    std::string err;
};

void Append(std::string& text, char const* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    int const length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        std::size_t const at = text.size();
        text.resize(at + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data() + at, static_cast<std::size_t>(length) + 1, format, again);
        text.resize(at + static_cast<std::size_t>(length));
    }
    va_end(again);
}

// A command-line open holds no long poll, so it takes the shortest time-outs
// the transport allows: 30 s to resolve, connect and send, and five times the
// 30 s polling time-out for an answer. With the defaults a peer that never
// answers would hold it for 900 s.
velix::network::CCommunicationTimeout Timeouts()
{
    return velix::network::CCommunicationTimeout(30, 30, 30, 30, 1024, 1024, 30, 30);
}

// How long a request of the open waits for its answer, in seconds.
unsigned RequestLimit()
{
    return static_cast<unsigned>(velix::network::CHttpClientRequestChannel::WaitLimitOf(Timeouts()) / 1000);
}

// How long the transport waits on one step (connect, send, a block of the
// answer) before it gives up with 12002, in seconds.
unsigned StepLimit()
{
    velix::network::CCommunicationTimeout const timeouts = Timeouts();
    return std::max({timeouts.GetConnectTimeout(), timeouts.GetSendTimeout(), timeouts.GetTransmissionBlockTimeout()});
}

unsigned const kProgressSeconds = 5;
std::uint32_t const kInvalidServerResponse = 12152;
std::uint32_t const kUntrustedRoot = 0x80090325;

// Why the server's 401 came, as the client tells it: the server says the
// same to every refused caller, but whether a ticket could be had for the
// account, and whether the KDC took its password, the client learns by
// asking for one again as the sending did.
std::string WhyRefused(std::wstring const& server, ::Logon const& logon)
{
    std::wstring password;
    if (!logon.m_password.IsEmpty()) {
        auto const plain = logon.m_password.GetPlainText();
        password.assign(plain.Data(), plain.Length());
    }
    std::wstring const account = logon.m_domain.empty() ? logon.m_userName : logon.m_domain + L"\\" + logon.m_userName;
    platform::NegotiateLogonCheck const check =
        platform::WinHttpCheckNegotiateLogon(server, account, password.empty() ? nullptr : password.c_str());
    SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    switch (check.result) {
    case platform::NegotiateLogon::WrongPassword:
        return "wrong password: the KDC refused the account's password (" + Narrow(check.why) + ")";
    case platform::NegotiateLogon::NoTicket:
        return "no ticket: no Kerberos ticket could be had for the account (" + Narrow(check.why) + ")";
    case platform::NegotiateLogon::Ticket:
        break;
    }
    return "refused by the server: the account has a ticket, which the server does not accept (another realm or "
           "key than its own) or for which it grants no session";
}

// What came back from the address, in the user's terms, for a failure the
// transport reports by its code; empty when the code tells nothing more.
// refused: why a 401 came. timedOut: the request's own limit ran out, else
// a 12002 came from the transport's limit on one step.
std::string Explain(std::string const& address, std::string const& code, bool timedOut, unsigned limit,
                    std::string const& refused)
{
    char* end = nullptr;
    unsigned long const number = std::strtoul(code.c_str(), &end, 10);
    bool const known = !code.empty() && end && *end == '\0';
    std::string text;
    if (known && number == 401)
        Append(text, "%s refused the account (HTTP status 401): %s", address.c_str(), refused.c_str());
    else if (known && number >= 100 && number <= 599)
        Append(text, "%s answered with the HTTP status %lu, not with a management server's answer: is it the port "
                     "of a management server?",
               address.c_str(), number);
    else if (known && number == kInvalidServerResponse)
        Append(text, "%s answered, but not with a management server's packet: is it the port of a management "
                     "server?",
               address.c_str());
    else if (timedOut)
        Append(text, "%s sent no answer within %u s: no management server answers there, or it hangs",
               address.c_str(), limit);
    else if (known && number == ERROR_WINHTTP_TIMEOUT)
        Append(text, "%s sent nothing within %u s (the limit of one step: to connect, send or take a part of "
                     "the answer): no management server answers there, or it hangs",
               address.c_str(), StepLimit());
    else if (known && number == ERROR_WINHTTP_CANNOT_CONNECT)
        Append(text, "nothing accepts connections on %s", address.c_str());
    else if (known && number == ERROR_WINHTTP_CONNECTION_ERROR)
        Append(text, "%s closed the connection without an answer", address.c_str());
    else if (known && number == ERROR_WINHTTP_NAME_NOT_RESOLVED)
        Append(text, "the name of %s is not known", address.c_str());
    else if (known && (number == ERROR_WINHTTP_SECURE_FAILURE || number == ERROR_WINHTTP_SECURE_INVALID_CERT ||
                       number == kUntrustedRoot))
        Append(text, "%s did not complete a TLS handshake this client accepts, or did not prove itself with its "
                     "Negotiate answer",
               address.c_str());
    return text;
}

Outcome Open(std::wstring const& server, std::wstring const& connect, ::Logon const& logon,
             std::string const& address)
{
    Outcome outcome;
    unsigned const limit = RequestLimit();
    auto const start = std::chrono::steady_clock::now();
    auto const failed = [&](std::string const& code, char const* what) {
        Append(outcome.out, "Error code: %s\nError: %s\n", code.c_str(), what);
        bool const timedOut = std::chrono::steady_clock::now() - start >= std::chrono::seconds(limit);
        std::string const explained =
            Explain(address, code, timedOut, limit, code == "401" ? WhyRefused(server, logon) : std::string());
        if (!explained.empty())
            Append(outcome.err, "velix-session: %s\n", explained.c_str());
    };
    try {
        // Addresses in the server's envelopes are read back as objects, as
        // the agent's own start-up provides for.
        velix::network::RegisterEndpointAddressXmlFactory();
        if (!connect.empty())
            platform::WinHttpMapConnect(server + L":443", connect);
        qox::SessionOpening const opened = qox::OpenSessionOnly(server, L"", logon, nullptr, Timeouts());
        std::wstring action;
        std::wstring body;
        if (opened.reply) {
            action = opened.reply->GetHeaders()->GetWellKnownHeaders().GetAction();
            body = opened.reply->GetBody();
        }
        Append(outcome.out, "Action: %s\n", Narrow(action).c_str());
        Append(outcome.out, "Session: %s\n", Narrow(opened.sessionId.toString()).c_str());
        outcome.out += Narrow(body) + "\n";
        Append(outcome.out, "Privilege: %u\n", static_cast<unsigned>(opened.privilege));
        outcome.status = 0;
    } catch (EGeneric const& e) {
        failed(ErrorCode(e), e.what());
    } catch (std::exception const& e) {
        failed("none", e.what());
    } VELIX_CATCH_ALL {
        failed("none", "unknown failure");
    }
    return outcome;
}

// The open runs on a thread of its own, so that this one can say that it
// still waits, and is joined whatever it ends with.
int OpenWithProgress(std::wstring const& server, std::wstring const& connect, ::Logon const& logon,
                     std::string const& address)
{
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    Outcome outcome;
    std::thread worker([&] {
        Outcome result = Open(server, connect, logon, address);
        std::lock_guard<std::mutex> guard(lock);
        outcome = std::move(result);
        done = true;
        ended.notify_one();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        for (unsigned waited = kProgressSeconds;
             !ended.wait_for(guard, std::chrono::seconds(kProgressSeconds), [&] { return done; });
             waited += kProgressSeconds)
            std::fprintf(stderr,
                         "velix-session: waiting for %s to answer (%u s so far; a request waits at most %u s)\n",
                         address.c_str(), waited, RequestLimit());
    }
    worker.join();
    std::fputs(outcome.out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(outcome.err.c_str(), stderr);
    return outcome.status;
}

// One console request with its attachments, sent by the operation shell on
// a session of its own; the reply is kept for the caller.
class CConsoleRequest : public qox::COperation {
public:
    CConsoleRequest(std::wstring const& server, ::Logon const& logon, std::wstring action, std::wstring body,
                    std::vector<std::pair<std::wstring, std::wstring>> files)
        : COperation(L"ConsoleRequest", server, L"", logon, nullptr), m_action(std::move(action)),
          m_body(std::move(body)), m_files(std::move(files))
    {
    }

    SmartPtr<velix::messaging::IMessage> CreateMessage() override
    {
        SmartPtr<velix::messaging::IMessage> const message =
            GetCommunicationManager()->GetEnvironment()->GetMessagingFactories()->CreateMessage(0, m_action, m_body);
        for (auto const& [name, path] : m_files)
            message->GetAttachments().Add(
                name, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(path)));
        return message;
    }

    void ProcessResponse(SmartPtr<velix::messaging::IMessage> const& reply) override { m_reply = reply; }

    SmartPtr<velix::messaging::IMessage> const& Reply() const { return m_reply; }

private:
    std::wstring m_action;
    std::wstring m_body;
    std::vector<std::pair<std::wstring, std::wstring>> m_files; // name, Windows path of the copy
    SmartPtr<velix::messaging::IMessage> m_reply;
};

// Whether the server's attachment name may become a file name below the
// folder: one plain name, no path and nothing that leads out of the folder.
bool PlainFileName(std::string const& name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Writes each attachment of the reply to the folder under its name and says
// where it went; false when one could not be written.
bool SaveAttachments(velix::messaging::IMessage const& reply, std::string const& folder)
{
    velix::messaging::IMessage::CMessageAttachments const& attachments = reply.GetAttachments();
    std::error_code error;
    if (attachments.GetCount() > 0 && !std::filesystem::create_directories(folder, error) && error) {
        std::fprintf(stderr, "velix-session: cannot make %s: %s\n", folder.c_str(), error.message().c_str());
        return false;
    }
    bool saved = true;
    for (std::uint64_t i = 0; i < attachments.GetCount(); ++i) {
        velix::messaging::IMessage::CItemAttachment const& item = attachments.GetAt(i);
        std::string const name = Narrow(item.GetName());
        if (!PlainFileName(name)) {
            std::fprintf(stderr, "velix-session: the reply's attachment \"%s\" is no plain file name; not saved\n",
                         name.c_str());
            saved = false;
            continue;
        }
        std::string const path = (std::filesystem::path(folder) / name).string();
        SmartPtr<velix::data::IReadStream> const stream = item.GetStream();
        FILE* const out = std::fopen(path.c_str(), "wb");
        if (!out || !stream) {
            std::fprintf(stderr, "velix-session: cannot write %s: %s\n", path.c_str(),
                         out ? "the attachment has no content" : std::strerror(errno));
            if (out)
                std::fclose(out);
            saved = false;
            continue;
        }
        // A file stream starts over after a short read: the first short
        // read is the end.
        std::vector<char> buffer(65536);
        bool written = true;
        for (std::uint64_t n = buffer.size(); written && n == buffer.size();) {
            n = stream->Read(buffer.data(), buffer.size());
            written = std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out) == n;
        }
        written = std::fclose(out) == 0 && written;
        if (!written) {
            std::fprintf(stderr, "velix-session: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            saved = false;
            continue;
        }
        std::printf("Saved: %s -> %s\n", name.c_str(), path.c_str());
    }
    std::fflush(stdout);
    return saved;
}

int Request(std::wstring const& server, std::wstring const& connect, ::Logon const& logon, std::string const& action,
            std::string const& bodyFile, std::vector<std::pair<std::string, std::string>> const& attachments,
            std::string const& saveFolder)
{
    std::error_code error;
    std::string body;
    {
        FILE* const in = std::fopen(bodyFile.c_str(), "rb");
        if (!in) {
            std::fprintf(stderr, "velix-session: cannot read %s: %s\n", bodyFile.c_str(), std::strerror(errno));
            return 1;
        }
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
            body.append(buffer, n);
        std::fclose(in);
    }
    try {
        velix::network::RegisterEndpointAddressXmlFactory();
        if (!connect.empty())
            platform::WinHttpMapConnect(server + L":443", connect);
        // The copies lie in a folder of this run's own below the operations'
        // temporary folder: the operation clears that folder's "*.tmp" files
        // when it starts, which took copies named so before they were sent.
        std::wstring const folder =
            qox::GetUserSystemDir() + L"velix-session-" + std::to_wstring(::getpid()) + L"\\";
        std::string const hostFolder = platform::HostPathFromWindows(folder);
        std::filesystem::create_directories(hostFolder, error);
        struct Remove {
            std::string folder;
            ~Remove()
            {
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
            }
        } const removeCopies{hostFolder};
        std::vector<std::pair<std::wstring, std::wstring>> files;
        for (std::size_t i = 0; i < attachments.size(); ++i) {
            std::wstring const copy = folder + std::to_wstring(i) + L".attachment";
            if (!std::filesystem::copy_file(attachments[i].second, platform::HostPathFromWindows(copy),
                                            std::filesystem::copy_options::overwrite_existing, error)) {
                std::fprintf(stderr, "velix-session: cannot copy %s: %s\n", attachments[i].second.c_str(),
                             error.message().c_str());
                return 1;
            }
            files.emplace_back(Wide(attachments[i].first), copy);
        }
        CConsoleRequest operation(server, logon, Wide(action), Wide(body), std::move(files));
        operation.ExecOperation();
        SmartPtr<velix::messaging::IMessage> const& reply = operation.Reply();
        std::printf("Action: %s\n%s\n", Narrow(reply->GetHeaders()->GetWellKnownHeaders().GetAction()).c_str(),
                    Narrow(reply->GetBody()).c_str());
        std::fflush(stdout);
        bool const saved = saveFolder.empty() || SaveAttachments(*reply, saveFolder);
        return velix::messaging::IsMessageException(reply) || !saved ? 1 : 0;
    } catch (EGeneric const& e) {
        std::string const code = ErrorCode(e);
        std::printf("Error code: %s\nError: %s\n", code.c_str(), e.what());
        std::fflush(stdout);
        if (code == "401")
            std::fprintf(stderr, "velix-session: the server refused the account (HTTP status 401): %s\n",
                         WhyRefused(server, logon).c_str());
    } catch (std::exception const& e) {
        std::printf("Error code: none\nError: %s\n", e.what());
    } VELIX_CATCH_ALL {
        std::printf("Error code: none\nError: unknown failure\n");
    }
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> const args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (args.empty() || (args[0] != "open" && args[0] != "request"))
        return Usage(args.empty() ? "no command" : "unknown command");
    bool const request = args[0] == "request";
    std::string action;
    std::string bodyFile;
    std::string saveFolder;
    std::vector<std::pair<std::string, std::string>> attachments;
    std::string server;
    std::string connect;
    std::string user;
    std::string passwordFile;
    bool passwordStdin = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (args[i] == "--password-stdin") {
            passwordStdin = true;
            continue;
        }
        // An option this command does not know is named as such, with or
        // without a value after it.
        static char const* const kValued[] = {"--server", "--connect", "--user", "--password-file"};
        static char const* const kRequestValued[] = {"--action", "--body", "--attach", "--save"};
        bool const known =
            std::find(std::begin(kValued), std::end(kValued), args[i]) != std::end(kValued) ||
            (request && std::find(std::begin(kRequestValued), std::end(kRequestValued), args[i]) !=
                            std::end(kRequestValued));
        if (!known)
            return Usage(("unknown option " + args[i]).c_str());
        if (i + 1 >= args.size())
            return Usage(("missing value of " + args[i]).c_str());
        if (args[i] == "--server")
            server = args[++i];
        else if (args[i] == "--connect")
            connect = args[++i];
        else if (args[i] == "--user")
            user = args[++i];
        else if (args[i] == "--password-file")
            passwordFile = args[++i];
        else if (request && args[i] == "--action")
            action = args[++i];
        else if (request && args[i] == "--body")
            bodyFile = args[++i];
        else if (request && args[i] == "--save")
            saveFolder = args[++i];
        else if (request && args[i] == "--attach") {
            std::string const item = args[++i];
            std::size_t const equals = item.find('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == item.size())
                return Usage("--attach needs NAME=FILE");
            attachments.emplace_back(item.substr(0, equals), item.substr(equals + 1));
        } else
            return Usage(("unknown option " + args[i]).c_str());
    }
    if (server.empty() || server.find_first_of(" \t:/\\") != std::string::npos)
        return Usage("--server needs a host name");
    if (!connect.empty() && !HostAndPort(connect))
        return Usage("--connect needs HOST:PORT");
    if (passwordStdin && !passwordFile.empty())
        return Usage("--password-file and --password-stdin exclude each other");
    if ((passwordStdin || !passwordFile.empty()) && user.empty())
        return Usage("a password needs --user");
    if (request && (action.empty() || bodyFile.empty()))
        return Usage("request needs --action and --body");
    qe::SecureBuf<wchar_t> password;
    if (!passwordFile.empty() && !PasswordFromFile(passwordFile, password))
        return 1;
    if (passwordStdin && !PasswordFromStdin(password))
        return 1;
    if (password.IsEmpty() && !ClientKeytabKeptPrivate())
        return 1;
    if (!PreparedMachineRoot())
        return 1;
    ::Logon const logon(Wide(user), password, std::wstring());
    if (request)
        return Request(Wide(server), Wide(connect), logon, action, bodyFile, attachments, saveFolder);
    return OpenWithProgress(Wide(server), Wide(connect), logon, connect.empty() ? server + ":443" : connect);
}
