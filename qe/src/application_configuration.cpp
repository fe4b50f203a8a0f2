#include "qe/application_configuration.h"

#include <exception>
#include <utility>

#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/bstr.h"

namespace qe {

CApplicationConfiguration::CApplicationConfiguration(CApplicationConfiguration const& other)
    : SmartPtrObj(other), m_lock(other.m_lock), m_variables(other.m_variables), m_lastError(other.m_lastError)
{
}

CApplicationConfiguration::CApplicationConfiguration(CApplicationConfiguration&& other) noexcept
    : SmartPtrObj(other), m_variables(std::move(other.m_variables)), m_lastError(std::move(other.m_lastError))
{
}

CApplicationConfiguration& CApplicationConfiguration::operator=(CApplicationConfiguration const& other)
{
    SmartPtrObj::operator=(other);
    m_lock = other.m_lock;
    m_variables = other.m_variables;
    m_lastError = other.m_lastError;
    return *this;
}

CApplicationConfiguration& CApplicationConfiguration::operator=(CApplicationConfiguration&& other) noexcept
{
    SmartPtrObj::operator=(other);
    m_lock = other.m_lock;
    m_variables = std::move(other.m_variables);
    m_lastError = std::move(other.m_lastError);
    return *this;
}

CApplicationConfiguration::~CApplicationConfiguration() = default;

bool CApplicationConfiguration::ReadConfiguration(std::wstring const& filePath, std::wstring const& nodePath)
{
    TLock const guard(m_lock);
    m_lastError.clear();
    try {
        xml::pdocument doc;
        if (!doc.load_xml(as_string(filePath, 0))) {
            m_lastError = "The configuration file could not be loaded: " + as_string(doc.get_parse_error().reason, 0);
            return false;
        }
        xml::pnode const node = doc >> xml::node(_bstr_t(std::wstring_view(nodePath)));
        if (!node.valid())
            return true;
        // Read apart first, so that a node that fails halfway changes nothing.
        std::map<std::string, _value_t> read;
        node >> read;
        for (auto& [name, value] : read)
            m_variables[name] = std::move(value);
        return true;
    } catch (std::exception const& e) {
        // A node that cannot be read is a failure, not a configuration
        // without settings: the caller must not go on with its defaults
        // believing the file said nothing.
        m_lastError = e.what();
        return false;
    }
}

std::string CApplicationConfiguration::GetLastReadError() const
{
    TLock const guard(m_lock);
    return m_lastError;
}

template <class T>
bool CApplicationConfiguration::Read(std::string const& name, T& out) const
{
    TLock const guard(m_lock);
    auto const found = m_variables.find(name);
    if (found == m_variables.end())
        return false;
    out = static_cast<T>(found->second);
    return true;
}

bool CApplicationConfiguration::ReadVariable(std::string const& name, _value_t& out) const
{
    TLock const guard(m_lock);
    auto const found = m_variables.find(name);
    if (found == m_variables.end())
        return false;
    out = found->second;
    return true;
}

bool CApplicationConfiguration::ReadVariable(std::string const& name, int& out) const { return Read(name, out); }
bool CApplicationConfiguration::ReadVariable(std::string const& name, ULONG& out) const { return Read(name, out); }
bool CApplicationConfiguration::ReadVariable(std::string const& name, bool& out) const { return Read(name, out); }
bool CApplicationConfiguration::ReadVariable(std::string const& name, std::wstring& out) const
{
    return Read(name, out);
}

int CApplicationConfiguration::GetVariable(std::string const& name, int defaultValue) const
{
    TLock const guard(m_lock);
    int value = defaultValue;
    ReadVariable(name, value);
    return value;
}

ULONG CApplicationConfiguration::GetVariable(std::string const& name, ULONG defaultValue) const
{
    TLock const guard(m_lock);
    ULONG value = defaultValue;
    ReadVariable(name, value);
    return value;
}

bool CApplicationConfiguration::GetVariable(std::string const& name, bool defaultValue) const
{
    TLock const guard(m_lock);
    bool value = defaultValue;
    ReadVariable(name, value);
    return value;
}

std::wstring CApplicationConfiguration::GetVariable(std::string const& name, std::wstring const& defaultValue) const
{
    TLock const guard(m_lock);
    std::wstring value = defaultValue;
    ReadVariable(name, value);
    return value;
}

std::wstring CApplicationConfiguration::GetVariable(std::string const& name, wchar_t const* defaultValue) const
{
    return GetVariable(name, std::wstring(defaultValue ? defaultValue : L""));
}

} // namespace qe
