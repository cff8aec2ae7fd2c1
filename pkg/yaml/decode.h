// Typed decoding of a YAML tree into records described key by key.
//
// A Target says what one value is decoded into: a string, an integer, a
// boolean, a sequence of strings, a struct whose Fields name the key that
// fills each member, or a sequence of such structs. Decode walks a parsed
// document against such a description and follows the usual rules of typed YAML
// decoding: unknown keys are ignored, a null leaves its member as it was,
// aliases are followed and merge keys ("<<") fill what the mapping does not set
// itself. Type errors and repeated keys are collected and decoding goes on, so
// that one pass reports every wrong value at once; structural problems the tree
// cannot be decoded past (a bad tag, an impossible merge, runaway aliasing)
// stop it with a single error.
//
// A Target only points at the members it fills; it owns nothing, and the
// members must outlive it. Decode keeps no state between calls; concurrent
// calls are safe when they fill different members.
#ifndef LARKSPUR_PKG_YAML_DECODE_H_
#define LARKSPUR_PKG_YAML_DECODE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/yaml/yaml.h"

namespace yaml {

// What a YAML value is decoded into.
struct Field;
struct Target {
  enum Kind { kString, kInt, kBool, kStruct, kStrings, kStringMap, kList } kind;
  std::string_view type_name;  // as error lines name it: "int", "string"
  std::string* str = nullptr;
  int64_t* integer = nullptr;
  std::vector<Field> fields;                    // kStruct
  std::vector<std::string>* strings = nullptr;  // kStrings
  bool* boolean = nullptr;                      // kBool
  // kStringMap: the pairs in document order.
  std::vector<std::pair<std::string, std::string>>* pairs = nullptr;
  // kList: sets the number of records, and describes record i.
  std::function<void(size_t)> resize{};
  std::function<Target(size_t)> item{};
};
struct Field {
  std::string_view key;
  Target target;
};

// Any scalar: its text as written (a !!binary scalar's decoded bytes).
Target String(std::string* s);
// An integer within int64; a float is truncated toward zero when the result
// fits.
Target Int(int64_t* i);
// Only the words YAML reads as booleans (true, false and their capitalised
// forms); yes, no, on, off, 1 and 0 are errors.
Target Bool(bool* b);
// A mapping; `name` is the type error lines name ("config.Database").
Target Struct(std::string_view name, std::vector<Field> fields);
// A sequence of strings ("[a, b]"); a null item is an empty string.
Target Strings(std::vector<std::string>* v);
// A sequence of mappings, each decoded into a record of *v that starts at
// its zero value; `describe` gives the Target of one record (a Struct named
// `item_name`). A null item is a zero record; an item of the wrong kind is
// reported and left out. `name` is what error lines call the sequence
// ("[]config.APIKey").
template <typename T, typename Describe>
Target List(std::string_view name, std::vector<T>* v, Describe describe) {
  Target t{Target::kList, name, nullptr, nullptr, {}};
  t.resize = [v](size_t n) { v->resize(n); };
  t.item = [v, describe](size_t i) { return describe((*v)[i]); };
  return t;
}

// A mapping of scalar keys to scalar values ("{a: x, b: y}"), kept as
// (key, value) pairs in document order, each as written; a null value is an
// empty string, a value of the wrong kind is reported and left out. Merge
// keys fill the keys the mapping does not set itself.
Target StringMap(std::vector<std::pair<std::string, std::string>>* pairs);

// Decodes root into target. On success every member named by a key of the
// document is set. Failures:
//   "yaml: unmarshal errors:" and one "\n  line N: ..." per wrong type
//       ("cannot unmarshal !!str `abc` into int") or repeated key
//       ("mapping key \"a\" already defined at line M"), in document order;
//       the members with right values are set all the same
//   one structural error, decoding stopped part way:
//       "yaml: cannot decode !!str `abc` as a !!int" (and other tag errors)
//       "yaml: map merge requires map or sequence of maps as the value"
//       "yaml: anchor 'a' value contains itself"
//       "yaml: document contains excessive aliasing"
errors::Error Decode(const Node& root, const Target& target);

}  // namespace yaml

#endif  // LARKSPUR_PKG_YAML_DECODE_H_
