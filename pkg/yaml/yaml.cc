// The node tree over libyaml's event parser.
//
// The tree is built without recursion (an explicit stack of open
// collections) and nodes live in one flat vector, so neither building nor
// destroying a document depends on how deeply it nests.
#include "pkg/yaml/yaml.h"

#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_map>

namespace yaml {
namespace {

// Owns a libyaml parser.
class Parser {
 public:
  // libyaml keeps a pointer into text rather than a copy, so text must stay alive until parsing
  // ends. The input is set only after a successful initialization, and the destructor deletes the
  // parser only in that case.
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(
          &parser_, reinterpret_cast<const unsigned char*>(text.data()),
          text.size());
    }
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
  bool ok_ = false;
};

// Owns one event.
class Event {
 public:
  // Zeroed so that the destructor may call yaml_event_delete even on an event that no parse has
  // filled in.
  Event() { std::memset(&event_, 0, sizeof event_); }
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_;
};

// An absent tag or anchor is a null pointer in libyaml, and building a std::string from null is
// undefined, so null becomes the empty string.
std::string Text(const yaml_char_t* s) {
  return s == nullptr ? std::string() : reinterpret_cast<const char*>(s);
}

int Line(const yaml_mark_t& mark) {
  return mark.line >= static_cast<size_t>(INT_MAX)
             ? INT_MAX
             : static_cast<int>(mark.line) + 1;
}

// The text of a parse failure: "yaml: line N: problem". Reader errors
// (invalid encoding, control characters) carry only a byte offset, from
// which the line is counted.
errors::Error SyntaxError(const yaml_parser_t& p, std::string_view text) {
  std::string problem =
      p.problem != nullptr ? p.problem : "unknown problem parsing YAML content";
  int line;
  if (p.error == YAML_READER_ERROR) {
    size_t end = std::min(p.problem_offset, text.size());
    size_t breaks = static_cast<size_t>(
        std::count(text.begin(), text.begin() + static_cast<long>(end), '\n'));
    line = breaks >= static_cast<size_t>(INT_MAX)
               ? INT_MAX
               : static_cast<int>(breaks) + 1;
  } else {
    line = Line(p.problem_mark);
  }
  return errors::Error::New("yaml: line " + std::to_string(line) + ": " +
                            problem);
}

Style ScalarStyle(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return Style::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return Style::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return Style::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE:
      return Style::kFolded;
    default:
      return Style::kPlain;
  }
}

}  // namespace

std::string ShortTag(std::string_view tag) {
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  // substr stops at the end of the tag, so a tag shorter than the prefix simply compares unequal.
  if (tag.substr(0, kPrefix.size()) == kPrefix) {
    return "!!" + std::string(tag.substr(kPrefix.size()));
  }
  return std::string(tag);
}

// Pulls events one at a time: a scalar or alias adds a node, a collection start adds one and
// pushes it on `open`, and a collection end pops it. For "a: [1, 2]" the mapping gets the children
// a and the sequence, and the sequence gets 1 and 2.
errors::Result<Document> Parse(std::string_view text) {
  Parser parser(text);
  if (!parser.ok()) return errors::Error::New("yaml: out of memory");

  Document doc;
  // The pointers survive growth of nodes_, which moves the unique_ptrs and not the nodes. An
  // anchor defined twice is overwritten here, so later aliases get the newer node while earlier
  // ones keep their target.
  std::unordered_map<std::string, const Node*> anchors;
  std::vector<Node*> open;  // collections whose end has not been seen

  auto add = [&](Kind kind, const yaml_event_t& ev, const yaml_char_t* tag,
                 const yaml_char_t* anchor) {
    doc.nodes_.push_back(std::make_unique<Node>());
    Node* n = doc.nodes_.back().get();
    n->kind = kind;
    n->tag = ShortTag(Text(tag));
    n->anchor = Text(anchor);
    n->line = Line(ev.start_mark);
    if (open.empty()) {
      doc.root_ = n;
    } else {
      open.back()->children.push_back(n);
    }
    // An anchor names its node from here on, children included, so an
    // alias inside a collection may point at the collection itself.
    if (!n->anchor.empty()) anchors[n->anchor] = n;
    return n;
  };

  for (;;) {
    // One event per pass: its strings are freed at the end of the pass, so whatever a node keeps
    // has to be copied before then.
    Event ev;
    if (!yaml_parser_parse(parser.get(), ev.get())) {
      return SyntaxError(*parser.get(), text);
    }
    switch (ev->type) {
      case YAML_STREAM_START_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        // Only reached before any document: the text holds none.
        return errors::Error::New("EOF");
      case YAML_DOCUMENT_START_EVENT:
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (doc.root_ == nullptr) return errors::Error::New("EOF");
        return doc;
      case YAML_SCALAR_EVENT: {
        const auto& s = ev->data.scalar;
        Node* n = add(Kind::kScalar, *ev, s.tag, s.anchor);
        n->style = ScalarStyle(s.style);
        // The length is passed explicitly because an escape such as "\0" can put a null byte
        // inside the value.
        n->value.assign(reinterpret_cast<const char*>(s.value), s.length);
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        const auto& s = ev->data.sequence_start;
        Node* n = add(Kind::kSequence, *ev, s.tag, s.anchor);
        n->style =
            s.style == YAML_FLOW_SEQUENCE_STYLE ? Style::kFlow : Style::kBlock;
        // Pushed only after add has linked the node to its parent; the other way round it would
        // become its own child.
        open.push_back(n);
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        const auto& s = ev->data.mapping_start;
        Node* n = add(Kind::kMapping, *ev, s.tag, s.anchor);
        n->style =
            s.style == YAML_FLOW_MAPPING_STYLE ? Style::kFlow : Style::kBlock;
        open.push_back(n);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open.empty()) open.pop_back();
        break;
      case YAML_ALIAS_EVENT: {
        std::string name = Text(ev->data.alias.anchor);
        auto it = anchors.find(name);
        // The map holds only anchors seen so far, so an alias written ahead of its anchor fails
        // here too.
        if (it == anchors.end()) {
          return errors::Error::New(
              "yaml: line " + std::to_string(Line(ev->start_mark)) +
              ": unknown anchor '" + name + "' referenced");
        }
        // An alias carries no tag or anchor and so never enters the map. A target is therefore
        // never an alias itself, and one step in Deref is enough.
        Node* n = add(Kind::kAlias, *ev, nullptr, nullptr);
        n->value = std::move(name);
        n->target = it->second;
        break;
      }
      default:
        break;
    }
  }
}

errors::Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since building the message may change errno.
      int err = errno;
      return errors::Error::New("yaml: input error: read " + std::string(path) +
                                ": " + errors::ErrnoText(err));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace yaml
