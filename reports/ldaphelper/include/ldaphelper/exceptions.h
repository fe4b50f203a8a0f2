#pragma once
// How the directory layer reports failures: the exception classes and the
// handler through which every failed call is raised.

#include <exception>
#include <sstream>
#include <string>

#include "platform/types.h"

namespace LdapHelper {

class IExceptionHandler {
public:
    // Throws for the code (an LDAP result code, a Win32 code or an HRESULT).
    virtual void raise(ULONG code, std::string const& detail, char const* file, int line) = 0;

protected:
    ~IExceptionHandler() = default;
};

// Both the default handler and what it throws for every code but 49 and 50.
class CExceptionHandler : public std::exception, public IExceptionHandler {
public:
    CExceptionHandler() = default;
    CExceptionHandler(CExceptionHandler const&) = default;
    CExceptionHandler& operator=(CExceptionHandler const&) = default;
    ~CExceptionHandler() override = default;

    char const* what() const noexcept override { return message.c_str(); }

    // Appends the value as a default-formatted stream writes it.
    template <class T>
    CExceptionHandler& operator<<(T const& value)
    {
        std::ostringstream text;
        text << value;
        message += text.str();
        return *this;
    }

    [[noreturn]] void raise(ULONG code, std::string const& detail, char const* file, int line) override;

    std::string message;
};

class access_denied_exception : public std::exception {
public:
    access_denied_exception(char const* file, int line);
    char const* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

class invalid_credentials_exception : public access_denied_exception {
public:
    invalid_credentials_exception(char const* file, int line) : access_denied_exception(file, line) {}
};

class size_limit_exception : public std::exception {
public:
    size_limit_exception(char const* file, int line);
    char const* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

extern CExceptionHandler default_exception_handler;
extern IExceptionHandler* const exception_handler;

// Raises through exception_handler and, should it return, through the
// default handler, which always throws.
[[noreturn]] void raise_error(ULONG code, std::string const& detail, char const* file, int line);

// False for the codes after which a search simply found nothing: 1, 10, 32, 94.
bool is_search_error(ULONG code);

} // namespace LdapHelper
