#pragma once
// Printable type names as the system shows them: the Windows compiler's
// spelling ("int", "__int64", "class std::basic_string<char,...>"), fixed
// per type rather than taken from this compiler's run-time type information.

#include <string>
#include <typeinfo>

namespace ko {

// The registered name of a type; other class types give "class " and their
// qualified name, other types their plain name.
std::string printable_type_name(std::type_info const& type);

// The same text, kept for the life of the process.
char const* printable_type_name_c(std::type_info const& type);

// Registers the printable name of a type; the text is copied, so a library
// that registers its types may be unloaded again.
void register_type_name(std::type_info const& type, char const* name);

template <class T>
struct type_name_registration {
    explicit type_name_registration(char const* name) { register_type_name(typeid(T), name); }
};

} // namespace ko
