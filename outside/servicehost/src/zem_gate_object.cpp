/*
 * Carries packets from COM callers into a CZempNetTransport and postponed answers back out.
 * InterchangePacket takes the caller's token from the thread, delivers the packet under the host's
 * own identity and returns the outcome at once; WaitLastEvent waits in the transport for the
 * outcome of an earlier packet and names it by key. Both pass answers through HandOver, so one
 * ownership rule covers them. The object is also its own class factory, and each creation gives
 * another reference to the same instance. The transport is held by reference and must outlive it.
 */
#include "servicehost/zem_gate_object.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/access_token.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/task_memory.h"

namespace servicehost {

namespace {

// Runs the thread as itself for the scope and impersonates the token again
// at its end, however the scope is left.
class SuspendedImpersonation {
public:
    explicit SuspendedImpersonation(HANDLE token) : m_token(token) { RevertToSelf(); }
    // The token must still be open here and carry TOKEN_IMPERSONATE, so its owner has to be
    // declared before this object.
    ~SuspendedImpersonation() { SetThreadToken(nullptr, m_token); }
    SuspendedImpersonation(SuspendedImpersonation const&) = delete;
    SuspendedImpersonation& operator=(SuspendedImpersonation const&) = delete;

private:
    HANDLE m_token;
};

// Closes the token handle however the scope is left.
class OwnedToken {
public:
    explicit OwnedToken(HANDLE token) : m_token(token) {}
    ~OwnedToken() { CloseHandle(m_token); }
    OwnedToken(OwnedToken const&) = delete;
    OwnedToken& operator=(OwnedToken const&) = delete;

    HANDLE Get() const { return m_token; }

private:
    HANDLE m_token;
};

// The answer in task memory that the caller frees; never null on success,
// also for an empty answer.
DWORD HandOver(std::vector<BYTE> const& answer, BYTE** buffer, DWORD* size)
{
    if (answer.size() > UINT32_MAX) {
        return ERROR_ARITHMETIC_OVERFLOW;
    }
    auto* memory = static_cast<BYTE*>(CoTaskMemAlloc(answer.empty() ? 1 : answer.size()));
    if (memory == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // data() of an empty vector may be null, and memcpy must not be given null even for zero
    // bytes.
    if (!answer.empty()) {
        std::memcpy(memory, answer.data(), answer.size());
    }
    *buffer = memory;
    *size = static_cast<DWORD>(answer.size());
    return ERROR_SUCCESS;
}

} // namespace

CZemGate::CZemGate(CZempNetTransport& transport) : m_transport(transport) {}

HRESULT CZemGate::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr) {
        return E_POINTER;
    }
    // IUnknown is answered with the IZEMTransportSink face, so a query through either interface
    // gives the same pointer, as COM identity demands.
    if (iid == IID_IUnknown || iid == IID_IZEMTransportSink) {
        *object = static_cast<IZEMTransportSink*>(this);
    } else if (iid == IID_IClassFactory) {
        *object = static_cast<IClassFactory*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CZemGate::AddRef() { return ++m_refs; }

ULONG CZemGate::Release()
{
    // The count is kept in a local because the member is gone after the delete.
    ULONG const left = --m_refs;
    if (left == 0) {
        delete this;
    }
    return left;
}

DWORD CZemGate::InterchangePacket(BYTE const* request, DWORD requestSize, BYTE** pFromServerBuf,
                                  DWORD* uFromServerSize, std::uint64_t u64UserData)
{
    if (pFromServerBuf == nullptr || uFromServerSize == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *pFromServerBuf = nullptr;
    *uFromServerSize = 0;
    if (request == nullptr && requestSize != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    HANDLE token = nullptr;
    // The token is taken before the revert, since afterwards the thread has none. TRUE checks
    // access against the process and not the impersonated caller. A thread that impersonates no
    // one ends here with ERROR_NO_TOKEN.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, TRUE, &token)) {
        return GetLastError();
    }
    OwnedToken const caller(token);
    std::vector<BYTE> answer;
    DWORD result = 0;
    {
        // The inner scope brings the impersonation back before the answer is copied, and while
        // `caller` still holds the token open.
        SuspendedImpersonation const asSelf(caller.Get());
        result = m_transport.Deliver(request, requestSize, u64UserData, caller.Get(), answer);
    }
    if (result == ERROR_SUCCESS) {
        result = HandOver(answer, pFromServerBuf, uFromServerSize);
    }
    return result;
}

DWORD CZemGate::WaitLastEvent(BYTE** pFromServerBuf, DWORD* uFromServerSize, std::uint64_t* u64UserData)
{
    if (pFromServerBuf == nullptr || uFromServerSize == nullptr || u64UserData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *pFromServerBuf = nullptr;
    *uFromServerSize = 0;
    *u64UserData = 0;
    PostponedEvent event;
    if (!m_transport.WaitEvent(event)) {
        return ZEM_GATE_STOPPED;
    }
    *u64UserData = event.key;
    // The key is already set, so a failure event still tells which packet it belongs to, though it
    // has no buffer.
    if (event.code != ERROR_SUCCESS) {
        return event.code;
    }
    return HandOver(event.answer, pFromServerBuf, uFromServerSize);
}

DWORD CZemGate::StopWaitLastProcessing()
{
    m_transport.StopEvents();
    return ERROR_SUCCESS;
}

DWORD CZemGate::StartWaitLastProcessing()
{
    m_transport.StartEvents();
    return ERROR_SUCCESS;
}

HRESULT CZemGate::CreateInstance(IUnknown* outer, REFIID iid, void** object)
{
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    if (iid == IID_IClassFactory) {
        return E_NOINTERFACE; // the class object is reached through the table, not made
    }
    return QueryInterface(iid, object);
}

HRESULT CZemGate::LockServer(BOOL) { return S_OK; }

} // namespace servicehost
