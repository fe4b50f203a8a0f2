// A library that registers a type name of its own, loaded and unloaded by the
// type name tests. The class has a key function, so its type information is
// the library's own and goes with it when the library is unloaded.
#include <typeinfo>

#include "ko/type_name.h"

namespace ko_type_name_plugin {

class PluginThing {
public:
    virtual ~PluginThing();
};

PluginThing::~PluginThing() = default;

ko::type_name_registration<PluginThing> const g_name("class PluginThing");

} // namespace ko_type_name_plugin

// Its type information, through an entry a C caller can name.
extern "C" __attribute__((visibility("default"))) void const* ko_type_name_plugin_type()
{
    return &typeid(ko_type_name_plugin::PluginThing);
}
