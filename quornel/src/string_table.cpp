// The messaging layer's string table, compiled into the library and
// registered under its module handle when the library is loaded. The ids are
// those of quornel/message_ids.h.

#include "platform/module_texts.h"
#include "qe/messages.h"

// The messaging library's own handle, so its texts are read from its table.
QE_DEFINE_SELF_INSTANCE();

namespace {

constexpr LANGID kEnglish = 0x0409;

constexpr platform::ModuleText kTexts[] = {
    // Streams.
    {kEnglish, 2602, L"The size is larger than 4,294,967,295 bytes."},

    // The client transport.
    {kEnglish, 2603, L"The reply belongs to no known multi-part task."},
    {kEnglish, 2604, L"The client transport is not open."},
    {kEnglish, 2605, L"The transport task could not be created."},

    // The transport's stream adapters.
    {kEnglish, 2617, L"The stream can only be read."},
    {kEnglish, 2618, L"The read stream can only be set back to its start."},
    {kEnglish, 2619, L"The stream can only be written."},
    {kEnglish, 2620, L"The write stream can only be set back to its start."},

    // Cutting messages into frames and joining them. 2623 takes the packet
    // type's name; 2626 the multi-part task's frame size, the part's frame
    // size and the part's task id.
    {kEnglish, 2621, L"The frame body was not written to the task's stream in full."},
    {kEnglish, 2622, L"The task's stream gave no bytes for the next frame."},
    {kEnglish, 2623, L"A task of the type %1 cannot be cut into frames."},
    {kEnglish, 2624, L"The frame body was not written to the part's stream in full."},
    {kEnglish, 2625, L"The part belongs to another session than its multi-part task."},
    {kEnglish, 2626, L"The multi-part task's frame size %1!u! differs from the part's frame size %2!u! (task %3)."},

    // Channel listeners and ports. 2631 takes the port's name.
    {kEnglish, 2627, L"No request is waiting in the queue."},
    {kEnglish, 2628, L"The channel listener is closed."},
    {kEnglish, 2629, L"The port is already open."},
    {kEnglish, 2630, L"Delivery of a server request"},
    {kEnglish, 2631, L"No channel listener is open for the port %1."},

    // Asynchronous operations, the endpoint dispatcher, the channels.
    {kEnglish, 2639, L"The asynchronous handle does not belong to this operation."},
    {kEnglish, 2640, L"A request with this correlation id is already waiting for its reply."},
    {kEnglish, 2641, L"No request with this correlation id is waiting for a reply."},
    {kEnglish, 2642, L"The service locator holds no communication manager service."},

    // Messages, headers, attachments and envelopes.
    {kEnglish, 2643, L"A header with this name and namespace is already present."},
    {kEnglish, 2644, L"There is no header with this name and namespace."},
    {kEnglish, 2645, L"There is no header at this index."},
    {kEnglish, 2646, L"There is no attachment with this name."},
    {kEnglish, 2647, L"Network error"},
    {kEnglish, 2648, L"There is no item with this name in the container."},
    {kEnglish, 2649, L"Fewer bytes are left than an item header needs."},
    {kEnglish, 2650, L"The XML of the message is not well-formed or not of the expected form."},
    {kEnglish, 2651, L"A multi-part task has no single stream to give."},
    {kEnglish, 2652, L"A multi-part task takes no single stream."},
    {kEnglish, 2653, L"The operation did not complete in time."},

    // The CSP item container.
    {kEnglish, 2670, L"The item is larger than the container's limits allow."},
    {kEnglish, 2671, L"An item's name or options are longer than 65535 bytes."},
    {kEnglish, 2672, L"An item's stream gave another number of bytes than its size announced."},
    {kEnglish, 2673, L"An item's store took fewer bytes than it was given."},
    {kEnglish, 2674, L"The attached file cannot be stored in the temporary folder %1: the folder is missing or cannot be written."},

    // Received ZEMP frames that do not fit the body they belong to.
    {kEnglish, 2680, L"The frame's body of %1!I64u! bytes is longer than the frame size %2!u! its header gives."},
    {kEnglish, 2681, L"The frame's body at offset %1!I64u! with %2!I64u! bytes runs past the full size %3!I64u!."},
    {kEnglish, 2682, L"The full size %1!I64u! is larger than the %2!I64u! bytes a received task may have."},
    {kEnglish, 2683, L"Only %1!I64u! bytes of the frame are left for a part header."},
    {kEnglish, 2684, L"The part's full size %1!I64u! is larger than the %2!I64u! bytes left of its multi-part task."},

    // The packet client transport: answer frames that do not follow the bytes joined so far.
    {kEnglish, 2690, L"The answer frame at offset %1!I64u! does not continue the %2!I64u! bytes joined so far."},
    {kEnglish, 2691, L"The answer frame's full size %1!I64u! differs from the %2!I64u! bytes its first frame gave."},
    // The server's KWB bridge.
    {kEnglish, 2720, L"The request has been answered already."},
};

platform::ModuleTextRegistration const registration(platform::TextTable::Strings, kTexts);

} // namespace
