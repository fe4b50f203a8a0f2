#pragma once
// The contract's exceptions. Every module that compiles the contract in reads
// the descriptions from its own string table (see dbc/library_texts.h), so the
// module defines g_hSelfInstance (qe/messages.h).

#include <cstdint>
#include <string>

#include "dbc/types.h"
#include "ko/exceptions.h"
#include "qe/messages.h"

namespace dbc {

class CDbException : public EGeneric {
public:
    CDbException() = default;
    // Keeps every named value of the other exception.
    explicit CDbException(EGeneric const& other) : EGeneric(other) {}
};

// A failure the provider library found itself: "DbLibError", then
// "DbLibErrorDescription".
class CDbLibraryException : public CDbException {
public:
    explicit CDbLibraryException(std::int32_t code)
    {
        put_value("DbLibError", _value_t(static_cast<int>(code)));
        put_value("DbLibErrorDescription", _value_t(LoadResourceString(LibraryErrorMessageId(code))));
    }
};

// A failure reported by the database or its client software; the provider's
// own class fills the named values.
class CDbNativeException : public CDbException {
public:
    CDbNativeException() = default;
    explicit CDbNativeException(EGeneric const& other) : CDbException(other) {}
};

} // namespace dbc
