#pragma once
// The exception family of the whole system. An EGeneric carries no fixed
// fields, only an ordered list of named values ("Text", "Code", "SourceFile"...)
// that handlers read and extend and that travel to clients as they stand.

#include <exception>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ko/value.h"

struct IErrorInfo;
class _com_error;
struct EXCEPTION_POINTERS;
struct CONTEXT;

using named_value = std::pair<std::string, _value_t>;

class EGeneric : public std::exception {
public:
    EGeneric() = default;
    EGeneric(named_value const& v1);
    EGeneric(named_value const& v1, named_value const& v2);
    EGeneric(named_value const& v1, named_value const& v2, named_value const& v3);
    EGeneric(named_value const& v1, named_value const& v2, named_value const& v3, named_value const& v4);
    EGeneric(named_value const& v1, named_value const& v2, named_value const& v3, named_value const& v4,
             named_value const& v5);
    EGeneric(named_value const& v1, named_value const& v2, named_value const& v3, named_value const& v4,
             named_value const& v5, named_value const& v6);
    EGeneric(EGeneric const& other);
    EGeneric& operator=(EGeneric const& other);
    ~EGeneric() override;

    // Names compare without regard to ASCII case; the first pair of a name wins.
    void put_value(std::string const& name, _value_t const& value);
    _value_t get_value(std::string const& name) const;
    _value_t& operator[](std::string const& name);
    std::vector<named_value> const& values() const noexcept { return m_values; }
    // Swaps the named pair with the last one (keeps "Stack" at the end).
    void move_to_end(std::string const& name);

    // A crash dump ("MiniDump") and, with the stack switch on, "ModuleName",
    // "AddressName" and "Stack" of the fault; see ko/structured_exception.h.
    void add_crash_info(EXCEPTION_POINTERS* pointers);
    // The throw site's location and stack (context: another point, or null).
    void add_stack_info(CONTEXT const* context);

    // All values as "Name: value" lines (a sole "Text" pair as its bare text).
    // The text belongs to this exception and stays valid until it is changed
    // or destroyed; it never raises.
    char const* what() const noexcept override;

protected:
    void append(named_value const& value) { m_values.push_back(value); }

private:
    std::vector<named_value> m_values;
    mutable std::string m_what;
};

// A Win32 failure: "Code", then the system's "Text" for it, then the caller's pairs.
class ESystemException : public EGeneric {
public:
    explicit ESystemException(int code);
    ESystemException(int code, named_value const& v1);
    ESystemException(int code, named_value const& v1, named_value const& v2);
};

// Raises ESystemException with the calling thread's last Win32 error.
[[noreturn]] void ThrowSystemException();
// Raises ESystemException with the wait time-out code 258.
[[noreturn]] void ThrowTimeoutException();

// A COM failure: "Code", "HRESULT" (hexadecimal), and when available "Text",
// "Description" and "Source".
class EComException : public EGeneric {
public:
    EComException(HRESULT hr, IErrorInfo* info);
    explicit EComException(_com_error const& error);
};

// Builds EComException from the HRESULT and the error information (which it
// releases) and throws it. Installed as the COM support's error handler by
// install_com_error_handler().
[[noreturn]] void com_error_handler(HRESULT hr, IErrorInfo* info);
void install_com_error_handler();

class EBadCastException : public EGeneric {
public:
    EBadCastException(std::type_info const& from, std::type_info const& to);
    EBadCastException(std::type_info const& from, std::type_info const& to, std::type_info const& real);
};

class ENotImplemented : public EGeneric {
public:
    ENotImplemented(char const* function, char const* file, int line);
};

class ERuntimeException : public EGeneric {
public:
    ERuntimeException(int code, named_value const& v1);
    ERuntimeException(int code, named_value const& v1, named_value const& v2);
};

// Raised to end a thread body; deliberately not an EGeneric.
class EThreadInterrupt {};
