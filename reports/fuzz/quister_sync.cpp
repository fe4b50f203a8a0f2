// Outside bytes as the plug-ins read them from the directory: a lock's
// synchronisation block (every entry's SID and identifier record, named as
// the hardware-lock report names it), and identifier attributes as the users
// report reads them (numbers, identifier bytes, the type's description).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ldaphelper/attr_value.h"
#include "platform/sid.h"
#include "reports/common/elid_types.h"
#include "reports/common/quister_sync.h"

namespace {

void quister_sync_describe(std::uint32_t type, BYTE const* id)
{
    wchar_t text[512];
    DWORD size = 512;
    if (VtHwGetMediaDescriptionEx(7, type, id, text, &size) == 0 && size >= 512)
        __builtin_trap();
    wchar_t small[8];
    size = 8;
    VtHwGetMediaDescriptionEx(7, type, id, small, &size);
    (void)reports::ElidDisplayText(reports::ElidDisplayClass(type));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    reports::QuisterSyncView const sync(data, size);
    if (sync.HasHeader()) {
        (void)sync.Checksum();
        (void)sync.SyncTime();
        if (sync.EntryCount() > sync.DeclaredCount())
            __builtin_trap();
        for (std::size_t i = 0; i < sync.EntryCount(); ++i) {
            // The SID field as the lock report checks it before a lookup.
            unsigned char sid[reports::kQuisterSidField];
            std::memcpy(sid, sync.EntrySid(i), sizeof sid);
            if (IsValidSid(sid))
                (void)GetLengthSid(sid);
            reports::UserInfoElid const elid = sync.EntryElid(i);
            quister_sync_describe(elid.type, elid.id);
        }
    }
    // The same bytes as the attributes of an identifier object.
    LdapHelper::attr_value const value(size, data);
    (void)value.as_number();
    (void)value.as_text();
    BYTE id[16] = {};
    std::memcpy(id, data, size < sizeof id ? size : sizeof id);
    std::uint32_t type = 0;
    std::memcpy(&type, data, size < sizeof type ? size : sizeof type);
    quister_sync_describe(type, id);
    quister_sync_describe(type & 0x00FFFFFFu, nullptr);
    return 0;
}
