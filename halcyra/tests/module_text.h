#pragma once
// A text of the server module's message table, as the server loads it.

#include <string>

#include "halcyra.h"
#include "qe/messages.h"

namespace halcyra_test {

inline std::wstring ModuleText(unsigned id)
{
    return qe::LoadModuleString(qe::ModuleOfAddress(reinterpret_cast<void const*>(&Halcyra::TerminateLostSession)),
                                id);
}

} // namespace halcyra_test
