#include "model/model_info.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/catalog/index_meta.h"

namespace vyke {
namespace {

struct TypeWord {
  std::string_view word;
  core::FieldType type;
};
constexpr std::array<TypeWord, 10> kTypeWords{{
    {"1byte", core::FieldType_1byte},
    {"2byte", core::FieldType_2byte},
    {"4byte", core::FieldType_4byte},
    {"8byte", core::FieldType_8byte},
    {"16byte", core::FieldType_16byte},
    {"32byte", core::FieldType_32byte},
    {"64byte", core::FieldType_64byte},
    {"128byte", core::FieldType_128byte},
    {"256byte", core::FieldType_256byte},
    {"dynamic", core::FieldType_Dynamicbyte},
}};

bool IsKeyRecord(const TypeDesc& t) { return &t == baseModelType || &t == timeSeriesModelType; }

// The key column of BaseModel ("ID", "_id") or TimeSeriesModel ("TS", "_ts").
FieldDef keyField(bool time_series, int index) {
  return FieldDef{std::string(time_series ? "TS" : "ID"),
                  std::string(time_series ? "_ts" : "_id"),
                  core::FieldType_8byte,
                  ValueKind::kUint64,
                  index,
                  MemberRef{}};
}

// Appends the key column of an embedded key record; the last key record embedded names the key.
void addKeyField(ModelInfo& info, bool time_series) {
  FieldDef key = keyField(time_series, static_cast<int>(info.AllFields.size()));
  info.IsTimeSeries = time_series;
  info.PKField = key.ColName;
  info.PKInStruct = true;
  info.PKIndex = key.Index;
  info.AllFields.push_back(std::move(key));
}

void addRegularField(ModelInfo& info, FieldDef fd, int& fieldIdx) {
  info.Fields.push_back(fd);
  info.AllFields.push_back(std::move(fd));
  ++fieldIdx;
}

std::optional<MemberRef> findIn(const TypeDesc& type, std::string_view name, void* here,
                                const char* top) {
  for (const MemberDesc& m : type.members) {
    if (m.embedded != nullptr || m.name != name) continue;
    MemberRef ref;
    ref.kind = m.kind;
    ref.settable = m.settable;
    if (m.at != nullptr && here != nullptr) {
      ref.offset = static_cast<const char*>(m.at(here)) - top;
    }
    return ref;
  }
  for (const MemberDesc& m : type.members) {
    if (m.embedded == nullptr) continue;
    void* base = (m.at != nullptr && here != nullptr) ? m.at(here) : nullptr;
    if (auto ref = findIn(m.embedded(), name, base, top)) return ref;
  }
  return std::nullopt;
}

}  // namespace

core::IndexType ModelInfo::GetIndexType() const {
  return IsTimeSeries ? core::IndexTypeTime : core::IndexTypePrimary;
}

std::vector<std::string> parseTag(std::string_view tag) {
  std::vector<std::string> out;
  std::string current;
  for (char c : tag) {
    if (c == ',') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::optional<core::FieldType> tagToFieldType(std::string_view word) {
  for (const TypeWord& w : kTypeWords) {
    if (w.word == word) return w.type;
  }
  return std::nullopt;
}

std::string_view fieldTypeWord(core::FieldType type) {
  for (const TypeWord& w : kTypeWords) {
    if (w.type == type) return w.word;
  }
  return {};
}

namespace {

// A word meant as a column type but not one: digits then "byte"/"bytes" in any letter case, or a
// type word in other letter case.
bool looksLikeTypeWord(std::string_view word) {
  std::string lower;
  for (char c : word) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "dynamic") return true;
  std::string_view w = lower;
  if (w.ends_with("bytes")) {
    w.remove_suffix(5);
  } else if (w.ends_with("byte")) {
    w.remove_suffix(4);
  } else {
    return false;
  }
  while (!w.empty() && w.back() == ' ') w.remove_suffix(1);
  return !w.empty() && w.find_first_not_of("0123456789") == std::string_view::npos;
}

// True for a word that was likely meant as "index" or "index=NAME": a short or plural form or
// another letter case ("idx", "Index", "indexed", "idx=by_age").
bool looksLikeIndexWord(std::string_view word) {
  std::string head;
  for (char c : word.substr(0, word.find_first_of("=:"))) {
    if (c != ' ') head += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return head == "idx" || head == "indx" || head == "ndx" || head == "ix" ||
         (head.starts_with("index") && head.size() <= 7) || head == "indices";
}

// The record's indexes from its columns' annotations, grouped by name in column order.
Status collectIndexes(ModelInfo& info) {
  for (const FieldDef& f : info.AllFields) {
    for (const std::string& name : f.IndexNames) {
      // The name is stored in 24 bytes; a longer one could not be found again by name.
      if (name.size() > core::kIndexNameSize) {
        return Error(ErrIndexNameTooLong, "vyke: field " + f.Name + ": index name " + name +
                                              " has " + std::to_string(name.size()) +
                                              " bytes, at most " +
                                              std::to_string(core::kIndexNameSize) + " fit");
      }
      auto it = std::find_if(info.Indexes.begin(), info.Indexes.end(),
                             [&](const IndexDef& d) { return d.Name == name; });
      if (it == info.Indexes.end()) {
        info.Indexes.push_back(IndexDef{name, {}});
        it = info.Indexes.end() - 1;
      }
      if (it->Columns.size() == core::kIndexMaxFields) {
        return Error(ErrBadAnnotation, "vyke: index " + name + " has more than " +
                                           std::to_string(core::kIndexMaxFields) + " columns");
      }
      it->Columns.push_back(f.ColName);
    }
  }
  return OkStatus();
}

}  // namespace

std::optional<core::FieldType> kindToFieldType(ValueKind kind) {
  switch (kind) {
    case ValueKind::kBool:
    case ValueKind::kInt8:
    case ValueKind::kUint8:
      return core::FieldType_1byte;
    case ValueKind::kInt16:
    case ValueKind::kUint16:
      return core::FieldType_2byte;
    case ValueKind::kInt32:
    case ValueKind::kUint32:
    case ValueKind::kFloat32:
      return core::FieldType_4byte;
    case ValueKind::kInt64:
    case ValueKind::kUint64:
    case ValueKind::kFloat64:
      return core::FieldType_8byte;
    case ValueKind::kText:
      return core::FieldType_256byte;
    case ValueKind::kBytes:
    case ValueKind::kByteVector:
      return core::FieldType_Dynamicbyte;
    case ValueKind::kOther:
      break;
  }
  return std::nullopt;
}

Result<FieldDef> parseField(const MemberDesc& field, int idx) {
  FieldDef fd;
  fd.Name = std::string(field.name);
  fd.ColName = fd.Name;
  fd.ValueKind = field.kind;
  fd.Index = idx;
  if (!field.tag.empty()) {
    std::vector<std::string> elements = parseTag(field.tag);
    std::optional<core::FieldType> type;
    std::string type_word;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const std::string& e = elements[i];
      if (e == "index" || e.starts_with("index=")) {
        // The default name is made from the column's name, which a later element cannot change
        // (only the first element names the column): it is filled in once the loop is done.
        std::string name = e == "index" ? std::string() : e.substr(6);
        if (e != "index" && name.empty()) {
          return Error(ErrBadAnnotation, "vyke: field " + fd.Name + ": \"index=\" needs a name");
        }
        fd.IndexNames.push_back(std::move(name));
        continue;
      }
      if (auto t = tagToFieldType(e)) {
        if (!type) {
          type = t;
          type_word = e;
        }
        continue;
      }
      // Only the first element may name the column; a type word spelt wrongly there ("32bytes",
      // "8Byte") would silently become the column's name and leave the default width.
      // The same for a misspelt "index=NAME" ("idx=by_age"), which no column name resembles.
      if (i == 0 && !e.empty() && !looksLikeTypeWord(e) &&
          !(e.find('=') != std::string::npos && looksLikeIndexWord(e))) {
        fd.ColName = e;
        continue;
      }
      if (e.empty()) continue;
      return Error(ErrBadAnnotation,
                   "vyke: field " + fd.Name + ": \"" + e +
                       "\" is not a column type (1byte 2byte 4byte 8byte 16byte 32byte 64byte "
                       "128byte 256byte dynamic)" +
                       (looksLikeIndexWord(e) ? "; an index is asked for with \"index\" or "
                                                "\"index=NAME\""
                                              : ""));
    }
    for (std::string& n : fd.IndexNames) {
      if (n.empty()) n = "by_" + fd.ColName;
    }
    for (std::size_t i = 0; i < fd.IndexNames.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (fd.IndexNames[i] == fd.IndexNames[j]) {
          return Error(ErrBadAnnotation, "vyke: field " + fd.Name + ": index " + fd.IndexNames[i] +
                                             " is asked for twice");
        }
      }
    }
    if (type) {
      // A text or byte string has no number to give a number column: it would store 0.
      const bool bytes_member = field.kind == ValueKind::kText || field.kind == ValueKind::kBytes ||
                                field.kind == ValueKind::kByteVector;
      if (bytes_member && *type <= core::FieldType_8byte) {
        return Error(ErrBadAnnotation, "vyke: field " + fd.Name + ": " + type_word +
                                           " is a number column and cannot hold its " +
                                           std::string(field.type_name) + " member");
      }
      fd.FieldType = *type;
      return fd;
    }
  }
  // Only the exact C++ types of the kind table have a column type of their own: a `long long`
  // or `char` member must say its width.
  if (field.in_kind_table) {
    if (auto t = kindToFieldType(field.kind)) {
      fd.FieldType = *t;
      return fd;
    }
  }
  return Error(ErrUnsupportedType, "unsupported type: " + std::string(field.type_name));
}

Status parseEmbeddedFields(const TypeDesc& type, ModelInfo& info, int& fieldIdx) {
  for (const MemberDesc& m : type.members) {
    if (m.embedded != nullptr) {
      const TypeDesc& sub = m.embedded();
      if (IsKeyRecord(sub)) {
        addKeyField(info, &sub == timeSeriesModelType);
      } else if (sub.is_struct) {
        VYKE_TRY(parseEmbeddedFields(sub, info, fieldIdx));
      }
      continue;
    }
    VYKE_ASSIGN_OR_RETURN(FieldDef fd, parseField(m, fieldIdx));
    addRegularField(info, std::move(fd), fieldIdx);
  }
  return OkStatus();
}

std::optional<MemberRef> findField(const TypeDesc& type, std::string_view name,
                                   const void* record) {
  void* top = const_cast<void*>(record);
  return findIn(type, name, top, static_cast<const char*>(record));
}

std::optional<MemberRef> findSettableField(const TypeDesc& type, std::string_view name,
                                           const void* record) {
  auto ref = findField(type, name, record);
  if (ref && !ref->settable) return std::nullopt;
  return ref;
}

Result<ModelInfo> ParseModel(const TypeDesc& type, const void* probe) {
  if (!type.is_struct) {
    return Error(ErrNotStruct, "vyke: obj must be a struct, got " + std::string(type.name));
  }
  ModelInfo info;
  info.StructType = &type;
  int fieldIdx = 0;
  for (const MemberDesc& m : type.members) {
    if (m.embedded != nullptr) {
      const TypeDesc& sub = m.embedded();
      if (IsKeyRecord(sub)) {
        addKeyField(info, &sub == timeSeriesModelType);
      } else if (sub.is_struct) {
        VYKE_TRY(parseEmbeddedFields(sub, info, fieldIdx));
      }
      continue;
    }
    auto fd = parseField(m, fieldIdx);
    if (!fd) {
      std::string msg = "field " + std::string(m.name) + ": " + std::string(fd.error().message());
      return Error::Wrap(std::move(msg), std::move(fd).error());
    }
    addRegularField(info, std::move(*fd), fieldIdx);
  }

  // No key record anywhere: the implicit key column "_id" goes in front. No member holds it, so
  // records of such a type cannot name their key (Update by key is impossible), but their rows
  // still get proper keys instead of the first column standing in for one.
  if (!info.PKInStruct) {
    info.AllFields.insert(info.AllFields.begin(), keyField(false, 0));
    info.PKField = "_id";
    info.PKIndex = 0;
    info.IsTimeSeries = false;
  }

  // "_id" and "_ts" belong to the key columns, and column names must be unique: the engine stores
  // the first of two values of the same name, so the second column would never hold anything.
  for (const FieldDef& f : info.Fields) {
    if (f.ColName == "_id" || f.ColName == "_ts") {
      return Error(ErrDuplicateColumn,
                   "vyke: field " + f.Name + ": column " + f.ColName + " is reserved for the key");
    }
  }
  for (std::size_t i = 0; i < info.AllFields.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (info.AllFields[j].ColName == info.AllFields[i].ColName) {
        return Error(ErrDuplicateColumn, "vyke: duplicate column " + info.AllFields[i].ColName +
                                             " (field " + info.AllFields[i].Name + ")");
      }
    }
  }

  VYKE_TRY(collectIndexes(info));

  // Bind each column to its member once, so conversions never look a name up per row.
  auto bind = [&](FieldDef& f) {
    if (auto ref = findField(type, f.Name, probe)) f.Member = *ref;
  };
  for (FieldDef& f : info.Fields) bind(f);
  for (std::size_t i = 0; i < info.AllFields.size(); ++i) {
    if (!info.PKInStruct && i == 0) continue;  // the implicit key: no member holds it
    bind(info.AllFields[i]);
  }
  info.CoreFields.reserve(info.AllFields.size());
  for (const FieldDef& f : info.AllFields) {
    info.CoreFields.push_back(core::FieldInfo{f.FieldType, f.ColName});
  }
  info.CorePKField = static_cast<std::uint8_t>(info.PKIndex);
  return info;
}

}  // namespace vyke
