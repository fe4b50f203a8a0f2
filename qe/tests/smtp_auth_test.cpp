/*
 * Checks the SMTP AUTH client: finding keywords in the EHLO reply, choosing a mechanism, and the
 * exact lines sent for LOGIN, PLAIN, CRAM-MD5 and DIGEST-MD5. Authenticate talks to an
 * IAuthChannel, which here is either a ScriptedChannel that answers from a function or a
 * SocketChannel connected to a real aiosmtpd server. Each exchange carries a row number, by which
 * the fake picks its answer and the socket channel knows the reply code to expect. Expected values
 * come from RFC examples or from Python scripts, which get their input as hex through a temporary
 * folder that is removed after the run.
 */
#include "../src/smtp_auth.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>

#include "ko/exceptions.h"
#include "platform/module.h"
#include "qe/base64.h"
#include "qe/messages.h"
#include "qe/secure_buf.h"
#include "raised_errors.h"
#include "secure_text.h"

namespace {

using qe::smtp::AuthMethod;
using qe_test::Message;
using qe_test::Secret;

// Each byte as the character of its value.
std::wstring Latin1(std::string const& bytes)
{
    std::wstring text;
    // Without unsigned char, a byte above 127 could be negative and widen to a wrong character;
    // 0xC3 has to become 195.
    for (unsigned char const c : bytes)
        text.push_back(static_cast<wchar_t>(c));
    return text;
}

std::string B64(std::string const& bytes)
{
    return qe::base64::Encode(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
}

// Callers pass sent lines whole, so this relies on Decode accepting the CR LF at the end.
std::string Unb64(std::string const& text)
{
    std::vector<unsigned char> const bytes = qe::base64::Decode(text);
    return std::string(bytes.begin(), bytes.end());
}

std::string const kMechanisms = QE_SMTP_AUTH_MECHANISMS;
// Built from kMechanisms, so it has to stay below it: globals of one source are initialised from
// top to bottom.
std::string const kPythonPath = std::filesystem::path(kMechanisms).parent_path().string();

// Debian's interpreter (the one python3-aiosmtpd installs for), with the
// mechanisms module importable.
std::string PythonCommand(std::string const& folder)
{
    // The cd lets a script open its input by bare name, and the quotes keep a path with blanks in
    // one piece. The script's name comes last so that AgainstServer can append arguments.
    return "cd '" + folder + "' && PYTHONPATH='" + kPythonPath + "' /usr/bin/python3 script.py";
}

// Returns the new folder's path, or an empty string when none could be made. The caller removes
// the folder.
std::string MakeFolder(std::string const& script, std::string const& input)
{
    // mkdtemp replaces the X's in place, so the string has to be writable and holds the real path
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-smtp-auth-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return std::string();
    // The temporary stream closes at the end of the statement, so the script is completely written
    // before Python starts.
    std::ofstream(pattern + "/script.py", std::ios::binary) << script;
    std::ofstream(pattern + "/input", std::ios::binary) << input;
    return pattern;
}

// What the script printed; a failed run is a test failure.
std::string RunWithMechanisms(std::string const& script, std::string const& input)
{
    std::string const folder = MakeFolder(script, input);
    std::string output;
    if (FILE* pipe = ::popen(PythonCommand(folder).c_str(), "r")) {
        char chunk[4096];
        // Read to the end before pclose, since a script with more output than the pipe holds would
        // otherwise not finish.
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            output.append(chunk, got);
        // The exit status is not zero when Python ends with an exception; the script is then
        // printed with the failure.
        EXPECT_EQ(::pclose(pipe), 0) << script;
    } else {
        ADD_FAILURE() << "python3 did not start";
    }
    // Only after pclose, because the script reads its input from this folder while it runs.
    std::filesystem::remove_all(folder);
    return output;
}

std::vector<std::string> SplitLines(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A newline at the end of the text adds no empty last line: "a\nb\n" gives two lines, and
    // empty output gives none.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Hex as the mechanisms write it.
std::string SmtpHex(std::string const& bytes)
{
    // Hex carries blanks, newlines and bytes above 127 through a text file split at blanks and
    // line ends. An empty string stays empty, which RunDigest relies on for a missing realm.
    return qe::smtp::Hex(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
}

// The step's errors: the operation name, the description, the place.
struct StepError {
    bool raised = false;
    std::wstring operation;
    std::wstring description;
    std::string function;
};

// Runs the action and turns a raised EGeneric into plain fields; raised stays false and the texts
// stay empty when nothing is raised.
StepError StepErrorOf(std::function<void()> const& action)
{
    StepError result;
    // Other types pass through. AgainstServer needs that: a RowRefused from the channel has to
    // reach its own handler and not be taken for an error of the client.
    try {
        action();
    } catch (EGeneric const& e) {
        result.raised = true;
        result.operation = e.get_value("InvalidOperationName").as_wstring();
        // Found by a scan of the values, so an error without a description leaves the field empty.
        for (named_value const& v : e.values())
            if (v.first == "Description")
                result.description = v.second.as_wstring();
        result.function = e.get_value("SourceFunction").as_string();
    }
    return result;
}

// A connection whose server answers each line through a function of the
// command row and the text, keeping what was sent.
class ScriptedChannel : public qe::smtp::IAuthChannel {
public:
    using Server = std::function<std::string(unsigned row, std::string const& text)>;

    explicit ScriptedChannel(Server server, bool secure = false) : m_server(std::move(server)), m_secure(secure) {}

    std::wstring Exchange(unsigned row, std::string const& text) override
    {
        // Recorded before the server function runs, so the line is kept even if that function
        // throws.
        sent.emplace_back(row, text);
        return Latin1(m_server(row, text));
    }
    // A fixed value, which the DIGEST-MD5 tests expect again as the host in the digest-uri.
    std::string PeerAddress() override { return "192.0.2.7"; }
    bool IsSecure() const override { return m_secure; }

    // Row and exact text in the order of sending, so comparing the whole vector also catches
    // extra, missing or swapped lines.
    std::vector<std::pair<unsigned, std::string>> sent;

private:
    Server m_server;
    bool m_secure;
};

// Lists the mechanisms in another order than the client prefers; LOGIN has to be chosen although
// it comes last.
std::string const kEhloAll = "250-mail.example.test\r\n250-AUTH DIGEST-MD5 CRAM-MD5 PLAIN LOGIN\r\n250 OK\r\n";

TEST(SmtpAuth, KeywordNeedsItsSeparators)
{
    // A keyword counts when a separator stands on both sides: a blank, "=" or "-" before it, and a
    // blank, "=" or a complete CR LF after it. Case is ignored. An empty keyword is not found, and
    // a reply that breaks off inside the word must not be read past its end.
    struct Case {
        char const* reply;
        char const* keyword;
        bool found;
    } const cases[] = {
        {"250-AUTH LOGIN\r\n", "AUTH", true},
        {"250-AUTH=LOGIN\r\n", "AUTH", true},
        {"250-AUTH=LOGIN\r\n", "LOGIN", true},
        {"250 auth login\r\n", "LOGIN", true},
        {"250 AuTh LoGiN\r\n", "AUTH", true},
        {"250-XAUTH LOGIN\r\n", "AUTH", false},   // the end of a longer word
        {"250-AUTHX LOGIN\r\n", "AUTH", false},   // the start of one
        {"250 AUTH LOGIN", "LOGIN", false},       // nothing after it
        {"250 AUTH LOGIN\r", "LOGIN", false},     // CR without LF
        {"250 AUTH LOGIN\n", "LOGIN", false},
        {"AUTH LOGIN\r\n", "AUTH", false},        // the first position never counts
        {"250 AUTH CRAM-MD5\r\n", "MD5", true},   // "-" before it is a separator
        {"250 AUTH CRAM-MD5\r\n", "CRAM", false}, // "-" after it is not
        {"250 AUTH X-PLAIN PLAIN\r\n", "PLAIN", true},
        {"", "AUTH", false},
        {"250 AUTH\r\n", "", false},
        {" AUT", "AUTH", false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(qe::smtp::HasReplyKeyword(Latin1(c.reply), Latin1(c.keyword)), c.found)
            << c.reply << " / " << c.keyword;
}

TEST(SmtpAuth, MethodChoice)
{
    // kNone is the message when the server offers no mechanism the client knows, kRefused the one
    // when LOGIN or PLAIN would do but the password may not go out in the clear. kChosen means
    // that no error is expected.
    constexpr unsigned kNone = 2237, kRefused = 2250, kChosen = 0;
    struct Case {
        char const* reply;
        bool secure;
        bool allowPlainText;
        // Compared when no error is expected. None without an error means that the reply had no
        // AUTH keyword at all, as with 250-XAUTH LOGIN.
        AuthMethod method;
        unsigned error;
    } const cases[] = {
        // Over TLS the preference order holds whatever the server's order.
        {"250-h\r\n250-AUTH PLAIN LOGIN\r\n250 OK\r\n", true, false, AuthMethod::Login, kChosen},
        {"250-h\r\n250-AUTH=LOGIN\r\n250 OK\r\n", true, false, AuthMethod::Login, kChosen},
        {"250-h\r\n250 AUTH DIGEST-MD5 CRAM-MD5\r\n", true, false, AuthMethod::CramMd5, kChosen},
        {"250-h\r\n250 AUTH DIGEST-MD5 PLAIN\r\n", true, false, AuthMethod::Plain, kChosen},
        {"250-h\r\n250 auth login\r\n", true, false, AuthMethod::Login, kChosen},
        {"250-h\r\n250 AUTH DIGEST-MD5\r\n", true, false, AuthMethod::DigestMd5, kChosen},
        {"250-h\r\n250-XAUTH LOGIN\r\n250 OK\r\n", true, false, AuthMethod::None, kChosen},
        {"250-h\r\n250 SIZE 100\r\n", false, false, AuthMethod::None, kChosen},
        {"250-h\r\n250 AUTH GSSAPI NTLM\r\n", true, true, AuthMethod::None, kNone},
        // Without TLS the password itself goes out only when allowed.
        {"250-h\r\n250 AUTH LOGIN PLAIN CRAM-MD5\r\n", false, false, AuthMethod::CramMd5, kChosen},
        {"250-h\r\n250 AUTH LOGIN DIGEST-MD5\r\n", false, false, AuthMethod::DigestMd5, kChosen},
        {"250-h\r\n250 AUTH LOGIN PLAIN CRAM-MD5\r\n", false, true, AuthMethod::Login, kChosen},
        {"250-h\r\n250 AUTH PLAIN\r\n", false, true, AuthMethod::Plain, kChosen},
        {"250-h\r\n250 AUTH LOGIN PLAIN\r\n", false, false, AuthMethod::None, kRefused},
        {"250-h\r\n250 AUTH GSSAPI\r\n", false, false, AuthMethod::None, kNone},
    };
    // The cases fix these preferences: LOGIN comes before PLAIN and CRAM-MD5, and DIGEST-MD5 comes
    // after PLAIN and CRAM-MD5. Without TLS and without permission, LOGIN and PLAIN drop out, so
    // LOGIN PLAIN CRAM-MD5 gives CRAM-MD5.
    for (Case const& c : cases) {
        AuthMethod chosen = AuthMethod::None;
        StepError const r =
            StepErrorOf([&] { chosen = qe::smtp::ChooseAuthMethod(Latin1(c.reply), c.secure, c.allowPlainText); });
        EXPECT_EQ(r.raised, c.error != kChosen) << c.reply;
        if (c.error == kChosen) {
            EXPECT_EQ(chosen, c.method) << c.reply;
        } else {
            // The operation and the function are the same for both errors, so the description is
            // what tells them apart.
            EXPECT_EQ(r.operation, L"AUTH LOGIN") << c.reply;
            EXPECT_EQ(r.description, Message(c.error)) << c.reply;
            EXPECT_EQ(r.function, "qe::CSmtp::ConnectRemoteServer");
        }
    }
    // If both numbers gave the same text, the description check above could not tell the two
    // errors apart.
    EXPECT_NE(Message(kRefused), Message(kNone));
}

TEST(SmtpAuth, NoAuthOfferedSendsNothing)
{
    // The fake would accept whatever it got, so the empty list of sent lines is the proof that no
    // login was tried. No AUTH in the reply is no error either.
    ScriptedChannel channel([](unsigned, std::string const&) { return std::string("235 ok\r\n"); });
    qe::smtp::Authenticate(channel, Latin1("250-h\r\n250 SIZE 100\r\n"), Secret("user"), Secret("pw"), false);
    EXPECT_TRUE(channel.sent.empty());
}

// Credentials with a NUL-free mix of ASCII, a blank and bytes above 127, of
// lengths on each side of base64's groups of three.
struct Credentials {
    std::string login;
    std::string password;
};
std::vector<Credentials> const kCredentials = {
    {"u", "p"},
    {"mailer@example.test", "pa55 w\xc3\xb6rd!"},
    {"\xff\xfe\x80 x", std::string(64, 'k')},
};

TEST(SmtpAuth, LoginAndPlainLines)
{
    // One line for each pair, login and password as hex with a blank between. The script answers
    // with three base64 fields: login, password and the PLAIN message with a NUL before each part.
    std::string input;
    for (Credentials const& c : kCredentials)
        input += SmtpHex(c.login) + " " + SmtpHex(c.password) + "\n";
    std::string const expected = RunWithMechanisms(R"(
import base64
for line in open("input"):
    login, password = (bytes.fromhex(x) for x in line.split())
    print(base64.b64encode(login).decode(), base64.b64encode(password).decode(),
          base64.b64encode(b"\0" + login + b"\0" + password).decode())
)",
                                           input);
    std::vector<std::string> const lines = SplitLines(expected);
    // Fatal, since the lines index kCredentials below; a failed Python run gives no lines at all.
    ASSERT_EQ(lines.size(), kCredentials.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string login, password, plain;
        in >> login >> password >> plain;

        // Rows 3 and 7 get the same 334 prompt and row 8, the password, the final 235. The channel
        // counts as secure, so LOGIN is allowed although plain text is not.
        ScriptedChannel viaLogin([](unsigned row, std::string const&) {
            return std::string(row == 8 ? "235 2.7.0 ok\r\n" : "334 VXNlcm5hbWU6\r\n");
        }, true);
        qe::smtp::Authenticate(viaLogin, Latin1(kEhloAll), Secret(kCredentials[i].login),
                               Secret(kCredentials[i].password), false);
        // LOGIN takes three lines: the command, then login and password, each in base64 of its
        // own.
        std::vector<std::pair<unsigned, std::string>> const loginLines = {
            {3, "AUTH LOGIN\r\n"}, {7, login + "\r\n"}, {8, password + "\r\n"}};
        EXPECT_EQ(viaLogin.sent, loginLines);

        // The other way to let a password out: the channel is not secure, but the last argument of
        // Authenticate allows plain text.
        ScriptedChannel viaPlain([](unsigned, std::string const&) { return std::string("235 ok\r\n"); });
        qe::smtp::Authenticate(viaPlain, Latin1("250-h\r\n250 AUTH PLAIN\r\n"), Secret(kCredentials[i].login),
                               Secret(kCredentials[i].password), true);
        // PLAIN sends its whole message along with the command, so there is one line and no prompt
        // to wait for.
        std::vector<std::pair<unsigned, std::string>> const plainLines = {{2, "AUTH PLAIN " + plain + "\r\n"}};
        EXPECT_EQ(viaPlain.sent, plainLines);
    }
}

TEST(SmtpAuth, CramMd5AgainstPythonHmac)
{
    // RFC 2195's own example first.
    EXPECT_EQ(qe::smtp::CramMd5Answer("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
              "tim b913a602c7eda7a495b4e6e7334d3890");

    // Passwords around the HMAC block size: up to 64 bytes the key is the
    // password, above it its MD5 digest.
    std::string const challenge = "<4711.1700000000@mail.example.test>";
    std::vector<std::string> passwords;
    // The lengths sit on both sides of the 64-byte limit, with 63, 64 and 65 next to it, and one
    // short and one long password besides.
    for (std::size_t const length : {1u, 63u, 64u, 65u, 200u}) {
        std::string password;
        for (std::size_t i = 0; i < length; ++i)
            password.push_back(static_cast<char>(0x21 + (i * 37) % 200));
        passwords.push_back(password);
    }
    std::string input;
    for (std::string const& p : passwords)
        input += SmtpHex(p) + "\n";
    // The challenge is written out again in the script and has to stay equal to the one above, or
    // the digests will differ.
    std::vector<std::string> const expected = SplitLines(RunWithMechanisms(R"(
import hmac, hashlib
for line in open("input"):
    print(hmac.new(bytes.fromhex(line.strip()), b"<4711.1700000000@mail.example.test>", hashlib.md5).hexdigest())
)",
                                                              input));
    ASSERT_EQ(expected.size(), passwords.size());
    for (std::size_t i = 0; i < passwords.size(); ++i) {
        // Row 4 is the AUTH command and gets the challenge; the answer on row 8 gets the 235.
        ScriptedChannel channel([&](unsigned row, std::string const&) {
            // The challenge line as servers send it, CR LF included.
            return row == 4 ? "334 " + B64(challenge) + "\r\n" : std::string("235 ok\r\n");
        });
        qe::smtp::Authenticate(channel, Latin1("250-h\r\n250 AUTH CRAM-MD5\r\n"), Secret("joe"), Secret(passwords[i]),
                               false);
        // Fatal, because the checks below index both lines.
        ASSERT_EQ(channel.sent.size(), 2u);
        EXPECT_EQ(channel.sent[0], std::make_pair(4u, std::string("AUTH CRAM-MD5\r\n")));
        EXPECT_EQ(channel.sent[1].first, 8u);
        // The decoded answer is the login, a blank and the HMAC in lower-case hex.
        EXPECT_EQ(Unb64(channel.sent[1].second), "joe " + expected[i]) << passwords[i].size() << " bytes";
        // Checked on its own because the decoded comparison above does not look at the line end.
        EXPECT_EQ(channel.sent[1].second.substr(channel.sent[1].second.size() - 2), "\r\n");
    }
}

TEST(SmtpAuth, DigestProofOfRfc2831)
{
    // The RFC's example has a fixed cnonce and an imap digest-uri. Both are arguments of
    // ComputeDigestProof, so the example can be computed although Authenticate itself makes a
    // random cnonce and an smtp URI.
    qe::smtp::DigestChallenge challenge;
    challenge.nonce = "OA6MG9tEQGm2hh";
    challenge.realm = "elwood.innosoft.com";
    qe::smtp::DigestProof const proof =
        qe::smtp::ComputeDigestProof("chris", "secret", challenge, "OA6MHXh6VqTrRk", "imap/elwood.innosoft.com");
    EXPECT_EQ(proof.response, "d388dad90d4bbd760a152321f2143af7");
    EXPECT_EQ(proof.rspauth, "ea40f60335c427b5527b84dbabcdfffd");
}

TEST(SmtpAuth, DigestChallengeParsing)
{
    // The nonce has to be present but may be empty; the realm may be absent and then reads as
    // empty. A quoted value without its closing quote is malformed. The first case also shows that
    // "=" inside quotes belongs to the value.
    struct Case {
        char const* challenge;
        bool malformed;
        char const* nonce;
        char const* realm;
        bool charset;
    } const cases[] = {
        {R"(realm="r.test",nonce="abc+/=",qop="auth",charset=utf-8,algorithm=md5-sess)", false, "abc+/=", "r.test",
         true},
        {R"(nonce="n1",qop="auth",algorithm=md5-sess)", false, "n1", "", false},
        {R"(nonce="",realm="")", false, "", "", false},
        {R"(qop="auth",algorithm=md5-sess)", true, "", "", false},
        {R"(realm="r",nonce="open)", true, "", "", false},
        {R"(nonce="n",realm="open)", true, "", "", false},
        {R"(nonce=")", true, "", "", false},
        {R"(nonce)", true, "", "", false},
        {"", true, "", "", false},
    };
    for (Case const& c : cases) {
        qe::smtp::DigestChallenge parsed;
        StepError const r = StepErrorOf([&] { parsed = qe::smtp::ParseDigestChallenge(c.challenge); });
        EXPECT_EQ(r.raised, c.malformed) << c.challenge;
        // Nothing was assigned to parsed when the parser raised, so its fields are compared for
        // well-formed challenges alone.
        if (c.malformed) {
            // Here the message is the operation name, whereas the errors of ChooseAuthMethod carry
            // theirs in the description.
            EXPECT_EQ(r.operation, Message(2235)) << c.challenge;
        } else {
            EXPECT_EQ(parsed.nonce, c.nonce);
            EXPECT_EQ(parsed.realm, c.realm);
            EXPECT_EQ(parsed.charset, c.charset);
        }
    }
}

// A DIGEST-MD5 server in the fake: its first challenge as given, the
// client's response checked and the rspauth made by Python's hashlib.
struct DigestRun {
    std::string response;         // the client's response, decoded
    std::string rspauth;          // what Python computed, or "REFUSED"
    std::vector<unsigned> rows;   // the rows the client sent with
    StepError raised;
};

// Runs one login against the fake. The nonce and realm are passed besides the challenge because
// the Python check needs them as values; proof turns the correct rspauth into the text of the
// second challenge, which lets a test spoil it.
DigestRun RunDigest(std::string const& challenge, std::string const& nonce, std::string const& realm,
                    std::function<std::string(std::string const&)> const& proof)
{
    DigestRun run;
    // Row 5 is the AUTH command and gets the challenge, row 6 brings the client's response and
    // gets the proof, and row 8 ends the login.
    ScriptedChannel channel([&](unsigned row, std::string const& text) -> std::string {
        if (row == 5)
            return "334 " + B64(challenge) + "\r\n";
        if (row == 6) {
            run.response = Unb64(text);
            // The script splits at one blank exactly, because an empty realm leaves a trailing
            // blank: "ab cd " gives three fields that way, but a bare split() would give two. The
            // empty field then becomes None. If the script prints nothing, at(0) throws instead of
            // reading past the end.
            run.rspauth = SplitLines(RunWithMechanisms(R"(
import smtp_auth_mechanisms as m
users = {b"mailer": b"pa55 w\xc3\xb6rd"}
response, nonce, realm = (bytes.fromhex(x) for x in open("input").read().split(" "))
checked = m.check_digest_md5(users, response, nonce, realm or None, b"smtp/192.0.2.7")
print(checked[1].decode() if checked else "REFUSED")
)",
                                          SmtpHex(run.response) + " " + SmtpHex(nonce) + " " + SmtpHex(realm)))
                              .at(0);
            return "334 " + B64(proof(run.rspauth)) + "\r\n";
        }
        return "235 2.7.0 ok\r\n";
    });
    // Login and password have to match the users table in the script, or it prints REFUSED.
    run.raised = StepErrorOf([&] {
        qe::smtp::Authenticate(channel, Latin1("250-h\r\n250 AUTH DIGEST-MD5\r\n"), Secret("mailer"),
                               Secret("pa55 w\xc3\xb6rd"), false);
    });
    for (auto const& sent : channel.sent)
        run.rows.push_back(sent.first);
    // The checks depend on how far the run came, since a refused proof ends it after two lines.
    if (!channel.sent.empty()) {
        EXPECT_EQ(channel.sent[0].second, "AUTH DIGEST-MD5\r\n");
    }
    if (channel.sent.size() == 3) {
        // The second challenge is answered with an empty line, which confirms the server's proof.
        EXPECT_EQ(channel.sent[2].second, "\r\n");
    }
    return run;
}

TEST(SmtpAuth, DigestMd5AgainstPythonHashlib)
{
    struct Case {
        std::string challenge;
        std::string realm;
        bool charset;
    } const cases[] = {
        {R"(realm="mail.example.test",nonce="OA6MG9tEQGm2hh",qop="auth",charset=utf-8,algorithm=md5-sess)",
         "mail.example.test", true},
        {R"(nonce="OA6MG9tEQGm2hh",qop="auth",charset=utf-8,algorithm=md5-sess)", "", true},
        {R"(realm="mail.example.test",nonce="OA6MG9tEQGm2hh",qop="auth",algorithm=md5-sess)", "mail.example.test",
         false},
        {R"(nonce="OA6MG9tEQGm2hh",qop="auth",algorithm=md5-sess)", "", false},
    };
    std::vector<std::string> cnonces;
    for (Case const& c : cases) {
        DigestRun const run =
            RunDigest(c.challenge, "OA6MG9tEQGm2hh", c.realm, [](std::string const& r) { return "rspauth=" + r; });
        EXPECT_FALSE(run.raised.raised) << c.challenge;
        // REFUSED would mean that Python computed another digest from the same password, nonce and
        // realm.
        EXPECT_NE(run.rspauth, "REFUSED") << run.response;
        EXPECT_EQ(run.rows, (std::vector<unsigned>{5, 6, 8}));

        // The directives in their order, the optional ones only when the challenge has them.
        std::string const head = c.charset ? "charset=utf-8,username=\"mailer\"" : "username=\"mailer\"";
        // rfind with position 0 can match at the very start alone, so this tests for a prefix.
        EXPECT_EQ(run.response.rfind(head, 0), 0u) << run.response;
        // An empty realm in the case means that the directive must be absent, not present with an
        // empty value.
        EXPECT_EQ(run.response.find(",realm=\"mail.example.test\",nonce=") != std::string::npos, !c.realm.empty());
        EXPECT_EQ(run.response.find("realm") != std::string::npos, !c.realm.empty()) << run.response;
        EXPECT_NE(run.response.find(",nonce=\"OA6MG9tEQGm2hh\",nc=00000001,cnonce=\""), std::string::npos);
        EXPECT_NE(run.response.find("\",digest-uri=\"smtp/192.0.2.7\",response="), std::string::npos);
        // The ending ",qop=auth" has nine characters; unlike the nonce and the URI, its value is
        // not quoted.
        EXPECT_EQ(run.response.substr(run.response.size() - 9), ",qop=auth");

        // Skips the eight characters of cnonce=" to the value, which then runs up to the next
        // quote.
        std::size_t const at = run.response.find("cnonce=\"") + 8;
        cnonces.push_back(run.response.substr(at, run.response.find('"', at) - at));
        // The cnonce has to be 32 characters of lower-case hex.
        EXPECT_EQ(cnonces.back().size(), 32u);
        EXPECT_EQ(cnonces.back().find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // Random, not the clock: runs within one second differ.
    for (std::size_t i = 1; i < cnonces.size(); ++i)
        EXPECT_NE(cnonces[i], cnonces[i - 1]);
}

TEST(SmtpAuth, DigestMd5RefusesAWrongOrMissingServerProof)
{
    std::string const challenge = R"(realm="r.test",nonce="n0nce",qop="auth",charset=utf-8)";
    // Wrong proofs that a loose check could let through: reversed keeps the length and the
    // characters, 31 of the 32 digits would pass a comparison of prefixes, then come an empty
    // value, an empty text, and the right digits under another directive's name.
    std::function<std::string(std::string const&)> const proofs[] = {
        [](std::string const& r) { return "rspauth=" + std::string(r.rbegin(), r.rend()); },
        [](std::string const& r) { return "rspauth=" + r.substr(0, 31); },
        [](std::string const&) { return std::string("rspauth="); },
        [](std::string const&) { return std::string(); },
        [](std::string const& r) { return "nonce=\"" + r + "\""; },
    };
    for (auto const& proof : proofs) {
        DigestRun const run = RunDigest(challenge, "n0nce", "r.test", proof);
        // The client's own response was right, so the error comes from the server's proof alone.
        EXPECT_NE(run.rspauth, "REFUSED");
        EXPECT_TRUE(run.raised.raised);
        EXPECT_EQ(run.raised.operation, Message(2251));
        // The credentials are never confirmed with the final empty line.
        EXPECT_EQ(run.rows, (std::vector<unsigned>{5, 6}));
    }
    // A quoted proof is still the proof.
    DigestRun const quoted =
        RunDigest(challenge, "n0nce", "r.test", [](std::string const& r) { return "rspauth=\"" + r + "\""; });
    EXPECT_FALSE(quoted.raised.raised);
}

TEST(SmtpAuth, DigestMd5UnclosedQuote)
{
    // The first two break off inside a quoted value; the third is well quoted but has no nonce.
    // Each ends in the same error.
    for (std::string const challenge : {R"(nonce="n",realm="r.test)", R"(realm="r",nonce="n)", R"(qop="auth")"}) {
        ScriptedChannel channel(
            [&](unsigned, std::string const&) { return "334 " + B64(challenge) + "\r\n"; });
        StepError const r = StepErrorOf([&] {
            qe::smtp::Authenticate(channel, Latin1("250 h\r\n250 AUTH DIGEST-MD5\r\n"), Secret("u"), Secret("p"),
                                   false);
        });
        EXPECT_EQ(r.operation, Message(2235)) << challenge;
        // The client stops at the challenge and sends no response computed from half-read values.
        EXPECT_EQ(channel.sent.size(), 1u);
    }
}

// The loopback connection to the real test server: each line sent whole,
// each reply read up to its final line, a code other than the row's
// raising RowRefused as the client raises the row's error.
struct RowRefused {
    // Not an EGeneric, so it passes through StepErrorOf. The code is the server's, or -1 when the
    // connection failed before a complete reply.
    unsigned row;
    int code;
};

class SocketChannel : public qe::smtp::IAuthChannel {
public:
    // A constructor has no result to return, so success is left in connected for the caller to
    // check.
    explicit SocketChannel(int port) : m_socket(::socket(AF_INET, SOCK_STREAM, 0))
    {
        timeval const limit{60, 0}; // only a bound on a hang
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SocketChannel() { ::close(m_socket); }
    // A copy would close the same descriptor a second time.
    SocketChannel(SocketChannel const&) = delete;
    SocketChannel& operator=(SocketChannel const&) = delete;

    std::wstring Exchange(unsigned row, std::string const& text) override
    {
        // send may take a part of the text, hence the loop. MSG_NOSIGNAL turns a closed connection
        // into an error result where a signal would end the test program. An empty text sends
        // nothing and goes straight to reading, which is how the greeting on row 0 is fetched.
        for (std::size_t done = 0; done < text.size();) {
            ssize_t const sent = ::send(m_socket, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                throw RowRefused{row, -1};
            done += static_cast<std::size_t>(sent);
        }
        std::string reply;
        int code = -1;
        // Replies can arrive in pieces, so the whole text is scanned again after each read, and a
        // line counts once its CR LF is there. "250-AUTH LOGIN" goes on; "250 OK" or a bare "250"
        // ends the reply and gives the code.
        while (code < 0) {
            char chunk[1024];
            ssize_t const got = ::recv(m_socket, chunk, sizeof chunk, 0);
            if (got <= 0)
                throw RowRefused{row, -1};
            reply.append(chunk, static_cast<std::size_t>(got));
            for (std::size_t start = 0, end; (end = reply.find("\r\n", start)) != std::string::npos; start = end + 2)
                if (end - start >= 3 && (end - start == 3 || reply[start + 3] == ' '))
                    code = std::stoi(reply.substr(start, 3));
        }
        // The code that counts as success, indexed by row: row 3 expects 334, row 8 expects 235
        // and row 14 expects 221. A row has to be below 16, the length of the table.
        static int const expected[] = {220, 250, 235, 334, 334, 334, 334, 334, 235, 250, 250, 354, 0, 250, 221, 220};
        if (code != expected[row])
            throw RowRefused{row, code};
        return Latin1(reply);
    }
    // The address of the server's end, which goes into the digest-uri. The zeroed buffer gives an
    // empty string if the conversion fails.
    std::string PeerAddress() override
    {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        char text[INET_ADDRSTRLEN] = {};
        ::getpeername(m_socket, reinterpret_cast<sockaddr*>(&peer), &length);
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        return text;
    }
    // The loopback connection has no TLS, so AgainstServer has to allow plain text for LOGIN and
    // PLAIN to be chosen.
    bool IsSecure() const override { return false; }

    bool connected = false;

private:
    int m_socket;
};

// One connection to aiosmtpd offering only the one mechanism, with the
// mechanisms of smtp_auth_mechanisms.py; the server ends with the connection.
char const kServer[] = R"(
import asyncio, sys
from aiosmtpd.smtp import SMTP
from smtp_auth_mechanisms import AuthMechanisms

mechanism, realm, charset, bad = sys.argv[1], sys.argv[2].encode(), sys.argv[3] == "1", sys.argv[4] == "1"
handler = AuthMechanisms({b"mailer": b"pa55 w\xc3\xb6rd"}, realm=None if realm == b"-" else realm,
                         charset=charset, bad_rspauth=bad)
others = [m for m in ("LOGIN", "PLAIN", "CRAM-MD5", "DIGEST-MD5") if m != mechanism]

async def main():
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    class Server(SMTP):
        def connection_lost(self, error):
            super().connection_lost(error)
            if not done.done():
                done.set_result(None)
    server = await loop.create_server(
        lambda: Server(handler, hostname="mail.velix.test", auth_require_tls=False,
                       authenticator=handler.authenticator, auth_exclude_mechanism=others),
        "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.wait_for(done, 120)
    server.close()
    print(" ".join(m for m, _ in handler.seen))

asyncio.run(main())
)";

// How one login ended: accepted, refused by the server with a row and code, or given up by the
// client with its own error.
struct ServerRun {
    bool accepted = false;
    // Row 0 stands for no refusal, matching refusedRow 0 in the test cases.
    RowRefused refused{0, 0};
    StepError raised;
    std::string seen; // the mechanisms the server ran
};

ServerRun AgainstServer(std::string const& mechanism, std::string const& password, std::string const& realm,
                        bool charset, bool badProof)
{
    ServerRun run;
    std::string const folder = MakeFolder(kServer, "");
    // The arguments follow the order in which the script reads sys.argv; "-" as the realm means
    // none. Errors of the script are dropped from the output, but its exit status is still checked
    // below.
    std::string const command = PythonCommand(folder) + " " + mechanism + " " + realm + " " + (charset ? "1" : "0") +
                                " " + (badProof ? "1" : "0") + " 2>/dev/null";
    FILE* const pipe = ::popen(command.c_str(), "r");
    char line[64] = {};
    // The server listens on a port the system picks and prints it as its first line. fgets waits
    // for that line, so the connection cannot come too early.
    if (pipe && std::fgets(line, sizeof line, pipe)) {
        // The channel has to end with this block: its destructor closes the connection, which is
        // what makes the server finish. Were it still open at the read loop below, that loop would
        // wait for the server's own timeout of 120 seconds.
        SocketChannel channel(std::atoi(line));
        EXPECT_TRUE(channel.connected);
        try {
            // Row 0 with no text reads the greeting, which the server sends unasked before EHLO.
            channel.Exchange(0, "");
            std::wstring const ehlo = channel.Exchange(1, "EHLO client.velix.test\r\n");
            run.raised = StepErrorOf([&] {
                qe::smtp::Authenticate(channel, ehlo, Secret("mailer"), Secret(password), true);
                // Reached when Authenticate returns normally; an error of the client or a
                // RowRefused leaves accepted false.
                run.accepted = true;
            });
            // After a failed login there is no QUIT; closing the socket ends the session.
            if (run.accepted)
                channel.Exchange(14, "QUIT\r\n");
        } catch (RowRefused const& refused) {
            run.refused = refused;
        }
    }
    if (pipe) {
        char chunk[256];
        // What is left of the output is the list of mechanisms that the server ran, printed once
        // the connection is gone.
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            run.seen.append(chunk, got);
        EXPECT_EQ(::pclose(pipe), 0) << "the test server failed";
    }
    std::filesystem::remove_all(folder);
    // Drops the newline of Python's print, so that the text compares equal to the mechanism's
    // name.
    if (!run.seen.empty() && run.seen.back() == '\n')
        run.seen.pop_back();
    return run;
}

TEST(SmtpAuth, RealServer)
{
    // The command fails both without the interpreter and without the module, and the test is then
    // skipped, not failed.
    if (std::system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-aiosmtpd is not installed";
    // The same bytes as in the users table of the server script; with any change to one, the
    // accepted cases would fail.
    std::string const right = "pa55 w\xc3\xb6rd";
    struct Case {
        char const* mechanism;
        std::string password;
        char const* realm;
        bool charset;
        bool badProof;
        unsigned refusedRow; // 0: accepted
        unsigned error;      // the message of our own refusal
    } const cases[] = {
        {"LOGIN", right, "-", true, false, 0, 0},
        {"PLAIN", right, "-", true, false, 0, 0},
        {"CRAM-MD5", right, "-", true, false, 0, 0},
        {"DIGEST-MD5", right, "mail.velix.test", true, false, 0, 0},
        {"DIGEST-MD5", right, "-", false, false, 0, 0},
        {"LOGIN", "wrong", "-", true, false, 8, 0},
        {"CRAM-MD5", "wrong", "-", true, false, 8, 0},
        // The server refuses the response itself, in place of a second challenge.
        {"DIGEST-MD5", "wrong", "mail.velix.test", true, false, 6, 0},
        {"DIGEST-MD5", right, "mail.velix.test", true, true, 0, 2251},
    };
    // LOGIN and CRAM-MD5 with a wrong password fail on row 8, their last line. DIGEST-MD5 fails on
    // row 6, where the client waits for a second challenge. With a bad proof the server refuses
    // nothing and the client itself stops with message 2251.
    for (Case const& c : cases) {
        ServerRun const run = AgainstServer(c.mechanism, c.password, c.realm, c.charset, c.badProof);
        SCOPED_TRACE(std::string(c.mechanism) + " " + c.password + (c.badProof ? " bad proof" : ""));
        // Equality shows that the offered mechanism ran once and no other was tried.
        EXPECT_EQ(run.seen, c.mechanism);
        EXPECT_EQ(run.accepted, c.refusedRow == 0 && c.error == 0);
        // Row 0 is expected for accepted logins and also for the bad proof, which is the client's
        // refusal.
        EXPECT_EQ(run.refused.row, c.refusedRow);
        if (c.refusedRow != 0) {
            EXPECT_EQ(run.refused.code, 535);
        }
        // Empty for a refusal by the server, since a RowRefused passes StepErrorOf before anything
        // is stored in raised.
        EXPECT_EQ(run.raised.operation, c.error ? Message(c.error) : std::wstring());
    }
}

} // namespace
