/*
 * Loads the built-in kernel32 by name and checks that looking up a sample of its exports yields
 * the same addresses as naming the functions in C++.
 */
#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/file_mapping.h"
#include "platform/find_file.h"
#include "platform/handles.h"
#include "platform/module.h"

namespace {

// GetProcAddress returns the generic FARPROC, so the typed function pointer is cast to it before
// the two are compared.
template <typename F>
FARPROC Of(F* function)
{
    return reinterpret_cast<FARPROC>(function);
}

TEST(BuiltinKernel32, ExportsTheFileCalls)
{
    HMODULE const kernel32 = LoadLibraryW(L"kernel32.dll");
    // The lookups below need a module, so a failed load ends the test here.
    ASSERT_NE(kernel32, nullptr);
    EXPECT_EQ(GetProcAddress(kernel32, "CreateFileW"), Of(&CreateFileW));
    EXPECT_EQ(GetProcAddress(kernel32, "WriteFile"), Of(&WriteFile));
    EXPECT_EQ(GetProcAddress(kernel32, "ReadFile"), Of(&ReadFile));
    EXPECT_EQ(GetProcAddress(kernel32, "CloseHandle"), Of(&CloseHandle));
    EXPECT_EQ(GetProcAddress(kernel32, "GetFileSize"), Of(&GetFileSize));
    EXPECT_EQ(GetProcAddress(kernel32, "FindFirstFileW"), Of(&FindFirstFileW));
    EXPECT_EQ(GetProcAddress(kernel32, "MapViewOfFile"), Of(&MapViewOfFile));
    EXPECT_EQ(GetProcAddress(kernel32, "DeleteFileW"), Of(&DeleteFileW));
    FreeLibrary(kernel32);
}

} // namespace
