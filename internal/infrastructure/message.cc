#include "internal/infrastructure/message.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "pkg/json/utf8.h"

namespace smpp {
namespace {

namespace utf8 = json::utf8;

// The GSM 03.38 default alphabet: the character of each septet. 0x1B is the
// escape to the extension table (shown as a space by a phone that does not
// know the code after it).
constexpr std::array<char32_t, 128> kBasic = {
    U'@', U'£',  U'$', U'¥',  U'è', U'é', U'ù', U'ì', U'ò', U'Ç', U'\n', U'Ø',
    U'ø', U'\r', U'Å', U'å',  U'Δ', U'_', U'Φ', U'Γ', U'Λ', U'Ω', U'Π',  U'Ψ',
    U'Σ', U'Θ',  U'Ξ', U' ',  U'Æ', U'æ', U'ß', U'É', U' ', U'!', U'"',  U'#',
    U'¤', U'%',  U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.',  U'/',
    U'0', U'1',  U'2', U'3',  U'4', U'5', U'6', U'7', U'8', U'9', U':',  U';',
    U'<', U'=',  U'>', U'?',  U'¡', U'A', U'B', U'C', U'D', U'E', U'F',  U'G',
    U'H', U'I',  U'J', U'K',  U'L', U'M', U'N', U'O', U'P', U'Q', U'R',  U'S',
    U'T', U'U',  U'V', U'W',  U'X', U'Y', U'Z', U'Ä', U'Ö', U'Ñ', U'Ü',  U'§',
    U'¿', U'a',  U'b', U'c',  U'd', U'e', U'f', U'g', U'h', U'i', U'j',  U'k',
    U'l', U'm',  U'n', U'o',  U'p', U'q', U'r', U's', U't', U'u', U'v',  U'w',
    U'x', U'y',  U'z', U'ä',  U'ö', U'ñ', U'ü', U'à',
};

constexpr uint8_t kEscape = 0x1B;

// The extension table: the code after the escape, and its character.
struct Extension {
  uint8_t code;
  char32_t ch;
};
constexpr Extension kExtension[] = {
    {0x0A, U'\f'}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
    {0x3C, U'['},  {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, U'€'},
};

constexpr size_t kSingleSeptets = 160, kPartSeptets = 153;
constexpr size_t kSingleOctets = 140, kPartOctets = 134;  // Latin-1, UCS-2

// The septets of a character: one of the basic table, two (escape, code)
// of the extension table, none when it has no form. 0x1B itself is no
// character of the text.
size_t GSMForm(char32_t ch, uint8_t out[2]) {
  for (size_t i = 0; i < kBasic.size(); ++i) {
    if (kBasic[i] == ch && i != kEscape) {
      out[0] = static_cast<uint8_t>(i);
      return 1;
    }
  }
  for (const Extension& e : kExtension) {
    if (e.ch == ch) {
      out[0] = kEscape;
      out[1] = e.code;
      return 2;
    }
  }
  return 0;
}

std::string Hex4(uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", cp);
  return buf;
}

// Calls put(code point) for each character of utf8, stopping at the first
// one put refuses; the failure names it.
template <typename Put>
errors::Error EachChar(std::string_view text, Coding coding, Put put) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8::ValidSequenceLength(p + i, text.size() - i);
    if (len == 0) {
      return errors::Error::New("not valid UTF-8 at byte " + std::to_string(i));
    }
    uint32_t cp = utf8::DecodeValid(p + i, len);
    if (!put(static_cast<char32_t>(cp))) {
      return errors::Error::New("\"" + std::string(text.substr(i, len)) +
                                "\" (" + Hex4(cp) + ") has no form in the " +
                                std::string(CodingName(coding)) + " coding");
    }
    i += len;
  }
  return {};
}

void PutUnit(std::string& out, uint32_t unit) {
  out.push_back(static_cast<char>(unit >> 8));
  out.push_back(static_cast<char>(unit & 0xFF));
}

}  // namespace

uint8_t DataCoding(Coding coding) {
  switch (coding) {
    case Coding::kLatin1:
      return kDataCodingLatin1;
    case Coding::kUCS2:
      return kDataCodingUCS2;
    case Coding::kGSM:
      break;
  }
  return kDataCodingDefault;
}

std::string_view CodingName(Coding coding) {
  static constexpr std::string_view kNames[] = {"gsm", "latin1", "ucs2"};
  return kNames[static_cast<size_t>(coding)];
}

errors::Result<std::string> EncodeGSM(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  errors::Error err = EachChar(text, Coding::kGSM, [&](char32_t ch) {
    uint8_t septets[2];
    size_t n = GSMForm(ch, septets);
    out.append(reinterpret_cast<const char*>(septets), n);
    return n > 0;
  });
  if (!err.ok()) return err;
  return out;
}

errors::Result<std::string> EncodeLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  errors::Error err = EachChar(text, Coding::kLatin1, [&](char32_t ch) {
    if (ch > 0xFF) return false;
    out.push_back(static_cast<char>(ch));
    return true;
  });
  if (!err.ok()) return err;
  return out;
}

errors::Result<std::string> EncodeUCS2(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  errors::Error err = EachChar(text, Coding::kUCS2, [&](char32_t ch) {
    uint32_t cp = ch;
    if (cp < 0x10000) {
      PutUnit(out, cp);
    } else {
      cp -= 0x10000;
      PutUnit(out, 0xD800 | (cp >> 10));
      PutUnit(out, 0xDC00 | (cp & 0x3FF));
    }
    return true;
  });
  if (!err.ok()) return err;
  return out;
}

errors::Result<std::string> Encode(Coding coding, std::string_view text) {
  switch (coding) {
    case Coding::kLatin1:
      return EncodeLatin1(text);
    case Coding::kUCS2:
      return EncodeUCS2(text);
    case Coding::kGSM:
      break;
  }
  return EncodeGSM(text);
}

std::string DecodeGSM(std::string_view septets) {
  std::string out;
  out.reserve(septets.size());
  for (size_t i = 0; i < septets.size(); ++i) {
    auto s = static_cast<uint8_t>(septets[i]);
    if (s >= 0x80) {
      out.push_back(static_cast<char>(s));
      continue;
    }
    if (s == kEscape && i + 1 < septets.size()) {
      auto code = static_cast<uint8_t>(septets[i + 1]);
      const Extension* e =
          std::find_if(std::begin(kExtension), std::end(kExtension),
                       [code](const Extension& x) { return x.code == code; });
      if (e != std::end(kExtension)) {
        utf8::Append(out, e->ch);
        ++i;
        continue;
      }
      // An escape before a code the table lacks: the code's own character
      // follows, as a phone shows it.
      if (code < 0x80) {
        utf8::Append(out, kBasic[code]);
        ++i;
        continue;
      }
    }
    utf8::Append(out, kBasic[s]);
  }
  return out;
}

std::string DecodeLatin1(std::string_view octets) {
  std::string out;
  out.reserve(octets.size());
  for (char c : octets) utf8::Append(out, static_cast<uint8_t>(c));
  return out;
}

std::string DecodeUCS2(std::string_view octets) {
  std::string out;
  out.reserve(octets.size());
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(octets[i])) << 8 |
           static_cast<uint8_t>(octets[i + 1]);
  };
  size_t i = 0;
  for (; i + 1 < octets.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < octets.size()) {
      uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        utf8::Append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    utf8::Append(out, u >= 0xD800 && u <= 0xDFFF ? utf8::kReplacement : u);
  }
  if (i < octets.size()) utf8::Append(out, utf8::kReplacement);
  return out;
}

std::string DecodeText(uint8_t data_coding, std::string_view octets) {
  switch (data_coding) {
    case kDataCodingUCS2:
      return DecodeUCS2(octets);
    case kDataCodingLatin1:
      return DecodeLatin1(octets);
    default:
      return DecodeGSM(octets);
  }
}

std::vector<std::string> SplitParts(Coding coding, std::string_view encoded) {
  const size_t single = coding == Coding::kGSM ? kSingleSeptets : kSingleOctets;
  const size_t part = coding == Coding::kGSM ? kPartSeptets : kPartOctets;
  if (encoded.size() <= single) return {std::string(encoded)};
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < encoded.size()) {
    size_t end = std::min(start + part, encoded.size());
    if (end < encoded.size()) {
      // A part never ends inside an escape pair or a surrogate pair.
      if (coding == Coding::kGSM &&
          static_cast<uint8_t>(encoded[end - 1]) == kEscape) {
        // The last septet of a part is an escape only if it starts a pair:
        // an escape is never a character of its own.
        --end;
      } else if (coding == Coding::kUCS2) {
        auto high = static_cast<uint8_t>(encoded[end - 2]);
        if (high >= 0xD8 && high <= 0xDB) end -= 2;
      }
    }
    parts.emplace_back(encoded.substr(start, end - start));
    start = end;
  }
  return parts;
}

std::string PartHeader(uint8_t reference, uint8_t total, uint8_t index) {
  // Information element 00: concatenated message, 8-bit reference.
  return std::string{0x05,
                     0x00,
                     0x03,
                     static_cast<char>(reference),
                     static_cast<char>(total),
                     static_cast<char>(index)};
}

errors::Result<Template> Template::Parse(std::string_view text) {
  Template t;
  bool has_code = false;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) t.pieces_.emplace_back(Piece::kText, literal);
    literal.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        literal.push_back('}');
        ++i;
        continue;
      }
      return errors::Error::New("} without its opening {");
    }
    if (c != '{') {
      literal.push_back(c);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      literal.push_back('{');
      ++i;
      continue;
    }
    size_t close = text.find('}', i);
    if (close == std::string_view::npos) {
      return errors::Error::New("{ without its closing }");
    }
    std::string_view name = text.substr(i + 1, close - i - 1);
    Piece piece;
    if (name == "code") {
      piece = Piece::kCode;
      has_code = true;
    } else if (name == "brand") {
      piece = Piece::kBrand;
    } else if (name == "minutes") {
      piece = Piece::kMinutes;
    } else {
      return errors::Error::New("unknown placeholder {" + std::string(name) +
                                "}");
    }
    flush();
    t.pieces_.emplace_back(piece, std::string());
    i = close;
  }
  flush();
  if (!has_code) return errors::Error::New("no {code} placeholder");
  return t;
}

std::string Template::Render(std::string_view code, std::string_view brand,
                             std::string_view minutes) const {
  std::string out;
  for (const auto& [piece, text] : pieces_) {
    switch (piece) {
      case Piece::kText:
        out += text;
        break;
      case Piece::kCode:
        out += code;
        break;
      case Piece::kBrand:
        out += brand;
        break;
      case Piece::kMinutes:
        out += minutes;
        break;
    }
  }
  return out;
}

errors::Result<Messages> Messages::New(const config::SMS& sms,
                                       int64_t minutes) {
  if (errors::Error err = config::CheckSMS(sms); !err.ok()) return err;
  Messages m;
  m.brand_ = sms.Brand;
  m.minutes_ = std::to_string(minutes);
  m.app_hash_ = sms.AppHash;
  m.domain_ = sms.Domain;
  m.payload_ = sms.Long == "payload";
  std::vector<std::pair<std::string, std::string>> all = {{"", sms.Template}};
  all.insert(all.end(), sms.Templates.begin(), sms.Templates.end());
  for (const auto& [locale, text] : all) {
    Entry e;
    e.locale = locale;
    e.key = locale.empty() ? "sms.template" : "sms.templates." + locale;
    auto fail = [&e](const errors::Error& err) {
      return errors::Error::New(e.key + ": " + err.text());
    };
    errors::Result<Template> t = Template::Parse(text);
    if (!t.ok()) return fail(t.error());
    e.tmpl = std::move(*t);
    // Every code has six digits, so one rendering measures them all.
    const std::string sample = m.Text(e, "000000");
    errors::Result<std::string> encoded = EncodeGSM(sample);
    if (sms.Coding == "latin1") {
      e.coding = Coding::kLatin1;
    } else if (sms.Coding == "ucs2" ||
               (sms.Coding == "auto" && !encoded.ok())) {
      e.coding = Coding::kUCS2;
    }
    if (e.coding != Coding::kGSM) encoded = Encode(e.coding, sample);
    if (!encoded.ok()) return fail(encoded.error());
    e.parts = SplitParts(e.coding, *encoded).size();
    if (static_cast<int64_t>(e.parts) > sms.MaxParts) {
      return errors::Error::New(e.key + ": needs " + std::to_string(e.parts) +
                                " parts, more than sms.max_parts (" +
                                std::to_string(sms.MaxParts) + ")");
    }
    m.entries_.push_back(std::move(e));
  }
  return m;
}

std::string Messages::Text(const Entry& e, const std::string& code) const {
  std::string text = e.tmpl.Render(code, brand_, minutes_);
  if (!app_hash_.empty()) text += "\n" + app_hash_;
  // The origin-bound line is the message's last.
  if (!domain_.empty()) text += "\n@" + domain_ + " #" + code;
  return text;
}

bool Messages::HasLocale(const std::string& locale) const {
  return !locale.empty() &&
         std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.locale == locale; });
}

Message Messages::Render(const std::string& locale,
                         const std::string& code) const {
  const Entry* entry = &entries_.front();
  for (const Entry& e : entries_) {
    if (!locale.empty() && e.locale == locale) entry = &e;
  }
  Message m;
  m.data_coding = DataCoding(entry->coding);
  m.payload = payload_;
  // The template was measured in its coding; a code of other characters
  // than digits that the coding lacks is sent as UCS-2.
  errors::Result<std::string> encoded =
      Encode(entry->coding, Text(*entry, code));
  Coding coding = entry->coding;
  if (!encoded.ok()) {
    coding = Coding::kUCS2;
    m.data_coding = kDataCodingUCS2;
    encoded = EncodeUCS2(Text(*entry, code));
  }
  m.encoded = encoded.ok() ? std::move(*encoded) : std::string();
  m.parts = SplitParts(coding, m.encoded);
  return m;
}

std::vector<std::string> Messages::Describe() const {
  std::vector<std::string> lines;
  for (const Entry& e : entries_) {
    lines.push_back(
        "SMS template " + e.key + ": " + std::string(CodingName(e.coding)) +
        " (data_coding " + std::to_string(DataCoding(e.coding)) + "), " +
        std::to_string(e.parts) + (e.parts == 1 ? " part" : " parts") +
        (payload_ && e.parts > 1 ? ", sent as message_payload" : ""));
  }
  return lines;
}

}  // namespace smpp
