// The configuration load pairs the store's server records with the model's
// server objects by sorting each side once and merging. Here that split runs
// on N records against N model objects, about 5 % of the objects gone from
// the store and 5 % of the records new, next to an anchor measured in the
// same run: a plain sort of the same (SID, security domain) pairs of both
// sides with the standard intersection and differences. The split pays on top
// for reading each key through its object, for keeping equal keys in order
// and for moving the records into their lists. A tenfold N shows whether the
// time per record stays flat, as it does for one sort and linear passes.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ko/lock.h"
#include "ko/smart_ptr.h"
#include "meridot/config/store_split.h"
#include "platform/scoped_machine_root.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "yarrick/types.h"

namespace {

using VelixServer::MatchKey;

// Domain SIDs share a long prefix, so comparisons read past it as they do in
// a real hierarchy.
std::wstring Sid(std::size_t index) { return L"S-1-5-21-1004336348-1177238915-682003330-" + std::to_wstring(1000 + index); }

std::wstring SecurityDomain(std::size_t index)
{
    return L"{0d0d0d0d-4444-4444-8444-00000000000" + std::to_wstring(index % 8) + L"}";
}

struct Sides {
    SmartPtr<Rix::IRix> rix;
    Rix::ObjectList model;
    std::vector<Yarrick2::CServerInfo> records;
    std::size_t deleted = 0;
    std::size_t created = 0;
};

// Of 1.05 N machines in random order, the first 5 % of N are only in the
// model, the next 5 % only in the store, the rest in both; the store lists
// its records in yet another order.
Sides MakeSides(std::size_t n)
{
    std::size_t const fraction = n / 20;
    std::vector<std::size_t> machines(n + fraction);
    for (std::size_t i = 0; i < machines.size(); ++i)
        machines[i] = i;
    std::mt19937_64 random(n);
    std::shuffle(machines.begin(), machines.end(), random);

    Sides sides;
    sides.rix = Rix::CreateRix(nullptr);
    for (std::size_t i = 0; i < machines.size(); ++i) {
        std::size_t const machine = machines[i];
        bool const inModel = i < fraction || i >= 2 * fraction;
        bool const inStore = i >= fraction;
        if (inModel) {
            SmartPtr<VelixServer::CHalcyra> const server(
                new VelixServer::CHalcyra(Rix::g_NullKey, Rix::MakeObjectKey(L"Server", L"Vantorel", Sid(machine))));
            server->SetSecurityDomainId(SecurityDomain(machine));
            SmartPtr<Rix::CRixObject> object(server);
            sides.rix->Insert(object);
        }
        if (inStore) {
            Yarrick2::CServerInfo record;
            record.id = Sid(machine);
            record.securityDomainId = SecurityDomain(machine);
            record.hostName = L"host" + std::to_wstring(machine) + L".bench.test";
            sides.records.push_back(std::move(record));
        }
    }
    std::shuffle(sides.records.begin(), sides.records.end(), random);
    sides.model = sides.rix->Select(Rix::MakeObjectClass(L"Server"));
    sides.deleted = fraction;
    sides.created = fraction;
    return sides;
}

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One split; the records are copied first, outside the clock, since the
// split moves them out. The model's lock is held as in the load.
double TimeSplit(Sides const& sides, bool& right)
{
    std::vector<Yarrick2::CServerInfo> records = sides.records;
    TLock const lock(*sides.rix);
    auto const start = Clock::now();
    VelixServer::StoreSplit<Yarrick2::CServerInfo> const split = VelixServer::SplitByPresence(
        std::move(records), sides.model, [](Yarrick2::CServerInfo const& r) { return VelixServer::MatchKeyOf(r); },
        VelixServer::MachineMatchKey);
    double const seconds = Since(start);
    right = right && split.deleted.size() == sides.deleted && split.created.size() == sides.created &&
            split.stable.size() == sides.records.size() - sides.created;
    return seconds;
}

// The same pairs, taken out of records and objects beforehand, sorted and
// set against each other with nothing else around them.
struct Anchor {
    std::vector<MatchKey> storeKeys;
    std::vector<MatchKey> modelKeys;

    explicit Anchor(Sides const& sides)
    {
        storeKeys.reserve(sides.records.size());
        for (Yarrick2::CServerInfo const& record : sides.records)
            storeKeys.push_back(VelixServer::MatchKeyOf(record));
        modelKeys.reserve(sides.model.size());
        for (SmartPtr<Rix::CRixObject> const& object : sides.model)
            modelKeys.push_back(VelixServer::MachineMatchKey(object));
    }

    double Time(Sides const& sides, bool& right) const
    {
        std::vector<MatchKey> store = storeKeys;
        std::vector<MatchKey> model = modelKeys;
        std::vector<MatchKey> stable, deleted, created;
        auto const start = Clock::now();
        std::sort(store.begin(), store.end());
        std::sort(model.begin(), model.end());
        std::set_intersection(store.begin(), store.end(), model.begin(), model.end(), std::back_inserter(stable));
        std::set_difference(model.begin(), model.end(), stable.begin(), stable.end(), std::back_inserter(deleted));
        std::set_difference(store.begin(), store.end(), stable.begin(), stable.end(), std::back_inserter(created));
        double const seconds = Since(start);
        right = right && deleted.size() == sides.deleted && created.size() == sides.created;
        return seconds;
    }
};

struct Figures {
    std::size_t n;
    double split;
    double anchor;
};

} // namespace

int main()
{
    platform::ScopedMachineRoot root;
    std::vector<Figures> figures;
    for (std::size_t const n : {std::size_t{10000}, std::size_t{100000}}) {
        Sides const sides = MakeSides(n);
        Anchor const anchorKeys(sides);
        // Split and anchor take turns, so that both meet the same load of a
        // shared machine; the median of each is kept.
        int const runs = n <= 10000 ? 31 : 11;
        bool splitRight = true, anchorRight = true;
        std::vector<double> splitTimes, anchorTimes;
        for (int run = 0; run < runs; ++run) {
            splitTimes.push_back(TimeSplit(sides, splitRight));
            anchorTimes.push_back(anchorKeys.Time(sides, anchorRight));
        }
        double const split = Median(splitTimes);
        double const anchor = Median(anchorTimes);
        std::printf("N=%zu: split %.3f ms, anchor %.3f ms, ratio split/anchor %.2f%s%s\n", n, split * 1e3,
                    anchor * 1e3, split / anchor, splitRight ? "" : " (split lists of the wrong sizes)",
                    anchorRight ? "" : " (anchor lists of the wrong sizes)");
        figures.push_back({n, split, anchor});
    }
    for (std::size_t i = 1; i < figures.size(); ++i) {
        Figures const& small = figures[i - 1];
        Figures const& large = figures[i];
        double const splitGrowth = (large.split / large.n) / (small.split / small.n);
        double const anchorGrowth = (large.anchor / large.n) / (small.anchor / small.n);
        std::printf("N %zu -> %zu: time per record x%.2f (split), x%.2f (anchor)\n", small.n, large.n, splitGrowth,
                    anchorGrowth);
    }
    return 0;
}
