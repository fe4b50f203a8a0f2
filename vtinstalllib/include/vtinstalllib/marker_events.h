#pragma once
// The named events by which other components of the product see that a
// setup or an uninstall runs. Their existence (and the setup marker's
// signalled state) is the message.
//
//   "\VtSetupIsRunning_Event"        native, root of the object namespace,
//                                    manual reset, not signalled, the event
//                                    descriptor; lives with its holder
//   "Global\VtSetupIsRunning_Event"  manual reset, signalled at creation
//   "\BaseNamedObjects\VtUninstallIsRunning_Event"
//                                    native and permanent: stays after its
//                                    last handle until the machine restarts
//   "Global\VtUninstallIsRunning_Event"
//                                    auto reset, only when the permanent one
//                                    cannot be made

#include <cstdint>
#include <vector>

#include "platform/types.h"

// A self-relative descriptor: owner and group the Administrators group
// (S-1-5-32-544), an access list (revision 2) with one allow entry without
// flags per SID, in the given order. Empty on failure.
std::vector<unsigned char> BuildSecurityDescriptor(std::vector<std::vector<unsigned char>> const& sids,
                                                   std::vector<DWORD> const& masks);
// The same with these inheritance flags on every entry.
std::vector<unsigned char> BuildSecurityDescriptor(std::vector<std::vector<unsigned char>> const& sids,
                                                   std::vector<DWORD> const& masks, BYTE aceFlags);
// A SID from its authority (the last byte of the six) and sub-authorities.
std::vector<unsigned char> MakeSid(BYTE authority, std::vector<DWORD> const& subAuthorities);

// Everyone SYNCHRONIZE | EVENT_QUERY_STATE, LocalSystem and Administrators
// EVENT_ALL_ACCESS, and on the systems that know them (6.0 to 6.3 and 10.0)
// the low mandatory level and ALL APPLICATION PACKAGES with the first mask.
// The system's version is asked once per process.
std::vector<unsigned char> BuildEventSecurityDescriptor();

// Creates or opens a native event (manual reset, not signalled, the event
// descriptor); without the temporary flag it is permanent. Null on failure
// (the error's dump is traced).
HANDLE CreateNamedEvent(wchar_t const* nativePath, bool temporary);

class CSetupIsRunningEvent {
public:
    explicit CSetupIsRunningEvent(bool setNow);
    virtual ~CSetupIsRunningEvent();
    CSetupIsRunningEvent(CSetupIsRunningEvent const&) = delete;
    CSetupIsRunningEvent& operator=(CSetupIsRunningEvent const&) = delete;

    // Signals the root event and creates the global one, once.
    void Set();

    HANDLE RootEvent() const { return m_rootEvent; }
    HANDLE GlobalEvent() const { return m_globalEvent; }

private:
    HANDLE m_rootEvent = nullptr;
    HANDLE m_globalEvent = nullptr;
    bool m_alreadySet = false;
};

class CUinistallEvent {
public:
    // The agent passes true; without the flag no event is made.
    explicit CUinistallEvent(bool permanent);
    // A permanent holder keeps its handle open until the process ends.
    ~CUinistallEvent();
    CUinistallEvent(CUinistallEvent const&) = delete;
    CUinistallEvent& operator=(CUinistallEvent const&) = delete;

    HANDLE Handle() const { return m_handle; }

private:
    HANDLE m_handle;
    bool m_permanent;
};
