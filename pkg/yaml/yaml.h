// A YAML reader: the first document of a text as a tree of nodes, and the
// typing of scalars.
//
// Parse runs libyaml's event parser over the text and keeps each node as it
// was written: its kind, its explicit tag (if any), its scalar style, its
// text and the line it starts on. Anchors are resolved while parsing: an
// alias node points at the node that carried the anchor, so a document is a
// graph in which aliases may even point at an enclosing node. Only the first
// document is read; whatever follows it is not looked at.
//
// What a plain scalar means (null, bool, int, float, timestamp or str) is
// decided by Resolve, not by the parser, following the rules YAML 1.1
// readers commonly use: true/false in three spellings, integers in decimal,
// 0x, 0o, 0b and legacy leading-0 octal with optional sign and underscores,
// floats including .inf and .nan, and dates with optional time.
//
// A Document owns all its nodes; node references stay valid as long as the
// Document lives, also after it is moved. Documents are immutable and safe
// to read from several threads.
#ifndef LARKSPUR_PKG_YAML_YAML_H_
#define LARKSPUR_PKG_YAML_YAML_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace yaml {

enum class Kind { kScalar, kSequence, kMapping, kAlias };

// How a node was written. Scalars use the first five; collections kBlock or
// kFlow; aliases kPlain.
enum class Style {
  kPlain,
  kSingleQuoted,
  kDoubleQuoted,
  kLiteral,
  kFolded,
  kBlock,
  kFlow,
};

struct Node {
  Kind kind = Kind::kScalar;
  Style style = Style::kPlain;
  // The tag as written, in short form when it is in the YAML namespace
  // ("!!int" for "!!int" or "!<tag:yaml.org,2002:int>"), otherwise in full
  // ("!local", "!", "tag:example.com,2000:x"). Empty when none was written.
  std::string tag;
  // A scalar's text after quoting, escaping and folding; an alias's anchor
  // name; empty for collections.
  std::string value;
  // The anchor this node defines, or empty.
  std::string anchor;
  // 1-based line of the node's first character (of its tag or anchor when
  // it has one).
  int line = 0;
  // Sequence items in order, or mapping keys and values alternating.
  std::vector<const Node*> children;
  // For an alias, the node that carried the anchor; else null.
  const Node* target = nullptr;

  // The node itself, or the aliased node for an alias.
  const Node& Deref() const { return kind == Kind::kAlias ? *target : *this; }
  // Whether the scalar was quoted or written as a block scalar.
  bool IsQuotedOrBlock() const {
    return style == Style::kSingleQuoted || style == Style::kDoubleQuoted ||
           style == Style::kLiteral || style == Style::kFolded;
  }
};

class Document {
 public:
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The document's content node (for a document holding nothing, a plain
  // empty scalar, which resolves to null).
  const Node& root() const { return *root_; }

 private:
  friend errors::Result<Document> Parse(std::string_view text);
  Document() = default;

  std::vector<std::unique_ptr<Node>> nodes_;
  const Node* root_ = nullptr;
};

// Parses the first document of text (UTF-8, or UTF-16 with a byte order
// mark). Failures:
//   "EOF"                           the text holds no document at all
//   "yaml: line N: <problem>"       a syntax error, N counted from 1
//   "yaml: line N: unknown anchor 'a' referenced"
errors::Result<Document> Parse(std::string_view text);

// Reads all of fd, which was opened from path. A failing read gives
// "yaml: input error: read <path>: <reason>" ("... is a directory").
errors::Result<std::string> ReadAll(int fd, std::string_view path);

// What a scalar resolves to.
enum class Type {
  kNull,
  kBool,
  kInt,        // fits int64: `integer`
  kUint,       // above the int64 range, fits uint64: `uinteger`
  kBigInt,     // an integer that fits neither: no value
  kFloat,      // `floating`
  kTimestamp,  // `text` is the value as written
  kStr,        // `text`
  kBinary,     // !!binary: `text` holds the decoded bytes
  kOther,      // a tag with no typing of its own ("!local", "!!merge"):
               // `text` is the value as written
};

struct Scalar {
  std::string tag;  // the resolved tag: "!!null", "!!int", ... or as written
  Type type = Type::kStr;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t uinteger = 0;
  double floating = 0;
  std::string text;
};

// The value of a plain, untagged scalar with this text. Never fails.
Scalar ResolvePlain(std::string_view text);

// The value of a scalar node with its explicit tag, if any, applied. A
// quoted or block scalar without a tag is a string. Failures, for a tag the
// text does not fit:
//   "yaml: cannot decode !!str `abc` as a !!int"
//   "yaml: !!binary value contains invalid base64 data"
errors::Result<Scalar> Resolve(const Node& scalar);

// The tag a node has once its implicit tag is filled in: the explicit tag
// when one was written (other than the non-specific "!"), else "!!seq",
// "!!map", "!!str" for a quoted or block scalar, or the resolved tag of a
// plain scalar. For an alias, the tag of the aliased node.
std::string EffectiveTag(const Node& node);

// The short form of a tag: "tag:yaml.org,2002:int" becomes "!!int"; any
// other tag is returned unchanged.
std::string ShortTag(std::string_view tag);

}  // namespace yaml

#endif  // LARKSPUR_PKG_YAML_YAML_H_
