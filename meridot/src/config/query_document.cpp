// The shared frame of the configuration queries' answers.

#include "meridot/config/query_document.h"

#include <optional>
#include <string>
#include <vector>

#include "halcyra/server_info_service.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/handles.h"
#include "platform/safe_child_path.h"
#include "platform/security_descriptor.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"

namespace VelixServer {

namespace {

// The message id as a file name when it is one GUID in its 36-character
// form; a client's text could otherwise climb out of the directory ("..\")
// or name a device, so nothing else reaches the path.
std::wstring FileStem(std::wstring const& messageId)
{
    // The length is tested first, so the parser sees just 36-character text; a braced GUID of 38
    // characters or a bare one of 32 digits takes the fresh name below.
    if (messageId.size() == 36) {
        try {
            // Parsing serves as a check alone: the value is dropped, and the id goes into the file
            // name in the client's own spelling.
            qe::CGuid const parsed(messageId);
            (void)parsed;
            return messageId;
        } catch (EGeneric const&) {
            // Not a GUID: a fresh one names the file.
        }
    }
    // Two calls with the same unusable id give two different names, so the path has to be passed
    // on, not worked out again from the id.
    return qe::CGuid().toString();
}

// The service's account as owner, alone in the DACL: nobody else may read the
// object data of the answer.
std::vector<BYTE> const& OwnerOnlyDescriptor()
{
    // The P flag shuts out entries inherited from the directory, which would otherwise join the
    // single one for SY. The descriptor is converted on the first call and shared afterwards.
    static std::vector<BYTE> const descriptor = platform::SecurityDescriptorFromSddl(L"O:SYD:(A;;0x1F01FF;;;SY)");
    return descriptor;
}

// Callers go on without a return after this call and rely on it to leave by exception; failureText
// is the id of a resource string.
[[noreturn]] void SaveFailed(unsigned failureText, char const* function)
{
    qe::Guard::ThrowInvalidOperationException(LoadResourceString(failureText), QE_THROW_PLACE(function));
}

std::string Utf8(std::wstring const& text)
{
    if (text.empty())
        return {};
    // The first call just measures. The explicit length leaves out a terminator, so the size is
    // the exact byte count: L"Zé" has 2 units and gives 3.
    int const size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                        nullptr);
    return bytes;
}

} // namespace

xml::pnode AppendZemConfiguration(xml::pnode& parent)
{
    xml::pnode root = parent << xml::element(L"ZemConfiguration");
    root << xml::attribute(L"version") << L"1.0";
    return root;
}

xml::pdocument NewQueryDocument(wchar_t const* rootName, xml::pnode& root)
{
    xml::pdocument document;
    // The declared encoding has to match the bytes that SaveDocumentFile writes, which are UTF-8.
    document << xml::instruction(L"xml", L"version=\"1.0\" encoding=\"utf-8\"");
    root = document << xml::element(rootName);
    return document;
}

// An empty result means that no path inside the directory could be formed; SaveDocumentFile turns
// it into the caller's failure text.
std::wstring QueryFilePath(std::wstring const& tempDirectory, std::wstring const& messageId)
{
    std::optional<std::wstring> const path = platform::SafeChildPath(tempDirectory, FileStem(messageId) + L".vtcfg");
    return path ? *path : std::wstring();
}

// A returned path names a file that was written in full and closed, since every failed step in
// SaveDocumentFile throws.
std::wstring SaveQueryDocument(xml::pdocument const& document, SmartPtr<Halcyra::IServerInfoService> const& server,
                               SmartPtr<velix::messaging::IMessage> const& message, unsigned failureText,
                               char const* function)
{
    std::wstring const messageId = message->GetHeaders()->GetWellKnownHeaders().GetMessageID();
    std::wstring const path = QueryFilePath(server->GetTempDirectory(), messageId);
    SaveDocumentFile(document, path, failureText, function);
    return path;
}

void SaveDocumentFile(xml::pdocument const& document, std::wstring const& path, unsigned failureText,
                      char const* function)
{
    if (path.empty())
        SaveFailed(failureText, function);
    std::string const bytes = Utf8(document.get_xml_text());
    // Without its descriptor the file would be made readable by others.
    std::vector<BYTE> descriptor = OwnerOnlyDescriptor();
    if (descriptor.empty())
        SaveFailed(failureText, function);
    // The local copy of the descriptor supplies the non-const pointer this structure needs; FALSE
    // keeps child processes from inheriting the handle.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.data(), FALSE};
    // CREATE_NEW refuses an existing file, whose old descriptor would otherwise stay in force. A
    // second answer to the same message id therefore fails while the first file is still there.
    HANDLE const file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    // Nothing is deleted on this branch, because a file at the path would not be one that this
    // call created.
    if (file == INVALID_HANDLE_VALUE)
        SaveFailed(failureText, function);
    DWORD written = 0;
    bool const ok = bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                                nullptr) &&
                                      written == bytes.size());
    // The handle was opened without sharing, so it must be closed before DeleteFileW can succeed.
    bool const closed = CloseHandle(file);
    if (!ok || !closed) {
        // A partial file left behind would also block a later save under the same name.
        DeleteFileW(path.c_str());
        SaveFailed(failureText, function);
    }
}

// The one path goes out twice, as a list of one entry and as a plain string; it is not checked
// here, so the save has to come first.
void PublishQueryFile(Velix::CActivity& activity, SmartPtr<Velix::CDependencyProperty> const& tempFiles,
                      SmartPtr<Velix::CDependencyProperty> const& configurationFile, std::wstring const& path)
{
    activity.SetValue(tempFiles, _value_t(std::vector<std::wstring>{path}));
    activity.SetValue(configurationFile, _value_t(path));
}

// The failure is traced and then kept as a property value instead of being rethrown, so the caller
// continues normally after this call.
void HoldQueryFailure(Velix::CActivity& activity, SmartPtr<Velix::CDependencyProperty> const& exception,
                      SmartPtr<qe::IServiceProvider> const& provider, char const* prefix, EGeneric const& failure)
{
    CActivityHelper::WriteTraceEx(provider, prefix, failure);
    activity.SetValue(exception, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(failure))));
}

} // namespace VelixServer
