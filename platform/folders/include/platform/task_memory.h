#pragma once
// COM's task allocator, in which calls such as SHGetKnownFolderPath hand out
// memory that the caller frees with CoTaskMemFree.

#include <cstddef>

using SIZE_T = std::size_t;

// Null when the memory cannot be had; a null block is ignored by the free.
void* CoTaskMemAlloc(SIZE_T bytes);
void* CoTaskMemRealloc(void* block, SIZE_T bytes);
void CoTaskMemFree(void* block);
