// "ServerConfig.xml": reading it into the setting objects, the directories a
// console may change in it, and the rewriting of one of its elements.

#include <filesystem>
#include <string>
#include <system_error>

#include "halcyra.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "message_ids.h"
#include "platform/errors.h"
#include "platform/file_paths.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/sid.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/sid.h"
#include "qe/throw_place.h"
#include "tiberan/file_system_service.h"

namespace Halcyra {

namespace {

bool HalcyraConfigurationIsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool EndsInSeparator(std::wstring const& path) { return !path.empty() && HalcyraConfigurationIsSeparator(path.back()); }

// The XML library takes paths as narrow text in the ANSI code page.
std::string AnsiPath(std::wstring const& path) { return as_string(path); }

std::wstring Escaped(std::wstring const& text)
{
    std::wstring escaped;
    escaped.reserve(text.size());
    for (wchar_t const c : text) {
        switch (c) {
        case L'&':
            escaped += L"&amp;";
            break;
        case L'<':
            escaped += L"&lt;";
            break;
        case L'>':
            escaped += L"&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

constexpr wchar_t kProperties[] = L"/ServerConfiguration/Properties";

} // namespace

void CHalcyra::ReadConfigurationFile(std::wstring const& path)
{
    static constexpr char kFunction[] = "Halcyra::CHalcyra::ReadConfigurationFile";
    xml::pdocument document;
    if (!document.load_xml(AnsiPath(path))) {
        qe::Guard::ThrowInvalidOperationException(L"load_xml", LoadResourceString(msg::ConfigurationNotLoaded),
                                                  QE_THROW_PLACE(kFunction));
    }
    // Passwords never reach the trace: the text shows "*****" in their place.
    WriteTrace(qe::ITraceService::Information, L"[Halcyra::CHalcyra::ReadConfigurationFile] Configuration: \n%s",
               setting::MaskedConfigurationText(document).c_str());
    m_directorySetting.ReadSettings(document);
    m_dbSetting.ReadSetting(document);
    m_directoryServiceSetting.ReadSettings(document);
    m_systemSetting.ReadSetting(document);
    m_trackingSetting.ReadSetting(document);
    m_penlarkSetting.ReadSettings(document, m_directorySetting.GetInstallDirectory());
    // Every request with a file attached spools it into the temporary
    // directory, so a configured one that is missing is made, as the
    // repository's is. One that cannot be made does not stop the start: the
    // trace names it, and so does each request that then fails on it.
    std::wstring const temp = m_directorySetting.GetTempDirectory();
    std::string const hostTemp = platform::HostPathFromWindows(temp);
    std::error_code error;
    if (!hostTemp.empty() && !std::filesystem::is_directory(hostTemp, error)) {
        if (std::filesystem::create_directories(hostTemp, error) || std::filesystem::is_directory(hostTemp)) {
            WriteTrace(qe::ITraceService::Information,
                       L"[Halcyra::CHalcyra::ReadConfigurationFile] The temporary directory %s was made\n", temp.c_str());
        } else {
            WriteTrace(qe::ITraceService::Error,
                       L"[Halcyra::CHalcyra::ReadConfigurationFile] The temporary directory %s cannot be made: %s\n",
                       temp.c_str(), as_wstring(error.message()).c_str());
        }
    }
    // The temporary directory becomes the process's current one.
    SetCurrentDirectoryW(temp.c_str());
}

std::wstring CHalcyra::GetValidPath(std::wstring const& path)
{
    // The path comes from a console: a ".." step would let it name a folder
    // outside the one it spells, the base directory among them.
    for (std::size_t begin = 0; begin <= path.size();) {
        std::size_t end = path.find_first_of(L"\\/", begin);
        if (end == std::wstring::npos)
            end = path.size();
        if (path.compare(begin, end - begin, L"..") == 0) {
            qe::Guard::ThrowArgumentException(L"path", QE_THROW_PLACE("Halcyra::CHalcyra::GetValidPath"));
        }
        begin = end + 1;
    }
    bool const absolute = path.size() > 2 && ((path[1] == L':' && HalcyraConfigurationIsSeparator(path[2])) ||
                                              (path[0] == L'\\' && path[1] == L'\\'));
    std::wstring result;
    if (absolute) {
        result = path;
    } else {
        if (!m_fileSystem) {
            qe::Guard::ThrowNullPointerException(L"m_spFileSystemService",
                                                 QE_THROW_PLACE("Halcyra::CHalcyra::GetValidPath"));
        }
        result = m_fileSystem->GetBaseDirectory();
        if (!result.empty() && !EndsInSeparator(result) && !path.empty() && !HalcyraConfigurationIsSeparator(path.front())) {
            result += L'\\';
        }
        result += path;
    }
    if (!result.empty() && !EndsInSeparator(result)) {
        result += L'\\';
    }
    return result;
}

void CHalcyra::SetTempDirectory(std::wstring const& path)
{
    SetDirectory(path, L"TempDirectory", msg::TempDirectoryEmpty, L"TempDirectory",
                 "Directory for temporary files changed from [%s] to [%s]\n", m_directorySetting.GetTempDirectory(),
                 true);
}

void CHalcyra::SetArchiveDirectory(std::wstring const& path)
{
    SetDirectory(path, L"ArchiveDirectory", msg::ArchiveDirectoryEmpty, L"ArchivesDirectory",
                 "Directory for archives changed from [%s] to [%s]\n", m_directorySetting.GetArchiveDirectory(),
                 false);
}

void CHalcyra::SetRepositoryDirectory(std::wstring const& path)
{
    SetDirectory(path, L"RepositoryDirectory", msg::RepositoryDirectoryEmpty, L"RepositoryDirectory",
                 "Directory for repository changed from [%s] to [%s]\n", m_directorySetting.GetRepositoryDirectory(),
                 false);
}

void CHalcyra::SetDirectory(std::wstring const& path, wchar_t const* parameterName, unsigned int emptyMessage,
                            wchar_t const* elementName, char const* traceFormat, std::wstring const& previous,
                            bool grantAuthenticatedUsers)
{
    static constexpr char kFunction[] = "Halcyra::CHalcyra::SetDirectory";
    if (path.empty()) {
        qe::Guard::ThrowArgumentException(parameterName, LoadResourceString(emptyMessage), QE_THROW_PLACE(kFunction));
    }
    if (!m_fileSystem) {
        qe::Guard::ThrowNullPointerException(L"m_spFileSystemService", QE_THROW_PLACE(kFunction));
    }
    std::wstring directory = path;
    if (!EndsInSeparator(directory)) {
        directory += L'\\';
    }
    bool created = false;
    if (m_fileSystem->Exists(directory)) {
        if (!m_fileSystem->IsDirectory(directory)) {
            qe::Guard::ThrowSystemException(static_cast<int>(ERROR_WRITE_FAULT), QE_THROW_PLACE(kFunction));
        }
    } else {
        m_fileSystem->CreateDirectory(directory);
        created = true;
    }
    // Only a folder the server made itself is opened up: an existing one (a
    // system folder, another program's) keeps the access it has.
    if (grantAuthenticatedUsers && created) {
        SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
        PSID sid = nullptr;
        if (!AllocateAndInitializeSid(&authority, 1, 11, 0, 0, 0, 0, 0, 0, 0, &sid)) {
            qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE(kFunction));
        }
        qe::CSid const authenticatedUsers(sid);
        FreeSid(sid);
        // All file access, inherited by files and folders below.
        m_fileSystem->GrantAccess(directory, authenticatedUsers, 0x1F01FF, 3);
    }
    ChangeConfigurationElement(m_directorySetting.GetInstallDirectory() + L"ServerConfig.xml", kProperties,
                               elementName, directory, false);
    WriteTrace(qe::ITraceService::Information, traceFormat, as_string(previous).c_str(),
               as_string(directory).c_str());
}

void CHalcyra::ChangeConfigurationElement(std::wstring const& filePath, std::wstring const& nodePath,
                                          std::wstring const& elementName, std::wstring const& value, bool asXml)
{
    static constexpr char kFunction[] = "Halcyra::CHalcyra::ChangeConfigurationElement";
    TLock lock(m_lock);
    xml::pdocument document;
    if (!document.load_xml(AnsiPath(filePath))) {
        qe::Guard::ThrowInvalidOperationException(L"load_xml", LoadResourceString(msg::ConfigurationNotLoaded),
                                                  QE_THROW_PLACE(kFunction));
    }
    xml::pnode parent = document.get_node(_bstr_t(nodePath.c_str()));
    if (!parent.valid()) {
        qe::Guard::ThrowInvalidOperationException(L"xml::element(" + nodePath + L")",
                                                  LoadResourceString(msg::ConfigurationNodeMissing),
                                                  QE_THROW_PLACE(kFunction));
    }
    // The new element is made in a document of its own, its text escaped, and
    // copied in: the value is text, never markup, unless asked for as XML.
    xml::pdocument made;
    if (!made.put_xml_text(L"<" + elementName + L">" + (asXml ? std::wstring() : Escaped(value)) + L"</" +
                           elementName + L">")) {
        qe::Guard::ThrowInvalidOperationException(L"xml::element(" + elementName + L")",
                                                  LoadResourceString(msg::ConfigurationNotSaved),
                                                  QE_THROW_PLACE(kFunction));
    }
    if (asXml && !value.empty()) {
        xml::pdocument inner;
        if (!inner.put_xml_text(value) || !inner.get_root().valid()) {
            qe::Guard::ThrowInvalidOperationException(L"put_xml", LoadResourceString(msg::ConfigurationNotSaved),
                                                      QE_THROW_PLACE(kFunction));
        }
        xml::pnode root = made.get_root();
        root << inner.get_root();
    }
    xml::pnode const existing = parent.get_node(_bstr_t(elementName.c_str()));
    if (existing.valid()) {
        parent.remove(existing);
    }
    parent << made.get_root();
    document.normalize_text();
    if (!document.save_xml(AnsiPath(filePath))) {
        qe::Guard::ThrowInvalidOperationException(L"save_xml", LoadResourceString(msg::ConfigurationNotSaved),
                                                  QE_THROW_PLACE(kFunction));
    }
}

} // namespace Halcyra
