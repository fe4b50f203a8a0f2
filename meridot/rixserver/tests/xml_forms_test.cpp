// The XML forms the model keeps: user sessions, the security-alert filter
// and schedules, read, refused and written back.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/strings.h"
#include "ko/xml.h"
#include "model_test_support.h"
#include "outside_tools.h"
#include "rixserver/schedule.h"
#include "rixserver/ua_filter.h"
#include "rixserver/zem_service.h"

using namespace VelixServer;
using model_test::Raised;
using model_test::Value;

namespace {

class XmlForms : public model_test::ModelTest {};

xml::pnode Root(std::wstring const& text)
{
    xml::pdocument document;
    EXPECT_TRUE(document.put_xml_text(text)) << model_test::Narrow(text);
    return document.get_root();
}

std::wstring Xml(xml::pnode const& node) { return node.get_xml_text(); }

std::wstring TextOf(xml::pnode const& node) { return node.get_text().wstr(); }

using Session = CUserSessions::CUserSession;

Session MakeSession(bool interactive, std::wstring const& ip, std::wstring const& user, std::wstring const& sid,
             std::wstring const& id, bool integrity, std::wstring const& level, bool admin)
{
    Session s;
    s.m_interactive = interactive;
    s.m_remoteIP = ip;
    s.m_userName = user;
    s.m_userSID = sid;
    s.m_id = id;
    s.m_integrityPresent = integrity;
    s.m_mandatLevel = level;
    s.m_isLocalAdmin = admin;
    return s;
}

void ExpectSame(std::vector<Session> const& actual, std::vector<Session> const& expected, std::wstring const& text)
{
    ASSERT_EQ(actual.size(), expected.size()) << model_test::Narrow(text);
    for (std::size_t i = 0; i < actual.size(); ++i) {
        Session const& a = actual[i];
        Session const& e = expected[i];
        EXPECT_EQ(a.m_interactive, e.m_interactive) << i << model_test::Narrow(text);
        EXPECT_EQ(a.m_remoteIP, e.m_remoteIP) << i << model_test::Narrow(text);
        EXPECT_EQ(a.m_userName, e.m_userName) << i << model_test::Narrow(text);
        EXPECT_EQ(a.m_userSID, e.m_userSID) << i << model_test::Narrow(text);
        EXPECT_EQ(a.m_id, e.m_id) << i << model_test::Narrow(text);
        EXPECT_EQ(a.m_integrityPresent, e.m_integrityPresent) << i << model_test::Narrow(text);
        EXPECT_EQ(a.m_mandatLevel, e.m_mandatLevel) << i << model_test::Narrow(text);
        EXPECT_EQ(a.m_isLocalAdmin, e.m_isLocalAdmin) << i << model_test::Narrow(text);
    }
}

TEST_F(XmlForms, UserSessionsAreReadInDocumentOrderAndWrittenBack)
{
    struct Case {
        std::wstring xml;
        std::vector<Session> sessions;
    } const cases[] = {
        {L"<UserSessions timeMarker='3'>"
         L"<UserSession type='interactive' userName='alice' userSID='S-1-5-21-1' id='1'/>"
         L"<UserSession type='terminal' remoteIP='10.0.0.9' userName='bob' userSID='S-1-5-21-2' "
         L"mandatLevel='High' isLocalAdmin='true'/></UserSessions>",
         {MakeSession(true, L"", L"alice", L"S-1-5-21-1", L"1", false, L"", false),
          MakeSession(false, L"10.0.0.9", L"bob", L"S-1-5-21-2", L"", true, L"High", true)}},
        // Only the exact word is interactive.
        {L"<UserSessions><UserSession type='Interactive' remoteIP='::1' userName='c' userSID='S-3'/></UserSessions>",
         {MakeSession(false, L"::1", L"c", L"S-3", L"", false, L"", false)}},
        // Integrity needs both attributes.
        {L"<UserSessions><UserSession type='interactive' userName='d' userSID='S-4' mandatLevel='Low'/>"
         L"<UserSession type='interactive' userName='e' userSID='S-5' isLocalAdmin='true'/>"
         L"<UserSession type='interactive' userName='f' userSID='S-6' mandatLevel='' isLocalAdmin='false'/>"
         L"</UserSessions>",
         {MakeSession(true, L"", L"d", L"S-4", L"", false, L"", false),
          MakeSession(true, L"", L"e", L"S-5", L"", false, L"", false),
          MakeSession(true, L"", L"f", L"S-6", L"", true, L"", false)}},
        {L"<UserSessions/>", {}},
    };
    for (Case const& c : cases) {
        CUserSessions const read(Root(c.xml));
        ExpectSame(read.GetSessions(), c.sessions, c.xml);
        xml::pdocument out;
        xml::pnode top = out << xml::element(L"ZemObject");
        xml::pnode const written = read.WriteXml(top, 12);
        EXPECT_EQ(TextOf(written.get_attribute(L"timeMarker")), L"12");
        CUserSessions const again(written);
        ExpectSame(again.GetSessions(), c.sessions, Xml(written));
    }
    CUserSessions const none{xml::pnode()};
    EXPECT_TRUE(none.GetSessions().empty());
}

TEST_F(XmlForms, UserSessionsWrittenFormHasItsAttributesInOrder)
{
    CUserSessions sessions;
    sessions.Add(MakeSession(false, L"10.1.1.1", L"bob", L"S-2", L"7", true, L"High", false));
    sessions.Add(MakeSession(true, L"ignored", L"alice", L"S-1", L"", false, L"x", true));
    xml::pdocument out;
    xml::pnode top = out << xml::element(L"ZemObject");
    xml::pnode const written = sessions.WriteXml(top, 4);
    EXPECT_EQ(Xml(written),
              L"<UserSessions timeMarker=\"4\">"
              L"<UserSession type=\"terminal\" remoteIP=\"10.1.1.1\" userName=\"bob\" userSID=\"S-2\" "
              L"mandatLevel=\"High\" isLocalAdmin=\"false\" id=\"7\"/>"
              L"<UserSession type=\"interactive\" userName=\"alice\" userSID=\"S-1\" id=\"\"/>"
              L"</UserSessions>");
}

TEST_F(XmlForms, IncompleteUserSessionsAreRefused)
{
    for (std::wstring const session : {L"<UserSession userSID='S' type='interactive'/>",
                                       L"<UserSession userName='u' type='interactive'/>",
                                       L"<UserSession userName='u' userSID='S'/>",
                                       L"<UserSession userName='u' userSID='S' type='terminal'/>",
                                       L"<UserSession userName='u' userSID='S' type='Interactive'/>"}) {
        xml::pnode const root = Root(L"<UserSessions>" + session + L"</UserSessions>");
        EGeneric const e = Raised([&] { CUserSessions const sessions(root); });
        EXPECT_NE(Value(e, "Text"), L"<none>") << model_test::Narrow(session);
    }
}

TEST_F(XmlForms, UaFiltersAreReadAsTheirDocumentSays)
{
    struct Rule {
        std::wstring name, source;
        LONG category;
        std::vector<ULONG> ids;
    };
    struct Case {
        std::wstring xml;
        bool valid, enable, inversion;
        std::vector<Rule> rules;
    } const cases[] = {
        {L"", false, false, false, {}},
        {L"<UAFilter enable='false'/>", true, false, false, {}},
        {L"<Any enable='true'/>", true, true, false, {}},
        {L"<UAFilter inversion='true'><Rules><Rule name='a' sourceName='b' category='1' eventID='2'/></Rules>"
         L"</UAFilter>",
         false, false, false, {}},
        {L"<UAFilter enable='true' inversion='true'><Rules>"
         L"<Rule name='logons' sourceName='Security' category='3' eventID='4624,4625'/>"
         L"<Rule name='all' sourceName='VtAgent' category='' eventID=''/>"
         L"<Rule name='one' sourceName='S' category='-2' eventID='7'/>"
         L"</Rules></UAFilter>",
         true, true, true,
         {{L"logons", L"Security", 3, {4624, 4625}}, {L"all", L"VtAgent", 0, {}}, {L"one", L"S", -2, {7}}}},
    };
    for (Case const& c : cases) {
        CUaFilter const filter(c.xml);
        EXPECT_EQ(filter.IsValid(), c.valid) << model_test::Narrow(c.xml);
        EXPECT_EQ(filter.m_enable, c.enable) << model_test::Narrow(c.xml);
        EXPECT_EQ(filter.m_inversion, c.inversion) << model_test::Narrow(c.xml);
        ASSERT_EQ(filter.m_rules.size(), c.rules.size()) << model_test::Narrow(c.xml);
        for (std::size_t i = 0; i < c.rules.size(); ++i) {
            EXPECT_EQ(filter.m_rules[i].m_name, c.rules[i].name);
            EXPECT_EQ(filter.m_rules[i].m_sourceName, c.rules[i].source);
            EXPECT_EQ(filter.m_rules[i].m_category, c.rules[i].category);
            EXPECT_EQ(filter.m_rules[i].m_eventIds, c.rules[i].ids);
        }
        // The written form reads back the same.
        xml::pdocument out;
        xml::pnode top = out << xml::element(L"ServerSessionSettings");
        CUaFilter const again(Xml(filter.WriteXml(top)));
        EXPECT_EQ(again.IsValid(), c.valid);
        EXPECT_EQ(again.m_enable, c.enable);
        EXPECT_EQ(again.m_inversion, c.inversion);
        ASSERT_EQ(again.m_rules.size(), c.rules.size());
        for (std::size_t i = 0; i < c.rules.size(); ++i) {
            EXPECT_EQ(again.m_rules[i].m_category, c.rules[i].category);
            EXPECT_EQ(again.m_rules[i].m_eventIds, c.rules[i].ids);
        }
    }
}

TEST_F(XmlForms, UaFilterWrittenForm)
{
    CUaFilter const filter(L"<F enable='true' inversion='false'><Rules>"
                           L"<Rule name='r' sourceName='s' category='0' eventID=' 5,6'/></Rules></F>");
    xml::pdocument out;
    xml::pnode top = out << xml::element(L"ServerSessionSettings");
    EXPECT_EQ(Xml(filter.WriteXml(top)), L"<UAFilter enable=\"true\" inversion=\"false\"><Rules>"
                                         L"<Rule name=\"r\" sourceName=\"s\" category=\"\" eventID=\"5,6\"/>"
                                         L"</Rules></UAFilter>");
    xml::pnode other = out.get_root() << xml::element(L"Second");
    EXPECT_EQ(Xml(CUaFilter().WriteXml(other)), L"<UAFilter/>");
}

TEST_F(XmlForms, BadUaFiltersRaise)
{
    for (std::wstring const text : {L"<UAFilter enable='true'", L"not xml", L"<a/><b/>"}) {
        EGeneric const e = Raised([&] { CUaFilter const filter(text); });
        EXPECT_EQ(Value(e, "TypeName"), L"ArgumentException");
        EXPECT_EQ(Value(e, "ArgumentName"), L"uaFilter");
        EXPECT_EQ(Value(e, "Description"),
                  L"The value is not valid here: it is not well-formed XML, or not one of the names accepted.");
        EXPECT_EQ(Value(e, "SourceFunction"), L"VelixServer::CUaFilter::CUaFilter");
        EXPECT_EQ(Value(e, "SourceLine"), L"35");
    }
    for (std::wstring const rule : {L"<Rule sourceName='s' category='1' eventID='1'/>",
                                    L"<Rule name='n' category='1' eventID='1'/>",
                                    L"<Rule name='n' sourceName='s' eventID='1'/>",
                                    L"<Rule name='n' sourceName='s' category='1'/>"}) {
        EGeneric const e = Raised([&] { CUaFilter const filter(L"<F enable='1'><Rules>" + rule + L"</Rules></F>"); });
        EXPECT_NE(Value(e, "Text"), L"<none>");
    }
}

struct SessionFlags {
    bool save, exceed, login, application, system, security;
};

void ExpectFlags(CSchedule const& s, SessionFlags const& f, std::wstring const& text)
{
    EXPECT_EQ(s.m_saveLogCopy, f.save) << model_test::Narrow(text);
    EXPECT_EQ(s.m_takeLogExceed, f.exceed) << model_test::Narrow(text);
    EXPECT_EQ(s.m_takeLogLogin, f.login) << model_test::Narrow(text);
    EXPECT_EQ(s.m_applicationLog, f.application) << model_test::Narrow(text);
    EXPECT_EQ(s.m_systemLog, f.system) << model_test::Narrow(text);
    EXPECT_EQ(s.m_securityLog, f.security) << model_test::Narrow(text);
}

TEST_F(XmlForms, ScheduleSwitchesDefaultAndTheLogOnesAreInverted)
{
    SessionFlags const defaults{false, false, false, true, true, true};
    struct Case {
        std::wstring xml;
        SessionFlags flags;
    } const cases[] = {
        {L"", defaults},
        {L"not a document", defaults},
        {L"<S saveLogCopy='true' collectSecurityLog='true'/>", defaults}, // no scheduleType: nothing read
        {L"<S scheduleType='None'/>", defaults},
        {L"<S scheduleType='None' saveLogCopy='true' takeLogExceed='1' takeLogLogin='false' "
         L"collectApplicationLog='false' collectSystemLog='true' collectSecurityLog='TRUE'/>",
         {true, true, false, true, false, false}},
        {L"<S scheduleType='Other' collectSecurityLog='false'/>", defaults},
    };
    for (Case const& c : cases) {
        CSchedule const s(c.xml);
        EXPECT_TRUE(s.m_items.empty()) << model_test::Narrow(c.xml);
        ExpectFlags(s, c.flags, c.xml);
    }
    ExpectFlags(CSchedule(), defaults, L"default");
}

TEST_F(XmlForms, PeriodicSchedulesGiveOneItem)
{
    model_test::ScopedZone const zone("UTC");
    struct Case {
        std::wstring scale;
        long long interval;
        long long period;
    } const cases[] = {{L"Minutes", 90, 5400}, {L"Hours", 2, 7200}, {L"Days", 3, 259200}, {L"Minutes", -1, -60}};
    for (Case const& c : cases) {
        std::wstring const xml = L"<ArchiveSchedule scheduleType='Periodic' saveLogCopy='true'><Periodic "
                                 L"startDate='2011-03-14T08:30:00.000' intervalScale='" +
                                 c.scale + L"' interval='" + std::to_wstring(c.interval) + L"'/></ArchiveSchedule>";
        CSchedule const s(xml);
        ASSERT_EQ(s.m_items.size(), 1u);
        EXPECT_EQ(s.m_items[0].GetPeriodSeconds(), c.period);
        EXPECT_EQ(static_cast<long long>(s.m_items[0].m_start), 1300091400);
        EXPECT_TRUE(s.m_saveLogCopy);
    }
    // Another form of date still gives the item, with the invalid time.
    CSchedule const other(L"<S scheduleType='Periodic'><Periodic startDate='14.03.2011 08:30' intervalScale='Hours' "
                          L"interval='1'/></S>");
    ASSERT_EQ(other.m_items.size(), 1u);
    EXPECT_FALSE(other.m_items[0].m_start.valid());
    CSchedule::CItem unknown;
    unknown.m_unit = 7;
    unknown.m_interval = 5;
    EXPECT_EQ(unknown.GetPeriodSeconds(), 0);
    // A stored interval too large for its period wraps, as 64-bit arithmetic does.
    CSchedule const huge(L"<S scheduleType='Periodic'><Periodic startDate='2011-03-14T08:30:00.000' "
                         L"intervalScale='Minutes' interval='9223372036854775807'/></S>");
    ASSERT_EQ(huge.m_items.size(), 1u);
    EXPECT_EQ(huge.m_items[0].m_interval, 9223372036854775807LL);
    EXPECT_EQ(huge.m_items[0].GetPeriodSeconds(), -60);
}

TEST_F(XmlForms, BadPeriodicSchedulesRaiseAndLeaveTheSwitches)
{
    struct Case {
        std::wstring periodic;
        std::wstring argument; // of the argument exception, or empty for the XML layer's
    } const cases[] = {
        {L"<Periodic startDate='2011-03-14T08:30:00.000' intervalScale='minutes' interval='90'/>", L"intervalScale"},
        {L"<Periodic startDate='2011-03-14T08:30:00.000' intervalScale='Weeks' interval='1'/>", L"intervalScale"},
        {L"<Periodic startDate='2011-03-14T08:30:00.000' intervalScale='Minutes'/>", L""},
        {L"<Periodic intervalScale='Minutes' interval='1'/>", L""},
        {L"", L""},
    };
    for (Case const& c : cases) {
        xml::pnode const root = Root(L"<S scheduleType='Periodic' saveLogCopy='true'>" + c.periodic + L"</S>");
        CSchedule s;
        EGeneric const e = Raised([&] { s.Read(root); });
        if (!c.argument.empty()) {
            EXPECT_EQ(Value(e, "TypeName"), L"ArgumentException");
            EXPECT_EQ(Value(e, "ArgumentName"), c.argument);
        }
        EXPECT_TRUE(s.m_items.empty());
        EXPECT_FALSE(s.m_saveLogCopy);
    }
}

// UTC seconds of a local time in the test week under the zone's offset.
long long Utc(int day, int hour, int minute, long long offset)
{
    return 1299974400LL + (day - 13) * 86400LL + hour * 3600LL + minute * 60LL - offset;
}

void ExpectWeekly(long long offset, char const* zone)
{
    CSchedule const s(L"<FullSyncSchedule scheduleType='Weekly'><Week>"
                      L"<Item day='Monday' hour='8' minute='30'/><Item day='friday' hour='17' minute='0'/>"
                      L"</Week></FullSyncSchedule>");
    ASSERT_EQ(s.m_items.size(), 2u) << zone;
    EXPECT_EQ(static_cast<long long>(s.m_items[0].m_start), Utc(14, 8, 30, offset)) << zone;
    EXPECT_EQ(static_cast<long long>(s.m_items[1].m_start), Utc(18, 17, 0, offset)) << zone;
    for (CSchedule::CItem const& item : s.m_items) {
        EXPECT_EQ(item.m_interval, 7);
        EXPECT_EQ(item.m_unit, CSchedule::Days);
        EXPECT_EQ(item.GetPeriodSeconds(), 604800);
    }
}

TEST_F(XmlForms, WeeklyItemsFallInTheWeekOfMarch2011InUtc)
{
    {
        model_test::ScopedZone const zone("UTC");
        ExpectWeekly(0, "UTC");
        EXPECT_EQ(Utc(14, 8, 30, 0), 1300091400);
        // Every day of the week, in any letter case.
        wchar_t const* const days[] = {L"SUNDAY", L"Monday", L"tuesday", L"WednesDay", L"thursday", L"Friday", L"saturday"};
        for (int i = 0; i < 7; ++i) {
            CSchedule const s(std::wstring(L"<S scheduleType='Weekly'><Week><Item day='") + days[i] +
                              L"' hour='23' minute='59'/></Week></S>");
            ASSERT_EQ(s.m_items.size(), 1u);
            EXPECT_EQ(static_cast<long long>(s.m_items[0].m_start), Utc(13 + i, 23, 59, 0));
        }
        CSchedule const none(L"<S scheduleType='Weekly'><Week/></S>");
        EXPECT_TRUE(none.m_items.empty());
    }
    {
        model_test::ScopedZone const zone("Asia/Kolkata");
        ExpectWeekly(19800, "Asia/Kolkata");
        EXPECT_EQ(Utc(14, 8, 30, 19800), 1300071600);
        EXPECT_EQ(Utc(18, 17, 0, 19800), 1300447800);
    }
}

TEST_F(XmlForms, WeeklyItemsTakeTheBiasInForceNow)
{
    if (!quornel_test::Have(quornel_test::Python()))
        GTEST_SKIP() << "no Python";
    model_test::ScopedZone const zone("America/New_York");
    int status = 0;
    std::string const out =
        quornel_test::Run(quornel_test::Python() + " -c 'import time; print(time.localtime().tm_gmtoff)'", status);
    ASSERT_EQ(status, 0);
    long long const offset = std::stoll(out);
    ASSERT_TRUE(offset == -5 * 3600 || offset == -4 * 3600) << out;
    ExpectWeekly(offset, "America/New_York");
}

TEST_F(XmlForms, WeeklyItemsRefuseUnknownDaysAndTimes)
{
    model_test::ScopedZone const zone("UTC");
    for (std::wstring const day : {L"Mon", L"FRI", L"", L"sonntag"}) {
        EGeneric const e = Raised([&] {
            CSchedule const s(L"<S scheduleType='Weekly'><Week><Item day='" + day + L"' hour='1' minute='0'/></Week></S>");
        });
        EXPECT_EQ(Value(e, "TypeName"), L"InvalidOperationException");
        EXPECT_EQ(Value(e, "InvalidOperationName"), L"`anonymous-namespace'::ScheduleStartDate::Init");
        EXPECT_EQ(Value(e, "Description"), L"The schedule names a day of the week that does not exist.");
        EXPECT_EQ(Value(e, "Argument"), strlower(day));
    }
    for (std::wstring const time : {L"hour='24' minute='0'", L"hour='0' minute='60'"}) {
        EGeneric const e = Raised([&] {
            CSchedule const s(L"<S scheduleType='Weekly'><Week><Item day='monday' " + time + L"/></Week></S>");
        });
        EXPECT_EQ(Value(e, "TypeName"), L"SystemException") << model_test::Narrow(time);
        EXPECT_EQ(Value(e, "Code"), L"87");
    }
    EGeneric const e = Raised([] { CSchedule const s(L"<S scheduleType='Weekly'><Week><Item day='monday' hour='1'/></Week></S>"); });
    EXPECT_NE(Value(e, "Text"), L"<none>");
}

TEST_F(XmlForms, ItemsAreDescribedInLocalTime)
{
    model_test::ScopedZone const zone("Asia/Kolkata");
    CSchedule const weekly(L"<S scheduleType='Weekly'><Week><Item day='monday' hour='8' minute='5'/></Week></S>");
    ASSERT_EQ(weekly.m_items.size(), 1u);
    EXPECT_EQ(weekly.m_items[0].Describe(), L"Starting 14.03.2011 08:05, every 7 days");
    CSchedule::CItem item;
    item.m_start = 1300091400; // 14:00 in Kolkata
    item.m_interval = 90;
    item.m_unit = CSchedule::Minutes;
    EXPECT_EQ(item.Describe(), L"Starting 14.03.2011 14:00, every 90 minutes");
    item.m_unit = CSchedule::Hours;
    EXPECT_EQ(item.Describe(), L"Starting 14.03.2011 14:00, every 90 hours");
    item.m_unit = 9;
    EXPECT_EQ(item.Describe(), L"Starting 14.03.2011 14:00, every 90 ");
}

} // namespace
