// The mail client against a real mail server (aiosmtpd) and a scripted peer
// on loopback; Python's email parser reads back every message sent.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/secure_buf.h"
#include "qe/smtp.h"
#include "../src/smtp_auth.h"
#include "../src/smtp_reply.h"
#include "secure_text.h"

// Drives CSmtp from its setters through Send and checks the result at the far end: the bytes
// received, the envelope and the fields of the exception thrown. Peer starts a Python helper and
// learns its port. The SmtpServer fixture uses one that leaves an .eml and a .json file for a
// message, while SmtpScript uses one that plays fixed replies and logs the commands it hears. A
// server test calls Start, then Prepare, which needs the port, then Send, and then reads the files
// back. Failures go through SmtpErrorOf, and tests of a full login exchange first ask
// AuthenticationLinked and skip if it says no.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using qe::CSmtp;
using qe_test::Secret;

// The build passes in the folder of the Python helpers as a macro. The path goes into shell
// commands unquoted in Parse, so it must not contain spaces.
std::string const kTests = QE_SMTP_TESTS_DIR;
char const* const kPython = "/usr/bin/python3";

// A Python program started by the test, its first output line "PORT <n>".
class Peer {
public:
    // Returns only once the child has printed a line or closed its output, so a helper that
    // reports its port after it starts listening can be connected to at once. A pipe or spawn that
    // fails leaves the port at 0, which is what callers must test.
    explicit Peer(std::vector<std::string> args)
    {
        // The interpreter goes in before the pointers are collected below, because inserting may
        // move the strings and leave earlier pointers dangling.
        args.insert(args.begin(), kPython);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        // posix_spawn finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child the write end of the pipe becomes standard output, and the read end, which
        // only the parent uses, is closed.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // posix_spawn returns its error instead of setting errno, and m_pid is not specified after
        // a failure, so it is put back to the value that means no child.
        if (posix_spawn(&m_pid, kPython, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent's copy of the write end is closed by now. If the child dies without printing,
        // read therefore returns 0 and the loop ends, where an open copy would keep it waiting for
        // good.
        std::string line;
        char c;
        // Reading one byte at a time stops exactly at the line break, so nothing after the first
        // line is needed or waited for.
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        // "PORT 40123" gives 40123 from position 5 on. Other output, such as none at all, leaves
        // the port at 0.
        if (line.rfind("PORT ", 0) == 0)
            m_port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    // Stops a helper that is still running and reaps it, so that no server or zombie outlives its
    // test. After an earlier Wait there is nothing left to do.
    ~Peer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            Wait();
        }
    }
    // A copy would hold the same process id, and both destructors would signal and reap it.
    Peer(Peer const&) = delete;
    Peer& operator=(Peer const&) = delete;

    std::uint16_t Port() const { return m_port; }
    // Waits for the program to end by itself.
    void Wait()
    {
        // The test makes a second call harmless, which matters because the destructor may follow
        // an explicit Wait.
        if (m_pid > 0) {
            int status;
            ::waitpid(m_pid, &status, 0);
            // Once reaped, the id can be given to an unrelated process, so it is forgotten here
            // before the destructor could signal it.
            m_pid = -1;
        }
    }

private:
    // Positive only while there is a child to reap. The tests for > 0 matter, since kill with -1
    // would signal every process the user may signal.
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

// Gives the bytes unchanged, so CR LF can be checked. A file that does not exist reads as an empty
// string, and tests use that as the sign that no message was stored.
std::string ReadFile(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the command through the shell and returns its standard output; standard error is included
// only if the command redirects it. A non-zero exit marks the test as failed and shows the output,
// but the caller goes on.
std::string RunCommand(std::string const& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        // Reads to the end of the output before pclose, so the command can't block on a full pipe
        // while the test waits for it to exit.
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            output.append(chunk, got);
        EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << output;
    }
    return output;
}

// The parts of an EGeneric that the tests compare. With no exception the defaults remain, so an
// empty kind stands for success.
struct SmtpError {
    std::string kind;
    std::wstring operation;
    std::wstring argument;
    int code = 0;
    bool thrown = false;
};

// Catches EGeneric alone; another exception type passes through and fails the test in GoogleTest,
// rather than being mistaken for an expected error.
SmtpError SmtpErrorOf(std::function<void()> const& f)
{
    SmtpError r;
    try {
        f();
    } catch (EGeneric const& e) {
        r.thrown = true;
        r.kind = e.get_value("TypeName").as_string();
        // The kinds of exception carry different fields, so each optional one is asked for before
        // it is converted. An absent one keeps its default, an empty text or 0.
        if (e.get_value("InvalidOperationName").has_value())
            r.operation = e.get_value("InvalidOperationName").as_wstring();
        if (e.get_value("ArgumentName").has_value())
            r.argument = e.get_value("ArgumentName").as_wstring();
        if (e.get_value("Code").has_value())
            r.code = e.get_value("Code").as_int();
    }
    return r;
}

// Whether the real authentication step is linked (rather than the stand-in
// that refuses every method without a word to the server).
bool AuthenticationLinked()
{
    // Stands in for the connection and notes whether the authentication step tries to talk to the
    // server at all.
    struct Probe final : qe::smtp::IAuthChannel {
        bool used = false;
        std::wstring Exchange(unsigned, std::string const&) override
        {
            // The flag is set before the throw, which ends the exchange at the first command
            // without a server being involved.
            used = true;
            throw std::runtime_error("probe");
        }
        std::string PeerAddress() override { return "127.0.0.1"; }
        bool IsSecure() const override { return true; }
    } probe;
    try {
        qe::smtp::Authenticate(probe, L"250-x\r\n250 AUTH LOGIN PLAIN\r\n", Secret("u"), Secret("p"), true);
    } catch (std::exception const&) {
    }
    // Both a refusal and the probe's own exception end in the empty handler above, so the flag
    // alone tells the two apart.
    return probe.used;
}

// Pins the rule for the end of a reply: a line of exactly three digits, followed by a space or by
// the line's CR LF, with that CR LF already received. "250-one" continues the reply and malformed
// lines such as "junk" or "2500" are passed over. With "535 no" before "250 later" the first final
// line wins, giving 535.
TEST(SmtpReply, CompleteAtTheFirstFinalLine)
{
    struct Case {
        std::wstring text;
        bool complete;
        unsigned code;
    } const cases[] = {
        {L"", false, 0},
        {L"220 ready", false, 0},
        {L"220 ready\r\n", true, 220},
        {L"250\r\n", true, 250},
        {L"250-one\r\n250-two\r\n", false, 0},
        {L"250-one\r\n250-two\r\n250 three\r\n", true, 250},
        {L"250-one\r\n250", false, 0},
        {L"25\r\n", false, 0},
        {L"2500\r\n", false, 0},
        {L"25x ok\r\n", false, 0},
        {L"junk\r\n354 go\r\n", true, 354},
        {L"535 no\r\n250 later\r\n", true, 535},
        {L"250 \r\n", true, 250},
    };
    for (Case const& c : cases) {
        qe::smtp::ReplyScan const scan = qe::smtp::ScanReply(c.text);
        EXPECT_EQ(scan.complete, c.complete) << std::string(c.text.begin(), c.text.end());
        // The code is compared only for a complete reply; the 0 in the other cases is a filler.
        if (c.complete) {
            EXPECT_EQ(scan.code, c.code);
        }
    }
}

// The keyword must be the whole word of an extension line that has its line end; case and trailing
// spaces don't matter. The word in the first line doesn't count, since "250-mail STARTTLS" is the
// server naming itself, not an offer.
TEST(SmtpReply, StartTlsOnlyAsAnExtensionLine)
{
    struct Case {
        std::wstring text;
        bool offered;
    } const cases[] = {
        {L"250-mail\r\n250-STARTTLS\r\n250 HELP\r\n", true},
        {L"250-mail\r\n250 starttls\r\n", true},
        {L"250-mail\r\n250 STARTTLS  \r\n", true},
        {L"250-mail\r\n250 XSTARTTLS\r\n", false},
        {L"250-mail STARTTLS\r\n250 HELP\r\n", false},
        {L"250-mail\r\n250 STARTTLS", false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(qe::smtp::OffersStartTls(c.text), c.offered) << std::string(c.text.begin(), c.text.end());
}

// A line break in a header or address value would let it add header lines or SMTP commands of its
// own, so the setters must throw instead of cleaning the value.
TEST(SmtpClient, RefusesLineBreaksAndEmptyValues)
{
    CSmtp smtp;
    // The values mix CR LF, a lone CR and a lone LF, so that a check for the pair alone would not
    // pass.
    std::vector<std::pair<char const*, std::function<void()>>> const calls = {
        {"sender", [&] { smtp.SetSenderMail(L"a@b\r\nRCPT TO:<x@y>"); }},
        {"name", [&] { smtp.SetSenderName(L"Eve\nBcc: x@y"); }},
        {"subject", [&] { smtp.SetSubject(L"hi\r\nX-Evil: 1"); }},
        {"mailer", [&] { smtp.SetXMailer(L"m\r"); }},
        {"reply", [&] { smtp.SetReplyTo(L"r@x\n"); }},
        {"to", [&] { smtp.AddRecipient(L"a@b>\r\nDATA"); }},
        {"to name", [&] { smtp.AddRecipient(L"a@b", L"A\r\nB"); }},
        {"cc", [&] { smtp.AddCCRecipient(L"c@d\n"); }},
        {"bcc", [&] { smtp.AddBCCRecipient(L"e@f\r"); }},
        {"attachment", [&] { smtp.AddAttachment(L"C:\\a\r\nb.txt"); }},
    };
    for (auto const& [what, call] : calls) {
        SmtpError const r = SmtpErrorOf(call);
        EXPECT_EQ(r.kind, "ArgumentException") << what;
    }
    // All calls ran on one object, so these totals show that a refused value leaves nothing
    // behind.
    EXPECT_EQ(smtp.GetRecipientCount() + smtp.GetCCRecipientCount() + smtp.GetBCCRecipientCount(), 0u);
    EXPECT_TRUE(smtp.GetAttachments().empty());
    EXPECT_TRUE(smtp.GetSubject().empty());

    // Empty values are told apart by the argument name in the exception. An empty attachment path
    // is reported as "email" too.
    EXPECT_EQ(SmtpErrorOf([&] { smtp.AddRecipient(L""); }).argument, L"email");
    EXPECT_EQ(SmtpErrorOf([&] { smtp.AddBCCRecipient(L""); }).argument, L"email");
    EXPECT_EQ(SmtpErrorOf([&] { smtp.AddAttachment(L""); }).argument, L"email");
    EXPECT_EQ(SmtpErrorOf([&] { smtp.SetLogin(qe::SecureBuf<char>()); }).argument, L"SMTP login");
    EXPECT_EQ(SmtpErrorOf([&] { smtp.SetPassword(qe::SecureBuf<char>()); }).argument, L"SMTP password");

    smtp.AddMessageLine(L"one");
    smtp.AddMessageLine(L"two");
    smtp.AddMessageLine(L"three");
    // Index 5 lies beyond the three lines. Setting it must neither throw nor add a line, whereas
    // reading past the end, as GetMessageLine(3) does below, throws.
    smtp.SetMessageLine(5, L"five");
    smtp.SetMessageLine(1, L"TWO");
    EXPECT_EQ(smtp.GetMessageLinesCount(), 3u);
    EXPECT_EQ(smtp.GetMessageLine(1), L"TWO");
    EXPECT_THROW(smtp.GetMessageLine(3), std::out_of_range);
    EXPECT_THROW(smtp.GetRecipient(0), std::out_of_range);
    EXPECT_FALSE(smtp.GetLocalHostName().empty());
}

// A mail server of aiosmtpd's in a fresh folder, with what each message left there.
class SmtpServer : public ::testing::Test {
protected:
    // Making keys takes time and the certificates don't change, so they are made once for all
    // tests of the fixture. The process id in the folder name keeps parallel runs apart.
    static void SetUpTestSuite()
    {
        s_tls = new fs::path(fs::temp_directory_path() / ("qe-smtp-tls-" + std::to_string(::getpid())));
        fs::create_directories(*s_tls);
        for (auto const& [name, san] : {std::pair<char const*, char const*>{"good", "IP:127.0.0.1,DNS:localhost"},
                                        {"other", "DNS:mail.elsewhere.test"}})
            RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                std::string(name) + " -addext subjectAltName=" + san + " -keyout " + (*s_tls / name).string() +
                ".key -out " + (*s_tls / name).string() + ".pem 2>&1");
    }
    static void TearDownTestSuite()
    {
        fs::remove_all(*s_tls);
        delete s_tls;
    }

    void SetUp() override { fs::create_directories(m_out); }
    void TearDown() override
    {
        // The server goes first, so that it can't write into the folder while it is being removed.
        m_server.reset();
        fs::remove_all(m_out);
    }

    // The assertion leaves only this function when the server fails to start. The calling test
    // goes on, and its later checks fail as well.
    void Start(std::vector<std::string> options = {})
    {
        options.insert(options.begin(), {kTests + "/smtp_server.py", m_out.string()});
        // The new server is started before the assignment ends an old one, so tests that loop
        // reset m_server themselves before they clear the folder.
        m_server = std::make_unique<Peer>(options);
        ASSERT_NE(m_server->Port(), 0);
    }

    static std::vector<std::string> Tls(char const* name)
    {
        return {"--tls", (*s_tls / name).string() + ".pem", (*s_tls / name).string() + ".key"};
    }

    void Prepare(CSmtp& smtp, bool authenticate = false)
    {
        smtp.SetSmtpServer("127.0.0.1", m_server->Port(), authenticate);
        smtp.SetTimeoutLimit(60000); // far beyond a loaded machine's answer
        smtp.SetSenderMail(L"alerts@velix.test");
        smtp.SetSenderName(L"Vantorel");
        smtp.AddRecipient(L"admin@velix.test", L"Admin");
        smtp.AddMessageLine(L"hello");
    }

    // What Python's email parser reads in the stored message n.
    std::string Parse(int n, std::vector<std::string> const& attachments = {})
    {
        std::string command = std::string(kPython) + " " + kTests + "/smtp_read_message.py " +
                              (m_out / (std::to_string(n) + ".eml")).string();
        // Single quotes let the shell pass on names with spaces and double quotes, such as the one
        // in NonAsciiTextIsEncodedForReaders. A name containing a single quote would break the
        // command.
        for (std::string const& a : attachments)
            command += " '" + a + "'";
        return RunCommand(command);
    }
    // The envelope is what the server was told in SMTP commands, apart from the headers of the
    // message. Messages count from 1, and the text is empty if message n never arrived.
    std::string Envelope(int n) { return ReadFile(m_out / (std::to_string(n) + ".json")); }

    platform::ScopedMachineRoot m_root;
    // The same folder serves each test of the process; SetUp makes it and TearDown removes it, so
    // a test finds no messages of an earlier one.
    fs::path m_out = fs::temp_directory_path() / ("qe-smtp-out-" + std::to_string(::getpid()));
    std::unique_ptr<Peer> m_server;
    static fs::path* s_tls;
};

fs::path* SmtpServer::s_tls = nullptr;

// Writes a file of the size below the machine root and gives its Windows path.
std::wstring Attachment(std::wstring const& windowsPath, std::size_t size, std::string* hostPath)
{
    std::string const host = platform::HostPathFromWindows(windowsPath);
    fs::create_directories(fs::path(host).parent_path());
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes, a prime, so it never falls in step with base64 lines,
    // and a lost or swapped piece shows. The size shifts the start: for size 10 the first bytes
    // are 10, 141 and 21 (272 % 251).
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + size) % 251);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the client opens it.
    std::ofstream(host, std::ios::binary) << bytes;
    if (hostPath)
        *hostPath = host;
    return windowsPath;
}

// Sends one message that combines the awkward cases of headers, body and attachments, and compares
// it twice: as a mail reader sees it and byte by byte.
TEST_F(SmtpServer, MessageReadsBackExactly)
{
    Start();
    CSmtp smtp;
    Prepare(smtp);
    smtp.SetSubject(L"Alert: 3 events on host-1 = bad?");
    smtp.SetXMailer(L"Velix mailer");
    smtp.SetReplyTo(L"noreply@velix.test");
    // 7 is used as a priority with no level of its own; the message must then say 3 (Normal).
    smtp.SetPriority(static_cast<CSmtp::EPriority>(7));
    smtp.AddRecipient(L"plain@velix.test");
    smtp.AddCCRecipient(L"cc@velix.test", L"Ivanov, Ivan");
    smtp.AddBCCRecipient(L"hidden@velix.test", L"Hidden");
    // A line with a single dot ends the message in SMTP, so a dot that starts a line has to be
    // doubled on the way and restored by the server. This line and "..two" fail if that is left
    // out.
    smtp.SetMessageLine(0, L".");
    smtp.AddMessageLine(L"..two");
    // A lone LF and a CR LF within one message line must both arrive as CR LF.
    smtp.AddMessageLine(L"first\n.second\r\nthird");
    smtp.AddMessageLine(L"");
    smtp.AddMessageLine(L"last");
    std::vector<std::string> hosts;
    std::uint64_t total = 0;
    // The first four sizes add up to 166, so the total is exactly 5243903, the largest one
    // accepted: 5243904 (5121 * 1024) is refused in
    // AttachmentsAreCheckedBeforeTheServerHearsOfTheMail. 54, 55 and 57 lie around the end of a
    // base64 line, and 0 is the empty file.
    for (std::size_t size : {0, 54, 55, 57, 5243903 - 166}) {
        std::string host;
        smtp.AddAttachment(Attachment(L"C:\\Mail\\file" + std::to_wstring(size) + L".bin", size, &host));
        hosts.push_back(host);
        total += size;
    }
    ASSERT_EQ(total, 5243903u);
    smtp.Send();

    std::string const parsed = Parse(1, hosts);
    EXPECT_NE(parsed.find("From: Vantorel <alerts@velix.test>\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("To: Admin <admin@velix.test>, plain@velix.test\n"), std::string::npos) << parsed;
    // The comma in the name would split it into two addresses if it were not quoted.
    EXPECT_NE(parsed.find("Cc: \"Ivanov, Ivan\" <cc@velix.test>\n"), std::string::npos) << parsed;
    // None is what Python prints for a header that isn't there.
    EXPECT_NE(parsed.find("Bcc: None\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("Subject: Alert: 3 events on host-1 = bad?\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("X-Priority: 3 (Normal)\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("X-Mailer: Velix mailer\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("Reply-To: noreply@velix.test\n"), std::string::npos) << parsed;
    // The doubled backslashes match Python's printed form of bytes, in which a line break shows as
    // \n. The dots come back undoubled and the empty message line is kept.
    EXPECT_NE(parsed.find("Body: b'.\\n..two\\nfirst\\n.second\\nthird\\n\\nlast'\n"), std::string::npos) << parsed;
    // On the wire every line ends in CR LF, a break inside a message line too.
    EXPECT_NE(ReadFile(m_out / "1.eml").find("\r\n\r\n.\r\n..two\r\nfirst\r\n.second\r\nthird\r\n\r\nlast\r\n--"),
              std::string::npos);
    for (std::size_t size : {0, 54, 55, 57, 5243903 - 166})
        EXPECT_NE(parsed.find("Attachment file" + std::to_string(size) + ".bin " + std::to_string(size) + " equal"),
                  std::string::npos)
            << parsed;
    EXPECT_NE(parsed.find("Defects: 0\n"), std::string::npos) << parsed;
    // Bcc gets the mail through the envelope alone.
    EXPECT_NE(Envelope(1).find("\"rcpt_tos\": [\"admin@velix.test\", \"plain@velix.test\", \"cc@velix.test\", "
                               "\"hidden@velix.test\"]"),
              std::string::npos)
        << Envelope(1);
    std::string const raw = ReadFile(m_out / "1.eml");
    // Neither the address nor the name may appear in the stored text, or the other recipients
    // would learn of the hidden one.
    EXPECT_EQ(raw.find("hidden"), std::string::npos);

    // The header lines in their order, and the layout of the base64 lines:
    // 54 bytes give one line of 72 characters, then the empty last piece.
    std::vector<std::string> names;
    // Walks the header line by line up to the first empty line and takes the text before the
    // colon. A folded line would add a stray entry, so the comparison also requires that these
    // headers are not folded.
    for (std::size_t pos = 0; pos < raw.size() && raw.compare(pos, 2, "\r\n") != 0;) {
        std::size_t const end = raw.find("\r\n", pos);
        names.push_back(raw.substr(pos, raw.find(':', pos) - pos));
        pos = end + 2;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Date", "From", "X-Mailer", "Reply-To", "X-Priority", "To", "Cc",
                                               "Subject", "MIME-Version", "Content-Type"}));
    std::string const part54 = "filename=\"file54.bin\"\r\n\r\n";
    std::size_t const at54 = raw.find(part54) + part54.size();
    // 54 bytes are 18 groups of three, each giving four characters, so the line break must come
    // after 72.
    EXPECT_EQ(raw.find("\r\n", at54), at54 + 72);
    EXPECT_EQ(raw.compare(at54 + 72, 6, "\r\n\r\n--"), 0);
    std::string const part55 = "filename=\"file55.bin\"\r\n\r\n";
    std::size_t const at55 = raw.find(part55) + part55.size();
    // Of 55 bytes the first 54 fill the 72-character line. After its CR LF the last byte gives two
    // characters and "==", so the padding starts at 72 + 2 + 2.
    EXPECT_EQ(raw.compare(at55 + 72 + 2 + 2, 6, "==\r\n--"), 0);
    EXPECT_NE(raw.find("\r\n\r\n--__MESSAGE__ID__54yg6f6h6y456345--\r\n"), std::string::npos);
}

// One message line of 19890 characters with 400 rows in it, and a To list of 301 recipients, must
// arrive whole to the last row and the last address.
TEST_F(SmtpServer, TextsBeyondTheOldBufferSizeStayWhole)
{
    Start();
    CSmtp smtp;
    Prepare(smtp);
    std::wstring line;
    for (int i = 0; i < 400; ++i)
        line += L"row " + std::to_wstring(i) + L" " + std::wstring(40, L'x') + L"\r\n";
    smtp.SetMessageLine(0, line);
    for (int i = 0; i < 300; ++i)
        smtp.AddRecipient(L"r" + std::to_wstring(i) + L"@velix.test", L"Recipient " + std::to_wstring(i));
    smtp.Send();
    std::string const raw = ReadFile(m_out / "1.eml");
    EXPECT_NE(raw.find("row 399 " + std::string(40, 'x') + "\r\n"), std::string::npos);
    // The stored form has no space between name and address. The CR LF right after it shows that
    // r299 ends the list.
    EXPECT_NE(raw.find("Recipient 299<r299@velix.test>\r\n"), std::string::npos);
    std::istringstream lines(raw);
    // getline removes the LF but leaves the CR, so 999 stands for SMTP's limit of 998 characters
    // without the line end.
    for (std::string text; std::getline(lines, text);)
        EXPECT_LE(text.size(), 999u);
    EXPECT_NE(Envelope(1).find("r299@velix.test"), std::string::npos);
}

} // namespace

namespace {

// The server records the client's port with each message. A new connection would come from another
// port, so equal values show that the first one was kept open and reused.
TEST_F(SmtpServer, SecondSendUsesTheSameConnection)
{
    Start();
    CSmtp smtp;
    Prepare(smtp);
    smtp.Send();
    smtp.SetSubject(L"second");
    smtp.Send();
    auto port = [](std::string const& json) { return json.substr(json.find("\"peer_port\"")); };
    // Without a second envelope, find would give npos and substr would throw, so this stops the
    // test with a clear failure first.
    ASSERT_FALSE(Envelope(2).empty());
    EXPECT_EQ(port(Envelope(1)), port(Envelope(2)));
}

TEST_F(SmtpServer, NonAsciiTextIsEncodedForReaders)
{
    Start();
    CSmtp smtp;
    Prepare(smtp);
    smtp.SetSenderName(L"Иван Петров");
    // The underscore, "=" and "?" have a meaning of their own inside an encoded header word, so
    // they must be encoded as well. The 40 letters make the subject too long for a single encoded
    // word.
    smtp.SetSubject(L"Тревога \u2713 five_events=bad? " + std::wstring(40, L'ж'));
    // Removes the Admin that Prepare added, so that the To line holds this one name.
    smtp.RemoveAllRecipients();
    smtp.AddRecipient(L"j@velix.test", L"Jürgen \"JJ\"");
    // The body travels as Windows-1251, one byte a letter: the six letters are expected below as
    // cf f0 e8 e2 e5 f2, where UTF-8 would take twelve bytes.
    smtp.SetMessageLine(0, L"Привет");
    std::string host;
    smtp.AddAttachment(Attachment(L"C:\\Mail\\отчёт \"1\".txt", 10, &host));
    smtp.Send();
    std::string const parsed = Parse(1, {host});
    EXPECT_NE(parsed.find("From: Иван Петров <alerts@velix.test>\n"), std::string::npos) << parsed;
    // The quotes in the name come back escaped inside a quoted name, as the address syntax
    // requires.
    EXPECT_NE(parsed.find("To: \"Jürgen \\\"JJ\\\"\" <j@velix.test>\n"), std::string::npos) << parsed;
    std::string subject = "Subject: Тревога ✓ five_events=bad? ";
    for (int i = 0; i < 40; ++i)
        subject += "ж";
    EXPECT_NE(parsed.find(subject + "\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("Body: b'\\xcf\\xf0\\xe8\\xe2\\xe5\\xf2'"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("Attachment отчёт \"1\".txt 10 equal"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("Defects: 0\n"), std::string::npos) << parsed;
    // No header line outgrows what mail systems carry.
    std::istringstream lines(ReadFile(m_out / "1.eml"));
    // The CR still counts here, which makes the check one character stricter than 998 without the
    // line end.
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 998u);
}

TEST_F(SmtpServer, AttachmentsAreCheckedBeforeTheServerHearsOfTheMail)
{
    // Nothing listens on the port: an error of the attachments proves that
    // they were checked before any connection was tried.
    struct Case {
        // The second case holds two files that would each pass alone; 3000000 + 2243904 = 5243904,
        // so it is the sum that is checked.
        std::vector<std::size_t> sizes;
        bool missing;
        std::wstring operation;
    } const cases[] = {
        {{5243904}, false, L"The attachments of the message exceed 5120 KB in total."},
        {{3000000, 2243904}, false, L"The attachments of the message exceed 5120 KB in total."},
        {{10}, true, L"smtp-attachment"},
    };
    for (Case const& c : cases) {
        CSmtp smtp;
        // Had Send tried to connect, the error would be the WSA_SELECT that SmtpConnect expects
        // for a closed port, not one of those listed above.
        smtp.SetSmtpServer("127.0.0.1", 1, false);
        smtp.SetSenderMail(L"a@velix.test");
        smtp.AddRecipient(L"b@velix.test");
        int n = 0;
        for (std::size_t size : c.sizes)
            smtp.AddAttachment(Attachment(L"C:\\Big\\" + std::to_wstring(n++) + L".bin", size, nullptr));
        // Adding a file that doesn't exist is accepted; the error comes only when Send needs the
        // file.
        if (c.missing)
            smtp.AddAttachment(L"C:\\Big\\missing.bin");
        SmtpError const r = SmtpErrorOf([&] { smtp.Send(); });
        EXPECT_EQ(r.kind, "InvalidOperationException");
        EXPECT_EQ(r.operation, c.operation);
    }
}

// The client takes up the server's STARTTLS offer by itself and must check both the issuer and the
// name. Two of the cases break exactly one of these.
TEST_F(SmtpServer, StartTlsWithCertificateChecks)
{
    struct Case {
        char const* serverCertificate;
        char const* trusted;
        bool sent;
    } const cases[] = {
        {"good", "good", true},
        {"other", "other", false}, // trusted, but for another name
        {"good", "other", false},  // the right name, signed by no one trusted
    };
    for (Case const& c : cases) {
        // The server of each pass would store its message as number 1, so files of the pass before
        // would hide a missing message or fake one.
        fs::remove_all(m_out);
        fs::create_directories(m_out);
        Start(Tls(c.serverCertificate));
        CSmtp smtp;
        Prepare(smtp);
        smtp.SetTlsCaFile((*s_tls / c.trusted).string() + ".pem");
        SmtpError const r = SmtpErrorOf([&] { smtp.Send(); });
        if (c.sent) {
            EXPECT_FALSE(r.thrown) << r.kind << " " << std::string(r.operation.begin(), r.operation.end());
            EXPECT_NE(Envelope(1).find("\"tls\": true"), std::string::npos) << Envelope(1);
        } else {
            EXPECT_EQ(r.kind, "IncorrectCertificateException") << c.serverCertificate << " " << c.trusted;
            // The refusal has to come before the message is handed over, so the server must have
            // stored nothing.
            EXPECT_FALSE(fs::exists(m_out / "1.json"));
        }
        m_server.reset();
    }
}

// This server offers no TLS, so LOGIN and PLAIN would show the password to the network. Without
// SetAllowPlainText, Send must fail and deliver nothing.
TEST_F(SmtpServer, CredentialsGoInTheClearOnlyWhenAllowed)
{
    Start({"--mechanisms", "LOGIN,PLAIN", "--user", "mailer:s3cret"});
    {
        CSmtp smtp;
        Prepare(smtp, true);
        smtp.SetLogin(Secret("mailer"));
        smtp.SetPassword(Secret("s3cret"));
        SmtpError const r = SmtpErrorOf([&] { smtp.Send(); });
        EXPECT_EQ(r.operation, L"AUTH LOGIN");
        EXPECT_FALSE(fs::exists(m_out / "1.json"));
    }
    if (!AuthenticationLinked())
        GTEST_SKIP() << "the authentication step is not linked";
    CSmtp smtp;
    Prepare(smtp, true);
    smtp.SetLogin(Secret("mailer"));
    smtp.SetPassword(Secret("s3cret"));
    // The one setting that differs from the refused attempt above.
    smtp.SetAllowPlainText(true);
    smtp.Send();
    EXPECT_NE(Envelope(1).find("\"login\": \"mailer\""), std::string::npos) << Envelope(1);
}

// The same methods as in the plain case, but without SetAllowPlainText: over TLS the client may
// use them unasked.
TEST_F(SmtpServer, LoginOverStartTls)
{
    if (!AuthenticationLinked())
        GTEST_SKIP() << "the authentication step is not linked";
    std::vector<std::string> options = Tls("good");
    options.insert(options.end(), {"--mechanisms", "LOGIN,PLAIN", "--user", "mailer:s3cret", "--auth-required"});
    Start(options);
    CSmtp smtp;
    Prepare(smtp, true);
    smtp.SetTlsCaFile((*s_tls / "good").string() + ".pem");
    smtp.SetLogin(Secret("mailer"));
    smtp.SetPassword(Secret("s3cret"));
    smtp.Send();
    std::string const envelope = Envelope(1);
    EXPECT_NE(envelope.find("\"login\": \"mailer\""), std::string::npos) << envelope;
    EXPECT_NE(envelope.find("\"tls\": true"), std::string::npos) << envelope;
}

// The server is told to offer a single mechanism in each pass, so the client can't fall back on
// another and hide a broken one.
TEST_F(SmtpServer, EachMethodThroughTheServer)
{
    if (!AuthenticationLinked() || !fs::exists(kTests + "/smtp_auth_mechanisms.py"))
        GTEST_SKIP() << "the authentication step is not linked";
    struct Case {
        char const* mechanism;
        // LOGIN and PLAIN send the password itself and so need TLS here. CRAM-MD5 and DIGEST-MD5
        // send only a digest made from it, and must work on a plain connection without
        // SetAllowPlainText.
        bool tls;
    } const cases[] = {{"LOGIN", true}, {"PLAIN", true}, {"CRAM-MD5", false}, {"DIGEST-MD5", false}};
    for (Case const& c : cases) {
        fs::remove_all(m_out);
        fs::create_directories(m_out);
        std::vector<std::string> options = c.tls ? Tls("good") : std::vector<std::string>{};
        options.insert(options.end(), {"--mechanisms", c.mechanism, "--user", "mailer:s3cret", "--auth-required"});
        Start(options);
        CSmtp smtp;
        Prepare(smtp, true);
        smtp.SetTlsCaFile((*s_tls / "good").string() + ".pem");
        smtp.SetLogin(Secret("mailer"));
        smtp.SetPassword(Secret("s3cret"));
        SmtpError const r = SmtpErrorOf([&] { smtp.Send(); });
        EXPECT_FALSE(r.thrown) << c.mechanism << " " << r.kind << " "
                               << std::string(r.operation.begin(), r.operation.end());
        EXPECT_NE(Envelope(1).find("\"login\": \"mailer\""), std::string::npos) << c.mechanism << Envelope(1);
        m_server.reset();
    }
}

// The client against a peer that follows a script, for the error paths.
class SmtpScript : public ::testing::Test {
protected:
    // Holds the script and the log of the peer, which are reused under the same names by each case
    // of a test.
    fs::path m_folder = fs::temp_directory_path() / ("qe-smtp-script-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(m_folder); }
    void TearDown() override { fs::remove_all(m_folder); }
};

// A script of steps, one a line.
std::string Script(std::initializer_list<std::string> steps)
{
    std::string text;
    for (std::string const& step : steps)
        text += step + "\n";
    return text;
}

// The doubled backslashes keep \r\n as visible characters in the script file, where a real line
// break ends a step. The last step receives the EHLO, and its answer is left to the script that
// follows.
std::string const kGreetAndHello = Script({"send 220 ready\\r\\n", "recv"});
// After an accepted EHLO: MAIL FROM, RCPT TO, DATA and the message accepted,
// then QUIT.
std::string const kAfterHello = Script({"recv", "send 250 ok\\r\\n", "recv", "send 250 ok\\r\\n", "recv",
                                        "send 354 go\\r\\n", "data", "send 250 stored\\r\\n", "recv",
                                        "send 221 bye\\r\\n"});

// Checks which error each odd reply leads to and whether the client still says goodbye. A reply
// with the wrong code, such as 251 or 454, ends in QUIT, but a refused greeting, a 530, a closed
// connection or a silent server does not. The split and bare replies must work like ordinary ones.
TEST_F(SmtpScript, ErrorPathsAndOddReplies)
{
    struct Case {
        char const* what;
        std::string script;
        std::string kind; // empty: Send succeeds
        std::wstring operation;
        bool quit; // whether the server hears QUIT
    } const cases[] = {
        {"554 greeting", Script({"send 554 go away\\r\\n"}), "InvalidOperationException",
         L"Server not responding(220)", false},
        {"251 to RCPT",
         kGreetAndHello + Script({"send 250 ok\\r\\n", "recv", "send 250 ok\\r\\n", "recv",
                                  "send 251 forwarded\\r\\n", "recv", "send 221 bye\\r\\n"}),
         "InvalidOperationException", L"Server returned error after sending RCPT TO(250)", true},
        {"EHLO split across reads",
         kGreetAndHello + Script({"send 250-mail.test\\r\\n250-SIZE", "pause 50", "send  1000\\r\\n25",
                                  "pause 50", "send 0-8BITMIME\\r\\n", "pause 50", "send 250 HELP\\r\\n"}) +
             kAfterHello,
         "", L"", true},
        {"bare 250 line",
         kGreetAndHello + Script({"send 250\\r\\n", "recv", "send 250\\r\\n", "recv", "send 250\\r\\n",
                                  "recv", "send 354 go\\r\\n", "data", "send 250\\r\\n", "recv",
                                  "send 221\\r\\n"}),
         "", L"", true},
        {"530 to STARTTLS", kGreetAndHello + Script({"send 250-mail\\r\\n250 STARTTLS\\r\\n", "recv",
                                                     "send 530 no\\r\\n"}),
         "InvalidOperationException", L"Server returned error after sending STARTTLS(220)", false},
        {"454 to STARTTLS",
         kGreetAndHello + Script({"send 250-mail\\r\\n250 STARTTLS\\r\\n", "recv", "send 454 no\\r\\n",
                                  "recv", "send 221 bye\\r\\n"}),
         "InvalidOperationException", L"Server returned error after sending STARTTLS(220)", true},
        {"close after the greeting", kGreetAndHello + Script({"close"}), "InvalidOperationException",
         L"The mail server closed the connection.", false},
        {"EHLO reply of 30 KB",
         kGreetAndHello + Script({"send " + [] {
                                      std::string lines;
                                      // The 400 lines have 76 to 78 bytes each with their line
                                      // ends, 31090 in all, so the reply can't be taken in with
                                      // one small read.
                                      for (int i = 0; i < 400; ++i)
                                          lines += "250-EXTENSION" + std::to_string(i) + std::string(60, 'e') +
                                                   "\\r\\n";
                                      return lines + "250 HELP\\r\\n";
                                  }()}) + kAfterHello,
         "", L"", true},
        {"silence", kGreetAndHello, "InvalidOperationException", L"The mail server did not answer in time.", false},
    };
    for (Case const& c : cases) {
        fs::path const script = m_folder / "script";
        fs::path const log = m_folder / "log";
        // Written and closed before the peer starts, which gets the path and not the text.
        std::ofstream(script, std::ios::binary) << c.script;
        Peer peer({kTests + "/smtp_script_server.py", script.string(), log.string()});
        ASSERT_NE(peer.Port(), 0) << c.what;
        {
            // The client lives in an inner block so that it is gone before peer.Wait(), which has
            // no time limit.
            CSmtp smtp;
            smtp.SetSmtpServer("127.0.0.1", peer.Port(), false);
            // A silent server is given up on soon; a talking one has all the
            // time a loaded machine needs.
            smtp.SetTimeoutLimit(c.script == kGreetAndHello ? 300 : 60000);
            smtp.SetSenderMail(L"a@velix.test");
            smtp.AddRecipient(L"b@velix.test");
            SmtpError const r = SmtpErrorOf([&] { smtp.Send(); });
            EXPECT_EQ(r.kind, c.kind) << c.what;
            EXPECT_EQ(r.operation, c.operation) << c.what;
        }
        // The log is read only after the peer has ended, when everything it heard has been
        // written.
        peer.Wait();
        std::string const heard = ReadFile(log);
        EXPECT_EQ(heard.find("QUIT") != std::string::npos, c.quit) << c.what << "\n" << heard;
        if (c.kind.empty()) {
            // Finding the three commands as one piece of text also proves their order and that
            // nothing came between them.
            EXPECT_NE(heard.find("MAIL FROM:<a@velix.test>\nRCPT TO:<b@velix.test>\nDATA\n"), std::string::npos)
                << c.what << "\n" << heard;
        }
    }
}

} // namespace

namespace {

// Both codes give the caller the same error, but after 530 the client leaves without QUIT, as in
// the STARTTLS cases of ErrorPathsAndOddReplies.
TEST_F(SmtpScript, RefusedCredentialsGetQuitUnless530)
{
    if (!AuthenticationLinked())
        GTEST_SKIP() << "the authentication step is not linked";
    // The script answers AUTH and the line after it with a 334 each, then receives a third line,
    // so the refusal comes at the end of the whole exchange.
    std::string const login = kGreetAndHello + Script({"send 250-mail\\r\\n250 AUTH LOGIN\\r\\n", "recv",
                                                       "send 334 VXNlcm5hbWU6\\r\\n", "recv",
                                                       "send 334 UGFzc3dvcmQ6\\r\\n", "recv"});
    struct Case {
        char const* code;
        bool quit;
    } const cases[] = {{"535", true}, {"530", false}};
    for (Case const& c : cases) {
        fs::path const script = m_folder / "script";
        fs::path const log = m_folder / "log";
        // The steps after the refusal serve the 535 case; for 530 no QUIT arrives to be received.
        std::ofstream(script, std::ios::binary)
            << login + Script({std::string("send ") + c.code + " no\\r\\n", "recv", "send 221 bye\\r\\n"});
        Peer peer({kTests + "/smtp_script_server.py", script.string(), log.string()});
        ASSERT_NE(peer.Port(), 0);
        {
            CSmtp smtp;
            smtp.SetSmtpServer("127.0.0.1", peer.Port(), true);
            smtp.SetTimeoutLimit(60000);
            smtp.SetAllowPlainText(true);
            smtp.SetLogin(Secret("mailer"));
            smtp.SetPassword(Secret("s3cret"));
            smtp.SetSenderMail(L"a@velix.test");
            smtp.AddRecipient(L"b@velix.test");
            EXPECT_EQ(SmtpErrorOf([&] { smtp.Send(); }).operation, L"Invalid user login or password(235)") << c.code;
        }
        peer.Wait();
        std::string const heard = ReadFile(log);
        EXPECT_EQ(heard.find("QUIT") != std::string::npos, c.quit) << c.code << "\n" << heard;
        // After a failed login the client must not go on to send the mail without one.
        EXPECT_EQ(heard.find("MAIL FROM"), std::string::npos) << heard;
    }
}

} // namespace

namespace {

// A loopback port that nothing listens on.
std::uint16_t ClosedPort()
{
    int const s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the initialization, which makes bind choose a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname reports the port that bind chose. The socket never listens and is closed before
    // the number is used, so a connection to it is refused.
    socklen_t size = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(s);
    return ntohs(address.sin_port);
}

// Send must report a refused connection and an unknown host with different exception types, the
// second with Winsock's error number even on this platform.
TEST(SmtpConnect, FailuresAsWinsockReportsThem)
{
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string kind;
        std::wstring operation;
        // 0 is also what SmtpErrorOf leaves when the exception carries no Code.
        int code;
    } const cases[] = {
        {"127.0.0.1", ClosedPort(), "InvalidOperationException", L"WSA_SELECT", 0},
        {"no-such-host.invalid", 25, "SystemException", L"", 11001},
    };
    for (Case const& c : cases) {
        CSmtp smtp;
        smtp.SetSmtpServer(c.host, c.port, false);
        smtp.SetSenderMail(L"a@velix.test");
        smtp.AddRecipient(L"b@velix.test");
        SmtpError const r = SmtpErrorOf([&] { smtp.Send(); });
        EXPECT_EQ(r.kind, c.kind) << c.host;
        EXPECT_EQ(r.operation, c.operation) << c.host;
        // With no name server to ask, the lookup fails for the time being instead.
        EXPECT_TRUE(r.code == c.code || (c.code == 11001 && r.code == 11002)) << c.host << " " << r.code;
    }
}

} // namespace
