#include "wrenfold/config.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <string>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "platform/host_path.h"
#include "platform/windows_path.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "wrenfold/messages.h"
#include "wrenfold/trace.h"

namespace change {

namespace {

constexpr wchar_t kServerKey[] = L"SOFTWARE\\Brelmont\\Vantorel\\Server\\Security Server";
constexpr wchar_t kInstallDirValue[] = L"VelixServerInstallDir";
constexpr wchar_t kDbPath[] = L"/ServerConfiguration/Properties/DB";
constexpr wchar_t kDbPathFromDocument[] = L"ServerConfiguration/Properties/DB";
constexpr wchar_t kDefaultSchema[] = L"VT7_SERVER_SCHEMA";

void TraceWarning(wchar_t const* format, wchar_t const* a, wchar_t const* b = nullptr)
{
    SmartPtr<qe::ITraceService> const trace = wrenfold::TraceService();
    if (trace)
        trace->WriteTrace(qe::ITraceService::Exception, format, a, b);
}

// The path in the ANSI code page, or nothing when the page cannot hold it: a
// lossy form would name another file.
bool AnsiPath(std::wstring const& path, std::string& narrow)
{
    try {
        narrow = as_string(path, 0);
        return !narrow.empty() && as_wstring(narrow, 0) == path;
    } catch (EGeneric const&) {
        return false;
    }
}

// A string value of the key: REG_SZ or REG_EXPAND_SZ (not expanded), ending
// in a NUL character; anything else is ERROR_INVALID_DATA.
LSTATUS QueryString(HKEY key, wchar_t const* name, std::wstring& text)
{
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS)
        return status;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return ERROR_INVALID_DATA;
    std::vector<BYTE> data(size, 0);
    status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    if (status != ERROR_SUCCESS)
        return status;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return ERROR_INVALID_DATA;
    data.resize(size);
    if (size == 0) {
        text.clear();
        return ERROR_SUCCESS;
    }
    if (size % 2 != 0 || data[size - 1] != 0 || data[size - 2] != 0)
        return ERROR_INVALID_DATA;
    text = platform::FromUtf16LeBytes(data.data(), data.size());
    text.resize(text.find(L'\0'));
    return ERROR_SUCCESS;
}

class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    RegistryKey(RegistryKey const&) = delete;
    RegistryKey& operator=(RegistryKey const&) = delete;
    HKEY* Out() { return &m_key; }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// Writes the document beside the file and puts it in the file's place, so a
// save that fails half-way (a full disk) leaves the old file whole. The new
// file keeps the old one's owner and permissions, so the server still reads
// it; a linked file is replaced where it lies, the link kept.
bool ReplaceFile(xml::pdocument const& document, std::wstring const& path)
{
    std::string const named = platform::HostPathFromWindows(path);
    if (named.empty())
        return false;
    std::error_code error;
    std::string const host =
        std::filesystem::is_symlink(named, error) ? std::filesystem::canonical(named, error).string() : named;
    if (error)
        return false;
    struct stat original {};
    if (::stat(host.c_str(), &original) != 0)
        return false;
    std::string const tempHost = host + ".saving." + std::to_string(::getpid());
    std::wstring const tempPath = platform::WindowsPathFromHost(tempHost);
    std::string tempNarrow;
    if (tempPath.empty() || !AnsiPath(tempPath, tempNarrow))
        return false;
    bool done = document.save_xml(tempNarrow);
    if (done && ::chown(tempHost.c_str(), original.st_uid, original.st_gid) != 0)
        done = original.st_uid == ::geteuid();
    if (done)
        done = ::chmod(tempHost.c_str(), original.st_mode & 07777) == 0;
    if (done) {
        int const fd = ::open(tempHost.c_str(), O_RDONLY | O_CLOEXEC);
        done = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
    }
    if (done)
        done = ::rename(tempHost.c_str(), host.c_str()) == 0;
    if (!done)
        ::unlink(tempHost.c_str());
    return done;
}

} // namespace

CConfig::CConfig(std::wstring const& path)
    : m_path(path), m_serverRoot(ReadServerRoot()), m_document(ReadXml(path)),
      m_db(m_document.get_checked_node(kDbPath)), m_crypto(std::make_unique<CCrypto>())
{
}

CConfig::~CConfig() = default;

std::wstring CConfig::ReadServerRoot()
{
    static constexpr char kFunction[] = "change::CConfig::ReadServerRoot";
    RegistryKey key;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, key.Out());
    if (status != ERROR_SUCCESS) {
        TraceWarning(L"[change::CConfig::ReadServerRoot] Can't open Registry Key: %s\n", kServerKey);
        qe::Guard::ThrowArgumentException(
            kServerKey,
            FormatResourceMessage(wrenfold::msg::RegistryKeyFailed, static_cast<DWORD>(status), kServerKey),
            QE_THROW_PLACE(kFunction));
    }
    std::wstring text;
    status = QueryString(key.Get(), kInstallDirValue, text);
    if (status != ERROR_SUCCESS) {
        TraceWarning(L"[change::CConfig::ReadServerRoot] Can't open Registry Value: %s\\%s\n", kServerKey,
                     kInstallDirValue);
        qe::Guard::ThrowArgumentException(kInstallDirValue,
                                          FormatResourceMessage(wrenfold::msg::RegistryValueFailed,
                                                                static_cast<DWORD>(status), kInstallDirValue,
                                                                kServerKey),
                                          QE_THROW_PLACE(kFunction));
    }
    return text;
}

xml::pdocument CConfig::ReadXml(std::wstring const& path)
{
    std::string narrow;
    xml::pdocument document;
    if (!AnsiPath(path, narrow) || !document.load_xml(narrow)) {
        TraceWarning(L"[change::CConfig::ReadXml] Can't open XML file: %s\n", path.c_str());
        qe::Guard::ThrowArgumentException(path, FormatResourceMessage(wrenfold::msg::XmlOpenFailed, path),
                                          QE_THROW_PLACE("change::CConfig::ReadXml"));
    }
    return document;
}

std::wstring CConfig::GetServerRoot() const { return m_serverRoot; }
std::wstring CConfig::GetConfigFilePath() const { return m_serverRoot + L"ServerConfig.xml"; }
std::wstring CConfig::GetDbScriptsPath() const { return m_serverRoot + L"DbScripts"; }

std::wstring CConfig::GetDataSource() const
{
    try {
        xml::pnode const attribute = m_db >> xml::attribute(L"dataSource");
        return attribute.valid() ? std::wstring(attribute.get_text()) : std::wstring();
    } catch (EGeneric const&) {
        return {};
    }
}

std::wstring CConfig::GetSchemaName() const
{
    try {
        xml::pnode const attribute = m_db >> xml::attribute(L"schemaName");
        return attribute.valid() ? std::wstring(attribute.get_text()) : std::wstring(kDefaultSchema);
    } catch (EGeneric const&) {
        return {};
    }
}

std::wstring CConfig::GetUserName() const
{
    try {
        // The protected form wins; no fall-back to the plain one when it
        // does not open (another machine's blob).
        if (xml::pnode const protectedName = m_db >> xml::attribute(L"userNameEx"); protectedName.valid())
            return m_crypto->Decrypt(_value_t(protectedName.get_text()));
        if (xml::pnode const plainName = m_db >> xml::attribute(L"userName"); plainName.valid())
            return std::wstring(plainName.get_text());
        return {};
    } catch (EGeneric const&) {
        return {};
    }
}

void CConfig::SaveConnectionInfo(std::wstring const& dataSource, std::wstring const& schemaName,
                                 qe::SecureBuf<wchar_t> const& userName, qe::SecureBuf<wchar_t> const& password)
{
    static constexpr char kFunction[] = "change::CConfig::SaveConnectionInfo";
    std::string narrow;
    xml::pdocument document;
    if (!AnsiPath(m_path, narrow) || !document.load_xml(narrow)) {
        TraceWarning(L"[change::CConfig::SaveConnectionInfo] Can't open XML file: %s\n", m_path.c_str());
        qe::Guard::ThrowNullArgumentException(L"ServerConfig.xml",
                                              FormatResourceMessage(wrenfold::msg::XmlSaveFailed, m_path),
                                              QE_THROW_PLACE(kFunction));
    }
    xml::pnode db = document >> xml::node(kDbPathFromDocument, L"");
    if (!db.valid()) {
        TraceWarning(L"[change::CConfig::SaveConnectionInfo] Not valid XML file: %s\n", m_path.c_str());
        qe::Guard::ThrowArgumentException(kDbPathFromDocument, LoadResourceString(wrenfold::msg::XmlNotValid),
                                          QE_THROW_PLACE(kFunction));
    }
    for (wchar_t const* name : {L"userName", L"dataSource", L"schemaName"}) {
        if (xml::pnode const attribute = db >> xml::attribute(name, L""); attribute.valid())
            db.remove(attribute);
    }
    // Both secrets are protected before anything is written, so a failing
    // protection leaves nothing half-set.
    std::wstring const storedUser = m_crypto->Encrypt(userName);
    std::wstring const storedPassword = m_crypto->Encrypt(password);
    (db << xml::attribute(L"userNameEx", L"")) << storedUser;
    (db << xml::attribute(L"userPassword", L"")) << storedPassword;
    (db << xml::attribute(L"dataSource", L"")) << dataSource;
    (db << xml::attribute(L"schemaName", L"")) << schemaName;
    if (!ReplaceFile(document, m_path)) {
        TraceWarning(L"[change::CConfig::SaveConnectionInfo] Can't save XML file: %s\n", m_path.c_str());
        qe::Guard::ThrowNullArgumentException(L"ServerConfig.xml",
                                              FormatResourceMessage(wrenfold::msg::XmlSaveFailed, m_path),
                                              QE_THROW_PLACE(kFunction));
    }
}

} // namespace change
