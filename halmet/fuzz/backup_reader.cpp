// The backup file as a restore reads it: header, table records, values and
// the identity section, with the database replaced by a sink that only takes
// each value as its column type would (the column types of a table are drawn
// from its name). Damaged files fail with ESystemException, nothing else,
// and nothing is allocated beyond the file's size or the caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup_file.h"
#include "dbc/fields.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"

namespace {

std::wstring const kBackupPath = L"C:\\fuzz\\input.bak";

std::string const& BackupHostPath()
{
    static platform::ScopedMachineRoot root;
    static std::string const path = [] {
        std::string const p = platform::HostPathFromWindows(kBackupPath);
        std::string const folder = p.substr(0, p.rfind('/'));
        std::filesystem::create_directories(folder);
        return p;
    }();
    return path;
}

int const kTypes[] = {dbc::FieldLongInteger, dbc::FieldString, dbc::FieldText, dbc::FieldBlob, dbc::FieldDateTime};

std::vector<int> TypesOf(std::string const& name)
{
    std::vector<int> types;
    std::size_t const count = 1 + (name.empty() ? 0 : static_cast<unsigned char>(name[0]) % 4);
    for (std::size_t i = 0; i < count; ++i)
        types.push_back(kTypes[(i + name.size()) % 5]);
    return types;
}

void Sink(int type, std::vector<unsigned char> const& data, std::uint32_t length)
{
    switch (type) {
    case dbc::FieldLongInteger:
    case dbc::FieldDateTime:
        (void)backup::DecodeInteger(data.data(), length);
        break;
    case dbc::FieldString:
    case dbc::FieldText:
        (void)as_wstring(const_string(reinterpret_cast<char const*>(data.data()), length), 0);
        break;
    default:
        (void)std::string(reinterpret_cast<char const*>(data.data()), length);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    {
        std::ofstream out(BackupHostPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    backup::CFile file;
    if (!file.OpenExisting(kBackupPath))
        std::abort();
    backup::CBackupReader reader(file);
    try {
        reader.Start();
        std::string name;
        std::vector<unsigned char> value;
        while (reader.NextTable(name)) {
            if (name.size() > backup::kMaxTableNameLength)
                std::abort();
            std::vector<int> const types = TypesOf(name);
            if (name.size() % 3 == 0) {
                reader.SkipTable();
                continue;
            }
            while (reader.HasMoreRows())
                for (int type : types) {
                    std::uint32_t length = 0;
                    if (reader.ReadValue(value, length)) {
                        if (length == 0 || length > size || length > value.size())
                            std::abort();
                        Sink(type, value, length);
                    }
                }
        }
        (void)reader.ReadIdentities();
    } catch (ESystemException const&) {
        // A damaged file: refused.
    }
    return 0;
}
