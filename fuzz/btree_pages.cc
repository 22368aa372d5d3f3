// Data pages and the primary-key B+tree read over pages that come from the input:
//   root (1) | K (1, at most 7) | K operations | pages (page_input.h)
// Operations: 0 search, 1 range scan, 2 data page ids, 3 rightmost leaf and append target,
// 4 data page lookups (the page id is the operation's first byte after the code). Keys are
// length-prefixed, so keys shorter than 8 bytes occur too. Every read must end, without reading
// outside a page, whatever the pages hold.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/index/btree/bt_tree.h"
#include "core/index/datapage/data_page.h"
#include "fuzz_input.h"
#include "page_input.h"
#include "support/mem_handle.h"

namespace vyke::fuzz {
namespace {

using namespace vyke::core;

struct Op {
  std::uint8_t code;
  std::uint8_t flags;
  std::uint8_t page;
  std::uint16_t number;
  ConstByteSpan a, b;
};

void ReadDataPage(HandleDb& handle, PageId id, const Op& op) {
  auto view = DataPageView::View(handle, id);
  if (!view) return;
  (void)view->FindRowByPK(op.a);
  (void)view->FindRowByIndexKey(op.a, op.number);
  (void)view->AllDeleted();
  (void)view->GetAllRows();
  (void)view->IsFull(op.number);
  if (auto key = KeyNumber(op.a)) {
    if (auto rec = view->FindRecordByPK(*key, op.flags & 1)) (void)view->RowAt(*rec);
    if (auto rec = view->FindRecordByIndexKey(*key, op.number)) (void)view->RowAt(*rec);
  }
  std::size_t n = 0;
  view->ForEachLiveRow([&](ConstByteSpan row, std::uint32_t) {
    n += row.size();
    return true;
  });
}

void Run(Input& in) {
  const PageId root = in.U8();
  std::vector<Op> ops(in.U8() % 8);
  for (Op& op : ops) {
    op.code = in.U8() % 5;
    op.flags = in.U8();
    op.page = in.U8();
    op.number = in.U16();
    op.a = in.Take(in.U8() % 17);
    op.b = in.Take(in.U8() % 17);
  }
  testing::MemHandle handle;
  LoadPages(in, handle);

  for (const Op& op : ops) {
    switch (op.code) {
      case 0:
        if (auto dp = BTreePKSearch(root, op.a, handle)) ReadDataPage(handle, *dp, op);
        break;
      case 1: {
        std::optional<ConstByteSpan> start, end;
        if (op.flags & 1) start = op.a;
        if (op.flags & 2) end = op.b;
        std::uint32_t rows = 0;
        (void)BTreePKRangeScan(root, handle, start, end, op.flags & 4, op.flags & 8, op.flags & 16,
                               [&](ConstByteSpan row) {
                                 (void)KeyNumber(row);
                                 return ++rows < op.number;
                               });
        break;
      }
      case 2:
        for (PageId dp : GetDataPageIDs(handle, root)) ReadDataPage(handle, dp, op);
        break;
      case 3:
        (void)BTreeFindRightmostLeaf(root, handle);
        (void)FindLastLeafDP(handle, root, op.number, op.a);
        {
          btInsertPoint at;
          (void)btFindInsertPoint(handle, root, op.a, at);
        }
        break;
      default:
        ReadDataPage(handle, op.page, op);
        break;
    }
  }
}

// A tree over `rows` rows of 17-byte stored rows (key, version byte, an 8-byte column), built
// with the engine's own insert; its pages become the seed, with one operation of each kind.
void WriteTreeSeed(const char* dir, const char* name, int rows) {
  testing::MemHandle handle;
  PageId root = 0;
  std::optional<DataPage> dp;
  for (int i = 1; i <= rows; ++i) {
    Bytes row(17);
    StoreBE64(row.data(), static_cast<std::uint64_t>(i));
    row[8] = std::byte{1};
    StoreBE64(row.data() + 9, static_cast<std::uint64_t>(i) * 3);
    if (!dp || dp->IsFull(row.size())) {
      if (dp) dp->Save();
      dp.emplace(DataPage::New(handle));
    }
    if (!dp->AppendRow(row)) return;
    auto r = BTreePKInsert(root, ConstByteSpan(row).first(8), dp->PageID(), handle);
    if (!r) return;
    root = r->root;
  }
  dp->Save();

  Bytes out;
  PutU8(out, static_cast<std::uint8_t>(root));
  PutU8(out, 5);
  const std::uint64_t mid = static_cast<std::uint64_t>(rows) / 2;
  std::byte key[8], hi[8];
  StoreBE64(key, mid);
  StoreBE64(hi, mid + 40);
  for (std::uint8_t code = 0; code < 5; ++code) {
    PutU8(out, code);
    PutU8(out, code == 1 ? 1 | 2 | 4 : 1);
    PutU8(out, 2);
    PutU16(out, code == 1 ? 100 : 17);
    PutU8(out, 8);
    PutBytes(out, key);
    PutU8(out, 8);
    PutBytes(out, hi);
  }
  std::vector<PageId> ids;
  for (PageId id = 0; id < 256; ++id) {
    if (handle.Has(id)) ids.push_back(id);
  }
  PutU8(out, static_cast<std::uint8_t>(ids.size()));
  for (PageId id : ids) PutPage(out, static_cast<std::uint8_t>(id), handle.Page(id));
  WriteSeed(dir, name, out);
}

void WriteSeeds(const char* dir) {
  WriteTreeSeed(dir, "one_leaf", 20);
  WriteTreeSeed(dir, "two_levels", 1500);
}

}  // namespace
}  // namespace vyke::fuzz

VYKE_FUZZ_ENTRY_POINTS(vyke::fuzz::WriteSeeds, vyke::fuzz::Run)
