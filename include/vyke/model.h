// Record description: how an application's C++ record types map onto tables, and the tagged value
// that conditions take.
//
// A record is a plain struct whose key comes from a base record:
//
//   struct Employee : vyke::BaseModel {
//     std::string Name;
//     std::int64_t Age = 0;
//     std::string Dept;
//   };
//   VYKE_MODEL(Employee, (vyke::BaseModel), (Name, "32byte"), (Age, ""), (Dept, "dept,16byte"));
//
// The registration sits at namespace scope in the record's own namespace, after the struct. It
// lists the record's parts in column order: `(Base)` embeds a described base record
// (`vyke::BaseModel`, `vyke::TimeSeriesModel` or any other registered struct, whose fields are
// flattened in), and
// `(Member, "annotation")` is one field with its annotation text ("" for none). Members must be
// accessible from namespace scope (public, or the registration a friend).
//
// The annotation is a comma-separated list. Its first element, when it is not empty and not a type
// word, names the column (default: the member's name); the first type word fixes the column type:
// "1byte" "2byte" "4byte" "8byte" "16byte" "32byte" "64byte" "128byte" "256byte" "dynamic". Any
// other element, a misspelt type word ("32bytes", "8Byte") also as the first, and a number type on
// a std::string or byte-vector member make ParseModel (and so UseTable) fail with
// ErrBadAnnotation; the message of a misspelt index element ("idx", "Index", also "idx=NAME" as
// the first element) says how an index is asked for.
// Indexes: the element "index" asks for a secondary index on the member's column, named "by_" and
// the column's name; "index=NAME" asks for an index named NAME, and every member of the record
// that says "index=NAME" with the same NAME is a column of it, in column order (one column: a
// b-tree index; several, up to 16: a compose index, which the engine keys and plans by its first
// column). A member may belong to several indexes. "index" and "index=..." never name the column,
// not even as the first element. An empty NAME, the same index twice on one member, or more than
// 16 columns fail with ErrBadAnnotation; a name longer than the 24 bytes an index name has fails
// with ErrIndexNameTooLong. UseTable creates the indexes a table lacks (see vyke/vyke.h).
// Without a type word the member's C++ type decides:
//   bool, int8_t, uint8_t -> 1byte       int16_t, uint16_t -> 2byte
//   int32_t, uint32_t, float -> 4byte    int64_t, uint64_t, double -> 8byte
//   std::string -> 256byte               std::vector<std::uint8_t>, std::vector<std::byte> ->
//   dynamic
// Other integer types (char, long long, unsigned long long, ...) are accepted only with a type
// word; any other member type does not compile.
//
// Keys: `BaseModel` gives the key column "_id" (member `ID`), `TimeSeriesModel` the key column
// "_ts" (member `TS`), also when they come in through a flattened base; with both, the one listed
// last is the key. A record that embeds neither gets an implicit "_id" key column in front of its
// columns, which no member holds: such records can be inserted, found, scanned and queried, but
// not updated by key (their key is not part of the record). Column names must be unique, and
// "_id" and "_ts" are only for the key columns. A time-series record lists TimeSeriesModel first:
// its time index reads the time from the table's first column, and opening a table whose "_ts"
// comes later fails with core::ErrTimeIndexColumn.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vyke/field_type.h"
#include "vyke/index_type.h"
#include "vyke/result.h"

namespace vyke {

// ---------------------------------------------------------------------------------------------
// Kinds of member values.

// What a record member holds, as far as conversions care. Integer kinds say width and signedness;
// `kText` is std::string, `kBytes` std::vector<std::uint8_t>, `kByteVector` std::vector<std::byte>.
enum class ValueKind : std::uint8_t {
  kOther,  // no conversion exists (never described by the registration; hand-built descriptions)
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kText,
  kBytes,
  kByteVector,
};

// ---------------------------------------------------------------------------------------------
// Run-time description of a record type, produced by VYKE_MODEL.

struct TypeDesc;

// One entry of a registration: a field, or an embedded base record.
struct MemberDesc {
  std::string_view name;  // member name; for an embedded record, its type as written
  std::string_view tag;   // annotation text; empty when there is none
  ValueKind kind = ValueKind::kOther;
  bool in_kind_table = false;  // the member's type has a column type of its own (table above)
  bool settable = true;        // false for const members
  std::string_view type_name;  // the member's type, for messages
  // For an embedded record: its description. Null for fields.
  const TypeDesc& (*embedded)() = nullptr;
  // The member (or base subobject) inside a record of the registered type.
  void* (*at)(void* record) = nullptr;
  // Embedded records only: the base is or derives from BaseModel / TimeSeriesModel.
  bool covers_base_model = false;
  bool covers_time_series = false;
};

struct TypeDesc {
  std::string_view name;
  bool is_struct = false;  // false: a value that is not a record (described for messages only)
  std::span<const MemberDesc> members;
};

// Tag through which a registration is found by argument-dependent lookup.
template <class T>
struct TypeTag {};

template <class T>
const TypeDesc& DescribeType();

// ---------------------------------------------------------------------------------------------
// Registration machinery (used by VYKE_MODEL).

namespace model_detail {

template <class T>
constexpr std::string_view RawTypeName() {
  std::string_view p = __PRETTY_FUNCTION__;  // "... [with T = long long int; ...]" or "[T = ...]"
  std::size_t start = p.find("T = ") + 4;
  std::size_t end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}

template <class F>
struct KindInfo {
  static constexpr ValueKind kind = [] {
    if constexpr (std::is_same_v<F, bool>) {
      return ValueKind::kBool;
    } else if constexpr (std::is_integral_v<F>) {
      constexpr bool s = std::is_signed_v<F>;
      switch (sizeof(F)) {
        case 1:
          return s ? ValueKind::kInt8 : ValueKind::kUint8;
        case 2:
          return s ? ValueKind::kInt16 : ValueKind::kUint16;
        case 4:
          return s ? ValueKind::kInt32 : ValueKind::kUint32;
        case 8:
          return s ? ValueKind::kInt64 : ValueKind::kUint64;
        default:
          return ValueKind::kOther;
      }
    } else if constexpr (std::is_same_v<F, float>) {
      return ValueKind::kFloat32;
    } else if constexpr (std::is_same_v<F, double>) {
      return ValueKind::kFloat64;
    } else if constexpr (std::is_same_v<F, std::string>) {
      return ValueKind::kText;
    } else if constexpr (std::is_same_v<F, std::vector<std::uint8_t>>) {
      return ValueKind::kBytes;
    } else if constexpr (std::is_same_v<F, std::vector<std::byte>>) {
      return ValueKind::kByteVector;
    } else {
      return ValueKind::kOther;
    }
  }();
  static constexpr bool in_table =
      std::is_same_v<F, bool> || std::is_same_v<F, std::int8_t> ||
      std::is_same_v<F, std::uint8_t> || std::is_same_v<F, std::int16_t> ||
      std::is_same_v<F, std::uint16_t> || std::is_same_v<F, std::int32_t> ||
      std::is_same_v<F, std::uint32_t> || std::is_same_v<F, std::int64_t> ||
      std::is_same_v<F, std::uint64_t> || std::is_same_v<F, float> || std::is_same_v<F, double> ||
      std::is_same_v<F, std::string> || std::is_same_v<F, std::vector<std::uint8_t>> ||
      std::is_same_v<F, std::vector<std::byte>>;
  static constexpr std::string_view name = [] {
    if constexpr (std::is_same_v<F, std::string>)
      return std::string_view("std::string");
    else if constexpr (std::is_same_v<F, std::vector<std::uint8_t>>)
      return std::string_view("std::vector<uint8_t>");
    else if constexpr (std::is_same_v<F, std::vector<std::byte>>)
      return std::string_view("std::vector<std::byte>");
    else
      return RawTypeName<F>();
  }();
};

// True when some element of the annotation is a column type word.
constexpr bool TagHasTypeWord(std::string_view tag) {
  constexpr std::string_view kWords[] = {"1byte",  "2byte",  "4byte",   "8byte",   "16byte",
                                         "32byte", "64byte", "128byte", "256byte", "dynamic"};
  while (true) {
    std::size_t comma = tag.find(',');
    std::string_view element = tag.substr(0, comma);
    for (std::string_view w : kWords) {
      if (element == w) return true;
    }
    if (comma == std::string_view::npos) return false;
    tag.remove_prefix(comma + 1);
  }
}

template <class M>
struct MemberPtrTraits;
template <class C, class F>
struct MemberPtrTraits<F C::*> {
  using Field = std::remove_const_t<F>;
  static constexpr bool is_const = std::is_const_v<F>;
};

template <class T, auto M>
void* MemberAt(void* record) {
  return const_cast<void*>(static_cast<const void*>(&(static_cast<T*>(record)->*M)));
}
template <class T, class B>
void* BaseAt(void* record) {
  return static_cast<B*>(static_cast<T*>(record));
}

// Reached at compile time only when a registered member has no conversion rule: the member's type
// needs a type word in its annotation ("8byte", "16byte", ...).
void MemberTypeNeedsAnAnnotationTypeWord();

template <class T, auto M>
consteval MemberDesc FieldEntry(std::string_view name, std::string_view tag) {
  using Traits = MemberPtrTraits<decltype(M)>;
  using K = KindInfo<typename Traits::Field>;
  static_assert(K::kind != ValueKind::kOther,
                "vyke: a registered member must be bool, an integer, float, double, std::string, "
                "std::vector<uint8_t> or std::vector<std::byte>");
  if (!K::in_table && !TagHasTypeWord(tag)) MemberTypeNeedsAnAnnotationTypeWord();
  return MemberDesc{name,    tag,     K::kind,        K::in_table, !Traits::is_const,
                    K::name, nullptr, &MemberAt<T, M>};
}

template <class T, class B>
consteval MemberDesc BaseEntry(std::string_view name);

}  // namespace model_detail

// ---------------------------------------------------------------------------------------------
// The two key records.

// Embedding this gives a record the key column "_id"; the engine assigns keys 1, 2, 3, ...
struct BaseModel {
  std::uint64_t ID = 0;
};
// Embedding this gives a record the key column "_ts", a time stamp chosen by the application.
struct TimeSeriesModel {
  std::uint64_t TS = 0;
};

namespace model_detail {

template <class T, class B>
consteval MemberDesc BaseEntry(std::string_view name) {
  static_assert(std::is_class_v<B> && std::is_base_of_v<B, T>,
                "vyke: an embedded record in a registration must be a base class of the record");
  MemberDesc d{name, {}, ValueKind::kOther, false, true, name, &DescribeType<B>, &BaseAt<T, B>};
  d.covers_base_model = std::is_base_of_v<BaseModel, B>;
  d.covers_time_series = std::is_base_of_v<TimeSeriesModel, B>;
  return d;
}

// A record deriving from a key record must list a base that brings that key along; otherwise its
// key member would silently not be a column.
template <class T, std::size_t N>
consteval bool KeyBasesListed(const MemberDesc (&members)[N]) {
  bool base_model = !std::is_base_of_v<BaseModel, T> || std::is_same_v<T, BaseModel>;
  bool time_series = !std::is_base_of_v<TimeSeriesModel, T> || std::is_same_v<T, TimeSeriesModel>;
  for (const MemberDesc& m : members) {
    base_model = base_model || m.covers_base_model;
    time_series = time_series || m.covers_time_series;
  }
  return base_model && time_series;
}

}  // namespace model_detail

// The description of T: its registration for a struct, and a bare name for any other type.
template <class T>
const TypeDesc& DescribeType() {
  if constexpr (std::is_class_v<T>) {
    return VykeDescribe(TypeTag<T>{});  // no matching function: T has no VYKE_MODEL registration
  } else {
    static constexpr TypeDesc kDesc{model_detail::KindInfo<T>::name, false, {}};
    return kDesc;
  }
}

// ---------------------------------------------------------------------------------------------
// The registration macro.

#define VYKE_PP_CAT_(a, b) a##b
#define VYKE_PP_CAT(a, b) VYKE_PP_CAT_(a, b)
#define VYKE_PP_THIRD_(a, b, c, ...) c
#define VYKE_PP_IS_PAIR(...) VYKE_PP_THIRD_(__VA_ARGS__, 1, 0, )
#define VYKE_PP_UNPAREN(...) __VA_ARGS__
#define VYKE_PP_PARENS ()
#define VYKE_PP_EXPAND(...) \
  VYKE_PP_EXPAND3(VYKE_PP_EXPAND3(VYKE_PP_EXPAND3(VYKE_PP_EXPAND3(__VA_ARGS__))))
#define VYKE_PP_EXPAND3(...) \
  VYKE_PP_EXPAND2(VYKE_PP_EXPAND2(VYKE_PP_EXPAND2(VYKE_PP_EXPAND2(__VA_ARGS__))))
#define VYKE_PP_EXPAND2(...) \
  VYKE_PP_EXPAND1(VYKE_PP_EXPAND1(VYKE_PP_EXPAND1(VYKE_PP_EXPAND1(__VA_ARGS__))))
#define VYKE_PP_EXPAND1(...) \
  VYKE_PP_EXPAND0(VYKE_PP_EXPAND0(VYKE_PP_EXPAND0(VYKE_PP_EXPAND0(__VA_ARGS__))))
#define VYKE_PP_EXPAND0(...) __VA_ARGS__
// Applies m(T, entry) to each entry. Each rescan (4^4 of them) expands one more entry, so a
// registration holds up to 256 entries.
#define VYKE_PP_FOR_EACH(m, T, ...) \
  __VA_OPT__(VYKE_PP_EXPAND(VYKE_PP_FOR_EACH_STEP(m, T, __VA_ARGS__)))
#define VYKE_PP_FOR_EACH_STEP(m, T, e, ...) \
  m(T, e) __VA_OPT__(VYKE_PP_FOR_EACH_AGAIN VYKE_PP_PARENS(m, T, __VA_ARGS__))
#define VYKE_PP_FOR_EACH_AGAIN() VYKE_PP_FOR_EACH_STEP

#define VYKE_MODEL_ENTRY_1(T, member, tag) \
  ::vyke::model_detail::FieldEntry<T, &T::member>(#member, tag),
#define VYKE_MODEL_ENTRY_0(T, base) ::vyke::model_detail::BaseEntry<T, base>(#base),
#define VYKE_MODEL_ENTRY_(T, ...) \
  VYKE_PP_CAT(VYKE_MODEL_ENTRY_, VYKE_PP_IS_PAIR(__VA_ARGS__))(T, __VA_ARGS__)
#define VYKE_MODEL_ENTRY(T, e) VYKE_MODEL_ENTRY_(T, VYKE_PP_UNPAREN e)

// Registers record type `Type` (see the top of this file). Use at namespace scope, in Type's own
// namespace.
#define VYKE_MODEL(Type, ...)                                                                 \
  inline const ::vyke::TypeDesc& VykeDescribe(::vyke::TypeTag<Type>) {                        \
    static constexpr ::vyke::MemberDesc kMembers[] = {                                        \
        VYKE_PP_FOR_EACH(VYKE_MODEL_ENTRY, Type, __VA_ARGS__)::vyke::MemberDesc{}};           \
    static_assert(::vyke::model_detail::KeyBasesListed<Type>(kMembers),                       \
                  "vyke: " #Type                                                              \
                  " derives from a key record (BaseModel or TimeSeriesModel) "                \
                  "that its registration does not list");                                     \
    static constexpr ::vyke::TypeDesc kDesc{                                                  \
        #Type, true, std::span<const ::vyke::MemberDesc>(kMembers, std::size(kMembers) - 1)}; \
    return kDesc;                                                                             \
  }                                                                                           \
  static_assert(true, "")

VYKE_MODEL(BaseModel, (ID, "_id"));
VYKE_MODEL(TimeSeriesModel, (TS, "_ts"));

// The descriptions against which embedded records are recognised as key records.
inline const TypeDesc* const baseModelType = &DescribeType<BaseModel>();
inline const TypeDesc* const timeSeriesModelType = &DescribeType<TimeSeriesModel>();

// ---------------------------------------------------------------------------------------------
// The description of a record type as columns.

// Where a field's member lies in a record, found once when the model is described.
struct MemberRef {
  std::ptrdiff_t offset = -1;  // byte offset in the record; -1: the record has no such member
  ValueKind kind = ValueKind::kOther;
  bool settable = false;
  bool found() const { return offset >= 0; }
};

// One column.
struct FieldDef {
  std::string Name;     // the record field's name
  std::string ColName;  // the column's name in the table
  core::FieldType FieldType = 0;
  ::vyke::ValueKind ValueKind = ::vyke::ValueKind::kOther;  // kind of the described member
  // Regular field: position among the regular fields (0-based, flattened fields counted); key
  // field: the length of AllFields when it was added.
  int Index = 0;
  // The member that conversions read and write for this column: the shallowest member named
  // `Name` (it is the described member unless a shallower one has the same name).
  MemberRef Member;
  // The indexes the annotation puts this column in, by name ("index", "index=NAME").
  std::vector<std::string> IndexNames;
};

// A secondary index the record asks for: its name and its columns (column names, in order).
struct IndexDef {
  std::string Name;
  std::vector<std::string> Columns;
};

// A record type as a table. Engine values built from it borrow the column names (`ColName`) of
// its FieldDefs: keep the ModelInfo alive and in place while they are used.
struct ModelInfo {
  std::vector<FieldDef> Fields;     // regular (non-key) columns, declaration order
  std::vector<FieldDef> AllFields;  // every column including the key, column order
  std::string PKField = "_id";      // "_id" or "_ts"
  int PKIndex = 0;                  // position of the key column in AllFields
  bool IsTimeSeries = false;
  std::vector<core::FieldInfo> CoreFields;  // the engine's column list, from AllFields
  std::uint8_t CorePKField = 0;             // PKIndex as the engine's column position
  const TypeDesc* StructType = nullptr;
  bool PKInStruct = false;  // the key column is a member of the record (a key record embedded)
  std::vector<IndexDef> Indexes;  // from the annotations, in order of their first column

  // The type of the key index: time index for time series, primary index otherwise.
  core::IndexType GetIndexType() const;
};

// Errors of the record description. Formatted variants carry the details:
// "vyke: obj must be a struct, got int", "unsupported type: long long int".
inline constexpr ErrorKind ErrNotStruct{"vyke: obj must be a struct"};
inline constexpr ErrorKind ErrUnsupportedType{"unsupported type"};
// Two columns of one record with the same name (the second would never be stored), or a regular
// column named like a key column ("_id", "_ts").
inline constexpr ErrorKind ErrDuplicateColumn{"vyke: duplicate column"};
// An annotation element that is not a column type where only a type may stand (after the first
// element, or a misspelt type word such as "32bytes" anywhere), or a type word that does not suit
// the member ("8byte" on a std::string).
inline constexpr ErrorKind ErrBadAnnotation{"vyke: bad annotation"};
// An index name from an annotation ("by_" and the column, or "index=NAME") longer than the 24
// bytes the file keeps for an index name.
inline constexpr ErrorKind ErrIndexNameTooLong{"vyke: index name too long"};

// Describes a record type. `probe` is a record of that type used to locate members (their
// offsets are the same in every record of the type); without one, columns are described but no
// member is bound. Errors: "vyke: obj must be a struct, got %s"; "field %s: %w" around
// "unsupported type: %s" for a top-level field; "unsupported type: %s" alone inside an embedded
// record.
Result<ModelInfo> ParseModel(const TypeDesc& type, const void* probe = nullptr);

// Describes T (one level of pointer is followed: ParseModel<Record*>() describes Record).
template <class T>
Result<ModelInfo> ParseModel() {
  using R = std::remove_cv_t<std::remove_pointer_t<std::remove_cvref_t<T>>>;
  if constexpr (std::is_class_v<R>) {
    static_assert(std::is_default_constructible_v<R>,
                  "vyke: a record type must be default-constructible");
    const R probe{};
    return ParseModel(DescribeType<R>(), &probe);
  } else {
    return ParseModel(DescribeType<R>());
  }
}
template <class T>
Result<ModelInfo> ParseModel(const T& /*obj*/) {
  return ParseModel<T>();
}

// ---------------------------------------------------------------------------------------------
// Condition values.

// A value given to a condition (`Where`): built implicitly from C++ numbers, strings and byte
// vectors, and converted to a column's kind when the condition is built.
class Value {
 public:
  using Bytes = std::vector<std::byte>;
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes>;

  Value() = default;
  Value(bool b) : v_(b) {}  // NOLINT: implicit by design
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>)
      v_ = static_cast<std::int64_t>(i);
    else
      v_ = static_cast<std::uint64_t>(i);
  }
  Value(float f) : v_(static_cast<double>(f)) {}     // NOLINT
  Value(double d) : v_(d) {}                         // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const std::vector<std::uint8_t>& b)          // NOLINT
      : v_(Bytes(reinterpret_cast<const std::byte*>(b.data()),
                 reinterpret_cast<const std::byte*>(b.data()) + b.size())) {}
  Value(Bytes b) : v_(std::move(b)) {}  // NOLINT

  const Storage& storage() const { return v_; }
  // "none", "bool", "int64", "uint64", "float64", "text" or "bytes".
  std::string_view KindName() const;

 private:
  Storage v_;
};

// A condition's text value that names no number, given for a numeric column.
inline constexpr ErrorKind ErrNotANumber{"vyke: condition value is not a number"};

// Record values refused on insert and update (they would not read back unchanged). A text or byte
// string longer than its column, and a value of a kind its column cannot take, are reported with
// the engine's kinds (vyke/errors.h: ErrValueTooLong, ErrValueKind).
// A number outside the range its column holds for its member.
inline constexpr ErrorKind ErrNumberOutOfRange{"vyke: number out of its column's range"};
// A fractional, infinite or NaN number for an integer column.
inline constexpr ErrorKind ErrNotAnInteger{"vyke: number is not an integer"};
// A text with a zero byte before its last non-zero byte: a text member reads a column up to its
// first zero byte, so the rest would be lost. (Trailing zero bytes only pad the column.)
inline constexpr ErrorKind ErrTextHasZero{"vyke: text holds a zero byte before its end"};

}  // namespace vyke
