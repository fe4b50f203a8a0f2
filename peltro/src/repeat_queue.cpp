#include "repeat_queue.h"

#include "ko/lock.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/wait.h"
#include "trace.h"

namespace peltro {

RepeatQueue::RepeatQueue(Resend resend, Failed failed, Ticks ticks, DWORD periodMs)
    : m_fnResend(std::move(resend)), m_fnFailed(std::move(failed)), m_ticks(std::move(ticks)), m_periodMs(periodMs)
{
    if (m_periodMs != kPassesOnCall) {
        m_thread = std::thread([this] { ThreadProc(); });
    }
}

RepeatQueue::~RepeatQueue()
{
    Stop();
    // The requests stay open: the unload answers them. Their packets go
    // with the items.
}

void RepeatQueue::Stop()
{
    m_evStop.Set();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

bool RepeatQueue::GetPacket(EXTENSION_CONTROL_BLOCK* ecb, std::vector<BYTE>& packet)
{
    TLock lock(*this);
    auto const it = m_mapSent.find(ecb);
    if (it == m_mapSent.end() || it->second.packet.pData == nullptr) {
        return false;
    }
    // A copy: the item may go (unload, a later answer) while the job still
    // sends the bytes.
    packet.assign(it->second.packet.pData, it->second.packet.pData + it->second.packet.uSize);
    return true;
}

bool RepeatQueue::Postpone(EXTENSION_CONTROL_BLOCK* ecb, PacketBuffer& answer)
{
    if (!answer.IsPacket() || answer.Type() != kPacketNeedTime) {
        Remove(ecb);
        return false;
    }
    TLock lock(*this);
    auto const it = m_mapSent.find(ecb);
    if (it == m_mapSent.end()) {
        answer.SetType(kPacketIsReady);
        RepeatItem item;
        item.nRepeats = 0;
        item.u64FirstTime = m_ticks();
        item.lpEcb = ecb;
        item.packet = std::move(answer);
        m_listWaiting.push_back(std::move(item));
        return true;
    }
    RepeatItem& item = it->second;
    ++item.nRepeats;
    if (item.nRepeats >= static_cast<int>(kDelays.size())) {
        m_mapSent.erase(it);
        return false;
    }
    answer.Free();
    m_listWaiting.push_back(std::move(item));
    m_mapSent.erase(it);
    return true;
}

void RepeatQueue::Remove(EXTENSION_CONTROL_BLOCK* ecb)
{
    TLock lock(*this);
    m_mapSent.erase(ecb);
}

void RepeatQueue::Pass()
{
    std::vector<EXTENSION_CONTROL_BLOCK*> failed;
    {
        TLock lock(*this);
        ULONGLONG const now = m_ticks();
        for (auto it = m_listWaiting.begin(); it != m_listWaiting.end();) {
            ULONGLONG const elapsed = now >= it->u64FirstTime ? now - it->u64FirstTime : 0;
            if (elapsed < kDelays[static_cast<std::size_t>(it->nRepeats)]) {
                ++it;
                continue;
            }
            EXTENSION_CONTROL_BLOCK* const ecb = it->lpEcb;
            bool queued = false;
            try {
                queued = m_fnResend(ecb);
            } VELIX_CATCH_ALL {
                queued = false;
            }
            if (queued) {
                m_mapSent[ecb] = std::move(*it);
            } else {
                failed.push_back(ecb);
            }
            it = m_listWaiting.erase(it);
        }
    }
    for (EXTENSION_CONTROL_BLOCK* ecb : failed) {
        try {
            m_fnFailed(ecb);
        } VELIX_CATCH_ALL {
            Trace(true, L"RepeatQueue: the failed re-send of lpEcb[%p] could not be answered", ecb);
        }
    }
}

void RepeatQueue::ThreadProc()
{
    for (;;) {
        try {
            Pass();
        } VELIX_CATCH_ALL {
            Trace(true, L"RepeatQueue::ThreadProc: the pass failed");
        }
        DWORD wait = WAIT_FAILED;
        try {
            wait = m_evStop.WaitForSingleObject(m_periodMs, TRUE);
        } VELIX_CATCH_ALL {
            wait = WAIT_FAILED;
        }
        if (wait != WAIT_TIMEOUT && wait != WAIT_IO_COMPLETION) {
            return;
        }
    }
}

std::size_t RepeatQueue::WaitingCount()
{
    TLock lock(*this);
    return m_listWaiting.size();
}

std::size_t RepeatQueue::SentCount()
{
    TLock lock(*this);
    return m_mapSent.size();
}

} // namespace peltro
