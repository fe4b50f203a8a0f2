#pragma once
// Clearing memory that held a secret: a write the compiler may not drop
// because the memory is about to be freed or to go out of scope.

#include <cstddef>

// Overwrites the bytes with zeros and returns the pointer.
void* SecureZeroMemory(void* memory, std::size_t bytes) noexcept;
