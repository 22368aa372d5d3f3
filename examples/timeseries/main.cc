// A time-series record: readings keyed by their time stamp. Embedding vyke::TimeSeriesModel gives
// the record the key member TS (column "_ts"), chosen by the application, and files the rows in a
// time index; it is listed first, because the time index reads the time from the table's first
// column. Readings are looked up by time and queried by time range.
//
//   timeseries [database file]     (default: timeseries.vyke in the working directory)
#include <cstdint>
#include <cstdio>
#include <string>

#include "vyke/vyke.h"

namespace metrics {

struct Reading : vyke::TimeSeriesModel {
  std::int32_t MilliCelsius = 0;
  std::uint16_t Sensor = 0;
};
VYKE_MODEL(Reading, (vyke::TimeSeriesModel), (MilliCelsius, ""), (Sensor, ""));

}  // namespace metrics

namespace {

constexpr std::uint64_t kStart = 1'700'000'000;  // seconds since 1970; one reading a minute

vyke::Status Run(const std::string& path) {
  VYKE_ASSIGN_OR_RETURN(vyke::DB db, vyke::DB::Open(path));
  VYKE_ASSIGN_OR_RETURN(auto readings, vyke::UseTable<metrics::Reading>(db, "readings"));

  for (std::uint64_t i = 0; i < 120; ++i) {
    metrics::Reading r;
    r.TS = kStart + 60 * i;
    r.Sensor = static_cast<std::uint16_t>(i % 3);
    r.MilliCelsius = 20000 + static_cast<std::int32_t>(i % 30) * 100;
    VYKE_TRY(readings.Insert(r));
  }

  // One reading by its time.
  VYKE_ASSIGN_OR_RETURN(metrics::Reading tenth, readings.Find(kStart + 60 * 10));
  std::printf("reading at %llu: %d m°C from sensor %u\n", static_cast<unsigned long long>(tenth.TS),
              tenth.MilliCelsius, tenth.Sensor);

  // A time range: the half hour from minute 30 on, sensor 1 only, latest first.
  const std::uint64_t from = kStart + 60 * 30;
  const std::uint64_t to = from + 30 * 60;
  auto window = readings.Where("TS", ">=", from).Where("TS", "<", to).Where("Sensor", "=", 1);
  VYKE_ASSIGN_OR_RETURN(std::int64_t in_window, window.Count());
  VYKE_ASSIGN_OR_RETURN(auto latest, window.OrderBy("TS", /*desc=*/true).Limit(3).Find());
  std::printf("sensor 1 in [%llu, %llu): %lld readings; latest:\n",
              static_cast<unsigned long long>(from), static_cast<unsigned long long>(to),
              static_cast<long long>(in_window));
  for (const metrics::Reading& r : latest) {
    std::printf("  %llu  %d m°C\n", static_cast<unsigned long long>(r.TS), r.MilliCelsius);
  }
  if (in_window != 10 || latest.size() != 3 || latest[0].TS != kStart + 60 * 58) {
    return vyke::Error::Msg("the time range query did not give the expected readings");
  }

  // A time no reading has.
  auto missing = readings.Find(kStart + 1);
  if (missing || !missing.error().Is(vyke::ErrRecordNotFound)) {
    return vyke::Error::Msg("a time without a reading should report ErrRecordNotFound");
  }
  return db.Close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "timeseries.vyke";
  std::remove(path.c_str());
  vyke::Status st = Run(path);
  if (!st) {
    std::fprintf(stderr, "timeseries: %s\n", st.error().Chain().c_str());
    return 1;
  }
  std::printf("timeseries: ok\n");
  return 0;
}
