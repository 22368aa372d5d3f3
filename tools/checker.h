// The structural checker behind `vyke check`: reads every page a database file uses, through the
// page callbacks of a read-only page store, and reports every state that loses or misroutes data
// or that the engine never writes.
//
// What is checked:
//   header       NextFreePage within reach of the file, GlobalFlags zero, TableCount
//   free chain   ids in range, no cycle, free-page images (link, then zeros), count matches
//   directories  table directory pages and entries, schema records and their overflow pages,
//                each table's heap and first data page, index directory pages and records
//   trees        node format, key order within and across nodes, uniform depth, the leaf chain
//                both ways; primary leaf entries name the data page holding their live row;
//                secondary entries name live rows, and each index holds exactly one entry per
//                live row with a value for its field (compared as a multiset fingerprint)
//   chains       compose and time index entry pages: format, order within a page, rows named
//   data pages   records tile 40..UseSize with Count records, MinPK/MaxPK are the smallest and
//                largest key on the page, row images of a known schema version and full length,
//                a primary index's key column holding the row's own key
//   pages        used twice (a page claimed by two owners, or both free and used), referenced
//                outside the allocated range or unreadable (past the end of the file); pages
//                nothing references are counted by kind, and a data page among them holding live
//                rows is a problem (rows no index reaches)
//
// Memory: a kind byte and an owner number per page, and per row index its live row keys (12
// bytes a row) for the cross-checks; pages are viewed one at a time (a tree walk holds one view
// per level) and never kept.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/header_page.h"
#include "core/catalog/index_meta.h"
#include "core/page/page.h"
#include "core/catalog/table.h"

namespace vyke::cli {

class Checker {
 public:
  // `out` receives one line per problem and the summary. `file_pages` is the number of whole
  // pages the file holds.
  Checker(core::HandleDb& handle, const core::HeaderPage& header, std::uint64_t file_pages,
          std::FILE* out);
  ~Checker();

  void Run();
  std::uint64_t problems() const { return problems_; }
  // The first error of a page that could not be read within the file (a failed read, not a
  // damaged page), after Run.
  const std::optional<Error>& read_error() const { return read_error_; }
  // Pages below NextFreePage that nothing reached (no table, index or free chain), after Run.
  const std::vector<core::PageId>& unreferenced_pages() const { return unreferenced_pages_; }

 private:
  enum Kind : std::uint8_t {
    kUnreferenced = 0,
    kTableDir,
    kSchemaOverflow,
    kHeap,
    kFirstData,
    kIndexDir,
    kTreeNode,
    kEntryPage,
    kDataPage,
    kFree,
    kKindCount
  };

  // A secondary index's entries, or the rows that should have entries, as a multiset fingerprint.
  struct Fingerprint {
    std::uint64_t count = 0;
    std::uint64_t sum = 0;
    void Add(core::ConstByteSpan key, std::uint64_t pk);
    bool operator==(const Fingerprint&) const = default;
  };
  struct RowRef {
    std::uint64_t key;
    core::PageId page;
  };
  struct IndexCtx {
    core::IndexMeta meta;
    std::uint32_t owner = 0;    // owner number of its pages
    int serving = -1;           // position (in the table's list) of the row index it uses
    std::size_t key_width = 0;  // width of its field (0: the field is unknown)
    Fingerprint entries;        // secondary: what its entries hold
    Fingerprint expected;       // secondary: what the live rows call for
    std::vector<RowRef> rows;   // row index: its live rows, sorted by key after the walk
    bool walked = false;        // row index: its structure could be read
  };
  struct TableCtx {
    std::unique_ptr<core::Table> table;
    std::string name;
    core::PageId dir_page = 0;
    std::vector<IndexCtx> indexes;
    bool schema_ok = false;
    std::vector<std::uint32_t> row_size;  // by version number: a row image's length (0 = none)
  };
  struct LeafLink {
    core::PageId id, prev, next;
  };

  // ---- Reporting and page ownership (checker.cc).
  void Problem(core::PageId page, const std::string& what);
  std::string OwnerName(std::uint32_t owner) const;
  std::uint32_t NewOwner(std::string name);
  // Claims `id` for `kind`/`owner`; false (with the problem reported) when the id is outside the
  // allocated range or the page already belongs to something else.
  bool Claim(core::PageId id, Kind kind, std::uint32_t owner, const std::string& what);
  // The page, or nullopt with the problem reported.
  std::optional<core::PageRef> View(core::PageId id, const std::string& what);

  void CheckHeader();
  void CheckFreeChain();
  void CheckTableDirectory();
  void CheckTableEntry(core::PageId page, std::uint32_t off, const core::TableInfo& info);
  void CheckSchemaSegments(TableCtx& t, core::PageId page, std::uint32_t off,
                           const core::TableInfo& info, std::uint32_t owner);
  bool CheckSchema(TableCtx& t, const core::Schema& s, const core::TableInfo& info);
  void CheckIndexDirectory(TableCtx& t, core::PageId first, std::uint32_t owner);
  void SweepUnreferenced();
  void PrintSummary();

  // ---- Indexes and rows (checker_index.cc).
  void CheckIndexes(TableCtx& t);
  void WalkPrimary(TableCtx& t, IndexCtx& ix);
  void WalkPrimaryNode(IndexCtx& ix, core::PageId id, int depth, std::optional<std::uint64_t> lo,
                       std::optional<std::uint64_t> hi, bool only_child,
                       std::vector<RowRef>& entries, std::vector<LeafLink>& leaves,
                       std::vector<core::PageId>& leaf_of_entry, int& leaf_depth);
  void WalkTime(TableCtx& t, IndexCtx& ix);
  void WalkSecondary(TableCtx& t, IndexCtx& ix);
  void WalkSecondaryNode(TableCtx& t, IndexCtx& ix, core::PageId id, int depth,
                         const core::Bytes* lo, const core::Bytes* hi, std::size_t el,
                         std::vector<LeafLink>& leaves, int& leaf_depth);
  void WalkCompose(TableCtx& t, IndexCtx& ix);
  void CheckLeafChain(const std::vector<LeafLink>& leaves, const std::string& what);
  // A secondary entry naming row `pk`: it must be a live row of the serving row index.
  void CheckNamedRow(TableCtx& t, IndexCtx& ix, core::PageId page, std::uint64_t pk);
  // The number in the 8-byte key column of a primary index's row image; nullopt for other
  // indexes, another column type, or an image whose version lacks the column.
  std::optional<std::uint64_t> KeyColumnOf(const TableCtx& t, const IndexCtx& ix,
                                           core::ConstByteSpan image) const;
  // Checks a data page of row index `ix` and visits its live rows (row key, stored row). A row of
  // a primary index whose key column holds another number than its row key is reported.
  template <typename Fn>
  void CheckDataPage(TableCtx& t, IndexCtx& ix, core::PageId id, const core::PageRef& page,
                     Fn&& on_row);
  // Feeds one live row of row index `row_index` to the fingerprints of the indexes it serves.
  void ExpectEntries(TableCtx& t, int row_index, std::uint64_t pk, core::ConstByteSpan image);

  core::HandleDb& h_;
  core::HeaderPage header_;
  std::uint64_t file_pages_;
  std::FILE* out_;
  core::PageId limit_ = 0;  // page ids below this are tracked
  std::vector<std::uint8_t> kind_;
  std::vector<std::uint32_t> owner_;
  std::vector<std::string> owner_names_;
  std::optional<Error> read_error_;
  std::uint64_t problems_ = 0;
  std::uint64_t free_pages_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t table_entries_ = 0;
  std::deque<TableCtx> tables_;
  std::uint64_t unreferenced_ = 0;
  std::vector<core::PageId> unreferenced_pages_;
  std::uint64_t unreferenced_by_type_[9] = {};  // by page type byte (0..7, 8 = other)
};

}  // namespace vyke::cli
