/*
 * Runs small schemas through a real runtime and compares the probe's log with the order of
 * activities expected. A Record logs its name, a colon and its In value ("-" when empty), and a
 * condition logs "?" and the name of the activity it was shown. On that footing the tests cover
 * sequences, branches, links, activities closed late and instances that fail. The log and the list
 * of endings grow through a whole test, so tests with several runs must allow for earlier entries.
 */
#include "toys.h"

namespace drumlet_test {
namespace {

using Log = std::vector<std::wstring>;

class Execution : public RuntimeFixture {};

TEST_F(Execution, SequenceRunsChildrenInOrderAndOutputsTheRoot)
{
    AddSchema(L"S", Node(L"Sequence", L"", {Node(L"Record", L"a"), Node(L"Record", L"b", {}), Node(L"Record", L"c")}));
    Ending const ending = RunToEnd(L"S", {{L"in", _value_t(L"root value")}});
    EXPECT_FALSE(ending.terminated);
    EXPECT_EQ(probe->LogCopy(), (Log{L"a:-", L"b:-", L"c:-"}));
    // The value goes in as "in" and comes out under "IN", so these property names match whatever
    // their case.
    EXPECT_EQ(Text(ending.outputs.at(L"IN")), L"root value");
    EXPECT_EQ(ending.outputs.size(), 2u);
}

struct BranchCase {
    char const* title;
    std::vector<std::wstring> conditions; // "" is the else branch
    // Given to the node "prev" as its Kind, which a Record passes on as its Out.
    std::wstring previous;                // Out of the node before the if/else
    // Holds only what the if/else adds; the entries for "prev" and "after" are put round it in the
    // loop.
    Log expected;
};

// Conditions are tried in order up to the first that holds. With {Never, IsYes} and "yes", both
// log "?prev", the second holds and b1 runs. With {IsYes, else} and "yes", the search stops after
// one "?prev" and b0 runs.
TEST_F(Execution, IfElseRunsTheFirstBranchThatHolds)
{
    BranchCase const cases[] = {
        {"first holds", {L"IsYes", L""}, L"yes", {L"?prev", L"b0:-"}},
        {"else after a false one", {L"IsYes", L""}, L"no", {L"?prev", L"b1:-"}},
        {"second of two conditions", {L"Never", L"IsYes"}, L"yes", {L"?prev", L"?prev", L"b1:-"}},
        {"none holds", {L"Never", L"Never"}, L"yes", {L"?prev", L"?prev"}},
        {"no branch", {}, L"yes", {}},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<SmartPtr<CSchemaNode>> branches;
        // The branch's index goes into the name of its Record, so the log tells which branch ran.
        for (std::size_t i = 0; i < c.conditions.size(); ++i)
            branches.push_back(Branch(c.conditions[i], {Node(L"Record", L"b" + std::to_wstring(i))}));
        std::wstring const name = L"B" + std::to_wstring(n++);
        AddSchema(name, Node(L"Sequence", L"", {With(Node(L"Record", L"prev"), L"Kind", _value_t(c.previous)),
                                                IfElse(branches), Node(L"Record", L"after")}));
        // The log still holds the earlier cases, so its length is taken first and that many
        // entries are cut off after the run.
        std::size_t const before = probe->LogCopy().size();
        EXPECT_FALSE(RunToEnd(name).terminated);
        Log log = probe->LogCopy();
        log.erase(log.begin(), log.begin() + static_cast<long>(before));
        Log expected{L"prev:-"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        // The sequence goes on after the if/else even when no branch held or there was none.
        expected.push_back(L"after:-");
        EXPECT_EQ(log, expected);
    }
}

// Never logs the activity it is shown and then fails. In the first schema the if/else is the first
// child, so it sees the parent "top"; in the second it is the root, with neither sibling nor
// parent, so it sees itself.
TEST_F(Execution, ConditionsSeeThePreviousSiblingElseTheParentElseTheIfElse)
{
    AddSchema(L"first", Node(L"Sequence", L"top", {IfElse({Branch(L"Never", {})})}));
    AddSchema(L"root", IfElse({Branch(L"Never", {})}, L"alone"));
    RunToEnd(L"first");
    RunToEnd(L"root");
    EXPECT_EQ(probe->LogCopy(), (Log{L"?top", L"?alone"}));
}

TEST_F(Execution, RootsAsLeavesAndRootsThatPrepare)
{
    AddSchema(L"leaf", Node(L"Record", L"only"));
    // A Record without a Kind gives its own name as Out.
    EXPECT_EQ(Text(RunToEnd(L"leaf", {{L"In", _value_t(L"v")}}).outputs.at(L"Out")), L"only");

    // The child reads what the root prepared before the base ran it.
    AddSchema(L"prepare", Node(L"Root", L"root", {Linked(Node(L"Record", L"child"), L"root", L"Out", L"In")}));
    // The root turns "x" into "prepared:x" in its Out before its child runs, and the child reads
    // that through its link.
    Ending const ending = RunToEnd(L"prepare", {{L"In", _value_t(L"x")}});
    EXPECT_FALSE(ending.terminated);
    EXPECT_EQ(Text(ending.outputs.at(L"Out")), L"prepared:x");
    EXPECT_EQ(probe->LogCopy(), (Log{L"only:v", L"child:prepared:x"}));
}

TEST_F(Execution, AnOpenActivityClosesFromAnotherThreadOrAQueueHandler)
{
    AddSchema(L"wait", Node(L"Sequence", L"", {Node(L"Wait", L"w"), Node(L"Record", L"after")}));
    // Run does not wait for the end, which cannot come until the Wait activity is closed from
    // outside.
    Run(L"wait");
    SmartPtr<CActivityExecutionContext> const context = probe->WaitContext(0);
    EXPECT_EQ(context->GetActivity()->GetStatus(), CActivity::Executing);
    EXPECT_EQ(probe->LogCopy(), (Log{L"w"}));
    // Closing from a foreign thread lets the sequence go on to "after"; the join only ensures that
    // the call itself has returned.
    std::thread([context] { context->CloseActivity(); }).join();
    EXPECT_FALSE(probe->WaitEndings(1).at(0).terminated);
    EXPECT_EQ(probe->LogCopy(), (Log{L"w", L"after:-"}));
    // The instance has ended: a late close is refused.
    EXPECT_THROW(context->CloseActivity(), qe::Guard::CInvalidOperationException);

    // With In set to 2 the QueueWait stays open for two items, logging "q<1" and "q<2", and only
    // then closes.
    AddSchema(L"queue", Node(L"Sequence", L"", {With(With(Node(L"QueueWait", L"q"), L"Kind", _value_t(L"items")),
                                                     L"In", _value_t(2)),
                                                Node(L"Record", L"after")}));
    SmartPtr<CVelixInstance> const instance = Run(L"queue");
    // The probe numbers contexts across runs: index 0 was the Wait of the first schema, so this
    // one is index 1.
    SmartPtr<CActivityExecutionContext> const waiting = probe->WaitContext(1);
    auto const queuing = SmartPtr<IRuntimeQueuingService>(waiting->GetCoreRuntimeInfo()->GetService(
        typeid(IRuntimeQueuingService)));
    queuing->EnqueueItem(instance->GetInstanceID(), L"items", _value_t(1));
    queuing->EnqueueItem(qe::CGuid(instance->GetInstanceID()), L"items", _value_t(2));
    EXPECT_FALSE(probe->WaitEndings(2).at(1).terminated);
    EXPECT_EQ(probe->LogCopy(), (Log{L"w", L"after:-", L"q<1", L"q<2", L"after:-"}));
    // Posts to a finished instance raise, naming the instance.
    try {
        // The instance is looked up before the queue, so the argument named is the id and not the
        // queue.
        queuing->EnqueueItem(instance->GetInstanceID(), L"items", _value_t(3));
        ADD_FAILURE();
    } catch (qe::Guard::CArgumentException const& e) {
        EXPECT_EQ(e.get_value("ArgumentName").as_wstring(), L"instanceId");
    }
}

// The hook closes its own context while the activity is still inside its call. The run is not
// disturbed: "after" runs once, and a single trace line names "h".
TEST_F(Execution, ClosingAnActivityThatIsNotExecutingIsATracedNoOp)
{
    probe->hook = [&](CActivity&, SmartPtr<CActivityExecutionContext> const& context) { context->CloseActivity(); };
    AddSchema(L"S", Node(L"Sequence", L"", {Node(L"Hook", L"h"), Node(L"Record", L"after")}));
    EXPECT_FALSE(RunToEnd(L"S").terminated);
    EXPECT_EQ(probe->LogCopy(), (Log{L"after:-"}));
    auto const lines = trace->Find(L"[Velix::CVelixRuntime::CloseActivity] ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].second.find(L"\"h\""), std::wstring::npos);
}

TEST_F(Execution, LinksReadAndWriteTheirSource)
{
    // A chain: c.In -> b.In -> a.Out; c reads a's value through b.
    AddSchema(L"chain", Node(L"Sequence", L"", {With(Node(L"Record", L"a"), L"Kind", _value_t(L"A")),
                                                Linked(Node(L"Record", L"b"), L"a", L"Out", L"In"),
                                                Linked(Node(L"Record", L"c"), L"b", L"In", L"In")}));
    RunToEnd(L"chain");
    EXPECT_EQ(probe->LogCopy(), (Log{L"a:-", L"b:A", L"c:A"}));

    // Read before the source ran: the source's value as it stands; writes
    // through the link land in the source.
    probe->hook = [&](CActivity& self, SmartPtr<CActivityExecutionContext> const& context) {
        ProbeOf(*context)->Log(L"hook:" + Text(self.GetValue(InProperty())));
        self.SetValue(InProperty(), L"written");
    };
    // The hook comes before its source in the sequence, so it reads the Kind "K" which the schema
    // gave to "late", not anything made by running it.
    AddSchema(L"early", Node(L"Sequence", L"", {Linked(Node(L"Hook", L"h"), L"late", L"Kind", L"In"),
                                                With(Node(L"Record", L"late"), L"Kind", _value_t(L"K"))}));
    Ending const early = RunToEnd(L"early");
    EXPECT_FALSE(early.terminated);
    Log log = probe->LogCopy();
    // The three entries of the chain are still in the log, so only the last two are compared.
    EXPECT_EQ(Log(log.end() - 2, log.end()), (Log{L"hook:K", L"late:-"}));
}

// Both branches hold a node named X, and the reader's link names only X. The value read must come
// from the X in the branch that ran: "first" after "yes", "second" after "no".
TEST_F(Execution, ADuplicateNameInTwoBranchesResolvesToTheOneThatRan)
{
    for (std::wstring const previous : {L"yes", L"no"}) {
        std::wstring const name = L"dup-" + previous;
        AddSchema(name, Node(L"Sequence", L"", {
            With(Node(L"Record", L"prev"), L"Kind", _value_t(previous)),
            IfElse({Branch(L"IsYes", {With(Node(L"Record", L"X"), L"Kind", _value_t(L"first"))}),
                    Branch(L"", {With(Node(L"Record", L"X"), L"Kind", _value_t(L"second"))})}),
            Linked(Node(L"Record", L"reader"), L"X", L"Out", L"In")}));
        RunToEnd(name);
        // Only the last entry counts, as the log of the first round is still there in the second.
        EXPECT_EQ(probe->LogCopy().back(), previous == L"yes" ? L"reader:first" : L"reader:second");
    }
}

// Links are checked when an instance is created, so the exception comes out of CreateInstance and
// nothing is ever started.
TEST_F(Execution, BrokenLinksAreRefusedNamingSchemaNodeAndProperty)
{
    struct Case {
        char const* title;
        SmartPtr<CSchemaNode> root;
        std::wstring expected;
    } const cases[] = {
        {"cycle",
         Node(L"Sequence", L"", {Linked(Node(L"Record", L"a"), L"b", L"Out", L"In"),
                                 Linked(Node(L"Record", L"b"), L"a", L"In", L"Out")}),
         L"the link closes a cycle"},
        {"missing source", Node(L"Sequence", L"", {Linked(Node(L"Record", L"a"), L"nobody", L"Out", L"In")}),
         L"no link source \"nobody\""},
        {"missing source property", Node(L"Sequence", L"", {Linked(Node(L"Record", L"a"), L"a", L"Nope", L"In")}),
         L"has no property \"Nope\""},
        {"missing target property", Node(L"Sequence", L"", {Linked(Node(L"Record", L"a"), L"a", L"Out", L"Nope")}),
         L"no such property"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        // Each case has a schema name of its own, which the message must quote.
        std::wstring const name = L"broken" + std::to_wstring(n++);
        AddSchema(name, c.root);
        try {
            runtime->CreateInstance(EExecutionPriority::Normal, name, {}, CVelixRuntime::CreateNewInstanceID());
            ADD_FAILURE() << "accepted";
        } catch (qe::Guard::CInvalidOperationException const& e) {
            // Description may hold no value, so it is tested before it is read; the wording is
            // then looked for in both texts together.
            std::wstring const text = e.get_value("Description").has_value() ? e.get_value("Description").as_wstring()
                                                                             : std::wstring(L"");
            std::wstring const all = text + e.get_value("Text").as_wstring();
            EXPECT_NE(all.find(L"\"" + name + L"\""), std::wstring::npos) << std::string(e.what());
            EXPECT_NE(all.find(L"node \"a\""), std::wstring::npos) << std::string(e.what());
            EXPECT_NE(all.find(c.expected), std::wstring::npos) << std::string(e.what());
        }
    }
    // A refused creation raises no ending event.
    EXPECT_TRUE(probe->Endings().empty());
}

// Terminate ends the whole instance, so "b" does not run, yet the ending counts as a completion:
// the terminated flag is false and the outputs set so far are handed over.
TEST_F(Execution, TerminateCompletesAtOnceWithTheOutputs)
{
    AddSchema(L"T", Node(L"Sequence", L"", {Node(L"Record", L"a"), Node(CTerminateActivity::m_name),
                                            Node(L"Record", L"b")}));
    Ending const ending = RunToEnd(L"T", {{L"Out", _value_t(L"kept")}});
    EXPECT_FALSE(ending.terminated);
    EXPECT_EQ(Text(ending.outputs.at(L"Out")), L"kept");
    EXPECT_EQ(probe->LogCopy(), (Log{L"a:-"}));
}

// Whatever is thrown must end the instance as terminated and arrive as a framework exception. A
// std exception keeps its text under the kind RuntimeException, and a thrown int, which has no
// text, gets "Unknown exception". The failure may come from an activity, a root's preparation, a
// condition or a status that is not known.
TEST_F(Execution, FailuresTerminateWithTheirTexts)
{
    struct Case {
        char const* title;
        SmartPtr<CSchemaNode> root;
        TPropertyMap properties;
        std::wstring description;
        std::string kind;
    } const cases[] = {
        {"framework exception", Node(L"Sequence", L"", {With(Node(L"Throw", L"t"), L"Kind", _value_t(L"generic"))}),
         {}, L"", "ArgumentException"},
        {"std exception", Node(L"Sequence", L"", {With(Node(L"Throw", L"t"), L"Kind", _value_t(L"std"))}), {},
         L"std failure", "RuntimeException"},
        {"anything else", Node(L"Sequence", L"", {With(Node(L"Throw", L"t"), L"Kind", _value_t(L"int"))}), {},
         L"Unknown exception", "RuntimeException"},
        {"a root's preparation", Node(L"Root", L"", {Node(L"Record", L"never")}), {{L"In", _value_t(L"fail")}},
         L"preparation failed", "RuntimeException"},
        {"a condition", Node(L"Sequence", L"", {IfElse({Branch(L"ThrowCondition", {Node(L"Record", L"never")})})}),
         {}, L"condition failed", "RuntimeException"},
        {"an unknown status", Node(L"Sequence", L"", {With(Node(L"Throw", L"t"), L"Kind", _value_t(L"status"))}), {},
         L"", "InvalidOperationException"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        std::wstring const name = L"fail" + std::to_wstring(n++);
        AddSchema(name, c.root);
        Ending const ending = RunToEnd(name, c.properties);
        // These stop the test on failure, because the exception is dereferenced just below.
        ASSERT_TRUE(ending.terminated);
        ASSERT_TRUE(ending.exception);
        EXPECT_EQ(ending.exception->GetException().get_value("TypeName").as_string(), c.kind);
        EXPECT_EQ(ending.description, ending.exception->GetException().get_value("Text").as_wstring());
        // An empty description in the table means that the wording is not checked, only that it
        // equals the exception's own text.
        if (!c.description.empty()) {
            EXPECT_EQ(ending.description, c.description);
        }
    }
    // The framework's exception keeps its class.
    EXPECT_EQ(probe->Endings().at(0).exception->GetTypeInfo().Get(), typeid(qe::Guard::CArgumentException));
    // A failed preparation or condition must keep the nodes beneath it from running.
    for (auto const& entry : probe->LogCopy()) {
        EXPECT_NE(entry, L"never:-");
    }
}

class CThrowingHandler : public virtual SmartPtrObj {
public:
    void OnItem(SmartPtr<CActivityExecutionContext>, CQueueEventArgs&) { throw std::runtime_error("handler threw"); }
};

TEST_F(Execution, AQueueHandlerThatThrowsTerminatesTheInstance)
{
    SmartPtr<CThrowingHandler> const handler(new CThrowingHandler);
    // The hook refers to the test's local handler, so the instance has to end before the test
    // returns.
    probe->hook = [&](CActivity&, SmartPtr<CActivityExecutionContext> const& context) {
        auto const queuing = SmartPtr<IInstanceQueuingService>(context->Get(typeid(IInstanceQueuingService)));
        // The event is given a plain pointer; the SmartPtr above holds the handler for the length
        // of the test.
        queuing->CreateQueue(L"q")->GetItemAvailableEvent().Add(std::make_pair(handler.get(), &CThrowingHandler::OnItem));
        auto const runtimeQueuing = SmartPtr<IRuntimeQueuingService>(
            context->GetCoreRuntimeInfo()->GetService(typeid(IRuntimeQueuingService)));
        runtimeQueuing->EnqueueItem(context->GetCoreRuntimeInfo()->GetInstanceId(), L"q", _value_t(1));
    };
    // A Wait logs its name as soon as it runs, so the empty log checked below also proves that "w"
    // was never reached.
    AddSchema(L"S", Node(L"Sequence", L"", {Node(L"Hook", L"h"), Node(L"Wait", L"w"), Node(L"Record", L"never")}));
    Ending const ending = RunToEnd(L"S");
    EXPECT_TRUE(ending.terminated);
    EXPECT_EQ(ending.description, L"handler threw");
    // The delivery was posted before the next activity: nothing after it ran.
    EXPECT_TRUE(probe->LogCopy().empty());
}

} // namespace
} // namespace drumlet_test
