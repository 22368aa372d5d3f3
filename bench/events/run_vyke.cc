// The event workload on vyke through its typed layer, as an application written from the README
// would use it: records with annotations that ask for the indexes, the default options, Commit
// after each batch. The plans come from the engine's own explain (what `vyke query --explain`
// prints).
#include <unistd.h>

#include "core/catalog/table.h"
#include "core/op_gate.h"
#include "core/query/query.h"
#include "vyke/vyke.h"
#include "workload.h"

namespace events {

// TS, the time stamp from TimeSeriesModel, is the key: finds, updates and deletes use TsOf(i).
struct EventRecord : vyke::TimeSeriesModel {
  // Unsigned: a condition such as Source < 10 then bounds an index range from 0 (a signed
  // member's range takes in the negative numbers, which the index keeps after the positive ones).
  std::uint64_t Source = 0;
  // Kind is unsigned for the same reason as Source; both carry index=by_src_kind with Source named
  // first, giving the (source, kind) index.
  std::uint64_t Kind = 0;
  std::int64_t Value = 0;
  std::string Text;
};
// Text is stored in 32 bytes, room for the 24-character event text.
VYKE_MODEL(EventRecord, (vyke::TimeSeriesModel), (Source, "index=by_src_kind"),
           (Kind, "index=by_src_kind"), (Value, "index"), (Text, "32byte"));

struct SourceRecord : vyke::BaseModel {
  std::string Name;
};
// Name is indexed so the lookup by name does not scan the table.
VYKE_MODEL(SourceRecord, (vyke::BaseModel), (Name, "32byte,index"));

namespace {

template <class T>
T Want(vyke::Result<T> r, const char* what) {
  // The error's Chain goes to Fail, which ends the child with code 2.
  if (!r.has_value()) Fail(std::string(what) + ": " + r.error().Chain());
  return std::move(r).value();
}
void Want(const vyke::Status& s, const char* what) {
  if (!s.has_value()) Fail(std::string(what) + ": " + s.error().Chain());
}

void Add(Answer& a, const EventRecord& e) {
  // Source and Kind are cast back to signed so the hash equals the one built from SQLite's int64
  // columns.
  AddRow(a, e.TS, static_cast<std::int64_t>(e.Source), static_cast<std::int64_t>(e.Kind), e.Value,
         e.Text);
}
void AddAll(Answer& a, const std::vector<EventRecord>& rows) {
  for (const EventRecord& e : rows) Add(a, e);
}

// The plan the engine picks for `query`, as `vyke query --explain` prints it.
template <class T>
void PrintPlan(const char* phase, const vyke::Query<T>& query) {
  const vyke::model_detail::QueryCore& q = query.core();
  // The core query is built under an OpScope on the table's gate, without running it; DescribePlan
  // only describes the plan chosen.
  vyke::core::OpScope scope(q.table().coreTable().opGate());
  vyke::Result<vyke::core::Query> built = q.buildCoreQuery();
  if (!built) Fail(std::string("explain: ") + built.error().Chain());
  std::printf("  %-18s %s\n", phase, vyke::core::DescribePlan(*built, false).c_str());
}

}  // namespace

void RunVyke(const Config& config, Outcome& out) {
  const std::string path = config.dir + "/events_vyke.db";
  ::unlink(path.c_str());
  const std::uint64_t n = config.events;
  const auto pairs = Pairs(n);
  const auto updated = Updated(n);
  const auto deleted = Deleted(n);
  // Only the heading prints now; the plans print after every timed phase so explaining adds
  // nothing to the figures.
  if (config.explain) std::printf("vyke's plans:\n");

  auto db = Want(vyke::DB::Open(path), "open");
  auto events = Want(vyke::UseTable<EventRecord>(db, "events"), "use table events");
  auto sources = Want(vyke::UseTable<SourceRecord>(db, "sources"), "use table sources");
  for (std::int64_t id = 1; id <= kSources; ++id) {
    SourceRecord s;
    s.Name = SourceName(id);
    Want(sources.Insert(s), "insert source");
    // Events name sources 1..kSources, so the assigned keys must be exactly those for the
    // source-by-name phase to find its events.
    Check(s.ID == static_cast<std::uint64_t>(id), "source keys are not 1..1000");
  }
  // The sources are committed before Laps starts, so they are not in the ingest figure.
  Want(db.Commit(), "commit");
  Laps laps;

  // One record is reused; every field is reassigned for each event.
  EventRecord rec;
  Event e;
  for (std::uint64_t i = 0; i < n; ++i) {
    EventOf(i, e);
    rec.TS = e.ts;
    rec.Source = static_cast<std::uint64_t>(e.source);
    rec.Kind = static_cast<std::uint64_t>(e.kind);
    rec.Value = e.value;
    rec.Text = e.text;
    Want(events.Insert(rec), "insert");
    // Commit after every kBatch inserts and after the last, the same cadence as SQLite's
    // transactions.
    if ((i + 1) % kBatch == 0 || i + 1 == n) Want(db.Commit(), "commit");
  }
  laps.Lap(out, kIngest);
  AddCount(out.answers[kIngest], Want(events.Count(), "count"));
  laps.Lap();

  // Builds a new query on each call; the window phase and PrintPlan reuse it.
  auto source_kind = [&](const Pair& p) {
    return events.Where("Source", "=", p.source).Where("Kind", "=", p.kind);
  };
  for (const Pair& p : pairs) {
    AddAll(out.answers[kSourceKind], Want(source_kind(p).Find(), "source and kind"));
  }
  laps.Lap(out, kSourceKind);
  auto in_window = [&](const Pair& p) {
    return source_kind(p).Where("TS", ">=", p.from).Where("TS", "<", p.from + kHourMs);
  };
  for (const Pair& p : pairs) {
    AddAll(out.answers[kSourceKindWindow], Want(in_window(p).Find(), "source and kind, 1 h"));
  }
  laps.Lap(out, kSourceKindWindow);

  auto top = events.All().OrderBy("Value", /*desc=*/true).Limit(kTop);
  std::vector<TopRow> top_rows;
  for (const EventRecord& r : Want(top.Find(), "top by value")) {
    top_rows.push_back({RowHash(r.TS, static_cast<std::int64_t>(r.Source),
                                static_cast<std::int64_t>(r.Kind), r.Value, r.Text),
                        r.Value});
  }
  out.answers[kTopValue] = TopAnswer(top_rows);
  laps.Lap(out, kTopValue);

  // `high` is built once and counted again after the deletes and for the plan.
  auto high = events.Where("Value", ">=", kValueFloor);
  AddCount(out.answers[kValueCount], Want(high.Count(), "count by value"));
  laps.Lap(out, kValueCount);

  auto named = sources.Where("Name", "=", SourceName(kNamedSource));
  auto found = Want(named.Find(), "source by name");
  Check(found.size() == 1, "source by name: not one source");
  // The found ID is the source key that events store as Source.
  auto of_source = events.Where("Source", "=", static_cast<std::int64_t>(found[0].ID));
  AddAll(out.answers[kByName], Want(of_source.Find(), "events of a source"));
  laps.Lap(out, kByName);

  // The answer is compared with SQLite's (kind = 3 OR kind = 4) AND source < 10 count, so any
  // other grouping of these conditions shows up as differing answers.
  auto either_kind =
      events.Where("Kind", "=", 3).OrWhere("Kind", "=", 4).Where("Source", "<", kOrSourceBelow);
  AddCount(out.answers[kOrCount], Want(either_kind.Count(), "kind 3 or 4"));
  laps.Lap(out, kOrCount);

  const std::uint64_t from = WindowFrom(n);
  auto window = events.Where("TS", ">=", from).Where("TS", "<", from + kTenMinutesMs);
  AddCount(out.answers[kWindowCount], Want(window.Count(), "10-minute window"));
  laps.Lap(out, kWindowCount);

  for (std::uint64_t i : updated) {
    // Each row is read by key, its old values are folded into the answer, then value + 1 is
    // stored; one Commit follows all 1,000.
    EventRecord r = Want(events.Find(TsOf(i)), "find");
    Add(out.answers[kUpdate], r);
    r.Value += 1;
    Want(events.Update(r), "update");
  }
  Want(db.Commit(), "commit");
  laps.Lap(out, kUpdate);

  for (std::uint64_t i : deleted) Want(events.Delete(TsOf(i)), "delete");
  Want(db.Commit(), "commit");
  laps.Lap(out, kDelete);
  // Counted after the delete lap, as on SQLite: row count, then the count by value.
  AddCount(out.answers[kDelete], Want(events.Count(), "count"));
  AddCheck(out.answers[kDelete], Want(high.Count(), "count by value"));

  if (config.explain) {
    // The plans are built from the first pair's queries.
    PrintPlan(kPhaseNames[kSourceKind], source_kind(pairs[0]));
    PrintPlan(kPhaseNames[kSourceKindWindow], in_window(pairs[0]));
    PrintPlan(kPhaseNames[kTopValue], top);
    PrintPlan(kPhaseNames[kValueCount], high);
    PrintPlan("source by name (1)", named);
    PrintPlan("source by name (2)", of_source);
    PrintPlan(kPhaseNames[kOrCount], either_kind);
    PrintPlan(kPhaseNames[kWindowCount], window);
  }
  // Closed before the size is taken.
  Want(db.Close(), "close");
  out.file_bytes = FileBytes(path);
  ::unlink(path.c_str());
}

}  // namespace events
