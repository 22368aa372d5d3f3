// The workload on LMDB: rows in database "rows" under their 8-byte big-endian key as a 64-byte
// value (Name 32, Age 8, Score 8, Dept 16; numbers big-endian, texts zero-padded); durable
// commits (no NOSYNC flags); the secondary index is a second database "idx" with sorted
// duplicates: key = column byte + 8-byte big-endian value, data = the row key.
#include <lmdb.h>
#include <unistd.h>

#include "core/util/bytes.h"
#include "workload.h"

namespace peers {
namespace {

using vyke::core::LoadBE64;
using vyke::core::StoreBE64;
using vyke_bench::Record;

// The 64-byte value holds Name in bytes 0 to 31, then Age, Score and Dept at these offsets; 48 +
// 16 ends exactly at kValueSize.
constexpr std::size_t kValueSize = 64;
constexpr std::size_t kAgeOff = 32, kScoreOff = 40, kDeptOff = 48;
// 8 GiB is the largest size LMDB may map for this file; a write that would grow it past this
// fails, and Ok then ends the run.
constexpr std::size_t kMapSize = std::size_t{8} << 30;
// Index keys start with one of these bytes, so an Age and a Score of the same number land under
// different keys of the one "idx" database.
constexpr std::uint8_t kAgeColumn = 1, kScoreColumn = 2;

// Every LMDB code other than MDB_SUCCESS ends the run. Callers that expect MDB_NOTFOUND, as Find
// does, test for it before calling Ok.
void Ok(int rc, const char* what) {
  if (rc != MDB_SUCCESS) Fail(std::string(what) + ": " + mdb_strerror(rc));
}

// The field is zero-filled first and at most `width` bytes are copied. A longer text is cut, and a
// text of exactly `width` bytes has no terminating zero, which GetText's strnlen bound allows for.
void PutText(std::byte* at, std::size_t width, const std::string& s) {
  std::memset(at, 0, width);
  std::memcpy(at, s.data(), s.size() < width ? s.size() : width);
}
std::string GetText(const std::byte* at, std::size_t width) {
  const auto* p = reinterpret_cast<const char*>(at);
  return std::string(p, strnlen(p, width));
}
// Age and Score are stored as their unsigned bit patterns; Decode casts them back, so negative
// values survive the round trip.
void Encode(const Record& r, std::byte* v) {
  PutText(v, 32, r.Name);
  StoreBE64(v + kAgeOff, static_cast<std::uint64_t>(r.Age));
  StoreBE64(v + kScoreOff, static_cast<std::uint64_t>(r.Score));
  PutText(v + kDeptOff, 16, r.Dept);
}
// The row key is not in the value, so the caller passes it in. Texts are copied into strings, so
// the record stays valid after the transaction ends.
void Decode(std::uint64_t key, const MDB_val& val, Record& r) {
  Check(val.mv_size == kValueSize, "row of the wrong size");
  const auto* v = static_cast<const std::byte*>(val.mv_data);
  r.ID = key;
  r.Name = GetText(v, 32);
  r.Age = static_cast<std::int64_t>(LoadBE64(v + kAgeOff));
  r.Score = static_cast<std::int64_t>(LoadBE64(v + kScoreOff));
  r.Dept = GetText(v + kDeptOff, 16);
}

struct Env {
  // `create`: makes both databases in a write transaction; otherwise opens them in a read-only
  // one, writing nothing.
  Env(const std::string& path, bool create) {
    Ok(mdb_env_create(&env), "env create");
    Ok(mdb_env_set_mapsize(env, kMapSize), "map size");
    // Two named databases are used, "rows" and "idx".
    Ok(mdb_env_set_maxdbs(env, 2), "max dbs");
    Ok(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), "env open");
    // Without MDB_CREATE, opening a database that does not exist fails. At reopen the DUPSORT and
    // DUPFIXED flags must match the ones used at creation.
    MDB_txn* txn = Begin(create ? 0 : MDB_RDONLY);
    const unsigned make = create ? MDB_CREATE : 0;
    Ok(mdb_dbi_open(txn, "rows", make, &rows), "open rows");
    Ok(mdb_dbi_open(txn, "idx", make | MDB_DUPSORT | MDB_DUPFIXED, &idx), "open idx");
    // The transaction is committed even when it is read-only, because LMDB keeps the database
    // handles opened in it only on commit; an abort would close them.
    Ok(mdb_txn_commit(txn), "commit");
  }
  ~Env() { Close(); }
  // Setting env to null makes a second Close, or the destructor after an explicit Close, do
  // nothing.
  void Close() {
    if (env != nullptr) mdb_env_close(env);
    env = nullptr;
  }
  MDB_txn* Begin(unsigned flags) {
    MDB_txn* txn;
    Ok(mdb_txn_begin(env, nullptr, flags, &txn), "begin");
    return txn;
  }
  MDB_env* env = nullptr;
  MDB_dbi rows = 0, idx = 0;
};

struct Key {
  // Big-endian keys make LMDB's bytewise order equal numeric order, so cursors visit rows 1, 2, 3
  // and so on upward.
  explicit Key(std::uint64_t k) { StoreBE64(bytes, k); }
  MDB_val val() { return MDB_val{sizeof bytes, bytes}; }
  std::byte bytes[8];
};
struct IndexKey {
  IndexKey(std::uint8_t column, std::int64_t value) {
    bytes[0] = std::byte{column};
    StoreBE64(bytes + 1, static_cast<std::uint64_t>(value));
  }
  MDB_val val() { return MDB_val{sizeof bytes, bytes}; }
  std::byte bytes[9];
};

// Returns false only for MDB_NOTFOUND; any other error ends the run. It runs inside the caller's
// transaction, read-only or not.
bool Find(Env& e, MDB_txn* txn, std::uint64_t key, Record& r) {
  Key k(key);
  MDB_val kv = k.val(), v;
  const int rc = mdb_get(txn, e.rows, &kv, &v);
  if (rc == MDB_NOTFOUND) return false;
  Ok(rc, "get");
  Decode(key, v, r);
  return true;
}

// Every row whose column at `off` holds `value`, read through the rows database.
std::vector<Record> ScanWhere(Env& e, std::size_t off, std::int64_t value) {
  std::vector<Record> found;
  MDB_txn* txn = e.Begin(MDB_RDONLY);
  MDB_cursor* c;
  Ok(mdb_cursor_open(txn, e.rows, &c), "cursor");
  MDB_val k, v;
  int rc;
  for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
       rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
    const auto* p = static_cast<const std::byte*>(v.mv_data);
    // Only the 8-byte field at `off` is read from the mapped value, and only matching rows are
    // decoded.
    if (static_cast<std::int64_t>(LoadBE64(p + off)) != value) continue;
    found.emplace_back();
    Decode(LoadBE64(static_cast<const std::byte*>(k.mv_data)), v, found.back());
  }
  // MDB_NOTFOUND is the normal end of a cursor walk; any other code means it stopped early.
  Check(rc == MDB_NOTFOUND, "scan ended early");
  mdb_cursor_close(c);
  mdb_txn_abort(txn);
  return found;
}

// Every row the index lists under (column, value).
std::vector<Record> IndexWhere(Env& e, std::uint8_t column, std::int64_t value) {
  std::vector<Record> found;
  MDB_txn* txn = e.Begin(MDB_RDONLY);
  MDB_cursor* c;
  Ok(mdb_cursor_open(txn, e.idx, &c), "cursor");
  IndexKey ik(column, value);
  MDB_val k = ik.val(), d;
  int rc;
  // MDB_SET_KEY lands on the first data item of exactly that key, and MDB_NEXT_DUP walks the rest
  // of that key's items until it returns MDB_NOTFOUND.
  for (rc = mdb_cursor_get(c, &k, &d, MDB_SET_KEY); rc == MDB_SUCCESS;
       rc = mdb_cursor_get(c, &k, &d, MDB_NEXT_DUP)) {
    const std::uint64_t key = LoadBE64(static_cast<const std::byte*>(d.mv_data));
    found.emplace_back();
    // Each row named by the index is fetched in the same read-only transaction, so the index and
    // the rows come from one snapshot.
    Check(Find(e, txn, key, found.back()), "index names a missing row");
  }
  Check(rc == MDB_NOTFOUND, "index read ended early");
  mdb_cursor_close(c);
  mdb_txn_abort(txn);
  return found;
}

void PutIndex(Env& e, MDB_txn* txn, std::uint8_t column, std::int64_t value, Key& key) {
  IndexKey ik(column, value);
  MDB_val k = ik.val(), d = key.val();
  // Under MDB_DUPFIXED every data item has the same size, here the 8-byte row key.
  Ok(mdb_put(txn, e.idx, &k, &d, 0), "index put");
}
void DelIndex(Env& e, MDB_txn* txn, std::uint8_t column, std::int64_t value, Key& key) {
  IndexKey ik(column, value);
  MDB_val k = ik.val(), d = key.val();
  // Because the data is given, only this row's entry is deleted, and other rows under the same
  // value stay.
  Ok(mdb_del(txn, e.idx, &k, &d), "index del");
}

}  // namespace

void RunLmdb(const Config& config, Outcome& out) {
  const std::string path = config.dir + "/peers_lmdb.mdb";
  const std::string lock = path + "-lock";
  ::unlink(path.c_str());
  ::unlink(lock.c_str());
  const std::uint64_t n = config.rows;
  const auto sample = SampleKeys(n);
  const auto random = RandomKeys(n);
  Laps laps;

  auto env = std::make_unique<Env>(path, true);
  laps.Lap();

  // All n puts go in one write transaction. The insert lap ends before the commit, so the commit,
  // where the durable write happens, is timed on its own.
  MDB_txn* txn = env->Begin(0);
  Record r;
  std::byte value[kValueSize];
  for (std::uint64_t i = 1; i <= n; ++i) {
    vyke_bench::FillRow(r, i);
    Encode(r, value);
    Key k(i);
    MDB_val kv = k.val(), v{kValueSize, value};
    Ok(mdb_put(txn, env->rows, &kv, &v, 0), "put");
  }
  laps.Lap(out, kInsert);
  Ok(mdb_txn_commit(txn), "commit");
  laps.Lap(out, kCommit);

  txn = env->Begin(MDB_RDONLY);
  for (std::uint64_t key : sample) {
    Check(Find(*env, txn, key, r) && r.Name == NameOf(key), "sample lookup: wrong record");
  }
  mdb_txn_abort(txn);
  laps.Lap(out, kSampleLookups);
  txn = env->Begin(MDB_RDONLY);
  for (std::uint64_t key : random) {
    Check(Find(*env, txn, key, r) && r.Age == static_cast<std::int64_t>(key % 50 + 20),
          "random lookup: wrong record");
  }
  mdb_txn_abort(txn);
  laps.Lap(out, kRandomLookups);

  {
    txn = env->Begin(MDB_RDONLY);
    MDB_cursor* c;
    Ok(mdb_cursor_open(txn, env->rows, &c), "cursor");
    MDB_val k, v;
    std::uint64_t scanned = 0;
    int rc;
    for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      Decode(LoadBE64(static_cast<const std::byte*>(k.mv_data)), v, r);
      Check(r.Age == static_cast<std::int64_t>(r.ID % 50 + 20), "scan: wrong record");
      ++scanned;
    }
    Check(rc == MDB_NOTFOUND && scanned == n, "scan: wrong row count");
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
  }
  laps.Lap(out, kFullScan);

  Check(ScanWhere(*env, kAgeOff, 25).size() == ExpectedAge25(n), "WHERE Age: wrong row count");
  laps.Lap(out, kAgeScan);
  Check(ScanWhere(*env, kScoreOff, 500).size() == ExpectedScore500(n),
        "WHERE Score: wrong row count");
  laps.Lap(out, kScoreScan);

  {
    // The index is built from the rows with a cursor inside the same write transaction that fills
    // "idx", and one commit makes it durable.
    txn = env->Begin(0);
    MDB_cursor* c;
    Ok(mdb_cursor_open(txn, env->rows, &c), "cursor");
    MDB_val k, v;
    int rc;
    for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      Key key(LoadBE64(static_cast<const std::byte*>(k.mv_data)));
      const auto* p = static_cast<const std::byte*>(v.mv_data);
      PutIndex(*env, txn, kAgeColumn, static_cast<std::int64_t>(LoadBE64(p + kAgeOff)), key);
      PutIndex(*env, txn, kScoreColumn, static_cast<std::int64_t>(LoadBE64(p + kScoreOff)), key);
    }
    Check(rc == MDB_NOTFOUND, "index build: scan ended early");
    mdb_cursor_close(c);
    Ok(mdb_txn_commit(txn), "commit");
  }
  laps.Lap(out, kIndexBuild);
  Check(IndexWhere(*env, kAgeColumn, 25).size() == ExpectedAge25(n), "Age index: wrong count");
  laps.Lap(out, kAgeIndexed);
  Check(IndexWhere(*env, kScoreColumn, 500).size() == ExpectedScore500(n),
        "Score index: wrong count");
  laps.Lap(out, kScoreIndexed);

  // Only Dept changes, and Dept is not indexed, so the put overwrites the row with no index
  // change.
  txn = env->Begin(0);
  Check(Find(*env, txn, kUpdatedKey, r), "update: row missing");
  r.Dept = "UPDATED";
  {
    Encode(r, value);
    Key k(kUpdatedKey);
    MDB_val kv = k.val(), v{kValueSize, value};
    Ok(mdb_put(txn, env->rows, &kv, &v, 0), "put");
  }
  Ok(mdb_txn_commit(txn), "commit");
  laps.Lap(out, kUpdate);
  txn = env->Begin(MDB_RDONLY);
  Check(Find(*env, txn, kUpdatedKey, r) && r.Dept == "UPDATED", "update lost");
  mdb_txn_abort(txn);
  laps.Lap();

  txn = env->Begin(0);
  // The row is read first so its Age and Score can name the index entries to delete. Index entries
  // and row go in one transaction and are committed together.
  Check(Find(*env, txn, kDeletedKey, r), "delete: row missing");
  {
    Key k(kDeletedKey);
    DelIndex(*env, txn, kAgeColumn, r.Age, k);
    DelIndex(*env, txn, kScoreColumn, r.Score, k);
    MDB_val kv = k.val();
    // A null data argument deletes the key with its value.
    Ok(mdb_del(txn, env->rows, &kv, nullptr), "del");
  }
  Ok(mdb_txn_commit(txn), "commit");
  laps.Lap(out, kDelete);
  txn = env->Begin(MDB_RDONLY);
  Check(!Find(*env, txn, kDeletedKey, r), "deleted row still found");
  mdb_txn_abort(txn);
  laps.Lap();

  txn = env->Begin(MDB_RDONLY);
  MDB_stat st;
  // ms_entries gives the row count without a scan; after the single delete it should be n - 1.
  Ok(mdb_stat(txn, env->rows, &st), "stat");
  mdb_txn_abort(txn);
  Check(st.ms_entries == n - 1, "count: wrong");
  laps.Lap(out, kCount);
  // Closing before the kClose lap times the close. The unique_ptr's later destructor then finds
  // env null and does nothing.
  env->Close();
  laps.Lap(out, kClose);

  // Opening read-only checks that the committed rows are still there after a fresh open of the
  // file.
  Env env2(path, false);
  txn = env2.Begin(MDB_RDONLY);
  Check(Find(env2, txn, 1, r) && r.Name == NameOf(1), "reopen: wrong record");
  mdb_txn_abort(txn);
  laps.Lap(out, kReopen);
  env2.Close();
  // The size is taken after the second environment is closed and before the file is removed.
  out.file_bytes = FileBytes(path);
  ::unlink(path.c_str());
  ::unlink(lock.c_str());
}

}  // namespace peers
