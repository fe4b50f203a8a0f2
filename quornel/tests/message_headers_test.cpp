// The header collection and its well-known accessors: keys, order, errors,
// replacement in place and at the end, copies.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message_header.h"
#include "quornel/message_headers.h"
#include "quornel/message_ids.h"
#include "quornel_texts.h"

namespace {

using velix::messaging::CMessageHeader;
using velix::messaging::CMessageHeaders;
using velix::messaging::CWellKnownHeadersImpl;
using velix::messaging::EnvelopeNamespace;
using velix::messaging::HeaderFilter;
using velix::messaging::HeaderKey;
using velix::messaging::IMessageHeader;
using velix::messaging::IMessageHeaders;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CEndpointPort;
using quornel_test::QuornelText;
using quornel_test::ValueText;
using WellKnown = IMessageHeaders::CWellKnownHeaders;
using HeaderPtr = SmartPtr<IMessageHeader>;

// In the system's default code page.
std::string AnsiText(std::wstring const& text) { return as_string(text, 0); }

HeaderKey Key(wchar_t const* name) { return HeaderKey(name, EnvelopeNamespace); }

HeaderPtr Header(HeaderKey const& key, _value_t const& value) { return HeaderPtr(new CMessageHeader(key, value)); }

SmartPtr<CMessageHeaders> NewHeaders() { return SmartPtr<CMessageHeaders>(new CMessageHeaders()); }

// The qualified names in collection order, joined by blanks.
std::wstring Names(IMessageHeaders const& headers)
{
    std::wstring names;
    for (std::uint64_t i = 0; i < headers.GetCount(); ++i)
        names += (i ? L" " : L"") + headers.GetHeader(i)->GetName();
    return names;
}

// The exception the call raises, as its class; a failure when it raises nothing.
template <class E, class F>
E Raised(F&& call)
{
    try {
        call();
    } catch (E const& e) {
        return e;
    }
    ADD_FAILURE() << "nothing was raised";
    throw std::logic_error("nothing was raised");
}

void ExpectInvalidOperation(EGeneric const& e, wchar_t const* operation, unsigned int textId, char const* function)
{
    EXPECT_EQ(L"InvalidOperationException", ValueText(e, "TypeName"));
    EXPECT_EQ(operation, ValueText(e, "InvalidOperationName"));
    EXPECT_EQ(QuornelText(textId), ValueText(e, "Description"));
    EXPECT_EQ(std::string(function), e.get_value("SourceFunction").as_string());
}

TEST(MessageTexts, EveryQuotedIdHasATextOfItsOwn)
{
    unsigned int const ids[] = {2602, 2603, 2604, 2605, 2617, 2618, 2619, 2620, 2621, 2622, 2623, 2624, 2625,
                                2626, 2627, 2628, 2629, 2630, 2631, 2639, 2640, 2641, 2642, 2643, 2644, 2645,
                                2646, 2647, 2648, 2649, 2650, 2651, 2652, 2653};
    std::vector<std::wstring> seen;
    for (unsigned int id : ids) {
        SCOPED_TRACE(id);
        std::wstring const text = QuornelText(id);
        EXPECT_NE(0u, text.rfind(L"<ERROR", 0)) << "no text";
        for (std::wstring const& other : seen)
            EXPECT_NE(other, text) << "two ids say the same";
        seen.push_back(text);
    }
    // The framework library does not hold them: they are the messaging layer's own.
    HMODULE const qeModule = qe::ModuleOfAddress(reinterpret_cast<void const*>(&qe::LoadModuleString));
    EXPECT_EQ(0u, qe::LoadModuleString(qeModule, 2643).rfind(L"<ERROR", 0));
}

TEST(MessageHeaders, KeysCompareNameWithPrefixAndNamespaceExactly)
{
    SmartPtr<CMessageHeaders> const headers = NewHeaders();
    headers->Add(Key(L"vq:Action"), std::wstring(L"Ping"));
    struct Case {
        HeaderKey key;
        bool found;
    } const cases[] = {
        {Key(L"vq:Action"), true},
        {Key(L"vq:action"), false},
        {Key(L"VQ:Action"), false},
        {Key(L"m:Action"), false},
        {Key(L"Action"), false},
        {HeaderKey(L"vq:Action", std::wstring(EnvelopeNamespace) + L"/"), false},
        {HeaderKey(L"vq:Action", L""), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(c.found, static_cast<bool>(headers->FindHeader(c.key)));
        // A key that is not there can be added beside the first.
        if (!c.found) {
            SmartPtr<CMessageHeaders> const more(new CMessageHeaders(SmartPtr<IMessageHeaders const>(headers)));
            more->Add(c.key, std::wstring(L"x"));
            EXPECT_EQ(2u, more->GetCount());
        }
    }
}

TEST(MessageHeaders, AddStoresANewHeaderAndRefusesAKeyThatIsPresent)
{
    SmartPtr<CMessageHeaders> const headers = NewHeaders();
    HeaderPtr const given = Header(Key(L"vq:TaskID"), std::wstring(L"t-1"));
    headers->Add(given);
    HeaderPtr const stored = headers->GetHeader(Key(L"vq:TaskID"));
    EXPECT_NE(given.get(), stored.get());
    EXPECT_EQ(L"t-1", stored->GetValue().as_wstring());

    auto const byKey = Raised<qe::Guard::CInvalidOperationException>(
        [&] { headers->Add(Key(L"vq:TaskID"), std::wstring(L"t-2")); });
    ExpectInvalidOperation(byKey, L"CMessageHeaders::Add", velix::msg::HeaderKeyPresent,
                           "velix::messaging::CMessageHeaders::Add");
    auto const byHeader = Raised<qe::Guard::CInvalidOperationException>(
        [&] { headers->Add(Header(Key(L"vq:TaskID"), std::wstring(L"t-3"))); });
    ExpectInvalidOperation(byHeader, L"CMessageHeaders::Add", velix::msg::HeaderKeyPresent,
                           "velix::messaging::CMessageHeaders::Add");
    EXPECT_EQ(1u, headers->GetCount());
    EXPECT_EQ(L"t-1", headers->GetHeader(0)->GetValue().as_wstring());
}

TEST(MessageHeaders, LookupsByIndexAndKeyAtTheEdges)
{
    SmartPtr<CMessageHeaders> const headers = NewHeaders();
    headers->Add(Key(L"vq:A"), std::wstring(L"1"));
    headers->Add(Key(L"vq:B"), std::wstring(L"2"));
    headers->Add(Key(L"vq:C"), std::wstring(L"3"));

    EXPECT_FALSE(headers->FindHeader(3));
    EXPECT_FALSE(headers->FindHeader(~std::uint64_t{0}));
    EXPECT_EQ(L"vq:C", headers->FindHeader(2)->GetName());
    ExpectInvalidOperation(Raised<qe::Guard::CInvalidOperationException>([&] { headers->GetHeader(3); }),
                           L"CMessageHeaders::GetHeader", velix::msg::HeaderIndexMissing,
                           "velix::messaging::CMessageHeaders::GetHeader");
    ExpectInvalidOperation(Raised<qe::Guard::CInvalidOperationException>([&] { headers->GetHeader(Key(L"vq:D")); }),
                           L"CMessageHeaders::GetHeader", velix::msg::HeaderKeyMissing,
                           "velix::messaging::CMessageHeaders::GetHeader");

    headers->Remove(3);
    headers->Remove(Key(L"vq:D"));
    EXPECT_EQ(L"vq:A vq:B vq:C", Names(*headers));
    headers->Remove(Key(L"vq:B"));
    EXPECT_EQ(L"vq:A vq:C", Names(*headers));
    EXPECT_FALSE(headers->FindHeader(Key(L"vq:B")));
    headers->Remove(0);
    EXPECT_EQ(L"vq:C", Names(*headers));
    EXPECT_FALSE(headers->FindHeader(Key(L"vq:A")));
    // What was removed may come again, at the end.
    headers->Add(Key(L"vq:A"), std::wstring(L"4"));
    headers->Add(Key(L"vq:B"), std::wstring(L"5"));
    EXPECT_EQ(L"vq:C vq:A vq:B", Names(*headers));
    EXPECT_EQ(L"5", headers->GetHeader(Key(L"vq:B"))->GetValue().as_wstring());
    headers->Clear();
    EXPECT_EQ(0u, headers->GetCount());
    EXPECT_FALSE(headers->FindHeader(Key(L"vq:C")));
    headers->Add(Key(L"vq:C"), std::wstring(L"6"));
    EXPECT_EQ(L"vq:C", Names(*headers));
}

TEST(MessageHeaders, EnumeratorsRunInOrderAndAreRefusedAfterAChange)
{
    SmartPtr<CMessageHeaders> const headers = NewHeaders();
    headers->Add(Key(L"vq:A"), std::wstring(L"1"));
    headers->Add(Key(L"vq:B"), std::wstring(L"2"));
    auto const enumerator = headers->GetEnumerator();
    std::wstring names;
    while (enumerator->MoveNext())
        names += enumerator->GetCurrent()->GetName() + L";";
    EXPECT_EQ(L"vq:A;vq:B;", names);

    auto const stale = headers->GetEnumerator();
    headers->Remove(0);
    auto const e = Raised<qe::Guard::CInvalidOperationException>([&] { stale->MoveNext(); });
    EXPECT_EQ(L"MoveNext()", ValueText(e, "InvalidOperationName"));
}

TEST(MessageHeaders, NullArgumentsAreRefusedBeforeAnythingChanges)
{
    SmartPtr<CMessageHeaders> const headers = NewHeaders();
    headers->Add(Key(L"vq:Action"), std::wstring(L"Ping"));
    WellKnown& known = headers->GetWellKnownHeaders();
    HeaderFilter filter;
    struct Case {
        wchar_t const* argument;
        char const* function;
        std::function<void()> call;
    } const cases[] = {
        {L"spMessageHeader", "velix::messaging::CMessageHeaders::Add", [&] { headers->Add(HeaderPtr()); }},
        {L"spMessageHeaders", "velix::messaging::CMessageHeaders::ReplaceCopy",
         [&] { headers->ReplaceCopy(SmartPtr<IMessageHeaders const>()); }},
        {L"spMessageHeaders", "velix::messaging::CMessageHeaders::ReplaceCopy",
         [&] { headers->ReplaceCopy(SmartPtr<IMessageHeaders const>(), filter); }},
        {L"spMessageHeaders", "velix::messaging::CMessageHeaders::CMessageHeaders",
         [&] { CMessageHeaders copy{SmartPtr<IMessageHeaders const>()}; }},
        {L"pMessageHeaders", "velix::messaging::CWellKnownHeadersImpl::CWellKnownHeadersImpl",
         [&] { CWellKnownHeadersImpl accessor(nullptr); }},
        {L"spEndpointAddress", "velix::messaging::CWellKnownHeadersImpl::SetFrom",
         [&] { known.SetFrom(SmartPtr<CEndpointAddress>()); }},
        {L"spEndpointAddress", "velix::messaging::CWellKnownHeadersImpl::SetTo",
         [&] { known.SetTo(SmartPtr<CEndpointAddress>()); }},
        {L"spEndpointAddress", "velix::messaging::CWellKnownHeadersImpl::SetReplyTo",
         [&] { known.SetReplyTo(SmartPtr<CEndpointAddress>()); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        auto const e = Raised<qe::Guard::CNullArgumentException>(c.call);
        EXPECT_EQ(L"NullArgumentException", ValueText(e, "TypeName"));
        EXPECT_EQ(c.argument, ValueText(e, "ArgumentName"));
        EXPECT_EQ(std::string(c.function), e.get_value("SourceFunction").as_string());
        EXPECT_EQ(L"vq:Action", Names(*headers));
    }
}

// Each well-known header with its header accessors and the argument name its
// header setter refuses a null header with.
struct KnownHeader {
    wchar_t const* name;
    wchar_t const* setter;
    wchar_t const* nullArgument;
    void (WellKnown::*setHeader)(HeaderPtr const&);
    HeaderPtr (WellKnown::*getHeader)() const;
};

KnownHeader const kKnownHeaders[] = {
    {L"vq:Action", L"SetActionHeader", L"spAction", &WellKnown::SetActionHeader, &WellKnown::GetActionHeader},
    {L"vq:From", L"SetFromHeader", L"spEndpointAddress", &WellKnown::SetFromHeader, &WellKnown::GetFromHeader},
    {L"vq:To", L"SetToHeader", L"spEndpointAddress", &WellKnown::SetToHeader, &WellKnown::GetToHeader},
    {L"vq:ReplyTo", L"SetReplyToHeader", L"spEndpointAddress", &WellKnown::SetReplyToHeader,
     &WellKnown::GetReplyToHeader},
    {L"vq:MessageId", L"SetMessageIDHeader", L"spMessageID", &WellKnown::SetMessageIDHeader,
     &WellKnown::GetMessageIDHeader},
    {L"vq:RelatesTo", L"SetRelatesToHeader", L"spMessageID", &WellKnown::SetRelatesToHeader,
     &WellKnown::GetRelatesToHeader},
    {L"vq:SessionID", L"SetSessionIDHeader", L"spSessionID", &WellKnown::SetSessionIDHeader,
     &WellKnown::GetSessionIDHeader},
    {L"vq:TaskID", L"SetTaskIDHeader", L"spTaskID", &WellKnown::SetTaskIDHeader, &WellKnown::GetTaskIDHeader},
    {L"vq:Compression", L"SetCompressionHeader", L"spCompression", &WellKnown::SetCompressionHeader,
     &WellKnown::GetCompressionHeader},
    {L"vq:UserSid", L"SetUserSidHeader", L"spUserSid", &WellKnown::SetUserSidHeader, &WellKnown::GetUserSidHeader},
    {L"vq:UserName", L"SetUserNameHeader", L"spUserName", &WellKnown::SetUserNameHeader,
     &WellKnown::GetUserNameHeader},
    {L"vq:PublicKey", L"SetPublicKeyHeader", L"spPublicKey", &WellKnown::SetPublicKeyHeader,
     &WellKnown::GetPublicKeyHeader},
    {L"vq:Salt", L"SetSaltHeader", L"spSalt", &WellKnown::SetSaltHeader, &WellKnown::GetSaltHeader},
};

TEST(WellKnownHeaders, HeaderSettersTakeOnlyTheirOwnKeyAndPutTheHeaderLast)
{
    for (KnownHeader const& h : kKnownHeaders) {
        SCOPED_TRACE(testing::Message() << AnsiText(h.name));
        SmartPtr<CMessageHeaders> const headers = NewHeaders();
        WellKnown& known = headers->GetWellKnownHeaders();
        HeaderPtr const first = Header(Key(h.name), std::wstring(L"first"));
        (known.*h.setHeader)(first);
        headers->Add(Key(L"vq:Other"), std::wstring(L"o"));
        EXPECT_EQ(std::wstring(h.name) + L" vq:Other", Names(*headers));
        // What comes out is a header of the collection's own.
        EXPECT_NE(first.get(), (known.*h.getHeader)().get());

        auto const null = Raised<qe::Guard::CNullArgumentException>([&] { (known.*h.setHeader)(HeaderPtr()); });
        EXPECT_EQ(h.nullArgument, ValueText(null, "ArgumentName"));

        HeaderPtr const strangers[] = {
            Header(HeaderKey(h.name, L"urn:another"), std::wstring(L"x")),
            Header(HeaderKey(h.name, L""), std::wstring(L"x")),
            Header(Key(L"vq:Other"), std::wstring(L"x")),
            Header(Key((L"m:" + std::wstring(h.name + 3)).c_str()), std::wstring(L"x")),
        };
        for (HeaderPtr const& stranger : strangers) {
            auto const e = Raised<qe::Guard::CInvalidOperationException>([&] { (known.*h.setHeader)(stranger); });
            EXPECT_EQ(h.setter, ValueText(e, "InvalidOperationName"));
            EXPECT_EQ("velix::messaging::CWellKnownHeadersImpl::" + AnsiText(h.setter),
                      e.get_value("SourceFunction").as_string());
        }
        EXPECT_EQ(std::wstring(h.name) + L" vq:Other", Names(*headers));

        // Setting it again leaves one header of the key, now last, with the new value.
        (known.*h.setHeader)(Header(Key(h.name), std::wstring(L"second")));
        EXPECT_EQ(std::wstring(L"vq:Other ") + h.name, Names(*headers));
        EXPECT_EQ(L"second", (known.*h.getHeader)()->GetValue().as_wstring());
    }
}

TEST(WellKnownHeaders, TextAccessorsStoreStringsUnderTheirNames)
{
    struct Case {
        wchar_t const* name;
        void (WellKnown::*set)(std::wstring const&);
        std::wstring (WellKnown::*get)() const;
    } const cases[] = {
        {L"vq:Action", &WellKnown::SetAction, &WellKnown::GetAction},
        {L"vq:MessageId", &WellKnown::SetMessageID, &WellKnown::GetMessageID},
        {L"vq:RelatesTo", &WellKnown::SetRelatesTo, &WellKnown::GetRelatesTo},
        {L"vq:SessionID", &WellKnown::SetSessionID, &WellKnown::GetSessionID},
        {L"vq:TaskID", &WellKnown::SetTaskID, &WellKnown::GetTaskID},
        {L"vq:UserSid", &WellKnown::SetUserSid, &WellKnown::GetUserSid},
        {L"vq:UserName", &WellKnown::SetUserName, &WellKnown::GetUserName},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << AnsiText(c.name));
        SmartPtr<CMessageHeaders> const headers = NewHeaders();
        WellKnown& known = headers->GetWellKnownHeaders();
        (known.*c.set)(L"a <b> & \u00e9");
        headers->Add(Key(L"vq:Other"), std::wstring(L"o"));
        EXPECT_EQ(L"a <b> & \u00e9", (known.*c.get)());
        HeaderPtr const stored = headers->GetHeader(Key(c.name));
        EXPECT_EQ(L"a <b> & \u00e9", stored->GetValue().as_wstring());
        (known.*c.set)(L"");
        EXPECT_EQ(std::wstring(L"vq:Other ") + c.name, Names(*headers));
        EXPECT_EQ(L"", (known.*c.get)());
    }
}

TEST(WellKnownHeaders, MissingHeadersRaiseButForCompressionAndTheUserTexts)
{
    SmartPtr<CMessageHeaders> const headers = NewHeaders();
    WellKnown& known = headers->GetWellKnownHeaders();
    std::function<void()> const raising[] = {
        [&] { known.GetAction(); },    [&] { known.GetFrom(); },       [&] { known.GetTo(); },
        [&] { known.GetReplyTo(); },   [&] { known.GetMessageID(); },  [&] { known.GetRelatesTo(); },
        [&] { known.GetSessionID(); }, [&] { known.GetTaskID(); },     [&] { known.GetPublicKey(); },
        [&] { known.GetSalt(); },
    };
    for (auto const& call : raising) {
        SCOPED_TRACE(testing::Message() << "getter " << (&call - raising));
        ExpectInvalidOperation(Raised<qe::Guard::CInvalidOperationException>(call), L"CMessageHeaders::GetHeader",
                               velix::msg::HeaderKeyMissing, "velix::messaging::CMessageHeaders::GetHeader");
    }
    for (KnownHeader const& h : kKnownHeaders) {
        SCOPED_TRACE(testing::Message() << AnsiText(h.name));
        ExpectInvalidOperation(Raised<qe::Guard::CInvalidOperationException>([&] { (known.*h.getHeader)(); }),
                               L"CMessageHeaders::GetHeader", velix::msg::HeaderKeyMissing,
                               "velix::messaging::CMessageHeaders::GetHeader");
    }
    EXPECT_FALSE(known.GetCompression());
    EXPECT_EQ(L"", known.GetUserSid());
    EXPECT_EQ(L"", known.GetUserName());
    EXPECT_EQ(0u, headers->GetCount());
}

TEST(WellKnownHeaders, CompressionIsOnOnlyForTheExactTextTrue)
{
    struct Case {
        _value_t value;
        bool on;
    } const cases[] = {
        {std::wstring(L"true"), true},  {std::wstring(L"True"), false}, {std::wstring(L"TRUE"), false},
        {std::wstring(L"1"), false},    {std::wstring(L" true"), false}, {std::wstring(L"true "), false},
        {std::wstring(L"false"), false}, {std::wstring(L""), false},     {true, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        SmartPtr<CMessageHeaders> const headers = NewHeaders();
        headers->Add(Key(L"vq:Compression"), c.value);
        EXPECT_EQ(c.on, headers->GetWellKnownHeaders().GetCompression());
    }
    SmartPtr<CMessageHeaders> const headers = NewHeaders();
    WellKnown& known = headers->GetWellKnownHeaders();
    known.SetCompression(true);
    EXPECT_EQ(L"true", known.GetCompressionHeader()->GetValue().as_wstring());
    EXPECT_TRUE(known.GetCompression());
    known.SetCompression(false);
    EXPECT_EQ(L"false", known.GetCompressionHeader()->GetValue().as_wstring());
    EXPECT_FALSE(known.GetCompression());
    EXPECT_EQ(1u, headers->GetCount());
}

CEndpointAddress Address(wchar_t const* name)
{
    return CEndpointAddress(CEndpointComponent(L"Server", L"Halcyra", name, L"S-1-5-21-1"),
                            CEndpointPort(L"ZemClient", 443, L"7"), L"");
}

TEST(WellKnownHeaders, AddressesAreStoredAsCopiesAndReadBackAsTheStoredObject)
{
    struct Case {
        void (WellKnown::*byReference)(CEndpointAddress const&);
        void (WellKnown::*byPointer)(SmartPtr<CEndpointAddress> const&);
        SmartPtr<CEndpointAddress> (WellKnown::*get)() const;
    } const cases[] = {
        {&WellKnown::SetFrom, &WellKnown::SetFrom, &WellKnown::GetFrom},
        {&WellKnown::SetTo, &WellKnown::SetTo, &WellKnown::GetTo},
        {&WellKnown::SetReplyTo, &WellKnown::SetReplyTo, &WellKnown::GetReplyTo},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        SmartPtr<CMessageHeaders> const headers = NewHeaders();
        WellKnown& known = headers->GetWellKnownHeaders();

        CEndpointAddress mine = Address(L"HOST1");
        (known.*c.byReference)(mine);
        mine.GetComponent().SetName(L"CHANGED");
        SmartPtr<CEndpointAddress> const stored = (known.*c.get)();
        ASSERT_TRUE(stored);
        EXPECT_EQ(L"HOST1", stored->GetComponent().GetName());
        EXPECT_EQ(stored.get(), (known.*c.get)().get());

        SmartPtr<CEndpointAddress> const shared(new CEndpointAddress(Address(L"HOST2")));
        (known.*c.byPointer)(shared);
        shared->GetComponent().SetName(L"CHANGED");
        EXPECT_NE(shared.get(), (known.*c.get)().get());
        EXPECT_EQ(L"HOST2", (known.*c.get)()->GetComponent().GetName());
        EXPECT_EQ(L"ZemClient", (known.*c.get)()->GetPort().GetName());
        EXPECT_EQ(1u, headers->GetCount());
    }
}

TEST(WellKnownHeaders, AnAddressHeaderOfAnotherValueIsABadCast)
{
    struct Case {
        _value_t value;
        std::string from;
        std::string realType;
    } const cases[] = {
        {std::wstring(L"HOST1"), "", ""},
        {SmartPtr<qe::CGuid>(new qe::CGuid()), "class SmartPtrObj", "class qe::CGuid"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        SmartPtr<CMessageHeaders> const headers = NewHeaders();
        headers->Add(Key(L"vq:From"), c.value);
        EBadCastException const e = Raised<EBadCastException>([&] { headers->GetWellKnownHeaders().GetFrom(); });
        if (c.realType.empty()) {
            EXPECT_NE(std::string::npos, e.get_value("To").as_string().find("SmartPtr"));
        } else {
            EXPECT_EQ(c.from, e.get_value("From").as_string());
            EXPECT_EQ("class velix::network::CEndpointAddress", e.get_value("To").as_string());
            EXPECT_EQ(c.realType, e.get_value("RealType").as_string());
        }
    }
}

TEST(WellKnownHeaders, KeysTravelAsBase64TextAndAreReadLeniently)
{
    using Bytes = std::vector<unsigned char>;
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<unsigned char>(255 - i);
    struct Case {
        Bytes bytes;
        std::wstring text;
    } const cases[] = {
        {Bytes{}, L""},
        {Bytes{0x00}, L"AA=="},
        {Bytes{0xFB, 0xFF}, L"+/8="},
        {Bytes{'k', 'e', 'y'}, L"a2V5"},
        {all, L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        SmartPtr<CMessageHeaders> const headers = NewHeaders();
        WellKnown& known = headers->GetWellKnownHeaders();
        known.SetPublicKey(c.bytes);
        known.SetSalt(c.bytes);
        EXPECT_EQ(c.bytes, known.GetPublicKey());
        EXPECT_EQ(c.bytes, known.GetSalt());
        if (!c.text.empty()) {
            EXPECT_EQ(c.text, known.GetPublicKeyHeader()->GetValue().as_wstring());
            EXPECT_EQ(c.text, known.GetSaltHeader()->GetValue().as_wstring());
        }
        EXPECT_EQ(L"vq:PublicKey vq:Salt", Names(*headers));
    }

    // Text set by a peer: line breaks and strangers are skipped, "=" ends it.
    struct Read {
        wchar_t const* text;
        Bytes bytes;
    } const reads[] = {
        {L"a2V5", Bytes{'k', 'e', 'y'}},
        {L"a2\r\nV5", Bytes{'k', 'e', 'y'}},
        {L"a-2_V*5", Bytes{'k', 'e', 'y'}},
        {L"a2V5\u00e9", Bytes{'k', 'e', 'y'}},
        {L"AA==a2V5", Bytes{0x00}},
        {L"a2V5a", Bytes{'k', 'e', 'y'}},
        {L"a2V5a2", Bytes{'k', 'e', 'y', 'k'}},
        {L"a2V5a2V", Bytes{'k', 'e', 'y', 'k', 'e'}},
    };
    for (Read const& r : reads) {
        SCOPED_TRACE(testing::Message() << "read " << (&r - reads));
        SmartPtr<CMessageHeaders> const headers = NewHeaders();
        WellKnown& known = headers->GetWellKnownHeaders();
        known.SetPublicKey(std::wstring(r.text));
        known.SetSalt(std::wstring(r.text));
        EXPECT_EQ(r.bytes, known.GetPublicKey());
        EXPECT_EQ(r.bytes, known.GetSalt());
    }
}

bool KeepAllButOther(HeaderPtr header) { return header->GetName() != L"vq:Other"; }
bool KeepNothing(HeaderPtr) { return false; }
bool KeepEverything(HeaderPtr) { return true; }
bool RefuseSecond(HeaderPtr header)
{
    if (header->GetName() == L"vq:TaskID")
        throw std::runtime_error("refused");
    return true;
}

TEST(MessageHeaders, ReplaceCopyKeepsPlacesWhereWellKnownSettersMoveToTheEnd)
{
    auto const target = [] {
        SmartPtr<CMessageHeaders> const headers = NewHeaders();
        WellKnown& known = headers->GetWellKnownHeaders();
        known.SetAction(L"Ping");
        known.SetSessionID(L"s-1");
        headers->Add(Key(L"vq:X"), std::wstring(L"x"));
        return headers;
    };
    SmartPtr<CMessageHeaders> const source = NewHeaders();
    source->GetWellKnownHeaders().SetSessionID(L"s-2");
    source->GetWellKnownHeaders().SetTaskID(L"t-2");
    source->Add(Key(L"vq:Other"), std::wstring(L"o"));

    SmartPtr<CMessageHeaders> const replaced = target();
    replaced->ReplaceCopy(SmartPtr<IMessageHeaders const>(source));
    EXPECT_EQ(L"vq:Action vq:SessionID vq:X vq:TaskID vq:Other", Names(*replaced));
    EXPECT_EQ(L"s-2", replaced->GetWellKnownHeaders().GetSessionID());
    // The value is shared, the header object is not.
    EXPECT_NE(source->GetHeader(0).get(), replaced->GetHeader(1).get());

    SmartPtr<CMessageHeaders> const set = target();
    set->GetWellKnownHeaders().SetSessionID(L"s-2");
    EXPECT_EQ(L"vq:Action vq:X vq:SessionID", Names(*set));

    struct Case {
        std::vector<bool (*)(HeaderPtr)> handlers;
        wchar_t const* names;
    } const cases[] = {
        {{}, L"vq:Action vq:SessionID vq:X vq:TaskID vq:Other"},
        {{&KeepAllButOther}, L"vq:Action vq:SessionID vq:X vq:TaskID"},
        {{&KeepNothing}, L"vq:Action vq:SessionID vq:X"},
        // Several handlers answer with the last one.
        {{&KeepNothing, &KeepEverything}, L"vq:Action vq:SessionID vq:X vq:TaskID vq:Other"},
        {{&KeepEverything, &KeepNothing}, L"vq:Action vq:SessionID vq:X"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        SmartPtr<CMessageHeaders> const headers = target();
        HeaderFilter filter;
        for (auto* handler : c.handlers)
            filter.Add(handler);
        headers->ReplaceCopy(SmartPtr<IMessageHeaders const>(source), filter);
        EXPECT_EQ(c.names, Names(*headers));
    }

    // A failure part-way keeps what was already set.
    SmartPtr<CMessageHeaders> const partly = target();
    HeaderFilter refusing;
    refusing.Add(&RefuseSecond);
    EXPECT_THROW(partly->ReplaceCopy(SmartPtr<IMessageHeaders const>(source), refusing), std::runtime_error);
    EXPECT_EQ(L"vq:Action vq:SessionID vq:X", Names(*partly));
    EXPECT_EQ(L"s-2", partly->GetWellKnownHeaders().GetSessionID());

    // A collection copied into itself stays as it is.
    SmartPtr<CMessageHeaders> const self = target();
    self->ReplaceCopy(SmartPtr<IMessageHeaders const>(self));
    EXPECT_EQ(L"vq:Action vq:SessionID vq:X", Names(*self));
}

TEST(MessageHeaders, ACopyHoldsNewHeadersSharingTheValues)
{
    SmartPtr<CMessageHeaders> const source = NewHeaders();
    source->GetWellKnownHeaders().SetAction(L"Ping");
    source->GetWellKnownHeaders().SetTo(Address(L"HOST1"));
    source->Add(HeaderKey(L"x:Mine", L"urn:mine"), 7);

    SmartPtr<CMessageHeaders> const copy(new CMessageHeaders(SmartPtr<IMessageHeaders const>(source)));
    EXPECT_EQ(Names(*source), Names(*copy));
    for (std::uint64_t i = 0; i < source->GetCount(); ++i) {
        EXPECT_NE(source->GetHeader(i).get(), copy->GetHeader(i).get());
        EXPECT_TRUE(source->GetHeader(i)->GetValue() == copy->GetHeader(i)->GetValue());
    }
    // The address object itself is shared, as values are.
    EXPECT_EQ(source->GetWellKnownHeaders().GetTo().get(), copy->GetWellKnownHeaders().GetTo().get());
    copy->GetWellKnownHeaders().SetAction(L"Pong");
    EXPECT_EQ(L"Ping", source->GetWellKnownHeaders().GetAction());
}

TEST(MessageHeader, SystemHeadersAreKnownByNameAlone)
{
    struct Case {
        HeaderKey key;
        bool system;
    } const cases[] = {
        {Key(L"vq:To"), true},
        {HeaderKey(L"vq:To", L"urn:another"), true},
        {HeaderKey(L"vq:To", L""), true},
        {Key(L"vq:From"), true},
        {Key(L"vq:SessionID"), true},
        {Key(L"vq:MessageId"), true},
        {Key(L"vq:RelatesTo"), true},
        {Key(L"vq:TaskID"), true},
        {Key(L"vq:Action"), false},
        {Key(L"vq:ReplyTo"), false},
        {Key(L"vq:UserSid"), false},
        {Key(L"vq:to"), false},
        {Key(L"m:To"), false},
        {Key(L"To"), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(c.system, CMessageHeader(c.key, std::wstring(L"v")).IsSystemHeader());
    }
}

TEST(MessageHeader, KeepsItsKeyAsGivenAndSharesItsValue)
{
    _value_t const value(std::wstring(L"v"));
    CMessageHeader const header(HeaderKey(L"", L""), value);
    EXPECT_EQ(L"", header.GetName());
    EXPECT_EQ(L"", header.GetNamespace());
    EXPECT_TRUE(header.IsEqual(HeaderKey(L"", L"")));
    EXPECT_FALSE(header.IsEqual(HeaderKey(L"", L"x")));
    EXPECT_EQ(value.data(), header.GetValue().data());
    CMessageHeader const empty{xml::pnode()};
    EXPECT_EQ(HeaderKey(), empty.GetKey());
    EXPECT_FALSE(empty.GetValue().has_value());
}

} // namespace
