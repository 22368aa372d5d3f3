// A database file and a script of operations on it. The input is
//   F (1) | when F is odd: L (4) and L bytes of database file | operations (the rest)
// With F even the database starts as a new, empty file. Each operation is a code byte and its
// operands: insert, update, delete and find a row; a query with a condition tree (cond_input.h),
// sort key, limit and offset; add and drop a column; create an index or a table; commit; close
// and reopen (or discard and reopen); run the structural checker. The file lives in the
// in-memory file system.
//
// Every operation must return, and an error must carry a message. The database is trusted when it
// began empty or its file passed the structural checker; while trusted:
//   - a query returns exactly the rows of a full scan that its condition accepts (always at least:
//     every row it returns is accepted), and its count is the number of rows it returns;
//   - the tables the script created, and the keys of the rows it inserted and did not delete, are
//     there after a close and reopen as of the last commit (a discard drops what came after it),
//     with the table's row count equal to the keys;
//   - the checker finds no problem.
// A failed commit or close ends the trust (the file may then hold either state).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "checker.h"
#include "cond_input.h"
#include "core/db.h"
#include "core/query/query.h"
#include "fuzz_input.h"
#include "support/mem_fs.h"

namespace vyke::fuzz {
namespace {

using namespace vyke::core;

constexpr const char* kPath = "script.db";
constexpr std::size_t kMaxOps = 64;
constexpr std::uint32_t kMaxFile = 1 << 20;

// With VYKE_FUZZ_TRACE set, each operation's error is printed (to read what a finding does).
bool Tracing() {
  static const bool on = std::getenv("VYKE_FUZZ_TRACE") != nullptr;
  return on;
}

// An operation that failed must say why.
void CheckError(const Error& e) {
  if (e.message().empty()) __builtin_trap();
  if (Tracing())
    std::fprintf(stderr, "  error: %.*s\n", static_cast<int>(e.message().size()),
                 e.message().data());
}
template <typename T>
bool Ok(const Result<T>& r) {
  if (!r) CheckError(r.error());
  return r.has_value();
}
bool Ok(const Status& s) {
  if (!s) CheckError(s.error());
  return s.has_value();
}

std::FILE* DevNull() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

// The number of problems the checker reports on the file as it is on disk, or nullopt when the
// file cannot be opened for checking.
std::optional<std::uint64_t> CheckFile(platform::FileSystem& fs) {
  PagerOptions options;
  options.read_only = true;
  options.lock = true;
  options.cache_capacity = 256;
  auto pager = Pager::Open(fs, kPath, options);
  if (!Ok(pager)) return std::nullopt;
  std::optional<std::uint64_t> problems;
  if (Result<std::uint64_t> size = (*pager)->file().Size(); Ok(size)) {
    const std::uint64_t pages = *size > kPageSize4K ? (*size - kPageSize4K) / kPageSize : 0;
    cli::Checker checker(**pager, (*pager)->header(), pages, DevNull());
    checker.Run();
    problems = checker.problems();
  }
  IgnoreError((*pager)->Close(), "read-only: closing only releases the lock");
  return problems;
}

// A row as comparable bytes: each value's column name, kind and contents.
std::string RowKey(const std::vector<FieldValue>& row) {
  std::string out;
  for (const FieldValue& v : row) {
    out.append(v.FieldName);
    out.push_back('\0');
    out.push_back(static_cast<char>(v.Value.index()));
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, ByteString>) {
            out.append(x.bytes);
          } else if constexpr (std::is_same_v<T, std::string>) {
            out.append(x);
          } else if constexpr (!std::is_same_v<T, std::monostate>) {
            out.append(reinterpret_cast<const char*>(&x), sizeof(x));
          }
        },
        v.Value);
    out.push_back('\x01');
  }
  return out;
}

// A value for a column of type `type`: mostly of the kind the column takes.
TypedValue ColumnValue(Input& in, FieldType type) {
  const std::uint8_t choice = in.U8();
  if (choice >= 32) {
    switch (type & 0x7F) {
      case FieldType_1byte:
        return in.U8();
      case FieldType_2byte:
        return static_cast<std::int16_t>(in.U16());
      case FieldType_4byte:
        return static_cast<std::int32_t>(in.U32());
      case FieldType_8byte:
        return std::uint64_t{in.U8()};  // small: the key column takes 0
      default:
        return ByteString{std::string(in.Str())};
    }
  }
  return ReadValue(in, type);
}

class Script {
 public:
  explicit Script(Input& in) : in_(in) {}

  void Run() {
    Bytes file;
    if (in_.U8() % 2 == 1) {
      const std::uint32_t n = in_.U32() % kMaxFile;
      const auto b = in_.Take(n);
      file.assign(b.begin(), b.end());
    }
    if (!file.empty()) {
      fs_.SetBytes(kPath, file);
      const auto problems = CheckFile(fs_);
      trusted_ = problems.has_value() && *problems == 0;
    }
    if (!Open()) return;
    for (std::size_t op = 0; op < kMaxOps && in_.left() > 0 && db_ != nullptr; ++op) Step();
    if (db_ != nullptr) Ok(db_->Close());
  }

 private:
  bool Open() {
    const DBOptions options{.fs = &fs_, .cache_capacity = 64, .dirty_threshold = 0};
    auto db = DB::Open(kPath, options);
    if (!Ok(db)) {
      if (trusted_) __builtin_trap();  // a file that passed the checker, or closed well, opens
      return false;
    }
    db_ = std::move(db).value();
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    return true;
  }

  // A table of the database, or nullptr (the index past them).
  Table* PickTable() {
    const auto& tables = db_->tables().tables();
    const std::size_t i = in_.U8() % (tables.size() + 1);
    if (i == tables.size()) return nullptr;
    Table* t = tables[i].get();
    t->SetOpGate(db_->gate());
    return t;
  }

  // A row key: one the model knows for the table, or any small number.
  std::uint64_t PickKey(Table& t) {
    const std::uint8_t b = in_.U8();
    auto it = live_.find(std::string(t.Name()));
    if (b < 192 && it != live_.end() && !it->second.empty()) {
      auto k = it->second.begin();
      std::advance(k, b % it->second.size());
      return *k;
    }
    return b % 16;
  }

  static Bytes KeyBytes(std::uint64_t key) {
    Bytes out(8);
    StoreBE64(out.data(), key);
    return out;
  }

  std::string PrimaryName(Table& t) { return "pk_" + std::string(t.Name()); }

  std::vector<FieldValue> RowValues(Table& t) {
    std::vector<FieldValue> values;
    for (std::string_view name : t.GetActiveFieldNames()) {
      if (in_.U8() % 8 == 0) continue;  // left out: the column's zero
      values.push_back({name, ColumnValue(in_, t.GetActiveFieldType(name).value_or(0))});
    }
    return values;
  }

  void Step() {
    const std::uint8_t code = in_.U8() % 12;
    if (Tracing()) std::fprintf(stderr, "op %d%s\n", code, trusted_ ? "" : " (untrusted)");
    switch (code) {
      case 0:
        Insert();
        break;
      case 1:
        Update();
        break;
      case 2:
        Delete();
        break;
      case 3:
        Find();
        break;
      case 4:
      case 5:
        RunQuery();
        break;
      case 6:
        AddColumn();
        break;
      case 7:
        DropColumn();
        break;
      case 8:
        CreateIndex();
        break;
      case 9:
        CreateTable();
        break;
      case 10:
        if (Ok(db_->Commit())) {
          durable_ = live_;
        } else {
          trusted_ = false;
        }
        break;
      default:
        if (in_.U8() % 4 == 0) {
          CheckDiskState();
        } else {
          Reopen(in_.U8() % 3 == 0);
        }
    }
  }

  void Insert() {
    Table* t = PickTable();
    if (t == nullptr) return;
    const std::vector<FieldValue> values = RowValues(*t);
    Result<std::uint64_t> key = t->InsertRow(values);
    if (Ok(key)) {
      auto it = live_.find(std::string(t->Name()));
      if (it != live_.end()) {
        if (!it->second.insert(*key).second && trusted_) __builtin_trap();  // a key used twice
      }
    }
  }

  void Update() {
    Table* t = PickTable();
    if (t == nullptr) return;
    const std::uint64_t key = PickKey(*t);
    const std::vector<FieldValue> values = RowValues(*t);
    Ok(t->UpdateRow(PrimaryName(*t), KeyBytes(key), values));
  }

  void Delete() {
    Table* t = PickTable();
    if (t == nullptr) return;
    const std::uint64_t key = PickKey(*t);
    if (Ok(t->DeleteRow(PrimaryName(*t), KeyBytes(key)))) {
      if (auto it = live_.find(std::string(t->Name())); it != live_.end()) it->second.erase(key);
    }
  }

  void Find() {
    Table* t = PickTable();
    if (t == nullptr) return;
    const std::uint64_t key = PickKey(*t);
    const bool found = Ok(t->SearchByIndex(PrimaryName(*t), KeyBytes(key)));
    auto it = live_.find(std::string(t->Name()));
    if (trusted_ && it != live_.end() && found != it->second.contains(key)) __builtin_trap();
  }

  void RunQuery() {
    Table* t = PickTable();
    if (t == nullptr) return;
    std::vector<std::string> names;
    for (const FieldInfo& f : t->Field()) names.push_back(f.FieldName);
    const CondPtr cond = ReadTree(in_, names);
    Query q(*t);
    q.Where(cond);
    const std::uint8_t shape = in_.U8();
    if (shape & 1) q.OrderBy(ReadColumn(in_, names), (shape & 2) != 0);
    const bool cut = (shape & 4) != 0;
    if (cut) q.Limit(in_.U8() % 8).Offset(in_.U8() % 4);

    Result<std::vector<ResultRow>> rows = q.Find();
    Result<std::int64_t> count = q.Count();
    if (!Ok(rows) || !Ok(count)) return;
    if (static_cast<std::int64_t>(rows->size()) != *count) __builtin_trap();

    // The rows of a full scan that the condition accepts.
    std::multiset<std::string> want;
    const Status scanned = Query(*t).fullTableScan([&](ConstByteSpan image) {
      if (cond == nullptr || cond->Match(image, *t)) want.insert(RowKey(t->deserializeRow(image)));
      return true;
    });
    if (!Ok(scanned)) return;
    std::multiset<std::string> got;
    for (const ResultRow& r : *rows) {
      std::string k = RowKey(r);
      if (!want.contains(k)) __builtin_trap();  // a row the condition does not accept
      got.insert(std::move(k));
    }
    if (!trusted_) return;
    if (!cut && got != want) __builtin_trap();
    if (cut) {
      const std::int64_t limit = q.limit(), offset = q.offset();
      const auto total = static_cast<std::int64_t>(want.size());
      const std::int64_t expect = std::min(limit, std::max<std::int64_t>(0, total - offset));
      if (*count != expect) __builtin_trap();
    }
  }

  void AddColumn() {
    Table* t = PickTable();
    if (t == nullptr) return;
    const FieldInfo f{static_cast<FieldType>(in_.U8() % 12), "a" + std::to_string(in_.U8() % 4)};
    Ok(t->AddField(f));
  }

  void DropColumn() {
    Table* t = PickTable();
    if (t == nullptr) return;
    const auto names = t->GetActiveFieldNames();
    const std::size_t i = in_.U8() % (names.size() + 1);
    Ok(t->DropField(i < names.size() ? std::string(names[i]) : "missing"));
  }

  void CreateIndex() {
    Table* t = PickTable();
    if (t == nullptr) return;
    const std::uint8_t kind = in_.U8() % 3;
    const std::uint8_t field = in_.U8() % (t->Field().size() + 1);
    const std::uint8_t type = kind == 0 ? IndexTypePrimary : IndexTypeBTree;
    const std::string name = kind == 0 ? PrimaryName(*t) : "by_" + std::to_string(field);
    OpScope scope(db_->gate());
    Ok(t->CreateIndex(name, type, {&field, 1}));
  }

  void CreateTable() {
    const std::string name = "t" + std::to_string(in_.U8() % 4);
    std::vector<FieldInfo> fields{{FieldType_8byte, "_id"}};
    const std::uint8_t n = in_.U8() % 4;
    for (std::uint8_t i = 0; i < n; ++i) {
      fields.push_back({static_cast<FieldType>(1 + in_.U8() % 10), "f" + std::to_string(i)});
    }
    Result<Table*> t = db_->CreateTable(name, fields);
    if (!Ok(t)) return;
    (*t)->SetOpGate(db_->gate());
    live_[name];
    const std::uint8_t key_field = 0;
    OpScope scope(db_->gate());
    Ok((*t)->CreateIndex(PrimaryName(**t), IndexTypePrimary, {&key_field, 1}));
  }

  // Close (or discard) and open again; the tables and keys of the last commit must be there.
  void Reopen(bool discard) {
    const Status closed = discard ? db_->Discard() : db_->Close();
    db_.reset();
    if (Ok(closed)) {
      if (!discard) durable_ = live_;
    } else {
      trusted_ = false;
    }
    live_ = durable_;
    if (!Open()) return;
    if (!trusted_) return;
    for (auto& [name, keys] : durable_) {
      Table* t = db_->FindTable(name);
      if (t == nullptr) __builtin_trap();
      t->SetOpGate(db_->gate());
      if (t->TotalRows() != keys.size()) __builtin_trap();
      for (std::uint64_t k : keys) {
        if (!Ok(t->SearchByIndex(PrimaryName(*t), KeyBytes(k)))) __builtin_trap();
      }
    }
  }

  // Close, run the checker on the file, open again.
  void CheckDiskState() {
    if (!Ok(db_->Close())) trusted_ = false;
    db_.reset();
    durable_ = live_;
    const auto problems = CheckFile(fs_);
    if (trusted_ && (!problems || *problems != 0)) __builtin_trap();
    Open();
  }

  Input& in_;
  testing::MemFileSystem fs_;
  std::unique_ptr<DB> db_;
  bool trusted_ = true;
  // Tables the script created, with the keys of their rows: as they are now, and as of the last
  // commit.
  std::map<std::string, std::set<std::uint64_t>> live_, durable_;
};

// Seeds: scripts on a new file, and the same scripts on a file holding one table with a primary
// and a secondary index and rows of two schema versions.
Bytes SeedFile() {
  testing::MemFileSystem fs;
  const DBOptions options{.fs = &fs};
  auto db = DB::Open(kPath, options);
  if (!db) return {};
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto t = (*db)->CreateTable(
      "t0", {{FieldType_8byte, "_id"}, {FieldType_2byte, "f0"}, {FieldType_16byte, "f1"}});
  if (!t) return {};
  (*t)->SetOpGate((*db)->gate());
  {
    OpScope scope((*db)->gate());
    const std::uint8_t pk[] = {0}, f0[] = {1};
    if (!(*t)->CreateIndex("pk_t0", IndexTypePrimary, pk)) return {};
    if (!(*t)->CreateIndex("by_1", IndexTypeBTree, f0)) return {};
  }
  for (int i = 0; i < 12; ++i) {
    if (i == 6 && !(*t)->DropField("f1")) return {};
    const std::vector<FieldValue> row{{"f0", std::int16_t(i % 4 - 1)},
                                      {"f1", ByteString{"row" + std::to_string(i)}}};
    if (!(*t)->InsertRow(row)) return {};
  }
  if (!(*db)->Close()) return {};
  return fs.Contents(kPath);
}

void Run(Input& in) { Script(in).Run(); }

void WriteSeeds(const char* dir) {
  // On the first table: create t1 (_id, a 2-byte and a 16-byte column); insert three rows; query
  // f0 >= 1; commit; delete a row; reopen; add a column; insert; create an index on f0; query
  // f0 > 0 and f1 like "a%"; find a row; check.
  Bytes s;
  const auto put = [&s](std::initializer_list<int> bytes) {
    for (int b : bytes) PutU8(s, static_cast<std::uint8_t>(b));
  };
  put({9, 1, 2, 1, 4});
  for (int i = 0; i < 3; ++i) {
    put({0, 0, 1, 200, 0, 1, 200, i, 0, 1, 200, 2, 'a', 'a' + i});
  }
  put({4, 0, 1, 1, FieldType_2byte, 7, 1, 0, 0});
  put({10, 2, 0, 0, 11, 1, 1});
  put({6, 0, FieldType_32byte, 0});
  put({0, 0, 1, 200, 0, 1, 200, 9, 0, 1, 200, 1, 'b', 1, 200, 1, 'c'});
  put({8, 0, 1, 1});
  put({5, 0, 8, 2, 2, 1, FieldType_2byte, 7, 0, 0, 5, 2, 2, 'a', '%', 0});
  put({3, 0, 0, 11, 0});

  Bytes fresh;
  PutU8(fresh, 0);
  PutBytes(fresh, s);
  WriteSeed(dir, "new_file", fresh);

  // On a file holding t0 (a primary and a secondary index on f0, rows of two versions, f1 now
  // dropped): insert two rows, query f0 <= 1 sorted by f0 descending, limit 3; commit; delete a
  // row; discard and reopen; update a row; find it; check.
  const Bytes file = SeedFile();
  Bytes existing;
  PutU8(existing, 1);
  PutU32(existing, static_cast<std::uint32_t>(file.size()));
  PutBytes(existing, file);
  s.clear();
  put({0, 0, 1, 200, 0, 1, 200, 5, 0, 0, 0, 1, 200, 0, 1, 200, 7, 0});
  put({4, 0, 3, 1, FieldType_2byte, 7, 1, 0, 7, 1, 3, 1});
  put({10, 2, 0, 1, 11, 1, 0});
  put({1, 0, 2, 1, 200, 0, 1, 200, 3, 0, 3, 0, 2, 11, 0});
  PutBytes(existing, s);
  WriteSeed(dir, "existing_file", existing);
}

}  // namespace
}  // namespace vyke::fuzz

VYKE_FUZZ_ENTRY_POINTS(vyke::fuzz::WriteSeeds, vyke::fuzz::Run)
