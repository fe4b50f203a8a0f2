#pragma once
// The gate object the web extension creates: one object for every caller,
// also its own class object, over the host's transport.

#include <atomic>

#include "servicehost/host_transport.h"
#include "servicehost/zem_gate.h"

namespace servicehost {

// The gate's class and ProgID, as the host registers them.
// {6E1C1A42-3B1F-4C55-9A0B-5D2E7F1C9A10}
inline constexpr CLSID CLSID_ZemGate{0x6E1C1A42, 0x3B1F, 0x4C55, {0x9A, 0x0B, 0x5D, 0x2E, 0x7F, 0x1C, 0x9A, 0x10}};
inline constexpr wchar_t kZemGateProgId[] = L"HalcyraGate.ZemGate";

class CZemGate final : public IZEMTransportSink, public IClassFactory {
public:
    // Made with one reference; the transport must outlive the object.
    explicit CZemGate(CZempNetTransport& transport);
    CZemGate(CZemGate const&) = delete;
    CZemGate& operator=(CZemGate const&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // The calling thread's impersonation token goes to the sink; the thread
    // runs as itself during the sink call and impersonates again afterwards.
    DWORD InterchangePacket(BYTE const* request, DWORD requestSize, BYTE** pFromServerBuf, DWORD* uFromServerSize,
                            std::uint64_t u64UserData) override;
    DWORD WaitLastEvent(BYTE** pFromServerBuf, DWORD* uFromServerSize, std::uint64_t* u64UserData) override;
    DWORD StopWaitLastProcessing() override;
    DWORD StartWaitLastProcessing() override;

    // The class object hands out this very object.
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT LockServer(BOOL lock) override;

private:
    ~CZemGate() = default;

    CZempNetTransport& m_transport;
    std::atomic<ULONG> m_refs{1};
};

} // namespace servicehost
