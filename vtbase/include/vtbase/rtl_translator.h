#pragma once
// The runtime-failure translator of a plain export: while one is alive,
// operator new that finds no memory raises CVtError 0x8007000E instead of
// std::bad_alloc. The new handler is process-wide, so translators alive on
// several threads at once share one installation: the first saves the
// handler in place and installs the translating one, the last puts the
// saved one back.

namespace VtBase {

class CRTLTranslator {
public:
    CRTLTranslator();
    ~CRTLTranslator();
    CRTLTranslator(CRTLTranslator const&) = delete;
    CRTLTranslator& operator=(CRTLTranslator const&) = delete;

    // The handler installed while a translator is alive. Should memory run
    // out while it makes the error object, it throws std::bad_alloc.
    static void NewHandler();
};

} // namespace VtBase
