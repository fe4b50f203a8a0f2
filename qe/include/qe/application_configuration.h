#pragma once
// An application's configuration variables: named, typed values read from one
// node of an XML configuration file (each child element one variable, typed
// with dt:dt as the XML value layer writes them) and then looked up by name.
// Every operation holds the object's own critical section, so components on
// several threads may query it at once.

#include <map>
#include <string>

#include "ko/critical_section.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "platform/types.h"

namespace qe {

class CApplicationConfiguration : public SmartPtrObj {
public:
    CApplicationConfiguration() = default;
    // Copies and moves do not lock either object: copy only what no other
    // thread is using. Each object keeps a critical section of its own.
    CApplicationConfiguration(CApplicationConfiguration const& other);
    CApplicationConfiguration(CApplicationConfiguration&& other) noexcept;
    CApplicationConfiguration& operator=(CApplicationConfiguration const& other);
    CApplicationConfiguration& operator=(CApplicationConfiguration&& other) noexcept;
    ~CApplicationConfiguration() override;

    // Reads the children of the node at nodePath (an XPath from the document)
    // of the file at filePath (a Windows path) into the variables; a name read
    // again gets the new value. True when the file loaded and the node, if it
    // is there, was read; a missing node changes nothing and is no failure.
    // False when the file cannot be loaded or the node cannot be read; the
    // variables are then unchanged and GetLastReadError says why.
    bool ReadConfiguration(std::wstring const& filePath, std::wstring const& nodePath);
    // Why the last ReadConfiguration returned false; empty after a success.
    std::string GetLastReadError() const;

    // True and the value (converted by the value type's rules) when the name
    // is there; false with out left alone otherwise. Names compare exactly.
    // A value that does not convert raises the value type's exception.
    bool ReadVariable(std::string const& name, _value_t& out) const;
    bool ReadVariable(std::string const& name, int& out) const;
    bool ReadVariable(std::string const& name, ULONG& out) const;
    bool ReadVariable(std::string const& name, bool& out) const;
    bool ReadVariable(std::string const& name, std::wstring& out) const;

    // The converted value, or the default when the name is not there.
    int GetVariable(std::string const& name, int defaultValue) const;
    ULONG GetVariable(std::string const& name, ULONG defaultValue) const;
    bool GetVariable(std::string const& name, bool defaultValue) const;
    std::wstring GetVariable(std::string const& name, std::wstring const& defaultValue) const;
    std::wstring GetVariable(std::string const& name, wchar_t const* defaultValue) const;

private:
    template <class T>
    bool Read(std::string const& name, T& out) const;

    mutable TCriticalSection m_lock;
    std::map<std::string, _value_t> m_variables;
    std::string m_lastError;
};

} // namespace qe
