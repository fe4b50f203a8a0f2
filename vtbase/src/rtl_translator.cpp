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
    // Making the error object needs memory too: should that fail as well,
    // the plain std::bad_alloc goes out instead of a handler calling itself.
    static thread_local bool inHandler = false;
    if (inHandler)
        throw std::bad_alloc();
    struct Reset {
        ~Reset() { inHandler = false; }
    } const reset;
    inHandler = true;
    ThrowError(0x8007000Eu, L"" __FILE__, __LINE__, L"operator new");
}

} // namespace VtBase
