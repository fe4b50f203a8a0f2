#pragma once
// The handle table, for stand-ins that hand out handles of their own kind of
// object (files, mappings, pipes, processes ...). An object lives while a handle
// or a reference holds it; CloseHandle drops the table's reference.

#include <memory>

#include "platform/types.h"

namespace platform::kernel {

// How GENERIC_READ, _WRITE, _EXECUTE and _ALL translate for one kind of object.
struct GenericMapping {
    DWORD read;
    DWORD write;
    DWORD execute;
    DWORD all;
};

class Object {
public:
    virtual ~Object() = default;
    Object(Object const&) = delete;
    Object& operator=(Object const&) = delete;

    // The default mapping grants every standard and specific right for GENERIC_ALL.
    virtual GenericMapping const& Mapping() const;

protected:
    Object() = default;
};

// Generic bits and MAXIMUM_ALLOWED replaced by the object's specific rights.
DWORD MapAccess(Object const& object, DWORD desiredAccess);
// The same for a kind of object before there is one (a file or pipe being opened).
DWORD MapAccess(GenericMapping const& mapping, DWORD desiredAccess);

// A new handle with the given (already mapped) access; nullptr and
// ERROR_NOT_ENOUGH_MEMORY when the table is full.
HANDLE InsertHandle(std::shared_ptr<Object> object, DWORD access, bool inherit);

// The object behind a handle (pseudo handles included), or nullptr with
// ERROR_INVALID_HANDLE. requiredAccess bits missing from the handle fail with
// ERROR_ACCESS_DENIED.
std::shared_ptr<Object> ReferenceHandle(HANDLE handle, DWORD requiredAccess = 0);

// As ReferenceHandle, for one kind of object: a handle of another kind fails
// with ERROR_INVALID_HANDLE before access is checked, as on Windows.
std::shared_ptr<Object> ReferenceHandleOfKind(HANDLE handle, DWORD requiredAccess,
                                              bool (*isKind)(Object const&));

template <class T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE handle, DWORD requiredAccess = 0)
{
    auto object = ReferenceHandleOfKind(handle, requiredAccess,
                                        [](Object const& o) { return dynamic_cast<T const*>(&o) != nullptr; });
    return std::static_pointer_cast<T>(std::move(object));
}

} // namespace platform::kernel
