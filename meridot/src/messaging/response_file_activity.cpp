/*
 * Answers a request with files as attachments, or with an exception reply when there is no file to
 * send or one cannot be read. The files are tried first, while the client can still be told the
 * reason; then the XML body is built, with a reference element for each attachment, and sent
 * asynchronously. The callback records a failure and wakes the instance through the activity's
 * queue, and the handler there empties the context and channel and closes the activity. The
 * exception reply built here also serves the other response activities.
 */
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/message_ids.h"
#include "meridot/response_activities.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/data_streams.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "reply_steps.h"

namespace VelixServer {

using velix::messaging::IMessage;
using velix::network::IReplyChannel;
using velix::network::IRequestContext;

namespace {

// The bare name goes into throw places; the bracketed form below starts trace lines.
char const kResponseFileExecute[] = "VelixServer::CResponseFileMessageActivity::Execute";
char const kResponseFileExecutePrefix[] = "[VelixServer::CResponseFileMessageActivity::Execute] ";
char const kCreate[] = "VelixServer::CResponseFileMessageActivity::CreateResponseMessage";

SmartPtr<Velix::CDependencyProperty> RegisterResponseFileProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

// A list property; anything but a list reads as none.
std::vector<std::wstring> Texts(_value_t const& value)
{
    if (!value.container())
        return {};
    // Copied into a vector because the files, prefixes and namespaces are later matched by index.
    std::list<std::wstring> const list = static_cast<std::list<std::wstring>>(value);
    return {list.begin(), list.end()};
}

// A new element under the root whose text is a fresh GUID, which names the
// attachment it refers to.
std::wstring AddReference(xml::pnode& root, std::wstring const& name, std::wstring const& namespaceUri)
{
    // The name may carry a prefix, as in "t:Reference", and the namespace passed with it is what
    // that prefix stands for.
    xml::pnode element = root << xml::element(name.c_str(), namespaceUri.c_str());
    // The same text becomes the element's content and the attachment's name, which is how a
    // receiver matches the two.
    std::wstring const id = qe::CGuid::Generate()->toString();
    element << id;
    // The typed writer marks the element as a string: a reference is plain text.
    element.remove(element.get_attribute(L"dt:dt"));
    return id;
}

// The first of the reply's files that cannot be opened, as the failure that
// names it; none when each opens. The reply's streams open their files only
// while it is sent, and a failure there reaches no one: the client would get
// a failed exchange instead of the reason.
std::optional<EGeneric> UnreadableFile(std::vector<std::wstring> const& paths)
{
    for (std::wstring const& path : paths) {
        try {
            // Creating the stream does not open the file. Asking for the size forces that, so a
            // missing or locked file fails here.
            SmartPtr<velix::data::IFileReadStream> const stream = velix::data::CreateFileReadStream(path);
            stream->GetSize();
            stream->Close();
        } catch (EGeneric const& e) {
            std::wstring description = FormatMessageString(LoadResourceString(msg::FileReplyFileUnreadable), path);
            // The cause is added only if the exception carries a text. With the text "Access
            // denied" the description ends in ": Access denied"; without one it has no colon.
            _value_t const why = e.get_value(qe::Guard::Param_ExceptionText);
            if (why.has_value() && !why.as_wstring().empty())
                description += L": " + why.as_wstring();
            try {
                // Raised and caught at once to get a complete exception, with operation,
                // description and throw place, that can be returned as a value.
                qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::FileReplyOperation), description,
                                                          QE_THROW_PLACE(kResponseFileExecute));
            } catch (EGeneric const& unreadable) {
                return unreadable;
            }
        }
    }
    return std::nullopt;
}

} // namespace

wchar_t const* const CResponseFileMessageActivity::m_name = L"ResponseFileMessageActivity";
// The request being answered; only its action is used, and only for a reply with files.
SmartPtr<Velix::CDependencyProperty> const CResponseFileMessageActivity::m_dpMessage = RegisterResponseFileProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CResponseFileMessageActivity::m_dpReplyChannel = RegisterResponseFileProperty(L"ReplyChannel");
SmartPtr<Velix::CDependencyProperty> const CResponseFileMessageActivity::m_dpRequestContext =
    RegisterResponseFileProperty(L"RequestContext");
// Path of the main file. Empty text counts as no file.
SmartPtr<Velix::CDependencyProperty> const CResponseFileMessageActivity::m_dpFile = RegisterResponseFileProperty(L"File");
// Further files to attach. Entry i belongs with entry i of TempFileUri and TempFileNamespaces.
SmartPtr<Velix::CDependencyProperty> const CResponseFileMessageActivity::m_dpTempFiles = RegisterResponseFileProperty(L"TempFiles");
// Holds the element prefixes, in spite of its name: an entry "t" gives the element "t:Reference".
SmartPtr<Velix::CDependencyProperty> const CResponseFileMessageActivity::m_dpTempFileUri = RegisterResponseFileProperty(L"TempFileUri");
SmartPtr<Velix::CDependencyProperty> const CResponseFileMessageActivity::m_dpTempFileNamespaces =
    RegisterResponseFileProperty(L"TempFileNamespaces");
SmartPtr<Velix::CDependencyProperty> const CResponseFileMessageActivity::m_dpException = RegisterResponseFileProperty(L"Exception");

CResponseFileMessageActivity::CResponseFileMessageActivity() : Velix::CActivity(21)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpReplyChannel);
    RegisterProperty(m_dpRequestContext);
    RegisterProperty(m_dpFile);
    RegisterProperty(m_dpTempFiles);
    RegisterProperty(m_dpTempFileUri);
    RegisterProperty(m_dpTempFileNamespaces);
    RegisterProperty(m_dpException);
    // The three lists start out empty, so a reply with just the main file needs none of them set.
    SetValue(m_dpTempFiles, _value_t(std::list<std::wstring>()));
    SetValue(m_dpTempFileUri, _value_t(std::list<std::wstring>()));
    SetValue(m_dpTempFileNamespaces, _value_t(std::list<std::wstring>()));
}

// Needs no activity object, so the other activities call it through the class name. A null holder
// raises an error instead of giving an empty reply.
SmartPtr<IMessage> CResponseFileMessageActivity::CreateResponseMessage(SmartPtr<qe::IServiceProvider> provider,
                                                                      SmartPtr<qe::CExceptionHolder> exception)
{
    if (!exception)
        qe::Guard::ThrowNullArgumentException(L"exception", QE_THROW_PLACE(kCreate));
    return reply::ReplyOf(provider, exception->GetException());
}

// Picks the reply in a fixed order: readable files, then a held exception, then the reason why
// there is neither. An EGeneric on the way is stored and closes the activity; anything else closes
// the channel and is raised.
Velix::CActivity::EStatus CResponseFileMessageActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<IReplyChannel> const channel = reply::Read<IReplyChannel>(*this, m_dpReplyChannel);
    auto const handler = std::make_pair(this, &CResponseFileMessageActivity::OnNotificationsComplete);
    try {
        SmartPtr<Velix::IInstanceQueuingService> queuing;
        try {
            SmartPtr<IMessage> message;
            _value_t const file = GetValue(m_dpFile);
            SmartPtr<qe::CExceptionHolder> const held = reply::Read<qe::CExceptionHolder>(*this, m_dpException);
            // An empty path names no file: the producer gave none, and its
            // exception (if any) is the better answer than an unreadable file.
            bool const named = file.has_value() && !file.as_wstring().empty();
            std::optional<EGeneric> unreadable;
            if (named) {
                std::vector<std::wstring> paths = Texts(GetValue(m_dpTempFiles));
                // The main file goes in front, so if several files are unreadable the client is
                // told about that one.
                paths.insert(paths.begin(), file.as_wstring());
                unreadable = UnreadableFile(paths);
            }
            // Files that can be read win even when an exception is held; the exception then stays
            // in its property and is not sent.
            if (named && !unreadable) {
                message = CreateResponseMessage(provider);
            } else if (unreadable) {
                // Answered as with no file at all: the instance's exception
                // when it holds one, else the file that could not be read.
                CActivityHelper::WriteTraceEx(provider, kResponseFileExecutePrefix, *unreadable);
                // With a held exception the client hears that one, and the unreadable file shows
                // in the trace alone, since StoreFirst below does not replace what is held.
                message = held ? CreateResponseMessage(provider, held) : reply::ReplyOf(provider, *unreadable);
                reply::StoreFirst(*this, m_dpException, *unreadable, false);
            } else if (held) {
                message = CreateResponseMessage(provider, held);
            } else {
                try {
                    // Neither a file nor an exception: the client still gets an answer, saying
                    // what the activity needs.
                    qe::Guard::ThrowInvalidOperationException(
                        LoadResourceString(msg::FileReplyOperation),
                        LoadResourceString(msg::FileReplyNothingToSend) + L". " +
                            LoadResourceString(msg::FileReplyNeedsFileOrException),
                        QE_THROW_PLACE(kResponseFileExecute));
                } catch (EGeneric const& e) {
                    message = reply::ReplyOf(provider, e);
                }
            }
            queuing = reply::Queuing(provider);
            // The context is looked up after subscribing, so a missing one reaches the catch with
            // a queue to undo.
            reply::Subscribe(queuing, m_name, handler);
            SmartPtr<IRequestContext> const request =
                reply::Required<IRequestContext>(*this, m_dpRequestContext, kResponseFileExecute);
            request->BeginReply(message, reply::Completion(this, &CResponseFileMessageActivity::ReplyCallback),
                                SmartPtr<SmartPtrObj>());
        } catch (EGeneric const& e) {
            CActivityHelper::WriteTraceEx(provider, kResponseFileExecutePrefix, e);
            // An unreadable file recorded above stays the stored failure, even if sending its
            // exception reply fails too.
            reply::StoreFirst(*this, m_dpException, e, false);
            // Still null if building the message failed, and then there is no subscription to
            // undo.
            if (queuing)
                reply::Unsubscribe(queuing, m_name, handler);
            reply::CloseAbandoned(channel, provider, kResponseFileExecutePrefix);
            return Closed;
        }
    } catch (...) {
        reply::CloseAbandoned(channel, provider, kResponseFileExecutePrefix);
        throw;
    }
    // The activity remains open until OnNotificationsComplete has run.
    return Executing;
}

// Builds the reply with files. Execute calls it after the files have been tried, so File is known
// to hold a path.
SmartPtr<IMessage> CResponseFileMessageActivity::CreateResponseMessage(SmartPtr<qe::IServiceProvider> provider)
{
    SmartPtr<IMessage> const request = reply::Required<IMessage>(*this, m_dpMessage, kCreate);
    std::wstring const file = GetValue(m_dpFile).as_wstring();
    std::vector<std::wstring> const files = Texts(GetValue(m_dpTempFiles));
    std::vector<std::wstring> const prefixes = Texts(GetValue(m_dpTempFileUri));
    std::vector<std::wstring> const namespaces = Texts(GetValue(m_dpTempFileNamespaces));
    // Both lists must be at least as long as the file list, because the loop below indexes them by
    // file. Two files with one prefix raise an error; two files with three prefixes pass, and the
    // third is ignored.
    if (prefixes.size() < files.size())
        qe::Guard::ThrowArgumentException(m_dpTempFileUri->GetName(), QE_THROW_PLACE(kCreate));
    if (namespaces.size() < files.size())
        qe::Guard::ThrowArgumentException(m_dpTempFileNamespaces->GetName(), QE_THROW_PLACE(kCreate));

    SmartPtr<velix::messaging::IMessagingFactories> const factories = reply::Factories(provider);
    // Declared before the document and its root so that it is destroyed after them: the XML
    // objects need COM for as long as they live.
    ko::CoInitializeEx const com;
    std::wstring const action =
        velix::messaging::GetResponseActionName(request->GetHeaders()->GetWellKnownHeaders().GetAction().c_str());
    xml::pdocument document;
    // The action serves twice, as the name of the root element and as the action of the message.
    xml::pnode root = document << xml::element(action.c_str());

    // The streams open their files only when the reply is encoded.
    std::vector<std::pair<std::wstring, SmartPtr<velix::data::IReadStream>>> attachments;
    // The main file's reference has no prefix or namespace and comes first. With one further file
    // and the prefix "t", the root holds "Reference" and then "t:Reference".
    attachments.emplace_back(AddReference(root, L"Reference", L""),
                             SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(file)));
    for (std::size_t i = 0; i < files.size(); ++i)
        attachments.emplace_back(AddReference(root, prefixes[i] + L":Reference", namespaces[i]),
                                 SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(files[i])));

    // Created once the document has its references. The attachments were collected beforehand
    // because they can be added only to an existing message.
    SmartPtr<IMessage> const reply = factories->CreateMessage(factories->GetMessageDefaultVersion(), action, document);
    for (auto const& [name, stream] : attachments)
        reply->GetAttachments().Add(name, stream);
    return reply;
}

// A send error is stored without the network mark, and only if no exception is held.
void CResponseFileMessageActivity::ReplyCallback(SmartPtr<velix::IAsyncHandle> handle)
{
    // The properties are emptied on the instance's execution, below.
    reply::Completed(*this, {m_dpRequestContext, m_dpReplyChannel, m_dpException, false, false, m_name}, handle);
}

void CResponseFileMessageActivity::OnNotificationsComplete(SmartPtr<Velix::CActivityExecutionContext> context,
                                                           Velix::CQueueEventArgs& args)
{
    // Emptied before the activity closes: the schema's next steps see them so.
    SetValue(m_dpRequestContext, _value_t());
    SetValue(m_dpReplyChannel, _value_t());
    // Comes last because it closes the activity.
    reply::Finish(context, args, std::make_pair(this, &CResponseFileMessageActivity::OnNotificationsComplete));
}

} // namespace VelixServer
