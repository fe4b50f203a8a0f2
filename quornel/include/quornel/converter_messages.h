#pragma once
// Gzip conversion of the file attachments of messages whose "vq:Compression"
// header reads "true": outgoing file attachments are compressed into gzip
// files in the communication manager's work folder, incoming ones are
// decompressed into files there. Body and headers are never touched.
//
// A converted message is a copy of the given one (same action, version, body
// and headers); its converted files are new file streams that the
// file-deletion service removes once the last holder lets them go. A message
// without file attachments comes back as the same object.

#include <string>

#include "ko/critical_section.h"
#include "ko/smart_ptr.h"
#include "platform/types.h"
#include "qe/archiver.h"
#include "qe/locator.h"
#include "quornel/message.h"

namespace qe {
struct IAsyncDeleteFileService;
}

namespace velix::network {

struct IConverterMessages : virtual SmartPtrObj {
    // Compresses the file attachments.
    virtual SmartPtr<velix::messaging::IMessage> ConvertOutgoing(SmartPtr<velix::messaging::IMessage> const& spMessage) = 0;
    // Decompresses the file attachments.
    virtual SmartPtr<velix::messaging::IMessage> ConvertIncoming(SmartPtr<velix::messaging::IMessage> const& spMessage) = 0;
    virtual void Cancel() = 0;
};

class CZlibConverterMessages : public IConverterMessages, private qe::noncopyable {
public:
    // The archiver's working buffer that every creator passes.
    static constexpr ULONG kArchiverSize = 0x500000;
    // What one decompressed attachment may grow to unless the creator says
    // otherwise: the files come from the peer, and a few deflate blocks
    // could fill the disk.
    static constexpr ULONGLONG DefaultMaxDecompressedSize = 2ull << 30;

    // The locator must hold the communication manager service, whose work
    // folder takes the temporary files (a backslash is added unless it is
    // empty or has one); its unnamed file-deletion service, when there is
    // one, is given every file written here.
    CZlibConverterMessages(SmartPtr<qe::IServiceLocator> const& spLocator, ULONG archiverSize,
                           ULONGLONG maxDecompressedSize = DefaultMaxDecompressedSize);
    ~CZlibConverterMessages() override;

    // Attachments that are not files travel in the copy unchanged (a new
    // reader over the same content), in their places among the converted
    // ones. A failure removes what this call wrote and passes on.
    SmartPtr<velix::messaging::IMessage> ConvertOutgoing(SmartPtr<velix::messaging::IMessage> const& spMessage) override;
    // As ConvertOutgoing; a decompressed file beyond the size limit is
    // removed and raises the archiver's error.
    SmartPtr<velix::messaging::IMessage> ConvertIncoming(SmartPtr<velix::messaging::IMessage> const& spMessage) override;
    // Stops nothing: a conversion once started runs to its end.
    void Cancel() override;

    std::wstring const& GetWorkFolder() const noexcept { return m_workFolder; }
    ULONGLONG GetMaxDecompressedSize() const noexcept { return m_maxDecompressedSize; }

    // The temporary names for a source path: work folder + a new GUID text +
    // the source's extension + ".vtzlib", and work folder + a new GUID text +
    // the extension before ".vtzlib" (or the source's own extension).
    std::wstring CompressedName(std::wstring const& source) const;
    std::wstring DecompressedName(std::wstring const& source) const;

private:
    enum class Direction { Outgoing, Incoming };
    SmartPtr<velix::messaging::IMessage> Convert(SmartPtr<velix::messaging::IMessage> const& spMessage,
                                                 Direction direction);
    bool OnProgress(ULONGLONG done, ULONGLONG total);

    TCriticalSection m_lock;
    std::wstring m_workFolder;
    SmartPtr<qe::IArchiver> m_spArchiver;
    SmartPtr<qe::IAsyncDeleteFileService> m_spDeleteFileService;
    ULONGLONG m_maxDecompressedSize;
    bool m_continue = true;
};

// Whether the message's "vq:Compression" header reads "true"; a message
// without the header is not compressed.
bool IsCompressedMessage(velix::messaging::IMessage const& message);

// Closes every file attachment's file (its stream opens it again on next use)
// and gives it the service, so that the file goes once the stream goes.
void ReleaseFileAttachments(velix::messaging::IMessage const& message,
                            SmartPtr<qe::IAsyncDeleteFileService> const& spDeleteFileService);

} // namespace velix::network
