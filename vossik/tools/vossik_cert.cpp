// vossik-cert: gives this machine's server its HTTPS certificate through the
// certificate library's exports, publishes it in the directory store, finds
// the bound one, or removes it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "platform/cert_store.h"
#include "platform/codepage.h"
#include "platform/key_container.h"
#include "platform/local_memory.h"
#include "platform/secure_zero.h"
#include "platform/sid_string.h"
#include "platform/systime.h"
#include "platform/wait.h"
#include "vossik/vossik.h"

namespace {

// Turns a command line into one call of a certificate library export and turns the returned status
// into the process's exit status. main picks the command; generate and sync first parse option and
// value pairs, with the directory options gathered in one shared struct that both hand to the
// library. That struct must be filled, then checked by PrepareDirectory, before its user, password
// and SID are used, since the check is also what loads the password. Command-line mistakes leave
// through Usage with 2, while a status from the library leaves through Report with 0 or 1.
char const kHelp[] =
    "usage: vossik-cert COMMAND [OPTIONS]\n"
    "\n"
    "  generate   makes a new key and a self-issued server certificate, puts it\n"
    "             into the machine's Root and MY stores, records it in the server's\n"
    "             key and then writes it to a file, binds it to the HTTPS endpoint\n"
    "             of the product site \"VantorelSite\", publishes it in the\n"
    "             directory store, or both of the last two\n"
    "      --issuer NAME  issuer common name (default: this computer's name)\n"
    "      --org O        organisation of issuer and subject (default: none)\n"
    "      --days N       validity from now, in days (default: 365)\n"
    "      --mode 0|1|2|3 0 writes the certificate to --out, 1 binds it, 2 publishes\n"
    "                     it as \"ServerCertificate\" of the server's directory\n"
    "                     object, 3 binds and publishes it (default: 1)\n"
    "      --out FILE     the DER file for mode 0, a Windows path (C:\\...)\n"
    "      --alg 0|1|2    signature: 0 sha1, 1 sha256, 2 sha512 (default: 1)\n"
    "      and for modes 2 and 3 the directory options below\n"
    "  sync       publishes the bound certificate in the directory store again\n"
    "      --user NAME           the directory account to write as, with\n"
    "      --password-file FILE  its password, the file's first line (a file\n"
    "                            only its owner may read); without both the\n"
    "                            store is written as this computer's account\n"
    "      --sid SID             the server object's SID (default: this\n"
    "                            computer's account)\n"
    "  find       prints the SHA-1 and the subject of the bound certificate\n"
    "  uninstall  removes the binding, the recorded certificate from both stores\n"
    "             and the record\n"
    "  --help     this text\n"
    "\n"
    "Each command prints the library's status in hexadecimal and exits 0 when it\n"
    "is 0, 1 otherwise; a bad command line exits 2.\n";

// UTF-8 to wide text in two passes: the first asks for the length, the second fills the buffer. A
// failed conversion gives an empty string, not an error.
std::wstring Wide(char const* text)
{
    // The length -1 means the text ends at its zero, and the count returned includes that zero:
    // "abc" gives 4.
    int const n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    // Drops the terminator that was counted in, so "abc" ends with size 3 and later joins or
    // comparisons see no stray zero. The one-character buffer of a failed conversion shrinks to
    // empty here.
    out.resize(std::wcslen(out.c_str()));
    return out;
}

// The reverse of Wide, with the same two passes and the same empty result on failure.
std::string Narrow(std::wstring const& text)
{
    int const n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Returns the exit status so that a caller can print the reason and leave in one return statement.
// The text goes to stderr, which keeps stdout for results.
int Usage(char const* why)
{
    std::fprintf(stderr, "vossik-cert: %s\n%s", why, kHelp);
    return 2;
}

int Report(DWORD status)
{
    std::printf("status 0x%X\n", static_cast<unsigned>(status));
    return status == 0 ? 0 : 1;
}

// Accepts a whole decimal number from 0 to max and leaves *value alone when it refuses, so a
// caller's default survives. A lower bound other than 0 is the caller's to check.
bool Number(char const* text, unsigned long max, unsigned long* value)
{
    char* end = nullptr;
    unsigned long const n = std::strtoul(text, &end, 10);
    // end == text means no digits were read, and a character left at end means trailing text, as
    // in "30d". An overflowing number comes back as the largest unsigned long and "-1" wraps to
    // the same, so both fail the test against max.
    if (end == text || *end != '\0' || n > max)
        return false;
    *value = n;
    return true;
}

// Who writes to the directory and on which object. The password stays in
// memory only while the call runs and is wiped after it.
struct DirectoryOptions {
    std::wstring user;
    std::wstring password;
    std::string passwordFile;
    std::wstring sid;
    // These flags tell an option that was given from one that was not, which the strings alone
    // can't do: an empty value leaves the string empty too.
    bool haveUser = false, haveSid = false;

    DirectoryOptions() = default;
    // Copying is off so that no second object comes to hold the password.
    DirectoryOptions(DirectoryOptions const&) = delete;
    DirectoryOptions& operator=(DirectoryOptions const&) = delete;
    ~DirectoryOptions() { SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t)); }

    // True when the option is one of these (its value taken).
    bool Take(std::string const& option, char const* value)
    {
        if (option == "--user") {
            user = Wide(value);
            haveUser = true;
        } else if (option == "--password-file") {
            passwordFile = value;
        } else if (option == "--sid") {
            sid = Wide(value);
            haveSid = true;
        } else {
            return false;
        }
        return true;
    }
};

// The first line of a regular file that neither its group nor others may
// read or write; an empty text when it is not such a file.
std::string ReadPasswordFile(std::string const& path, std::string* why)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
    // below use the open descriptor, so they apply to the very file that is then read, even if the
    // path is changed meanwhile.
    int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "cannot read the password file " + path;
        if (fd >= 0)
            ::close(fd);
        return {};
    }
    // 077 covers all group and other bits: 0600 and 0400 pass, 0640 leaves 040 and is refused. The
    // owner must be the effective user of this process.
    if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        *why = "the password file " + path + " must be ours and closed to everyone else (mode 0600)";
        return {};
    }
    std::string text;
    char chunk[512];
    ssize_t got = 0;
    // The size is tested before each read, so reading stops at the first chunk that brings the
    // text to 4096 bytes or more.
    while (text.size() < 4096 && (got = ::read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(got));
    ::close(fd);
    std::size_t const end = text.find_first_of("\r\n");
    // Without a line end, find_first_of gives npos and substr takes the whole text. With "abc\r\n"
    // the line is "abc". The copy has to be made before the text is wiped.
    std::string line = text.substr(0, end);
    SecureZeroMemory(text.data(), text.size());
    SecureZeroMemory(chunk, sizeof chunk);
    if (line.empty())
        *why = "the password file " + path + " holds no password";
    return line;
}

// The login both halves or neither, the password read, the SID checked;
// 0 or the exit status of a bad command line.
int PrepareDirectory(DirectoryOptions& options)
{
    // The two sides differ exactly when one half of the login is given without the other, and an
    // empty file name counts as not given.
    if (options.haveUser != !options.passwordFile.empty())
        return Usage("--user and --password-file go together");
    if (options.haveUser) {
        std::string why;
        // An empty result is the failure signal, with the reason left in why.
        std::string narrow = ReadPasswordFile(options.passwordFile, &why);
        if (narrow.empty())
            return Usage(why.c_str());
        options.password = Wide(narrow.c_str());
        SecureZeroMemory(narrow.data(), narrow.size());
    }
    if (options.haveSid) {
        // The conversion serves only as a check here, and its block is freed at once. SidBlock
        // converts the text again for the call itself, where a null would otherwise read as "no
        // SID given".
        PSID check = nullptr;
        if (!ConvertStringSidToSidW(options.sid.c_str(), &check))
            return Usage("--sid takes a SID (S-1-...)");
        LocalFree(check);
    }
    return 0;
}

// The SID as the exports take it, a LocalAlloc block they free; null for none.
void* SidBlock(DirectoryOptions const& options)
{
    PSID sid = nullptr;
    if (options.haveSid && !ConvertStringSidToSidW(options.sid.c_str(), &sid))
        return nullptr;
    return sid;
}

int Sync(int argc, char** argv)
{
    DirectoryOptions directory;
    // Options start at index 2, after the program and the command. Each one takes a value, so a
    // last option without one is refused before it is looked up.
    for (int i = 2; i < argc; ++i) {
        std::string const option = argv[i];
        if (i + 1 >= argc)
            return Usage(("missing value of " + option).c_str());
        if (!directory.Take(option, argv[++i]))
            return Usage(("unknown option " + option).c_str());
    }
    if (int const bad = PrepareDirectory(directory))
        return bad;
    // Null for both user and password selects this computer's account, so the flag decides and not
    // whether the strings are empty.
    return Report(SyncCertificateEx(directory.haveUser ? directory.user.c_str() : nullptr,
                                    directory.haveUser ? directory.password.c_str() : nullptr, SidBlock(directory)));
}

int Generate(int argc, char** argv)
{
    std::wstring issuer, org, out;
    bool haveOrg = false, haveOut = false;
    unsigned long days = 365, mode = 1, alg = 1;
    DirectoryOptions directory;
    for (int i = 2; i < argc; ++i) {
        std::string const option = argv[i];
        if (i + 1 >= argc)
            return Usage(("missing value of " + option).c_str());
        char const* value = argv[++i];
        if (directory.Take(option, value))
            continue;
        if (option == "--issuer") {
            issuer = Wide(value);
        } else if (option == "--org") {
            org = Wide(value);
            haveOrg = true;
        } else if (option == "--out") {
            out = Wide(value);
            haveOut = true;
        } else if (option == "--days") {
            // Number already admits 0 to 36500, so only 0 is left to refuse here.
            if (!Number(value, 36500, &days) || days == 0)
                return Usage("--days takes 1 to 36500");
        } else if (option == "--mode") {
            if (!Number(value, 3, &mode))
                return Usage("--mode takes 0, 1, 2 or 3");
        } else if (option == "--alg") {
            if (!Number(value, 2, &alg))
                return Usage("--alg takes 0, 1 or 2");
        } else {
            return Usage(("unknown option " + option).c_str());
        }
    }
    if (mode == 0 && !haveOut)
        return Usage("mode 0 needs --out");
    // Modes 0 and 1 don't publish, so a directory option there is refused rather than silently
    // ignored.
    if (mode < 2 && (directory.haveUser || !directory.passwordFile.empty() || directory.haveSid))
        return Usage("the directory options are for modes 2 and 3");
    if (int const bad = PrepareDirectory(directory))
        return bad;
    SYSTEMTIME from{}, to{};
    GetSystemTime(&from);
    FILETIME start{};
    SystemTimeToFileTime(&from, &start);
    // SYSTEMTIME can't be added to directly, so the start goes through FILETIME, a count of
    // 100-nanosecond ticks in two 32-bit halves joined here.
    ULONGLONG ticks = (static_cast<ULONGLONG>(start.dwHighDateTime) << 32) | start.dwLowDateTime;
    // There are 10,000,000 ticks in a second, so one day adds 864,000,000,000. The cast comes
    // first to make the whole product 64 bits wide, as even one day doesn't fit in 32.
    ticks += static_cast<ULONGLONG>(days) * 24 * 3600 * 10000000ULL;
    FILETIME end{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
    FileTimeToSystemTime(&end, &to);
    // A lambda, because the call may be made twice. SidBlock has to run inside it: the export
    // frees the block it is given, so a second call needs a new one.
    auto call = [&] {
        return GenCertExAlg(directory.haveUser ? directory.user.c_str() : nullptr,
                            directory.haveUser ? directory.password.c_str() : nullptr, issuer.c_str(),
                            haveOrg ? org.c_str() : nullptr, nullptr, nullptr, &from, &to,
                            haveOut ? out.c_str() : nullptr, SidBlock(directory), static_cast<DWORD>(mode),
                            static_cast<DWORD>(alg));
    };
    DWORD status = call();
    // A container is named by the millisecond: another generation in the
    // same one took the name.
    if (status == NTE_EXISTS) {
        // Two milliseconds are enough to reach another name. There is one retry only, and a second
        // NTE_EXISTS is reported like any other status.
        Sleep(2);
        status = call();
    }
    return Report(status);
}

int Find()
{
    PCCERT_CONTEXT certificate = nullptr;
    DWORD const status = FindIISCertificateNew(&certificate);
    if (status == 0) {
        // A SHA-1 hash is 20 bytes long. If the property can't be read, hex stays empty and the
        // line is printed without a value.
        BYTE hash[20];
        DWORD size = sizeof hash;
        std::string hex;
        if (CertGetCertificateContextProperty(certificate, CERT_SHA1_HASH_PROP_ID, hash, &size)) {
            static char const digits[] = "0123456789ABCDEF";
            for (DWORD i = 0; i < size; ++i) {
                // High half first, then low: the byte 0xA7 becomes "A7".
                hex += digits[hash[i] >> 4];
                hex += digits[hash[i] & 15];
            }
        }
        // With no buffer the function returns the length needed, and the second call fills a
        // buffer of that size. The subject points into the certificate, so the context is freed
        // only after the text has been made.
        DWORD const length = CertNameToStrW(X509_ASN_ENCODING, &certificate->pCertInfo->Subject,
                                            CERT_X500_NAME_STR, nullptr, 0);
        std::vector<wchar_t> subject(length + 1, L'\0');
        CertNameToStrW(X509_ASN_ENCODING, &certificate->pCertInfo->Subject, CERT_X500_NAME_STR, subject.data(),
                       length + 1);
        std::printf("sha1 %s\nsubject %s\n", hex.c_str(), Narrow(subject.data()).c_str());
        CertFreeCertificateContext(certificate);
    }
    return Report(status);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage("no command");
    std::string const command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (command == "generate")
        return Generate(argc, argv);
    if (command == "sync")
        return Sync(argc, argv);
    // Reached by every command but generate and sync. Testing it before the dispatch means that
    // uninstall with a stray argument removes nothing and exits 2.
    if (argc > 2)
        return Usage(("no options for " + command).c_str());
    if (command == "find")
        return Find();
    if (command == "uninstall")
        return Report(UninstallCertificate());
    return Usage(("unknown command " + command).c_str());
}
