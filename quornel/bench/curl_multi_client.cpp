/*
 * Posts several sequences of prepared frames at once from the calling thread, through one libcurl
 * multi handle. Run gives each sequence the slot of the same index, and slots with their easy
 * handles are kept for later runs. Within a sequence, the next frame starts only after the answer
 * to the previous one has passed Check, so sequences overlap but frames of one sequence do not.
 */
#include "curl_multi_client.h"

#include <cstring>
#include <stdexcept>

#include "quornel/zemp_header.h"

namespace zemp_bench {

// Allocated one by one, so its address stays put when m_slots grows; libcurl keeps pointers to the
// slot and to its answer.
struct CurlMultiClient::Slot {
    CURL* easy = nullptr;
    curl_slist* connectTo = nullptr;
    FrameSequence* sequence = nullptr;
    std::size_t next = 0;
    std::vector<std::uint8_t> answer;
};

namespace {

// libcurl may deliver one answer in several pieces, so each is appended. Returning any other count
// would abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& answer = *static_cast<std::vector<std::uint8_t>*>(user);
    answer.insert(answer.end(), data, data + size * count);
    return size * count;
}

// The answer a frame asks for: its task, FRAMERESPONSE before the last frame,
// RESPONSE to the last.
void Check(std::vector<std::uint8_t> const& frame, std::vector<std::uint8_t> const& answer, bool last)
{
    ZempHeader sent, got;
    if (answer.size() < sizeof got)
        throw std::runtime_error("anchor: an answer shorter than a header");
    std::memcpy(&sent, frame.data(), sizeof sent);
    std::memcpy(&got, answer.data(), sizeof got);
    // The size must match exactly: with m_dwBodyFrameSize 100, an answer one byte shorter or
    // longer than the header plus 100 is refused.
    if (std::memcmp(got.m_Magic, "ZEMP", 4) != 0 || std::memcmp(&got.m_guidTaskId, &sent.m_guidTaskId, 16) != 0 ||
        got.m_wType != (last ? ZEMP_PACKET_RESPONSE : ZEMP_PACKET_FRAMERESPONSE) ||
        answer.size() != sizeof got + got.m_dwBodyFrameSize)
        throw std::runtime_error("anchor: an answer that does not fit its frame");
}

} // namespace

CurlMultiClient::CurlMultiClient(int port, std::string const& certificatePem)
    : m_connectTo("server:443:127.0.0.1:" + std::to_string(port)), m_pem(certificatePem)
{
    m_multi = curl_multi_init();
    if (!m_multi)
        throw std::runtime_error("curl_multi_init");
    // The same request headers as the transport sends.
    m_headers = curl_slist_append(nullptr, "Content-Type:");
    // A name with nothing after the colon removes a header libcurl would add itself; Expect could
    // otherwise make a larger post wait for a 100 Continue.
    m_headers = curl_slist_append(m_headers, "Expect:");
    m_headers = curl_slist_append(m_headers, "Accept:");
    // Keeps every connection between runs, as the transport keeps its idle
    // requests; curl's default keeps four per easy handle still added.
    curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, 1000L);
}

CurlMultiClient::~CurlMultiClient()
{
    // Easy handles go before the lists they point to, since libcurl does not copy them; m_headers
    // is shared by all slots.
    for (Slot* slot : m_slots) {
        curl_easy_cleanup(slot->easy);
        curl_slist_free_all(slot->connectTo);
        delete slot;
    }
    curl_multi_cleanup(m_multi);
    curl_slist_free_all(m_headers);
}

CurlMultiClient::Slot& CurlMultiClient::SlotAt(std::size_t index)
{
    while (m_slots.size() <= index) {
        auto* const slot = new Slot;
        m_slots.push_back(slot);
        CURL* const easy = curl_easy_init();
        if (!easy)
            throw std::runtime_error("curl_easy_init");
        slot->easy = easy;
        slot->connectTo = curl_slist_append(nullptr, m_connectTo.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, slot->connectTo);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(easy, CURLOPT_URL, "https://server:443/Peltro/Peltro.dll");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                         static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
        // As the transport: no TLS session resumption, so a new connection
        // is a full handshake on both sides.
        curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        // CURL_BLOB_COPY gives libcurl its own copy, so the local blob may go out of scope.
        curl_blob blob{const_cast<char*>(m_pem.data()), m_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &slot->answer);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, slot);
    }
    return *m_slots[index];
}

void CurlMultiClient::Start(Slot& slot)
{
    auto const& frame = (*slot.sequence->frames)[slot.next];
    slot.answer.clear();
    // libcurl keeps only this pointer, so the frame must stay alive and unchanged until its
    // transfer ends.
    curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDS, frame.data());
    curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(frame.size()));
    if (curl_multi_add_handle(m_multi, slot.easy) != CURLM_OK)
        throw std::runtime_error("curl_multi_add_handle");
}

// Every sequence needs at least one frame, as its first is started unconditionally. With no
// sequences it returns at once.
void CurlMultiClient::Run(std::vector<FrameSequence>& sequences)
{
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        Slot& slot = SlotAt(i);
        slot.sequence = &sequences[i];
        slot.next = 0;
        Start(slot);
    }
    std::size_t open = sequences.size();
    while (open > 0) {
        int running = 0;
        if (curl_multi_perform(m_multi, &running) != CURLM_OK)
            throw std::runtime_error("curl_multi_perform");
        int left = 0;
        while (CURLMsg* const message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Slot* slot = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
            // Read before the handle is removed, because removal invalidates the message.
            CURLcode const result = message->data.result;
            // Start can add the handle again only once it has been removed here.
            curl_multi_remove_handle(m_multi, slot->easy);
            long status = 0;
            curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &status);
            if (result != CURLE_OK || status != 200)
                throw std::runtime_error(std::string("anchor: ") + curl_easy_strerror(result));
            auto const& frames = *slot->sequence->frames;
            // With three frames, next values 0 and 1 expect FRAMERESPONSE and 2 expects RESPONSE.
            Check(frames[slot->next], slot->answer, slot->next + 1 == frames.size());
            if (++slot->next < frames.size()) {
                Start(*slot);
            } else {
                slot->sequence->ended = std::chrono::steady_clock::now();
                --open;
            }
        }
        // Skipped once nothing is open, or the return could be held up by as much as the 1000 ms
        // timeout.
        if (open > 0 && curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr) != CURLM_OK)
            throw std::runtime_error("curl_multi_poll");
    }
}

} // namespace zemp_bench
