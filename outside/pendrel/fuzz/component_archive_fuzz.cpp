// A component tarball from a distributive (which may lie on a share)
// through the engine's install of it: the library's VtInstMain on a
// distributive of this run's own, whose one component is the fuzzed
// archive. The description is written to match: every regular member whose
// name the engine's own rule takes is listed once, with the SHA-256 of its
// data as libarchive reads it, so that the extraction itself is reached;
// entry types, links, sizes, names and the hash check are the engine's to
// judge. Install folder, cache and distributive are below one folder of
// the run, removed at its end with the product's record.
//
// An install that succeeds has put every listed file in place with its
// hash and no other file; one that fails leaves no file in the install
// folder and no product recorded; a description the flags made wrong (a
// member left out, a hash changed, a file the archive lacks) always fails;
// the drive gains nothing beside the run's folder.
//
// Input: a byte of flags (bit 0: the rest is gzipped here first; bit 1:
// the first listed member is left out of the description; bit 2: its hash
// is changed; bit 3: a file the archive does not hold is listed), then the
// archive.

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pendrel/exports.h"
#include "pendrel/member_path.h"
#include "platform/host_path.h"
#include "platform/msi.h"
#include "platform/scoped_machine_root.h"
#include "vtinstalllib/install_context.h"

namespace {

namespace fs = std::filesystem;

wchar_t const kComponentArchiveProduct[] = L"{3F2A1C5E-7B40-4D11-9C2E-5A6B7C8D9E01}";
wchar_t const kComponentArchiveRun[] = L"C:\\fzrun";
wchar_t const kComponentArchiveInstall[] = L"C:\\fzrun\\app";

[[noreturn]] void ComponentArchiveFinding(char const* what)
{
    std::fprintf(stderr, "component_archive_fuzz: %s\n", what);
    std::abort();
}

struct ComponentArchiveMember {
    std::string name; // as the archive holds it
    std::string sha256;
};

std::string ComponentArchiveHex(unsigned char const* data, unsigned length)
{
    static char const digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 15];
    }
    return hex;
}

std::wstring ComponentArchiveFold(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

// The regular members the engine could take, each once, with the hash of
// their data; reading stops at the first entry libarchive cannot give.
std::vector<ComponentArchiveMember> ComponentArchiveMembers(std::string const& bytes)
{
    std::vector<ComponentArchiveMember> members;
    std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return members;
    std::set<std::wstring> seen;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        char const* const name = archive_entry_pathname(entry);
        std::optional<Pendrel::MemberPath> const path = name ? Pendrel::CheckMemberPath(name) : std::nullopt;
        if (!path || path->folder || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) ||
            archive_entry_symlink(entry))
            continue;
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
            std::abort();
        char buffer[16384];
        la_ssize_t n = 0;
        while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0)
            EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(n));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(context.get(), digest, &length);
        std::wstring const folded = ComponentArchiveFold(path->relative);
        if (n < 0 || !seen.insert(folded).second)
            continue;
        members.push_back({name, ComponentArchiveHex(digest, length)});
    }
    return members;
}

std::string ComponentArchiveGzip(std::string const& bytes)
{
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        std::abort();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buffer[16384];
    int result = Z_OK;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        result = deflate(&z, Z_FINISH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (result == Z_OK);
    deflateEnd(&z);
    return out;
}

std::string ComponentArchiveEscaped(std::string const& text)
{
    std::string out;
    for (char const c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string ComponentArchiveHost(std::wstring const& path) { return platform::HostPathFromWindows(path); }

void ComponentArchiveWrite(std::wstring const& path, std::string const& bytes)
{
    fs::create_directories(fs::path(ComponentArchiveHost(path)).parent_path());
    std::ofstream(ComponentArchiveHost(path), std::ios::binary | std::ios::trunc) << bytes;
}

std::optional<std::string> ComponentArchiveSha256(std::string const& host)
{
    std::ifstream in(host, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string const bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        std::abort();
    return ComponentArchiveHex(digest, length);
}

// A host path with its ASCII letters in lower case: the engine's names
// compare so, and a name keeps its bytes otherwise.
std::string ComponentArchiveFolded(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The files below the folder (links too), as folded host paths.
std::set<std::string> ComponentArchiveFiles(std::string const& host)
{
    std::set<std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(host, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file(error) || it->is_symlink(error))
            files.insert(ComponentArchiveFolded(it->path().string()));
    }
    return files;
}

std::set<std::string> ComponentArchiveDrive(std::string const& drive)
{
    std::set<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(drive, error); !error && it != fs::directory_iterator(); it.increment(error))
        names.insert(it->path().filename().string());
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static platform::ScopedMachineRoot const root;
    if (size == 0)
        return 0;
    std::uint8_t const flags = data[0];
    std::string archive(reinterpret_cast<char const*>(data) + 1, size - 1);
    if (flags & 1)
        archive = ComponentArchiveGzip(archive);

    std::vector<ComponentArchiveMember> members = ComponentArchiveMembers(archive);
    bool const wrong = (!members.empty() && (flags & 6) != 0) || (flags & 8) != 0;
    if (!members.empty() && (flags & 2))
        members.erase(members.begin());
    else if (!members.empty() && (flags & 4))
        members.front().sha256[0] = members.front().sha256[0] == '0' ? '1' : '0';
    if (flags & 8)
        members.push_back({"listed/but/absent.bin", std::string(64, 'a')});

    std::string description =
        "<product code=\"{3F2A1C5E-7B40-4D11-9C2E-5A6B7C8D9E01}\" "
        "upgradeCode=\"{3F2A1C5E-7B40-4D11-9C2E-5A6B7C8D9E02}\" "
        "name=\"Vantorel\" version=\"8.8.1.0\" installDir=\"C:\\fzrun\\app\" localCache=\"C:\\fzrun\\cache\">"
        "<component number=\"1\" section=\"core\" flagKey=\"\" tarball=\"payload\\core.tar.gz\">";
    for (ComponentArchiveMember const& member : members)
        description += "<file path=\"" + ComponentArchiveEscaped(member.name) + "\" sha256=\"" + member.sha256 + "\"/>";
    description += "</component></product>";
    ComponentArchiveWrite(L"C:\\fzrun\\dist\\setup\\client\\x64\\product.xml", description);
    ComponentArchiveWrite(L"C:\\fzrun\\dist\\payload\\core.tar.gz", archive);

    std::string const drive = ComponentArchiveHost(L"C:\\");
    std::set<std::string> const before = ComponentArchiveDrive(drive);
    auto const context = std::make_shared<CInstallContext>();
    context->SetSourceRoot(L"C:\\fzrun\\dist");
    unsigned int const code = VtInstMain(context);

    bool const recorded = platform::FindInstalledProduct(kComponentArchiveProduct).has_value();
    // For a look at what seeds reach: COMPONENT_ARCHIVE_SHOW=1.
    if (std::getenv("COMPONENT_ARCHIVE_SHOW"))
        std::fprintf(stderr, "component_archive_fuzz: code %u, %zu listed\n", code, members.size());
    std::set<std::string> const placed = ComponentArchiveFiles(ComponentArchiveHost(kComponentArchiveInstall));
    if (code == 0) {
        if (wrong)
            ComponentArchiveFinding("an archive that does not match its description was installed");
        if (!recorded)
            ComponentArchiveFinding("an install that succeeded recorded no product");
        std::set<std::string> listed;
        for (ComponentArchiveMember const& member : members) {
            std::optional<Pendrel::MemberPath> const path = Pendrel::CheckMemberPath(member.name);
            std::string const host =
                ComponentArchiveHost(std::wstring(kComponentArchiveInstall) + L"\\" + path->relative);
            listed.insert(ComponentArchiveFolded(host));
            std::optional<std::string> const hash = ComponentArchiveSha256(host);
            if (!hash || *hash != member.sha256)
                ComponentArchiveFinding("a listed file is not in place with its hash");
        }
        if (placed != listed)
            ComponentArchiveFinding("the install folder holds other files than the listed ones");
    } else {
        if (recorded)
            ComponentArchiveFinding("a failed install recorded the product");
        if (!placed.empty())
            ComponentArchiveFinding("a failed install left files in the install folder");
    }
    std::set<std::string> const after = ComponentArchiveDrive(drive);
    if (after != before)
        ComponentArchiveFinding("the install put something on the drive beside its folder");

    if (recorded)
        platform::RemoveInstalledProduct(kComponentArchiveProduct);
    std::error_code error;
    fs::remove_all(ComponentArchiveHost(kComponentArchiveRun), error);
    return 0;
}
