#pragma once
// The ids of the messaging layer's texts in quornel's string table. Peers and
// traces know the texts by these numbers, so the ids never change.

namespace velix::msg {

// Streams: a count or size above 4,294,967,295 bytes.
inline constexpr unsigned int StreamSizeTooLarge = 2602;
// The client transport.
inline constexpr unsigned int UnknownCompositeTask = 2603;
inline constexpr unsigned int TransportNotOpen = 2604;
inline constexpr unsigned int TaskNotCreated = 2605;
// The transport's stream adapters.
inline constexpr unsigned int ReadStreamNotWritable = 2617;
inline constexpr unsigned int ReadStreamRewindOnly = 2618;
inline constexpr unsigned int WriteStreamNotReadable = 2619;
inline constexpr unsigned int WriteStreamRewindOnly = 2620;
// Cutting messages into frames and joining them.
inline constexpr unsigned int TaskShortWrite = 2621;
inline constexpr unsigned int StreamGaveNoBytes = 2622;
inline constexpr unsigned int TaskTypeNotCuttable = 2623;   // %1 the packet type's name
inline constexpr unsigned int PartShortWrite = 2624;
inline constexpr unsigned int PartOfOtherSession = 2625;
inline constexpr unsigned int PartFrameSizeDiffers = 2626;  // %1!u! multi-task's, %2!u! part's, %3 task id
// Channel listeners and ports.
inline constexpr unsigned int RequestQueueEmpty = 2627;
inline constexpr unsigned int ListenerClosed = 2628;
inline constexpr unsigned int PortAlreadyOpen = 2629;
inline constexpr unsigned int ServerRequestDelivery = 2630;
inline constexpr unsigned int PortNotOpen = 2631;           // %1 the port's name
// Asynchronous operations and the endpoint dispatcher.
inline constexpr unsigned int ForeignAsyncHandle = 2639;
inline constexpr unsigned int CorrelationIdHeld = 2640;
inline constexpr unsigned int CorrelationIdNotHeld = 2641;
inline constexpr unsigned int NoCommunicationManager = 2642;
// Message headers, attachments and envelopes.
inline constexpr unsigned int HeaderKeyPresent = 2643;
inline constexpr unsigned int HeaderKeyMissing = 2644;
inline constexpr unsigned int HeaderIndexMissing = 2645;
inline constexpr unsigned int AttachmentMissing = 2646;
inline constexpr unsigned int NetworkErrorCaption = 2647;
inline constexpr unsigned int ContainerItemMissing = 2648;
inline constexpr unsigned int ContainerHeaderShort = 2649;
inline constexpr unsigned int EnvelopeNotValid = 2650;
inline constexpr unsigned int MultiTaskGetStream = 2651;
inline constexpr unsigned int MultiTaskSetStream = 2652;
inline constexpr unsigned int OperationTimedOut = 2653;

// The CSP item container: what a peer's items may cost, and item streams or
// stores that do not keep to the sizes they announced.
inline constexpr unsigned int ContainerItemTooLarge = 2670;
inline constexpr unsigned int ContainerPartTooLong = 2671;
inline constexpr unsigned int ContainerStreamLengthDiffers = 2672;
inline constexpr unsigned int ContainerStoreShortWrite = 2673;
// A file item that the temporary folder cannot take.
inline constexpr unsigned int ContainerSpoolFolder = 2674;  // %1 the folder

// Received ZEMP frames whose sizes or offsets do not fit the body they
// belong to; each is refused before a byte of it is stored.
inline constexpr unsigned int FrameBodyLongerThanHeader = 2680;  // %1!I64u! body, %2!u! header's frame size
inline constexpr unsigned int FrameBeyondFullSize = 2681;        // %1!I64u! offset, %2!I64u! body, %3!I64u! full size
inline constexpr unsigned int FrameFullSizeOverLimit = 2682;     // %1!I64u! full size, %2!I64u! limit
inline constexpr unsigned int PartHeaderCut = 2683;              // %1!I64u! bytes left of the frame
inline constexpr unsigned int PartBeyondMultiTask = 2684;        // %1!I64u! part's full size, %2!I64u! bytes left

// The packet client transport: answer frames that do not follow the bytes
// joined so far.
inline constexpr unsigned int FrameOffsetDoesNotContinue = 2690;  // %1!I64u! frame's offset, %2!I64u! joined
inline constexpr unsigned int FrameFullSizeChanged = 2691;        // %1!I64u! frame's full size, %2!I64u! earlier
// The server's KWB bridge: a reply channel whose request was answered
// already, by it or because the request was dropped.
inline constexpr unsigned int RequestAlreadyAnswered = 2720;

} // namespace velix::msg
