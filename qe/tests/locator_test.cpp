/*
 * Tests the service locator, which maps a type and an optional name to a service, together with
 * the collections and enumerators around it. A shared helper builds a service that implements two
 * interfaces and can log or fail when disposed, so the same object can be registered under either
 * type. The tests establish that names match without regard to case, that listings are read-only
 * snapshots in key order, and that errors carry exact place values. The closing tests repeat the
 * name matching under several process locales.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/type_name.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/string_holder.h"

namespace {

// Each interface brings an IService base of its own and serves as a separate registration type.
struct IAudit : qe::IService {};
struct IOther : qe::IService {};

// Holds two IService subobjects, one through each interface, so a plain conversion to IService
// would be ambiguous and a path has to be named.
struct Service final : IAudit, IOther {
    explicit Service(std::vector<std::wstring>* log = nullptr, std::wstring name = L"", bool fail = false)
        : m_log(log), m_name(std::move(name)), m_fail(fail)
    {
    }
    // Overrides Dispose of both interfaces. The name is logged before the throw, so a failing
    // service still shows its place in the order.
    void Dispose() override
    {
        if (m_log)
            m_log->push_back(m_name);
        if (m_fail)
            throw EGeneric({"Text", "cannot stop"});
    }
    // Not owned and may be null; otherwise the vector must outlive the last Dispose call.
    std::vector<std::wstring>* m_log;
    std::wstring m_name;
    bool m_fail;
};

// The resulting pointer goes through the IAudit base even when the service is registered under
// IOther.
SmartPtr<qe::IService> Make(std::vector<std::wstring>* log = nullptr, std::wstring name = L"", bool fail = false)
{
    return SmartPtr<qe::IService>(static_cast<IAudit*>(new Service(log, std::move(name), fail)));
}

// Lacks IOther, so the typed Get must fail to cast it when it is registered under that type.
struct AuditOnly final : IAudit {};

// Add takes such a key as given and does not check that the service implements the type; the wrong
// registration in the typed test relies on this.
qe::TypeInfo const kAudit(typeid(IAudit));
qe::TypeInfo const kOther(typeid(IOther));

TEST(Locator, KeysNamesAndCase)
{
    qe::CServiceLocator locator;
    SmartPtr<qe::IService> const first = Make(), second = Make();
    EXPECT_TRUE(locator.Add(kAudit, L"Main", first));
    EXPECT_FALSE(locator.Add(kAudit, L"MAIN", second)); // the same key
    // The refused Add has not replaced the first service.
    EXPECT_EQ(locator.Get(kAudit, L"main").get(), first.get());
    EXPECT_FALSE(locator.IsContains(kAudit)); // only the unnamed registration answers
    EXPECT_TRUE(locator.IsContains(kAudit, L"mAiN"));
    EXPECT_TRUE(locator.Add(kAudit, second));
    // Without a name, Remove takes out just the unnamed registration, so the second such call
    // below finds nothing and returns false.
    EXPECT_TRUE(locator.Remove(kAudit));
    EXPECT_TRUE(locator.IsContains(kAudit, L"Main")); // named registrations stay
    EXPECT_FALSE(locator.Remove(kAudit));
}

TEST(Locator, MissingKeyRaisesWithPlaceValues)
{
    qe::CServiceLocator locator;
    try {
        locator.Get(kAudit, L"Nope");
        FAIL();
    } catch (qe::Guard::CArgumentException const& e) {
        std::wstring const name = static_cast<std::wstring>(e.get_value("ArgumentName"));
        // The argument name is the printed type name followed directly by the requested name, in
        // the caller's spelling.
        EXPECT_EQ(name, as_wstring(std::string(kAudit.GetName()), 0) + L"Nope");
        EXPECT_EQ(static_cast<std::wstring>(e.get_value("Description")), qe::CStringHolder().GetObjectNotFoundError());
        // The place values are compared exactly, and their order counts too: SourceFunction must
        // be the last value of the error.
        EXPECT_EQ(static_cast<int>(e.get_value("SourceLine")), 97);
        EXPECT_EQ(static_cast<std::string>(e.get_value("SourceFunction")),
                  "qe::CLocator<class SmartPtr<struct qe::IService> >::Get");
        EXPECT_EQ(e.values().back().first, "SourceFunction");
    }
}

TEST(Locator, GetAllByPrefixInKeyOrder)
{
    qe::CServiceLocator locator;
    SmartPtr<qe::IService> const plain = Make(), audit = Make(), auditLog = Make(), other = Make();
    // The order of registration differs from the key order, so a listing in order of insertion
    // would fail the checks below.
    locator.Add(kAudit, L"AuditLog", auditLog);
    locator.Add(kAudit, plain);
    locator.Add(kAudit, L"Audit", audit);
    locator.Add(kOther, L"Audit", other);
    // The prefix matches Audit and AuditLog in either case, but neither the unnamed entry nor the
    // entry of the other type with the same name. The shorter name sorts first.
    auto const some = locator.GetAll(kAudit, L"audit");
    ASSERT_EQ(some->GetCount(), 2u);
    EXPECT_EQ(some->GetAt(0).get(), audit.get());
    EXPECT_EQ(some->GetAt(1).get(), auditLog.get());
    // Without a prefix all three registrations of the type are listed, the unnamed one first.
    // Without a type the one under kOther joins them, which makes four.
    auto const all = locator.GetAll(kAudit);
    ASSERT_EQ(all->GetCount(), 3u);
    EXPECT_EQ(all->GetAt(0).get(), plain.get());
    EXPECT_EQ(locator.GetAll()->GetCount(), 4u);
    locator.RemoveAll();
    EXPECT_EQ(all->GetCount(), 3u); // a snapshot
}

TEST(Locator, SnapshotsAreReadOnly)
{
    qe::CServiceLocator locator;
    locator.Add(kAudit, Make());
    auto const all = locator.GetAll();
    SmartPtr<qe::IService> const item = all->GetAt(0);
    EXPECT_TRUE(all->IsReadOnly());
    EXPECT_TRUE(all->Contains(item));
    EXPECT_EQ(all->IndexOf(item), 0u);
    // The item and index 0 are valid arguments here, so these refusals come from the collection
    // being read-only.
    EXPECT_THROW(all->Add(item), qe::Guard::CInvalidOperationException);
    EXPECT_THROW(all->Insert(0, item), qe::Guard::CInvalidOperationException);
    EXPECT_THROW(all->Remove(item), qe::Guard::CInvalidOperationException);
    EXPECT_THROW(all->RemoveAt(0), qe::Guard::CInvalidOperationException);
    EXPECT_THROW(all->Clear(), qe::Guard::CInvalidOperationException);
    try {
        // The count itself is the first index past the end.
        all->GetAt(all->GetCount());
        FAIL();
    } catch (qe::Guard::CArgumentOutOfRangeException const& e) {
        EXPECT_EQ(static_cast<std::wstring>(e.get_value("ArgumentName")), L"cursor");
        EXPECT_EQ(static_cast<int>(e.get_value("SourceLine")), 419);
        EXPECT_EQ(static_cast<std::string>(e.get_value("SourceFunction")),
                  "qe::CValueVectorAdapter<class SmartPtr<struct qe::IService>,class SmartPtr<struct qe::IService> "
                  "const &,class SmartPtr<struct qe::IService>,unsigned __int64>::GetAt");
    }
    // No FAIL is needed after the call, since the EXPECT_THROW above already shows that Clear
    // raises.
    try {
        all->Clear();
    } catch (qe::Guard::CInvalidOperationException const& e) {
        EXPECT_EQ(static_cast<int>(e.get_value("SourceLine")), 342);
        EXPECT_EQ(static_cast<std::string>(e.get_value("SourceFunction")),
                  "qe::CContainerAdapter<class std::vector<class SmartPtr<struct qe::IService>,class "
                  "std::allocator<class SmartPtr<struct qe::IService> > >,class SmartPtr<struct qe::IService>,class "
                  "SmartPtr<struct qe::IService> const &,class SmartPtr<struct qe::IService>,unsigned __int64>::Clear");
    }
}

TEST(Collections, ModifiableUniqueSequenceAndEnumerators)
{
    // A list built with true refuses an element it already holds.
    qe::CVectorCollection<SmartPtr<qe::IService>> list(true);
    SmartPtr<qe::IService> const a = Make(), b = Make(), c = Make();
    list.Add(a);
    list.Insert(0, b);
    // The list is b, a at this point, so index 99 counts as the end and c lands at index 2.
    list.Insert(99, c); // past the end appends
    EXPECT_EQ(list.IndexOf(c), 2u);
    EXPECT_THROW(list.Add(a), qe::Guard::CArgumentException); // unique
    EXPECT_EQ(list.GetCount(), 3u);

    // A new enumerator stands before the first element, so GetCurrent raises until MoveNext has
    // been called.
    auto e = list.GetEnumerator();
    try {
        e->GetCurrent();
        FAIL();
    } catch (qe::Guard::CArgumentOutOfRangeException const& x) {
        EXPECT_EQ(static_cast<std::wstring>(x.get_value("ArgumentName")), L"m_nCursor");
        EXPECT_EQ(static_cast<int>(x.get_value("SourceLine")), 87);
    }
    std::vector<qe::IService*> seen;
    while (e->MoveNext())
        seen.push_back(e->GetCurrent().get());
    EXPECT_EQ(seen, (std::vector<qe::IService*>{b.get(), a.get(), c.get()}));
    // Running past the end is no error; MoveNext goes on returning false.
    EXPECT_FALSE(e->MoveNext());
    EXPECT_FALSE(e->MoveNext());

    // Removing an element makes the existing enumerator stale. Even Reset raises then, so a caller
    // needs a new enumerator after a change.
    list.RemoveAt(0);
    EXPECT_THROW(e->MoveNext(), qe::Guard::CInvalidOperationException); // the list changed
    EXPECT_THROW(e->Reset(), qe::Guard::CInvalidOperationException);
    EXPECT_THROW(list.RemoveAt(5), qe::Guard::CArgumentOutOfRangeException);
    // A missing element is reported by an exception from both Remove and IndexOf, not by a false
    // or a special index.
    list.Remove(a);
    EXPECT_THROW(list.Remove(a), qe::Guard::CArgumentException);
    EXPECT_THROW(list.IndexOf(a), qe::Guard::CArgumentException);
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0u);
}

TEST(Locator, DisposeReachesEveryServiceInKeyOrder)
{
    std::vector<std::wstring> log;
    qe::CServiceLocator locator;
    locator.Add(kAudit, L"b", Make(&log, L"b", true)); // fails, and the rest still get theirs
    locator.Add(kAudit, L"a", Make(&log, L"a"));
    locator.Add(kAudit, L"c", Make(&log, L"c"));
    // Key order puts a before the failing b, although b was registered first. The error comes out
    // only after c has been disposed too, and the locator is left empty in spite of it.
    EXPECT_THROW(locator.Dispose(), EGeneric);
    EXPECT_EQ(log, (std::vector<std::wstring>{L"a", L"b", L"c"}));
    EXPECT_EQ(locator.GetAll()->GetCount(), 0u);
}

TEST(Locator, CloneAndCopyAreIndependent)
{
    qe::CServiceLocator locator;
    SmartPtr<qe::IService> const s = Make();
    locator.Add(kAudit, s);
    // A clone has its own registrations but shares the service objects: the addition stays out of
    // the original, while Get returns the same pointer.
    auto const clone = locator.Clone();
    clone->Add(kOther, Make());
    EXPECT_FALSE(locator.IsContains(kOther));
    EXPECT_EQ(clone->Get(kAudit).get(), s.get());
    qe::CServiceLocator copy(locator);
    copy.RemoveAll();
    EXPECT_TRUE(locator.IsContains(kAudit));
}

TEST(Locator, ConcurrentUse)
{
    qe::CServiceLocator locator;
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    // Each thread uses a name of its own, so its IsContains must see what it has just added: 8
    // threads times 200 rounds give 1600. The prefix s is common to all names, so GetAll reads
    // entries while other threads change them.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::wstring const name = L"s" + std::to_wstring(t);
            for (int i = 0; i < 200; ++i) {
                locator.Add(kAudit, name, Make());
                if (locator.IsContains(kAudit, name))
                    ++found;
                (void)locator.GetAll(kAudit, L"s");
                locator.Remove(kAudit, name);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(found, 1600);
    EXPECT_EQ(locator.GetAll()->GetCount(), 0u);
}

TEST(Locator, TypedGetCastsTheRegistration)
{
    SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator);
    SmartPtr<qe::IService> const both = Make();
    locator->Add(kAudit, both);
    locator->Add(kOther, L"Main", both);
    EXPECT_EQ(locator->Get<IAudit>().get(), dynamic_cast<IAudit*>(both.get()));
    // The service was stored through its IAudit base, so this lookup has to cast across to the
    // other base of the same object.
    EXPECT_EQ(locator->Get<IOther>(L"MAIN").get(), dynamic_cast<IOther*>(both.get()));
    EXPECT_THROW(locator->Get<IOther>(), qe::Guard::CArgumentException); // only the named one is there

    locator->Add(kOther, L"Wrong", SmartPtr<qe::IService>(new AuditOnly));
    try {
        (void)locator->Get<IOther>(L"wrong");
        ADD_FAILURE() << "no bad cast";
    } catch (EBadCastException const& e) {
        // From is the static type of the stored pointer, RealType the type of the object behind
        // it.
        EXPECT_EQ(e.get_value("From").as_string(), "struct qe::IService");
        EXPECT_EQ(e.get_value("To").as_string(), ko::printable_type_name(typeid(IOther)));
        EXPECT_EQ(e.get_value("RealType").as_string(), ko::printable_type_name(typeid(AuditOnly)));
    }
    // A null service may be registered and comes back as a null pointer, with neither a
    // missing-key error nor a bad cast.
    locator->Add(kOther, SmartPtr<qe::IService>());
    EXPECT_FALSE(locator->Get<IOther>());
}

// Runs the case-folding checks with the process locale set to each of the
// locales; the results must be the same under every one.
void ExpectFoldingUnder(std::vector<char const*> const& locales)
{
    // A null argument only queries the locale. The answer is copied because later setlocale calls
    // may overwrite it.
    std::string const saved = std::setlocale(LC_ALL, nullptr);
    for (char const* name : locales) {
        ASSERT_TRUE(std::setlocale(LC_ALL, name)) << name;
        // Built anew for each locale, so that registration as well as lookup runs with that locale
        // in force.
        qe::CServiceLocator locator;
        SmartPtr<qe::IService> const main = Make(), umlaut = Make(), dotless = Make();
        EXPECT_TRUE(locator.Add(kAudit, L"Main", main));
        EXPECT_TRUE(locator.Add(kAudit, L"\u00C4rger", umlaut)); // "Ärger"
        // A dotless i is a letter of its own, not a folded I.
        EXPECT_TRUE(locator.Add(kAudit, L"Ma\u0131n", dotless)) << name;
        EXPECT_TRUE(locator.IsContains(kAudit, L"MAIN")) << name;
        EXPECT_EQ(locator.Get(kAudit, L"MAIN").get(), main.get()) << name;
        EXPECT_EQ(locator.Get(kAudit, L"mAiN").get(), main.get()) << name;
        EXPECT_EQ(locator.Get(kAudit, L"MA\u0131N").get(), dotless.get()) << name;
        EXPECT_EQ(locator.Get(kAudit, L"\u00E4RGER").get(), umlaut.get()) << name;
        // Prefixes fold like names: MAI matches Main but not the dotless name, so the count is 1.
        EXPECT_EQ(locator.GetAll(kAudit, L"\u00E4")->GetCount(), 1u) << name;
        EXPECT_EQ(locator.GetAll(kAudit, L"MAI")->GetCount(), 1u) << name;
    }
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(Locator, NamesFoldAlikeUnderEveryLocale)
{
    // The classic locale folds ASCII letters only, C.UTF-8 every letter.
    ExpectFoldingUnder({"C", "C.UTF-8"});
}

TEST(Locator, NamesFoldAlikeUnderATurkishLocale)
{
    // The Turkish locale lowers I to a dotless i. The system has none
    // installed, so one is compiled into a folder of the test's own.
    // First under the classic locale: the case mapping makes its own fixed
    // locale on first use, and that is to happen as in any process, before
    // LOCPATH points at the test's folder.
    ExpectFoldingUnder({"C"});
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and folder holds
    // the real path afterwards.
    std::string folder = (std::filesystem::temp_directory_path() / "qe_locale_XXXXXX").string();
    ASSERT_TRUE(mkdtemp(folder.data()));
    std::string const command = "localedef -i tr_TR -f UTF-8 '" + folder + "/tr_TR.UTF-8' >/dev/null 2>&1";
    bool const built = std::system(command.c_str()) == 0;
    char const* const previous = std::getenv("LOCPATH");
    // The value is copied because setenv may invalidate what getenv returned. After that, previous
    // only tells whether the variable was set at all.
    std::string const saved = previous ? previous : "";
    setenv("LOCPATH", folder.c_str(), 1);
    // The locale is set once on trial to see whether it loads, then put back, so that the helper
    // saves the former one.
    std::string const locale = std::setlocale(LC_CTYPE, nullptr);
    bool const usable = built && std::setlocale(LC_CTYPE, "tr_TR.UTF-8") != nullptr;
    std::setlocale(LC_CTYPE, locale.c_str());
    if (usable)
        ExpectFoldingUnder({"tr_TR.UTF-8"});
    // A variable that did not exist is removed again; setting it to an empty text would leave a
    // different environment.
    if (previous)
        setenv("LOCPATH", saved.c_str(), 1);
    else
        unsetenv("LOCPATH");
    std::filesystem::remove_all(folder);
    // GTEST_SKIP returns from the test, so it has to follow the restoring of LOCPATH and the
    // removal of the folder.
    if (!usable)
        GTEST_SKIP() << "no Turkish locale could be compiled (localedef)";
}

} // namespace
