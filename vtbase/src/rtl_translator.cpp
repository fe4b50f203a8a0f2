#include "vtbase/rtl_translator.h"

#include <cstddef>
#include <mutex>
#include <new>

#include "vtbase/vt_error.h"

namespace VtBase {

namespace {

struct RtlTranslatorState {
    std::mutex lock;
    std::size_t active = 0;
    std::new_handler saved = nullptr;
};

RtlTranslatorState& RtlState()
{
    static RtlTranslatorState state;
    return state;
}

} // namespace

CRTLTranslator::CRTLTranslator()
{
    RtlTranslatorState& state = RtlState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.active++ == 0)
        state.saved = std::set_new_handler(&CRTLTranslator::NewHandler);
}

CRTLTranslator::~CRTLTranslator()
{
    RtlTranslatorState& state = RtlState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (--state.active == 0) {
        std::set_new_handler(state.saved);
        state.saved = nullptr;
    }
}

void CRTLTranslator::NewHandler()
{
    ThrowError(0x8007000Eu, L"" __FILE__, __LINE__, L"operator new");
}

} // namespace VtBase
