#include "quornel/converter_messages.h"

#include <cwctype>
#include <utility>
#include <vector>

#include "ko/exceptions.h"
#include "ko/lock.h"
#include "platform/catch_all.h"
#include "platform/file_management.h"
#include "qe/async_delete_file_service.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/message_ids.h"
#include "quornel/stream_factories.h"

namespace velix::network {

namespace {

using velix::messaging::IMessage;

wchar_t const kZlibExtension[] = L".vtzlib";
std::size_t const kZlibExtensionLength = 7;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The file name's extension, dot included. Only the name counts: a dot in a
// folder name is no extension, and taking it would put a folder into the
// temporary file's name.
std::wstring ExtensionOf(std::wstring const& path)
{
    std::size_t nameStart = 0;
    for (std::size_t i = path.size(); i > 0; --i) {
        if (IsSeparator(path[i - 1])) {
            nameStart = i;
            break;
        }
    }
    std::size_t const dot = path.rfind(L'.');
    if (dot == std::wstring::npos || dot < nameStart)
        return std::wstring();
    return path.substr(dot);
}

bool EndsWithZlibExtension(std::wstring const& path)
{
    if (path.size() < kZlibExtensionLength)
        return false;
    std::size_t const start = path.size() - kZlibExtensionLength;
    for (std::size_t i = 0; i < kZlibExtensionLength; ++i) {
        if (static_cast<wchar_t>(std::towlower(path[start + i])) != kZlibExtension[i])
            return false;
    }
    return true;
}

std::wstring WorkFolderOf(SmartPtr<qe::IServiceLocator> const& spLocator)
{
    if (!spLocator->IsContains(qe::TypeInfo(typeid(ICommunicationManagerService))))
        qe::Guard::ThrowArgumentException(
            L"spLocator", LoadResourceString(velix::msg::NoCommunicationManager),
            QE_THROW_PLACE("velix::network::CZlibConverterMessages::CZlibConverterMessages"));
    std::wstring folder = spLocator->Get<ICommunicationManagerService>()
                              ->GetCommunicationManager()
                              ->GetEnvironment()
                              ->GetWorkFolder();
    if (!folder.empty() && !IsSeparator(folder.back()))
        folder += L'\\';
    return folder;
}

SmartPtr<qe::IAsyncDeleteFileService> DeleteFileServiceOf(SmartPtr<qe::IServiceLocator> const& spLocator)
{
    if (!spLocator->IsContains(qe::TypeInfo(typeid(qe::IAsyncDeleteFileService))))
        return SmartPtr<qe::IAsyncDeleteFileService>();
    return spLocator->Get<qe::IAsyncDeleteFileService>();
}

SmartPtr<qe::IServiceLocator> const& RequiredLocator(SmartPtr<qe::IServiceLocator> const& spLocator)
{
    if (!spLocator)
        qe::Guard::ThrowNullArgumentException(
            L"spLocator", QE_THROW_PLACE("velix::network::CZlibConverterMessages::CZlibConverterMessages"));
    return spLocator;
}

bool FileOf(SmartPtr<velix::data::IReadStream> const& stream, SmartPtr<velix::data::IFileReadStream>& file)
{
    return velix::data::QueryFileReadStream(stream, file) && file;
}

bool HasFileAttachment(IMessage const& message)
{
    IMessage::CMessageAttachments const& attachments = message.GetAttachments();
    SmartPtr<velix::data::IFileReadStream> file;
    for (std::uint64_t i = 0; i < attachments.GetCount(); ++i) {
        if (FileOf(attachments.GetAt(i).GetStream(), file))
            return true;
    }
    return false;
}

bool RefuseAttachment(velix::messaging::CItemAttachmentImpl const&) { return false; }

// The files a conversion wrote, removed when it fails part-way. With a
// deletion service the streams that refer to them hand them over as the
// unfinished result goes; without one nobody else would.
class CWrittenFiles : private qe::noncopyable {
public:
    explicit CWrittenFiles(bool removeOnFailure) : m_remove(removeOnFailure) {}
    ~CWrittenFiles()
    {
        if (!m_remove)
            return;
        for (std::wstring const& path : m_paths)
            ::DeleteFileW(path.c_str());
    }
    void Add(std::wstring const& path) { m_paths.push_back(path); }
    void Keep() { m_remove = false; }

private:
    bool m_remove;
    std::vector<std::wstring> m_paths;
};

} // namespace

CZlibConverterMessages::CZlibConverterMessages(SmartPtr<qe::IServiceLocator> const& spLocator, ULONG archiverSize,
                                               ULONGLONG maxDecompressedSize)
    : m_workFolder(WorkFolderOf(RequiredLocator(spLocator))), m_spDeleteFileService(DeleteFileServiceOf(spLocator)),
      m_maxDecompressedSize(maxDecompressedSize)
{
    m_spArchiver = SmartPtr<qe::IArchiver>(new qe::CZlibArchiver(archiverSize, maxDecompressedSize));
}

CZlibConverterMessages::~CZlibConverterMessages() = default;

std::wstring CZlibConverterMessages::CompressedName(std::wstring const& source) const
{
    return m_workFolder + qe::CGuid().toString() + ExtensionOf(source) + kZlibExtension;
}

std::wstring CZlibConverterMessages::DecompressedName(std::wstring const& source) const
{
    std::wstring extension;
    if (EndsWithZlibExtension(source))
        extension = ExtensionOf(source.substr(0, source.size() - kZlibExtensionLength));
    else
        extension = ExtensionOf(source);
    return m_workFolder + qe::CGuid().toString() + extension;
}

SmartPtr<IMessage> CZlibConverterMessages::ConvertOutgoing(SmartPtr<IMessage> const& spMessage)
{
    return Convert(spMessage, Direction::Outgoing);
}

SmartPtr<IMessage> CZlibConverterMessages::ConvertIncoming(SmartPtr<IMessage> const& spMessage)
{
    return Convert(spMessage, Direction::Incoming);
}

SmartPtr<IMessage> CZlibConverterMessages::Convert(SmartPtr<IMessage> const& spMessage, Direction direction)
{
    TLock lock(m_lock);
    if (!spMessage || !HasFileAttachment(*spMessage))
        return spMessage;

    // Declared before the copy, so that the copy's streams have let go of
    // the files before they are removed.
    CWrittenFiles written(!m_spDeleteFileService);
    velix::messaging::HeaderFilter headerFilter;
    IMessage::AttachmentFilter attachmentFilter;
    attachmentFilter.Add(&RefuseAttachment);
    SmartPtr<IMessage> const converting = spMessage->Clone(headerFilter, attachmentFilter);

    qe::ArchiverProgress progress;
    progress.Add(std::make_pair(this, &CZlibConverterMessages::OnProgress));

    IMessage::CMessageAttachments const& attachments = spMessage->GetAttachments();
    for (std::uint64_t i = 0; i < attachments.GetCount(); ++i) {
        IMessage::CItemAttachment const& attachment = attachments.GetAt(i);
        SmartPtr<velix::data::IReadStream> const stream = attachment.GetStream();
        SmartPtr<velix::data::IFileReadStream> file;
        if (!FileOf(stream, file)) {
            // Nothing may vanish from a message on its way: other data travels
            // as it is, as a reader of its own.
            converting->GetAttachments().Add(attachment.GetName(),
                                             stream ? stream->Clone() : SmartPtr<velix::data::IReadStream>());
            continue;
        }
        std::wstring const source = file->GetFileName();
        std::wstring target;
        if (direction == Direction::Outgoing) {
            target = CompressedName(source);
            m_spArchiver->Compress(source, target, progress);
        } else {
            target = DecompressedName(source);
            m_spArchiver->Decompress(source, target, progress);
        }
        written.Add(target);
        SmartPtr<velix::data::IFileReadStream> const converted = velix::data::CreateFileReadStream(target);
        if (m_spDeleteFileService)
            converted->SetAsyncDeleteFileService(m_spDeleteFileService);
        converting->GetAttachments().Add(attachment.GetName(), SmartPtr<velix::data::IReadStream>(converted));
    }
    written.Keep();
    return converting;
}

bool CZlibConverterMessages::OnProgress(ULONGLONG, ULONGLONG)
{
    TLock lock(m_lock);
    bool const result = m_continue;
    m_continue = true;
    return result;
}

void CZlibConverterMessages::Cancel()
{
    TLock lock(m_lock);
    m_continue = true;
}

bool IsCompressedMessage(IMessage const& message)
{
    return message.GetHeaders()->GetWellKnownHeaders().GetCompression();
}

void ReleaseFileAttachments(IMessage const& message, SmartPtr<qe::IAsyncDeleteFileService> const& spDeleteFileService)
{
    IMessage::CMessageAttachments const& attachments = message.GetAttachments();
    for (std::uint64_t i = 0; i < attachments.GetCount(); ++i) {
        SmartPtr<velix::data::IFileReadStream> file;
        if (!FileOf(attachments.GetAt(i).GetStream(), file))
            continue;
        file->Close();
        // An empty service would take back the one the converter gave, and
        // the file would stay behind.
        if (spDeleteFileService)
            file->SetAsyncDeleteFileService(spDeleteFileService);
    }
}

} // namespace velix::network
