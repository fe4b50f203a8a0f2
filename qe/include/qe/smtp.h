#pragma once
// The framework's mail client: one connection to an SMTP server, kept open
// from the first Send to the destructor's QUIT. The conversation is greeting,
// EHLO, STARTTLS when the server offers it (then EHLO again over TLS),
// authentication when asked for and offered, then per message MAIL FROM, one
// RCPT TO per recipient (To, Cc, Bcc), DATA, the message text and the
// end-of-data line. Every failure is raised through qe::Guard.
//
// Addresses, names, the subject and attachment file names are refused when
// they hold CR or LF, which would otherwise end a command or header line
// early. Bcc recipients get the mail through RCPT TO only: no header names
// them, so the other recipients do not learn of them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qe/secure_buf.h"

namespace qe {

class CSmtp {
public:
    struct CRecipient {
        std::wstring Name;
        std::wstring Mail;
    };

    enum EPriority { XPRIORITY_HIGH = 2, XPRIORITY_NORMAL = 3, XPRIORITY_LOW = 4 };

    CSmtp();
    virtual ~CSmtp();
    CSmtp(CSmtp const&) = delete;
    CSmtp& operator=(CSmtp const&) = delete;

    void SetSmtpServer(std::string const& host, std::uint16_t port, bool authenticate = true);
    void SetLogin(SecureBuf<char> const& login);
    void SetPassword(SecureBuf<char> const& password);
    void SetSenderMail(std::wstring const& mail);
    void SetSenderName(std::wstring const& name);
    void SetSubject(std::wstring const& subject);
    void SetXMailer(std::wstring const& mailer);
    void SetReplyTo(std::wstring const& replyTo);
    void SetPriority(EPriority priority);
    EPriority GetPriority() const;

    // Connection settings. LOGIN and PLAIN send the credentials readable to
    // anyone on the path, so without TLS they are used only when allowed
    // (off at first). The CA file names the certificates that a STARTTLS
    // server's chain must end in (empty: the system's store). A time-out
    // limit above 0 caps every wait on the network at that many milliseconds,
    // in place of the command table's minutes.
    void SetAllowPlainText(bool allow);
    void SetTlsCaFile(std::string const& path);
    void SetTimeoutLimit(std::uint32_t milliseconds);

    void AddRecipient(std::wstring const& mail, std::wstring const& name = L"");
    void AddCCRecipient(std::wstring const& mail, std::wstring const& name = L"");
    void AddBCCRecipient(std::wstring const& mail, std::wstring const& name = L"");
    void AddAttachment(std::wstring const& path);
    void AddMessageLine(std::wstring const& text);
    void SetMessageLine(std::uint32_t index, std::wstring const& text);

    void RemoveAllRecipients();
    void RemoveCCRecipients();
    void RemoveAllBCCRecipients();
    void RemoveAllAttachments();
    void RemoveAllMessageLines();

    std::uint32_t GetRecipientCount() const;
    std::uint32_t GetCCRecipientCount() const;
    std::uint32_t GetBCCRecipientCount() const;
    std::uint32_t GetMessageLinesCount() const;
    CRecipient GetRecipient(std::uint32_t index) const;
    CRecipient GetCCRecipient(std::uint32_t index) const;
    CRecipient GetBCCRecipient(std::uint32_t index) const;
    std::wstring GetMessageLine(std::uint32_t index) const;
    std::vector<std::wstring> GetAttachments() const;

    std::wstring GetLocalHostName() const;
    std::wstring GetMailFrom() const;
    std::wstring GetSenderName() const;
    std::wstring GetSubject() const;
    std::wstring GetXMailer() const;
    std::wstring GetReplyTo() const;

    void Send();

    // A row of the command table (its definition is private to the client).
    struct tagCommand_Entry;

private:
    class CConnection;

    void ConnectRemoteServer();
    void SayHello();
    void StartTls();
    void SendData(tagCommand_Entry const* command);
    void SendBytes(tagCommand_Entry const* command, std::string const& bytes);
    void WaitReady(bool forWriting, std::uint32_t seconds, char const* function);
    void ReceiveData(tagCommand_Entry const* command);
    void ReceiveResponse(tagCommand_Entry const* command);
    void SayQuit();
    void DisconnectRemoteServer();
    void CloseSocket() noexcept;
    void FormatHeader(std::wstring& buffer);
    static std::wstring FormatRecipients(std::vector<CRecipient> const& list);
    void CheckAttachments() const;
    void SendBody();
    void SendAttachment(std::wstring const& path);
    bool IsSecure() const;
    std::uint32_t WaitMilliseconds(std::uint32_t seconds) const;

    std::wstring m_localHostName;
    std::wstring m_senderMail;
    std::wstring m_senderName;
    std::wstring m_subject;
    std::wstring m_xMailer;
    std::wstring m_replyTo;
    SecureBuf<char> m_login;
    SecureBuf<char> m_password;
    std::string m_serverHost;
    std::uint16_t m_port = 0;
    bool m_authenticate = true;
    EPriority m_priority = XPRIORITY_NORMAL;
    std::wstring m_sendBuffer;
    std::wstring m_receiveBuffer;
    std::uintptr_t m_socket = 0;
    bool m_connected = false;
    std::vector<CRecipient> m_recipients;
    std::vector<CRecipient> m_ccRecipients;
    std::vector<CRecipient> m_bccRecipients;
    std::vector<std::wstring> m_attachments;
    std::vector<std::wstring> m_messageLines;

    bool m_allowPlainText = false;
    std::string m_tlsCaFile;
    std::uint32_t m_timeoutLimit = 0;
    std::unique_ptr<CConnection> m_connection;
};

} // namespace qe
