/*
 * Drives a communication object through its five numbered states and checks which hooks and events
 * run, in what order, and which calls raise. A recording channel subscribes to its own events and
 * overrides the hooks, so one log shows the whole path as text such as "Opening:2 OnOpen
 * Opened:3". Helpers bring a fresh channel into a wanted state, perform one call on it and turn a
 * wrong-state error into the function name it carries. The table test covers each pairing of state
 * and call; the later tests cover raising handlers, nested calls, a second thread, handler lists
 * that change while firing, and destruction.
 */
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/handle.h"
#include "ko/type_name.h"
#include "qe/guard.h"
#include "quornel/communication_object.h"

namespace quornel_test {

using velix::network::CCommunicationObject;
using velix::network::ICommunicationObject;

struct ITestChannel : ICommunicationObject {};

// A templated interface, so that the name in an error ends in two closing brackets, which the
// expected text writes with a space between them.
template <class T>
struct ITestTemplate : ICommunicationObject {};

// The registered text is what the expected "SourceFunction" strings contain between the angle
// brackets, so a change here must be made in those strings too.
ko::type_name_registration<ITestChannel> const kChannelName("struct quornel_test::ITestChannel");
ko::type_name_registration<ITestTemplate<int>> const kTemplateName("struct quornel_test::ITestTemplate<int>");

// What the hooks and the event handlers saw, in order: a hook by its name, an
// event by its name and the state its handler read through the object.
class CTestChannel : public CCommunicationObject<ITestChannel> {
public:
    // Public because tests clear it after the setup and other handlers write into it directly.
    std::vector<std::string> log;
    // Compared with hook names and with bare event names, so "OnClose" picks the hook and
    // "Closing" the event, without the state number. Empty matches none. It stays in force until
    // cleared.
    std::string raiseIn; // the name of a hook or an event that raises
    std::function<void(CTestChannel&)> onOpened; // run by the Opened handler
    std::function<void(CTestChannel&)> inOnOpen; // run by the OnOpen hook

    // Subscribing in the constructor puts these handlers ahead of those a test adds later; the
    // raising-handler test relies on that order.
    CTestChannel()
    {
        Subscribe(GetOpeningEvent(), &CTestChannel::Opening);
        Subscribe(GetOpenedEvent(), &CTestChannel::Opened);
        Subscribe(GetClosingEvent(), &CTestChannel::Closing);
        Subscribe(GetCloseStrictEvent(), &CTestChannel::Strict);
        Subscribe(GetClosedEvent(), &CTestChannel::ClosedEvent);
    }

    // Joins the entries with one space and no leading one: "Opening:2" and "OnOpen" give
    // "Opening:2 OnOpen", and an empty log gives an empty string.
    std::string Log() const
    {
        std::string text;
        for (auto const& entry : log)
            text += (text.empty() ? "" : " ") + entry;
        return text;
    }

    void Opening(SmartPtr<ICommunicationObject> o) { Note("Opening", o); }
    void Opened(SmartPtr<ICommunicationObject> o)
    {
        // Noted before the callback runs, so whatever a nested call logs comes after "Opened:3".
        // When the note raises, the callback is skipped.
        Note("Opened", o);
        if (onOpened)
            onOpened(*this);
    }
    void Closing(SmartPtr<ICommunicationObject> o) { Note("Closing", o); }
    void Strict(SmartPtr<ICommunicationObject> o) { Note("CloseStrict", o); }
    void ClosedEvent(SmartPtr<ICommunicationObject> o) { Note("Closed", o); }
    // Not subscribed by the constructor; a test adds it as a second handler to see whether firing
    // goes on past the first.
    void Late(SmartPtr<ICommunicationObject>) { log.push_back("late"); }

protected:
    void OnOpen() override
    {
        Hook("OnOpen");
        if (inOnOpen)
            inOnOpen(*this);
    }
    void OnClose() override { Hook("OnClose"); }
    void OnCloseIfOpened() override { Hook("OnCloseIfOpened"); }

private:
    void Subscribe(Event& event, void (CTestChannel::*handler)(SmartPtr<ICommunicationObject>))
    {
        event.Add(std::make_pair(this, handler));
    }
    void Hook(char const* name)
    {
        // Logged before the raise, so a hook that raises still shows up in the log.
        log.push_back(name);
        // Widens the name one char at a time, which is enough for the plain ASCII hook names.
        if (raiseIn == name)
            throw EGeneric(named_value("Text", std::wstring(L"raised by ") + std::wstring(name, name + std::strlen(name))));
    }
    void Note(char const* event, SmartPtr<ICommunicationObject> const& o)
    {
        // The event must hand over the very object that fired it, not a copy or a wrapper.
        EXPECT_EQ(o.get(), static_cast<ICommunicationObject*>(this));
        // The state is read while the transition is running, so the number shows that the state
        // changes before its event fires: "Closing:4" comes from a handler that already sees 4.
        log.push_back(std::string(event) + ":" + std::to_string(o->GetState()));
        if (raiseIn == event)
            throw EGeneric(named_value("Text", std::wstring(L"handler")));
    }
};

enum class Call { Open, Close, CloseStrict, CloseIfOpened, MarkClosed };

// The texts must equal the method names, since the life cycle test appends them to the class name
// to build the expected "SourceFunction".
char const* Name(Call call)
{
    switch (call) {
    case Call::Open: return "Open";
    case Call::Close: return "Close";
    case Call::CloseStrict: return "CloseStrict";
    case Call::CloseIfOpened: return "CloseIfOpened";
    case Call::MarkClosed: return "MarkClosed";
    }
    return "";
}

void Perform(ICommunicationObject& o, Call call)
{
    switch (call) {
    case Call::Open: o.Open(); break;
    case Call::Close: o.Close(); break;
    case Call::CloseStrict: o.CloseStrict(); break;
    case Call::CloseIfOpened: o.CloseIfOpened(); break;
    case Call::MarkClosed: o.MarkClosed(); break;
    }
}

// The "SourceFunction" of the wrong-state error the call raised, after
// checking its kind; empty when it raised nothing.
template <class Object>
std::string WrongStateFunction(Object& o, Call call)
{
    // Only the wrong-state error is turned into a string; an error raised by a hook or a handler
    // passes through to the caller.
    try {
        Perform(o, call);
    } catch (qe::Guard::CInvalidOperationException const& e) {
        EXPECT_EQ("InvalidOperationException", e.get_value("TypeName").as_string());
        // This name is the same for every call that raises; "SourceFunction" is what tells them
        // apart. Close on a created object still says Open here, while its "SourceFunction" ends
        // in "::Close".
        EXPECT_EQ(L"ICommunicationObject::Open", e.get_value("InvalidOperationName").as_wstring());
        EXPECT_FALSE(e.get_value("SourceLine").as_string().empty());
        EXPECT_FALSE(e.get_value("SourceFile").as_string().empty());
        return e.get_value("SourceFunction").as_string();
    }
    return std::string();
}

// A channel brought into the state by the life cycle itself; the two
// intermediate states are those a raising hook leaves behind.
SmartPtr<CTestChannel> InState(std::int32_t state)
{
    SmartPtr<CTestChannel> c(new CTestChannel);
    // Makes one hook raise during the call, then clears the name so that the caller gets a channel
    // whose hooks behave normally again.
    auto const stuck = [&](char const* hook, std::function<void()> call) {
        c->raiseIn = hook;
        EXPECT_THROW(call(), EGeneric);
        c->raiseIn.clear();
    };
    switch (state) {
    case ICommunicationObject::Created: break;
    // OnOpen runs after the state has become 2 and before it becomes 3, so raising there leaves
    // the channel at 2. OnClose does the same for 4.
    case ICommunicationObject::Opening: stuck("OnOpen", [&] { c->Open(); }); break;
    case ICommunicationObject::Opened: c->Open(); break;
    case ICommunicationObject::Closing:
        c->Open();
        stuck("OnClose", [&] { c->Close(); });
        break;
    case ICommunicationObject::Closed:
        c->Open();
        c->Close();
        break;
    }
    // Also catches a state outside the switch: the channel would still be in Created and the
    // comparison would fail.
    EXPECT_EQ(state, c->GetState());
    // Drops the entries of the setup, so the log a test reads holds just the call under test.
    c->log.clear();
    return c;
}

TEST(CommunicationObject, LifeCycle)
{
    // Spelled out as numbers instead of taken from the interface, so the test also pins the
    // values: InState switches on the interface's own enumerators, and the logs contain the
    // digits.
    constexpr std::int32_t Created = 1, Opening = 2, Opened = 3, Closing = 4, Closed = 5;
    // Five starting states times five calls. Open works from Created alone. Close and CloseStrict
    // raise in states 1, 2 and 4 and do nothing in 5. CloseIfOpened never raises and acts only in
    // 3. MarkClosed works everywhere and fires Closed again even on a closed object.
    struct Case {
        std::int32_t from;
        Call call;
        std::int32_t to;
        char const* log;
        bool raises;
    } const cases[] = {
        {Created, Call::Open, Opened, "Opening:2 OnOpen Opened:3", false},
        {Created, Call::Close, Created, "", true},
        {Created, Call::CloseStrict, Created, "", true},
        {Created, Call::CloseIfOpened, Created, "", false},
        {Created, Call::MarkClosed, Closed, "Closed:5", false},

        {Opening, Call::Open, Opening, "", true},
        {Opening, Call::Close, Opening, "", true},
        {Opening, Call::CloseStrict, Opening, "", true},
        {Opening, Call::CloseIfOpened, Opening, "", false},
        {Opening, Call::MarkClosed, Closed, "Closed:5", false},

        {Opened, Call::Open, Opened, "", true},
        {Opened, Call::Close, Closed, "Closing:4 OnClose Closed:5", false},
        // The strict close has the CloseStrict event in place of the plain hook.
        {Opened, Call::CloseStrict, Closed, "Closing:4 CloseStrict:4 Closed:5", false},
        {Opened, Call::CloseIfOpened, Closed, "Closing:4 OnCloseIfOpened Closed:5", false},
        {Opened, Call::MarkClosed, Closed, "Closed:5", false},

        {Closing, Call::Open, Closing, "", true},
        {Closing, Call::Close, Closing, "", true},
        {Closing, Call::CloseStrict, Closing, "", true},
        {Closing, Call::CloseIfOpened, Closing, "", false},
        {Closing, Call::MarkClosed, Closed, "Closed:5", false},

        {Closed, Call::Open, Closed, "", true},
        {Closed, Call::Close, Closed, "", false},
        {Closed, Call::CloseStrict, Closed, "", false},
        {Closed, Call::CloseIfOpened, Closed, "", false},
        {Closed, Call::MarkClosed, Closed, "Closed:5", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " " + Name(c.call));
        SmartPtr<CTestChannel> const o = InState(c.from);
        std::string const function = WrongStateFunction(*o, c.call);
        // A row that must not raise expects an empty string, so an unexpected wrong-state error
        // shows its function name in the failure.
        EXPECT_EQ(c.raises ? std::string("velix::network::CCommunicationObject<struct quornel_test::ITestChannel>::") +
                                 Name(c.call)
                           : std::string(),
                  function);
        EXPECT_EQ(c.to, o->GetState());
        EXPECT_EQ(c.log, o->Log());
    }
}

TEST(CommunicationObject, CloseIfOpenedOnCreatedLeavesItOpenable)
{
    SmartPtr<CTestChannel> const o(new CTestChannel);
    // Must neither raise nor move the state to Closed, from which the Open below would raise.
    o->CloseIfOpened();
    o->Open();
    EXPECT_EQ("Opening:2 OnOpen Opened:3", o->Log());
}

TEST(CommunicationObject, TheErrorNamesTheInstanceAsTheWindowsCompilerDoes)
{
    // Overrides nothing; a new object is in Created, where CloseStrict raises before any hook
    // matters.
    class CTemplated : public CCommunicationObject<ITestTemplate<int>> {};
    SmartPtr<CTemplated> const o(new CTemplated);
    EXPECT_EQ("velix::network::CCommunicationObject<struct quornel_test::ITestTemplate<int> >::CloseStrict",
              WrongStateFunction(*o, Call::CloseStrict));
}

TEST(CommunicationObject, ARaisingHandlerStopsTheTransitionWhereItStands)
{
    struct Case {
        char const* raiser;
        std::int32_t stuckIn;
        char const* log;
    } const cases[] = {
        // The Opening handler raised: neither the hook nor the later handler ran.
        {"Opening", 2, "Opening:2"},
        {"Opened", 3, "Opening:2 OnOpen Opened:3"},
        {"Closing", 4, "Opening:2 OnOpen Opened:3 Closing:4"},
        {"OnClose", 4, "Opening:2 OnOpen Opened:3 Closing:4 OnClose"},
        {"Closed", 5, "Opening:2 OnOpen Opened:3 Closing:4 OnClose Closed:5"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.raiser);
        SmartPtr<CTestChannel> const o(new CTestChannel);
        // Second in line on the Opening event, behind the handler from the constructor.
        o->GetOpeningEvent().Add(std::make_pair(o.get(), &CTestChannel::Late));
        o->raiseIn = c.raiser;
        try {
            o->Open();
            // Reached only when Open did not raise, so the rows "Opening" and "Opened" end before
            // it and their logs hold no closing entry.
            o->Close();
            ADD_FAILURE() << "nothing raised";
        } catch (qe::Guard::CInvalidOperationException const&) {
            ADD_FAILURE() << "the wrong error";
        } catch (EGeneric const& e) {
            // The raiser's own error comes out unchanged.
            EXPECT_FALSE(e.get_value("Text").as_string().empty());
        }
        std::string expected = c.log;
        // The later Opening handler runs only when the first one did not raise.
        if (std::string(c.raiser) != "Opening")
            expected.replace(expected.find("Opening:2") + 9, 0, " late");
        EXPECT_EQ(expected, o->Log());
        EXPECT_EQ(c.stuckIn, o->GetState());
        // Stuck in the middle: only MarkClosed still moves it.
        o->raiseIn.clear();
        // States 3 and 5 are left out because Close is accepted there: it closes an opened object
        // and does nothing on a closed one.
        if (c.stuckIn == 2 || c.stuckIn == 4) {
            EXPECT_FALSE(WrongStateFunction(*o, Call::Open).empty());
            EXPECT_FALSE(WrongStateFunction(*o, Call::Close).empty());
            o->CloseIfOpened();
            EXPECT_EQ(c.stuckIn, o->GetState());
            o->MarkClosed();
            EXPECT_EQ(5, o->GetState());
        }
    }
}

TEST(CommunicationObject, HandlersMayCallBackIntoTheObjectOnTheSameThread)
{
    SmartPtr<CTestChannel> const o(new CTestChannel);
    // The lock is held through Open and taken again by the nested Close.
    o->onOpened = [](CTestChannel& self) { self.Close(); };
    o->Open();
    // The nested Close runs to its end inside Open. The final 5 below shows that Open writes no
    // state after firing Opened; otherwise the object would end at 3.
    EXPECT_EQ("Opening:2 OnOpen Opened:3 Closing:4 OnClose Closed:5", o->Log());
    EXPECT_EQ(5, o->GetState());
}

TEST(CommunicationObject, ANestedOpenFromAHandlerRaises)
{
    SmartPtr<CTestChannel> const o(new CTestChannel);
    std::string nested;
    // The error is caught inside the handler, so the outer Open does not see it and finishes
    // normally in state 3.
    o->onOpened = [&](CTestChannel& self) { nested = WrongStateFunction(self, Call::Open); };
    o->Open();
    EXPECT_EQ("velix::network::CCommunicationObject<struct quornel_test::ITestChannel>::Open", nested);
    EXPECT_EQ(3, o->GetState());
}

TEST(CommunicationObject, AnotherThreadWaitsUntilTheTransitionIsComplete)
{
    SmartPtr<CTestChannel> const o(new CTestChannel);
    TEvent asking(true, false);
    // A plain integer is enough: the other thread writes it once and it is read after the join.
    std::int32_t seen = 0;
    std::thread other;
    // Inside the hook only the transition's own hold on the lock keeps the
    // other thread out; the event handlers take the lock again themselves.
    o->inOnOpen = [&](CTestChannel& self) {
        // Started in the hook but joined only after Open returns. Joining here would deadlock,
        // because the thread waits for the lock that Open holds.
        other = std::thread([&] {
            asking.SetEvent();
            seen = self.GetState();
        });
        // The other thread is about to ask; the transition goes on meanwhile.
        ASSERT_TRUE(asking.Signaled(-1));
    };
    o->Open();
    other.join();
    // Not Opening: the lock kept it out until Open had ended.
    EXPECT_EQ(3, seen);
}

TEST(CommunicationObject, HandlersRunInOrderAndChangesDuringAFiringCountFromTheNext)
{
    // A handler owner that is not the channel itself. It writes into the channel's log, so its
    // entries can be checked with Log().
    struct Order {
        std::vector<std::string>* log;
        SmartPtr<CTestChannel> channel;
        void First(SmartPtr<ICommunicationObject>)
        {
            log->push_back("first");
            // Each run of First adds one more Added. The first firing logs "first second" without
            // it; First is then removed, so the second firing logs "added" exactly once.
            channel->GetClosedEvent().Add(std::make_pair(this, &Order::Added));
        }
        void Second(SmartPtr<ICommunicationObject>) { log->push_back("second"); }
        void Added(SmartPtr<ICommunicationObject>) { log->push_back("added"); }
    };
    SmartPtr<CTestChannel> const o(new CTestChannel);
    Order order{&o->log, o};
    // Removes the constructor's handler, which would otherwise put "Closed:5" into the log.
    o->GetClosedEvent().Clear();
    o->GetClosedEvent().Add(std::make_pair(&order, &Order::First));
    o->GetClosedEvent().Add(std::make_pair(&order, &Order::Second));
    // Fires Closed from any state, even from Closed, so the same event can be fired twice without
    // opening the channel.
    o->MarkClosed();
    EXPECT_EQ("first second", o->Log());
    o->log.clear();
    // The handler is found by an equal pair of object and method, not by a token kept from Add.
    o->GetClosedEvent().Remove(std::make_pair(&order, &Order::First));
    o->MarkClosed();
    EXPECT_EQ("second added", o->Log());
    order.channel = nullptr;
}

TEST(CommunicationObject, EventsWithoutHandlersFireNothingAndDestructionClosesNothing)
{
    // No handlers and no hook overrides, so the full path to state 5 must work on the base class
    // alone.
    class CBare : public CCommunicationObject<ITestChannel> {};
    SmartPtr<CBare> const o(new CBare);
    o->Open();
    o->CloseStrict();
    EXPECT_EQ(5, o->GetState());

    // Declared outside the inner block so that it outlives the object, whose destruction could
    // otherwise call into a dead watcher.
    struct Watcher {
        int fired = 0;
        void Fired(SmartPtr<ICommunicationObject>) { ++fired; }
    } watcher;
    {
        SmartPtr<CBare> const opened(new CBare);
        opened->GetClosingEvent().Add(std::make_pair(&watcher, &Watcher::Fired));
        opened->GetClosedEvent().Add(std::make_pair(&watcher, &Watcher::Fired));
        // The block ends with the object still in state 3; releasing it there must fire neither
        // Closing nor Closed.
        opened->Open();
    }
    EXPECT_EQ(0, watcher.fired);
}

} // namespace quornel_test
