/*
 * Keeps a firewall product's view of computers, their hosts, a configuration, an administrator and
 * a journal of calls in one XML state file. Most operations go through Update or Read, which both
 * use WithState: it takes the mutex, then the file lock, loads the state afresh and runs the given
 * function on it. Update writes the state back afterwards, Read does not. No state is cached
 * between calls, so other processes' changes are seen. Log templates live in a file of their own,
 * under the mutex alone.
 */
#include "tiberan/penlark_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/local_memory.h"
#include "platform/secure_zero.h"
#include "platform/sid_string.h"
#include "qe/guard.h"
#include "qe/sid.h"
#include "qe/throw_place.h"
#include "tiberan/file_system_service.h"

namespace Tiberan {

namespace {

// The journal keeps the latest calls only.
constexpr std::size_t kJournalLimit = 1000;

std::string PenlarkUtf8(std::wstring const& text) { return as_string(text, CP_UTF8); }
// Null becomes an empty text, so a missing attribute and an empty one read the same throughout.
std::wstring Wide(xmlChar const* text)
{
    return text ? as_wstring(std::string(reinterpret_cast<char const*>(text)), CP_UTF8) : std::wstring();
}
xmlChar const* PenlarkX(char const* text) { return reinterpret_cast<xmlChar const*>(text); }
// The pointer is good only while the string lives. Passing a temporary is fine within one call, as
// in Save, but the result must not be stored.
xmlChar const* PenlarkX(std::string const& text) { return PenlarkX(text.c_str()); }

// xmlGetProp hands out an allocated copy, which is freed here once converted.
std::wstring Attribute(xmlNode* node, char const* name)
{
    xmlChar* value = xmlGetProp(node, PenlarkX(name));
    std::wstring text = Wide(value);
    xmlFree(value);
    return text;
}

// The SID's canonical text; a text that is no SID raises.
std::wstring CanonicalSid(std::wstring const& sid, char const* function)
{
    PSID binary = nullptr;
    // Computers and failures are looked up by this text, so different spellings of one SID have to
    // end up as the same key.
    if (!ConvertStringSidToSidW(sid.c_str(), &binary))
        qe::Guard::ThrowArgumentException(L"sid", L"The text is no SID", QE_THROW_PLACE(function));
    qe::CSid const parsed(binary);
    LocalFree(binary);
    return parsed.toString();
}

// The administrator's password is kept as PBKDF2-HMAC-SHA256 of its
// UTF-16LE bytes under a random salt.
constexpr int kHashIterations = 20000;
// Neither the sizes nor the iteration count is stored with the hash. Changing one of them makes
// passwords already stored fail the check.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Writes lower-case digits, the only letters FromHex accepts: the byte AF becomes "af".
std::string Hex(std::vector<unsigned char> const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// Returns nothing at all when a pair holds a character outside 0-9 and a-f, and drops a single
// digit left at the end: "abc" gives the one byte AB. The caller has to check the length.
std::vector<unsigned char> FromHex(std::wstring const& text)
{
    auto digit = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9')
            return c - L'0';
        if (c >= L'a' && c <= L'f')
            return c - L'a' + 10;
        return -1;
    };
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int const high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return {};
        bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return bytes;
}

std::vector<unsigned char> PasswordHash(qe::SecureBuf<wchar_t> const& password, std::vector<unsigned char> const& salt)
{
    qe::SecurePlainText<wchar_t> const plain = password.GetPlainText();
    // Two bytes per unit, low byte first: "a" is hashed as 61 00. The byte order is part of the
    // stored format.
    std::vector<unsigned char> bytes(plain.Units() * 2);
    for (std::size_t i = 0; i < plain.Units(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(plain.UnitData()[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(plain.UnitData()[i] >> 8);
    }
    std::vector<unsigned char> hash(kHashBytes);
    int const done = PKCS5_PBKDF2_HMAC(reinterpret_cast<char const*>(bytes.data()), static_cast<int>(bytes.size()),
                                       salt.data(), static_cast<int>(salt.size()), kHashIterations, EVP_sha256(),
                                       static_cast<int>(hash.size()), hash.data());
    // The plain bytes are wiped before the result is tested, so a failed derivation does not leave
    // them behind.
    if (!bytes.empty())
        SecureZeroMemory(bytes.data(), bytes.size());
    if (done != 1)
        qe::Guard::ThrowSystemException(static_cast<int>(ERROR_INVALID_FUNCTION),
                                        QE_THROW_PLACE("Tiberan::CPenlarkService::CreateAdministrator"));
    return hash;
}

// Holds an exclusive lock from construction to destruction, waiting while another holder has it.
// Closing the descriptor releases the lock, also when the process dies, so no stale lock needs
// clearing; the file itself stays.
class CFileLock {
public:
    explicit CFileLock(std::string const& path) : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (m_fd < 0 || ::flock(m_fd, LOCK_EX) != 0)
            qe::Guard::ThrowSystemException(static_cast<int>(ERROR_ACCESS_DENIED),
                                            QE_THROW_PLACE("Tiberan::CPenlarkService::Update"));
    }
    ~CFileLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CFileLock(CFileLock const&) = delete;
    CFileLock& operator=(CFileLock const&) = delete;

private:
    int m_fd;
};

} // namespace

struct CPenlarkService::CState {
    // Set when SetUserSyncAllowed alters the switch, cleared when IsConfigurationChanged reports
    // it.
    bool m_changed = false;
    bool m_userSync = false;
    // Canonical SID to the host that manages the computer.
    std::map<std::wstring, std::wstring> m_computers;
    // SIDs for which adding, removing and moving are refused, set through InjectFailure.
    std::set<std::wstring> m_failing;
    std::vector<CCall> m_journal;
    std::wstring m_configuration;
    // Identifiers in the order of removal, duplicates included, since the last
    // UpdateConfiguration.
    std::vector<std::wstring> m_removedItems;
    std::wstring m_adminName;
    // Salt and hash are kept as hexadecimal text and decoded only for the password check.
    std::wstring m_adminSalt;
    std::wstring m_adminHash;

    // Expects a fresh object: lists are appended to, not replaced. The document is a plain
    // pointer, so it is freed before each throw.
    void Load(std::string const& path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return; // no state yet: the product knows nothing
        std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // No network, no entity substitution, no DTD loaded; errors are ours to report.
        xmlDoc* doc = text.size() > 0x7FFFFFFF
                          ? nullptr
                          : xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                          XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR |
                                              XML_PARSE_NOWARNING);
        if (!doc)
            qe::Guard::ThrowSystemException(static_cast<int>(ERROR_INVALID_DATA),
                                            QE_THROW_PLACE("Tiberan::CPenlarkService::Update"));
        xmlNode* root = xmlDocGetRootElement(doc);
        // A document with a DOCTYPE is refused outright; Save writes none, and this keeps entity
        // declarations out of the state.
        if (!root || doc->intSubset) {
            xmlFreeDoc(doc);
            qe::Guard::ThrowSystemException(static_cast<int>(ERROR_INVALID_DATA),
                                            QE_THROW_PLACE("Tiberan::CPenlarkService::Update"));
        }
        m_changed = Attribute(root, "configurationChanged") == L"1";
        m_userSync = Attribute(root, "userSyncAllowed") == L"1";
        for (xmlNode* node = root->children; node; node = node->next) {
            if (node->type != XML_ELEMENT_NODE)
                continue;
            // Elements of other names are skipped here and therefore vanish from the file at the
            // next Save.
            std::string const name = reinterpret_cast<char const*>(node->name);
            if (name == "Computer") {
                // The SID is taken as written. In a file edited by hand it has to be in canonical
                // form, or later lookups miss it.
                m_computers[Attribute(node, "sid")] = Attribute(node, "host");
            } else if (name == "Fail") {
                m_failing.insert(Attribute(node, "sid"));
            } else if (name == "Journal") {
                // Save leaves out empty attributes and a false failed flag; they come back here as
                // empty texts and false.
                for (xmlNode* call = node->children; call; call = call->next)
                    if (call->type == XML_ELEMENT_NODE)
                        m_journal.push_back({Attribute(call, "operation"), Attribute(call, "sid"),
                                             Attribute(call, "host"), Attribute(call, "failed") == L"1",
                                             Attribute(call, "argument")});
            } else if (name == "Configuration") {
                xmlChar* content = xmlNodeGetContent(node);
                m_configuration = Wide(content);
                xmlFree(content);
            } else if (name == "RemovedItem") {
                m_removedItems.push_back(Attribute(node, "id"));
            } else if (name == "Administrator") {
                m_adminName = Attribute(node, "name");
                m_adminSalt = Attribute(node, "salt");
                m_adminHash = Attribute(node, "hash");
            }
        }
        xmlFreeDoc(doc);
    }

    // Written whole beside the file and renamed over it.
    void Save(std::string const& path) const
    {
        xmlDoc* doc = xmlNewDoc(PenlarkX("1.0"));
        xmlNode* root = xmlNewNode(nullptr, PenlarkX("PenlarkState"));
        xmlDocSetRootElement(doc, root);
        xmlSetProp(root, PenlarkX("configurationChanged"), PenlarkX(m_changed ? "1" : "0"));
        xmlSetProp(root, PenlarkX("userSyncAllowed"), PenlarkX(m_userSync ? "1" : "0"));
        for (auto const& [sid, host] : m_computers) {
            xmlNode* node = xmlNewChild(root, nullptr, PenlarkX("Computer"), nullptr);
            xmlSetProp(node, PenlarkX("sid"), PenlarkX(PenlarkUtf8(sid)));
            xmlSetProp(node, PenlarkX("host"), PenlarkX(PenlarkUtf8(host)));
        }
        for (std::wstring const& sid : m_failing)
            xmlSetProp(xmlNewChild(root, nullptr, PenlarkX("Fail"), nullptr), PenlarkX("sid"), PenlarkX(PenlarkUtf8(sid)));
        // No element is written for an empty configuration, which loads as empty again. The text
        // goes through xmlNewText because xmlNewChild would take an ampersand in its content for
        // an entity reference.
        if (!m_configuration.empty())
            // Text content: the configuration is the product's own and kept as given.
            xmlAddChild(xmlNewChild(root, nullptr, PenlarkX("Configuration"), nullptr),
                        xmlNewText(PenlarkX(PenlarkUtf8(m_configuration))));
        // Like the journal, only the latest removals are kept.
        std::size_t const firstItem = m_removedItems.size() > kJournalLimit ? m_removedItems.size() - kJournalLimit : 0;
        // With 1003 removals firstItem is 3, so entries 3 to 1002 are written and the three oldest
        // are dropped.
        for (std::size_t i = firstItem; i < m_removedItems.size(); ++i)
            xmlSetProp(xmlNewChild(root, nullptr, PenlarkX("RemovedItem"), nullptr), PenlarkX("id"), PenlarkX(PenlarkUtf8(m_removedItems[i])));
        // The name decides whether an administrator exists; without it salt and hash are not
        // written either.
        if (!m_adminName.empty()) {
            xmlNode* admin = xmlNewChild(root, nullptr, PenlarkX("Administrator"), nullptr);
            xmlSetProp(admin, PenlarkX("name"), PenlarkX(PenlarkUtf8(m_adminName)));
            xmlSetProp(admin, PenlarkX("salt"), PenlarkX(PenlarkUtf8(m_adminSalt)));
            xmlSetProp(admin, PenlarkX("hash"), PenlarkX(PenlarkUtf8(m_adminHash)));
        }
        xmlNode* journal = xmlNewChild(root, nullptr, PenlarkX("Journal"), nullptr);
        // Trimming happens only on writing, so during an Update the list in memory can briefly
        // hold more than the limit.
        std::size_t const first = m_journal.size() > kJournalLimit ? m_journal.size() - kJournalLimit : 0;
        for (std::size_t i = first; i < m_journal.size(); ++i) {
            xmlNode* node = xmlNewChild(journal, nullptr, PenlarkX("Call"), nullptr);
            xmlSetProp(node, PenlarkX("operation"), PenlarkX(PenlarkUtf8(m_journal[i].m_operation)));
            if (!m_journal[i].m_sid.empty())
                xmlSetProp(node, PenlarkX("sid"), PenlarkX(PenlarkUtf8(m_journal[i].m_sid)));
            if (!m_journal[i].m_host.empty())
                xmlSetProp(node, PenlarkX("host"), PenlarkX(PenlarkUtf8(m_journal[i].m_host)));
            if (m_journal[i].m_failed)
                xmlSetProp(node, PenlarkX("failed"), PenlarkX("1"));
            if (!m_journal[i].m_argument.empty())
                xmlSetProp(node, PenlarkX("argument"), PenlarkX(PenlarkUtf8(m_journal[i].m_argument)));
        }
        // The temporary file lies in the same folder because rename replaces a file in one step
        // only within a file system. The fixed name is enough, as the caller holds the file lock.
        std::string const temporary = path + ".new";
        // The last argument asks for indentation; XML_PARSE_NOBLANKS in Load drops that white
        // space again.
        int const written = xmlSaveFormatFileEnc(temporary.c_str(), doc, "UTF-8", 1);
        xmlFreeDoc(doc);
        // On failure the half-made file is removed and the previous state stays as it was.
        if (written < 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
            std::remove(temporary.c_str());
            qe::Guard::ThrowSystemException(static_cast<int>(ERROR_WRITE_FAULT),
                                            QE_THROW_PLACE("Tiberan::CPenlarkService::Update"));
        }
    }
};

CPenlarkService::CPenlarkService(CLogonInfo logon, std::wstring apiDirectory)
    : m_logon(std::move(logon)), m_apiDirectory(std::move(apiDirectory))
{
}

CPenlarkService::~CPenlarkService() = default;

std::wstring CPenlarkService::StatePath() const
{
    return CFileSystemService().CombinePath(m_apiDirectory, L"PenlarkState.xml");
}

// The state read under the lock of every process, handed to work with the
// file's path while the lock is held.
template <class F>
auto CPenlarkService::WithState(F&& work)
{
    // The mutex orders threads sharing this object. The file lock orders everything else,
    // including a second object in this process, because each lock opens its own descriptor.
    std::lock_guard<std::mutex> guard(m_lock);
    CFileSystemService().CreateDirectory(m_apiDirectory);
    std::string const path = platform::HostPathFromWindows(StatePath());
    // Going on with an empty path would create a file named ".lock" in the working directory.
    if (path.empty())
        qe::Guard::ThrowSystemException(static_cast<int>(ERROR_INVALID_NAME),
                                        QE_THROW_PLACE("Tiberan::CPenlarkService::Update"));
    // A separate file is locked, since Save puts a new file in the state file's place and a lock
    // on the old one would no longer exclude anybody.
    CFileLock lock(path + ".lock");
    CState state;
    state.Load(path);
    // The auto return type gives the result by value, so nothing refers to the local state after
    // it is destroyed. Both locks are held until the result is built.
    return work(state, path);
}

// One change of the state: read, changed and written back under the lock of
// every process, so no call is lost to another's.
template <class F>
auto CPenlarkService::Update(F&& change)
{
    return WithState([&](CState& state, std::string const& path) {
        // A void result cannot be stored in a variable, hence the two branches. In both, an
        // exception from change skips Save and leaves the file untouched.
        if constexpr (std::is_void_v<decltype(change(state))>) {
            change(state);
            state.Save(path);
        } else {
            auto result = change(state);
            state.Save(path);
            return result;
        }
    });
}

template <class F>
auto CPenlarkService::Read(F&& look)
{
    // The state is const here and is not saved, so these calls leave no trace in the journal.
    return WithState([&](CState const& state, std::string const&) { return look(state); });
}

void CPenlarkService::AddComputer(std::wstring const& sid, std::wstring const& host)
{
    // Done before the lock is taken: a text that is no SID raises without being journalled.
    std::wstring const key = CanonicalSid(sid, "Tiberan::CPenlarkService::AddComputer");
    bool const failed = Update([&](CState& state) {
        bool const fail = state.m_failing.count(key) != 0;
        // Refused calls are journalled too, with the failed flag set.
        state.m_journal.push_back({L"AddComputer", key, host, fail});
        // Adding a known computer again just replaces its host.
        if (!fail)
            state.m_computers[key] = host;
        return fail;
    });
    // Raised only after Update has saved. Throwing inside the function would skip Save and lose
    // the journal entry.
    if (failed)
        qe::Guard::ThrowInvalidOperationException(L"AddComputer", L"The firewall product refused the computer",
                                                  QE_THROW_PLACE("Tiberan::CPenlarkService::AddComputer"));
}

void CPenlarkService::RemoveComputer(std::wstring const& sid)
{
    std::wstring const key = CanonicalSid(sid, "Tiberan::CPenlarkService::RemoveComputer");
    bool const failed = Update([&](CState& state) {
        bool const fail = state.m_failing.count(key) != 0;
        state.m_journal.push_back({L"RemoveComputer", key, L"", fail});
        // Removing a computer that is not recorded does nothing and is no error.
        if (!fail)
            state.m_computers.erase(key);
        return fail;
    });
    if (failed)
        qe::Guard::ThrowInvalidOperationException(L"RemoveComputer", L"The firewall product refused the computer",
                                                  QE_THROW_PLACE("Tiberan::CPenlarkService::RemoveComputer"));
}

// Reports the flag and clears it under one lock, so of several callers only one sees a given
// change. The next call returns false until the switch is altered again.
bool CPenlarkService::IsConfigurationChanged()
{
    return Update([](CState& state) {
        bool const changed = state.m_changed;
        state.m_changed = false;
        state.m_journal.push_back({L"IsConfigurationChanged", L"", L"", false});
        return changed;
    });
}

bool CPenlarkService::IsUserSyncAllowed()
{
    // Goes through Update although the switch is only read, because the journal entry has to be
    // saved.
    return Update([](CState& state) {
        state.m_journal.push_back({L"IsUserSyncAllowed", L"", L"", false});
        return state.m_userSync;
    });
}

std::wstring CPenlarkService::GetComputerName(std::wstring const& sid)
{
    std::wstring const key = CanonicalSid(sid, "Tiberan::CPenlarkService::GetComputerName");
    std::wstring host = Update([&](CState& state) {
        state.m_journal.push_back({L"GetComputerName", key, L"", false});
        auto const found = state.m_computers.find(key);
        return found == state.m_computers.end() ? std::wstring() : found->second;
    });
    // Empty means the SID is not recorded or was recorded without a host; both fall back to the
    // account lookup, which runs after the locks are released.
    if (!host.empty())
        return host;
    try {
        return qe::CSid(key).GetAccountName(false);
    } catch (EGeneric const&) {
        // No account of that SID: the product knows no name for it.
        return std::wstring();
    }
}

std::wstring CPenlarkService::GetConfiguration(std::vector<std::wstring> const& ids)
{
    // A map, so an identifier given twice yields one element and the output is ordered by SID.
    std::map<std::wstring, std::wstring> known;
    Update([&](CState& state) {
        state.m_journal.push_back({L"GetConfiguration", L"", L"", false});
        for (std::wstring const& id : ids) {
            PSID binary = nullptr;
            // Identifiers that are no SID are passed over instead of raising, unlike in the calls
            // for a single computer. SIDs without a recorded computer are left out too.
            if (!ConvertStringSidToSidW(id.c_str(), &binary))
                continue;
            std::wstring const key = qe::CSid(binary).toString();
            LocalFree(binary);
            auto const found = state.m_computers.find(key);
            if (found != state.m_computers.end())
                known.insert(*found);
        }
    });
    // Built outside the locks from the copied entries. With no match the result is a document
    // holding just the empty root element.
    xmlDoc* doc = xmlNewDoc(PenlarkX("1.0"));
    xmlNode* root = xmlNewNode(nullptr, PenlarkX("PenlarkConfiguration"));
    xmlDocSetRootElement(doc, root);
    for (auto const& [sid, host] : known) {
        xmlNode* node = xmlNewChild(root, nullptr, PenlarkX("Computer"), nullptr);
        xmlSetProp(node, PenlarkX("sid"), PenlarkX(PenlarkUtf8(sid)));
        xmlSetProp(node, PenlarkX("host"), PenlarkX(PenlarkUtf8(host)));
    }
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &text, &size, "UTF-8");
    xmlFreeDoc(doc);
    // If the dump fails, text is still null and the caller gets an empty string.
    std::wstring document = Wide(text);
    xmlFree(text);
    return document;
}

void CPenlarkService::UpdateConfiguration(std::wstring const& configuration)
{
    Update([&](CState& state) {
        state.m_journal.push_back({L"UpdateConfiguration", L"", L"", false});
        state.m_configuration = configuration;
        // The noted removals are dropped together with the configuration they were noted against.
        state.m_removedItems.clear();
    });
}

void CPenlarkService::RemoveItem(std::wstring const& id)
{
    if (id.empty())
        qe::Guard::ThrowArgumentException(L"id", L"The item has no identifier",
                                          QE_THROW_PLACE("Tiberan::CPenlarkService::RemoveItem"));
    Update([&](CState& state) {
        state.m_journal.push_back({L"RemoveItem", L"", L"", false, id});
        // Only the identifier is noted. The stored configuration text stays unchanged, and
        // removing the same item twice lists it twice.
        state.m_removedItems.push_back(id);
    });
}

// The server's own switch: the change flag stays, since it tells the server
// of changes made in the product.
void CPenlarkService::AllowUserSync(bool allowed)
{
    Update([&](CState& state) {
        state.m_journal.push_back({L"AllowUserSync", L"", L"", false, allowed ? L"1" : L"0"});
        state.m_userSync = allowed;
    });
}

void CPenlarkService::CreateAdministrator(std::wstring const& name, qe::SecureBuf<wchar_t> const& password)
{
    if (name.empty())
        qe::Guard::ThrowArgumentException(L"name", L"The administrator account has no name",
                                          QE_THROW_PLACE("Tiberan::CPenlarkService::CreateAdministrator"));
    std::vector<unsigned char> salt(kSaltBytes);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        qe::Guard::ThrowSystemException(static_cast<int>(ERROR_INVALID_FUNCTION),
                                        QE_THROW_PLACE("Tiberan::CPenlarkService::CreateAdministrator"));
    // Hashed before Update, so the slow derivation does not run while other processes wait for the
    // file lock.
    std::vector<unsigned char> const hash = PasswordHash(password, salt);
    Update([&](CState& state) {
        state.m_journal.push_back({L"CreateAdministrator", L"", L"", false, name});
        // There is one administrator record: a second call replaces name, salt and hash together.
        state.m_adminName = name;
        state.m_adminSalt = as_wstring(Hex(salt));
        state.m_adminHash = as_wstring(Hex(hash));
    });
}

std::wstring CPenlarkService::ReadConfiguration()
{
    return Read([](CState const& state) { return state.m_configuration; });
}

std::vector<std::wstring> CPenlarkService::ReadRemovedItems()
{
    // Gives the removals oldest first.
    return Read([](CState const& state) { return state.m_removedItems; });
}

std::wstring CPenlarkService::ReadAdministrator()
{
    return Read([](CState const& state) { return state.m_adminName; });
}

// Copies salt and hash out under the lock, then derives and compares without it.
bool CPenlarkService::CheckAdministratorPassword(qe::SecureBuf<wchar_t> const& password)
{
    auto const [salt, stored] = Read([](CState const& state) {
        return std::make_pair(FromHex(state.m_adminSalt), FromHex(state.m_adminHash));
    });
    // Without an administrator both are empty and the answer is false. The test also turns away
    // damaged hexadecimal text and guarantees that the comparison below has 32 bytes to read.
    if (salt.size() != kSaltBytes || stored.size() != kHashBytes)
        return false;
    std::vector<unsigned char> const hash = PasswordHash(password, salt);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // tell how much of a hash matched.
    return CRYPTO_memcmp(hash.data(), stored.data(), kHashBytes) == 0;
}

void CPenlarkService::SetUserSyncAllowed(bool allowed)
{
    Update([&](CState& state) {
        // Compared before the switch is overwritten. The flag only accumulates: going from off to
        // on and back to off before the next poll still reports a change. Unlike AllowUserSync,
        // this call is not journalled.
        state.m_changed = state.m_changed || state.m_userSync != allowed;
        state.m_userSync = allowed;
    });
}

void CPenlarkService::RemoveComputerByName(std::wstring const& name)
{
    // Both sides are lowered, so the match ignores case.
    std::wstring const wanted = strlower(name);
    Update([&](CState& state) {
        state.m_journal.push_back({L"RemoveComputerByName", L"", name, false});
        // Runs through all computers without stopping at a match, so several SIDs of the same name
        // all go. The account lookups happen while the locks are held, and injected failures are
        // not consulted.
        for (auto it = state.m_computers.begin(); it != state.m_computers.end();) {
            std::wstring account;
            try {
                account = qe::CSid(it->first).GetAccountName(false);
            } catch (EGeneric const&) {
                // No account of that SID: it has no name to match.
            }
            // Computer accounts carry a trailing dollar sign: "PC1$" is matched by the name "pc1".
            if (!account.empty() && account.back() == L'$')
                account.pop_back();
            // A failed lookup leaves account empty. Without the first test, an empty name would
            // erase every computer whose SID has no account.
            if (!wanted.empty() && strlower(account) == wanted)
                it = state.m_computers.erase(it);
            else
                ++it;
        }
    });
}

void CPenlarkService::MoveComputer(std::wstring const& sid, std::wstring const& oldParentId, std::wstring const& host)
{
    (void)oldParentId; // the product keeps only the managing host
    std::wstring const key = CanonicalSid(sid, "Tiberan::CPenlarkService::MoveComputer");
    bool const failed = Update([&](CState& state) {
        bool const fail = state.m_failing.count(key) != 0;
        state.m_journal.push_back({L"MoveComputer", key, host, fail});
        // A SID not recorded so far is added by the move, just as AddComputer would do it.
        if (!fail)
            state.m_computers[key] = host;
        return fail;
    });
    if (failed)
        qe::Guard::ThrowInvalidOperationException(L"MoveComputer", L"The firewall product refused the computer",
                                                  QE_THROW_PLACE("Tiberan::CPenlarkService::MoveComputer"));
}

// The mark is stored in the state file, so it holds for other processes and later runs until it is
// taken back. Setting it is not journalled.
void CPenlarkService::InjectFailure(std::wstring const& sid, bool fail)
{
    std::wstring const key = CanonicalSid(sid, "Tiberan::CPenlarkService::InjectFailure");
    Update([&](CState& state) {
        if (fail)
            state.m_failing.insert(key);
        else
            state.m_failing.erase(key);
    });
}

std::vector<CPenlarkService::CCall> CPenlarkService::ReadJournal()
{
    // Oldest call first, at most as many as Save keeps.
    return Read([](CState const& state) { return state.m_journal; });
}

std::wstring CPenlarkService::LogTemplatesPath() const
{
    return CFileSystemService().CombinePath(m_apiDirectory, L"PenlarkLogTemplates.xml");
}

// The text is stored without a check; GetLogTemplates is where a document that does not parse
// raises.
void CPenlarkService::SetLogTemplates(std::wstring const& document)
{
    std::lock_guard<std::mutex> guard(m_lock);
    CFileSystemService().CreateDirectory(m_apiDirectory);
    std::string const path = platform::HostPathFromWindows(LogTemplatesPath());
    std::string const temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << PenlarkUtf8(document);
        // Flushing here brings a failed write to light before the rename replaces the old
        // templates. The block ends first, so the file is closed by then.
        if (!out.flush())
            qe::Guard::ThrowSystemException(static_cast<int>(ERROR_WRITE_FAULT),
                                            QE_THROW_PLACE("Tiberan::CPenlarkService::SetLogTemplates"));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        qe::Guard::ThrowSystemException(static_cast<int>(ERROR_WRITE_FAULT),
                                        QE_THROW_PLACE("Tiberan::CPenlarkService::SetLogTemplates"));
}

std::wstring CPenlarkService::GetLogTemplates()
{
    std::string text;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::ifstream in(platform::HostPathFromWindows(LogTemplatesPath()), std::ios::binary);
        // Before any templates are set, the answer is an empty root element in the expected
        // namespace, so callers always get a document.
        if (!in)
            return std::wstring(L"<LogTemplates xmlns=\"") + LogTemplatesNamespace +
                   L"\"/>";
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Only a whole document leaves the product.
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // The parsed tree serves only as a test; the text itself is handed on. Freeing a null document
    // is harmless.
    bool const whole = doc && xmlDocGetRootElement(doc);
    xmlFreeDoc(doc);
    if (!whole)
        qe::Guard::ThrowInvalidOperationException(L"GetLogTemplates",
                                                  L"The product's log templates are not an XML document",
                                                  QE_THROW_PLACE("Tiberan::CPenlarkService::GetLogTemplates"));
    // The declaration names the file's encoding; the text handed on is characters.
    if (text.rfind("<?xml", 0) == 0)
        if (std::size_t const end = text.find("?>"); end != std::string::npos)
            text.erase(0, end + 2);
    return as_wstring(text, CP_UTF8);
}

} // namespace Tiberan
