// Typed decoding of a YAML tree.
//
// Decoder walks the tree once. Every method returns whether it set its
// target; after a fatal error they return at once.
#include "pkg/yaml/decode.h"

#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pkg/log/log.h"

namespace yaml {

Target String(std::string* s) { return {Target::kString, "string", s, {}, {}}; }
Target Int(int64_t* i) { return {Target::kInt, "int", nullptr, i, {}}; }
Target Bool(bool* b) {
  return {Target::kBool, "bool", nullptr, nullptr, {}, nullptr, b};
}
Target Struct(std::string_view name, std::vector<Field> fields) {
  return {Target::kStruct, name, nullptr, nullptr, std::move(fields)};
}
Target Strings(std::vector<std::string>* v) {
  return {Target::kStrings, "[]string", nullptr, nullptr, {}, v};
}
Target StringMap(std::vector<std::pair<std::string, std::string>>* pairs) {
  Target t{Target::kStringMap, "map[string]string", nullptr, nullptr, {}};
  t.pairs = pairs;
  return t;
}

namespace {

std::string LinePrefix(int line) {
  return "line " + std::to_string(line) + ": ";
}

// Decoding with collected errors.
class Decoder {
 public:
  errors::Error Decode(const Node& root, const Target& target) {
    Unmarshal(root, target);
    if (fatal_) return errors::Error::New(*fatal_);
    if (errors_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& e : errors_) text += "\n  " + e;
    return errors::Error::New(text);
  }

 private:
  // Aliases may share nodes without bound (a few lines of anchors can stand
  // for billions of nodes through merges); once most of the work is spent
  // inside aliases, the document is refused. Merges nest one level per
  // alias, and the nesting is bounded so as not to exhaust the stack.
  static constexpr int kMaxAliasDepth = 500;

  static double AllowedAliasRatio(long decodes) {
    constexpr long kLow = 400000, kHigh = 4000000;
    if (decodes <= kLow) return 0.99;
    if (decodes >= kHigh) return 0.10;
    return 0.99 - 0.89 * (static_cast<double>(decodes - kLow) /
                          static_cast<double>(kHigh - kLow));
  }

  void Fail(std::string text) {
    if (!fatal_) fatal_ = std::move(text);
  }

  // "line N: cannot unmarshal !!tag `value` into type"; the value is left
  // out for collections and cut to 7 bytes and "..." past 10 bytes.
  void TypeError(const Node& n, const Target& t) {
    std::string tag = EffectiveTag(n);
    std::string value;
    if (!IsCollection(n)) {
      value = n.value.size() > 10 ? " `" + n.value.substr(0, 7) + "...`"
                                  : " `" + n.value + "`";
    }
    errors_.push_back(LinePrefix(n.line) + "cannot unmarshal " + tag + value +
                      " into " + std::string(t.type_name));
  }

  bool Unmarshal(const Node& n, const Target& t) {
    if (fatal_) return false;
    ++decodes_;
    if (alias_depth_ > 0) ++alias_decodes_;
    if (alias_decodes_ > 100 && decodes_ > 1000 &&
        static_cast<double>(alias_decodes_) / static_cast<double>(decodes_) >
            AllowedAliasRatio(decodes_)) {
      Fail("yaml: document contains excessive aliasing");
      return false;
    }
    switch (n.kind) {
      case Kind::kAlias:
        return Alias(n, t);
      case Kind::kScalar:
        return Scalar(n, t);
      case Kind::kMapping:
        return Mapping(n, t);
      case Kind::kSequence:
        if (t.kind == Target::kStrings) return Sequence(n, t);
        if (t.kind == Target::kList) return List(n, t);
        TypeError(n, t);
        return false;
    }
    return false;
  }

  // Each item that decodes as a string is kept, in order; a null item
  // gives an empty string, an item of the wrong kind is reported and left
  // out.
  bool Sequence(const Node& n, const Target& t) {
    std::vector<std::string> items;
    for (const Node* child : n.children) {
      std::string item;
      if (Unmarshal(*child, String(&item)) || IsNull(*child)) {
        items.push_back(std::move(item));
      }
      if (fatal_) return false;
    }
    *t.strings = std::move(items);
    return true;
  }

  // Each item decodes into a fresh record, in order; a null item keeps a
  // zero record, an item that is not a mapping is reported and left out.
  bool List(const Node& n, const Target& t) {
    size_t kept = 0;
    t.resize(0);
    for (const Node* child : n.children) {
      t.resize(kept + 1);
      if (Unmarshal(*child, t.item(kept)) || IsNull(*child)) {
        ++kept;
      } else {
        t.resize(kept);
      }
      if (fatal_) return false;
    }
    return true;
  }

  static bool IsNull(const Node& n) {
    const Node& d = n.Deref();
    if (d.kind != Kind::kScalar) return false;
    errors::Result<yaml::Scalar> r = Resolve(d);
    return r.ok() && r->type == Type::kNull;
  }

  bool Alias(const Node& n, const Target& t) {
    if (active_aliases_.count(&n) != 0) {
      Fail("yaml: anchor '" + n.value + "' value contains itself");
      return false;
    }
    if (alias_depth_ >= kMaxAliasDepth) {
      Fail("yaml: document contains excessive aliasing");
      return false;
    }
    active_aliases_.insert(&n);
    ++alias_depth_;
    bool good = Unmarshal(*n.target, t);
    --alias_depth_;
    active_aliases_.erase(&n);
    return good;
  }

  bool Scalar(const Node& n, const Target& t) {
    errors::Result<yaml::Scalar> r = Resolve(n);
    if (!r.ok()) {
      Fail(r.error().text());
      return false;
    }
    const yaml::Scalar& s = *r;
    // A null sets nothing: the member keeps what it had.
    if (s.type == Type::kNull) return false;
    switch (t.kind) {
      case Target::kString:
        *t.str = s.type == Type::kBinary ? s.text : n.value;
        return true;
      case Target::kInt:
        switch (s.type) {
          case Type::kInt:
            *t.integer = s.integer;
            return true;
          case Type::kUint:
            break;  // above the int64 range
          case Type::kFloat:
            // Truncated toward zero when the result is an int64; NaN, the
            // infinities and anything out of range are errors.
            if (s.floating >= -0x1p63 && s.floating < 0x1p63) {
              *t.integer = static_cast<int64_t>(s.floating);
              return true;
            }
            break;
          default:
            break;
        }
        break;
      case Target::kBool:
        if (s.type == Type::kBool) {
          *t.boolean = s.boolean;
          return true;
        }
        break;
      case Target::kStruct:
      case Target::kStrings:
      case Target::kStringMap:
      case Target::kList:
        break;
    }
    TypeError(n, t);
    return false;
  }

  static bool IsCollection(const Node& n) {
    Kind kind = n.Deref().kind;
    return kind == Kind::kSequence || kind == Kind::kMapping;
  }

  // Whether two keys are written alike: the same scalar text, or
  // collections whose items are alike in order, aliases followed. Tags do
  // not count. The walk keeps its own stack, as keys may nest deeply, and
  // visits each pair of nodes once, so an alias that leads back into its
  // own collection ends it.
  static bool SameKey(const Node& a, const Node& b) {
    using Pair = std::pair<const Node*, const Node*>;
    std::vector<Pair> todo = {{&a, &b}};
    std::set<Pair> visited;
    while (!todo.empty()) {
      const Node& x = todo.back().first->Deref();
      const Node& y = todo.back().second->Deref();
      todo.pop_back();
      if (&x == &y || !visited.insert({&x, &y}).second) continue;
      if (x.kind != y.kind || x.value != y.value ||
          x.children.size() != y.children.size()) {
        return false;
      }
      for (size_t i = 0; i < x.children.size(); ++i) {
        todo.push_back({x.children[i], y.children[i]});
      }
    }
    return true;
  }

  // A mapping with a repeated key reports each repetition and decodes
  // nothing; otherwise only a struct can take a mapping.
  bool Mapping(const Node& n, const Target& t) {
    size_t before = errors_.size();
    // (kind, text) of each scalar key seen, with aliases followed, to the
    // key node; sequence and mapping keys are compared item by item.
    std::map<std::pair<Kind, std::string_view>, const Node*> seen;
    std::vector<const Node*> collections;
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const Node* key = n.children[i];
      const Node& k = key->Deref();
      const Node* first = nullptr;
      if (IsCollection(k)) {
        for (const Node* earlier : collections) {
          if (SameKey(*earlier, k)) {
            first = earlier;
            break;
          }
        }
        if (first == nullptr) collections.push_back(key);
      } else {
        auto [it, fresh] = seen.try_emplace({k.kind, k.value}, key);
        if (!fresh) first = it->second;
      }
      if (first != nullptr) {
        errors_.push_back(
            LinePrefix(key->line) + "mapping key " + logging::Quote(k.value) +
            " already defined at line " + std::to_string(first->line));
      }
    }
    if (errors_.size() > before) return false;
    if (t.kind == Target::kStringMap) return MappingStringMap(n, t);
    if (t.kind != Target::kStruct) {
      TypeError(n, t);
      return false;
    }
    return MappingStruct(n, t);
  }

  static bool IsMergeKey(const Node& k) {
    if (k.kind != Kind::kScalar || k.value != "<<") return false;
    if (k.tag == "!!merge") return true;
    return (k.tag.empty() || k.tag == "!") && k.style == Style::kPlain;
  }

  // Calls take(key, name, value) for each scalar key of a mapping that the
  // mappings this one is merged into have not set (theirs win over its
  // own), then merges the "<<" key's mappings into t.
  template <typename Take>
  void EachKey(const Node& n, const Target& t, Take take) {
    std::unordered_set<std::string>* merged = merged_fields_;
    merged_fields_ = nullptr;
    const Node* merge = nullptr;
    Target key_target = String(nullptr);
    for (size_t i = 0; i + 1 < n.children.size() && !fatal_; i += 2) {
      const Node& key = *n.children[i];
      const Node& value = *n.children[i + 1];
      if (IsMergeKey(key)) {
        merge = &value;
        continue;
      }
      // A sequence or a mapping as a key names no setting: an unknown key.
      if (IsCollection(key)) continue;
      std::string name;
      key_target.str = &name;
      if (!Unmarshal(key, key_target)) continue;
      if (merged != nullptr && !merged->insert(name).second) continue;
      take(key, std::move(name), value);
    }
    merged_fields_ = merged;
    if (merge != nullptr && !fatal_) Merge(n, *merge, t);
  }

  bool MappingStruct(const Node& n, const Target& t) {
    std::vector<bool> done(t.fields.size());
    EachKey(n, t, [&](const Node& key, std::string name, const Node& value) {
      for (size_t f = 0; f < t.fields.size(); ++f) {
        if (t.fields[f].key != name) continue;
        if (done[f]) {
          errors_.push_back(LinePrefix(key.line) + "field " + name +
                            " already set in type " + std::string(t.type_name));
        } else {
          done[f] = true;
          Unmarshal(value, t.fields[f].target);
        }
        break;
      }
    });
    return true;
  }

  // Each key with a scalar value (or null: an empty one) becomes a pair.
  bool MappingStringMap(const Node& n, const Target& t) {
    EachKey(n, t, [&](const Node&, std::string name, const Node& value) {
      std::string item;
      if (Unmarshal(value, String(&item)) || IsNull(value)) {
        t.pairs->emplace_back(std::move(name), std::move(item));
      }
    });
    return true;
  }

  // The string a key is known by for merging, if it has one.
  static std::optional<std::string> KeyName(const Node& key) {
    const Node& k = key.Deref();
    if (k.kind != Kind::kScalar) return std::nullopt;
    errors::Result<yaml::Scalar> r = Resolve(k);
    if (!r.ok()) return std::nullopt;
    switch (r->type) {
      case Type::kStr:
      case Type::kOther:
        return k.value;
      case Type::kBinary:
        return r->text;
      default:
        return std::nullopt;
    }
  }

  // "<<: *a" or "<<: [*a, *b]" in parent: the mappings' keys fill what
  // parent and earlier merged mappings have not set.
  void Merge(const Node& parent, const Node& merge, const Target& t) {
    std::unordered_set<std::string>* outer = merged_fields_;
    std::unordered_set<std::string> own;
    if (outer == nullptr) {
      for (size_t i = 0; i + 1 < parent.children.size(); i += 2) {
        if (auto name = KeyName(*parent.children[i])) own.insert(*name);
      }
      merged_fields_ = &own;
    }
    auto want_map = [&] {
      Fail("yaml: map merge requires map or sequence of maps as the value");
    };
    switch (merge.kind) {
      case Kind::kMapping:
        Unmarshal(merge, t);
        break;
      case Kind::kAlias:
        if (merge.target->kind != Kind::kMapping) {
          want_map();
          break;
        }
        Unmarshal(merge, t);
        break;
      case Kind::kSequence:
        for (const Node* item : merge.children) {
          if (item->Deref().kind != Kind::kMapping) {
            want_map();
            break;
          }
          Unmarshal(*item, t);
          if (fatal_) break;
        }
        break;
      default:
        want_map();
    }
    merged_fields_ = outer;
  }

  std::vector<std::string> errors_;
  std::optional<std::string> fatal_;
  std::unordered_set<const Node*> active_aliases_;
  std::unordered_set<std::string>* merged_fields_ = nullptr;
  int alias_depth_ = 0;
  long decodes_ = 0;
  long alias_decodes_ = 0;
};

}  // namespace

errors::Error Decode(const Node& root, const Target& target) {
  return Decoder().Decode(root, target);
}

}  // namespace yaml
