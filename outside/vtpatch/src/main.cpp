// The patch program of a patch packet; its contract is in vtpatch/vtpatch.h.

#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/binary_resource.h"
#include "platform/host_path.h"
#include "platform/module.h"
#include "platform/msi.h"
#include "platform/net_share.h"
#include "platform/private_profile.h"
#include "vtpatch/description.h"
#include "vtpatch/vtpatch.h"

namespace fs = std::filesystem;

namespace {

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

std::wstring ParentOf(std::wstring const& path)
{
    std::wstring::size_type const slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::optional<std::string> ReadHost(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host file of a Windows name, a share's (while its network is up) too:
// a patch runs from its packet on the server's share as well.
std::string HostOf(std::wstring const& windows)
{
    DWORD error = 0;
    return platform::HostPathOfName(windows, error);
}

std::optional<std::string> OwnResource(std::wstring const& program)
{
    HMODULE const module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module)
        return std::nullopt;
    std::optional<std::string> bytes;
    if (HRSRC const resource = FindResourceW(module, MAKEINTRESOURCEW(270), L"BINARY")) {
        DWORD const size = SizeofResource(module, resource);
        HGLOBAL const loaded = LoadResource(module, resource);
        if (void const* const data = loaded ? LockResource(loaded) : nullptr)
            bytes = std::string(static_cast<char const*>(data), size);
    }
    FreeLibrary(module);
    return bytes;
}

class Patch {
public:
    Patch(vtpatch::Description description, std::wstring installFolder, std::string descriptionBytes, fs::path program)
        : m_d(std::move(description)),
          m_bytes(std::move(descriptionBytes)),
          m_program(std::move(program)),
          m_install(platform::HostPathFromWindows(installFolder)),
          m_backup(m_install / "$patches" / fs::path(std::string(m_d.version.begin(), m_d.version.end())))
    {
    }

    int Apply()
    {
        std::error_code ec;
        fs::create_directories(m_backup / "replaced", ec);
        if (ec)
            return vtpatch::kFileFailure;
        std::ofstream added(m_backup / "added.txt", std::ios::trunc);
        for (vtpatch::PatchFile const& file : m_d.files) {
            fs::path const target = m_install / file.path;
            fs::create_directories(target.parent_path(), ec);
            if (ec)
                return vtpatch::kFileFailure;
            if (fs::exists(target)) {
                fs::path const kept = m_backup / "replaced" / file.path;
                fs::create_directories(kept.parent_path(), ec);
                if (ec || !fs::copy_file(target, kept, fs::copy_options::overwrite_existing, ec))
                    return vtpatch::kFileFailure;
            } else {
                added << file.path << '\n';
            }
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out << file.content;
            if (!out.flush())
                return vtpatch::kFileFailure;
        }
        if (!added.flush())
            return vtpatch::kFileFailure;
        // The applied patch keeps its description and its program beside
        // what it replaced: the product's patch list reads the one, and the
        // patch can be removed with the other when its packet is long gone.
        std::ofstream kept(m_backup / "Info.xml", std::ios::binary | std::ios::trunc);
        kept << m_bytes;
        fs::create_directories(m_backup / "x64", ec);
        if (!kept.flush() || ec ||
            !fs::copy_file(m_program, m_backup / "x64" / "patch.exe", fs::copy_options::overwrite_existing, ec))
            return vtpatch::kFileFailure;
        return platform::RecordInstalledPatch(m_d.productCode.c_str(), m_d.version, m_d.version) == 0
                   ? 0
                   : vtpatch::kFileFailure;
    }

    int Remove()
    {
        std::error_code ec;
        std::ifstream added(m_backup / "added.txt");
        for (std::string line; std::getline(added, line);)
            if (!line.empty())
                fs::remove(m_install / line, ec);
        fs::path const replaced = m_backup / "replaced";
        if (fs::is_directory(replaced)) {
            for (fs::recursive_directory_iterator it(replaced, ec), end; !ec && it != end; it.increment(ec))
                if (it->is_regular_file() &&
                    !fs::copy_file(it->path(), m_install / fs::relative(it->path(), replaced),
                                   fs::copy_options::overwrite_existing, ec))
                    return vtpatch::kFileFailure;
        }
        if (ec)
            return vtpatch::kFileFailure;
        fs::remove_all(m_backup, ec);
        return platform::RemoveInstalledPatch(m_d.productCode.c_str(), m_d.version) == 0 ? 0 : vtpatch::kFileFailure;
    }

private:
    vtpatch::Description m_d;
    std::string m_bytes;
    fs::path m_program;
    fs::path m_install;
    fs::path m_backup;
};

int Run(std::wstring const& verb)
{
    wchar_t own[1024];
    DWORD const length = GetModuleFileNameW(nullptr, own, 1024);
    if (length == 0 || length >= 1024)
        return vtpatch::kBadDescription;
    std::wstring const program(own, length);
    std::wstring const packet = ParentOf(ParentOf(program));
    std::wstring const behaviour = packet + L"\\behaviour.ini";

    wchar_t journal[260] = {};
    GetPrivateProfileStringW(L"Run", L"Journal", L"", journal, 260, behaviour.c_str());
    std::wstring const journalName = journal;
    if (!journalName.empty() && journalName.find_first_of(L"\\/:") == std::wstring::npos &&
        journalName != L"." && journalName != L"..") {
        std::ofstream out(HostOf(packet + L"\\" + journalName), std::ios::app);
        out << std::string(verb.begin(), verb.end()) << '\n';
    }
    constexpr INT kUnset = -1;
    INT const chosen =
        static_cast<INT>(GetPrivateProfileIntW(L"Exit", verb.substr(1).c_str(), kUnset, behaviour.c_str()));
    if (chosen != kUnset)
        return chosen & 0xFF;

    std::optional<std::string> bytes = ReadHost(HostOf(packet + L"\\Info.xml"));
    if (!bytes)
        bytes = OwnResource(program);
    std::optional<vtpatch::Description> const description = bytes ? vtpatch::ParseDescription(*bytes) : std::nullopt;
    if (!description || !platform::IsProductCode(description->productCode))
        return vtpatch::kBadDescription;

    std::optional<platform::InstalledProduct> const product =
        platform::FindInstalledProduct(description->productCode.c_str());
    bool const installed = product && product->state == INSTALLSTATE_DEFAULT;
    bool applied = false;
    if (installed)
        for (std::wstring const& name : platform::InstalledPatches(description->productCode.c_str()))
            applied = applied || name == description->version;

    std::wstring const lower = Lower(verb);
    if (lower == L"/isapplicable")
        return !installed ? vtpatch::kNotApplicable : applied ? vtpatch::kInstalled : vtpatch::kApplicable;
    if (!installed)
        return vtpatch::kProductMissing;
    Patch patch(*description, product->installLocation, *bytes, HostOf(program));
    if (lower == L"/applypatch")
        return applied ? vtpatch::kAlreadyApplied : patch.Apply();
    return applied ? patch.Remove() : vtpatch::kNotApplied;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return vtpatch::kBadCommandLine;
    std::string const arg = argv[1];
    std::wstring verb(arg.begin(), arg.end());
    // The switch as written, for the journal and behaviour.ini; recognised
    // without regard to case.
    std::wstring const lower = Lower(verb);
    if (lower == L"/isapplicable")
        verb = L"/IsApplicable";
    else if (lower == L"/applypatch")
        verb = L"/ApplyPatch";
    else if (lower == L"/removepatch")
        verb = L"/RemovePatch";
    else
        return vtpatch::kBadCommandLine;
    return Run(verb);
}
