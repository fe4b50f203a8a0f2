// Feeds arbitrary bytes to the hive reader as a hive file: loading refuses it
// or mounts its tree, which must then read as any key does (sizes as asked,
// every key and value enumerable), unload, and load again to the same tree.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/registry_privilege.h"
#include "platform/scoped_machine_root.h"

namespace {

wchar_t const kHive[] = L"FuzzHive";
wchar_t const kFile[] = L"C:\\fuzz.hiv";

// Every key and value below the key, as one text; depth-first in enumeration order.
void Dump(HKEY key, int depth, std::wstring& out)
{
    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values, &maxValueName,
                         &maxValue, nullptr, nullptr) != ERROR_SUCCESS)
        std::abort();
    for (DWORD i = 0; i < values; ++i) {
        std::vector<wchar_t> name(maxValueName + 1);
        std::vector<BYTE> data(maxValue + 1);
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD dataSize = static_cast<DWORD>(data.size());
        DWORD type = 0;
        if (RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize) != ERROR_SUCCESS)
            std::abort();
        out += L"v:" + std::wstring(name.data(), nameLength) + L'=' + std::to_wstring(type) + L':' +
               std::wstring(data.begin(), data.begin() + dataSize) + L'\n';
    }
    for (DWORD i = 0; i < subKeys; ++i) {
        std::vector<wchar_t> name(maxSubKey + 1);
        DWORD nameLength = static_cast<DWORD>(name.size());
        if (RegEnumKeyExW(key, i, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            std::abort();
        std::wstring const sub(name.data(), nameLength);
        out += L"k:" + std::to_wstring(depth) + L':' + sub + L'\n';
        // The reader refuses key names that no path can name.
        if (sub.find_first_of(std::wstring_view(L"\0\\", 2)) != std::wstring::npos)
            std::abort();
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS)
            std::abort();
        if (depth < 32)
            Dump(child, depth + 1, out);
        RegCloseKey(child);
    }
}

// The mounted tree's text; unloads it again.
std::wstring LoadedTree()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHive, 0, KEY_READ, &key) != ERROR_SUCCESS)
        std::abort();
    std::wstring tree;
    Dump(key, 0, tree);
    RegCloseKey(key);
    if (RegUnLoadKeyW(HKEY_LOCAL_MACHINE, kHive) != ERROR_SUCCESS)
        std::abort();
    return tree;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A machine root of its own for the whole run, removed at its end.
    static platform::ScopedMachineRoot const root;
    platform::SetRegistryPrivilegeHeld(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const path = platform::HostPathFromWindows(kFile);
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    if (RegLoadKeyW(HKEY_LOCAL_MACHINE, kHive, kFile) == ERROR_SUCCESS) {
        std::wstring const first = LoadedTree();
        if (RegLoadKeyW(HKEY_LOCAL_MACHINE, kHive, kFile) != ERROR_SUCCESS || LoadedTree() != first)
            std::abort();
    }
    std::remove(path.c_str());
    return 0;
}
