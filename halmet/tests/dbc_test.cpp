// The provider contract as every module compiles it in: field kinds and their
// null rules, the library exception's codes and texts, the command's own
// parameter adding, and the slot order of the interfaces.

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "dbc/dbc.h"
#include "dbc/library_texts.h"
#include "provider_test_helpers.h"

// This program compiles the contract in like any other module does, with the
// contract's texts in its own table.
QE_DEFINE_SELF_INSTANCE();
DBC_REGISTER_LIBRARY_TEXTS();

namespace {

using namespace dbc;
using halmet_test::SlotOf;

// ---------------------------------------------------------------------------
// Field kinds

// One sample value per kind, different from the empty one.
template <int type>
typename DbFieldKind<type>::value_type Sample();
template <>
int Sample<FieldInteger>() { return -7; }
template <>
_time_t Sample<FieldDateTime>() { return _time_t(978307205LL); }
template <>
_bstr_t Sample<FieldText>() { return _bstr_t(L"long text"); }
template <>
std::string Sample<FieldBlob>() { return std::string("\0\x01\xff", 3); }
template <>
bool Sample<FieldBoolean>() { return true; }
template <>
long long Sample<FieldLongInteger>() { return (1LL << 32) + 5; }
template <>
_bstr_t Sample<FieldString>() { return _bstr_t(L"text"); }
template <>
std::string Sample<FieldBinary>() { return std::string("ab\0c", 4); }
template <>
ULONG Sample<FieldUnsignedInteger>() { return 4000000000u; }

// Expected value types and empty values, written out independently of the header.
template <class Field, class Value, int TypeNumber, std::size_t ValueOffset>
struct Kind {
    using field = Field;
    using value = Value;
    static constexpr int type = TypeNumber;
    static constexpr std::size_t offset = ValueOffset; // of the value behind a null flag
};

template <class K>
class FieldKindTest : public ::testing::Test {};

using Kinds = ::testing::Types<
    Kind<CDbFieldInteger<1>, std::int32_t, 1, 4>, Kind<CDbFieldInteger<0>, std::int32_t, 1, 0>,
    Kind<CDbFieldDateTime<1>, _time_t, 2, 8>, Kind<CDbFieldDateTime<0>, _time_t, 2, 0>,
    Kind<CDbFieldText<1>, _bstr_t, 3, 8>, Kind<CDbFieldText<0>, _bstr_t, 3, 0>,
    Kind<CDbFieldBlob<1>, std::string, 4, 8>, Kind<CDbFieldBlob<0>, std::string, 4, 0>,
    Kind<CDbFieldBoolean<1>, bool, 5, 1>, Kind<CDbFieldBoolean<0>, bool, 5, 0>,
    Kind<CDbFieldLongInteger<1>, long long, 6, 8>, Kind<CDbFieldLongInteger<0>, long long, 6, 0>,
    Kind<CDbFieldString<1>, _bstr_t, 7, 8>, Kind<CDbFieldString<0>, _bstr_t, 7, 0>,
    Kind<CDbFieldBinary<1>, std::string, 8, 8>, Kind<CDbFieldBinary<0>, std::string, 8, 0>,
    Kind<CDbFieldUnsignedInteger<1>, std::uint32_t, 11, 4>, Kind<CDbFieldUnsignedInteger<0>, std::uint32_t, 11, 0>>;
TYPED_TEST_SUITE(FieldKindTest, Kinds);

// The empty value of each kind: 0, false, empty text or bytes, time 0.
template <class V>
bool IsEmptyValue(V const& v)
{
    if constexpr (std::is_same_v<V, _bstr_t>)
        return v.length() == 0;
    else if constexpr (std::is_same_v<V, std::string>)
        return v.empty();
    else if constexpr (std::is_same_v<V, _time_t>)
        return static_cast<long long>(v) == 0;
    else
        return v == V{};
}

TYPED_TEST(FieldKindTest, NullRulesAndEmptyValues)
{
    using F = typename TypeParam::field;
    constexpr bool nullable = F::Nullable;
    static_assert(std::is_same_v<typename F::value_type, typename TypeParam::value>);
    static_assert(F::Type == TypeParam::type);
    static_assert(std::is_base_of_v<IDbFieldCommon, F>);

    F field;
    EXPECT_EQ(field.IsNull(), nullable) << "a new nullable field is null, a non-null one never";
    EXPECT_TRUE(IsEmptyValue(field.GetValue()));
    EXPECT_EQ(field.GetFieldFlags(), 0);

    auto const sample = Sample<TypeParam::type>();
    field.SetValue(sample);
    EXPECT_FALSE(field.IsNull());
    EXPECT_TRUE(field.GetValue() == sample);

    field.SetNull();
    EXPECT_EQ(field.IsNull(), nullable);
    if (nullable) {
        // Reading gives the empty value, but the stored one stays for the bindings.
        EXPECT_TRUE(IsEmptyValue(field.GetValue()));
        EXPECT_TRUE(*field.ValueAddress() == sample);
        field.SetValue(sample);
        EXPECT_FALSE(field.IsNull());
    } else {
        EXPECT_TRUE(field.GetValue() == sample) << "setting null does nothing on a non-null field";
    }
}

// The bindings find the null flag at the holder's first byte and the value at
// its natural alignment behind it; a non-null holder is the value alone.
TYPED_TEST(FieldKindTest, HolderLayout)
{
    using F = typename TypeParam::field;
    F field;
    auto& holder = static_cast<CDbFieldValue<TypeParam::type, F::Nullable ? 1 : 0>&>(field);
    auto const* start = reinterpret_cast<unsigned char const*>(&holder);
    auto const* value = reinterpret_cast<unsigned char const*>(holder.ValueAddress());
    EXPECT_EQ(static_cast<std::size_t>(value - start), TypeParam::offset);
    if constexpr (F::Nullable) {
        ASSERT_EQ(reinterpret_cast<unsigned char const*>(holder.NullFlagAddress()), start);
        // What a binding writes through the flag is what IsNull reports.
        *holder.NullFlagAddress() = false;
        EXPECT_FALSE(field.IsNull());
        *holder.NullFlagAddress() = true;
        EXPECT_TRUE(field.IsNull());
    } else {
        EXPECT_EQ(holder.NullFlagAddress(), nullptr);
    }
}

TEST(FieldConversionTest, ValuesKeepTheirWidthAndSign)
{
    // The unsigned kind is 32 bits as on Windows: -1 stored is 4294967295.
    CDbFieldUnsignedInteger<0> u;
    u.SetValue(static_cast<ULONG>(-1));
    EXPECT_EQ(u.GetValue(), 4294967295u);
    static_assert(sizeof(CDbFieldUnsignedInteger<0>::value_type) == 4);

    CDbFieldLongInteger<1> big;
    big.SetValue(LLONG_MIN);
    EXPECT_EQ(big.GetValue(), LLONG_MIN);

    // Texts keep embedded zeros and their length; bytes keep every byte.
    CDbFieldString<1> text;
    text.SetValue(_bstr_t(std::wstring_view(L"a\0b", 3)));
    EXPECT_EQ(text.GetValue().length(), 3u);
    CDbFieldBinary<1> bytes;
    bytes.SetValue(std::string("\0\0\x80", 3));
    EXPECT_EQ(bytes.GetValue(), std::string("\0\0\x80", 3));

    // The empty time is time 0, not the invalid time the type defaults to.
    CDbFieldDateTime<1> time;
    EXPECT_EQ(static_cast<long long>(time.GetValue()), 0);
    EXPECT_TRUE(time.GetValue().valid());
}

// A small counted object, to see the stream kind's references.
class CountedObject final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID, void** object) override
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    ULONG refs = 1;
};

TEST(FieldConversionTest, StreamFieldHoldsOneReference)
{
    CountedObject object;
    {
        CDbFieldBlobStream<1> field;
        EXPECT_TRUE(field.IsNull());
        EXPECT_FALSE(field.GetValue());
        field.SetValue(CDbStreamRef(&object));
        EXPECT_EQ(object.refs, 2u);
        CDbFieldBlobStream<1> copy(field);
        EXPECT_EQ(object.refs, 3u);
        EXPECT_EQ(copy.GetValue().get(), &object);
        field.SetValue(CDbStreamRef());
        EXPECT_EQ(object.refs, 2u);
    }
    EXPECT_EQ(object.refs, 1u);
}

// ---------------------------------------------------------------------------
// The library exception

TEST(LibraryExceptionTest, CodesAndDescriptions)
{
    struct Case {
        std::int32_t code;
        unsigned int id;
    };
    Case const cases[] = {{1, 101}, {3, 103}, {5, 105},  {8, 108},  {9, 109},       {10, 110},     {13, 113},
                          {14, 114}, {15, 115}, {0, 116}, {16, 116}, {-1, 116}, {INT_MAX, 116}, {INT_MIN, 116}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.code);
        CDbLibraryException const e(c.code);
        ASSERT_EQ(e.values().size(), 2u);
        EXPECT_EQ(e.values()[0].first, "DbLibError");
        EXPECT_EQ(e.values()[1].first, "DbLibErrorDescription");
        EXPECT_EQ(static_cast<int>(e.get_value("DbLibError")), c.code);
        std::wstring const description = e.get_value("DbLibErrorDescription").as_wstring();
        EXPECT_EQ(description, LoadResourceString(c.id));
        EXPECT_EQ(description.find(L"<ERROR"), std::wstring::npos) << "the text is in this module's table";
        EXPECT_TRUE(dynamic_cast<CDbException const*>(&e));
    }
    // Code 0 and 16 share the text of any other error.
    EXPECT_EQ(CDbLibraryException(0).get_value("DbLibErrorDescription").as_wstring(),
              CDbLibraryException(16).get_value("DbLibErrorDescription").as_wstring());
}

TEST(LibraryExceptionTest, MessageIdsOfErrorClasses)
{
    std::pair<DbError, unsigned int> const cases[] = {
        {DbError::Other, 116},        {DbError::ServerNotReachable, 127}, {DbError::LoginFailed, 126},
        {DbError::ConnectionBroken, 129}, {DbError::DeadlockVictim, 128}, {DbError::DuplicateKey, 130},
        {static_cast<DbError>(4), 116}, {static_cast<DbError>(-3), 116}};
    for (auto const& [error, id] : cases)
        EXPECT_EQ(DbErrorMessageId(error), id) << static_cast<int>(error);
    for (unsigned int id : {126u, 127u, 128u, 129u, 130u})
        EXPECT_EQ(LoadResourceString(id).find(L"<ERROR"), std::wstring::npos) << id;
}

TEST(LibraryExceptionTest, CopiesKeepNamedValues)
{
    EGeneric source({"ERROR", _value_t(ULONG(2627))}, {"DbError", _value_t(9)});
    CDbNativeException const native(source);
    EXPECT_EQ(native.values().size(), 2u);
    EXPECT_EQ(static_cast<ULONG>(native.get_value("ERROR")), 2627u);
    CDbNativeException const copy(native);
    EXPECT_EQ(static_cast<int>(copy.get_value("DbError")), 9);
}

// ---------------------------------------------------------------------------
// The command's own parameters

// Records what reaches the parameter binders: the kind of each field, its
// direction and a copy of its value when bound.
class BindRecordingCommand final : public CDbCommand {
public:
    struct Bound {
        int type;
        ULONG direction;
        IDbFieldCommon const* field;
        std::wstring value;
    };

    BindRecordingCommand() : CDbCommand(_bstr_t(L"select ?")) {}

    std::vector<Bound> bound;
    bool refuseNext = false;

    void Close() override {}
    void Unsupported(void*, void*, void*) override { throw CDbLibraryException(LibError::NotSupported); }
    unsigned long long Execute() override { return 0; }
    void GetResultMessage(std::wstring& message) override { message.clear(); }
    bool Fetch() override { return false; }
    bool NextResult() override { return false; }
    int GetColumnAsInteger(ULONG) override { return 0; }
    _bstr_t GetColumnText(ULONG) override { return _bstr_t(); }

#define VELIX_TEST_BINDERS(Field)                                                                    \
    void BindColumn(Field<0>&, _bstr_t const&) override {}                                            \
    void BindColumn(Field<1>&, _bstr_t const&) override {}                                            \
    void BindParameter(Field<0>& f, ULONG direction) override { Record(f, direction); }               \
    void BindParameter(Field<1>& f, ULONG direction) override { Record(f, direction); }
    VELIX_TEST_BINDERS(CDbFieldUnsignedInteger)
    VELIX_TEST_BINDERS(CDbFieldText)
    VELIX_TEST_BINDERS(CDbFieldString)
    VELIX_TEST_BINDERS(CDbFieldLongInteger)
    VELIX_TEST_BINDERS(CDbFieldInteger)
    VELIX_TEST_BINDERS(CDbFieldDateTime)
    VELIX_TEST_BINDERS(CDbFieldBoolean)
    VELIX_TEST_BINDERS(CDbFieldBlobStream)
    VELIX_TEST_BINDERS(CDbFieldBlob)
    VELIX_TEST_BINDERS(CDbFieldBinary)
#undef VELIX_TEST_BINDERS

private:
    template <int type, int N>
    void Record(CDbField<type, N>& field, ULONG direction)
    {
        if (refuseNext) {
            refuseNext = false;
            throw CDbLibraryException(LibError::OutputNotAllowed);
        }
        std::wstring text;
        auto const v = field.GetValue();
        if constexpr (std::is_same_v<decltype(v), _bstr_t const>)
            text = static_cast<wchar_t const*>(v) ? static_cast<wchar_t const*>(v) : L"";
        else if constexpr (std::is_same_v<decltype(v), _time_t const>)
            text = std::to_wstring(static_cast<long long>(v));
        else if constexpr (std::is_arithmetic_v<std::remove_const_t<decltype(v)>>)
            text = std::to_wstring(v);
        EXPECT_FALSE(field.IsNull());
        EXPECT_FALSE((CDbField<type, N>::Nullable)) << "added parameters are non-null fields";
        bound.push_back({type, direction, &field, text});
    }
};

TEST(AddParameterTest, EachKindBindsANonNullInputField)
{
    BindRecordingCommand command;
    command.AddParameter(ULONG(4294967295u));
    command.AddParameter(_bstr_t(L"name"));
    command.AddParameter(-5);
    command.AddParameter(_time_t(978307205LL));
    command.AddParameter(true);
    command.AddParameter(-(1LL << 40));

    struct Expected {
        int type;
        wchar_t const* value;
    };
    Expected const expected[] = {{11, L"4294967295"}, {7, L"name"}, {1, L"-5"},
                                 {2, L"978307205"},   {5, L"1"},    {6, L"-1099511627776"}};
    ASSERT_EQ(command.bound.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(command.bound[i].type, expected[i].type);
        EXPECT_EQ(command.bound[i].direction, 1u);
        EXPECT_EQ(command.bound[i].value, expected[i].value);
        if (i > 0) {
            EXPECT_NE(command.bound[i].field, command.bound[i - 1].field) << "every value gets a field of its own";
        }
    }
}

TEST(AddParameterTest, VariantsByTypeCode)
{
    struct Case {
        char const* name;
        _variant_t value;
        int type; // 0: library error 5, nothing bound
        wchar_t const* text;
    };
    _variant_t i4(LONG(-3));
    _variant_t intVal(LONG(12), VT_INT);
    _variant_t date(_time_t(978307205LL).varianttime(), VT_DATE);
    _variant_t ui4(ULONG(4294967295u));
    _variant_t i8(LONGLONG(-(1LL << 40)));
    _variant_t ui8;
    ui8.vt = VT_UI8;
    ui8.ullVal = (1ULL << 33) + 1;
    _variant_t uintVal;
    uintVal.vt = VT_UINT;
    uintVal.uintVal = 4000000000u;
    _variant_t i2;
    i2.vt = VT_I2;
    i2.iVal = 2;
    _variant_t r8(2.5);
    _variant_t null;
    null.vt = VT_NULL;
    _variant_t i1;
    i1.vt = VT_I1;
    _variant_t decimal;
    decimal.vt = VT_DECIMAL;
    _variant_t beyond;
    beyond.vt = 24;

    Case const cases[] = {
        {"VT_I4", i4, 1, L"-3"},
        {"VT_INT", intVal, 1, L"12"},
        {"VT_DATE", date, 2, L"978307205"},
        {"VT_BSTR", _variant_t(L"text"), 7, L"text"},
        {"VT_BOOL true", _variant_t(true), 5, L"1"},
        {"VT_BOOL false", _variant_t(false), 5, L"0"},
        {"VT_UI4", ui4, 6, L"4294967295"},
        {"VT_I8", i8, 6, L"-1099511627776"},
        {"VT_UI8", ui8, 6, L"8589934593"},
        {"VT_UINT", uintVal, 6, L"4000000000"},
        {"VT_EMPTY", _variant_t(), 0, nullptr},
        {"VT_NULL", null, 0, nullptr},
        {"VT_I2", i2, 0, nullptr},
        {"VT_R8", r8, 0, nullptr},
        {"VT_DECIMAL", decimal, 0, nullptr},
        {"VT_I1", i1, 0, nullptr},
        {"24", beyond, 0, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        BindRecordingCommand command;
        if (c.type == 0) {
            try {
                command.AddParameter(c.value);
                ADD_FAILURE() << "no exception";
            } catch (CDbLibraryException const& e) {
                EXPECT_EQ(static_cast<int>(e.get_value("DbLibError")), 5);
            }
            EXPECT_TRUE(command.bound.empty());
            continue;
        }
        command.AddParameter(c.value);
        ASSERT_EQ(command.bound.size(), 1u);
        EXPECT_EQ(command.bound[0].type, c.type);
        EXPECT_EQ(command.bound[0].value, c.text);
    }
}

TEST(AddParameterTest, UnknownObjectHasNoTextAndBindsNothing)
{
    CountedObject object;
    BindRecordingCommand command;
    {
        _variant_t value(&object);
        try {
            command.AddParameter(value);
            ADD_FAILURE() << "no exception";
        } catch (_com_error const& e) {
            EXPECT_EQ(e.Error(), DISP_E_TYPEMISMATCH);
        }
    }
    EXPECT_TRUE(command.bound.empty());
    EXPECT_EQ(object.refs, 1u);
}

TEST(AddParameterTest, RefusedBindKeepsNoFieldAndLaterAddsWork)
{
    BindRecordingCommand command;
    command.AddParameter(1);
    command.refuseNext = true;
    EXPECT_THROW(command.AddParameter(2), CDbLibraryException);
    command.AddParameter(3);
    ASSERT_EQ(command.bound.size(), 2u);
    EXPECT_EQ(command.bound[0].value, L"1");
    EXPECT_EQ(command.bound[1].value, L"3");
}

TEST(CommandTest, KeepsItsTextAndCounts)
{
    SmartPtr<CDbCommand> command(new BindRecordingCommand);
    EXPECT_EQ(command->GetText(), _bstr_t(L"select ?"));
    EXPECT_EQ(command->RefCount(), 1u);
}

// ---------------------------------------------------------------------------
// The connection's lock

class IdleConnection final : public CDbConnection {
public:
    void BeginTransaction() override {}
    void CommitTransaction() override {}
    void Connect(std::wstring const&, std::wstring const&, qe::SecureBuf<wchar_t> const&, std::wstring const&) override
    {
    }
    void Connect(std::wstring const&, std::wstring const&) override {}
    void ConnectForInstall(std::wstring const&, std::wstring const&, qe::SecureBuf<wchar_t> const&,
                           std::wstring const&) override
    {
    }
    CDbCommand* CreateCommand(_bstr_t const&) override { return nullptr; }
    void Disconnect() override {}
    EnumServerType GetServerType() override { return ServerTypeMSSQL; }
    void Reconnect() override {}
    void RollbackTransaction() override {}
    void SetRestoreConnection(bool) override {}
    bool RestoreConnection(EGeneric const&) override { return false; }
};

TEST(ConnectionTest, LockIsSharedBetweenThreadsAndReentrant)
{
    SmartPtr<CDbConnection> connection(new IdleConnection);
    EXPECT_EQ(connection->GetTraceName(), "");
    connection->SetTraceName("pool");
    EXPECT_EQ(connection->GetTraceName(), "") << "the base keeps no trace name";

    connection->Lock();
    EXPECT_TRUE(connection->Lock(0)) << "the owner takes it again";
    bool other = true;
    std::thread([&] { other = connection->Lock(0); }).join();
    EXPECT_FALSE(other) << "another thread times out while it is held";
    connection->Unlock();
    connection->Unlock();
    std::thread([&] {
        other = connection->Lock(0);
        if (other)
            connection->Unlock();
    }).join();
    EXPECT_TRUE(other);
    {
        TLock held(*connection); // the contract's lock is an ILock
        std::thread([&] { other = connection->Lock(0); }).join();
        EXPECT_FALSE(other);
    }
}

// ---------------------------------------------------------------------------
// Slot order

TEST(SlotOrderTest, Creator)
{
    using C = CDbConnectionCreator;
    EXPECT_EQ(SlotOf(&C::CreateConnection), 0);
    EXPECT_EQ(SlotOf(&C::CreateTools), 1);
    EXPECT_EQ(SlotOf(&C::ClearWriters), 2);
    EXPECT_EQ(SlotOf(&C::SetTraceFile), 3);
    EXPECT_EQ(SlotOf(&C::Reserved), 4);
}

TEST(SlotOrderTest, Connection)
{
    using C = CDbConnection;
    using Login = void (C::*)(std::wstring const&, std::wstring const&, qe::SecureBuf<wchar_t> const&,
                              std::wstring const&);
    using Integrated = void (C::*)(std::wstring const&, std::wstring const&);
    EXPECT_EQ(SlotOf(static_cast<bool (C::*)(ULONG)>(&C::Lock)), 0);
    EXPECT_EQ(SlotOf(static_cast<void (C::*)()>(&C::Lock)), 1);
    EXPECT_EQ(SlotOf(&C::Unlock), 2);
    EXPECT_EQ(SlotOf(&C::GetTraceName), 3);
    EXPECT_EQ(SlotOf(&C::SetTraceName), 4);
    EXPECT_EQ(SlotOf(&C::BeginTransaction), 5);
    EXPECT_EQ(SlotOf(&C::CommitTransaction), 6);
    EXPECT_EQ(SlotOf(static_cast<Login>(&C::Connect)), 7);
    EXPECT_EQ(SlotOf(static_cast<Integrated>(&C::Connect)), 8);
    EXPECT_EQ(SlotOf(&C::ConnectForInstall), 9);
    EXPECT_EQ(SlotOf(&C::CreateCommand), 10);
    EXPECT_EQ(SlotOf(&C::Disconnect), 11);
    EXPECT_EQ(SlotOf(&C::GetServerType), 12);
    EXPECT_EQ(SlotOf(&C::Reconnect), 13);
    EXPECT_EQ(SlotOf(&C::RollbackTransaction), 14);
    EXPECT_EQ(SlotOf(&C::SetRestoreConnection), 15);
    EXPECT_EQ(SlotOf(&C::RestoreConnection), 16);
}

template <class Field>
std::pair<std::ptrdiff_t, std::ptrdiff_t> BinderSlots()
{
    using C = CDbCommand;
    return {SlotOf(static_cast<void (C::*)(Field&, _bstr_t const&)>(&C::BindColumn)),
            SlotOf(static_cast<void (C::*)(Field&, ULONG)>(&C::BindParameter))};
}

TEST(SlotOrderTest, Command)
{
    using C = CDbCommand;
    EXPECT_EQ(SlotOf(&C::Close), 0);
    EXPECT_EQ(SlotOf(&C::Unsupported), 1);
    EXPECT_EQ(SlotOf(&C::Execute), 2);
    EXPECT_EQ(SlotOf(&C::GetResultMessage), 3);
    EXPECT_EQ(SlotOf(&C::Fetch), 4);
    EXPECT_EQ(SlotOf(&C::NextResult), 5);

    std::pair<std::ptrdiff_t, std::ptrdiff_t> const binders[] = {
        BinderSlots<CDbFieldUnsignedInteger<0>>(), BinderSlots<CDbFieldUnsignedInteger<1>>(),
        BinderSlots<CDbFieldText<0>>(),            BinderSlots<CDbFieldText<1>>(),
        BinderSlots<CDbFieldString<0>>(),          BinderSlots<CDbFieldString<1>>(),
        BinderSlots<CDbFieldLongInteger<0>>(),     BinderSlots<CDbFieldLongInteger<1>>(),
        BinderSlots<CDbFieldInteger<0>>(),         BinderSlots<CDbFieldInteger<1>>(),
        BinderSlots<CDbFieldDateTime<0>>(),        BinderSlots<CDbFieldDateTime<1>>(),
        BinderSlots<CDbFieldBoolean<0>>(),         BinderSlots<CDbFieldBoolean<1>>(),
        BinderSlots<CDbFieldBlobStream<0>>(),      BinderSlots<CDbFieldBlobStream<1>>(),
        BinderSlots<CDbFieldBlob<0>>(),            BinderSlots<CDbFieldBlob<1>>(),
        BinderSlots<CDbFieldBinary<0>>(),          BinderSlots<CDbFieldBinary<1>>()};
    for (std::size_t i = 0; i < std::size(binders); ++i) {
        EXPECT_EQ(binders[i].first, static_cast<std::ptrdiff_t>(6 + i)) << "column binder " << i;
        EXPECT_EQ(binders[i].second, static_cast<std::ptrdiff_t>(26 + i)) << "parameter binder " << i;
    }

    EXPECT_EQ(SlotOf(static_cast<void (C::*)(ULONG)>(&C::AddParameter)), 46);
    EXPECT_EQ(SlotOf(static_cast<void (C::*)(_bstr_t const&)>(&C::AddParameter)), 47);
    EXPECT_EQ(SlotOf(static_cast<void (C::*)(int)>(&C::AddParameter)), 48);
    EXPECT_EQ(SlotOf(static_cast<void (C::*)(_time_t const&)>(&C::AddParameter)), 49);
    EXPECT_EQ(SlotOf(static_cast<void (C::*)(bool)>(&C::AddParameter)), 50);
    EXPECT_EQ(SlotOf(static_cast<void (C::*)(long long)>(&C::AddParameter)), 51);
    EXPECT_EQ(SlotOf(static_cast<void (C::*)(_variant_t)>(&C::AddParameter)), 52);
    EXPECT_EQ(SlotOf(&C::GetColumnAsInteger), 53);
    EXPECT_EQ(SlotOf(&C::GetColumnText), 54);
}

TEST(SlotOrderTest, Tools)
{
    EXPECT_EQ(SlotOf(&CDbTools::BeginTransaction), 0);
    EXPECT_EQ(SlotOf(&CDbTools::CommitTransaction), 1);
    EXPECT_EQ(SlotOf(&CDbTools::RollbackTransaction), 2);
}

} // namespace
