// The native number of a failure from its SQLSTATE and message text: the first
// byte picks the stage and the lost flag, five bytes the state, the rest the
// message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pg_native_error.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 6)
        return 0;
    auto const stage = data[0] & 1 ? oledb::FailureStage::Connect : oledb::FailureStage::Statement;
    std::string_view const state(reinterpret_cast<char const*>(data + 1), 5);
    std::string_view const message(reinterpret_cast<char const*>(data + 6), size - 6);
    DWORD const native = oledb::ClassifyFailure(stage, state, message, (data[0] & 2) != 0);
    switch (native) {
    case 0:
    case 17:
    case 102:
    case 1205:
    case 2627:
    case 4060:
    case 10054:
    case 18456:
        break;
    default:
        __builtin_trap();
    }
    return 0;
}
