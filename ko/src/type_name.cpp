#include "ko/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <unordered_map>

#include "ko/smart_ptr.h"
#include "ko/time.h"
#include "ko/value.h"
#include "platform/bstr.h"

namespace ko {

namespace {

// Keyed by the mangled name, copied: a type registered by a library that is
// later unloaded leaves its type_info and its name text behind, and a key or
// a value pointing there is read at the next lookup or rehash. Texts are kept
// for the life of the process (printable_type_name_c hands them out).
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, char const*> names;
    std::deque<std::string> texts;

    static std::string Key(std::type_info const& type) { return type.name(); }

    char const* Keep(char const* text)
    {
        for (std::string const& kept : texts)
            if (kept == text)
                return kept.c_str();
        return texts.emplace_back(text).c_str();
    }

    Registry()
    {
        // The spelling the Windows compiler gives these types.
        std::pair<std::type_info const&, char const*> const builtIn[] = {
            {typeid(void), "void"},
            {typeid(int), "int"},
            {typeid(ULONG), "unsigned long"},
            {typeid(long long), "__int64"},
            {typeid(unsigned long long), "unsigned __int64"},
            {typeid(bool), "bool"},
            {typeid(double), "double"},
            {typeid(char), "char"},
            {typeid(wchar_t), "wchar_t"},
            {typeid(std::string), "class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >"},
            {typeid(std::wstring),
             "class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> >"},
            {typeid(_bstr_t), "class _bstr_t"},
            {typeid(_time_t), "class _time_t"},
            {typeid(SmartPtrObj), "class SmartPtrObj"},
            {typeid(SmartPtr<SmartPtrObj>), "class SmartPtr<class SmartPtrObj>"},
            {typeid(SmartPtr<SmartPtrObj const>), "class SmartPtr<class SmartPtrObj const >"},
            {typeid(_value_t_data*), "class _value_t_data *"},
            {typeid(_value_t_data const*), "class _value_t_data const *"},
            {typeid(_value_t), "class _value_t"},
        };
        // Ours, which outlive everything: no copy needed.
        for (auto const& [type, name] : builtIn)
            names.emplace(Key(type), name);
    }
};

Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

std::string Demangled(std::type_info const& type)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    std::string name = status == 0 && text ? text.get() : type.name();
    // Class types read as the Windows compiler writes them.
    if (dynamic_cast<abi::__class_type_info const*>(&type))
        name.insert(0, "class ");
    return name;
}

} // namespace

std::string printable_type_name(std::type_info const& type)
{
    Registry& r = TheRegistry();
    {
        std::lock_guard lock(r.mutex);
        auto const it = r.names.find(Registry::Key(type));
        if (it != r.names.end())
            return it->second;
    }
    return Demangled(type);
}

char const* printable_type_name_c(std::type_info const& type)
{
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    std::string key = Registry::Key(type);
    auto const it = r.names.find(key);
    if (it != r.names.end())
        return it->second;
    char const* text = r.texts.emplace_back(Demangled(type)).c_str();
    r.names.emplace(std::move(key), text);
    return text;
}

void register_type_name(std::type_info const& type, char const* name)
{
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.names[Registry::Key(type)] = r.Keep(name);
}

} // namespace ko
