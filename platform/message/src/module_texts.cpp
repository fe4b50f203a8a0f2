#include "platform/module_texts.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cwctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "module_texts_internal.h"
#include "resource_section.h"
#include "platform/module_list.h"
#include "platform/resource_errors.h"

namespace platform {
namespace {

struct Table {
    unsigned long long cookie = 0;
    std::uintptr_t base = 0; // image base of a file module; 0 for a built-in
    std::string path;        // its file, resolved, so data-file handles of it find it too
    std::wstring builtin;    // canonical name of a built-in
    TextTable kind = TextTable::Strings;
    std::map<LANGID, std::map<DWORD, std::wstring_view>> texts;
};

// The tables a library file carries in its resource section, read once per
// version of the file. Entries stay for the process, so views handed out of
// an older version of a file stay valid after it is replaced.
struct FileTables {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified{};
    std::deque<std::wstring> storage; // what the views point into
    Table messages;
    Table strings;
};

struct Registry {
    std::shared_mutex mutex;
    unsigned long long nextCookie = 1;
    std::vector<std::unique_ptr<Table>> tables;
    std::map<std::string, std::vector<std::unique_ptr<FileTables>>> files;
};

// Created on first use and kept to the end, so that any module's static
// registration and exit-time lookups find it.
Registry& TheRegistry()
{
    static Registry* const registry = new Registry;
    return *registry;
}

std::string Resolved(std::string const& path)
{
    if (path.empty())
        return {};
    char* const real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string out(real);
    std::free(real);
    return out;
}

// The canonical name of a built-in module, as the loader names it: the last
// component in lower case, ".dll" added when it has no extension.
std::wstring CanonicalName(std::wstring_view name)
{
    std::size_t const slash = name.find_last_of(L"\\/");
    if (slash != std::wstring_view::npos)
        name.remove_prefix(slash + 1);
    std::wstring out;
    for (wchar_t const c : name)
        out += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    if (!out.empty() && out.find(L'.') == std::wstring::npos)
        out += L".dll";
    return out;
}

void Fill(Table& table, ModuleText const* texts, std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        if (texts[k].text)
            table.texts[texts[k].language].emplace(texts[k].id, std::wstring_view(texts[k].text));
    }
}

// What a handle is beyond its value: the file behind it or the built-in's
// name. Found without holding the registry, since it asks the loader.
struct ModuleKey {
    std::uintptr_t base = 0;
    std::string path;
    std::wstring builtin;
};

ModuleKey KeyOf(HMODULE module)
{
    constexpr DWORD kNameSize = 1024;
    ModuleKey key;
    key.base = reinterpret_cast<std::uintptr_t>(module);
    key.path = Resolved(ModuleHostPath(module));
    if (key.path.empty()) {
        wchar_t name[kNameSize];
        DWORD const n = GetModuleFileNameW(module, name, kNameSize);
        if (n > 0 && n < kNameSize)
            key.builtin = CanonicalName(std::wstring_view(name, n));
    }
    return key;
}

bool Matches(Table const& table, ModuleKey const& key)
{
    if (table.base != 0 && table.base == key.base)
        return true;
    if (!table.path.empty() && table.path == key.path)
        return true;
    return !table.builtin.empty() && table.builtin == key.builtin;
}

// Whether a language of the tables has the unit: the block of an id for
// strings, any text at all for messages.
bool HasUnit(std::vector<Table const*> const& tables, LANGID language, TextTable kind, DWORD id)
{
    for (Table const* t : tables) {
        auto const found = t->texts.find(language);
        if (found == t->texts.end())
            continue;
        if (kind == TextTable::Messages)
            return !found->second.empty();
        DWORD const first = id & ~0xFu;
        auto const at = found->second.lower_bound(first);
        if (at != found->second.end() && at->first <= (first | 0xFu))
            return true;
    }
    return false;
}

bool Lookup(std::vector<Table const*> const& tables, LANGID language, DWORD id, std::wstring_view& text)
{
    for (Table const* t : tables) {
        auto const found = t->texts.find(language);
        if (found == t->texts.end())
            continue;
        auto const entry = found->second.find(id);
        if (entry != found->second.end()) {
            text = entry->second;
            return true;
        }
    }
    return false;
}

bool SameVersion(FileTables const& f, struct stat const& st)
{
    return f.device == st.st_dev && f.inode == st.st_ino && f.size == st.st_size &&
           f.modified.tv_sec == st.st_mtim.tv_sec && f.modified.tv_nsec == st.st_mtim.tv_nsec;
}

void FillFrom(Table& table, std::deque<std::wstring>& storage,
              std::map<WORD, std::map<DWORD, std::wstring>> const& source)
{
    for (auto const& [language, entries] : source) {
        auto& target = table.texts[language];
        for (auto const& [id, text] : entries) {
            storage.push_back(text);
            target.emplace(id, std::wstring_view(storage.back()));
        }
    }
}

// The file's table of that kind, read when this version of the file has not
// been seen; null when the file carries none. Called without the lock held.
Table const* TableOfFile(Registry& r, std::string const& path, TextTable kind)
{
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    auto const pick = [kind](FileTables const& f) -> Table const* {
        Table const& t = kind == TextTable::Messages ? f.messages : f.strings;
        return t.texts.empty() ? nullptr : &t;
    };
    {
        std::shared_lock lock(r.mutex);
        auto const found = r.files.find(path);
        if (found != r.files.end()) {
            for (auto const& f : found->second) {
                if (SameVersion(*f, st))
                    return pick(*f);
            }
        }
    }
    auto entry = std::make_unique<FileTables>();
    entry->device = st.st_dev;
    entry->inode = st.st_ino;
    entry->size = st.st_size;
    entry->modified = st.st_mtim;
    entry->messages.kind = TextTable::Messages;
    entry->strings.kind = TextTable::Strings;
    if (std::optional<resources::Tables> const read = resources::ReadFileTables(path)) {
        FillFrom(entry->messages, entry->storage, read->messages);
        FillFrom(entry->strings, entry->storage, read->strings);
    }
    std::unique_lock lock(r.mutex);
    auto& versions = r.files[path];
    for (auto const& f : versions) {
        if (SameVersion(*f, st))
            return pick(*f); // another thread read it meanwhile
    }
    versions.push_back(std::move(entry));
    return pick(*versions.back());
}

} // namespace

ModuleTextRegistration::ModuleTextRegistration(TextTable kind, ModuleText const* texts, std::size_t count)
{
    auto table = std::make_unique<Table>();
    table->kind = kind;
    if (auto const m = ModuleContaining(reinterpret_cast<std::uintptr_t>(texts))) {
        table->base = m->base;
        table->path = Resolved(m->path);
    }
    m_module = reinterpret_cast<HMODULE>(table->base);
    Fill(*table, texts, count);
    Registry& r = TheRegistry();
    std::unique_lock lock(r.mutex);
    table->cookie = r.nextCookie++;
    m_cookie = table->cookie;
    r.tables.push_back(std::move(table));
}

ModuleTextRegistration::~ModuleTextRegistration()
{
    Registry& r = TheRegistry();
    std::unique_lock lock(r.mutex);
    std::erase_if(r.tables, [&](std::unique_ptr<Table> const& t) { return t->cookie == m_cookie; });
}

void RegisterBuiltinModuleTexts(std::wstring_view moduleName, TextTable kind, ModuleText const* texts,
                                std::size_t count)
{
    auto table = std::make_unique<Table>();
    table->kind = kind;
    table->builtin = CanonicalName(moduleName);
    Fill(*table, texts, count);
    Registry& r = TheRegistry();
    std::unique_lock lock(r.mutex);
    table->cookie = r.nextCookie++;
    r.tables.push_back(std::move(table));
}

namespace texts {

DWORD Find(HMODULE module, TextTable kind, DWORD id, LANGID language, std::wstring_view& text)
{
    if (!module)
        module = GetModuleHandleW(nullptr);
    std::vector<LANGID> candidates;
    bool anyLanguage = false;
    if (language == 0 || kind == TextTable::Strings) {
        candidates = UiLanguageSearchOrder();
        anyLanguage = true;
    } else {
        if (language == LANG_USER_DEFAULT)
            language = GetUserDefaultUILanguage();
        else if (language == LANG_SYSTEM_DEFAULT)
            language = GetSystemDefaultUILanguage();
        candidates = {language, MAKELANGID(PRIMARYLANGID(language), SUBLANG_NEUTRAL),
                      MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)};
    }

    Registry& r = TheRegistry();
    // A loaded module is found by its handle alone; only data-file handles and
    // built-ins need the loader's word on what they are.
    std::shared_lock lock(r.mutex);
    std::vector<Table const*> tables;
    auto const base = reinterpret_cast<std::uintptr_t>(module);
    for (auto const& t : r.tables) {
        if (t->kind == kind && t->base != 0 && t->base == base)
            tables.push_back(t.get());
    }
    if (tables.empty()) {
        lock.unlock();
        ModuleKey const key = KeyOf(module);
        lock.lock();
        for (auto const& t : r.tables) {
            if (t->kind == kind && Matches(*t, key))
                tables.push_back(t.get());
        }
        if (tables.empty()) {
            // Nothing registered: the tables the file itself carries, which
            // is all a library loaded as a data file can offer.
            lock.unlock();
            Table const* const fromFile = TableOfFile(r, key.path, kind);
            lock.lock();
            if (fromFile)
                tables.push_back(fromFile);
        }
    }
    if (tables.empty())
        return ERROR_RESOURCE_TYPE_NOT_FOUND;

    int chosen = -1;
    for (LANGID const c : candidates) {
        if (HasUnit(tables, c, kind, id)) {
            chosen = c;
            break;
        }
    }
    if (chosen < 0 && anyLanguage) {
        // Last, whatever language has it, the lowest first.
        int lowest = INT_MAX;
        for (Table const* t : tables) {
            for (auto const& [lang, entries] : t->texts) {
                if (lang < lowest && HasUnit(tables, lang, kind, id))
                    lowest = lang;
            }
        }
        if (lowest != INT_MAX)
            chosen = lowest;
    }
    if (chosen < 0) {
        if (kind == TextTable::Strings)
            return ERROR_RESOURCE_NAME_NOT_FOUND;
        return anyLanguage ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_RESOURCE_LANG_NOT_FOUND;
    }
    text = {};
    if (!Lookup(tables, static_cast<LANGID>(chosen), id, text) && kind == TextTable::Messages)
        return ERROR_MR_MID_NOT_FOUND;
    return 0;
}

} // namespace texts
} // namespace platform
