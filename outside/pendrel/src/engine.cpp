/*
 * Installs, repairs, upgrades and removes a product described by product.xml, also one component
 * at a time, and lists its patches. Work on an installed product rolls back any crashed run first,
 * then rebuilds the state from the registry and the cached description. File and registry changes
 * run as a body under Journalled: helpers note a step in the journal before making it and throw on
 * failure, which brings the rollback. Operation carries the journal, the messages and the work put
 * off to the restart through those helpers. The cache filled by an install later feeds repair and
 * component calls without the distributive.
 */
#include "engine.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "engine_internal.h"
#include "pendrel/manifest.h"
#include "pendrel/member_path.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/file_management.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/msi.h"
#include "platform/private_profile.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/msg_writer.h"
#include "vtinstalllib/response_file.h"
#include "vtinstalllib/versions.h"

namespace Pendrel {

namespace {

constexpr std::uint32_t kFailed = 1603;
constexpr std::uint32_t kUnknownProduct = 1605;
// InstallComponent and UninstallComponent hand this to Journalled as doneCode. The whole-product
// operations leave doneCode at 0, so there a pending restart shows in the text and not in the
// code.
constexpr std::uint32_t kRestartPending = 1626;
constexpr std::uint32_t kUnknownComponent = 1607;
constexpr std::uint32_t kRelatedInstalled = 1638;

// Where the installed product's settings live; the agent reads them with
// these spellings (the registry ignores the case of key names).
constexpr wchar_t kProductKey[] = L"SOFTWARE\\dunmarrow\\VtInstall";
constexpr wchar_t kCacheKey[] = L"SOFTWARE\\Dunmarrow\\VtInstall";
constexpr wchar_t kCoreKey[] = L"SOFTWARE\\dunmarrow\\VtInstall\\core";
constexpr wchar_t kComponentsKey[] = L"SOFTWARE\\dunmarrow\\VtInstall\\Components";
constexpr wchar_t kLocaleKey[] = L"SOFTWARE\\Brelmont\\Vantorel";
constexpr wchar_t kClientFolder[] = L"setup\\client\\x64";
constexpr wchar_t kManifestName[] = L"product.xml";
constexpr wchar_t kResponseName[] = L"VtInst.rsp";
constexpr wchar_t kPatchesFolder[] = L"tools\\Brelmont\\Patches";
// 4 GiB for one member. ExtractComponent holds it against the size in the header, WriteMember
// against the bytes that really arrive.
constexpr std::uint64_t kMaxMemberBytes = 1ull << 32;

// Names are folded on both sides before they meet in a set, a map or a comparison, so
// "Bin\Core.DLL" finds "bin\core.dll". A key that skips this step is not found.
std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

bool EndsWithNoCase(std::wstring const& text, std::wstring const& tail)
{
    // The length test has to come first: with a shorter text the unsigned subtraction would wrap
    // and substr would throw.
    return text.size() >= tail.size() && Lower(text.substr(text.size() - tail.size())) == Lower(tail);
}

std::wstring TrimSeparators(std::wstring path)
{
    // Three characters are kept so that the root "C:\" does not shrink to "C:", which means
    // something else on Windows. "C:\app\\" becomes "C:\app".
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/'))
        path.pop_back();
    return path;
}

RegistryValueState TextValue(std::wstring const& text)
{
    RegistryValueState state;
    state.present = true;
    state.type = REG_SZ;
    state.data = platform::ToUtf16LeBytes(text);
    // The two zero bytes are the UTF-16 terminator, which a REG_SZ value carries in its data.
    // ReadText cuts it off again.
    state.data.insert(state.data.end(), {0, 0});
    return state;
}

// Empty for an absent value and for one that is not text, so callers treat both alike. The mask
// drops an odd last byte, 7 bytes being read as 6, and the text ends at its first NUL, since a
// terminator left inside would spoil comparisons and paths.
std::wstring ReadText(std::wstring const& key, std::wstring const& name)
{
    RegistryValueState const state = ReadRegistryValue(key, name);
    if (!state.present || (state.type != REG_SZ && state.type != REG_EXPAND_SZ))
        return {};
    std::wstring text = platform::FromUtf16LeBytes(state.data.data(), state.data.size() & ~std::size_t{1});
    if (std::size_t const zero = text.find(L'\0'); zero != std::wstring::npos)
        text.resize(zero);
    return text;
}

// The set of value names below the Components key that hold the DWORD 1; component 3 is the value
// "3". A missing key gives an empty set, not an error.
std::set<std::uint32_t> InstalledComponents()
{
    std::set<std::uint32_t> numbers;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kComponentsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return numbers;
    for (DWORD i = 0;; ++i) {
        wchar_t name[64];
        // Length and size go in as capacities and come back as the lengths used, so they are set
        // anew for every value. Kept from the turn before, they would make a longer name fail.
        DWORD length = 64;
        DWORD type = 0;
        DWORD value = 0;
        DWORD size = sizeof value;
        LSTATUS const status =
            RegEnumValueW(key, i, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        // A value whose name or data does not fit these buffers, a text value for instance, is
        // passed over, and the enumeration goes on with the next index.
        if (status != ERROR_SUCCESS)
            continue;
        // A name that does not begin with a number converts to 0, which the range test below
        // drops.
        unsigned long const number = std::wcstoul(name, nullptr, 10);
        if (type == REG_DWORD && value == 1 && number >= 1 && number <= 21)
            numbers.insert(static_cast<std::uint32_t>(number));
    }
    RegCloseKey(key);
    return numbers;
}

// With no file to read the reason is "no" and the path; otherwise it is whatever ReadManifest
// reports. Callers that have no use for the reason pass null.
std::optional<ProductManifest> LoadManifest(std::wstring const& folder, std::wstring* error)
{
    std::optional<std::string> const bytes = ReadWholeFile(JoinPath(folder, kManifestName), kManifestMaxBytes);
    if (!bytes) {
        if (error)
            *error = L"no " + JoinPath(folder, kManifestName);
        return std::nullopt;
    }
    return ReadManifest(*bytes, error);
}

// What an installed product looks like from its settings and its cache.
struct InstalledState {
    // The description as the cache keeps it, so it tells of the version installed and not of a
    // package that is being offered.
    ProductManifest manifest;
    std::wstring cache;
    std::wstring installDir;
    // Taken from the registry without a look at the manifest, so a number here may have no
    // component there. Code that walks the set must test what Find returns.
    std::set<std::uint32_t> components;
};

// The product counts as installed when the cache path, the install folder, a readable cached
// description and the product record are all there; lacking one, the result is empty. Both paths
// come from the registry and later operations remove files below them, hence the check that they
// are plain drive paths.
std::optional<InstalledState> LoadInstalled()
{
    InstalledState state;
    state.cache = ReadText(kCacheKey, L"localcache");
    state.installDir = ReadText(kCoreKey, L"installdir");
    if (state.cache.empty() || state.installDir.empty() || !IsPlainDrivePath(state.cache) ||
        !IsPlainDrivePath(state.installDir))
        return std::nullopt;
    std::optional<ProductManifest> manifest = LoadManifest(state.cache, nullptr);
    if (!manifest || !platform::FindInstalledProduct(manifest->productCode.c_str()))
        return std::nullopt;
    state.manifest = std::move(*manifest);
    state.components = InstalledComponents();
    return state;
}

// The journal lies beside the cache and not inside it: "C:\x\Setup\" gives "C:\x\Setup.vtjournal".
// Emptying or removing the cache therefore does not touch the journal of the running operation.
std::wstring JournalPath(std::wstring const& cache) { return TrimSeparators(cache) + L".vtjournal"; }

// The folder this library was loaded from, in Windows form; empty outside
// the machine root.
std::wstring OwnFolder()
{
    HMODULE module = nullptr;
    // The address of a function of this library stands in for a module name, which finds the
    // library under whatever name it was loaded. The reference count stays as it was, so there is
    // no handle to free.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<wchar_t const*>(&OwnFolder), &module))
        return {};
    wchar_t name[1024] = {};
    DWORD const length = GetModuleFileNameW(module, name, 1024);
    // A returned length equal to the buffer's size means the name was cut off, so it is refused
    // along with names that have no drive.
    if (length == 0 || length >= 1024 || name[1] != L':')
        return {};
    return ParentPath(std::wstring(name, length));
}

// An operation that crashed left its journal beside the cache it worked on;
// the cache is the installed one, or the one the package beside this
// library (or the one being installed) names.
void RecoverCrashed(std::vector<std::wstring> caches)
{
    // All candidates are collected before the first rollback, as a rollback can change the very
    // registry value and files they are read from.
    caches.push_back(ReadText(kCacheKey, L"localcache"));
    if (std::wstring const own = OwnFolder(); !own.empty())
        if (std::optional<ProductManifest> const manifest = LoadManifest(own, nullptr))
            caches.push_back(manifest->localCache);
    std::set<std::wstring> done;
    for (std::wstring const& cache : caches) {
        // The folded, trimmed path is the key, so "C:\Cache\" and "c:\cache" are recovered once.
        if (cache.empty() || !IsPlainDrivePath(cache) || !done.insert(Lower(TrimSeparators(cache))).second)
            continue;
        if (Journal::Recover(JournalPath(cache)))
            TraceLine(4, L"Rolled back the unfinished operation of " + JournalPath(cache));
    }
}

// The context's locale wins; the one stored by an earlier install is the fallback. A null context
// is allowed and goes straight to the stored value.
std::wstring ContextLocale(std::shared_ptr<CInstallContext> const& context)
{
    std::wstring locale = context ? context->GetLocale() : std::wstring();
    if (locale.empty())
        locale = ReadText(kLocaleKey, L"ProductLocale");
    return locale;
}

// One operation's state: where its messages go, its journal, what waits for
// the restart.
class Operation {
public:
    // Without a context there is neither writer nor task, and messages go to the trace alone. The
    // writer is kept as a plain pointer and not freed here; progress records are written just for
    // a trackable task.
    Operation(std::shared_ptr<CInstallContext> const& context, std::wstring const& productName)
        : m_locale(ContextLocale(context)), m_productName(productName)
    {
        if (context) {
            m_writer = context->GetErrorWriter();
            std::shared_ptr<CCommonInstallTask> const task = context->GetTask();
            m_trackable = task && task->IsTrackable();
        }
    }

    std::wstring T(TextId id, std::wstring const& argument = {}) const { return Text(id, m_locale, argument); }
    std::wstring const& Product() const { return m_productName; }
    void SetProduct(std::wstring const& name) { m_productName = name; }

    // Per-file detail: for the server only.
    void Detail(std::wstring const& text) const
    {
        TraceLine(2, text);
        if (m_writer)
            m_writer->Msg(CInfoMsg(text, MsgFlagNoDesktop));
    }
    void Progress(std::wstring const& text, std::uint32_t code = 0) const
    {
        TraceLine(2, text);
        if (m_trackable)
            WriteProgress(code, text);
    }
    void Error(std::uint32_t code, std::wstring const& text) const
    {
        TraceLine(8, text);
        if (m_writer)
            m_writer->Msg(CErrorMsg(text, code, 0));
        if (m_trackable)
            WriteProgress(code, text);
    }

    // Set by Journalled for as long as its body runs and null otherwise. The helpers that change
    // files or settings use it without a test, so they may be called from such a body and nowhere
    // else.
    Journal* journal = nullptr;
    // Renames (existing, new) and deletions (existing, empty) for the restart,
    // asked for only once everything else is done, since they cannot be
    // taken back.
    std::vector<std::pair<std::wstring, std::wstring>> atRestart;
    // Counts files written and removed, those that wait for the restart included. Repair reads it
    // to choose between its two closing texts.
    int filesChanged = 0;

private:
    std::wstring m_locale;
    std::wstring m_productName;
    IMsgWriter* m_writer = nullptr;
    bool m_trackable = false;
};

// Leaves by an EngineError that Journalled turns into a rollback and the code 1603. Because it
// does not return, callers may use the value they have just tested, such as the member path,
// without a further check.
[[noreturn]] void Refuse(Operation const& op, std::wstring const& reason)
{
    throw EngineError(kFailed, op.T(TextId::BadPackage, reason));
}

[[noreturn]] void FailWin32(std::wstring const& what, DWORD error)
{
    throw EngineError(kFailed, what + L": error " + std::to_wstring(error));
}

void SetValue(Operation& op, std::wstring const& key, std::wstring const& name, RegistryValueState const& state)
{
    // The journal has to know of the value before it changes; the other way round, a crash between
    // the two steps would leave a change nobody could take back.
    op.journal->RegistryValue(key, name);
    WriteRegistryValue(key, name, state);
}

void DeleteValue(Operation& op, std::wstring const& key, std::wstring const& name)
{
    // An absent value needs no journal step. Otherwise an empty state is written, one without the
    // present flag that TextValue and DwordValue set, and that stands for deletion.
    if (!ReadRegistryValue(key, name).present)
        return;
    SetValue(op, key, name, RegistryValueState{});
}

RegistryValueState DwordValue(DWORD value)
{
    RegistryValueState state;
    state.present = true;
    state.type = REG_DWORD;
    // Lowest byte first, as the registry stores a REG_DWORD: 1 becomes 01 00 00 00.
    for (int i = 0; i < 4; ++i)
        state.data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return state;
}

// Every missing folder of the path, each journalled before it is made.
void EnsureFolder(Operation& op, std::wstring const& folder)
{
    std::vector<std::wstring> missing;
    std::wstring walk = TrimSeparators(folder);
    // Climbs until it meets a folder that exists or the drive root. For "C:\a\b\c" with just
    // "C:\a" there, missing holds "C:\a\b\c" and then "C:\a\b".
    while (walk.size() > 3 && !FolderExists(walk)) {
        if (FileExists(walk))
            FailWin32(L"Not a folder: " + walk, ERROR_DIRECTORY);
        missing.push_back(walk);
        walk = ParentPath(walk);
    }
    // The list runs from the deepest folder up, so it is walked backwards: a parent must exist
    // before its child can be made. A folder that somebody else made in the meantime is accepted.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        op.journal->NewFolder(*it);
        if (!CreateDirectoryW(it->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            FailWin32(L"Creating " + *it, GetLastError());
    }
}

// Access denied counts as in use too. Callers then put the work off to the restart, where other
// errors end the operation.
bool IsBusy(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED; }

// Moves a file aside into the journal's backups; one in use stays and goes
// at the restart. False when it had to stay.
bool RemoveFile(Operation& op, std::wstring const& path)
{
    if (!FileExists(path))
        return true;
    // MoveAside names the backup and comes before the move itself, so that the step is known to
    // the journal when the file leaves its place.
    std::wstring const backup = op.journal->MoveAside(path);
    if (MoveFileExW(path.c_str(), backup.c_str(), 0))
        return true;
    DWORD const error = GetLastError();
    if (!IsBusy(error))
        FailWin32(L"Removing " + path, error);
    // An empty second path stands for deletion. The pair is acted on in ScheduleRestartWork, and
    // not at all when the operation fails first.
    op.atRestart.emplace_back(path, std::wstring());
    return false;
}

// Puts a verified file in its place. A target in use cannot be replaced now:
// the file waits beside it as "<name>.vtnew" for the restart.
void PlaceFile(Operation& op, std::wstring const& temp, std::wstring const& target)
{
    if (FileExists(target)) {
        // The old file moves to the backup first, which frees the name for the plain rename
        // further down; that rename does not ask to replace anything.
        std::wstring const backup = op.journal->MoveAside(target);
        if (!MoveFileExW(target.c_str(), backup.c_str(), 0)) {
            DWORD const error = GetLastError();
            if (!IsBusy(error))
                FailWin32(L"Replacing " + target, error);
            // With "core.dll" in use, the new data goes to "core.dll.vtnew" and the pair
            // (core.dll.vtnew, core.dll) waits for the restart. A leftover file of that name from
            // an earlier run is cleared away first.
            std::wstring const waiting = target + L".vtnew";
            RemoveFile(op, waiting);
            op.journal->NewFile(waiting);
            if (!MoveFileExW(temp.c_str(), waiting.c_str(), 0))
                FailWin32(L"Writing " + waiting, GetLastError());
            op.atRestart.emplace_back(waiting, target);
            return;
        }
    }
    op.journal->NewFile(target);
    if (!MoveFileExW(temp.c_str(), target.c_str(), 0))
        FailWin32(L"Writing " + target, GetLastError());
}

// Owns the libarchive reader. Refuse throws out of the middle of the extraction loop, so the
// release has to happen in a destructor; copies are barred because two owners would free the
// reader twice.
class Archive {
public:
    Archive() : m_archive(archive_read_new()) {}
    ~Archive()
    {
        if (m_archive)
            archive_read_free(m_archive);
    }
    Archive(Archive const&) = delete;
    Archive& operator=(Archive const&) = delete;
    archive* Get() const { return m_archive; }

private:
    archive* m_archive;
};

// Widens byte by byte without decoding, so even a name that is not valid UTF-8 can be shown in a
// message; a two-byte letter appears as two characters. Null gives an empty text. For messages,
// not for paths.
std::wstring WideOf(char const* text)
{
    std::wstring wide;
    for (char const* c = text; c && *c; ++c)
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return wide;
}

// Writes the member's data to temp, hashing it on the way. Its lower-case hex
// SHA-256.
std::string WriteMember(Operation const& op, archive* reader, std::wstring const& temp)
{
    std::string const host = HostPath(temp);
    // O_NOFOLLOW makes the open fail when the last name of the path is a link, instead of writing
    // to where it points.
    int const fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        FailWin32(L"Writing " + temp, static_cast<DWORD>(errno));
    EVP_MD_CTX* const context = EVP_MD_CTX_new();
    bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    char buffer[65536];
    std::uint64_t total = 0;
    while (ok) {
        la_ssize_t const n = archive_read_data(reader, buffer, sizeof buffer);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        total += static_cast<std::uint64_t>(n);
        // The tests run in this order so that a block that passes the limit is neither hashed nor
        // written. The count is needed beside the header check because a header need not state a
        // size.
        ok = total <= kMaxMemberBytes && EVP_DigestUpdate(context, buffer, static_cast<std::size_t>(n)) == 1 &&
             ::write(fd, buffer, static_cast<std::size_t>(n)) == n;
    }
    // The sync stands on the left so that it runs even after a failed read. On success the data
    // has reached the disk before the caller renames the file into place.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    // Descriptor and hash context are released by now, as Refuse throws. The partial file was
    // journalled by the caller before this call and is left to the rollback.
    if (!ok)
        Refuse(op, L"cannot read " + temp);
    return Hex(digest, length);
}

// Extracts the component's members below the install folder: every member
// checked before anything of it is written, every file checked against the
// description before it takes its place. With only, just those files (lower
// case, relative) are written; the others are still checked.
void ExtractComponent(Operation& op, std::wstring const& tarball, ManifestComponent const& component,
                      std::wstring const& installDir, std::set<std::wstring> const* only)
{
    // Folded names mapped to entries of the description. The pointers lead into component.files,
    // which must stay unchanged while this runs.
    std::map<std::wstring, ManifestFile const*> listed;
    for (ManifestFile const& file : component.files)
        listed.emplace(Lower(file.relative), &file);
    Archive reader;
    archive_read_support_filter_gzip(reader.Get());
    archive_read_support_format_tar(reader.Get());
    std::string const host = HostPath(tarball);
    if (host.empty() || archive_read_open_filename(reader.Get(), host.c_str(), 65536) != ARCHIVE_OK)
        Refuse(op, L"cannot open " + tarball);
    std::set<std::wstring> seen;
    archive_entry* entry = nullptr;
    while (true) {
        int const status = archive_read_next_header(reader.Get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // Anything but a clean header ends the operation, so a mere warning from libarchive is
        // enough to refuse the archive.
        if (status != ARCHIVE_OK)
            Refuse(op, tarball + L": " + WideOf(archive_error_string(reader.Get())));
        char const* const raw = archive_entry_pathname(entry);
        std::wstring const shown = WideOf(raw);
        std::optional<MemberPath> const path = raw ? CheckMemberPath(raw) : std::nullopt;
        if (!path)
            Refuse(op, L"unsafe member name \"" + shown + L"\"");
        // A hard link is no file type of its own but shows in a separate field, so the type check
        // below would not be enough to keep it out.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry))
            Refuse(op, L"link member \"" + shown + L"\"");
        mode_t const type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            // A repair passes its set of files and makes no folders from folder entries; the
            // folders its files need come from the EnsureFolder call below.
            if (!only)
                EnsureFolder(op, JoinPath(installDir, path->relative));
            continue;
        }
        if (type != AE_IFREG || path->folder)
            Refuse(op, L"special member \"" + shown + L"\"");
        std::wstring const key = Lower(path->relative);
        auto const found = listed.find(key);
        if (found == listed.end())
            Refuse(op, L"unlisted member \"" + shown + L"\"");
        // Runs before the skip below, so a file that is not wanted still counts as seen and a
        // duplicate of it is still refused. "a.dll" and "A.DLL" are the same name here.
        if (!seen.insert(key).second)
            Refuse(op, L"member given twice \"" + shown + L"\"");
        if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > kMaxMemberBytes)
            Refuse(op, L"member too large \"" + shown + L"\"");
        if (only && !only->count(key)) {
            archive_read_data_skip(reader.Get());
            continue;
        }
        // The spelling of the description is used for the file on disk, even where the archive
        // differs from it in case.
        std::wstring const target = JoinPath(installDir, found->second->relative);
        EnsureFolder(op, ParentPath(target));
        if (PassesLink(installDir, target))
            Refuse(op, L"a link in the way of \"" + shown + L"\"");
        std::wstring const temp = target + L".vtpart";
        // Journalled before it exists, so that a read error or a wrong hash leaves the rollback
        // something to go by.
        op.journal->NewFile(temp);
        // The data is compared while it still lies under the temporary name, and PlaceFile follows
        // after a match, so wrong data does not take the place of the target.
        if (WriteMember(op, reader.Get(), temp) != found->second->sha256)
            Refuse(op, L"hash mismatch of \"" + shown + L"\"");
        PlaceFile(op, temp, target);
        ++op.filesChanged;
        op.Detail(op.T(TextId::FileWritten, target));
    }
    // Catches what the loop cannot: a file the description lists and the archive lacks. Files
    // already placed by then are undone by the rollback. With a set given, this asks just for the
    // files in it.
    for (auto const& [key, file] : listed) {
        if ((!only || only->count(key)) && !seen.count(key))
            Refuse(op, L"missing member \"" + WideOf(file->member.c_str()) + L"\"");
    }
}

void RemoveComponentFiles(Operation& op, ManifestComponent const& component, std::wstring const& installDir)
{
    for (ManifestFile const& file : component.files) {
        std::wstring const target = JoinPath(installDir, file.relative);
        if (!FileExists(target))
            continue;
        // The result does not matter here: a file in use is queued for the restart and counted and
        // reported like the others. Files in the folder that the description does not list are
        // left alone.
        RemoveFile(op, target);
        ++op.filesChanged;
        op.Detail(op.T(TextId::FileRemoved, target));
    }
}

// Folders below (and with includeTop, also) folder that are empty now,
// deepest first.
void RemoveEmptyFolders(Operation& op, std::wstring const& folder, bool includeTop)
{
    std::vector<std::wstring> files;
    std::vector<std::wstring> folders;
    WalkTree(folder, files, folders);
    // A folder's path is longer than that of its parent, so sorting by length puts "a\b" (3)
    // before "a" (1) and a parent is looked at after its children are gone.
    std::sort(folders.begin(), folders.end(),
              [](std::wstring const& a, std::wstring const& b) { return a.size() > b.size(); });
    // The empty name stands for the folder itself. It is added after the sort so that it comes
    // last.
    if (includeTop)
        folders.push_back(L"");
    for (std::wstring const& relative : folders) {
        std::wstring const path = relative.empty() ? TrimSeparators(folder) : JoinPath(folder, relative);
        std::vector<std::wstring> inner;
        std::vector<std::wstring> innerFolders;
        // Walked afresh for each folder, since earlier turns may just have emptied it.
        WalkTree(path, inner, innerFolders);
        if (!inner.empty() || !innerFolders.empty() || !FolderExists(path))
            continue;
        op.journal->RemovedFolder(path);
        RemoveDirectoryW(path.c_str());
    }
}

// The folders above path that the product made and nothing else uses now;
// a drive's first-level folders ("C:\Program Files") stay. Only after the
// journal is gone: they are empty, nothing to take back.
void RemoveEmptyAncestors(std::wstring const& path)
{
    // For "C:\Program Files\V\App" the walk starts at "C:\Program Files\V" and stops at
    // "C:\Program Files", whose parent is the drive root. RemoveDirectoryW refuses a folder with
    // content, which serves as the test for emptiness and ends the climb.
    for (std::wstring folder = ParentPath(TrimSeparators(path)); folder.size() > 3 && ParentPath(folder).size() > 3;
         folder = ParentPath(folder)) {
        if (!RemoveDirectoryW(folder.c_str()))
            break;
    }
}

// Puts a new file of these bytes at target, whatever stood there going by
// the journal first; nothing is followed through a link.
void WriteNewFile(Operation& op, std::wstring const& target, void const* data, std::size_t size, mode_t mode)
{
    EnsureFolder(op, ParentPath(target));
    RemoveFile(op, target);
    op.journal->NewFile(target);
    std::string const host = HostPath(target);
    // O_EXCL insists that the name is free by now. If RemoveFile had to leave a file in use there,
    // the open fails and the whole operation is rolled back.
    int const fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        FailWin32(L"Writing " + target, static_cast<DWORD>(errno));
    // A short write counts as a failure just like an error does.
    bool const ok = ::write(fd, data, size) == static_cast<ssize_t>(size) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok)
        FailWin32(L"Writing " + target, ERROR_WRITE_FAULT);
}

void CopyFileJournalled(Operation& op, std::wstring const& source, std::wstring const& target)
{
    // The file passes through memory as a whole, with 4 GiB as the most that is asked for.
    std::optional<std::string> const bytes = ReadWholeFile(source, std::size_t{1} << 32);
    if (!bytes)
        FailWin32(L"Reading " + source, ERROR_READ_FAULT);
    // A program stays one: the cached patch packets' programs run from there.
    struct stat info {};
    bool const program = ::stat(HostPath(source).c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
    WriteNewFile(op, target, bytes->data(), bytes->size(), program ? 0755 : 0644);
}

bool IsSecretKey(std::wstring const& key)
{
    // Folded before the comparison, because the spelling in a response file is free: "Password"
    // and "PASSWORD" are dropped as well.
    return Lower(key) == L"password" || Lower(key) == L"ssepuninstpwd";
}

// The response file as the cache keeps it: every section and key but the
// secrets, which were for this run only.
void WriteCachedResponseFile(Operation& op, ProductManifest const& manifest, VtInstall::IResponseFile& file,
                             std::wstring const& target)
{
    // Only the virtual operations reach the agent's object: its concrete type
    // is the agent's copy of the class, not ours. The sections are those the
    // file on disk names and those the product's components use.
    std::set<std::wstring> names{L"Common", L"patches", L"Brisque"};
    for (ManifestComponent const& component : manifest.components)
        names.insert(component.section);
    std::wstring const fileName = file.GetFileName();
    if (!fileName.empty()) {
        std::vector<wchar_t> buffer(65536);
        DWORD const length =
            GetPrivateProfileSectionNamesW(buffer.data(), static_cast<DWORD>(buffer.size()), fileName.c_str());
        // The buffer holds the names one after another, each ended by a NUL. With "core" and
        // "patches" the pointer stands at 0, then at 5, and reaches the returned length 13, where
        // the loop ends.
        for (wchar_t const* name = buffer.data(); name < buffer.data() + length && *name; name += std::wcslen(name) + 1)
            names.insert(name);
    }
    // The byte order mark tells a later reader that the file is UTF-16, which is how the text is
    // encoded below.
    std::wstring text = L"\xFEFF";
    for (std::wstring const& section : names) {
        VtInstall::KeyMap const keys = file.GetSection(section);
        if (keys.empty())
            continue;
        text += L"[" + section + L"]\r\n";
        for (auto const& [key, value] : keys)
            if (!IsSecretKey(key))
                text += key + L"=" + value + L"\r\n";
    }
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(text);
    // Readable by its owner alone, unlike the other files of the cache, which get 0644 or 0755.
    WriteNewFile(op, target, bytes.data(), bytes.size(), 0600);
}

// The cache: the client setup folder, every component tarball the package
// has and the response file, so that later operations need no distributive.
void FillCache(Operation& op, ProductManifest const& manifest, std::wstring const& client, std::wstring const& root,
               VtInstall::IResponseFile* responseFile)
{
    std::wstring const cache = TrimSeparators(manifest.localCache);
    EnsureFolder(op, cache);
    for (std::wstring const& name : FilesIn(client)) {
        // The raw response file is not copied, as it would carry the secrets into the cache. The
        // filtered one is written further down, or, in an upgrade, the one already cached stays.
        if (Lower(name) == Lower(kResponseName))
            continue;
        CopyFileJournalled(op, JoinPath(client, name), JoinPath(cache, name));
    }
    for (ManifestComponent const& component : manifest.components) {
        std::wstring const source = JoinPath(root, component.tarball);
        if (FileExists(source))
            CopyFileJournalled(op, source, JoinPath(cache, component.tarball));
    }
    if (responseFile)
        WriteCachedResponseFile(op, manifest, *responseFile, JoinPath(cache, kResponseName));
    // The patch packets the distributive brings, by version: the patch job
    // later asks for the installed ones to remove them.
    std::wstring const patches = JoinPath(root, kPatchesFolder);
    std::vector<std::wstring> files;
    std::vector<std::wstring> folders;
    if (FolderExists(patches))
        WalkTree(patches, files, folders);
    for (std::wstring const& folder : folders) {
        std::wstring const packet = JoinPath(patches, folder);
        // WalkTree gives folders of every depth relative to the start; a backslash marks a deeper
        // one, and the packets are the direct children.
        if (folder.find(L'\\') != std::wstring::npos || !FileExists(JoinPath(packet, L"Info.xml")))
            continue;
        std::wstring version;
        // A packet that cannot be read does not fail the install: the version stays empty and the
        // packet is passed over.
        try {
            version = CPatch(packet).GetVersion().text;
        } VELIX_CATCH_ALL {
            TraceLine(4, L"Unreadable patch description in " + packet);
        }
        // The version comes out of the packet and becomes a folder name in the cache, so it has to
        // pass the rules for member names first.
        if (version.empty() || !CheckMemberPath(std::string(version.begin(), version.end())))
            continue;
        std::wstring const target = JoinPath(JoinPath(cache, L"Patches"), version);
        for (wchar_t const* name : {L"Info.xml", L"x64\\patch.exe"})
            if (FileExists(JoinPath(packet, name)))
                CopyFileJournalled(op, JoinPath(packet, name), JoinPath(target, name));
    }
}

// With keepResponseFile, as in an upgrade, both the response file at the top and the cache folder
// survive for FillCache; without it, as in an uninstall, the folder goes as well once it is empty.
// Expects to run in a journalled body.
void EmptyCache(Operation& op, std::wstring const& cache, bool keepResponseFile)
{
    std::vector<std::wstring> files;
    std::vector<std::wstring> folders;
    WalkTree(cache, files, folders);
    for (std::wstring const& relative : files) {
        if (keepResponseFile && Lower(relative) == Lower(kResponseName))
            continue;
        RemoveFile(op, JoinPath(cache, relative));
    }
    RemoveEmptyFolders(op, cache, !keepResponseFile);
}

void ScheduleRestartWork(Operation& op)
{
    for (auto const& [existing, replacement] : op.atRestart) {
        // A null target asks Windows to delete at the restart. A replacement needs the replace
        // flag, as the old file still holds the name. A refusal by Windows is traced and does not
        // fail the operation.
        BOOL const done =
            replacement.empty()
                ? MoveFileExW(existing.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)
                : MoveFileExW(existing.c_str(), replacement.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING);
        if (!done)
            TraceLine(8, L"Cannot schedule for the restart: " + existing);
    }
}

void WriteProductSettings(Operation& op, ProductManifest const& manifest, std::wstring const& installDir,
                          std::wstring const& locale)
{
    SetValue(op, kProductKey, L"version", TextValue(manifest.version));
    // LoadInstalled reads this value and the install folder back and treats the product as absent
    // if one is missing, so the two belong together.
    SetValue(op, kCacheKey, L"localcache", TextValue(TrimSeparators(manifest.localCache)));
    SetValue(op, kCoreKey, L"installdir", TextValue(installDir));
    // An empty locale leaves the stored one as it is.
    if (!locale.empty())
        SetValue(op, kLocaleKey, L"ProductLocale", TextValue(locale));
}

void RecordProduct(Operation& op, ProductManifest const& manifest, std::wstring const& installDir)
{
    // Journalled ahead of the change like a file or a setting, so a failure after this point takes
    // the product record back too.
    op.journal->ProductRecord(manifest.productCode);
    platform::InstalledProduct product;
    product.productCode = manifest.productCode;
    product.upgradeCode = manifest.upgradeCode;
    product.version = manifest.version;
    product.name = manifest.name;
    product.installLocation = installDir;
    if (DWORD const status = platform::RecordInstalledProduct(product))
        FailWin32(L"Recording the product", status);
}

// Runs the body under a journal: committed when it returns, rolled back
// when it fails. The code and text of the operation.
std::uint32_t Journalled(Operation& op, std::wstring const& cache, std::wstring& text,
                         std::function<std::wstring()> const& body, std::uint32_t doneCode = 0)
{
    Journal journal(JournalPath(cache));
    op.journal = &journal;
    try {
        journal.Begin();
        std::wstring done = body();
        // Comes after the body, when nothing else can fail it, and before the commit. Error paths
        // jump past this line, so a failed operation asks nothing of the restart.
        ScheduleRestartWork(op);
        journal.Commit();
        op.journal = nullptr;
        if (!op.atRestart.empty()) {
            done += L" " + op.T(TextId::RestartNeeded);
            text = done;
            // With one busy file, InstallComponent gets 1626 here while Install gets 0; in both
            // cases the text mentions the restart. With nothing waiting the result is 0 whatever
            // doneCode says.
            return doneCode;
        }
        text = done;
        return 0;
    } catch (SimulatedCrash const&) {
        // No rollback on purpose: the journal stays on disk as after a real crash, for
        // RecoverCrashed to find in the next call. This handler must stand ahead of the general
        // ones, which would roll back.
        op.journal = nullptr;
        text = L"crashed";
        return kFailed;
    } catch (EngineError const& error) {
        // The rollback comes before the message, so that the failure is reported when the old
        // state is already back.
        journal.Rollback();
        op.journal = nullptr;
        text = op.T(TextId::Failed, error.Text());
        op.Error(error.Code(), text);
        return error.Code();
    } catch (std::exception const& error) {
        journal.Rollback();
        op.journal = nullptr;
        std::string const what = error.what();
        text = op.T(TextId::Failed, std::wstring(what.begin(), what.end()));
        op.Error(kFailed, text);
        return kFailed;
    } VELIX_CATCH_ALL {
        journal.Rollback();
        op.journal = nullptr;
        text = op.T(TextId::Failed, L"unexpected error");
        op.Error(kFailed, text);
        return kFailed;
    }
}

// The distributive's root and its client setup folder. The agent hands the
// library a copy of the client folder as the context's source and keeps the
// distributive in the task; a response file names it too.
bool FindPackage(std::shared_ptr<CInstallContext> const& context, std::wstring& root, std::wstring& client)
{
    // The order is the precedence: the first candidate with a description in a fitting place wins.
    // The caller must pass a context that is not null; Install and Upgrade test it first.
    std::vector<std::wstring> candidates;
    if (std::shared_ptr<CCommonInstallTask> const task = context->GetTask())
        candidates.push_back(task->GetSource());
    candidates.push_back(context->GetSourceRoot());
    if (std::shared_ptr<VtInstall::IResponseFile> const file = context->GetResponseFile())
        candidates.push_back(file->GetWellKnownValue(2));
    std::wstring const source = TrimSeparators(context->GetSource());
    candidates.push_back(source);
    for (std::wstring candidate : candidates) {
        candidate = TrimSeparators(candidate);
        if (candidate.empty())
            continue;
        if (FileExists(JoinPath(JoinPath(candidate, kClientFolder), kManifestName))) {
            root = candidate;
            break;
        }
        if (EndsWithNoCase(candidate, std::wstring(L"\\") + kClientFolder) &&
            FileExists(JoinPath(candidate, kManifestName))) {
            // The candidate is the client folder itself, so its 16 characters and the backslash
            // before them are cut: "D:\dist\setup\client\x64" gives "D:\dist".
            root = candidate.substr(0, candidate.size() - std::wcslen(kClientFolder) - 1);
            break;
        }
    }
    if (root.empty())
        return false;
    // The agent's own copy of the client folder, when it made one, is what
    // the cache keeps: it is what the agent checked and runs.
    client = !source.empty() && FileExists(JoinPath(source, kManifestName)) ? source : JoinPath(root, kClientFolder);
    return true;
}

bool Chosen(VtInstall::IResponseFile& file, ManifestComponent const& component)
{
    if (!component.flagKey.empty())
        return file.GetValue(component.section, component.flagKey) == L"1";
    return file.GetOperation(component.section) == 1;
}

std::wstring ComponentName(ManifestComponent const& component)
{
    // Number 1 with section "core" and no flag key gives "1 (core)"; with a flag key "x" it gives
    // "1 (core x)".
    return std::to_wstring(component.number) + L" (" + component.section +
           (component.flagKey.empty() ? L"" : L" " + component.flagKey) + L")";
}

// The exports that work on the installed product start alike: a journal a
// crash left behind is rolled back before the installed state is read, and
// with no installed product the caller gets the text and `notInstalled`.
std::uint32_t OnInstalled(std::shared_ptr<CInstallContext> const& context, std::wstring& text,
                          std::uint32_t notInstalled,
                          std::function<std::uint32_t(Operation&, InstalledState const&)> const& work)
{
    // Must precede LoadInstalled, or a half-finished operation would be read as the installed
    // state. The context may be null, as the component calls pass it.
    RecoverCrashed({});
    Operation op(context, L"Vantorel");
    std::optional<InstalledState> const state = LoadInstalled();
    if (!state) {
        text = op.T(TextId::NotInstalled);
        return notInstalled;
    }
    return work(op, *state);
}

// The patch folders the task gave (the response file's "patches"), applied
// over the new version in their order. Each runs from its copy in the cache,
// where the patch list finds it later: a packet on a share may be gone by
// then, and a program is not run from the network. The product stays at the
// new version when a patch fails: the patch program puts back what it
// changed, and the code tells the caller.
std::uint32_t ApplyListedPatches(Operation& op, std::shared_ptr<CInstallContext> const& context,
                                 std::wstring const& cache, std::wstring& text)
{
    std::shared_ptr<VtInstall::IResponseFile> const file = context ? context->GetResponseFile() : nullptr;
    if (!file)
        return 0;
    for (std::wstring const& path : file->GetPatches()) {
        if (path.empty())
            continue;
        std::uint32_t failure = kFailed;
        try {
            CPatch patch(path);
            patch.CopyTo(JoinPath(cache, L"Patches"));
            if (!patch.IsApplicable()) {
                TraceLine(2, L"Patch not applicable here: " + path);
                DeleteDirectoryTree(TrimSeparators(patch.GetSourceFolder()).c_str(), false);
                continue;
            }
            patch.Install();
            op.Progress(op.T(TextId::PatchApplied, patch.GetVersion().text));
            continue;
        } catch (VtBase::CVtError const& error) {
            // An error that carries the code 0 keeps 1603, because the caller would take 0 for
            // success.
            if (error.Code() != 0)
                failure = error.Code();
        } VELIX_CATCH_ALL {
        }
        std::wstring const failed = op.T(TextId::PatchFailed, path);
        op.Error(failure, failed);
        text += L" " + failed;
        // The first failure ends the list; patches after it are not tried, since they are meant to
        // be applied in order.
        return failure;
    }
    return 0;
}

} // namespace

// Works from the package towards the machine: find the distributive, read its description,
// recover, check for an installed relative, settle folder and components, and change things just
// in the body at the end. The refusals before that body leave no journal of their own.
std::uint32_t Install(std::shared_ptr<CInstallContext> const& context, std::wstring& text)
{
    Operation op(context, L"Vantorel");
    std::wstring root;
    std::wstring client;
    if (!context || !FindPackage(context, root, client)) {
        RecoverCrashed({});
        text = op.T(TextId::NoSource);
        op.Error(kFailed, text);
        return kFailed;
    }
    std::wstring error;
    std::optional<ProductManifest> const manifest = LoadManifest(client, &error);
    if (!manifest) {
        RecoverCrashed({});
        text = op.T(TextId::BadPackage, error);
        op.Error(kFailed, text);
        return kFailed;
    }
    // The cache named by the package is included because a crashed first install may not have
    // stored its own in the registry yet. This has to happen before the check below, which would
    // otherwise take a half-made product record for an installed product.
    RecoverCrashed({manifest->localCache});
    op.SetProduct(manifest->name);
    // A braced GUID has 38 characters; the 39th place is for the terminator.
    wchar_t related[39] = {};
    if (MsiEnumRelatedProductsW(manifest->upgradeCode.c_str(), 0, 0, related) == ERROR_SUCCESS ||
        platform::FindInstalledProduct(manifest->productCode.c_str())) {
        text = op.T(TextId::RelatedInstalled);
        op.Error(kRelatedInstalled, text);
        return kRelatedInstalled;
    }
    std::shared_ptr<VtInstall::IResponseFile> const responseFile = context->GetResponseFile();
    std::wstring installDir = responseFile ? TrimSeparators(responseFile->GetWellKnownValue(0)) : std::wstring();
    if (installDir.empty())
        installDir = TrimSeparators(manifest->installDir);
    // The folder may come from the response file, which has not been through the checks
    // ReadManifest makes on the description.
    if (!IsPlainDrivePath(installDir)) {
        text = op.T(TextId::Failed, L"install folder \"" + installDir + L"\"");
        op.Error(kFailed, text);
        return kFailed;
    }
    // Pointers into the manifest, which lives until this function returns. Journalled runs the
    // body before it returns, so capturing by reference holds as well.
    std::vector<ManifestComponent const*> chosen;
    for (ManifestComponent const& component : manifest->components)
        if (responseFile && Chosen(*responseFile, component))
            chosen.push_back(&component);
    // A response file that chooses nothing asks for the whole product.
    if (chosen.empty())
        for (ManifestComponent const& component : manifest->components)
            chosen.push_back(&component);
    std::wstring const locale = ContextLocale(context);
    return Journalled(op, manifest->localCache, text, [&] {
        op.Progress(op.T(TextId::InstallStarted, op.Product()));
        EnsureFolder(op, installDir);
        for (ManifestComponent const* component : chosen) {
            op.Progress(op.T(TextId::ComponentProgress, ComponentName(*component)));
            ExtractComponent(op, JoinPath(root, component->tarball), *component, installDir, nullptr);
            // The number is set once the component's files have been extracted and checked.
            // Repair, Upgrade and Uninstall go by these numbers.
            SetValue(op, kComponentsKey, std::to_wstring(component->number), DwordValue(1));
        }
        WriteProductSettings(op, *manifest, installDir, locale);
        FillCache(op, *manifest, client, root, responseFile.get());
        RecordProduct(op, *manifest, installDir);
        std::wstring done = op.T(TextId::InstallFinished, op.Product());
        op.Progress(done);
        return done;
    });
}

std::uint32_t Repair(std::shared_ptr<CInstallContext> const& context, std::wstring& text)
{
    return OnInstalled(context, text, kUnknownProduct, [&](Operation& op, InstalledState const& state) -> std::uint32_t {
        op.SetProduct(state.manifest.name);
        return Journalled(op, state.cache, text, [&] {
            op.Progress(op.T(TextId::RepairStarted, op.Product()));
            for (std::uint32_t const number : state.components) {
                ManifestComponent const* component = state.manifest.Find(number);
                if (!component)
                    continue;
                std::set<std::wstring> damaged;
                for (ManifestFile const& file : component->files) {
                    std::optional<std::string> const hash = FileSha256(JoinPath(state.installDir, file.relative));
                    // A file that is missing yields no hash and counts as damaged just like one
                    // with changed content.
                    if (!hash || *hash != file.sha256)
                        damaged.insert(Lower(file.relative));
                }
                if (damaged.empty())
                    continue;
                op.Progress(op.T(TextId::ComponentProgress, ComponentName(*component)));
                // The tarball comes from the cache, so no distributive is needed. The set limits
                // what is written, while the archive's other members still go through the checks.
                ExtractComponent(op, JoinPath(state.cache, component->tarball), *component, state.installDir,
                                 &damaged);
            }
            std::wstring done = op.filesChanged == 0
                                    ? op.T(TextId::RepairNothing, op.Product())
                                    : op.T(TextId::RepairFinished, op.Product() + L"\t" + std::to_wstring(op.filesChanged));
            op.Progress(done);
            return done;
        });
    });
}

// Goes by the state loaded at the start, which stays in memory, so the cached description can be
// deleted in the body while its lists are still in use.
std::uint32_t Uninstall(std::shared_ptr<CInstallContext> const& context, std::wstring& text)
{
    return OnInstalled(context, text, kUnknownProduct, [&](Operation& op, InstalledState const& state) -> std::uint32_t {
        op.SetProduct(state.manifest.name);
        std::uint32_t const code = Journalled(op, state.cache, text, [&] {
            op.Progress(op.T(TextId::UninstallStarted, op.Product()));
            for (std::uint32_t const number : state.components) {
                if (ManifestComponent const* component = state.manifest.Find(number)) {
                    op.Progress(op.T(TextId::ComponentProgress, ComponentName(*component)));
                    RemoveComponentFiles(op, *component, state.installDir);
                }
                // Outside the test above, so a number that the description does not know loses its
                // registry value as well.
                DeleteValue(op, kComponentsKey, std::to_wstring(number));
            }
            // The install folder itself goes too if nothing is left in it. A file the product did
            // not list keeps its folder, and those above it, in place.
            if (FolderExists(state.installDir))
                RemoveEmptyFolders(op, state.installDir, true);
            DeleteValue(op, kProductKey, L"version");
            DeleteValue(op, kCacheKey, L"localcache");
            DeleteValue(op, kCoreKey, L"installdir");
            DeleteValue(op, kLocaleKey, L"ProductLocale");
            op.journal->ProductRecord(state.manifest.productCode);
            platform::RemoveInstalledProduct(state.manifest.productCode.c_str());
            EmptyCache(op, state.cache, false);
            std::wstring done = op.T(TextId::UninstallFinished, op.Product());
            op.Progress(done);
            return done;
        });
        if (code == 0) {
            // Runs after a commit alone, as these removals are not journalled. Where a file still
            // waits for the restart its folder is not empty, and the climb does not get past it.
            RemoveEmptyAncestors(state.installDir);
            RemoveEmptyAncestors(state.cache);
        }
        return code;
    });
}

std::uint32_t Upgrade(std::shared_ptr<CInstallContext> const& context, std::wstring& text)
{
    return OnInstalled(context, text, kUnknownProduct, [&](Operation& op, InstalledState const& state) -> std::uint32_t {
        std::wstring root;
        std::wstring client;
        std::wstring error;
        std::optional<ProductManifest> manifest;
        if (context && FindPackage(context, root, client))
            manifest = LoadManifest(client, &error);
        if (!manifest) {
            // An empty root means that no package was found; a root without a manifest means that
            // one was found but its description was refused.
            text = root.empty() ? op.T(TextId::NoSource) : op.T(TextId::BadPackage, error);
            op.Error(kFailed, text);
            return kFailed;
        }
        op.SetProduct(manifest->name);
        // Only forward: the same or an older package over the installed one
        // would take files back without anybody asking for a downgrade.
        if (!(ModuleVersion(state.manifest.version) < ModuleVersion(manifest->version))) {
            text = op.T(TextId::NotNewer, op.Product());
            op.Error(kRelatedInstalled, text);
            return kRelatedInstalled;
        }
        // The new version keeps the installed cache, whatever its description says.
        manifest->localCache = state.cache;
        std::wstring const locale = ContextLocale(context);
        std::uint32_t const code = Journalled(op, state.cache, text, [&] {
            op.Progress(op.T(TextId::UpgradeStarted, op.Product()));
            for (std::uint32_t const number : state.components)
                if (ManifestComponent const* old = state.manifest.Find(number))
                    RemoveComponentFiles(op, *old, state.installDir);
            // A second loop on purpose: the old files of all components go before the first new
            // one arrives. In a single loop, a file that moved from one component to another
            // between versions could be removed after it was written.
            for (std::uint32_t const number : state.components) {
                ManifestComponent const* component = manifest->Find(number);
                if (!component) {
                    // The new version no longer has this component, so its number goes. Numbers
                    // that stay already hold the value 1.
                    DeleteValue(op, kComponentsKey, std::to_wstring(number));
                    continue;
                }
                op.Progress(op.T(TextId::ComponentProgress, ComponentName(*component)));
                ExtractComponent(op, JoinPath(root, component->tarball), *component, state.installDir, nullptr);
            }
            RemoveEmptyFolders(op, state.installDir, false);
            WriteProductSettings(op, *manifest, state.installDir, locale);
            // The response file stays behind here and null is passed for it below, so the
            // installed choice of components survives the upgrade.
            EmptyCache(op, state.cache, true);
            FillCache(op, *manifest, client, root, nullptr);
            // Under a new product code RecordProduct would add a second record beside the old one,
            // so the old one is journalled and removed first.
            if (!platform::IsProductCode(manifest->productCode) ||
                manifest->productCode != state.manifest.productCode) {
                op.journal->ProductRecord(state.manifest.productCode);
                platform::RemoveInstalledProduct(state.manifest.productCode.c_str());
            }
            RecordProduct(op, *manifest, state.installDir);
            std::wstring done = op.T(TextId::UpgradeFinished, op.Product() + L"\t" + manifest->version);
            op.Progress(done);
            return done;
        });
        // The patches run after the commit, so a failing patch does not undo the upgrade, though
        // its code becomes the result.
        return code == 0 ? ApplyListedPatches(op, context, state.cache, text) : code;
    });
}

namespace {

// The response file numbers its components 1 to 21.
bool IsComponentNumber(std::uint32_t number) { return number >= 1 && number <= 21; }

std::uint32_t UnknownComponent(std::uint32_t number, std::wstring& text)
{
    // There is no Operation at this point, so the text is asked for with an empty locale.
    text = Text(TextId::UnknownComponent, L"", std::to_wstring(number));
    return kUnknownComponent;
}

// The folder holding the description of an installed patch: the packet the
// cache keeps, else what the patch program kept beside the install when it
// applied the patch; empty when neither is there.
std::wstring InstalledPatchFolder(InstalledState const& state, std::wstring const& name)
{
    // A record's name is only a name: never a way out of those folders.
    if (name.empty() || name == L"." || name == L".." || name.find_first_of(L"\\/:") != std::wstring::npos)
        return {};
    for (std::wstring const& folder :
         {JoinPath(JoinPath(state.cache, L"Patches"), name), JoinPath(JoinPath(state.installDir, L"$patches"), name)})
        if (FileExists(JoinPath(folder, L"Info.xml")))
            return folder;
    return {};
}

// One field of a listing line: a line break would end the line, and a ';'
// in any field but the last would shift the fields after it.
std::wstring ListingField(std::wstring text, bool last)
{
    // "a;b" becomes "a b" in an inner field and stays as it is in the last one, where nothing
    // follows that could shift.
    for (wchar_t& c : text)
        if (c == L'\r' || c == L'\n' || (!last && c == L';'))
            c = L' ';
    return text;
}

} // namespace

std::uint32_t IsComponentInstalled(std::uint32_t component, int* installed, std::wstring& text)
{
    // Cleared first, so each early return leaves a definite 0. The return code tells whether the
    // question could be answered, the flag tells the answer; a component that is not installed
    // still returns 0.
    if (installed)
        *installed = 0;
    if (!IsComponentNumber(component))
        return UnknownComponent(component, text);
    return OnInstalled(nullptr, text, kUnknownProduct, [&](Operation& op, InstalledState const& state) -> std::uint32_t {
        // Both must agree: a number in the registry that the cached description does not know is
        // reported as not installed.
        bool const yes = state.components.count(component) && state.manifest.Find(component);
        if (installed)
            *installed = yes ? 1 : 0;
        text = op.T(yes ? TextId::ComponentIsInstalled : TextId::ComponentNotInstalled, std::to_wstring(component));
        return 0;
    });
}

std::uint32_t InstallComponent(std::uint32_t number, std::wstring& text)
{
    if (!IsComponentNumber(number))
        return UnknownComponent(number, text);
    return OnInstalled(nullptr, text, kUnknownProduct, [&](Operation& op, InstalledState const& state) -> std::uint32_t {
        ManifestComponent const* component = state.manifest.Find(number);
        if (!component) {
            text = op.T(TextId::UnknownComponent, std::to_wstring(number));
            return kUnknownComponent;
        }
        // Already installed is a success without any change. Damaged files are a matter for
        // Repair.
        if (state.components.count(number)) {
            text = op.T(TextId::ComponentIsInstalled, std::to_wstring(number));
            return 0;
        }
        return Journalled(
            op, state.cache, text,
            [&] {
                EnsureFolder(op, state.installDir);
                ExtractComponent(op, JoinPath(state.cache, component->tarball), *component, state.installDir, nullptr);
                SetValue(op, kComponentsKey, std::to_wstring(number), DwordValue(1));
                return op.T(TextId::ComponentInstalled, ComponentName(*component));
            },
            kRestartPending);
    });
}

std::uint32_t UninstallComponent(std::uint32_t number, bool force, std::wstring& text)
{
    if (!IsComponentNumber(number))
        return UnknownComponent(number, text);
    return OnInstalled(nullptr, text, kUnknownProduct, [&](Operation& op, InstalledState const& state) -> std::uint32_t {
        ManifestComponent const* component = state.manifest.Find(number);
        // Unknown means unknown to both sides. A number that stands just in the registry can still
        // be removed, in which case there are no listed files to delete.
        if (!component && !state.components.count(number)) {
            text = op.T(TextId::UnknownComponent, std::to_wstring(number));
            return kUnknownComponent;
        }
        // With force the component's files are removed even though the registry does not mark it
        // as installed.
        if (!state.components.count(number) && !force) {
            text = op.T(TextId::ComponentNotInstalled, std::to_wstring(number));
            return 0;
        }
        return Journalled(
            op, state.cache, text,
            [&] {
                if (component)
                    RemoveComponentFiles(op, *component, state.installDir);
                RemoveEmptyFolders(op, state.installDir, false);
                DeleteValue(op, kComponentsKey, std::to_wstring(number));
                return op.T(TextId::ComponentRemoved, std::to_wstring(number));
            },
            kRestartPending);
    });
}

std::uint32_t PatchesList(std::wstring& text)
{
    return OnInstalled(nullptr, text, kUnknownProduct, [&](Operation&, InstalledState const& state) -> std::uint32_t {
        text.clear();
        for (std::wstring const& name : platform::InstalledPatches(state.manifest.productCode.c_str())) {
            std::wstring line = L"0;" + ListingField(name, false) + L";;normal;";
            if (std::wstring const folder = InstalledPatchFolder(state, name); !folder.empty()) {
                try {
                    CPatch const patch(folder);
                    ModuleVersion const version = patch.GetVersion();
                    line = std::to_wstring(patch.GetOrder()) + L";" +
                           ListingField(IsVersionSet(version) ? version.text : name, false) + L";" +
                           ListingField(patch.GetPacket(), false) + L";" + patch.GetSeverityText() + L";" +
                           ListingField(patch.GetDescription(), true);
                } VELIX_CATCH_ALL {
                    TraceLine(4, L"Unreadable patch description in " + folder);
                }
            }
            if (!text.empty())
                text += L"\r\n";
            text += line;
        }
        return 0;
    });
}

std::uint32_t PatchesPathList(std::list<CPatch>& patches)
{
    RecoverCrashed({});
    std::optional<InstalledState> const state = LoadInstalled();
    // There is no text to fill here, so OnInstalled is not used; the same two steps, recovery and
    // then loading, are done by hand.
    if (!state)
        return kUnknownProduct;
    for (std::wstring const& name : platform::InstalledPatches(state->manifest.productCode.c_str())) {
        std::wstring const folder = InstalledPatchFolder(*state, name);
        // A patch without a description at hand is left out, whereas PatchesList still gives it a
        // line.
        if (folder.empty())
            continue;
        try {
            patches.emplace_back(folder);
        } VELIX_CATCH_ALL {
            TraceLine(4, L"Unreadable patch description in " + folder);
        }
    }
    // Covers the whole list, entries the caller had put there included. Patches of equal order
    // keep their sequence, as list sort is stable.
    patches.sort([](CPatch const& a, CPatch const& b) { return a.GetOrder() < b.GetOrder(); });
    return 0;
}

void ReportPatchEvent(std::uint32_t operation, std::uint32_t code, std::wstring const& text)
{
    // The patch program records what it applied or removed itself; the cache
    // drops the packets of patches that are gone.
    TraceLine(code == 0 ? 2 : 4,
              L"Patch operation " + std::to_wstring(operation) + L": " + std::to_wstring(code) + L" " + text);
    // After a failed patch operation the cached packets stay as they are.
    if (code != 0)
        return;
    RecoverCrashed({});
    std::optional<InstalledState> const state = LoadInstalled();
    if (!state)
        return;
    std::vector<std::wstring> const installed = platform::InstalledPatches(state->manifest.productCode.c_str());
    std::set<std::wstring> names;
    // The names are folded because they are held against folder names, whose case may differ.
    for (std::wstring const& name : installed)
        names.insert(Lower(name));
    std::wstring const cached = JoinPath(state->cache, L"Patches");
    std::vector<std::wstring> files;
    std::vector<std::wstring> folders;
    if (FolderExists(cached))
        WalkTree(cached, files, folders);
    for (std::wstring const& folder : folders) {
        // Deeper folders are passed over, as they go or stay with the packet folder above them.
        if (folder.find(L'\\') != std::wstring::npos || names.count(Lower(folder)))
            continue;
        DeleteDirectoryTree(JoinPath(cached, folder).c_str(), false);
        TraceLine(2, L"Patch packet dropped from the cache: " + folder);
    }
}

} // namespace Pendrel
