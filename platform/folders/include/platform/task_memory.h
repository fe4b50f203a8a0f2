#pragma once
// COM's task allocator: memory that one component hands to another, which
// frees it with CoTaskMemFree (a data provider's column bytes, the service
// gate's answer buffers).

#include <cstddef>

using SIZE_T = std::size_t;

// Null when the memory cannot be had; a null block is ignored by the free.
void* CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(void* block);
