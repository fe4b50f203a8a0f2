#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <typeinfo>
#include <utility>

#include "ko/type_name.h"

namespace ko_type_name_test {

template <int N>
struct TypeNameTag {};

} // namespace ko_type_name_test

namespace {

using ko_type_name_test::TypeNameTag;

// Names worked out for many new types, which grows the registry past a
// rehash of every entry it holds.
template <int... N>
void NameMany(std::integer_sequence<int, N...>)
{
    char const* const names[] = {ko::printable_type_name_c(typeid(TypeNameTag<N>))...};
    EXPECT_NE(names[0], nullptr);
}

using PluginType = void const* (*)();

// A plug-in registers its types when it is loaded and may be unloaded again,
// as the dialog does with the database library it loads per connection: what
// it registered must not be read from where the library was.
TEST(TypeNames, ALibraryThatRegisteredANameMayBeUnloadedAndLoadedAgain)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        void* library = dlopen(KO_TYPE_NAME_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto const entry = reinterpret_cast<PluginType>(dlsym(library, "ko_type_name_plugin_type"));
        ASSERT_NE(entry, nullptr) << dlerror();
        std::type_info const& type = *static_cast<std::type_info const*>(entry());
        EXPECT_EQ(ko::printable_type_name(type), "class PluginThing");
        EXPECT_STREQ(ko::printable_type_name_c(type), "class PluginThing");
        ASSERT_EQ(dlclose(library), 0) << dlerror();
        if (round == 0)
            NameMany(std::make_integer_sequence<int, 300>());
    }
    EXPECT_EQ(ko::printable_type_name(typeid(int)), "int");
    EXPECT_EQ(ko::printable_type_name(typeid(TypeNameTag<7>)), "class ko_type_name_test::TypeNameTag<7>")
        << "the names worked out on the way stay";
}

} // namespace
