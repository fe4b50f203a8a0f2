/*
 * Maps task memory onto malloc and free; a zero-byte request becomes one byte, since malloc(0) may
 * return null.
 */
#include "platform/task_memory.h"

#include <cstdlib>

void* CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void CoTaskMemFree(void* block) { std::free(block); }
