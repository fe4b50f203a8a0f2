// The security-domain and mail-settings steps of a configuration change, on
// a model loaded from a private slapd, with the real firewall-product service
// (read back through its state file and call journal) and this server's real
// encryption service. The console session's decryption stands in for the
// disk-encryption library, which this machine lacks: a XOR with the first
// byte of the session's key, so that a test can "encrypt" as a console does.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console_user.h"
#include "drumlet/execution_context.h"
#include "drumlet/runtime.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/config/apply_penlark_activity.h"
#include "meridot/config/apply_zem_configuration_activity.h"
#include "meridot/config/parse_configuration_helper.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "platform/scoped_machine_root.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "qe/secure_buf.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "saffen/tracking_service.h"
#include "seeded_model.h"
#include "tiberan/corbisk_service.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/penlark_service.h"
#include "toys.h"
#include "yarrick/yarrick.h"

namespace {

using namespace meridot_test;
using Bytes = std::vector<unsigned char>;
using VelixServer::CApplyZemConfigurationActivity;
using VelixServer::CSecurityDomain;
using TrustMode = CSecurityDomain::CWindowsTrustMode;

// The step is private to the activity, whose run is built apart; the test
// reaches it through the one door the language leaves open to explicit
// instantiations.
using SaveDomainsStep = void (CApplyZemConfigurationActivity::*)(SmartPtr<qe::IServiceProvider> const&,
                                                                 SmartPtr<qe::ITraceService> const&,
                                                                 xml::pnodelist const&, xml::pnode const&, bool);
// The friend declaration makes Step visible to argument-dependent lookup, so a call that passes a
// SaveDomainsTag finds it although no Step is declared at namespace scope.
struct SaveDomainsTag {
    friend SaveDomainsStep Step(SaveDomainsTag);
};
// Each instantiation defines the Step declared in the tag, returning its template argument. One
// instantiation is the limit, since a second would define the same function again.
template <SaveDomainsStep M>
struct SaveDomainsDoor {
    friend SaveDomainsStep Step(SaveDomainsTag) { return M; }
};
// Access is not checked on the arguments of an explicit instantiation, so the private member can
// be named here. This line also brings the body of Step into being; without it the call in
// TrustModeChanges would have no definition to link to.
template struct SaveDomainsDoor<&CApplyZemConfigurationActivity::SaveChangedSecurityDomains>;

// The domain member is the id that TrustModeChanges writes wherever its table says OWN.
SeededDomain const kApplySeed{"/tmp/merapply.XXXXXX", L"dirsrv.apply.test", L"0a0a0a0a-5555-4555-8555-aaaaaaaaaaaa",
                           L"{c1000000-0000-4000-8000-000000000001}"};
// The fixture's session is stored under this id and Message puts the same id into its requests,
// which is how a request leads to the key that opens its values.
std::wstring const kSealingSession = L"{5E55101D-0000-4000-8000-0000000000B7}";
// The code of 'Z', the first character of the session key that ApplySteps::SetUp stores. The two
// have to change together, or CSessionCipher::Check rejects the key.
constexpr unsigned char kSessionByte = 0x5A;

Bytes Utf16(std::wstring const& text) { return as_blob(text); }

// XOR with one byte undoes itself, so this serves for sealing and for opening: 0x41 becomes 0x1B,
// and 0x1B becomes 0x41 again. The bytes are taken by value, so the caller's copy stays as it was.
Bytes Xor(Bytes bytes)
{
    for (unsigned char& b : bytes)
        b ^= kSessionByte;
    return bytes;
}

// What a console sends: the value under the session's key, as base64.
std::wstring SessionSealed(std::wstring const& text) { return as_wstring(qe::base64::Encode(Xor(Utf16(text)))); }

// Only the two decrypting methods do work here. The others end in NotInTheTest, so a step that
// starts to need one of them shows up instead of getting a made-up answer.
class CSessionCipher : public Tiberan::ICorbiskService {
public:
    void GenerateSessionKeys(CKeyPair&, qe::SecureBuf<wchar_t> const&, DWORD) override { NotInTheTest("keys"); }
    // The unnamed arguments are not looked at: the result depends on the data alone, once the
    // session key has passed Check.
    Bytes DecryptBlob(qe::SecureBuf<char> const& sessionKey, Bytes const&, qe::SecureBuf<wchar_t> const&,
                      Bytes const&, Bytes const& data, DWORD) override
    {
        Check(sessionKey);
        return Xor(data);
    }
    // Same as DecryptBlob, with the opened bytes then read as wide text, the reverse of what
    // SessionSealed does before it encodes.
    qe::SecureBuf<wchar_t> DecryptPassword(qe::SecureBuf<char> const& sessionKey, Bytes const&,
                                           qe::SecureBuf<wchar_t> const&, Bytes const&, Bytes const& data,
                                           DWORD) override
    {
        Check(sessionKey);
        std::wstring text = as_wstring(Xor(data));
        return qe::SecureBuf<wchar_t>(text);
    }
    bool VerifySignature(Bytes const&, Bytes const&, Bytes const&, DWORD) override
    {
        NotInTheTest("signatures");
    }
    bool VerifyKeySignature(Bytes const&, Bytes const&, std::int64_t, Bytes const&, DWORD) override
    {
        NotInTheTest("key signatures");
    }
    CKeyTriple ChangeKeyPassword(CKeyTriple const&, qe::SecureBuf<wchar_t> const&, qe::SecureBuf<wchar_t> const&,
                                 DWORD) override
    {
        NotInTheTest("key passwords");
    }
    void Dispose() override {}

private:
    // The length is tested first, so an empty key is refused before its first byte would be read.
    // The error is a std::logic_error, which the handlers for EGeneric in these tests do not
    // catch, so a wrong key is not taken for an expected refusal.
    static void Check(qe::SecureBuf<char> const& key)
    {
        if (key.GetPlainText().Length() == 0 || static_cast<unsigned char>(key.GetPlainText().Data()[0]) != kSessionByte)
            throw std::logic_error("decrypted with another session's key");
    }
};

// Runs the test's work inside a workflow instance, as the change step that
// calls the mail filter does: the filter reads the request of the activity
// that runs.
class CMailFilterProbe : public CApplyZemConfigurationActivity {
public:
    // The runtime creates the activity through its factory, so a test has no instance to hand its
    // work to; one static function shared by the instances carries it. It has to be set before the
    // workflow starts and cleared once the objects it refers to go away.
    static std::function<void(SmartPtr<Velix::CActivityExecutionContext> const&)>& Work()
    {
        static std::function<void(SmartPtr<Velix::CActivityExecutionContext> const&)> work;
        return work;
    }
    // Calls whatever Work holds, without a test for an empty function, which would throw
    // std::bad_function_call. Closed ends the activity within this one call, so the instance
    // completes as soon as the work returns.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override
    {
        Work()(context);
        return Closed;
    }
};

// Common ground of the suites below: a model loaded from the seeded directory, one console session
// with a known key, and a product whose journal is read from a mark. Tests either call a step
// directly on m_activity or run an activity in a workflow through RunRoot.
class ApplySteps : public SeededModelTest {
protected:
    ApplySteps() : SeededModelTest(kApplySeed) {}
    // Runs once per suite, not per test. MailFilters and PenlarkRequests inherit this pair, so
    // each of those suites starts and stops a directory of its own.
    static void SetUpTestSuite() { StartDirectory(kApplySeed); }
    static void TearDownTestSuite() { StopDirectory(); }

    void SetUp() override
    {
        // The services are in the locator before LoadModel runs, and the session goes into the
        // model only after it is loaded. The own domain and server are looked up last, as they
        // come out of that model.
        AddServices();
        Use(typeid(Tiberan::IPenlarkService), m_penlark);
        Use(typeid(Tiberan::IGostCryptoService), m_crypto);
        Use(typeid(Tiberan::ICorbiskService), SmartPtr<qe::IService>(new CSessionCipher));
        LoadModel();
        // The key is made of this server's key and kSealingSession, so the session belongs to the
        // server under test and matches the id in the requests that Message builds.
        SmartPtr<VelixServer::CSession> const session(
            new VelixServer::CSession(VelixServer::CActivityHelper::GetSelfServerKey(m_provider),
                                      Rix::MakeObjectKey(L"Session", L"Logic", kSealingSession)));
        std::string key = "Z-session-private-key";
        session->SetSessionCryptoKey(qe::SecureBuf<char>(key));
        SmartPtr<Rix::CRixObject> node(session);
        m_rix->Insert(node);
        m_own = VelixServer::CActivityHelper::GetSelfDomain(m_provider);
        m_ownServer = VelixServer::CActivityHelper::GetSelfServer(m_provider);
        // Steps called directly on m_activity have no workflow that would fill in its Message
        // property, so the request is set by hand.
        m_activity->SetValue(CApplyZemConfigurationActivity::m_dpMessage, _value_t(Message(L"<ApplyZemConfiguration/>")));
        // Taken at the end, so that product calls made while the fixture was being set up are not
        // counted as the test's.
        m_journalStart = m_penlark->ReadJournal().size();
    }

    void Use(qe::TypeInfo const& type, SmartPtr<qe::IService> const& service) { m_locator->Add(type, service); }

    // One instance whose root is the activity, with the test's services, to
    // its end.
    drumlet_test::Ending RunRoot(std::wstring const& activity, Velix::TPropertyMap const& properties)
    {
        // The probe is registered as a service and subscribed to both events, so a workflow that
        // is terminated ends the wait below just as a completed one does.
        SmartPtr<drumlet_test::CProbe> const probe(new drumlet_test::CProbe);
        SmartPtr<Velix::CVelixRuntime> const runtime(new Velix::CVelixRuntime(L"apply"));
        runtime->AddService(typeid(drumlet_test::CProbe), SmartPtr<qe::IService>(probe));
        runtime->GetInstanceCompletedEvent().Add(std::make_pair(probe.get(), &drumlet_test::CProbe::OnCompleted));
        runtime->GetInstanceTerminatedEvent().Add(std::make_pair(probe.get(), &drumlet_test::CProbe::OnTerminated));
        // The runtime gets the very objects the fixture's locator holds. What an activity does to
        // the product or the model is therefore visible to the test afterwards through m_penlark
        // and m_rix.
        for (qe::TypeInfo const& type :
             {qe::TypeInfo(typeid(qe::INtSystemService)), qe::TypeInfo(typeid(VelixServer::IRixService)),
              qe::TypeInfo(typeid(VelixServer::IYarrickService)), qe::TypeInfo(typeid(qe::ITraceService)),
              qe::TypeInfo(typeid(Tiberan::IPenlarkService)), qe::TypeInfo(typeid(Tiberan::IGostCryptoService)),
              qe::TypeInfo(typeid(Tiberan::ICorbiskService))})
            runtime->AddService(type, m_locator->Get(type));
        // A schema node names its activity, and the factory registered under that name creates it.
        // A new activity that is to be run through RunRoot needs an entry here.
        auto const factories = runtime->GetActivityFactoryLocatorService();
        factories->Add(L"MailFilterProbe", SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CMailFilterProbe>));
        factories->Add(VelixServer::CApplyPenlarkActivity::m_name,
                       SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<VelixServer::CApplyPenlarkActivity>));
        factories->Add(VelixServer::CApplyPenlarkCompleteActivity::m_name,
                       SmartPtr<Velix::IActivityFactory>(
                           new Velix::CActivityFactory<VelixServer::CApplyPenlarkCompleteActivity>));
        factories->Add(VelixServer::CApplyPenlarkErrorActivity::m_name,
                       SmartPtr<Velix::IActivityFactory>(
                           new Velix::CActivityFactory<VelixServer::CApplyPenlarkErrorActivity>));
        // The schema is a single node, so the instance ends when that activity ends, and the
        // properties given to the instance are meant for it.
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(L"root");
        schema->SetRootNode(drumlet_test::Node(activity));
        runtime->GetInstanceSchemaLocatorService()->Add(L"root", schema);
        runtime->StartRuntime();
        runtime->CreateInstance(Velix::EExecutionPriority::Normal, L"root", properties,
                                Velix::CVelixRuntime::CreateNewInstanceID())
            ->Start();
        // Blocks until the one instance has ended, and copies the ending before the runtime is
        // stopped. Because of this wait, callers may let the workflow use their local variables by
        // reference.
        drumlet_test::Ending const ending = probe->WaitEndings(1).at(0);
        runtime->StopRuntime();
        return ending;
    }

    static SmartPtr<messaging::IMessage> Message(std::wstring const& body)
    {
        // Requests differ in their body alone; the session id ties each of them to the session
        // that SetUp inserted.
        Request request;
        request.action = L"ApplyZemConfiguration";
        request.sessionId = kSealingSession;
        request.body = body;
        SmartPtr<messaging::IMessage> const message = Compose(request);
        // The session's key exchange, as a console's requests carry it.
        auto& known = message->GetHeaders()->GetWellKnownHeaders();
        // CSessionCipher checks the session key and reads the data, and leaves its other arguments
        // alone, so these bytes need not match any real key exchange.
        known.SetSalt(Bytes{0x5A, 0x17});
        known.SetPublicKey(Bytes{0x04, 0x01});
        return message;
    }

    // The product's calls since the test began that change it.
    std::vector<std::wstring> Changes()
    {
        // Picks out the two operations a change of trust mode may cause, from the mark in
        // m_journalStart on. Other calls, such as a query of the present state, are dropped, so a
        // step may ask the product more often without breaking the expected lists.
        std::vector<std::wstring> calls;
        std::vector<Tiberan::CPenlarkService::CCall> const journal = m_penlark->ReadJournal();
        for (std::size_t i = m_journalStart; i < journal.size(); ++i)
            if (journal[i].m_operation == L"AllowUserSync" || journal[i].m_operation == L"CreateAdministrator")
                calls.push_back(journal[i].m_operation + L" " + journal[i].m_argument);
        return calls;
    }

    // Counts lines, not occurrences, over everything traced so far. A test that wants the lines of
    // one case takes the count before and after and subtracts.
    std::size_t TraceLinesWith(std::wstring const& piece)
    {
        std::size_t count = 0;
        for (auto const& [category, line] : m_lines->Lines())
            count += line.find(piece) != std::wstring::npos ? 1 : 0;
        return count;
    }

    SmartPtr<Tiberan::CPenlarkService> m_penlark{
        new Tiberan::CPenlarkService(Tiberan::IPenlarkService::CLogonInfo{}, L"C:\\Penlark\\API")};
    SmartPtr<Tiberan::CGostCryptoService> m_crypto{new Tiberan::CGostCryptoService};
    // Created directly and not run by a workflow; tests call its methods one by one. What the
    // methods read from the activity has to be set in SetUp.
    SmartPtr<CApplyZemConfigurationActivity> m_activity{new CApplyZemConfigurationActivity};
    // The steps run inside a console's change, under its user.
    meridot_test::CConsoleUser m_console;
    SmartPtr<CSecurityDomain> m_own;
    SmartPtr<VelixServer::CHalcyra> m_ownServer;
    // Index of the first journal entry that counts. The tests that go through a table move it
    // forward before each case, since the journal keeps growing.
    std::size_t m_journalStart = 0;
};

// The search goes on behind the inserted text, so the replacement may contain the text it
// replaces. TrustModeChanges relies on that when it turns "<SecurityDomain " into "<SecurityDomain
// action='Update' ", which would otherwise match again without end.
std::wstring Replace(std::wstring text, std::wstring const& from, std::wstring const& to)
{
    for (std::size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The cases share one product and one model, so each case first sets its own starting mode and
// measures calls and trace lines as differences.
TEST_F(ApplySteps, TrustModeChanges)
{
    // Both values are sealed under the session's key, so the administrator can only come out as
    // fw-admin if the step decrypts them with the key of the request's session.
    std::wstring const admin = L"<AdminInfo><Name>" + SessionSealed(L"fw-admin") + L"</Name><Password>" +
                               SessionSealed(L"S3cret-\u00fc") + L"</Password></AdminInfo>";
    std::wstring const foreign = L"0b0b0b0b-5555-4555-8555-bbbbbbbbbbbb";
    // The failure column has three forms: null expects no error, an empty string expects an
    // EGeneric from anywhere, and a name expects the error to come from that function. In the mode
    // columns 1 is allowUserSync and 0 is disabled.
    struct Case {
        char const* what;
        ULONG initial;
        std::wstring domains; // "OWN" stands for the own domain's id
        bool withAdmin;
        bool ignoreErrors;
        char const* failure; // the error's source function, or null
        unsigned text;       // the error's text, 0 for none of ours
        ULONG final;
        std::vector<std::wstring> changes;
        std::size_t traced; // lines naming the change
        bool swallowed;     // the error traced and not raised
    };
    // When the mode goes to disabled, the administrator is created before AllowUserSync 0, and a
    // refusal leaves the mode at 1 with no call made. Ignoring errors covers the whole list and
    // not each domain: in the last case the foreign second domain ends the run, so the third
    // entry, which would disable the own domain, has no effect and the mode stays 1.
    Case const cases[] = {
        {"no domains", 1, L"", true, false, nullptr, 0, 1, {}, 0, false},
        {"the mode it has", 1, L"<SecurityDomain id='OWN' windowsTrustMode='allowUserSync'/>", false, false, nullptr,
         0, 1, {}, 0, false},
        {"to Windows accounts, no administrator needed", 0,
         L"<SecurityDomain id='OWN' windowsTrustMode='allowUserSync'/>", false, false, nullptr, 0, 1,
         {L"AllowUserSync 1"}, 1, false},
        {"off Windows accounts: the administrator first", 1,
         L"<SecurityDomain id='OWN' windowsTrustMode='disabled'/>", true, false, nullptr, 0, 0,
         {L"CreateAdministrator fw-admin", L"AllowUserSync 0"}, 1, false},
        {"off Windows accounts without an administrator", 1,
         L"<SecurityDomain id='OWN' windowsTrustMode='disabled'/>", false, false,
         "VelixServer::CApplyZemConfigurationActivity::CreatePenlarkAdmin", VelixServer::msg::TrustModeChangeRefused,
         1, {}, 1, false},
        {"the same, errors ignored", 1, L"<SecurityDomain id='OWN' windowsTrustMode='disabled'/>", false, true,
         nullptr, 0, 1, {}, 1, true},
        {"the unknown mode", 1, L"<SecurityDomain id='OWN' windowsTrustMode='unknown'/>", true, false,
         "VelixServer::CApplyZemConfigurationActivity::SaveChangedSecurityDomains",
         VelixServer::msg::TrustModeChangeRefused, 1, {}, 1, false},
        {"no mode of that name", 1, L"<SecurityDomain id='OWN' windowsTrustMode='AllowUserSync'/>", true, false, "",
         0, 1, {}, 0, false},
        {"no id", 1, L"<SecurityDomain windowsTrustMode='disabled'/>", true, false, "", 0, 1, {}, 0, false},
        {"no mode", 1, L"<SecurityDomain id='OWN'/>", true, false, "", 0, 1, {}, 0, false},
        {"a foreign domain second", 0,
         L"<SecurityDomain id='OWN' windowsTrustMode='allowUserSync'/><SecurityDomain id='" + foreign +
             L"' windowsTrustMode='disabled'/>",
         true, false, "VelixServer::CApplyZemConfigurationActivity::SaveChangedSecurityDomains",
         VelixServer::msg::SecurityDomainNotOwn, 1, {L"AllowUserSync 1"}, 1, false},
        {"a foreign domain second, errors ignored", 0,
         L"<SecurityDomain id='" + std::wstring(L"OWN") + L"' windowsTrustMode='allowUserSync'/><SecurityDomain id='" +
             foreign + L"' windowsTrustMode='disabled'/><SecurityDomain id='OWN' windowsTrustMode='disabled'/>",
         true, true, nullptr, 0, 1, {L"AllowUserSync 1"}, 1, true},
    };
    // Returns the pointer to the private member, found through the tag's friend declaration.
    auto const step = Step(SaveDomainsTag());
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the starting mode on the model object itself. The journal mark is taken after it,
        // so nothing this assignment might cause is counted as a change of the step.
        m_own->SetWindowsTrustMode(TrustMode(c.initial == 1 ? L"allowUserSync" : L"disabled"));
        m_journalStart = m_penlark->ReadJournal().size();
        std::size_t const linesBefore = TraceLinesWith(L"Changing domain's WindowsTrustMode");
        std::size_t const failuresBefore = TraceLinesWith(L"[VelixServer::CApplyZemConfigurationActivity::"
                                                          L"SaveChangedSecurityDomains]  exception");
        // The inner Replace puts in the real domain id, the outer one adds the action. Without
        // action='Update' the path below would select no domain, and a case would pass or fail
        // without having run the step on anything.
        xml::pdocument document(
            (L"<ZemConfiguration><SecurityDomains>" +
             Replace(Replace(c.domains, L"'OWN'", L"'" + kApplySeed.domain + L"'"), L"<SecurityDomain ",
                     L"<SecurityDomain action='Update' ") +
             L"</SecurityDomains>" + (c.withAdmin ? admin : L"") + L"</ZemConfiguration>")
                .c_str());
        xml::pnodelist const domains =
            document >> xml::nodelist(L"//ZemConfiguration/SecurityDomains/SecurityDomain[@action=\"Update\"]");
        // In cases without an administrator this finds no node, and the step gets the empty
        // result. That matters only when the mode is to be switched off, which is when an
        // administrator is needed.
        xml::pnode const adminInfo = document >> xml::node(L"/ZemConfiguration/AdminInfo");
        // The parentheses are required, because a call binds tighter than ->* does. The lambda
        // lets the two branches below share one call.
        auto run = [&] {
            (m_activity.get()->*step)(m_provider, SmartPtr<qe::ITraceService>(m_lines), domains, adminInfo,
                                      c.ignoreErrors);
        };
        if (!c.failure) {
            EXPECT_NO_THROW(run());
        } else {
            try {
                run();
                // Reached only when run returned normally, so a missing error fails the case while
                // the checks after the block still run.
                ADD_FAILURE() << "no error";
            } catch (EGeneric const& e) {
                // An empty name means that the source of the error is left open; that it is an
                // EGeneric has been settled by the handler.
                if (*c.failure) {
                    EXPECT_EQ(c.failure, e.get_value("SourceFunction").as_string());
                }
                if (c.text) {
                    EXPECT_EQ(LoadText(c.text), e.get_value("InvalidOperationName").as_wstring());
                }
            }
        }
        // The mode is read from the model and the calls from the product's journal. Checking both
        // catches a step that changes one side and not the other.
        EXPECT_EQ(c.final, m_own->GetWindowsTrustMode().GetValue());
        EXPECT_EQ(c.changes, Changes());
        EXPECT_EQ(c.traced, TraceLinesWith(L"Changing domain's WindowsTrustMode") - linesBefore);
        // An ignored error has to leave exactly one exception line from the step. A raised one
        // must leave none there, so that it is not reported by the step and again by whoever
        // catches it.
        EXPECT_EQ(c.swallowed ? 1u : 0u,
                  TraceLinesWith(L"[VelixServer::CApplyZemConfigurationActivity::SaveChangedSecurityDomains]  "
                                 L"exception") -
                      failuresBefore);
    }
    // The administrator made above has the password the console sent, and
    // no trace line holds it.
    EXPECT_EQ(L"fw-admin", m_penlark->ReadAdministrator());
    std::wstring right = L"S3cret-\u00fc", wrong = L"S3cret-u";
    EXPECT_TRUE(m_penlark->CheckAdministratorPassword(qe::SecureBuf<wchar_t>(right)));
    EXPECT_FALSE(m_penlark->CheckAdministratorPassword(qe::SecureBuf<wchar_t>(wrong)));
    EXPECT_EQ(0u, TraceLinesWith(L"S3cret"));
    // The three lines come from the cases that ask for disabled with a usable id: with an
    // administrator, without one, and with errors ignored. The last two change nothing, so the
    // line is written before the administrator is created.
    EXPECT_EQ(3u, TraceLinesWith(L"[VelixServer::CApplyZemConfigurationActivity::SaveChangedSecurityDomains] "
                                 L"Changing domain's WindowsTrustMode from allowUserSync to disabled, id " +
                                 kApplySeed.domain));
}

// Each document lacks one of the two values and is its own AdminInfo node, handed over as the
// root. The empty list of changes shows that the check comes before the product is asked to create
// anyone.
TEST_F(ApplySteps, TheAdministratorNeedsBothValues)
{
    for (wchar_t const* info : {L"<AdminInfo><Name>AA==</Name></AdminInfo>", L"<AdminInfo><Password>AA==</Password></AdminInfo>"}) {
        xml::pdocument document(info);
        EXPECT_THROW(m_activity->CreatePenlarkAdmin(document.get_root(), m_provider), EGeneric);
    }
    EXPECT_TRUE(Changes().empty());
}

// A server's mail settings ---------------------------------------------------

std::wstring Filter(std::wstring const& attributes)
{
    // The attributes are put directly behind the from attribute inside the opening tag, so a
    // non-empty argument has to begin with a space. The one rule is fixed, which lets a test look
    // for it in the result.
    return L"<UAMailFilter mailServer=\"smtp.alpha.test\" port=\"25\" from=\"srv@alpha.test\"" + attributes +
           L"><Rules><Rule name=\"r\" subject=\"s\" attach=\"false\" sourceName=\"Vantorel\" category=\"\" "
           L"eventID=\"7\"/></Rules></UAMailFilter>";
}

// One of the two is filled: text when the filter was accepted, failure when an EGeneric was
// raised.
struct Parsed {
    std::wstring text;
    std::wstring failure;
};

// Adds the means to run the mail filter on its own, to look at single attributes of its result and
// to set what this server has stored.
class MailFilters : public ApplySteps {
protected:
    SmartPtr<VelixServer::CHalcyra> Other()
    {
        // A server of the model whose SID differs from this server's in the last part, 4100. The
        // filter thus has to tell the two apart by the server it is given.
        return SmartPtr<VelixServer::CHalcyra>(
            m_rix->Select(Rix::MakeObjectKey(L"Server", L"Vantorel", SiblingSid(s_self, 4100))));
    }

    // The caller chooses the provider, since sealing needs the context of a running activity while
    // the other paths do with the fixture's own. An EGeneric is turned into the text "function:
    // message", which is never empty, so an empty failure reliably means success.
    Parsed Parse(std::wstring const& filter, SmartPtr<VelixServer::CHalcyra> const& server,
                 SmartPtr<qe::IServiceProvider> const& provider)
    {
        xml::pdocument document(filter.c_str());
        try {
            return {CApplyZemConfigurationActivity::ParseUAMailFilter(document.get_root(), provider, server, true), {}};
        } catch (EGeneric const& e) {
            // An error value that was not set reads as "-", so a missing message is
            // distinguishable from an empty one.
            auto named = [&e](char const* name) {
                _value_t const value = e.get_value(name);
                return value.has_value() ? value.as_wstring() : std::wstring(L"-");
            };
            return {{}, named("SourceFunction") + L": " + named("InvalidOperationName")};
        }
    }

    std::wstring Attribute(std::wstring const& text, wchar_t const* name)
    {
        // The text is parsed again rather than searched, so the order of attributes and the kind
        // of quotes do not matter. "(none)" keeps a missing attribute apart from an empty one.
        xml::pdocument document(text.c_str());
        xml::pnode const attribute = document.get_root() >> xml::attribute(name);
        return attribute.valid() ? attribute.get_text().wstr() : L"(none)";
    }

    void Store(std::wstring const& settings)
    {
        // Writes to the store's record of this server, where the filter looks for earlier
        // settings, and not to the model object m_ownServer.
        m_store->GetStore()->SetServerProperty(Yarrick2::CServerId(s_self), {{L"MailSettings", _value_t(settings)}});
    }
};

TEST_F(MailFilters, WithoutSessionCredentialsOrForAnotherServer)
{
    // Composed in the form in which Parse reports an error, function first.
    std::wstring const refused = L"VelixServer::CApplyZemConfigurationActivity::ParseSelfUAMailFilter: " +
                                 LoadText(VelixServer::msg::MailCredentialsNotSessionKey);
    std::wstring const sealed = L" user=\"" + SessionSealed(L"mailer") + L"\" password=\"" +
                                SessionSealed(L"pw") + L"\"";
    // In the ec attribute "sk" marks values under the session's key and "ck" values under the
    // server's key. For the own server a login is accepted only with "sk". The refused cases leave
    // out the last three columns, which are then empty and not looked at.
    struct Case {
        char const* what;
        bool own;
        std::wstring attributes;
        std::wstring failure;
        std::wstring authenticate, ec, user; // expected on the result
    } const cases[] = {
        {"own, already under the server's key", true, L" authenticate=\"true\" ec=\"ck\"" + sealed, refused},
        {"own, no marker", true, L" authenticate=\"true\"" + sealed, refused},
        {"own, no login: stored as sent", true, L" authenticate=\"false\" ec=\"sk\"" + sealed, L"", L"false", L"sk",
         SessionSealed(L"mailer")},
        {"another server keeps no credentials", false, L" authenticate=\"true\" ec=\"sk\"" + sealed, L"", L"true",
         L"(none)", L"(none)"},
        {"another server, nothing to drop", false, L"", L"", L"(none)", L"(none)", L"(none)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed const parsed = Parse(Filter(c.attributes), c.own ? m_ownServer : Other(), m_provider);
        EXPECT_EQ(c.failure, parsed.failure);
        // After a refusal there is no text, so there are no attributes to compare.
        if (!c.failure.empty())
            continue;
        EXPECT_EQ(c.authenticate, Attribute(parsed.text, L"authenticate"));
        EXPECT_EQ(c.ec, Attribute(parsed.text, L"ec"));
        EXPECT_EQ(c.user, Attribute(parsed.text, L"user"));
        // The own server keeps the password just as it was sent, because without a login nothing
        // is sealed again; for another server it has to be gone along with the user.
        EXPECT_EQ(c.own ? Attribute(Filter(c.attributes), L"password") : L"(none)",
                  Attribute(parsed.text, L"password"));
        EXPECT_NE(std::wstring::npos, parsed.text.find(L"<Rule name=\"r\"")) << "the rules are carried through";
    }
}

TEST_F(MailFilters, WithoutAuthenticateTheStoredCredentialsAreCarriedOver)
{
    std::wstring const plain = Filter(L"");
    // With nothing stored there is nothing to carry over, and the filter's missing user stays
    // missing.
    EXPECT_EQ(Attribute(plain, L"user"), Attribute(Parse(plain, m_ownServer, m_provider).text, L"user"))
        << "nothing stored yet";
    Store(L"<UAMailFilter mailServer=\"old\" port=\"25\" from=\"a@b\"/>");
    EXPECT_EQ(L"(none)", Attribute(Parse(plain, m_ownServer, m_provider).text, L"authenticate"));
    // A stored login under the server's key. A filter that says nothing about authenticate is
    // expected to take over all four of these attributes unchanged, so a console can alter the
    // other settings without sending the password again.
    Store(L"<UAMailFilter mailServer=\"old\" port=\"25\" from=\"a@b\" authenticate=\"true\" ec=\"ck\" user=\"VQ==\" "
          L"password=\"Ug==\"/>");
    std::wstring const carried = Parse(plain, m_ownServer, m_provider).text;
    EXPECT_EQ(L"true", Attribute(carried, L"authenticate"));
    EXPECT_EQ(L"ck", Attribute(carried, L"ec"));
    EXPECT_EQ(L"VQ==", Attribute(carried, L"user"));
    EXPECT_EQ(L"Ug==", Attribute(carried, L"password"));
    // Only the login is carried over; the mail server comes from the new filter and not from the
    // stored "old".
    EXPECT_EQ(L"smtp.alpha.test", Attribute(carried, L"mailServer"));
    // A stored login has to be complete. Without its password the filter is refused as a whole
    // rather than accepted with half a login.
    Store(L"<UAMailFilter authenticate=\"true\" ec=\"ck\" user=\"VQ==\"/>");
    EXPECT_NE(L"", Parse(plain, m_ownServer, m_provider).failure) << "a stored login without its password";
    // Leaves the store with settings that have no login, in place of the incomplete one above.
    Store(L"<UAMailFilter mailServer=\"old\" port=\"25\" from=\"a@b\"/>");
}

TEST_F(MailFilters, OwnSessionCredentialsAreSealedWithTheServersKey)
{

    std::wstring const filter =
        Filter(L" authenticate=\"true\" ec=\"sk\" user=\"" + SessionSealed(L"mailer@alpha") + L"\" password=\"" +
               SessionSealed(L"Pa55-\u00e4") + L"\"");
    Parsed parsed;
    // Passes the execution context as the provider, so the filter finds both the services and the
    // running activity through it. The captures by reference hold because RunRoot returns only
    // after the instance has ended.
    CMailFilterProbe::Work() = [&](SmartPtr<Velix::CActivityExecutionContext> const& context) {
        parsed = Parse(filter, m_ownServer, SmartPtr<qe::IServiceProvider>(context));
    };
    Velix::TPropertyMap properties;
    // Reaches the probe as its inherited Message property, which the filter reads to find the
    // session whose key opens the values.
    properties[L"Message"] = _value_t(Message(L"<ApplyZemConfiguration/>"));
    drumlet_test::Ending const ending = RunRoot(L"MailFilterProbe", properties);
    // The function refers to parsed, filter and the fixture, so it is dropped before any of the
    // checks below can leave the test.
    CMailFilterProbe::Work() = nullptr;
    EXPECT_FALSE(ending.terminated) << ending.description;
    ASSERT_EQ(L"", parsed.failure);

    EXPECT_EQ(L"ck", Attribute(parsed.text, L"ec"));
    EXPECT_EQ(L"true", Attribute(parsed.text, L"authenticate"));
    // Neither the plain password nor its session-sealed form may remain. The second check catches
    // a filter that changes the marker to "ck" but leaves the old value behind it.
    EXPECT_EQ(std::wstring::npos, parsed.text.find(L"Pa55")) << "nothing in the clear";
    EXPECT_EQ(std::wstring::npos, parsed.text.find(SessionSealed(L"Pa55-\u00e4")));
    // The stored form opens with the server's key, as the mail settings'
    // reader of this server opens it.
    xml::pdocument properties2(L"<Properties/>");
    xml::pnode parent = properties2.get_root();
    // The checks so far show only that the values changed. Opening them through the reader proves
    // that they were sealed with the right key and from the right text, including the letter
    // outside ASCII.
    SmartPtr<VelixServer::CHalcyra::CMailSettings> const settings =
        VelixServer::CParseConfigurationHelper::ParseMailSettings(parsed.text, parent, m_ownServer, m_provider);
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->m_authenticate);
    EXPECT_EQ(std::string("mailer@alpha"), std::string(settings->m_login.GetPlainText().Data()));
    EXPECT_EQ(as_string(std::wstring(L"Pa55-\u00e4")), std::string(settings->m_password.GetPlainText().Data()));
}

// The firewall product's request and its journal entries -------------------

class PenlarkRequests : public ApplySteps {
protected:
    // The product's calls since the test began that change it.
    std::vector<std::wstring> ProductCalls()
    {
        // Works the other way round from Changes: three known queries are left out and every other
        // operation counts. A call the test does not know of therefore appears in the list and
        // fails the comparison.
        std::vector<std::wstring> calls;
        std::vector<Tiberan::CPenlarkService::CCall> const journal = m_penlark->ReadJournal();
        for (std::size_t i = m_journalStart; i < journal.size(); ++i) {
            Tiberan::CPenlarkService::CCall const& call = journal[i];
            if (call.m_operation == L"IsUserSyncAllowed" || call.m_operation == L"GetComputerName" ||
                call.m_operation == L"IsConfigurationChanged")
                continue;
            std::wstring line = call.m_operation;
            // The parts follow the operation in the order SID, host, argument, and empty ones are
            // left out: an added computer gives "AddComputer", its SID and the host, while a
            // removed rule gives "RemoveItem rule-7".
            for (std::wstring const* part : {&call.m_sid, &call.m_host, &call.m_argument})
                if (!part->empty())
                    line += L" " + *part;
            calls.push_back(line);
        }
        return calls;
    }

    // Tells an output that was not set, "(unset)", from one that was set to an empty text, which
    // is what a failed apply leaves in its lists.
    static std::wstring TextOf(Velix::TPropertyMap const& outputs, wchar_t const* name)
    {
        auto const found = outputs.find(name);
        return found == outputs.end() || !found->second.has_value() ? L"(unset)"
                                                                    : static_cast<std::wstring>(found->second);
    }

    // Null when the activity left no exception among its outputs, so the caller can test the
    // result as a condition.
    static SmartPtr<qe::CExceptionHolder> HeldOf(Velix::TPropertyMap const& outputs)
    {
        auto const found = outputs.find(L"Exception");
        return found == outputs.end() || !found->second.has_value()
                   ? SmartPtr<qe::CExceptionHolder>()
                   : value_cast<SmartPtr<qe::CExceptionHolder>>(found->second);
    }

    // Null when there is no entry; the caller has to check before it reads the fields.
    static SmartPtr<VelixServer::ITrackingService::CSessionActionInfo> EntryOf(Velix::TPropertyMap const& outputs)
    {
        auto const found = outputs.find(L"SessionActionInfo");
        if (found == outputs.end() || !found->second.has_value())
            return {};
        return value_cast<SmartPtr<VelixServer::ITrackingService::CSessionActionInfo>>(found->second);
    }

    // Copies the parameters into a vector so that they can be compared as a whole, order included.
    // No entry gives an empty list.
    static std::vector<std::wstring> Parameters(SmartPtr<VelixServer::ITrackingService::CSessionActionInfo> const& entry)
    {
        return entry ? std::vector<std::wstring>(entry->parameters.begin(), entry->parameters.end())
                     : std::vector<std::wstring>();
    }

    // "name.ALPHA" of an account of this computer's domain.
    static std::wstring Named(unsigned rid)
    {
        return VelixServer::GetComputerNameBySid(SiblingSid(s_self, rid));
    }

    // The request's sender as the journal names it, after the session's user.
    std::vector<std::wstring> Requester()
    {
        // The first two values are those SetUp gives the session. The other two are worked out
        // from a message with the same sender as the request under test, so the expectation does
        // not depend on the machine's names.
        SmartPtr<messaging::IMessage> const message = Message(L"<ApplyPenlark/>");
        return {L"operator", L"S-1-5-21-9-8-7-1104", VelixServer::GetSenderName(message),
                VelixServer::GetSenderInstanceId(message)};
    }

    void SetUp() override
    {
        // Has to come first, since it puts the session into the model that Select then searches.
        ApplySteps::SetUp();
        SmartPtr<VelixServer::CSession> const session(
            m_rix->Select(Rix::MakeObjectKey(L"Session", L"Logic", kSealingSession)));
        // Name and SID must agree with the list in Requester, or each comparison of parameters in
        // JournalEntries fails.
        session->SetUserName(L"operator");
        session->SetUserSid(L"S-1-5-21-9-8-7-1104");
    }
};

TEST_F(PenlarkRequests, TheRequestIsAppliedInOrderAndItsComputersListed)
{
    std::wstring const host = m_ownServer->GetHostName();
    // Three accounts next to each other: this computer, one with no name to be found, and one that
    // resolves. The unresolved one is expected in the list under its bare SID.
    std::wstring const own = s_self, unresolved = SiblingSid(s_self, 4001), admin = SiblingSid(s_self, 500);
    auto item = [](std::wstring const& operation, std::wstring const& sid) {
        return L"<Item operation=\"" + operation + L"\">" + sid + L"</Item>";
    };
    auto edit = [](std::wstring const& items) { return L"<EditComputers><Items>" + items + L"</Items></EditComputers>"; };
    // The start of the expected error text; the refused operation follows it after a space, as in
    // "ADD".
    std::wstring const editOperation = L"VelixServer::CApplyPenlarkActivity::EditComputersPenlark";
    // The lists have two kinds of nothing: "0" after a run that succeeded without such computers,
    // and an empty text after one that failed. In failure, "-" accepts an error of any text.
    struct Case {
        char const* what;
        std::wstring body;
        std::vector<std::wstring> calls;
        std::wstring added, removed;
        std::wstring failure; // InvalidOperationName and Description, or empty
    } const cases[] = {
        {"none of the parts", L"<ApplyPenlark/>", {}, L"0", L"0", L""},
        {"all three parts, in order",
         L"<ApplyPenlark>" + edit(item(L"add", own) + item(L"add", unresolved) + item(L"remove", admin)) +
             L"<Remove><Items><Item>rule-7</Item></Items></Remove><Configuration><Nodes>cfg-1</Nodes></Configuration>"
             L"</ApplyPenlark>",
         {L"UpdateConfiguration", L"RemoveItem rule-7", L"AddComputer " + own + L" " + host,
          L"AddComputer " + unresolved + L" " + host, L"RemoveComputer " + admin},
         VelixServer::GetComputerNameBySid(own) + L", " + unresolved, Named(500), L""},
        {"an operation is compared exactly",
         L"<ApplyPenlark>" + edit(item(L"add", own) + item(L"ADD", unresolved) + item(L"remove", admin)) +
             L"</ApplyPenlark>",
         {L"AddComputer " + own + L" " + host}, L"", L"", editOperation + L" ADD"},
        {"a body that is no XML", L"<ApplyPenlark>", {}, L"", L"",
         LoadText(VelixServer::msg::RequestBodyNotValid) + L" "},
        {"an item without its operation",
         L"<ApplyPenlark>" + edit(L"<Item>" + own + L"</Item>") + L"</ApplyPenlark>", {}, L"", L"", L"-"},
        {"a Remove without items", L"<ApplyPenlark><Remove/></ApplyPenlark>", {}, L"0", L"0", L""},
    };
    // The order of work is the activity's and not the document's: the second case names computers,
    // removal, configuration, yet the configuration is applied first and the computers last. A
    // failure undoes nothing: with "ADD" in second place the first computer stays added, the third
    // item is not reached, and both lists are empty although one call was made.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        m_journalStart = m_penlark->ReadJournal().size();
        Velix::TPropertyMap properties;
        properties[L"Message"] = _value_t(Message(c.body));
        drumlet_test::Ending const ending = RunRoot(VelixServer::CApplyPenlarkActivity::m_name, properties);
        // Holds for the failing cases too: the activity catches the error and hands it on in its
        // Exception output instead of letting the workflow be terminated.
        ASSERT_FALSE(ending.terminated) << ending.description;
        EXPECT_EQ(c.calls, ProductCalls());
        EXPECT_EQ(c.added, TextOf(ending.outputs, L"AddList"));
        EXPECT_EQ(c.removed, TextOf(ending.outputs, L"RemoveList"));
        SmartPtr<qe::CExceptionHolder> const held = HeldOf(ending.outputs);
        EXPECT_EQ(!c.failure.empty(), static_cast<bool>(held));
        if (held && c.failure != L"-") {
            EGeneric const& e = held->GetException();
            // A missing description counts as empty, which is why the expected text for the
            // unreadable body ends in a space.
            std::wstring const description =
                e.get_value("Description").has_value() ? e.get_value("Description").as_wstring() : L"";
            EXPECT_EQ(c.failure, e.get_value("InvalidOperationName").as_wstring() + L" " + description);
        }
    }
    // Not tied to one case: over the whole table, Execute has to have traced at least two lines.
    EXPECT_LE(2u, TraceLinesWith(L"[VelixServer::CApplyPenlarkActivity::Execute] "));
}

TEST_F(PenlarkRequests, JournalEntries)
{
    // The error that a failed apply would have left. Its description is expected as the last
    // parameter of the refused entries.
    SmartPtr<qe::CExceptionHolder> const refused(new qe::CExceptionHolder(EGeneric(
        named_value("Description", std::wstring(L"privilege not held")))));
    // The removal stands before the addition, with an unknown operation between them. The refused
    // entry is still expected to name the added computer first and the removed one second, and to
    // pass over "rename".
    std::wstring const body = L"<ApplyPenlark><EditComputers><Items><Item operation=\"remove\">" +
                              SiblingSid(s_self, 500) + L"</Item><Item operation=\"rename\">x</Item>"
                              L"<Item operation=\"add\">" + SiblingSid(s_self, 4001) +
                              L"</Item></Items></EditComputers></ApplyPenlark>";
    // Takes the first list by value and extends the copy, so the result of Requester can be passed
    // in directly.
    auto with = [](std::vector<std::wstring> list, std::vector<std::wstring> const& more) {
        list.insert(list.end(), more.begin(), more.end());
        return list;
    };
    // An applied entry takes its computers from the lists, where an empty text becomes "-" and "0"
    // stays "0". A refused entry has no lists and reads the request's body instead; if that cannot
    // be parsed, both places hold "-", one line is traced and the entry is written all the same.
    struct Case {
        char const* what;
        wchar_t const* activity;
        std::wstring body;
        std::wstring added, removed; // the lists the apply left
        bool failed;
        std::uint32_t event, messageTemplate, result;
        std::vector<std::wstring> parameters;
        bool traced;
    } const cases[] = {
        {"applied", VelixServer::CApplyPenlarkCompleteActivity::m_name, body, L"a.ALPHA, b.ALPHA", L"0", false, 516,
         882, 0, with(Requester(), {L"a.ALPHA, b.ALPHA", L"0"}), false},
        {"applied, failed before the lists", VelixServer::CApplyPenlarkCompleteActivity::m_name, body, L"", L"",
         false, 516, 882, 0, with(Requester(), {L"-", L"-"}), false},
        {"refused: the request's computers named", VelixServer::CApplyPenlarkErrorActivity::m_name, body, L"", L"",
         true, 517, 883, 1, with(Requester(), {SiblingSid(s_self, 4001), Named(500), L"privilege not held"}), false},
        {"refused, a body that is no XML", VelixServer::CApplyPenlarkErrorActivity::m_name, L"<ApplyPenlark", L"",
         L"", true, 517, 883, 1, with(Requester(), {L"-", L"-", L"privilege not held"}), true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t const before = TraceLinesWith(L"An error occurred while data collect for write to server log");
        m_journalStart = m_penlark->ReadJournal().size();
        Velix::TPropertyMap properties;
        properties[L"Message"] = _value_t(Message(c.body));
        // The right side is made a std::wstring so that the names are compared by content and not
        // as pointers. Only the complete activity is given the lists, as the error activity is to
        // work from the request.
        if (c.activity == std::wstring(VelixServer::CApplyPenlarkCompleteActivity::m_name)) {
            properties[L"AddList"] = _value_t(c.added);
            properties[L"RemoveList"] = _value_t(c.removed);
        }
        if (c.failed)
            properties[L"Exception"] = _value_t(refused);
        drumlet_test::Ending const ending = RunRoot(c.activity, properties);
        ASSERT_FALSE(ending.terminated) << ending.description;
        SmartPtr<VelixServer::ITrackingService::CSessionActionInfo> const entry = EntryOf(ending.outputs);
        // Stops the test here when there is no entry, because the lines below read its fields.
        ASSERT_TRUE(entry);
        EXPECT_EQ(c.event, entry->eventCode);
        EXPECT_EQ(c.messageTemplate, entry->messageTemplate);
        EXPECT_EQ(c.result, entry->result);
        EXPECT_EQ(c.parameters, Parameters(entry));
        EXPECT_TRUE(ProductCalls().empty()) << "a journal entry changes nothing in the product";
        // The trace is shared by the cases, so the count from before the run is subtracted. Only
        // the unreadable body may add a line, and just one.
        EXPECT_EQ(c.traced ? 1u : 0u,
                  TraceLinesWith(L"An error occurred while data collect for write to server log") - before);
    }
}

} // namespace
