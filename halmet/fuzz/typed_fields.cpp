// Server value texts through the typed field bindings: the layer converts the
// text into a binding's slot as GetData does, and the binding reads the slot
// into the caller's field. The first byte picks the field kind, its null form
// and the server type; the rest is the value. What the provider allocated
// reaches the field (or is freed), and a nullable field is null exactly when
// the conversion failed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dbc/exceptions.h"
#include "dbc/fields.h"
#include "pg_convert.h"
#include "sql_field.h"

namespace {

unsigned const kServerTypes[] = {oledb::pgtype::kInt4,  oledb::pgtype::kInt8, oledb::pgtype::kText,
                                 oledb::pgtype::kBytea, oledb::pgtype::kBool, oledb::pgtype::kTimestamp};

template <class Field, class Binding>
void Read(std::string const& text, unsigned serverType)
{
    Field field;
    Binding binding(field.ValueAddress(), field.NullFlagAddress(), _bstr_t());
    halmet::SlotLayout const layout = halmet::LayoutSlot(0, binding.GetAlignment(), binding.GetSize());
    DBBINDING b{};
    b.iOrdinal = 1;
    b.obValue = layout.value;
    b.obLength = layout.length;
    b.obStatus = layout.status;
    b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
    b.cbMaxLen = binding.GetMaxLength();
    b.wType = binding.GetType();
    alignas(8) BYTE slot[64] = {};
    DBSTATUS const status = oledb::StoreValue(b, slot, text.data(), text.size(), false, serverType);
    try {
        binding.ReadValue(slot + layout.value);
    } catch (dbc::CDbLibraryException const&) {
        if (field.NullFlagAddress() || status == DBSTATUS_S_OK)
            __builtin_trap(); // only a field that cannot be null refuses, and only a failed value
        return;
    }
    if (field.NullFlagAddress() && field.IsNull() != (status != DBSTATUS_S_OK))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::string const text(reinterpret_cast<char const*>(data + 1), size - 1);
    unsigned const serverType = kServerTypes[(data[0] >> 4) % 6];
    using namespace dbc;
    using namespace halmet;
    switch (data[0] & 0x0F) {
    case 0: return Read<CDbFieldInteger<1>, CSqlColumnInteger<1>>(text, serverType), 0;
    case 1: return Read<CDbFieldInteger<0>, CSqlColumnInteger<0>>(text, serverType), 0;
    case 2: return Read<CDbFieldDateTime<1>, CSqlColumnDateTime<1>>(text, serverType), 0;
    case 3: return Read<CDbFieldDateTime<0>, CSqlColumnDateTime<0>>(text, serverType), 0;
    case 4: return Read<CDbFieldText<1>, CSqlColumnText<1>>(text, serverType), 0;
    case 5: return Read<CDbFieldString<0>, CSqlColumnString<0>>(text, serverType), 0;
    case 6: return Read<CDbFieldBlob<1>, CSqlColumnBlob<1>>(text, serverType), 0;
    case 7: return Read<CDbFieldBinary<0>, CSqlColumnBinary<0>>(text, serverType), 0;
    case 8: return Read<CDbFieldBoolean<1>, CSqlColumnBoolean<1>>(text, serverType), 0;
    case 9: return Read<CDbFieldBoolean<0>, CSqlColumnBoolean<0>>(text, serverType), 0;
    case 10: return Read<CDbFieldLongInteger<1>, CSqlColumnLongInteger<1>>(text, serverType), 0;
    case 11: return Read<CDbFieldUnsignedInteger<1>, CSqlColumnUnsignedInteger<1>>(text, serverType), 0;
    case 12: return Read<CDbFieldBlobStream<1>, CSqlColumnBlobStream<1>>(text, serverType), 0;
    default: return Read<CDbFieldUnsignedInteger<0>, CSqlColumnUnsignedInteger<0>>(text, serverType), 0;
    }
}
