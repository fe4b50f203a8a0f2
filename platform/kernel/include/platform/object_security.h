#pragma once
// The security of named objects: the descriptor given at creation is kept
// with the object, and every later open (and every create that finds the
// object there) is checked against it for the token in force on the calling
// thread; a caller the access list does not grant gets ERROR_ACCESS_DENIED.
// The token calls provide the check; without them (a program that links the
// kernel calls alone) every access is granted, and so is an object made
// without a descriptor.

#include <cstddef>

#include "platform/kernel_object.h"
#include "platform/types.h"

namespace platform::kernel {

struct ObjectSecurity {
    // The length of a self-relative descriptor, 0 when it is none.
    std::size_t (*length)(void const* descriptor);
    // ERROR_SUCCESS when the caller is granted the access (specific rights).
    DWORD (*check)(unsigned char const* descriptor, std::size_t size, DWORD access, GenericMapping const& mapping);
};

void SetObjectSecurity(ObjectSecurity const* security);
ObjectSecurity const* GetObjectSecurity();

} // namespace platform::kernel
