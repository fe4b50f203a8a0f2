#pragma once
// Requests the server answered NEEDTIME ("not ready yet"): the queue keeps
// each open and, on a fixed schedule counted from its first NEEDTIME answer,
// sends the server the same packet turned into ISREADY on the client's
// behalf, until the server answers something else or the schedule is used up.

#include <array>
#include <functional>
#include <list>
#include <map>
#include <thread>
#include <vector>

#include "ko/critical_section.h"
#include "ko/handle.h"
#include "packet.h"
#include "platform/isapi.h"

namespace peltro {

struct RepeatItem {
    int nRepeats = 0;
    ULONGLONG u64FirstTime = 0;
    EXTENSION_CONTROL_BLOCK* lpEcb = nullptr;
    PacketBuffer packet; // the ISREADY packet to send again
};

class RepeatQueue : public TCriticalSection {
public:
    // Queues a job that sends the request's stored packet again; false (or an
    // exception) when it could not be queued. Called under the queue's lock.
    using Resend = std::function<bool(EXTENSION_CONTROL_BLOCK*)>;
    // A request whose re-send could not be queued; called after the lock is
    // given up, so that it may take the lock of the open requests.
    using Failed = std::function<void(EXTENSION_CONTROL_BLOCK*)>;
    using Ticks = std::function<ULONGLONG()>;

    static constexpr std::array<ULONGLONG, 10> kDelays{1000,  3000,   7000,   15000,  31000,
                                                       63000, 127000, 255000, 383000, 511000};

    // Starts the thread at once; it makes a pass every periodMs. With
    // kPassesOnCall there is no thread: passes run only when called.
    static constexpr DWORD kPassesOnCall = 0;
    RepeatQueue(Resend resend, Failed failed, Ticks ticks, DWORD periodMs = 1000);
    ~RepeatQueue() override;
    RepeatQueue(RepeatQueue const&) = delete;
    RepeatQueue& operator=(RepeatQueue const&) = delete;

    // A copy of the packet stored for the request being re-sent, or false.
    bool GetPacket(EXTENSION_CONTROL_BLOCK* ecb, std::vector<BYTE>& packet);
    // True when the queue has taken the request and the answer (the queue then
    // owns and frees it); false when the answer is to go to the client and
    // stays the caller's.
    bool Postpone(EXTENSION_CONTROL_BLOCK* ecb, PacketBuffer& answer);
    // Forgets the request's re-sent packet, if any.
    void Remove(EXTENSION_CONTROL_BLOCK* ecb);
    // One pass over the waiting requests: those due are re-sent. The thread
    // runs one every period; tests may run more.
    void Pass();
    // Ends the thread; later passes run only when called.
    void Stop();

    std::size_t WaitingCount();
    std::size_t SentCount();

private:
    void ThreadProc();

    std::map<EXTENSION_CONTROL_BLOCK*, RepeatItem> m_mapSent;
    std::list<RepeatItem> m_listWaiting;
    Resend m_fnResend;
    Failed m_fnFailed;
    Ticks m_ticks;
    DWORD const m_periodMs;
    TEvent m_evStop{true, false};
    std::thread m_thread;
};

} // namespace peltro
