// An event-log query as its journal sentence, read from request files as the
// console sends them, and the relay of a child server's reply.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "meridot/event_log_query_activities.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/messages.h"
#include "quornel/data_streams.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "tiberan/event_log_request.h"
#include "tiberan/event_log_schema.h"

namespace {

using meridot_test::LoadText;
using VelixServer::CGetEventLogBeginActivity;
using VelixServer::CGetTransitiveEventLogActivity;

namespace msg = VelixServer::msg;

std::wstring const kSchema = L"<DataSchema><F n=\"tg\" t=\"2\" d=\"Time generated\"/>"
                             L"<F n=\"sn\" t=\"0\" d=\"Source name\"/><F n=\"eid\" t=\"1\" d=\"Event ID\"/>"
                             L"<F n=\"tl\" t=\"1\" d=\"Threat level\"/><F n=\"et\" t=\"1\" d=\"Event type\"/>"
                             L"</DataSchema>";

class QueryText : public ::testing::Test {
protected:
    QueryText() { std::filesystem::create_directories(m_root.Path() + "/c/q"); }

    // The request file as the query's own element, in UTF-16 as the server
    // writes it.
    std::wstring File(std::wstring const& request)
    {
        std::wstring const path = L"C:\\q\\" + std::to_wstring(++m_files) + L".vtreq";
        std::wstring const text = L"<?xml version=\"1.0\" encoding=\"utf-16\"?><VelixEventLog version=\"1\">" + kSchema +
                                  request + L"</VelixEventLog>";
        std::ofstream out(platform::HostPathFromWindows(path), std::ios::binary);
        out << "\xFF\xFE";
        for (wchar_t c : text)
            out << static_cast<char>(c & 0xFF) << static_cast<char>((c >> 8) & 0xFF);
        return path;
    }
    std::wstring Render(std::wstring const& request) { return CGetEventLogBeginActivity::GetPseudoReq(File(request)); }

    platform::ScopedMachineRoot m_root;
    int m_files = 0;
};

TEST_F(QueryText, RulesBracketsAndOptionsMakeOneSentence)
{
    std::wstring const records = LoadText(msg::QueryRecords);
    std::wstring const all = LoadText(msg::QueryAllRecords);
    std::set<std::wstring> const levels = {CGetEventLogBeginActivity::GetThreatLevelNumberName(3),
                                           CGetEventLogBeginActivity::GetThreatLevelNumberName(7)};
    std::wstring const levelText = *levels.begin() + L", " + *levels.rbegin();
    struct Case {
        char const* what;
        std::wstring request;
        std::wstring expected;
    } const cases[] = {
        {"no rules: the options alone", L"<Request/>", records + all},
        {"connectors 2 then 0, the brackets around both",
         L"<Request><Rule path=\"sn\" kind=\"0\" open=\"1\"><String op=\"0\"><S>a</S></String></Rule>"
         L"<Rule path=\"eid\" kind=\"1\" connector=\"0\" close=\"1\"><Number op=\"1\"><N>5</N></Number></Rule>"
         L"</Request>",
         L"(Source name = a" + LoadText(msg::QueryAnd) + L"Event ID != 5). " + records + all},
        {"or, long text, like with a pattern, #nan# in any case",
         L"<Request><Rule path=\"sn\" kind=\"5\" connector=\"1\"><String op=\"6\" pattern=\"3\"><S>#nan#</S>"
         L"<S>x</S></String></Rule></Request>",
         LoadText(msg::QueryOr) + L"Source name" + LoadText(msg::QueryContains) + LoadText(msg::QueryEmptyValue) +
             L", x. " + records + all},
        {"a text rule without values", L"<Request><Rule path=\"sn\" kind=\"0\"><String op=\"7\"/></Rule></Request>",
         L"Source name. " + records + all},
        {"threat levels in words, each once, sorted",
         L"<Request><Rule path=\"tl\" kind=\"1\"><Number op=\"0\"><N>7</N><N>3</N><N>7</N></Number></Rule></Request>",
         L"Threat level = " + levelText + L". " + records + all},
        {"a value and a range",
         L"<Request><Rule path=\"eid\" kind=\"1\"><Number op=\"4\"><N>5</N><Range low=\"1\" high=\"3\"/></Number>"
         L"</Rule></Request>",
         L"Event ID >= 5" + LoadText(msg::QueryRangesFollow) + L"(1-3). " + records + all},
        {"ranges alone follow the field",
         L"<Request><Rule path=\"eid\" kind=\"1\"><Number op=\"0\"><Range low=\"1\" high=\"3\"/>"
         L"<Range low=\"-5\" high=\"6\"/></Number></Rule></Request>",
         L"Event ID(1-3), (-5-6). " + records + all},
        {"between two times, in UTC",
         L"<Request><Rule path=\"tg\" kind=\"2\"><DateTime period=\"6\" from=\"2024-03-01T08:05:09.000Z\" "
         L"to=\"2024-03-02T00:00:00.000Z\"/></Rule></Request>",
         L"Time generated" + LoadText(msg::QueryBetween) + L"01.03.2024 08:05:09 (UTC)" +
             LoadText(msg::QueryBetweenAnd) + L"02.03.2024 00:00:00 (UTC). " + records + all},
        {"from, up to, a span and an unknown period",
         L"<Request><Rule path=\"tg\" kind=\"2\"><DateTime period=\"7\" from=\"2024-03-01T08:05:09.000Z\"/></Rule>"
         L"<Rule path=\"tg\" kind=\"2\" connector=\"0\"><DateTime period=\"8\" to=\"2024-12-31T23:59:59.000Z\"/></Rule>"
         L"<Rule path=\"tg\" kind=\"2\" connector=\"0\"><DateTime period=\"5\"/></Rule>"
         L"<Rule path=\"tg\" kind=\"2\" connector=\"1\"><DateTime period=\"9\"/></Rule></Request>",
         L"Time generated" + LoadText(msg::QueryFrom) + L"01.03.2024 08:05:09 (UTC)" + LoadText(msg::QueryAnd) +
             L"Time generated" + LoadText(msg::QueryUpTo) + L"31.12.2024 23:59:59 (UTC)" + LoadText(msg::QueryAnd) +
             L"Time generated" + LoadText(msg::QuerySpanFirst + 5) + LoadText(msg::QueryOr) + L"Time generated. " +
             records + all},
        {"a limit, negated, newest first", L"<Request negated=\"1\" count=\"100\" order=\"2\"/>",
         records + L"100. " + LoadText(msg::QueryNegated) + LoadText(msg::QueryOrder) +
             LoadText(msg::QueryNewestFirst)},
        {"oldest first; another order value writes nothing", L"<Request order=\"1\"/>",
         records + all + LoadText(msg::QueryOrder) + LoadText(msg::QueryOldestFirst)},
        {"order 3", L"<Request order=\"3\"/>", records + all},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, Render(c.request));
    }
}

TEST_F(QueryText, WhatCannotBeRenderedRaises)
{
    struct Case {
        char const* what;
        std::wstring request;
        std::string named;
    } const cases[] = {
        {"a field the schema lacks",
         L"<Request><Rule path=\"zz\" kind=\"0\"><String op=\"0\"><S>a</S></String></Rule></Request>", "zz"},
        {"a rule the reader refuses", L"<Request><Rule path=\"sn\" kind=\"4\"/></Request>", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            Render(c.request);
            ADD_FAILURE() << "rendered";
        } catch (EGeneric const& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.named)) << e.what();
        }
    }
    EXPECT_THROW(CGetEventLogBeginActivity::GetPseudoReq(L"C:\\q\\missing.vtreq"), EGeneric);

    // An expression of another kind than the rule's, and a time that is no date.
    Tiberan::CDataSchema const schema({{L"tg", Tiberan::FieldDateTime, L"Time generated"}});
    Tiberan::TRequest request;
    SmartPtr<Tiberan::TRequest::TRule> const rule(new Tiberan::TRequest::TRule);
    rule->path = L"tg";
    rule->kind = Tiberan::TRequest::TRule::KindDateTime;
    rule->expression = SmartPtr<Tiberan::TRequest::TRule::TExpression>(new Tiberan::TRequest::TRule::TNumberExpression);
    request.rules.push_back(rule);
    EXPECT_THROW(CGetEventLogBeginActivity::GetPseudoReq(request, schema), EBadCastException);
    SmartPtr<Tiberan::TRequest::TRule::TDateTimeExpression> const period(
        new Tiberan::TRequest::TRule::TDateTimeExpression);
    period->period = 7;
    // Before the time value's first day.
    period->from.wYear = 1900;
    period->from.wMonth = 1;
    period->from.wDay = 1;
    rule->expression = SmartPtr<Tiberan::TRequest::TRule::TExpression>(period);
    try {
        CGetEventLogBeginActivity::GetPseudoReq(request, schema);
        ADD_FAILURE() << "rendered";
    } catch (EGeneric const& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("systemTime")) << e.what();
    }
}

// The child's reply goes on with its body and attachments and without its
// headers; the log attachment it refers to is the one file to delete.
TEST_F(QueryText, AChildServersReplyIsRelayed)
{
    meridot_test::RegisterXmlFactories();
    std::string const received = m_root.Path() + "/c/q/received.vtlog";
    std::ofstream(received) << "log";
    struct Case {
        char const* what;
        bool message;
        std::wstring body;
        std::vector<std::wstring> tempFiles;
    } const cases[] = {
        {"with its reference", true, L"<GetEventLog.Response><Reference>r1</Reference></GetEventLog.Response>",
         {L"C:\\q\\received.vtlog"}},
        {"without a reference", true, L"<GetEventLog.Response/>", {}},
        {"a body that is not XML", true, L"<GetEventLog.Response>", {}},
        {"no reply at all", false, L"", {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SmartPtr<CGetTransitiveEventLogActivity> const relay(new CGetTransitiveEventLogActivity);
        SmartPtr<velix::messaging::IMessage> message;
        if (c.message) {
            message = velix::messaging::CreateMessage(3, L"GetEventLog.Response", c.body);
            message->GetHeaders()->Add(meridot_test::EnvelopeKey(L"vq:UserName"), _value_t(std::wstring(L"child")));
            message->GetAttachments().Add(
                L"r1", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(L"C:\\q\\received.vtlog")));
            relay->SetValue(CGetTransitiveEventLogActivity::m_dpMessage, _value_t(message));
        }
        EXPECT_EQ(Velix::CActivity::Closed, relay->Execute(nullptr));

        _value_t const files = relay->GetValue(CGetTransitiveEventLogActivity::m_dpTempFiles);
        EXPECT_EQ(c.tempFiles, files.has_value() ? static_cast<std::vector<std::wstring>>(files)
                                                 : std::vector<std::wstring>());
        auto const reply = value_cast<SmartPtr<velix::messaging::IMessage>>(
            relay->GetValue(CGetTransitiveEventLogActivity::m_dpResponseMessage));
        if (!c.message) {
            EXPECT_FALSE(reply);
            continue;
        }
        ASSERT_TRUE(reply);
        EXPECT_NE(message.get(), reply.get());
        EXPECT_EQ(c.body, reply->GetBody());
        EXPECT_EQ(L"GetEventLog.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
        EXPECT_FALSE(reply->GetHeaders()->FindHeader(meridot_test::EnvelopeKey(L"vq:UserName")));
        EXPECT_EQ(1u, reply->GetAttachments().GetCount());
        EXPECT_TRUE(reply->GetAttachments().FindAttachment(L"r1"));
    }
}

} // namespace
